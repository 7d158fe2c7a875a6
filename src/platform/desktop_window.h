#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

// The one main window as the desktop lifecycle drives it.
class DesktopWindow {
public:
    // What the window reports; each entry may be empty.
    struct Listener {
        // The user asked to close the window while the close guard is on.
        std::function<void()> closeRequested;
        std::function<void()> minimized;
        std::function<void()> restored;
        std::function<void()> focused;
    };

    virtual ~DesktopWindow() = default;

    // Replaces the listener; an empty one stops the reports.
    virtual void setListener(Listener listener) = 0;
    // Applies size, minimum size, position and title and completes when the
    // window can be shown.
    virtual QCoro::Task<void> prepare() = 0;
    virtual void showWindow() = 0;
    virtual void hideWindow() = 0;
    // Shows the window minimised to the taskbar (also when it was hidden).
    virtual void minimize() = 0;
    virtual bool isMinimized() const = 0;
    virtual void restore() = 0;
    virtual void focus() = 0;
    // With the guard on, a close request from the user is reported instead
    // of closing the window.
    virtual void setCloseGuard(bool on) = 0;
    virtual void closeWindow() = 0;
};

} // namespace vendrel
