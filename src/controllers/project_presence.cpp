/*
 * Merges what the probe saw and what the supervisor published into one state, word and line. The
 * judgement is a chain of early returns in which the first case that fits wins, so the order of
 * the tests is the order of priority. showsProbedRunningTunnel then reads a finished judgement
 * beside the same probe.
 */
#include "controllers/project_presence.h"

namespace vendrel {

namespace {

using P = TunnelPresenceState;
using S = ManagedProcessState;
using W = ProjectStatusWord;
using L = ProjectStatusLine;

// The tunnel has answered its readiness probe (attention included: it
// answered, with a fault to show).
bool answered(P state) {
    return state == P::ready || state == P::connected || state == P::aiActive || state == P::attention;
}

} // namespace

ProjectPresence judgeProjectPresence(const std::optional<TunnelProfile> &observed,
                                     const std::optional<ProjectRuntime> &runtime, bool managed) {
    if (!managed) {
        if (!observed) {
            return {P::checking, W::presence, L::notProbed};
        }
        return {observed->presenceState(), W::presence, L::probeDetail};
    }
    if (!runtime) {
        if (observed && answered(observed->presenceState())) {
            return {observed->presenceState(), W::presence, L::probeDetail};
        }
        return {P::offline, W::stopped, L::runtimeMessage};
    }
    const S serena = runtime->serenaState();
    const S tunnel = runtime->tunnelState();
    // Comes before the process test: during a stop processes may still be active or already be
    // gone, and neither should read as running or stopped.
    if (runtime->stopping()) {
        return {P::offline, W::stopping, L::runtimeMessage};
    }
    if (!runtime->hasActiveProcess()) {
        if (serena == S::failed || tunnel == S::failed) {
            return {P::attention, W::presence, L::runtimeMessage};
        }
        return {P::offline, W::stopped, L::runtimeMessage};
    }
    // Restarting outranks starting: with one process in each state the badge says restarting.
    if (serena == S::restarting || tunnel == S::restarting) {
        return {P::reconnecting, W::restarting, L::runtimeMessage};
    }
    if (serena == S::starting || tunnel == S::starting) {
        return {P::starting, W::starting, L::runtimeMessage};
    }
    if (serena != S::running || tunnel != S::running) {
        return {P::attention, W::presence, L::runtimeMessage};
    }
    if (!observed) {
        return {P::ready, W::running, L::runtimeMessage};
    }
    // There is no default, so a compiler that checks switches can point out a state added later;
    // until it is handled, it would show as starting.
    switch (const P probed = observed->presenceState()) {
    case P::ready:
    case P::connected:
    case P::aiActive:
    case P::reconnecting:
    case P::attention: return {probed, W::presence, L::runtimeMessage};
    case P::checking:
    case P::starting:
    case P::offline: break;
    }
    return {P::starting, W::starting, L::waitingForTunnel};
}

bool showsProbedRunningTunnel(const ProjectPresence &status, const TunnelProfile &observed) {
    const P probed = observed.presenceState();
    // The equality matters: a stopped project whose tunnel was last seen ready is judged offline,
    // so the old probe does not count.
    return status.state == probed && (probed == P::ready || probed == P::connected || probed == P::aiActive);
}

} // namespace vendrel
