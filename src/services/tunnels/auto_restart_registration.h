#pragma once

#include "models/tunnel_profile.h"

#include <QString>

#include <optional>

namespace vendrel {

// One profile in the tunnel profile service's auto-restart set, with the
// counters of its health checks. Times are readings of the monotonic clock
// in milliseconds.
struct AutoRestartRegistration {
    // Last known observation of the profile; replaced by each arming, probe
    // and restart.
    TunnelProfile profile;
    // Runtime credential used for automatic restarts.
    std::optional<QString> credentialId;
    // Consecutive failed automatic restarts; chooses the back-off.
    int restartFailures = 0;
    // Consecutive checks whose readiness probe was not ready.
    int readinessFailures = 0;
    // Consecutive failed liveness probes.
    int livenessFailures = 0;
    // Consecutive unhealthy control-plane probes.
    int controlPlaneDegradedCount = 0;
    // Consecutive control-plane probes that reported an invalid session.
    int controlPlaneInvalidCount = 0;
    std::optional<qint64> lastControlPlaneProbeAt;
    // The monitor does not probe the profile before this time.
    std::optional<qint64> nextAttemptAt;
    // An automatic restart of this profile is under way.
    bool restarting = false;
    // This program has launched the profile's tunnel in this run (the
    // user's Start or an automatic restart). Until then the first automatic
    // start is not the recovery of a tunnel that failed.
    bool launchedHere = false;
    // The failure of the last automatic restart as the console told it; the
    // same failure again is not told again. Cleared once a restart works.
    QString toldFailure;
};

} // namespace vendrel
