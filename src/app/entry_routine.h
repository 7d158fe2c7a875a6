#pragma once

#include "platform/single_instance_service.h"
#include "platform/system_tray.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "services/desktop/notification_service.h"

#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace vendrel {

class MainWindow;
class ValueWheelGuard;

// The application controller as the entry routine drives it.
class EntryController {
public:
    virtual ~EntryController() = default;
    // The synchronous part of the controller's start-up; its background
    // work goes on on the event loop.
    virtual QCoro::Task<void> initialize() = 0;
    // The controller's orderly shut-down; the single-instance port is
    // released only after it.
    virtual QCoro::Task<void> shutdown() = 0;
    // The window's visibility, the page flags left as they are.
    virtual void setWindowVisible(bool visible) = 0;
    // The root view shown in the main window (owned by the window).
    virtual QWidget *createRootView() = 0;
};

// What the entry routine builds its parts from; each may be replaced.
struct EntryOptions {
    SingleInstanceService::Options lock;
    // Builds the controller with the desktop lifecycle service.
    std::function<std::unique_ptr<EntryController>(DesktopLifecycleService &)> makeController;
    std::function<std::unique_ptr<NotificationService>()> makeNotifications;
    std::function<std::unique_ptr<SystemTray>()> makeTray;
    // The tray image; the embedded application icon when empty.
    QString iconPath;
    // Ends the event loop once the window has closed at exit.
    std::function<void()> quit;
    // Called once the window exists, before it is shown or hidden.
    std::function<void(MainWindow &window, bool startsHidden)> windowBuilt;
};

// True when any argument, lower-cased, equals "--background" (no trimming).
bool startsHidden(const QStringList &arguments);

// The program's start-up in its fixed order: the single-instance lock (a
// later launch only asks the running one to show itself and builds
// nothing), the desktop lifecycle with its notifier, the controller, the
// window and the tray, and the hooks between them.
class EntryRoutine {
public:
    // How long the controller's start waits for the window's first frame.
    static constexpr std::chrono::milliseconds kFirstFrameWait{1000};

    explicit EntryRoutine(EntryOptions options);
    ~EntryRoutine();

    // Takes the single-instance lock. False when another instance holds it
    // (it has been asked to show its window); then nothing else is built.
    // False too when another program holds the lock (or it cannot be
    // taken): lockRefusal() then says why, and a desktop notification has
    // said so.
    QCoro::Task<bool> acquireLock();
    // Why the lock could not be taken when another program holds it; ""
    // otherwise.
    const QString &lockRefusal() const { return _lockRefusal; }
    // The rest of start-up, after the lock was taken: completes once the
    // window has been shown or hidden and the controller has initialised.
    QCoro::Task<void> start(QStringList arguments);

    DesktopLifecycleService *desktop() const { return _desktop.get(); }
    MainWindow *window() const { return _window.get(); }
    SingleInstanceService *lock() const { return _lock.get(); }
    EntryController *controller() const { return _controller.get(); }

private:
    QCoro::Task<void> _activate();
    QCoro::Task<void> _exit();
    // Returns once the shown window has drawn its first frame (at most
    // kFirstFrameWait later), at once for a hidden or minimised one.
    QCoro::Task<void> _firstFrame();

    EntryOptions _options;
    std::unique_ptr<SingleInstanceService> _lock;
    // Installed on the application before the window is made.
    std::unique_ptr<ValueWheelGuard> _wheelGuard;
    std::unique_ptr<MainWindow> _window;
    std::unique_ptr<SystemTray> _tray;
    std::unique_ptr<DesktopLifecycleService> _desktop;
    std::unique_ptr<EntryController> _controller;
    std::shared_ptr<bool> _alive;
    QString _lockRefusal;
};

// The application icon embedded in the program.
QString applicationIconPath();

} // namespace vendrel
