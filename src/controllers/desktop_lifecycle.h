#pragma once

#include "services/desktop/desktop_notifier.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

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
    // One line on the projects' state, shown in the tray icon's tooltip
    // under the program's name. A desktop without a tray ignores it.
    virtual void setStatusSummary(const QString &summary) { (void)summary; }
    // Ends the application the way the tray's exit item does.
    virtual QCoro::Task<void> exitApplication() = 0;
};

} // namespace vendrel
