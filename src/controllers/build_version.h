#pragma once

#include "controllers/app_controller_services.h"

namespace vendrel {

// The version this program was built as: the project's version and the
// build number the build supplied (the packaging's, else the number of
// commits of the checkout it was built from, else "0"), and whether a
// distribution package made it.
PackageVersion buildVersion();

} // namespace vendrel
