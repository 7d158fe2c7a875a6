#pragma once

#include "models/tunnel_profile.h"

namespace vendrel {

class AppController;

// The profile's managed project has a process up with the supervisor (or a
// stop of it is under way): the supervisor then starts, and in a back-off
// retries, the profile's tunnel itself, and a start of the profile's own
// would race it.
bool isProfileRunBySupervisor(const AppController &controller, const TunnelProfile &profile);

} // namespace vendrel
