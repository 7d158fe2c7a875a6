/*
 * Checks the one judgement that gives a project its presence state, its badge word and the line of
 * text to show. It takes the tunnel as last probed, the runtime state published for the project,
 * if any, and whether the project is managed. A published runtime leads: while starting, stopping,
 * stopped or failed it overrules the probe, and only when both processes run does the probe
 * decide. Without a runtime the probe is used alone. The table pairs each combination with all
 * three results, so badge and line cannot drift apart.
 */
#include "controllers/project_presence.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using M = ManagedProcessState;
using P = TunnelPresenceState;

// The tunnel as last probed.
enum class Probe { none, stopped, checking, starting, ready, connected, active, attention };

// Turns a row's probe into the profile the judgement receives. With none there is no profile at
// all, which differs from one that is listed but still being checked. Connected and active are
// both ready profiles, told apart only by the AI flags.
std::optional<TunnelProfile> probed(Probe probe) {
    if (probe == Probe::none) {
        return std::nullopt;
    }
    TunnelProfileData data;
    data.name = QStringLiteral("alpha");
    data.aiClientName = QStringLiteral("Claude");
    switch (probe) {
    case Probe::none: break;
    case Probe::stopped: data.state = TunnelProfileState::stopped; break;
    case Probe::checking: data.state = TunnelProfileState::unknown; break;
    case Probe::starting: data.state = TunnelProfileState::starting; break;
    case Probe::ready: data.state = TunnelProfileState::ready; break;
    case Probe::connected:
        data.state = TunnelProfileState::ready;
        data.isAiConnected = true;
        break;
    case Probe::active:
        data.state = TunnelProfileState::ready;
        data.isAiConnected = true;
        data.isAiActive = true;
        break;
    case Probe::attention:
        data.state = TunnelProfileState::attention;
        data.lastMessage = QStringLiteral("readyz returned 503");
        break;
    }
    return TunnelProfile(data);
}

// Sets the state of both processes separately, since rows need them to differ. A stop under way is
// not a state here but a flag, which the rows add with copyWith while both processes may still
// count as running.
ProjectRuntime runtimeOf(M serena, M tunnel, const QString &message, std::optional<qint64> tunnelPid = {}) {
    ProjectRuntimeData data;
    data.serenaState = serena;
    data.tunnelState = tunnel;
    data.lastMessage = message;
    data.tunnelPid = tunnelPid;
    return ProjectRuntime(data);
}

