// Presence notifications and launch at login.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"

namespace vendrel {

QCoro::Task<void> AppController::_handlePresenceTransitions(QList<TunnelProfile>) { co_return; }

QCoro::Task<void> AppController::setStartupEnabled(bool) {
    co_await _run(QStringLiteral("Launch at login"), &notAvailableYet);
}

} // namespace vendrel
