#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/process_runner.h"
#include "models/tunnel_control_plane_probe_result.h"
#include "services/serena/serena_log_index.h"
#include "services/tunnels/tunnel_admin_http_client.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// Finds the tunnel-client executable; none when it is not installed.
using TunnelClientLookup = std::function<QCoro::Task<std::optional<QString>>()>;

// The result of the runtime status stage.
struct TunnelRuntimeStatusProbe {
    bool ok = false;
    QString message;
};

// What the metrics stage remembers of one tunnel between probes. Times are
// monotonic milliseconds.
struct TunnelTransportHealthState {
    bool initialized = false;
    qint64 serverErrorCount = 0;
    qint64 successCount = 0;
    std::optional<qint64> successCountAtError;
    std::optional<qint64> errorAt;
    std::optional<qint64> saturatedSince;
};

// Whether a tunnel still has its control-plane session and can carry MCP
// traffic: tunnel-client's own health command (a recent successful poll),
// the runtime status (/api/status) of its MCP channels, and the metrics
// (/metrics) of its response path and dispatcher.
class TunnelControlPlaneProbe {
public:
    static constexpr std::chrono::milliseconds kHealthCommandTimeout{6000};
    static constexpr qint64 kPollFreshSeconds = 60;
    static constexpr qint64 kServerErrorConfirmMs = 3000;
    static constexpr qint64 kSaturationLimitMs = 120000;
    // The runtime status names a few channels; the metrics are some hundreds
    // of lines of text.
    static constexpr qint64 kStatusBodyBytes = 256 * 1024;
    static constexpr qint64 kMetricsBodyBytes = 1024 * 1024;

    struct Options {
        std::shared_ptr<Clock> clock;            // empty: the system clock
        TunnelClientLookup resolveTunnelClient;  // empty: never found
        PidAliveCheck pidAlive;                  // empty: no process runs
        // Secrets that may appear in tunnel-client's output; empty: the
        // runtime key of this process's environment.
        std::function<QStringList()> knownSecrets;
    };

    TunnelControlPlaneProbe(TunnelAdminHttpClient &http, Options options);

    // The three stages for one tunnel; every failure is a result.
    QCoro::Task<TunnelControlPlaneProbeResult> probeControlPlane(QString profileKey, QString healthAddress,
                                                                QString tunnelId);
    // Drops the transport memory of a profile (the tunnel is not ready).
    void clearTransportHealth(const QString &profileKey) { _transportHealth.remove(profileKey); }
    bool hasTransportHealth(const QString &profileKey) const { return _transportHealth.contains(profileKey); }

    // Reads tunnel-client's health command result. None when the poll is
    // fresh and the other stages must decide; else the probe's result.
    // A failed command's JSON report is read like a successful one's: its
    // poll section gives the message.
    static std::optional<TunnelControlPlaneProbeResult> evaluateHealthCommand(const ProcessResult &result,
                                                                              const QDateTime &nowUtc);
    // The poll section of a health report: none when the last successful
    // poll is at most 60 s old, else the failure.
    static std::optional<TunnelControlPlaneProbeResult> evaluatePollReport(const Json &report, const QDateTime &nowUtc);
    // The JSON report of a failed health command: the report's own error
    // when it has no poll section, else the poll section's failure; none
    // when the poll is fresh (another check failed).
    static std::optional<TunnelControlPlaneProbeResult> evaluateFailedReport(const Json &report,
                                                                             const QDateTime &nowUtc);
    // Reads the runtime status answer; stdio channels' child processes are
    // tested through pidAlive.
    static QCoro::Task<TunnelRuntimeStatusProbe> evaluateRuntimeStatus(TunnelAdminResponse response,
                                                                       QString profileTunnelId,
                                                                       PidAliveCheck pidAlive);
    // Folds one metrics sample into the state; none when the transport is
    // healthy, else the failure text.
    static std::optional<QString> evaluateTransportMetrics(const QString &metrics, TunnelTransportHealthState &state,
                                                           qint64 nowMs);

    // The first sample of a gauge (the name matched whole), or none.
    static std::optional<double> metricGauge(const QString &metrics, const QString &name);
    // The summed response-path POST count with a 2xx status (successes) or a
    // status of 500 or more, rounded half away from zero.
    static qint64 responseStatusCount(const QString &metrics, bool successes);
    // Whether a failure text names an ended session or an unknown tunnel.
    static bool controlPlaneFailureRequiresRestart(const QString &text);

private:
    QCoro::Task<TunnelRuntimeStatusProbe> _probeRuntimeStatus(QString tunnelId, QString baseUrl);
    QCoro::Task<std::optional<QString>> _probeTransportMetrics(QString profileKey, QString baseUrl);
    QStringList secrets() const;

    TunnelAdminHttpClient &_http;
    std::shared_ptr<Clock> _clock;
    TunnelClientLookup _resolveTunnelClient;
    PidAliveCheck _pidAlive;
    std::function<QStringList()> _knownSecrets;
    QHash<QString, TunnelTransportHealthState> _transportHealth;
};

} // namespace vendrel
