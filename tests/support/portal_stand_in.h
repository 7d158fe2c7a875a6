#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <memory>

namespace vendrel::testing {

// A stand-in for the desktop portal's Settings interface on the private
// session bus, on a connection of its own: it answers Read for
// org.freedesktop.appearance color-scheme (wrapped in two variants as the
// real portal does) and emits SettingChanged when the value is set.
class PortalSettingsStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    explicit PortalSettingsStandIn(uint colorScheme);
    ~PortalSettingsStandIn() override;

    // False when there is no session bus or the name is taken.
    bool registered() const { return _registered; }
    void setColorScheme(uint value);
    int reads() const { return _reads; }

public Q_SLOTS:
    QDBusVariant Read(const QString &ns, const QString &key);

Q_SIGNALS:
    void SettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    QString _connectionName;
    bool _registered = false;
    uint _colorScheme;
    int _reads = 0;
};

} // namespace vendrel::testing
