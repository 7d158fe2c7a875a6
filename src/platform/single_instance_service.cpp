#include "platform/single_instance_service.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "utils/strict_utf8.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

namespace vendrel {

namespace {

const QString kActivateWord = QStringLiteral("activate");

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
        co_await moved.wait();
        QObject::disconnect(onState);
        QObject::disconnect(onWritten);
        QObject::disconnect(onError);
    }
}

} // namespace

struct SingleInstanceService::Connection {
    QByteArray received;
    qint64 lastActivityMs = 0;
    bool finished = false;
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
    options.clock = clockOf(options);
    auto server = std::make_unique<QTcpServer>();
    if (server->listen(QHostAddress(QHostAddress::LocalHost), options.port)) {
        std::unique_ptr<SingleInstanceService> service(
            new SingleInstanceService(server.release(), std::move(activate), std::move(options)));
        co_return service;
    }
    server.reset();
    co_await _sendActivate(std::move(options));
    co_return std::unique_ptr<SingleInstanceService>();
}

QCoro::Task<void> SingleInstanceService::_sendActivate(Options options) {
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
            co_await awaitSocket(&socket, [&socket] {
                return socket.bytesToWrite() == 0 || socket.state() != QAbstractSocket::ConnectedState;
            });
            socket.disconnectFromHost();
            co_await awaitSocket(&socket, [&socket] { return socket.state() == QAbstractSocket::UnconnectedState; });
        }
        *finished = true;
        socket.abort();
    } catch (...) {
        // Reaching the running instance is best effort: this launch ends
        // without a window either way.
    }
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
