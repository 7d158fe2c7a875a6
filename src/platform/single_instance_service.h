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

class QTcpServer;
class QTcpSocket;

namespace vendrel {

// The per-user single-instance lock: a TCP listener on 127.0.0.1 that also
// carries a later launch's request to show the running instance's window.
// A later launch finds the port taken, connects, writes "activate", reads
// the running instance's answer ("vendrel-activated" and a line feed) and
// closes; the running instance answers that word and runs its activate
// hook for it once the connection has closed. A port held by anything that
// does not answer so is reported, never taken for a running instance.
class SingleInstanceService : public QObject {
    Q_OBJECT
public:
    using ActivateHook = std::function<QCoro::Task<void>()>;

    static constexpr quint16 kDefaultPort = 45871;

    struct Options {
        quint16 port = kDefaultPort;
        // A connection that sends more than this many bytes is closed with
        // no effect: the request is one short word.
        qsizetype byteLimit = 64;
        // A connection silent for this long is closed with no effect.
        std::chrono::milliseconds idleLimit{5000};
        // A later launch gives up reaching the running instance after this.
        std::chrono::milliseconds connectLimit{3000};
        std::shared_ptr<Clock> clock;
    };

    // The lock when this process now owns the port; none when another
    // process holds it, after the activate request has been sent (or could
    // not be). Never raises.
    static QCoro::Task<std::unique_ptr<SingleInstanceService>> acquire(ActivateHook activate, Options options);
    static QCoro::Task<std::unique_ptr<SingleInstanceService>> acquire(ActivateHook activate);

    struct Outcome {
        // Set when this process now owns the port.
        std::unique_ptr<SingleInstanceService> lock;
        // Whether the port is held by something that is not a running
        // instance of this user: it did not answer within connectLimit and
        // is not this program, or it belongs to another user.
        bool heldByAnotherProgram = false;
        // What the system shows of the port's holder, where it can be found.
        std::optional<PortHolder> holder;
    };
    // The lock, or what holds the port; a running instance has been asked
    // to show itself. Never raises.
    static QCoro::Task<Outcome> acquireOrIdentify(ActivateHook activate, Options options);
    // The English explanation of a port held by another program, naming it
    // and its process id where they are known.
    static QString heldByAnotherProgramMessage(quint16 port, const std::optional<PortHolder> &holder);

    ~SingleInstanceService() override;

    // Stops listening and drops every open connection; the port is free
    // once this returns. Safe to call more than once.
    QCoro::Task<void> dispose();

    quint16 port() const;
    bool isListening() const;

    // Whether the bytes a peer sent before closing are an activate request:
    // strict UTF-8 whose text, trimmed, is exactly "activate".
    static bool isActivateRequest(const QByteArray &bytes);
    // Whether bytes from the port's holder are a running instance's answer.
    static bool isActivateAnswer(const QByteArray &bytes);

    // What one accepted connection has sent so far (internal).
    struct Connection;

private:

    SingleInstanceService(QTcpServer *server, ActivateHook activate, Options options);
    void _acceptPending();
    void _serve(QTcpSocket *socket);
    // True when the holder answered like a running instance.
    static QCoro::Task<bool> _sendActivate(Options options);

    QPointer<QTcpServer> _server;
    ActivateHook _activate;
    Options _options;
};

} // namespace vendrel
