#pragma once

#include "core/clock.h"
#include "platform/port_holder_lookup.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLocalServer;
class QTcpServer;

namespace vendrel {

class InstanceLockFile;
class InstanceChannelSocket;

// The per-user single-instance lock, which also carries a later launch's
// request to show the running instance's window. A later launch finds the
// lock taken, connects, writes "activate", reads the running instance's
// answer ("vendrel-activated" and a line feed) and closes; the running
// instance answers that word and runs its activate hook for it once the
// connection has closed. A lock held by anything that does not answer so is
// reported, never taken for a running instance.
//
// Two channels carry it:
// - a local socket (Linux): a lock file in the application data folder,
//   which is what two instances would both write to, whatever the launch's
//   environment, and a socket in the user's runtime folder (else beside the
//   lock), both folders only this user may enter, so the lock and the
//   request are this user's alone; the peer's user is checked on both ends
//   besides. The lock file names the holder's socket, so a later launch
//   reaches it whatever its own environment says. A folder left at either
//   path is moved out of the way;
// - loopback TCP on 127.0.0.1:45871 (Windows), the port's holder looked up
//   when it does not answer.
class SingleInstanceService : public QObject {
    Q_OBJECT
public:
    using ActivateHook = std::function<QCoro::Task<void>()>;

    static constexpr quint16 kDefaultPort = 45871;

    enum class Channel { localSocket, loopbackTcp };
#ifdef Q_OS_WIN
    static constexpr Channel kDefaultChannel = Channel::loopbackTcp;
#else
    static constexpr Channel kDefaultChannel = Channel::localSocket;
#endif

    struct Options {
        Channel channel = kDefaultChannel;
        // Loopback TCP: the port.
        quint16 port = kDefaultPort;
        // Local socket: the folder of the lock file and the socket; ""
        // means the application data folder for the lock and
        // defaultFolder() for the socket. A folder given here is made
        // private to the user when it is not.
        QString folder;
        // The user whose launches this instance serves, checked on both
        // ends of a local socket; none: this process's user.
        std::optional<uint> userId;
        // A connection that sends more than this many bytes is closed with
        // no effect: the request is one short word.
        qsizetype byteLimit = 64;
        // A connection silent for this long is closed with no effect.
        std::chrono::milliseconds idleLimit{5000};
        // A later launch gives up reaching the running instance after this.
        std::chrono::milliseconds connectLimit{3000};
        std::shared_ptr<Clock> clock;
    };

    // The folder of the socket: the user's runtime folder
    // ($XDG_RUNTIME_DIR) when it is a folder of this user that no one else
    // may enter; else the application data folder, where the lock always
    // is. In the runtime folder the socket's name carries a digest of the
    // lock's folder.
    static QString defaultFolder();
    static QString lockFileName() { return QStringLiteral("vendrel-instance.lock"); }
    static QString socketFileName() { return QStringLiteral("vendrel-instance.socket"); }

    // The lock when this process now owns it; none when another process
    // holds it, after the activate request has been sent (or could not be).
    // Never raises.
    static QCoro::Task<std::unique_ptr<SingleInstanceService>> acquire(ActivateHook activate, Options options);
    static QCoro::Task<std::unique_ptr<SingleInstanceService>> acquire(ActivateHook activate);

    struct Outcome {
        // Set when this process now owns the lock.
        std::unique_ptr<SingleInstanceService> lock;
        // Whether the lock is held by something that is not a running
        // instance of this user: it did not answer within connectLimit and
        // is not this program, or it belongs to another user.
        bool heldByAnotherProgram = false;
        // What the system shows of the lock's holder, where it can be found.
        std::optional<PortHolder> holder;
        // Why this launch cannot run, in English, when it cannot and no
        // running instance of this user was reached; "" otherwise.
        QString refusal;
    };
    // The lock, or what holds it; a running instance has been asked to
    // show itself. Never raises.
    static QCoro::Task<Outcome> acquireOrIdentify(ActivateHook activate, Options options);
    // The English explanation of a port held by another program, naming it
    // and its process id where they are known.
    static QString heldByAnotherProgramMessage(quint16 port, const std::optional<PortHolder> &holder);
    // The same for the lock file of the local socket channel.
    static QString lockHeldByAnotherProgramMessage(const QString &lockPath, const std::optional<PortHolder> &holder);

    ~SingleInstanceService() override;

    // Stops listening, drops every open connection and lets the lock go;
    // the next launch is a first one once this returns. Safe to call more
    // than once.
    QCoro::Task<void> dispose();

    // Loopback TCP: the port listened on.
    quint16 port() const;
    // Local socket: the socket's path.
    QString socketPath() const;
    bool isListening() const;

    // Whether the bytes a peer sent before closing are an activate request:
    // strict UTF-8 whose text, trimmed, is exactly "activate".
    static bool isActivateRequest(const QByteArray &bytes);
    // Whether bytes from the lock's holder are a running instance's answer.
    static bool isActivateAnswer(const QByteArray &bytes);

    // What one accepted connection has sent so far (internal).
    struct Connection;
    // What a later launch learnt from the running instance (internal).
    struct Reply;

private:
    SingleInstanceService(ActivateHook activate, Options options);
    static QCoro::Task<Outcome> _acquireTcp(ActivateHook activate, Options options);
    static QCoro::Task<Outcome> _acquireLocal(ActivateHook activate, Options options);
    void _acceptPending();
    void _serve(std::shared_ptr<InstanceChannelSocket> socket);
    // True when the holder answered like a running instance.
    static QCoro::Task<Reply> _sendActivate(Options options, QString socketPath);

    QPointer<QTcpServer> _server;
    QPointer<QLocalServer> _localServer;
    std::unique_ptr<InstanceLockFile> _lockFile;
    ActivateHook _activate;
    Options _options;
};

} // namespace vendrel
