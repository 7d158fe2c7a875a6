/*
 * Claims the portal's bus name and object path on a separate connection and serves one setting
 * from _colorScheme. registered() is true only when both claims succeeded. Calls from the bus
 * arrive through the event loop of the object's thread, so that loop must run for Read() to
 * answer.
 */
#include "support/portal_stand_in.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QUuid>

namespace vendrel::testing {

PortalSettingsStandIn::PortalSettingsStandIn(uint colorScheme)
    : _connectionName(QStringLiteral("portal-stand-in-") + QUuid::createUuid().toString(QUuid::WithoutBraces)),
      _colorScheme(colorScheme) {
    QDBusConnection connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, _connectionName);
    if (!connection.isConnected()) {
        return;
    }
    _registered = connection.registerService(QStringLiteral("org.freedesktop.portal.Desktop")) &&
                  connection.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), this,
                                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
}

PortalSettingsStandIn::~PortalSettingsStandIn() {
    QDBusConnection connection(_connectionName);
    if (connection.isConnected()) {
        connection.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        connection.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    QDBusConnection::disconnectFromBus(_connectionName);
}

void PortalSettingsStandIn::setColorScheme(uint value) {
    // Stored before the signal, so a listener that reads again at once gets the new value.
    _colorScheme = value;
    Q_EMIT SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                          QDBusVariant(QVariant::fromValue(value)));
}

QDBusVariant PortalSettingsStandIn::Read(const QString &ns, const QString &key) {
    ++_reads;
    // Other settings get an empty string, not an error, and still count as reads.
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(_colorScheme))));
}

} // namespace vendrel::testing
