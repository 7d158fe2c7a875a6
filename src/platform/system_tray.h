#pragma once

#include <QString>

#include <functional>
#include <vector>

namespace vendrel {

// One entry of the tray's context menu; a separator has no key.
struct TrayMenuItem {
    QString key;
    QString label;
    bool enabled = true;

    bool isSeparator() const { return key.isEmpty(); }
    static TrayMenuItem separator() { return TrayMenuItem{}; }
    bool operator==(const TrayMenuItem &) const = default;
};

// The desktop's notification-area icon with its context menu. Set-up steps
// raise when the desktop offers no tray.
class SystemTray {
public:
    struct Listener {
        // The icon was clicked with the primary button (the context button
        // opens the menu through the desktop).
        std::function<void()> iconPressed;
        // A menu item was chosen, by key.
        std::function<void(const QString &key)> itemChosen;
    };

    virtual ~SystemTray() = default;

    virtual void setListener(Listener listener) = 0;
    virtual void setIcon(const QString &imagePath) = 0;
    // Builds the menu and shows the icon with it.
    virtual void setMenu(const std::vector<TrayMenuItem> &items) = 0;
    // Changes one item's enabled state in place, without building the menu
    // anew.
    virtual void setItemEnabled(const QString &key, bool enabled) = 0;
    virtual void setToolTip(const QString &text) = 0;
    virtual void popUpMenu() = 0;
    // Takes the icon away.
    virtual void remove() = 0;
};

} // namespace vendrel
