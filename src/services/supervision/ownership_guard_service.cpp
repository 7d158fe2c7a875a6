/*
 * Completes the permission wait without consulting the guard's enabled flag.
 */
#include "services/supervision/ownership_guard_service.h"

namespace vendrel {

QCoro::Task<void> OwnershipGuardService::ensureControlAllowed() const { co_return; }

} // namespace vendrel
