#pragma once

#include "services/tunnels/auto_restart_registration.h"

#include <QString>

#include <chrono>

namespace vendrel {

// What a health check of an auto-restarted profile does next.
struct AutoRestartStep {
    enum class Next {
        done,              // nothing more in this check
        probeControlPlane, // the local tunnel is ready: ask the control plane
        probeLiveness,     // not ready for long enough: ask /healthz
        restart,           // confirmed dead or invalid: restart the tunnel
    };
    Next next = Next::done;
    // A console note to write now; for a restart, its trigger line, written
    // once the restart goes ahead.
    QString line;
};

// The decisions of the auto-restart monitor, one probe result at a time.
// Each call updates the registration's counters and says what comes next;
// the probes themselves and the restart are the service's.
class TunnelAutoRestartPolicy {
public:
    TunnelAutoRestartPolicy() = delete;

    static constexpr std::chrono::milliseconds monitorInterval{5000};
    static constexpr std::chrono::milliseconds controlPlaneProbeInterval{15000};
    static constexpr std::chrono::milliseconds degradedControlPlaneProbeInterval{5000};
    static constexpr int readinessFailuresBeforeLiveness = 6;
    static constexpr int livenessFailuresBeforeRestart = 3;
    static constexpr int invalidSessionsBeforeRestart = 2;

    // False while a back-off holds the profile.
    static bool isDue(const AutoRestartRegistration &registration, qint64 nowMs);

    // After the readiness probe (the probed profile's state decides).
    static AutoRestartStep afterReadiness(AutoRestartRegistration &registration, const TunnelProfile &probed,
                                          qint64 nowMs);
    // After a control-plane probe of a ready tunnel.
    static AutoRestartStep afterControlPlane(AutoRestartRegistration &registration, bool healthy,
                                             bool requiresRestart, const QString &message);
    // After a liveness probe of a tunnel that has not been ready for a while.
    static AutoRestartStep afterLiveness(AutoRestartRegistration &registration, bool live);

    // An automatic restart left the tunnel ready: every count starts again.
    // Gives the console line.
    static QString restartSucceeded(AutoRestartRegistration &registration, const TunnelProfile &returned);
    // An automatic restart failed: counts it and holds the profile for the
    // back-off. Gives the console line (an error line).
    static QString restartFailed(AutoRestartRegistration &registration, const QString &text, qint64 nowMs);

    // 2, 5, 10, then 30 s, chosen by the failures before this one.
    static std::chrono::seconds backoffAfter(int previousFailures);
};

} // namespace vendrel
