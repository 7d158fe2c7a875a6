#pragma once

#include "app/desktop_lifecycle_adapter.h"
#include "app/entry_routine.h"
#include "controllers/app_controller.h"

#include <memory>

namespace vendrel {

// The application controller as the entry routine drives it: built over the
// desktop lifecycle service, shown through the root view.
class AppEntryController final : public EntryController {
public:
    // The desktop service must outlive this object.
    explicit AppEntryController(DesktopLifecycleService &desktop, AppControllerOptions options = {});
    ~AppEntryController() override;

    QCoro::Task<void> initialize() override;
    QCoro::Task<void> shutdown() override;
    // Only the window part of the interface mode changes.
    void setWindowVisible(bool visible) override;
    // The root view over the controller.
    QWidget *createRootView() override;

    AppController &controller() { return *_controller; }

private:
    std::unique_ptr<DesktopLifecycleAdapter> _desktop;
    std::unique_ptr<AppController> _controller;
};

} // namespace vendrel
