#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

namespace vendrel {

// The per-user single-instance lock: a TCP listener on 127.0.0.1 that also
// carries a later launch's request to show the running instance's window.
// A later launch finds the port taken, connects, writes "activate" and
// closes; the running instance runs its activate hook for that word only.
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

    ~SingleInstanceService() override;

    // Stops listening and drops every open connection; the port is free
    // once this returns. Safe to call more than once.
    QCoro::Task<void> dispose();

    quint16 port() const;
    bool isListening() const;

    // Whether the bytes a peer sent before closing are an activate request:
    // strict UTF-8 whose text, trimmed, is exactly "activate".
    static bool isActivateRequest(const QByteArray &bytes);

    // What one accepted connection has sent so far (internal).
    struct Connection;

private:

    SingleInstanceService(QTcpServer *server, ActivateHook activate, Options options);
    void _acceptPending();
    void _serve(QTcpSocket *socket);
    static QCoro::Task<void> _sendActivate(Options options);

    QPointer<QTcpServer> _server;
    ActivateHook _activate;
    Options _options;
};

} // namespace vendrel
