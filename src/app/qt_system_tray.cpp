#include "app/qt_system_tray.h"

#include "core/errors.h"

#include <QAction>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <utility>

namespace vendrel {

QtSystemTray::QtSystemTray(QObject *parent) : QObject(parent) {}

QtSystemTray::~QtSystemTray() {
    if (_icon) {
        _icon->hide();
    }
}

void QtSystemTray::setListener(Listener listener) { _listener = std::move(listener); }

void QtSystemTray::setIcon(const QString &imagePath) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        throw StateError(QStringLiteral("This desktop offers no system tray."));
    }
    const QIcon image(imagePath);
    if (!QFileInfo::exists(imagePath) || image.isNull()) {
        throw StateError(QStringLiteral("The tray icon %1 cannot be loaded.").arg(imagePath));
    }
    if (!_icon) {
        _icon = std::make_unique<QSystemTrayIcon>();
        connect(_icon.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // The context button opens the menu through the desktop itself.
            if (reason == QSystemTrayIcon::Trigger && _listener.iconPressed) {
                _listener.iconPressed();
            }
        });
    }
    _icon->setIcon(image);
}

void QtSystemTray::setMenu(const std::vector<TrayMenuItem> &items) {
    if (!_icon) {
        throw StateError(QStringLiteral("The tray icon is not set up."));
    }
    if (_menu && items.size() == _items.size()) {
        bool sameEntries = true;
        for (std::size_t i = 0; i < items.size(); ++i) {
            sameEntries = sameEntries && items[i].key == _items[i].key && items[i].label == _items[i].label;
        }
        if (sameEntries) {
            for (const TrayMenuItem &item : items) {
                if (!item.isSeparator()) {
                    setItemEnabled(item.key, item.enabled);
                }
            }
            _items = items;
            return;
        }
    }
    auto menu = std::make_unique<QMenu>();
    QHash<QString, QAction *> actions;
    for (const TrayMenuItem &item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setObjectName(item.key);
        action->setEnabled(item.enabled);
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] {
            if (_listener.itemChosen) {
                _listener.itemChosen(key);
            }
        });
        actions.insert(item.key, action);
    }
    _icon->setContextMenu(menu.get());
    _menu = std::move(menu);
    _actions = std::move(actions);
    _items = items;
    ++_menuBuilds;
    _icon->show();
}

void QtSystemTray::setItemEnabled(const QString &key, bool enabled) {
    QAction *action = _actions.value(key);
    if (action == nullptr) {
        throw StateError(QStringLiteral("The tray menu has no item %1.").arg(key));
    }
    action->setEnabled(enabled);
    for (TrayMenuItem &item : _items) {
        if (item.key == key) {
            item.enabled = enabled;
        }
    }
}

void QtSystemTray::setToolTip(const QString &text) {
    if (_icon) {
        _icon->setToolTip(text);
    }
}

void QtSystemTray::popUpMenu() {
    if (_menu) {
        _menu->popup(QCursor::pos());
    }
}

void QtSystemTray::remove() {
    if (_icon) {
        _icon->hide();
        _icon->setContextMenu(nullptr);
    }
}

} // namespace vendrel
