#pragma once

#include "platform/notification_backend.h"

#include <QDBusConnection>
#include <QStringList>

namespace vendrel {

// Notices through org.freedesktop.Notifications on the session bus.
class FreedesktopNotificationBackend final : public NotificationBackend {
public:
    static constexpr const char *kService = "org.freedesktop.Notifications";
    static constexpr const char *kPath = "/org/freedesktop/Notifications";
    static constexpr const char *kInterface = "org.freedesktop.Notifications";

    // iconPath: an image file shown beside the notice (may be empty).
    explicit FreedesktopNotificationBackend(QString appName = QStringLiteral("Vendrel"), QString iconPath = QString(),
                                 QDBusConnection bus = QDBusConnection::sessionBus());

    // Asks the server for its capabilities; raises when there is no server.
    QCoro::Task<void> initialize() override;
    QCoro::Task<quint32> show(QString title, QString body, std::chrono::milliseconds expireAfter,
                              quint32 replacesId) override;
    QCoro::Task<void> close(quint32 id) override;

    // Whether the server renders markup in bodies (known after initialize).
    bool bodyMarkup() const { return _bodyMarkup; }

    // The body as the server must receive it: with body markup, "&", "<"
    // and ">" are escaped so outside text is never read as markup.
    static QString bodyForServer(const QString &body, bool bodyMarkup);

private:
    QString _appName;
    QString _iconPath;
    QDBusConnection _bus;
    bool _initialized = false;
    bool _bodyMarkup = false;
};

} // namespace vendrel
