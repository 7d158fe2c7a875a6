#include "platform/single_instance_service.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "utils/strict_utf8.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace vendrel {

namespace {

const QString kActivateWord = QStringLiteral("activate");
const QString kAnswerWord = QStringLiteral("vendrel-activated");

std::shared_ptr<Clock> clockOf(const SingleInstanceService::Options &options) {
    return options.clock ? options.clock : Clock::system();
}

// Suspends until the socket has moved on (its state changed, bytes left it,
// or it failed) and then re-checks; ends once done() holds.
QCoro::Task<void> awaitSocket(QTcpSocket *socket, std::function<bool()> done) {
    while (!done()) {
        AsyncEvent moved;
        const QMetaObject::Connection onState =
            QObject::connect(socket, &QAbstractSocket::stateChanged, socket, [&moved] { moved.set(); });
        const QMetaObject::Connection onWritten =
            QObject::connect(socket, &QIODevice::bytesWritten, socket, [&moved] { moved.set(); });
        const QMetaObject::Connection onError =
            QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [&moved] { moved.set(); });
        const QMetaObject::Connection onRead =
            QObject::connect(socket, &QIODevice::readyRead, socket, [&moved] { moved.set(); });
        co_await moved.wait();
        QObject::disconnect(onState);
        QObject::disconnect(onWritten);
        QObject::disconnect(onError);
        QObject::disconnect(onRead);
    }
}

} // namespace

struct SingleInstanceService::Connection {
    QByteArray received;
    qint64 lastActivityMs = 0;
    bool finished = false;
    bool answered = false;
};

SingleInstanceService::SingleInstanceService(QTcpServer *server, ActivateHook activate, Options options)
    : _server(server), _activate(std::move(activate)), _options(std::move(options)) {
    _server->setParent(this);
    connect(_server, &QTcpServer::newConnection, this, &SingleInstanceService::_acceptPending);
}

SingleInstanceService::~SingleInstanceService() = default;

QCoro::Task<std::unique_ptr<SingleInstanceService>> SingleInstanceService::acquire(ActivateHook activate) {
    return acquire(std::move(activate), Options{});
}

QCoro::Task<std::unique_ptr<SingleInstanceService>> SingleInstanceService::acquire(ActivateHook activate,
                                                                                   Options options) {
    Outcome outcome = co_await acquireOrIdentify(std::move(activate), std::move(options));
    co_return std::move(outcome.lock);
}

namespace {

// The file name of the program this process runs; "" when unknown. An
// AppImage runs from a folder of its own at every launch, so only the name
// is compared.
QString ownProgramName() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', -1); }

} // namespace

QCoro::Task<SingleInstanceService::Outcome> SingleInstanceService::acquireOrIdentify(ActivateHook activate,
                                                                                     Options options) {
    Outcome outcome;
    options.clock = clockOf(options);
    auto server = std::make_unique<QTcpServer>();
    if (server->listen(QHostAddress(QHostAddress::LocalHost), options.port)) {
        outcome.lock.reset(new SingleInstanceService(server.release(), std::move(activate), std::move(options)));
        co_return outcome;
    }
    server.reset();
    const quint16 port = options.port;
    const bool answered = co_await _sendActivate(std::move(options));
    try {
        outcome.holder = PortHolderLookup::find(port);
    } catch (...) {
        outcome.holder.reset();
    }
    const std::optional<uint> holderUid = outcome.holder ? outcome.holder->uid : std::nullopt;
    const std::optional<uint> ownUid = PortHolderLookup::currentUserId();
    const bool ownUser = !holderUid || !ownUid || *holderUid == *ownUid;
    if (answered) {
        outcome.heldByAnotherProgram = !ownUser;
        co_return outcome;
    }
    // An instance of this very program that is too busy to answer in time
    // (another process: this one would have answered itself) still counts.
    const bool sameProgram = outcome.holder && outcome.holder->pid &&
                             *outcome.holder->pid != QCoreApplication::applicationPid() && ownUser &&
                             !outcome.holder->program.isEmpty() &&
                             outcome.holder->program.section(u'/', -1) == ownProgramName();
    outcome.heldByAnotherProgram = !sameProgram;
    co_return outcome;
}

QString SingleInstanceService::heldByAnotherProgramMessage(quint16 port, const std::optional<PortHolder> &holder) {
    QString who = QStringLiteral("another program");
    if (holder && holder->pid) {
        who += QStringLiteral(" (process ") + QString::number(*holder->pid);
        if (!holder->program.isEmpty()) {
            who += QStringLiteral(", ") + holder->program;
        }
        who += u')';
    } else if (holder && holder->uid && holder->uid != PortHolderLookup::currentUserId()) {
        who = QStringLiteral("a program of another user (user id ") + QString::number(*holder->uid) + u')';
    }
    return QStringLiteral("Vendrel cannot start: port 127.0.0.1:") + QString::number(port) +
           QStringLiteral(", which keeps Vendrel to one instance per user, is held by ") + who +
           QStringLiteral(". Close that program and start Vendrel again.");
}

bool SingleInstanceService::isActivateAnswer(const QByteArray &bytes) {
    const std::optional<QString> text = decodeStrictUtf8(bytes);
    return text && text->trimmed() == kAnswerWord;
}

