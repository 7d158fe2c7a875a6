/*
 * Keeps the window and the tray icon in step: a close request hides the window, and
 * exitApplication() is where the close guard comes off. initialize() connects the listeners,
 * prepares the window, then starts tray and notification set-up detached. A tray that fails is
 * retried at intervals, and until it works hiding means minimising. The flags _trayReady, _hidden
 * and _minimizedForMissingTray record which kind of hiding applies, while the listener callbacks
 * and the retry loop check the shared _alive flag before they touch the object.
 */
#include "services/desktop/desktop_lifecycle_service.h"

#include "core/background_task.h"
#include "core/errors.h"

#include <QCoreApplication>

#include <utility>

namespace vendrel {

namespace {

// Starts a callback without awaiting it; whatever it raises, at once or
// later, is logged.
void runDetached(const std::function<QCoro::Task<void>()> &action, const QString &context) {
    // Calling an empty std::function would throw, so an unset hook simply makes its menu item do
    // nothing.
    if (!action) {
        return;
    }
    fireAndForgetCall([action]() -> QCoro::Task<void> { co_await action(); }, context);
}

} // namespace

DesktopLifecycleService::DesktopLifecycleService(DesktopWindow &window, SystemTray &tray,
                                                 std::unique_ptr<NotificationService> notifications,
                                                 QString iconPath, std::function<void()> quit,
                                                 std::shared_ptr<Clock> clock)
    : _window(window), _tray(tray), _notifications(std::move(notifications)), _iconPath(std::move(iconPath)),
      _quit(std::move(quit)), _clock(std::move(clock)), _alive(std::make_shared<bool>(true)) {
    // The clock, the notifications and the quit function each get a default here, so the other
    // methods use them without null checks.
    if (!_clock) {
        _clock = Clock::system();
    }
    if (!_notifications) {
        _notifications = std::make_unique<NotificationService>();
    }
    if (!_quit) {
        _quit = [] { QCoreApplication::quit(); };
    }
}

// The flag drops first, so a guarded callback that still runs finds it false or gone. The window
// and the tray are held by reference and used here, so both must outlive this object.
DesktopLifecycleService::~DesktopLifecycleService() {
    *_alive = false;
    _stopListening();
}

// The keys are what onTrayMenuItemClick() compares, and the start and stop keys are also how
// updateProcessActionAvailability() finds its items; the labels can change freely.
std::vector<TrayMenuItem> DesktopLifecycleService::trayMenuItems(bool canStartAll, bool canStopAll) {
    return {
        TrayMenuItem{QString::fromLatin1(kShowWindow), QStringLiteral("Open Vendrel"), true},
        TrayMenuItem{QString::fromLatin1(kHideWindow), QStringLiteral("Hide to tray"), true},
        TrayMenuItem::separator(),
        TrayMenuItem{QString::fromLatin1(kStartAll), QStringLiteral("Start all projects"), canStartAll},
        TrayMenuItem{QString::fromLatin1(kStopAll), QStringLiteral("Stop all projects"), canStopAll},
        TrayMenuItem::separator(),
        TrayMenuItem{QString::fromLatin1(kExitApp), QStringLiteral("Exit application"), true},
    };
}

void DesktopLifecycleService::_listen() {
    // Held weakly, so a callback kept by the window or the tray does not keep the flag alive; the
    // object is touched only once the flag is found and true.
    const std::weak_ptr<bool> alive = _alive;
    auto guarded = [this, alive](void (DesktopLifecycleService::*handler)()) {
        return [this, alive, handler] {
            if (const auto live = alive.lock(); live && *live) {
                (this->*handler)();
            }
        };
    };
    // The handlers are passed by position, so their order must match the listener's: close,
    // minimise, restore, focus.
    _window.setListener(DesktopWindow::Listener{
        guarded(&DesktopLifecycleService::onWindowClose),
        guarded(&DesktopLifecycleService::onWindowMinimize),
        guarded(&DesktopLifecycleService::onWindowRestore),
        guarded(&DesktopLifecycleService::onWindowFocus),
    });
    _tray.setListener(SystemTray::Listener{
        guarded(&DesktopLifecycleService::onTrayIconMouseDown),
        [this, alive](const QString &key) {
            if (const auto live = alive.lock(); live && *live) {
                onTrayMenuItemClick(key);
            }
        },
    });
}

void DesktopLifecycleService::_stopListening() {
    _window.setListener(DesktopWindow::Listener{});
    _tray.setListener(SystemTray::Listener{});
}

// Repeats are not filtered: showWindow() reports true, and a focus event after it reports true
// again, so the hook must accept the same value twice.
void DesktopLifecycleService::_report(bool visible) {
    if (onVisibilityChanged) {
        onVisibilityChanged(visible);
    }
}

QCoro::Task<void> DesktopLifecycleService::initialize(bool startHidden) {
    // Connected before the first await, so window events that arrive during prepare() already have
    // their handlers.
    _listen();
    co_await _window.prepare();
    _window.setCloseGuard(true);
    if (startHidden) {
        // Minimised instead once it turns out there is no tray to come back from.
        _window.hideWindow();
        // Remembered for _initializeDesktopIntegrations(), which minimises the window if the tray
        // then fails.
        _hidden = true;
        _report(false);
    } else {
        _window.showWindow();
        _window.focus();
        _report(true);
    }
    // Detached, so a slow notification service does not hold up the caller of initialize().
    fireAndForget(_initializeDesktopIntegrations(), QStringLiteral("desktop integrations"));
}

QCoro::Task<void> DesktopLifecycleService::_initializeDesktopIntegrations() {
    const std::weak_ptr<bool> alive = _alive;
    if (!_trySetUpTray(true)) {
        if (_hidden) {
            _minimizeForMissingTray();
        }
        // Keeps a second retry loop from starting while one is still running.
        if (!_retryingTray) {
            fireAndForget(_retryTray(), QStringLiteral("tray retry"));
        }
    }
    try {
        NotificationService &notifications = *_notifications;
        co_await notifications.initialize();
    } catch (const std::exception &error) {
        // Notices are then tried again at the first one shown.
        if (const auto live = alive.lock(); live && *live) {
            logBackgroundFailure(QStringLiteral("notification set-up"), errorText(error));
        }
    }
}

// Turns anything raised into false, since an exception that escaped would end the retry loop.
// Exceptions not derived from std::exception carry no text to log, hence the second handler.
bool DesktopLifecycleService::_trySetUpTray(bool logFailure) {
    try {
        _initializeTray();
        return true;
    } catch (const std::exception &error) {
        if (logFailure) {
            logBackgroundFailure(QStringLiteral("tray set-up"), errorText(error));
        }
    } catch (...) {
        if (logFailure) {
            logBackgroundFailure(QStringLiteral("tray set-up"), QStringLiteral("unknown failure"));
        }
    }
    return false;
}

QCoro::Task<void> DesktopLifecycleService::_retryTray() {
    // The flag and the clock are copied into the coroutine's own frame, so the sleep and the check
    // after it work even if the object has been destroyed meanwhile.
    const std::weak_ptr<bool> alive = _alive;
    const std::shared_ptr<Clock> clock = _clock;
    _retryingTray = true;
    while (true) {
        co_await clock->sleep(kTrayRetryInterval);
        const auto live = alive.lock();
        // This check must come before any member is read. It returns without resetting
        // _retryingTray because that member is gone with the object.
        if (!live || !*live) {
            co_return;
        }
        if (_exiting || _trayReady) {
            break;
        }
        // Only the first failure was logged; a missing tray is a steady state.
        if (_trySetUpTray(false)) {
            // A window minimised for want of a tray, and still minimised (not
            // back in use from the taskbar), now goes where it was sent.
            if (_minimizedForMissingTray && _window.isMinimized()) {
                _window.hideWindow();
                _hidden = true;
            }
            // Cleared in both cases: a window the user has brought back stays on screen, and later
            // hides go to the tray.
            _minimizedForMissingTray = false;
            break;
        }
    }
    _retryingTray = false;
}

void DesktopLifecycleService::_minimizeForMissingTray() {
    _window.minimize();
    // A minimised window can still be reached from the taskbar, so it does not count as hidden;
    // the next flag lets the retry loop hide it once a tray exists.
    _hidden = false;
    _minimizedForMissingTray = true;
}

// A failure of the icon or the menu leaves this method and counts as a failed set-up. The tooltip
// comes last, when _trayReady is already set, so its failure changes nothing.
void DesktopLifecycleService::_initializeTray() {
    _tray.setIcon(_iconPath);
    _setTrayMenu();
    try {
        _tray.setToolTip(trayToolTip());
    } catch (...) {
        // The tooltip is a nicety.
    }
}

QString DesktopLifecycleService::trayToolTip() const {
    // A summary of "2 running" gives two lines, "Vendrel" and "2 running".
    return _statusSummary.isEmpty() ? QStringLiteral("Vendrel") : QStringLiteral("Vendrel\n") + _statusSummary;
}

void DesktopLifecycleService::setStatusSummary(const QString &summary) {
    if (summary == _statusSummary) {
        return;
    }
    _statusSummary = summary;
    // The summary is stored even without a tray, because _initializeTray() reads it when the tray
    // appears.
    if (!_trayReady || _exiting) {
        return;
    }
    try {
        _tray.setToolTip(trayToolTip());
    } catch (...) {
        // The tooltip is a nicety.
    }
}

void DesktopLifecycleService::_setTrayMenu() {
    _tray.setMenu(trayMenuItems(_canStartAll, _canStopAll));
    // Set only after setMenu() has returned; if that raises, the flag stays false and the retries
    // go on.
    _trayReady = true;
}

QCoro::Task<void> DesktopLifecycleService::updateProcessActionAvailability(bool canStartAll, bool canStopAll) {
    if (canStartAll == _canStartAll && canStopAll == _canStopAll) {
        co_return;
    }
    // Compared before the fields are overwritten. Going from (false, false) to (true, false)
    // touches only the start item.
    const bool startChanged = canStartAll != _canStartAll;
    const bool stopChanged = canStopAll != _canStopAll;
    _canStartAll = canStartAll;
    _canStopAll = canStopAll;
    // Without a tray the new values just wait in the fields, from which _setTrayMenu() builds the
    // menu later.
    if (!_trayReady || _exiting) {
        co_return;
    }
    try {
        if (startChanged) {
            _tray.setItemEnabled(QString::fromLatin1(kStartAll), canStartAll);
        }
        if (stopChanged) {
            _tray.setItemEnabled(QString::fromLatin1(kStopAll), canStopAll);
        }
    } catch (const std::exception &error) {
        logBackgroundFailure(QStringLiteral("tray menu"), errorText(error));
    }
}

QCoro::Task<void> DesktopLifecycleService::showWindow() {
    _hidden = false;
    // Without this reset the retry loop could later hide a window the user has asked for and then
    // minimised.
    _minimizedForMissingTray = false;
    _window.showWindow();
    if (_window.isMinimized()) {
        _window.restore();
    }
    _window.focus();
    _report(true);
    co_return;
}

QCoro::Task<void> DesktopLifecycleService::hideWindow() {
    if (_trayReady) {
        _window.hideWindow();
        _hidden = true;
        _minimizedForMissingTray = false;
    } else {
        // Hidden without a tray icon, the window could not be found again.
        _minimizeForMissingTray();
    }
    // Minimising for want of a tray is reported as not visible too, just like a real hide.
    _report(false);
    co_return;
}

QCoro::Task<void> DesktopLifecycleService::exitApplication() {
    if (_exiting) {
        co_return;
    }
    // Set before the await, so a second exit request or a window close during a slow onExit does
    // nothing, and the retry loop stops at its next wake-up.
    _exiting = true;
    if (onExit) {
        try {
            co_await onExit();
        } catch (const std::exception &error) {
            // A failing exit hook is logged and the exit carries on, so it cannot keep the program
            // open.
            logBackgroundFailure(QStringLiteral("exit"), errorText(error));
        }
    }
    try {
        _tray.remove();
    } catch (...) {
        // No tray to take away.
    }
    // The listeners go before the window is closed, so closing sends no event back here. The guard
    // must also be off by then, as it is there to hold back a close.
    _stopListening();
    _window.setCloseGuard(false);
    _window.closeWindow();
    _quit();
}

// During an exit the close is meant, so it is not turned into a hide.
void DesktopLifecycleService::onWindowClose() {
    if (!_exiting) {
        fireAndForget(hideWindow(), QStringLiteral("hide window"));
    }
}

// Only reports: _hidden stays as it is, since the user minimised the window and can restore it
// from the taskbar.
void DesktopLifecycleService::onWindowMinimize() { _report(false); }

void DesktopLifecycleService::onWindowRestore() { _report(true); }

void DesktopLifecycleService::onWindowFocus() { _report(true); }

void DesktopLifecycleService::onTrayIconMouseDown() {
    if (!_exiting) {
        fireAndForget(showWindow(), QStringLiteral("tray: open window"));
    }
}

void DesktopLifecycleService::onTrayIconRightMouseDown() {
    try {
        _tray.popUpMenu();
    } catch (...) {
        // Nothing to pop up without a tray.
    }
}

// A key that matches none of these, such as a separator's empty one, is ignored. Start and stop go
// through runDetached() because their hooks may be unset.
void DesktopLifecycleService::onTrayMenuItemClick(const QString &key) {
    if (key == QLatin1String(kShowWindow)) {
        fireAndForget(showWindow(), QStringLiteral("tray: open window"));
    } else if (key == QLatin1String(kHideWindow)) {
        fireAndForget(hideWindow(), QStringLiteral("tray: hide window"));
    } else if (key == QLatin1String(kStartAll)) {
        runDetached(onStartAll, QStringLiteral("tray: start all projects"));
    } else if (key == QLatin1String(kStopAll)) {
        runDetached(onStopAll, QStringLiteral("tray: stop all projects"));
    } else if (key == QLatin1String(kExitApp)) {
        fireAndForget(exitApplication(), QStringLiteral("tray: exit"));
    }
}

} // namespace vendrel
