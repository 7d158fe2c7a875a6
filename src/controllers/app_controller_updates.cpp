// Application updates: the checks, the download, the apply and their timers.

#include "controllers/app_controller.h"

namespace vendrel {

QCoro::Task<void> AppController::checkForUpdates(bool) { co_return; }

QCoro::Task<void> AppController::downloadUpdate() { co_return; }

QCoro::Task<void> AppController::applyReadyUpdate() { co_return; }

bool AppController::updateApplyBlocked() const {
    if (!_snapshot) {
        return false;
    }
    for (const TunnelProfile &profile : _snapshot->profiles()) {
        if (profile.isAiActive()) {
            return true;
        }
    }
    return false;
}

QString AppController::updateApplyBlockReason() const {
    return updateApplyBlocked() ? QStringLiteral("AI is active on at least one tunnel. Restart & Update will be "
                                                 "available when AI activity becomes idle.")
                                : QString();
}

void AppController::_initializeUpdateAvailabilityState() {}

void AppController::_startUpdateAutomation() {
    _updateFirstCheckTimer.reset();
    _updateCheckTimer.reset();
    _autoApplyTimer.reset();
    _idleSince.reset();
}

QCoro::Task<void> AppController::_tryAutoApplyReadyUpdate() { co_return; }

bool AppController::_autoUpdateApplyBlocked() const { return true; }

} // namespace vendrel
