#include "app/desktop_lifecycle_adapter.h"

#include <utility>

namespace vendrel {

namespace {

// The tray runs its items as tasks; the controller's callbacks are plain
// functions that start their own work.
QCoro::Task<void> runCallback(std::function<void()> callback) {
    callback();
    co_return;
}

std::function<QCoro::Task<void>()> asTask(std::function<void()> callback) {
    if (!callback) {
        return {};
    }
    return [callback = std::move(callback)] { return runCallback(callback); };
}

} // namespace

DesktopLifecycleAdapter::~DesktopLifecycleAdapter() {
    // The tray must not call into a controller that is gone.
    _service.onStartAll = {};
    _service.onStopAll = {};
}

void DesktopLifecycleAdapter::setOnStartAll(std::function<void()> callback) {
    _service.onStartAll = asTask(std::move(callback));
}

void DesktopLifecycleAdapter::setOnStopAll(std::function<void()> callback) {
    _service.onStopAll = asTask(std::move(callback));
}

QCoro::Task<void> DesktopLifecycleAdapter::updateProcessActionAvailability(bool canStartAll, bool canStopAll) {
    return _service.updateProcessActionAvailability(canStartAll, canStopAll);
}

QCoro::Task<void> DesktopLifecycleAdapter::exitApplication() { return _service.exitApplication(); }

} // namespace vendrel
