#pragma once

#include "core/clock.h"

#include <QHash>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vendrel {

struct TunnelAdminWatchdog;
struct TunnelAdminConnection;
struct TunnelAdminHost;

// The base address of a tunnel's admin endpoints from its health address:
// trimmed, every trailing "/" removed, "http://" put in front unless it
// already begins with "http" in any case, and a host that stands for every
// address of this machine (0.0.0.0, [::]) replaced by its loopback address.
QString normalizeTunnelAdminBaseUrl(const QString &healthAddress);

// A read answer of a tunnel's admin endpoint.
struct TunnelAdminResponse {
    int status = 0;
    QString body;  // strict UTF-8
};

// How one request goes out. The defaults suit the tunnels' admin endpoints.
struct TunnelAdminRequestOptions {
    // Sent after the client's own headers, in this order; an "Accept" given
    // here replaces the client's own.
    QList<QPair<QByteArray, QByteArray>> headers;
    // False: the request asks the server to close the connection after the
    // answer, and the connection is not kept.
    bool keepAlive = true;
    // True: the answer is complete with its status line and headers; the
    // body is neither waited for nor read, and the connection is closed.
    bool headOnly = false;
    // The largest body accepted, chosen for what the endpoint answers; a
    // larger one, announced or sent, fails the request as it arrives. 0: the
    // client's own largest (16 MiB).
    qint64 maximumBodyBytes = 0;
};

// A request that did not give a read answer (refused, reset, malformed
// answer or body, closed client). Time-outs raise TimeoutError instead.
class TunnelAdminRequestError : public std::runtime_error {
public:
    // reason: what went wrong, without the request it went wrong for.
    explicit TunnelAdminRequestError(const QString &message, QString reason = {});
    QString text() const { return QString::fromUtf8(what()); }
    // What went wrong (the text when no reason was given).
    QString reason() const { return _reason.isEmpty() ? text() : _reason; }

private:
    QString _reason;
};

// A request whose connection the host refused at once: nothing listens on
// the port (as opposed to a port that accepts but does not answer in time).
class TunnelAdminConnectionRefused : public TunnelAdminRequestError {
public:
    using TunnelAdminRequestError::TunnelAdminRequestError;
};

// The one HTTP client of an observer for the tunnels' loopback admin
// endpoints: plain HTTP/1.1 GETs over sockets that never use a proxy, each
// of opening the request (a connection), receiving the response head and
// reading the body bounded on the injected clock; at most 8 connections per
// host, kept for reuse and closed after 20 s idle. It runs on the event loop
// without a thread of its own, so many tunnels can be probed side by side
// cheaply. The process supervisor keeps one more for Serena's loopback
// endpoint probes, for the same reason.
class TunnelAdminHttpClient {
public:
    static constexpr std::chrono::milliseconds kStepTimeout{2000};
    static constexpr std::chrono::milliseconds kIdleConnectionTimeout{20000};
    static constexpr int kConnectionsPerHost = 8;
    static constexpr qint64 kReadBufferBytes = 256 * 1024;

    explicit TunnelAdminHttpClient(std::shared_ptr<Clock> clock = {},
                                   std::chrono::milliseconds stepTimeout = kStepTimeout);
    ~TunnelAdminHttpClient();
    TunnelAdminHttpClient(const TunnelAdminHttpClient &) = delete;
    TunnelAdminHttpClient &operator=(const TunnelAdminHttpClient &) = delete;

    // GET the address and read the whole body, whatever the status. Raises
    // TimeoutError ("... timed out while ...") when a step passes its limit,
    // TunnelAdminConnectionRefused when the host refuses the connection and
    // TunnelAdminRequestError for any other failure.
    QCoro::Task<TunnelAdminResponse> get(QUrl url, TunnelAdminRequestOptions options = {});

    // The address of an admin endpoint: the base address (as normalised
    // above) followed by the path. Parsed once and kept, as the probes ask
    // for the same few endpoints of each tunnel on every round.
    QUrl endpointUrl(const QString &baseUrl, QLatin1StringView path);

    // Closes the client at once: requests in flight fail, later ones fail
    // at once, every connection is closed.
    void close();
    bool isClosed() const { return _closed; }
    int requestsInFlight() const { return _inFlight; }
    // Open connections to the host and port, busy or idle.
    int connectionCount(const QString &host, int port) const;

private:
    QCoro::Task<TunnelAdminResponse> exchange(QUrl url, TunnelAdminRequestOptions options, bool allowRetry);

    std::shared_ptr<Clock> _clock;
    std::chrono::milliseconds _stepTimeout;
    std::shared_ptr<TunnelAdminWatchdog> _watchdog;
    QHash<QString, std::shared_ptr<TunnelAdminHost>> _hosts;
    // Parsed endpoint addresses by base address, then by path.
    QHash<QString, std::vector<std::pair<QString, QUrl>>> _endpoints;
    int _inFlight = 0;
    bool _closed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vendrel
