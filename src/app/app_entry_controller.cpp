/*
 * Ties the desktop adapter and the application controller into one object that start-up can drive.
 * The adapter is built first, because the controller takes a raw pointer to it, and the other
 * calls pass to the controller.
 */
#include "app/app_entry_controller.h"

#include "app/vendrel_app.h"

#include <utility>

namespace vendrel {

AppEntryController::AppEntryController(DesktopLifecycleService &desktop, AppControllerOptions options)
    : _desktop(std::make_unique<DesktopLifecycleAdapter>(desktop)),
      _controller(std::make_unique<AppController>(_desktop.get(), std::move(options))) {}

AppEntryController::~AppEntryController() {
    // The controller holds the adapter.
    _controller.reset();
    _desktop.reset();
}

QCoro::Task<void> AppEntryController::initialize() { return _controller->initialize(); }

QCoro::Task<void> AppEntryController::shutdown() { return _controller->shutdown(); }

void AppEntryController::setWindowVisible(bool visible) {
    // setUiMode takes three flags at once, so the two page flags are read back and handed in
    // unchanged.
    _controller->setUiMode(visible, _controller->activityPageVisible(), _controller->profilesPageVisible());
}

QWidget *AppEntryController::createRootView() { return new VendrelApp(_controller.get()); }

} // namespace vendrel
