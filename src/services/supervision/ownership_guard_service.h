#pragma once

#include "services/supervision/runtime_control_guard.h"

#include <qcoro/qcorotask.h>

namespace vendrel {

// The permission every start, stop, restart, recovery and profile write
// waits for before it does anything. In this application control is always
// granted: the wait completes at once and never raises.
class OwnershipGuardService {
public:
    explicit OwnershipGuardService(RuntimeControlGuard guard = RuntimeControlGuard{}) : _guard(guard) {}

    const RuntimeControlGuard &guard() const { return _guard; }
    bool controlEnabled() const { return _guard.enabled; }

    QCoro::Task<void> ensureControlAllowed() const;

private:
    RuntimeControlGuard _guard;
};

} // namespace vendrel