TEST(ProjectPresenceTest, TheBadgeAndTheLineComeFromOneJudgement) {
    using W = ProjectStatusWord;
    using L = ProjectStatusLine;
    // Several rows differ in one input only. With a connected probe, both processes running gives
    // connected, both stopped gives offline, and running with the stopping flag gives offline with
    // the word stopping.
    const struct {
        const char *what;
        Probe probe;
        // Empty when nothing has been published for the project, as opposed to a runtime that says
        // both processes are stopped.
        std::optional<ProjectRuntime> runtime;
        // Decides what a missing runtime means. With a stopped probe both kinds are offline, but a
        // managed project gets the word stopped and a discovered one its presence. With no probe,
        // a managed project is offline while a discovered one is still checking.
        bool managed;
        P state;
        // Needed beside the state because one state covers several situations: offline appears
        // with stopped, with stopping and with presence.
        W word;
        // Says where the text comes from, not the text itself. A tunnel that runs but is not ready
        // yet gets the waiting line in place of its runtime message "Running".
        L line;
    } cases[] = {
        // A start shows starting until the tunnel answers ready, whatever
        // the last probe says.
        {"starting, probe offline", Probe::stopped, runtimeOf(M::starting, M::stopped, "Starting Serena"), true,
         P::starting, W::starting, L::runtimeMessage},
        {"starting, stale probe", Probe::connected, runtimeOf(M::running, M::starting, "Starting tunnel"), true,
         P::starting, W::starting, L::runtimeMessage},
        {"running, tunnel not ready yet", Probe::stopped, runtimeOf(M::running, M::running, "Running", 4242), true,
         P::starting, W::starting, L::waitingForTunnel},
        {"running, still being checked", Probe::checking, runtimeOf(M::running, M::running, "Running"), true,
         P::starting, W::starting, L::waitingForTunnel},
        {"running, the tunnel still starting", Probe::starting, runtimeOf(M::running, M::running, "Running"), true,
         P::starting, W::starting, L::waitingForTunnel},
        // No profile is listed for it: nothing can say more than that it runs.
        {"running, its profile not listed", Probe::none, runtimeOf(M::running, M::running, "Running"), true, P::ready,
         W::running, L::runtimeMessage},
        // Once ready, the tunnel's AI presence.
        {"running and ready", Probe::ready, runtimeOf(M::running, M::running, "Running"), true, P::ready, W::presence,
         L::runtimeMessage},
        {"running and connected", Probe::connected, runtimeOf(M::running, M::running, "Running"), true,
         P::connected, W::presence, L::runtimeMessage},
        {"running and active", Probe::active, runtimeOf(M::running, M::running, "Running"), true, P::aiActive,
         W::presence, L::runtimeMessage},
        {"running, tunnel in attention", Probe::attention, runtimeOf(M::running, M::running, "Running"), true,
         P::attention, W::presence, L::runtimeMessage},
        // Serena is ours to run and has stopped while its tunnel runs on.
        {"Serena stopped, tunnel running", Probe::ready, runtimeOf(M::stopped, M::running, "Running"), true,
         P::attention, W::presence, L::runtimeMessage},
        {"restarting", Probe::connected, runtimeOf(M::restarting, M::restarting, "Restarting"), true,
         P::reconnecting, W::restarting, L::runtimeMessage},
        // A stop under way: stopping, though both still run (a tunnel that
        // takes its time over its terminate request).
        {"stopping", Probe::connected, runtimeOf(M::running, M::running, "Stopping…").copyWith({.stopping = true}), true,
         P::offline, W::stopping, L::runtimeMessage},
        {"stopping, the tunnel already stopped", Probe::stopped,
         runtimeOf(M::running, M::stopped, "Tunnel stopped · stopping Serena…").copyWith({.stopping = true}), true,
         P::offline, W::stopping, L::runtimeMessage},
        // Stopped or failed: never the last presence seen.
        {"stopped by the user, stale probe", Probe::connected, runtimeOf(M::stopped, M::stopped, "Stopped by user"),
         true, P::offline, W::stopped, L::runtimeMessage},
        {"Serena failed", Probe::ready, runtimeOf(M::failed, M::running, "Serena exited (1)"), true, P::attention,
         W::presence, L::runtimeMessage},
        {"tunnel failed", Probe::stopped, runtimeOf(M::stopped, M::failed, "Tunnel exited"), true, P::attention,
         W::presence, L::runtimeMessage},
        // Nothing published yet (start-up, before adoption): the probe.
        {"not published, tunnel ready", Probe::connected, std::nullopt, true, P::connected, W::presence,
         L::probeDetail},
        {"not published, nothing runs", Probe::stopped, std::nullopt, true, P::offline, W::stopped,
         L::runtimeMessage},
        {"not published, never probed", Probe::none, std::nullopt, true, P::offline, W::stopped, L::runtimeMessage},
        // A discovered profile shows its probe.
        {"discovered, active", Probe::active, std::nullopt, false, P::aiActive, W::presence, L::probeDetail},
        {"discovered, stopped", Probe::stopped, std::nullopt, false, P::offline, W::presence, L::probeDetail},
        {"discovered, not probed", Probe::none, std::nullopt, false, P::checking, W::presence, L::notProbed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProjectPresence presence = judgeProjectPresence(probed(c.probe), c.runtime, c.managed);
        EXPECT_EQ(presence.state, c.state) << presenceLabel(presence.state).toStdString();
        EXPECT_EQ(presence.word, c.word);
        EXPECT_EQ(presence.line, c.line);
        // Positive is kept for an AI at work: a tunnel that is ready, or even connected, does not
        // count.
        EXPECT_EQ(presence.positive(), c.state == P::aiActive);
    }
}

} // namespace
} // namespace vendrel
