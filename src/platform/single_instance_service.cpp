#include "platform/single_instance_service.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "core/storage/file_access.h"
#include "platform/instance_channel_socket.h"
#include "platform/instance_lock_file.h"
#include "utils/strict_utf8.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vendrel {

namespace {

Q_LOGGING_CATEGORY(instanceLog, "vendrel.instance")

const QString kActivateWord = QStringLiteral("activate");
const QString kAnswerWord = QStringLiteral("vendrel-activated");

std::shared_ptr<Clock> clockOf(const SingleInstanceService::Options &options) {
    return options.clock ? options.clock : Clock::system();
}

uint userOf(const SingleInstanceService::Options &options) {
    return options.userId.value_or(static_cast<uint>(::geteuid()));
}

// Suspends until the socket has moved on (its state changed, bytes left it,
// or it failed) and then re-checks; ends once done() holds.
QCoro::Task<void> awaitSocket(const InstanceChannelSocket &socket, std::function<bool()> done) {
    while (!done() && !socket.isNull()) {
        AsyncEvent moved;
        const std::vector<QMetaObject::Connection> watched = socket.onChange([&moved] { moved.set(); });
        co_await moved.wait();
        for (const QMetaObject::Connection &connection : watched) {
            QObject::disconnect(connection);
        }
    }
}

// The file name of the program this process runs; "" when unknown. An
// AppImage runs from a folder of its own at every launch, so only the name
// is compared.
QString ownProgramName() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', -1); }

// An instance of this very program of this user that is too busy to answer
// in time (another process: this one would have answered itself).
bool isBusyOwnInstance(const std::optional<PortHolder> &holder, bool ownUser) {
    return holder && holder->pid && *holder->pid > 0 && *holder->pid != QCoreApplication::applicationPid() &&
           ownUser && !holder->program.isEmpty() && holder->program.section(u'/', -1) == ownProgramName();
}

// Who holds a lock, as the refusal names it.
QString holderText(const std::optional<PortHolder> &holder) {
    QString who = QStringLiteral("another program");
    if (holder && holder->pid && *holder->pid > 0) {
        who += QStringLiteral(" (process ") + QString::number(*holder->pid);
        if (!holder->program.isEmpty()) {
            who += QStringLiteral(", ") + holder->program;
        }
        who += u')';
    } else if (holder && holder->uid && holder->uid != PortHolderLookup::currentUserId()) {
        who = QStringLiteral("a program of another user (user id ") + QString::number(*holder->uid) + u')';
    }
    return who;
}

// Why a folder cannot hold this user's lock: "" when it can (a folder of
// this user that no one else may enter).
QString privateFolderProblem(const QString &folder, uint user) {
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0) {
        return QStringLiteral("it cannot be found");
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (info.st_uid != user) {
        return QStringLiteral("it belongs to another user (user id ") + QString::number(info.st_uid) + u')';
    }
    if ((info.st_mode & 077) != 0) {
        return QStringLiteral("other users may enter it");
    }
    return {};
}

// The socket's name in the runtime folder, for the lock of lockFolder.
QString socketNameFor(const QString &lockFolder) {
    const QByteArray digest =
        QCryptographicHash::hash(QFile::encodeName(QDir::cleanPath(lockFolder)), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("vendrel-instance-") + QString::fromLatin1(digest.left(12)) + QStringLiteral(".socket");
}

QString folderRefusal(const QString &folder, const QString &problem) {
    return QStringLiteral("Vendrel cannot start: its instance folder ") + QDir::toNativeSeparators(folder) +
           QStringLiteral(", which keeps Vendrel to one instance per user, cannot be used: ") + problem +
           QStringLiteral(".");
}

} // namespace

struct SingleInstanceService::Connection {
    QByteArray received;
    qint64 lastActivityMs = 0;
    bool finished = false;
    bool answered = false;
};

struct SingleInstanceService::Reply {
    bool connected = false;
    bool answered = false;
    // Local socket: the process that listens, as the kernel names it.
    std::optional<LocalPeerCredentials> peer;
};

SingleInstanceService::SingleInstanceService(ActivateHook activate, Options options)
    : _activate(std::move(activate)), _options(std::move(options)) {}

SingleInstanceService::~SingleInstanceService() = default;

QString SingleInstanceService::defaultFolder() {
    const QString runtime = nonBlankEnvironment("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) &&
        privateFolderProblem(runtime, static_cast<uint>(::geteuid())).isEmpty()) {
        return QDir::cleanPath(runtime);
    }
    return AppPaths::current().rootPath();
}

QCoro::Task<std::unique_ptr<SingleInstanceService>> SingleInstanceService::acquire(ActivateHook activate) {
    return acquire(std::move(activate), Options{});
}

QCoro::Task<std::unique_ptr<SingleInstanceService>> SingleInstanceService::acquire(ActivateHook activate,
                                                                                   Options options) {
    Outcome outcome = co_await acquireOrIdentify(std::move(activate), std::move(options));
    co_return std::move(outcome.lock);
}

QCoro::Task<SingleInstanceService::Outcome> SingleInstanceService::acquireOrIdentify(ActivateHook activate,
                                                                                     Options options) {
    options.clock = clockOf(options);
    if (options.channel == Channel::loopbackTcp) {
        co_return co_await _acquireTcp(std::move(activate), std::move(options));
    }
    co_return co_await _acquireLocal(std::move(activate), std::move(options));
}

QCoro::Task<SingleInstanceService::Outcome> SingleInstanceService::_acquireTcp(ActivateHook activate,
                                                                               Options options) {
    Outcome outcome;
    auto server = std::make_unique<QTcpServer>();
    if (server->listen(QHostAddress(QHostAddress::LocalHost), options.port)) {
        outcome.lock.reset(new SingleInstanceService(std::move(activate), std::move(options)));
        outcome.lock->_server = server.release();
        outcome.lock->_server->setParent(outcome.lock.get());
        connect(outcome.lock->_server, &QTcpServer::newConnection, outcome.lock.get(),
                &SingleInstanceService::_acceptPending);
        co_return outcome;
    }
    server.reset();
    const quint16 port = options.port;
    const uint ownUid = userOf(options);
    const Reply reply = co_await _sendActivate(std::move(options), QString());
    try {
        outcome.holder = PortHolderLookup::find(port);
    } catch (...) {
        outcome.holder.reset();
    }
    const std::optional<uint> holderUid = outcome.holder ? outcome.holder->uid : std::nullopt;
    const bool ownUser = !holderUid || *holderUid == ownUid;
    outcome.heldByAnotherProgram = reply.answered ? !ownUser : !isBusyOwnInstance(outcome.holder, ownUser);
    if (outcome.heldByAnotherProgram) {
        outcome.refusal = heldByAnotherProgramMessage(port, outcome.holder);
    }
    co_return outcome;
}

QCoro::Task<SingleInstanceService::Outcome> SingleInstanceService::_acquireLocal(ActivateHook activate,
                                                                                 Options options) {
    Outcome outcome;
    const uint ownUid = userOf(options);
    // The lock is the data folder's, whatever the environment says: the
    // data folder is what two instances would both write to.
    const QString folder = options.folder.isEmpty() ? AppPaths::current().rootPath() : QDir::cleanPath(options.folder);
    const auto processUser = static_cast<uint>(::geteuid());
    // A folder of this user's (the data folder, or one given) is made
    // private when it is not; the runtime folder already is.
    QString problem;
    if (!FileAccess::makePrivateFolder(folder, &problem)) {
        outcome.refusal = folderRefusal(folder, problem);
        co_return outcome;
    }
    problem = privateFolderProblem(folder, processUser);
    if (!problem.isEmpty()) {
        outcome.refusal = folderRefusal(folder, problem);
        co_return outcome;
    }
    // The socket lies beside a lock in a folder given; else in the runtime
    // folder when it is this user's alone (its name then carries a digest of
    // the lock's folder: instances of different data folders may share one
    // runtime folder), else beside the lock.
    const QString runtimeFolder = options.folder.isEmpty() ? defaultFolder() : folder;
    const QString lockPath = folder + u'/' + lockFileName();
    const QString besideTheLock = folder + u'/' + socketFileName();
    const QString ownSocketPath = runtimeFolder == folder ? besideTheLock : runtimeFolder + u'/' + socketNameFor(folder);

    InstanceLockFile::Taken taken = InstanceLockFile::take(lockPath);
    if (taken.lock) {
        outcome.lock.reset(new SingleInstanceService(std::move(activate), std::move(options)));
        SingleInstanceService *service = outcome.lock.get();
        service->_lockFile = std::move(taken.lock);
        // Where a socket cannot be made, the one beside the lock is tried.
        QStringList candidates{ownSocketPath};
        if (ownSocketPath != besideTheLock) {
            candidates << besideTheLock;
        }
        for (const QString &socketPath : candidates) {
            // A socket left by an instance that ended without closing it,
            // or a folder in its place.
            QString inTheWay;
            if (!InstanceLockFile::moveFolderOutOfTheWay(socketPath, &inTheWay)) {
                qCWarning(instanceLog).noquote() << "Cannot listen on" << socketPath << "-" << inTheWay;
                continue;
            }
            QLocalServer::removeServer(socketPath);
            auto *server = new QLocalServer(service);
            server->setSocketOptions(QLocalServer::UserAccessOption);
            if (!server->listen(socketPath)) {
                qCWarning(instanceLog).noquote() << "Cannot listen on" << socketPath << "-" << server->errorString();
                delete server;
                continue;
            }
            service->_localServer = server;
            connect(server, &QLocalServer::newConnection, service, &SingleInstanceService::_acceptPending);
            // A later launch finds the socket through the lock.
            if (!service->_lockFile->writeNote(socketPath)) {
                qCWarning(instanceLog).noquote() << "Cannot note the socket in" << lockPath
                                                 << "- a later launch looks for it in its own folder.";
            }
            break;
        }
        if (!service->_localServer) {
            // The lock still holds: a later launch finds this instance by
            // it, only cannot ask it to show its window.
            qCWarning(instanceLog).noquote() << "A later launch cannot bring this window forward.";
        }
        co_return outcome;
    }
    if (!taken.holderPid) {
        outcome.refusal = QStringLiteral("Vendrel cannot start: its instance lock ") +
                          QDir::toNativeSeparators(lockPath) +
                          QStringLiteral(", which keeps Vendrel to one instance per user, cannot be taken: ") +
                          taken.error + QStringLiteral(".");
        co_return outcome;
    }

    // The holder's socket as its lock names it; before it has written
    // that, where this launch would put its own.
    QString socketPath = InstanceLockFile::readNote(lockPath);
    if (!QDir::isAbsolutePath(socketPath)) {
        socketPath = ownSocketPath;
    }
    const Reply reply = co_await _sendActivate(std::move(options), socketPath);
    // The listener's own word for who it is, else the lock's holder.
    if (reply.peer) {
        outcome.holder = PortHolderLookup::describeProcess(reply.peer->pid);
        outcome.holder->uid = reply.peer->uid;
    } else if (*taken.holderPid > 0) {
        outcome.holder = PortHolderLookup::describeProcess(*taken.holderPid);
    }
    const bool ownUser = !outcome.holder || !outcome.holder->uid || *outcome.holder->uid == ownUid;
    outcome.heldByAnotherProgram = reply.answered ? !ownUser : !isBusyOwnInstance(outcome.holder, ownUser);
    if (outcome.heldByAnotherProgram) {
        outcome.refusal = lockHeldByAnotherProgramMessage(lockPath, outcome.holder);
    }
    co_return outcome;
}

QString SingleInstanceService::heldByAnotherProgramMessage(quint16 port, const std::optional<PortHolder> &holder) {
    return QStringLiteral("Vendrel cannot start: port 127.0.0.1:") + QString::number(port) +
           QStringLiteral(", which keeps Vendrel to one instance per user, is held by ") + holderText(holder) +
           QStringLiteral(". Close that program and start Vendrel again.");
}

QString SingleInstanceService::lockHeldByAnotherProgramMessage(const QString &lockPath,
                                                               const std::optional<PortHolder> &holder) {
    return QStringLiteral("Vendrel cannot start: its instance lock ") + QDir::toNativeSeparators(lockPath) +
           QStringLiteral(", which keeps Vendrel to one instance per user, is held by ") + holderText(holder) +
           QStringLiteral(". Close that program and start Vendrel again.");
}

bool SingleInstanceService::isActivateAnswer(const QByteArray &bytes) {
    const std::optional<QString> text = decodeStrictUtf8(bytes);
    return text && text->trimmed() == kAnswerWord;
}

QCoro::Task<SingleInstanceService::Reply> SingleInstanceService::_sendActivate(Options options, QString socketPath) {
    Reply reply;
    try {
        QTcpSocket tcp;
        QLocalSocket local;
        const bool overTcp = socketPath.isEmpty();
        InstanceChannelSocket socket = overTcp ? InstanceChannelSocket(&tcp) : InstanceChannelSocket(&local);
        // The give-up runs on the clock beside the exchange: whatever step
        // is still waiting when it fires is ended by the abort.
        auto finished = std::make_shared<bool>(false);
        QPointer<QIODevice> guard(socket.device());
        const std::shared_ptr<Clock> clock = options.clock;
        const std::chrono::milliseconds limit = options.connectLimit;
        fireAndForgetCall(
            [clock, guard, finished, limit, overTcp]() -> QCoro::Task<void> {
                co_await clock->sleep(limit);
                if (!*finished && !guard.isNull()) {
                    if (overTcp) {
                        static_cast<QTcpSocket *>(guard.data())->abort();
                    } else {
                        static_cast<QLocalSocket *>(guard.data())->abort();
                    }
                }
            },
            QStringLiteral("single-instance request time limit"));

        if (overTcp) {
            tcp.connectToHost(QHostAddress(QHostAddress::LocalHost), options.port);
        } else {
            local.connectToServer(socketPath);
        }
        co_await awaitSocket(socket, [&socket] { return socket.isConnected() || socket.isUnconnected(); });
        reply.connected = socket.isConnected();
        reply.peer = socket.peer();
        // A listener of another user is told nothing.
        const bool ownListener = overTcp || (reply.peer && reply.peer->uid == userOf(options));
        if (reply.connected && ownListener) {
            socket.device()->write(kActivateWord.toUtf8());
            // The answer is one short line; anything longer is no answer.
            const qsizetype answerBytes = kAnswerWord.toUtf8().size() + 1;
            QByteArray received;
            co_await awaitSocket(socket, [&socket, &received, answerBytes] {
                received += socket.device()->read(answerBytes - received.size());
                return received.size() >= answerBytes || received.endsWith('\n') || !socket.isConnected();
            });
            if (!socket.isNull()) {
                received += socket.device()->read(answerBytes - received.size());
            }
            reply.answered = received.endsWith('\n') && isActivateAnswer(received);
            if (socket.isConnected()) {
                socket.close();
            }
            co_await awaitSocket(socket, [&socket] { return socket.isUnconnected(); });
        }
        *finished = true;
        socket.abort();
    } catch (...) {
        // Reaching the running instance is best effort; without its answer
        // the lock's holder is looked up.
    }
    co_return reply;
}

void SingleInstanceService::_acceptPending() {
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (socket != nullptr) {
            socket->setParent(this);
            _serve(std::make_shared<InstanceChannelSocket>(socket));
        }
    }
    while (_localServer && _localServer->hasPendingConnections()) {
        QLocalSocket *socket = _localServer->nextPendingConnection();
        if (socket == nullptr) {
            continue;
        }
        socket->setParent(this);
        auto channel = std::make_shared<InstanceChannelSocket>(socket);
        // Only this user may ask: a peer the kernel does not vouch for as
        // this user is closed unread.
        const std::optional<LocalPeerCredentials> peer = channel->peer();
        if (!peer || peer->uid != userOf(_options)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        _serve(channel);
    }
}

bool SingleInstanceService::isActivateRequest(const QByteArray &bytes) {
    const std::optional<QString> text = decodeStrictUtf8(bytes);
    return text && text->trimmed() == kActivateWord;
}

namespace {

QCoro::Task<void> closeWhenIdle(std::shared_ptr<Clock> clock, std::shared_ptr<InstanceChannelSocket> socket,
                                std::shared_ptr<SingleInstanceService::Connection> connection,
                                std::chrono::milliseconds idleLimit);

} // namespace

void SingleInstanceService::_serve(std::shared_ptr<InstanceChannelSocket> socket) {
    auto connection = std::make_shared<Connection>();
    connection->lastActivityMs = _options.clock->monotonicMs();
    const qsizetype byteLimit = _options.byteLimit;
    const std::shared_ptr<Clock> clock = _options.clock;
    QIODevice *device = socket->device();
    // The socket object itself is owned by this service: the lambdas hold
    // the wrapper, whose pointers go null once the socket is deleted.
    connect(device, &QIODevice::readyRead, device, [socket, device, connection, byteLimit, clock] {
        if (connection->finished) {
            device->readAll();
            return;
        }
        connection->received += device->readAll();
        connection->lastActivityMs = clock->monotonicMs();
        if (connection->received.size() > byteLimit) {
            connection->finished = true;
            socket->abort();
            device->deleteLater();
            return;
        }
        // The later launch waits for this answer before it closes.
        if (!connection->answered && isActivateRequest(connection->received)) {
            connection->answered = true;
            device->write((kAnswerWord + u'\n').toUtf8());
        }
    });
    socket->onDisconnected(this, [this, device, connection, byteLimit] {
        if (connection->finished) {
            return;
        }
        connection->finished = true;
        connection->received += device->readAll();
        device->deleteLater();
        if (connection->received.size() <= byteLimit && isActivateRequest(connection->received) && _activate) {
            fireAndForget(_activate(), QStringLiteral("activate request"));
        }
    });
    fireAndForget(closeWhenIdle(clock, socket, connection, _options.idleLimit),
                  QStringLiteral("single-instance idle limit"));
}

namespace {

QCoro::Task<void> closeWhenIdle(std::shared_ptr<Clock> clock, std::shared_ptr<InstanceChannelSocket> socket,
                                std::shared_ptr<SingleInstanceService::Connection> connection,
                                std::chrono::milliseconds idleLimit) {
    while (true) {
        const qint64 due = connection->lastActivityMs + idleLimit.count();
        const qint64 now = clock->monotonicMs();
        if (now < due) {
            co_await clock->sleep(std::chrono::milliseconds(due - now));
        }
        if (connection->finished || socket->isNull()) {
            co_return;
        }
        if (clock->monotonicMs() >= connection->lastActivityMs + idleLimit.count()) {
            connection->finished = true;
            socket->abort();
            socket->device()->deleteLater();
            co_return;
        }
    }
}

} // namespace

QCoro::Task<void> SingleInstanceService::dispose() {
    if (_server.isNull() && _localServer.isNull() && !_lockFile) {
        co_return;
    }
    if (_server) {
        _server->close();
    }
    if (_localServer) {
        _localServer->close();
    }
    // Direct children only: a local socket holds a socket object of its own.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        delete socket;
    }
    for (QLocalSocket *socket : findChildren<QLocalSocket *>(QString(), Qt::FindDirectChildrenOnly)) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        delete socket;
    }
    delete _server.data();
    delete _localServer.data();
    // The socket is gone before the lock is let go: the next first instance
    // finds neither.
    _lockFile.reset();
    co_return;
}

quint16 SingleInstanceService::port() const { return _server ? _server->serverPort() : 0; }

QString SingleInstanceService::socketPath() const { return _localServer ? _localServer->fullServerName() : QString(); }

bool SingleInstanceService::isListening() const {
    return (_server && _server->isListening()) || (_localServer && _localServer->isListening());
}

} // namespace vendrel
