#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

// The kind of a desktop notification; each has its own symbol in front of
// the title.
enum class NotificationKind { info, ready, connected, aiActive, standby, warning, error, update };

// The desktop notifier the controller shows presence and update
// notifications with. Implemented by the desktop layer.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Completes when the notification has been shown; it goes away by itself.
    virtual QCoro::Task<void> show(QString body, NotificationKind kind, QString title) = 0;
};

// What the controller needs of the window and the tray. The desktop layer
// (which needs widgets) implements it; the controller never sees a widget.
class DesktopLifecycle {
public:
    virtual ~DesktopLifecycle() = default;

    // The notifier shared with the controller; null when there is none.
    virtual DesktopNotifier *notifications() = 0;
    // The tray items "Start all projects" and "Stop all projects" run these.
    virtual void setOnStartAll(std::function<void()> callback) = 0;
    virtual void setOnStopAll(std::function<void()> callback) = 0;
    // Enables or disables the two tray items; the menu is rebuilt only when
    // either value changed.
    virtual QCoro::Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) = 0;
    // Ends the application the way the tray's exit item does.
    virtual QCoro::Task<void> exitApplication() = 0;
};

} // namespace vendrel
