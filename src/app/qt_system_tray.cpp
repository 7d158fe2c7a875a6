/*
 * Puts an icon with a context menu in the desktop's tray and passes presses and menu choices to
 * the listener. setIcon must succeed first: it probes for a tray host, then creates the icon still
 * hidden. setMenu throws without that icon, and building a menu is what makes it visible. The
 * menu, the key-to-action map and the stored item list describe the same entries and are replaced
 * together, so that setItemEnabled can find an action by its key.
 */
#include "app/qt_system_tray.h"

#include "core/errors.h"

#include <QAction>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>

#include <cstdlib>
#endif

#include <utility>

namespace vendrel {

namespace {

// Whether a StatusNotifierItem host (a desktop panel showing tray items) is
// registered on the session bus.
bool statusNotifierHostRegistered() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString watcher = QStringLiteral("org.kde.StatusNotifierWatcher");
    // Asking the bus daemon first avoids a call to a watcher that isn't running. A running watcher
    // is not enough either, since it can be up with no panel registered to draw the items.
    if (!bus.isConnected() || bus.interface() == nullptr || !bus.interface()->isServiceRegistered(watcher)) {
        return false;
    }
    QDBusMessage get = QDBusMessage::createMethodCall(watcher, QStringLiteral("/StatusNotifierWatcher"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << watcher << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks the calling thread for at most 2000 ms. A timeout or an error comes back as a message
    // of another type and counts as no host.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 2000);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().value<QDBusVariant>().variant().toBool();
}

// Whether an X11 system tray (the owner of _NET_SYSTEM_TRAY_S<screen>) runs
// on the display the program is connected to.
bool xembedTrayPresent() {
#if QT_CONFIG(xcb)
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // The X11 interface is null on other platforms such as Wayland, so the answer there is false.
    auto *x11 = application != nullptr ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) {
        return false;
    }
    int screen = 0;
    char *host = nullptr;
    int display = 0;
    // A null name makes xcb read DISPLAY: ":0.1" gives screen 1 and so the selection
    // _NET_SYSTEM_TRAY_S1. When parsing fails, screen 0 is assumed.
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) {
        screen = 0;
    }
    std::free(host);
    const QByteArray name = QByteArrayLiteral("_NET_SYSTEM_TRAY_S") + QByteArray::number(screen);
    // The 1 means only-if-exists: if nobody has ever named this selection, the server returns no
    // atom instead of creating one, and there can be no tray. The caller must free xcb replies.
    xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()), nullptr);
    if (atom == nullptr) {
        return false;
    }
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_selection_owner_reply_t *owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (owner == nullptr) {
        return false;
    }
    const bool present = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return present;
#else
    return false;
#endif
}

// Qt settles on the D-Bus tray or the X11 one at its first tray query and
// keeps that choice for the life of the process: asked while no host runs,
// it would never use a panel that starts later (a desktop extension that
// loads after an autostarted launch). So on the Linux desktops Qt is only
// asked once a host of either kind is there.
bool trayHostMayBePresent() {
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland"))) {
        return true;
    }
    // The session bus is asked first, and the X server only when no host is registered there.
    return statusNotifierHostRegistered() || xembedTrayPresent();
}

} // namespace

QtSystemTray::QtSystemTray(QObject *parent) : QObject(parent) {}

// Hides the icon while its menu still exists; members are destroyed in reverse order, so the menu
// goes before the icon.
QtSystemTray::~QtSystemTray() {
    if (_icon) {
        _icon->hide();
    }
}

void QtSystemTray::setListener(Listener listener) { _listener = std::move(listener); }

void QtSystemTray::setIcon(const QString &imagePath) {
    // The order matters: without a host the condition ends before Qt's own query, which would fix
    // its choice of tray. Once an icon exists that choice has been made, so the probe is skipped
    // and Qt alone is asked.
    if ((!_icon && !trayHostMayBePresent()) || !QSystemTrayIcon::isSystemTrayAvailable()) {
        throw StateError(QStringLiteral("This desktop offers no system tray."));
    }
    const QIcon image(imagePath);
    // A QIcon made from a missing file need not be null, hence the separate file check. Throwing
    // here leaves an existing icon and its image as they were.
    if (!QFileInfo::exists(imagePath) || image.isNull()) {
        throw StateError(QStringLiteral("The tray icon %1 cannot be loaded.").arg(imagePath));
    }
    // Later calls only swap the image, which also keeps the press handler connected once.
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
    // Entries are compared by position, key and label, not by enabled state. A list that differs
    // only in what is enabled updates the existing actions in place; a new label, another order or
    // an added item leads to a rebuild.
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
        // The handler holds its own copy of the key, since the caller's list may be gone when the
        // entry is chosen.
        const QString key = item.key;
        connect(action, &QAction::triggered, this, [this, key] {
            if (_listener.itemChosen) {
                _listener.itemChosen(key);
            }
        });
        actions.insert(item.key, action);
    }
    // The icon doesn't own its menu, so the new one is attached before the move below destroys the
    // old one. The old actions die with their menu, which is why the map is replaced as well.
    _icon->setContextMenu(menu.get());
    _menu = std::move(menu);
    _actions = std::move(actions);
    _items = items;
    ++_menuBuilds;
    _icon->show();
}

void QtSystemTray::setItemEnabled(const QString &key, bool enabled) {
    // Separators never enter the map, so their keys, like unknown ones, give null and raise the
    // error.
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

// Keeps the icon and menu objects, so setIcon can still reuse the icon afterwards.
void QtSystemTray::remove() {
    if (_icon) {
        _icon->hide();
        _icon->setContextMenu(nullptr);
    }
}

} // namespace vendrel
