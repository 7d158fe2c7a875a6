#pragma once

#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <optional>

namespace vendrel {

// The word a project's badge shows for its state.
enum class ProjectStatusWord {
    presence,   // the presence state's own word ("Ready", "AI Active", "Attention", ...)
    stopped,    // "Stopped"
    starting,   // "Starting…": one of our processes starts, or the tunnel is not ready yet
    restarting, // "Restarting"
    stopping,   // "Stopping…": a stop of the project is under way
    running,    // "Running": our processes run and no profile is listed to say more
};

// Where the line beside the badge comes from.
enum class ProjectStatusLine {
    runtimeMessage,   // the supervisor's last message for the project
    probeDetail,      // the tunnel's presence as last probed (client, last activity)
    waitingForTunnel, // our processes run; the tunnel has not reported ready (its PID beside)
    notProbed,        // a discovered profile not probed yet
};

// What a project shows as its state: the badge's presence and word and the
// line beside it come from this one judgement, so they never disagree.
struct ProjectPresence {
    TunnelPresenceState state = TunnelPresenceState::offline;
    ProjectStatusWord word = ProjectStatusWord::stopped;
    ProjectStatusLine line = ProjectStatusLine::runtimeMessage;

    // The badge is drawn as good news.
    bool positive() const { return state == TunnelPresenceState::aiActive; }
    bool operator==(const ProjectPresence &) const = default;
};

// observed: the project's tunnel profile as last probed; runtime: what the
// supervisor last published for the project, none when it has published
// nothing (the project was never started or adopted in this run).
//
// The supervisor's runtime says whether a managed project runs; the probe
// only refines a running one:
//  - a stop under way: stopping, whatever the processes still show;
//  - no active process: stopped, or in attention when a process failed,
//    whatever the tunnel was last seen doing;
//  - a process starting or restarting: that, until it runs;
//  - both running and the tunnel ready, connected, AI-active, reconnecting
//    or in attention: the tunnel's presence;
//  - both running and the tunnel not ready yet: starting, the line saying
//    the tunnel is waited for;
//  - both running and no profile listed: running;
//  - one running and the other not: attention.
// Before the supervisor has said anything, a tunnel that answered its probe
// is shown as probed, anything else as stopped. A discovered profile shows
// its probe, "checking" before the first.
ProjectPresence judgeProjectPresence(const std::optional<TunnelProfile> &observed,
                                     const std::optional<ProjectRuntime> &runtime, bool managed);

// The project's state is the running tunnel's as probed (ready, connected or
// AI active): where a presence is summed up in a line (the Overview, a
// notice), that line is what the probe saw (the client, the last activity),
// not the supervisor's message.
bool showsProbedRunningTunnel(const ProjectPresence &status, const TunnelProfile &observed);

} // namespace vendrel
