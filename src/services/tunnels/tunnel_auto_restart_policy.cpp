/*
 * Decides what a health check of an auto-restarted profile does next, keeping no state of its own:
 * what one call has to remember for the next sits in the registration passed in. A check starts
 * with the readiness result, which ends it or asks for a control-plane or liveness probe, whose
 * result goes to the matching method. A restart step is answered later by reporting success or
 * failure. Times are plain milliseconds, so every nowMs has to come from the same clock as the
 * values stored earlier.
 */
#include "services/tunnels/tunnel_auto_restart_policy.h"

#include "services/tunnels/tunnel_console_notes.h"

namespace vendrel {

// Without a stored time nothing holds the profile; the exact millisecond of the stored time
// already counts as due.
bool TunnelAutoRestartPolicy::isDue(const AutoRestartRegistration &registration, qint64 nowMs) {
    return !registration.nextAttemptAt || nowMs >= *registration.nextAttemptAt;
}

AutoRestartStep TunnelAutoRestartPolicy::afterReadiness(AutoRestartRegistration &registration,
                                                        const TunnelProfile &probed, qint64 nowMs) {
    if (probed.state() == TunnelProfileState::ready) {
        registration.readinessFailures = 0;
        registration.livenessFailures = 0;
        // One failed control-plane probe shortens the wait from 15 s to 5 s, until a healthy
        // answer clears the count.
        const std::chrono::milliseconds interval = registration.controlPlaneDegradedCount < 1
                                                       ? controlPlaneProbeInterval
                                                       : degradedControlPlaneProbeInterval;
        if (registration.lastControlPlaneProbeAt &&
            nowMs - *registration.lastControlPlaneProbeAt < interval.count()) {
            return {};
        }
        // Stamped when the probe is asked for, not when it answers, so a failed probe also waits
        // out the interval.
        registration.lastControlPlaneProbeAt = nowMs;
        return {AutoRestartStep::Next::probeControlPlane, {}};
    }

    // Control-plane failures count only across ready checks. Clearing the probe time lets the
    // first ready check afterwards probe at once.
    registration.controlPlaneDegradedCount = 0;
    registration.controlPlaneInvalidCount = 0;
    registration.lastControlPlaneProbeAt.reset();
    const int r = ++registration.readinessFailures;
    AutoRestartStep step;
    // Notes appear at failures 1 and 4 only; from the 6th on, each failing check asks for
    // liveness.
    if (r == 1 || r == 4) {
        step.line = console_notes::readinessDegraded(r, probed.lastMessage());
    }
    if (r >= readinessFailuresBeforeLiveness) {
        step.next = AutoRestartStep::Next::probeLiveness;
    }
    return step;
}

AutoRestartStep TunnelAutoRestartPolicy::afterControlPlane(AutoRestartRegistration &registration, bool healthy,
                                                           bool requiresRestart, const QString &message) {
    if (healthy) {
        // Only here and after a successful restart does the back-off return to 2 s; readiness
        // alone does not reset it.
        registration.restartFailures = 0;
        registration.controlPlaneDegradedCount = 0;
        registration.controlPlaneInvalidCount = 0;
        registration.nextAttemptAt.reset();
        return {};
    }
    const int n = ++registration.controlPlaneDegradedCount;
    if (requiresRestart) {
        if (++registration.controlPlaneInvalidCount >= invalidSessionsBeforeRestart) {
            return {AutoRestartStep::Next::restart, console_notes::sessionInvalidationConfirmed()};
        }
        return {AutoRestartStep::Next::done, console_notes::sessionAppearsInvalid(message)};
    }
    // Another kind of failure breaks the run, so the two invalid answers that trigger a restart
    // must follow each other.
    registration.controlPlaneInvalidCount = 0;
    if (n == 1 || n % 6 == 0) {
        return {AutoRestartStep::Next::done, console_notes::controlPlaneDegraded(n, message)};
    }
    return {};
}

AutoRestartStep TunnelAutoRestartPolicy::afterLiveness(AutoRestartRegistration &registration, bool live) {
    const int r = registration.readinessFailures;
    if (live) {
        registration.livenessFailures = 0;
        // While the tunnel stays live, notes come at readiness failures 6, 12, 24, 36 and so on.
        if (r == readinessFailuresBeforeLiveness || r % 12 == 0) {
            return {AutoRestartStep::Next::done, console_notes::readyzDegradedButLive(r)};
        }
        return {};
    }
    const int l = ++registration.livenessFailures;
    if (l >= livenessFailuresBeforeRestart) {
        return {AutoRestartStep::Next::restart, console_notes::hardLocalFailureConfirmed(r, l)};
    }
    return {AutoRestartStep::Next::done, console_notes::livenessFailed(l)};
}

QString TunnelAutoRestartPolicy::restartSucceeded(AutoRestartRegistration &registration,
                                                  const TunnelProfile &returned) {
    registration.restartFailures = 0;
    registration.readinessFailures = 0;
    registration.livenessFailures = 0;
    registration.controlPlaneDegradedCount = 0;
    registration.controlPlaneInvalidCount = 0;
    registration.lastControlPlaneProbeAt.reset();
    registration.nextAttemptAt.reset();
    return console_notes::autoRestartReady(returned.pid());
}

QString TunnelAutoRestartPolicy::restartFailed(AutoRestartRegistration &registration, const QString &text,
                                               qint64 nowMs) {
    // Read before the increment: the first failure finds 0 and holds the profile for 2000 ms, the
    // second finds 1 and holds it for 5000 ms. The probe counters stay as they are, so one more
    // failed liveness probe after the hold can ask for a restart again.
    const std::chrono::seconds backoff = backoffAfter(registration.restartFailures);
    ++registration.restartFailures;
    registration.nextAttemptAt = nowMs + std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count();
    return console_notes::autoRestartFailed(text, backoff.count());
}

std::chrono::seconds TunnelAutoRestartPolicy::backoffAfter(int previousFailures) {
    switch (previousFailures) {
    case 0:
        return std::chrono::seconds(2);
    case 1:
        return std::chrono::seconds(5);
    case 2:
        return std::chrono::seconds(10);
    default:
        return std::chrono::seconds(30);
    }
}

} // namespace vendrel
