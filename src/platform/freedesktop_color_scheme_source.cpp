/*
 * Keeps a cached colour scheme in step with the desktop portal over D-Bus. Two paths feed it, the
 * reply to an explicit read and the portal's change signal, and both end in one setter that
 * announces real changes only. Reads are coroutines that may finish after the object is gone, so a
 * shared flag tells them whether it still exists.
 */
#include "platform/freedesktop_color_scheme_source.h"

#include "core/background_task.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>

#include <qcoro/qcorodbuspendingcall.h>

namespace vendrel {

FreedesktopColorSchemeSource::FreedesktopColorSchemeSource(QDBusConnection connection, QObject *parent)
    : SystemColorSchemeSource(parent), _connection(std::move(connection)) {}

// A refresh still waiting for its reply holds its own reference to this flag and sees it turn
// false.
FreedesktopColorSchemeSource::~FreedesktopColorSchemeSource() {
    *_alive = false;
}

void FreedesktopColorSchemeSource::start() {
    if (!_connection.isConnected()) {
        return;
    }
    // Subscribing comes before the read, so a change made in between is not missed. A failed
    // subscription leaves the flag false, and the next start tries again.
    if (!_subscribed) {
        _subscribed = _connection.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                          QString::fromLatin1(kInterface), QStringLiteral("SettingChanged"), this,
                                          SLOT(_onSettingChanged(QDBusMessage)));
    }
    fireAndForget(refresh(), QStringLiteral("reading the desktop colour scheme"));
}

QCoro::Task<void> FreedesktopColorSchemeSource::refresh() {
    if (!_connection.isConnected()) {
        co_return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(kNamespace) << QString::fromLatin1(kKey);
    // This copy lives in the coroutine, so it can be read after the await even when the object is
    // gone; no member may be touched before that check.
    const std::shared_ptr<bool> alive = _alive;
    // After 3000 ms without an answer the reply is an error message, which leaves the scheme as it
    // was.
    const QDBusMessage reply = co_await _connection.asyncCall(call, 3000);
    if (!*alive || reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        co_return;
    }
    if (const auto scheme = colorSchemeFromPortalValue(reply.arguments().constFirst())) {
        _set(*scheme);
    }
}

void FreedesktopColorSchemeSource::_onSettingChanged(const QDBusMessage &message) {
    // SettingChanged(s namespace, s key, v value).
    const QList<QVariant> arguments = message.arguments();
    // The count is tested first, since at() needs an existing index; the signal also reports other
    // settings, which are ignored here.
    if (arguments.size() < 3 || arguments.at(0).toString() != QLatin1String(kNamespace) ||
        arguments.at(1).toString() != QLatin1String(kKey)) {
        return;
    }
    if (const auto scheme = colorSchemeFromPortalValue(arguments.at(2))) {
        _set(*scheme);
    }
}

void FreedesktopColorSchemeSource::_set(SystemColorScheme scheme) {
    if (scheme == _scheme) {
        return;
    }
    // Stored before the signal, so a listener that calls current() gets the new scheme.
    _scheme = scheme;
    Q_EMIT changed();
}

} // namespace vendrel
