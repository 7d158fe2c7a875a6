#pragma once

#include "platform/system_color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vendrel {

// Reads the desktop's preferred colour scheme from the XDG desktop portal
// (org.freedesktop.portal.Settings, namespace org.freedesktop.appearance, key
// color-scheme) and watches its SettingChanged signal. Without a portal, or
// when the portal does not know the key, the value stays noPreference.
class FreedesktopColorSchemeSource final : public SystemColorSchemeSource {
    Q_OBJECT
public:
    static constexpr const char *kService = "org.freedesktop.portal.Desktop";
    static constexpr const char *kPath = "/org/freedesktop/portal/desktop";
    static constexpr const char *kInterface = "org.freedesktop.portal.Settings";
    static constexpr const char *kNamespace = "org.freedesktop.appearance";
    static constexpr const char *kKey = "color-scheme";

    explicit FreedesktopColorSchemeSource(QDBusConnection connection = QDBusConnection::sessionBus(),
                                          QObject *parent = nullptr);
    ~FreedesktopColorSchemeSource() override;

    SystemColorScheme current() const override { return _scheme; }

    // Subscribes to changes and asks for the current value once (the answer
    // arrives later, through changed()). Safe to call again.
    void start();
    // Asks the portal for the current value; a failure leaves it unchanged.
    QCoro::Task<void> refresh();

private Q_SLOTS:
    void _onSettingChanged(const QDBusMessage &message);

private:
    void _set(SystemColorScheme scheme);

    QDBusConnection _connection;
    SystemColorScheme _scheme = SystemColorScheme::noPreference;
    bool _subscribed = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vendrel
