#pragma once

#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <QString>

#include <optional>

namespace vendrel {

// What a project shows as its state: the badge and the line beside it come
// from this one judgement, so they never disagree.
struct ProjectPresence {
    TunnelPresenceState state = TunnelPresenceState::offline;
    QString line;
};

// observed: the project's tunnel profile as last probed; runtime: what the
// supervisor last published for the project, none when it has published
// nothing (the project was never started or adopted in this run).
//
// A managed project that is starting or restarting shows that until its
// tunnel has answered ready; one whose processes run shows its tunnel's AI
// presence once the tunnel is ready, and "starting" until then; a stopped or
// failed one is offline or in attention whatever its tunnel was last seen
// doing. Before the supervisor has said anything, the tunnel as probed is
// shown. A discovered profile shows its probe, "checking" before the first.
ProjectPresence judgeProjectPresence(const std::optional<TunnelProfile> &observed,
                                     const std::optional<ProjectRuntime> &runtime, bool managed);

} // namespace vendrel
