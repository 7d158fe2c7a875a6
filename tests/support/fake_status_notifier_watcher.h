/*
 * Answers on D-Bus as a tray watcher that already has a host, and records the items that register.
 * A test calls registerOn with its connection, lets the tray register through the slot, then reads
 * the items directly or through the exported property.
 */
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

namespace vendrel::test {

// A stand-in org.kde.StatusNotifierWatcher with a host registered, so that
// Qt's tray registers its StatusNotifierItem on the bus the test owns.
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    bool registerOn(QDBusConnection connection) {
        // The object is exported before the name is claimed, so a client that sees the name appear
        // finds the object already there. If the export fails, the name is not requested.
        return connection.registerObject(QStringLiteral("/StatusNotifierWatcher"), this,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                             QDBusConnection::ExportAllSignals) &&
               connection.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }

    QStringList registeredItems() const { return items; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    QStringList items;

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service) {
        // Kept exactly as the caller sent it, repeats included, and stored before the signal so
        // that a listener reading the property sees the new item.
        items.push_back(service);
        Q_EMIT StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierHostRegistered();
};

} // namespace vendrel::test
