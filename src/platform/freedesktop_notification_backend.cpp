/*
 * Sends notices to the desktop's notification server as asynchronous D-Bus calls, each awaited in
 * a coroutine. The server's capabilities are fetched once, at the latest by the first notice,
 * because they decide whether the body must be escaped. Error replies become exceptions, so a
 * caller learns of a failure by awaiting the task.
 */
#include "platform/freedesktop_notification_backend.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QVariantMap>

#include <qcoro/qcorodbus.h>

#include <stdexcept>
#include <utility>

namespace vendrel {

namespace {

QDBusMessage methodCall(const char *method) {
    return QDBusMessage::createMethodCall(QString::fromLatin1(FreedesktopNotificationBackend::kService),
                                          QString::fromLatin1(FreedesktopNotificationBackend::kPath),
                                          QString::fromLatin1(FreedesktopNotificationBackend::kInterface),
                                          QString::fromLatin1(method));
}

// Awaiting a failed call yields an error message rather than throwing, so each reply has to pass
// through here before its arguments are used.
void raiseOnError(const QDBusMessage &reply, const char *method) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        throw std::runtime_error(QStringLiteral("The notification server refused %1: %2")
                                     .arg(QString::fromLatin1(method), reply.errorMessage())
                                     .toStdString());
    }
}

} // namespace

FreedesktopNotificationBackend::FreedesktopNotificationBackend(QString appName, QString iconPath, QDBusConnection bus)
    : _appName(std::move(appName)), _iconPath(std::move(iconPath)), _bus(std::move(bus)) {}

QCoro::Task<void> FreedesktopNotificationBackend::initialize() {
    const QDBusPendingCall call = _bus.asyncCall(methodCall("GetCapabilities"));
    const QDBusMessage reply = co_await call;
    raiseOnError(reply, "GetCapabilities");
    const QStringList capabilities =
        reply.arguments().isEmpty() ? QStringList() : reply.arguments().constFirst().toStringList();
    // Without this capability the body is shown literally, and escapes would appear as text.
    _bodyMarkup = capabilities.contains(QStringLiteral("body-markup"));
    // Reached only after a good reply: when the call fails, the next show asks again.
    _initialized = true;
}

// Works in a single pass, so the ampersands it adds are not escaped again: "a<b & c" becomes
// "a&lt;b &amp; c", and a body that already holds "&lt;" becomes "&amp;lt;" and is displayed as it
// was written.
QString FreedesktopNotificationBackend::bodyForServer(const QString &body, bool bodyMarkup) {
    if (!bodyMarkup) {
        return body;
    }
    QString escaped;
    escaped.reserve(body.size());
    for (const QChar character : body) {
        if (character == QLatin1Char('&')) {
            escaped += QStringLiteral("&amp;");
        } else if (character == QLatin1Char('<')) {
            escaped += QStringLiteral("&lt;");
        } else if (character == QLatin1Char('>')) {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += character;
        }
    }
    return escaped;
}

// Title and body are taken by value because the coroutine still needs them after it has been
// suspended in initialize.
QCoro::Task<quint32> FreedesktopNotificationBackend::show(QString title, QString body, std::chrono::milliseconds expireAfter,
                                                          quint32 replacesId) {
    // Must come before the body is prepared, since _bodyMarkup is false until the server has
    // answered.
    if (!_initialized) {
        co_await initialize();
    }
    QDBusMessage message = methodCall("Notify");
    const QVariantMap hints;
    // The order and exact types form the D-Bus signature the server expects. The cast matters:
    // count() is a wider integer and would be sent as a 64-bit value. Only the body is escaped;
    // the title goes out as given.
    message << _appName << replacesId << _iconPath << title << bodyForServer(body, _bodyMarkup) << QStringList()
            << hints << qint32(expireAfter.count());
    const QDBusPendingCall call = _bus.asyncCall(message);
    const QDBusMessage reply = co_await call;
    raiseOnError(reply, "Notify");
    if (reply.arguments().isEmpty()) {
        throw std::runtime_error("The notification server gave no notice id.");
    }
    // This id is what a later show takes as replacesId and what close takes.
    co_return reply.arguments().constFirst().toUInt();
}

// Needs no initialize first, as nothing here depends on the capabilities.
QCoro::Task<void> FreedesktopNotificationBackend::close(quint32 id) {
    QDBusMessage message = methodCall("CloseNotification");
    message << id;
    const QDBusPendingCall call = _bus.asyncCall(message);
    const QDBusMessage reply = co_await call;
    raiseOnError(reply, "CloseNotification");
}

} // namespace vendrel