QCoro::Task<bool> SingleInstanceService::_sendActivate(Options options) {
    bool answered = false;
    try {
        QTcpSocket socket;
        // The give-up runs on the clock beside the exchange: whatever step
        // is still waiting when it fires is ended by the abort.
        auto finished = std::make_shared<bool>(false);
        QPointer<QTcpSocket> guard(&socket);
        const std::shared_ptr<Clock> clock = options.clock;
        const std::chrono::milliseconds limit = options.connectLimit;
        fireAndForgetCall(
            [clock, guard, finished, limit]() -> QCoro::Task<void> {
                co_await clock->sleep(limit);
                if (!*finished && !guard.isNull()) {
                    guard->abort();
                }
            },
            QStringLiteral("single-instance request time limit"));

        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), options.port);
        co_await awaitSocket(&socket, [&socket] {
            const auto state = socket.state();
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        });
        if (socket.state() == QAbstractSocket::ConnectedState) {
            socket.write(kActivateWord.toUtf8());
            // The answer is one short line; anything longer is no answer.
            const qsizetype answerBytes = kAnswerWord.toUtf8().size() + 1;
            QByteArray received;
            co_await awaitSocket(&socket, [&socket, &received, answerBytes] {
                received += socket.read(answerBytes - received.size());
                return received.size() >= answerBytes || received.endsWith('\n') ||
                       socket.state() != QAbstractSocket::ConnectedState;
            });
            received += socket.read(answerBytes - received.size());
            answered = received.endsWith('\n') && isActivateAnswer(received);
            if (socket.state() == QAbstractSocket::ConnectedState) {
                socket.disconnectFromHost();
            }
            co_await awaitSocket(&socket, [&socket] { return socket.state() == QAbstractSocket::UnconnectedState; });
        }
        *finished = true;
        socket.abort();
    } catch (...) {
        // Reaching the running instance is best effort; without its answer
        // the port's holder is looked up.
    }
    co_return answered;
}

void SingleInstanceService::_acceptPending() {
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (socket != nullptr) {
            _serve(socket);
        }
    }
}

bool SingleInstanceService::isActivateRequest(const QByteArray &bytes) {
    const std::optional<QString> text = decodeStrictUtf8(bytes);
    return text && text->trimmed() == kActivateWord;
}

namespace {

QCoro::Task<void> closeWhenIdle(std::shared_ptr<Clock> clock, QPointer<QTcpSocket> socket,
                                std::shared_ptr<SingleInstanceService::Connection> connection,
                                std::chrono::milliseconds idleLimit);

} // namespace

void SingleInstanceService::_serve(QTcpSocket *socket) {
    socket->setParent(this);
    auto connection = std::make_shared<Connection>();
    connection->lastActivityMs = _options.clock->monotonicMs();
    const qsizetype byteLimit = _options.byteLimit;
    const std::shared_ptr<Clock> clock = _options.clock;

    connect(socket, &QIODevice::readyRead, socket, [socket, connection, byteLimit, clock] {
        if (connection->finished) {
            socket->readAll();
            return;
        }
        connection->received += socket->readAll();
        connection->lastActivityMs = clock->monotonicMs();
        if (connection->received.size() > byteLimit) {
            connection->finished = true;
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The later launch waits for this answer before it closes.
        if (!connection->answered && isActivateRequest(connection->received)) {
            connection->answered = true;
            socket->write((kAnswerWord + u'\n').toUtf8());
        }
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket, connection, byteLimit] {
        if (connection->finished) {
            return;
        }
        connection->finished = true;
        connection->received += socket->readAll();
        socket->deleteLater();
        if (connection->received.size() <= byteLimit && isActivateRequest(connection->received) && _activate) {
            fireAndForget(_activate(), QStringLiteral("activate request"));
        }
    });
    fireAndForget(closeWhenIdle(clock, QPointer<QTcpSocket>(socket), connection, _options.idleLimit),
                  QStringLiteral("single-instance idle limit"));
}

namespace {

QCoro::Task<void> closeWhenIdle(std::shared_ptr<Clock> clock, QPointer<QTcpSocket> socket,
                                std::shared_ptr<SingleInstanceService::Connection> connection,
                                std::chrono::milliseconds idleLimit) {
    while (true) {
        const qint64 due = connection->lastActivityMs + idleLimit.count();
        const qint64 now = clock->monotonicMs();
        if (now < due) {
            co_await clock->sleep(std::chrono::milliseconds(due - now));
        }
        if (connection->finished || socket.isNull()) {
            co_return;
        }
        if (clock->monotonicMs() >= connection->lastActivityMs + idleLimit.count()) {
            connection->finished = true;
            socket->abort();
            socket->deleteLater();
            co_return;
        }
    }
}

} // namespace

QCoro::Task<void> SingleInstanceService::dispose() {
    if (_server.isNull()) {
        co_return;
    }
    _server->close();
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        delete socket;
    }
    delete _server.data();
    co_return;
}

quint16 SingleInstanceService::port() const { return _server ? _server->serverPort() : 0; }

bool SingleInstanceService::isListening() const { return _server && _server->isListening(); }

} // namespace vendrel
