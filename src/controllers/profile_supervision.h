#pragma once

#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <optional>

namespace vendrel {

class AppController;

// The profile's managed project has a process up with the supervisor (or a
// stop of it is under way): the supervisor then starts, and in a back-off
// retries, the profile's tunnel itself, and a start of the profile's own
// would race it.
bool isProfileRunBySupervisor(const AppController &controller, const TunnelProfile &profile);

// The managed project whose supervisor runs the profile's tunnel, as
// isProfileRunBySupervisor tells; none when it runs no such project.
std::optional<ProjectProfile> projectRunningProfile(const AppController &controller, const TunnelProfile &profile);

} // namespace vendrel
