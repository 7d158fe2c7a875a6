#pragma once

#include "platform/system_tray.h"

#include <QHash>
#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace vendrel {

// The tray through QSystemTrayIcon: a StatusNotifierItem where a host is
// registered on the session bus, else the X11 tray. The menu is built once;
// later changes only switch its items on and off.
class QtSystemTray final : public QObject, public SystemTray {
    Q_OBJECT
public:
    explicit QtSystemTray(QObject *parent = nullptr);
    ~QtSystemTray() override;

    void setListener(Listener listener) override;
    // Raises a StateError when the desktop offers no tray or the image
    // cannot be loaded. Cheap, so that it can be tried again until a tray
    // host turns up.
    void setIcon(const QString &imagePath) override;
    void setMenu(const std::vector<TrayMenuItem> &items) override;
    void setItemEnabled(const QString &key, bool enabled) override;
    void setToolTip(const QString &text) override;
    void popUpMenu() override;
    void remove() override;

    QSystemTrayIcon *icon() const { return _icon.get(); }
    QMenu *menu() const { return _menu.get(); }
    QAction *action(const QString &key) const { return _actions.value(key); }
    // How many times a menu has been built.
    int menuBuilds() const { return _menuBuilds; }

private:
    Listener _listener;
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    QHash<QString, QAction *> _actions;
    std::vector<TrayMenuItem> _items;
    int _menuBuilds = 0;
};

} // namespace vendrel
