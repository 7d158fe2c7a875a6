#pragma once

#include "core/clock.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;
class QNetworkReply;

namespace vendrel {

// The base address of a tunnel's admin endpoints from its health address:
// trimmed, every trailing "/" removed, "http://" put in front unless it
// already begins with "http" in any case.
QString normalizeTunnelAdminBaseUrl(const QString &healthAddress);

// A read answer of a tunnel's admin endpoint.
struct TunnelAdminResponse {
    int status = 0;
    QString body;  // strict UTF-8
};

// A request that did not give a read answer (refused, reset, malformed
// body, closed client). Time-outs raise TimeoutError instead.
class TunnelAdminRequestError : public std::runtime_error {
public:
    explicit TunnelAdminRequestError(const QString &message);
    QString text() const { return QString::fromUtf8(what()); }
};

// The one HTTP client of an observer for the tunnels' loopback admin
// endpoints: never through a proxy, each of opening the request, receiving
// the response head and reading the body bounded on the injected clock,
// idle connections closed after 20 s, at most 8 connections per host.
class TunnelAdminHttpClient {
public:
    static constexpr std::chrono::milliseconds kStepTimeout{2000};
    static constexpr int kIdleConnectionSeconds = 20;

    explicit TunnelAdminHttpClient(std::shared_ptr<Clock> clock = {},
                                   std::chrono::milliseconds stepTimeout = kStepTimeout);
    ~TunnelAdminHttpClient();
    TunnelAdminHttpClient(const TunnelAdminHttpClient &) = delete;
    TunnelAdminHttpClient &operator=(const TunnelAdminHttpClient &) = delete;

    // GET the address and read the whole body, whatever the status. Raises
    // TimeoutError ("... timed out") when a step passes its limit and
    // TunnelAdminRequestError for any other failure.
    QCoro::Task<TunnelAdminResponse> get(QUrl url);

    // Closes the client at once: requests in flight fail, later ones fail
    // at once.
    void close();
    bool isClosed() const { return _closed; }
    int requestsInFlight() const { return static_cast<int>(_inFlight.size()); }

private:
    std::shared_ptr<Clock> _clock;
    std::chrono::milliseconds _stepTimeout;
    std::unique_ptr<QNetworkAccessManager> _manager;
    QSet<QNetworkReply *> _inFlight;
    bool _closed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vendrel
