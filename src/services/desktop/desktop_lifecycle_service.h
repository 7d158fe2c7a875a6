#pragma once

#include "core/clock.h"
#include "platform/desktop_window.h"
#include "platform/system_tray.h"
#include "services/desktop/notification_service.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace vendrel {

// Ties the program to the desktop: the one main window that hides to the
// tray instead of closing, the tray icon with its menu, the window's
// visibility as the controller sees it, and the one orderly exit.
//
// A desktop may have no tray host, or get one only after the program has
// started (an extension that loads late at login). While there is no tray
// icon the set-up is tried again every kTrayRetryInterval, and the window is
// minimised where it would hide, so that the taskbar always leads back to it.
class DesktopLifecycleService {
public:
    static constexpr std::chrono::seconds kTrayRetryInterval{5};

    static constexpr const char *kShowWindow = "show_window";
    static constexpr const char *kHideWindow = "hide_window";
    static constexpr const char *kStartAll = "start_all";
    static constexpr const char *kStopAll = "stop_all";
    static constexpr const char *kExitApp = "exit_app";

    // The window and the tray are not owned and must outlive the service.
    // iconPath: the tray's image; quit: ends the event loop once the window
    // has closed at exit (the application's quit when empty); clock: paces
    // the tray retries (the system clock when empty).
    DesktopLifecycleService(DesktopWindow &window, SystemTray &tray,
                            std::unique_ptr<NotificationService> notifications, QString iconPath,
                            std::function<void()> quit = {}, std::shared_ptr<Clock> clock = {});
    ~DesktopLifecycleService();

    // The desktop notifier; the controller uses the same object.
    NotificationService &notifications() { return *_notifications; }

    // Run by the tray items "Start all projects" and "Stop all projects"
    // (not awaited; failures are logged).
    std::function<QCoro::Task<void>()> onStartAll;
    std::function<QCoro::Task<void>()> onStopAll;
    // Run once at exit before the tray and the window go.
    std::function<QCoro::Task<void>()> onExit;
    // Told whether the window counts as visible.
    std::function<void(bool visible)> onVisibilityChanged;

    bool exiting() const { return _exiting; }
    bool canStartAll() const { return _canStartAll; }
    bool canStopAll() const { return _canStopAll; }

    // Once: prepares and shows (or, start-hidden, hides) the window and
    // completes then; the tray and the notifier are set up afterwards
    // without being awaited.
    QCoro::Task<void> initialize(bool startHidden);
    // Enables the tray's start-all and stop-all items; the menu changes
    // only when one of them differs.
    QCoro::Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll);
    // The tray tooltip: "Vendrel", and below it the summary when there is one.
    void setStatusSummary(const QString &summary);
    QString trayToolTip() const;
    QCoro::Task<void> showWindow();
    // Hides the window to the tray; without a tray icon it is minimised
    // instead. Either way it is reported hidden.
    QCoro::Task<void> hideWindow();
    // At most once: onExit, then the tray icon goes, then the window really
    // closes and the event loop is told to end.
    QCoro::Task<void> exitApplication();

    void onWindowClose();
    void onWindowMinimize();
    void onWindowRestore();
    void onWindowFocus();
    // A click on the icon opens the window; the context button opens the
    // menu.
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    void onTrayMenuItemClick(const QString &key);

    // The seven menu entries for the given flags, in order.
    static std::vector<TrayMenuItem> trayMenuItems(bool canStartAll, bool canStopAll);

    // Internal steps, reachable for tests.
    QCoro::Task<void> _initializeDesktopIntegrations();
    void _initializeTray();
    void _setTrayMenu();

    bool trayReady() const { return _trayReady; }
    // A retry of the tray set-up is waiting for its next turn.
    bool retryingTray() const { return _retryingTray; }

private:
    void _report(bool visible);
    // Tries the tray set-up; false (logged only when asked) when it failed.
    bool _trySetUpTray(bool logFailure);
    QCoro::Task<void> _retryTray();
    void _minimizeForMissingTray();
    void _listen();
    void _stopListening();

    DesktopWindow &_window;
    SystemTray &_tray;
    std::unique_ptr<NotificationService> _notifications;
    QString _iconPath;
    std::function<void()> _quit;
    std::shared_ptr<Clock> _clock;
    bool _exiting = false;
    bool _canStartAll = false;
    bool _canStopAll = false;
    QString _statusSummary;
    bool _trayReady = false;
    bool _retryingTray = false;
    // The window was hidden by this service and has not been shown since.
    bool _hidden = false;
    // The window was minimised only because there was no tray to hide to.
    bool _minimizedForMissingTray = false;
    // Set while the service lives, so that callbacks it handed out can tell.
    std::shared_ptr<bool> _alive;
};

} // namespace vendrel
