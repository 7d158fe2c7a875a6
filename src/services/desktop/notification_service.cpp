/*
 * Puts a notice on the desktop through the backend, then leaves a detached task to close it once
 * its lifetime is over. show() runs through showInPlace() with an empty key, and the first call
 * sets the backend up if nobody has done so. A table shared with those tasks keeps the id and
 * generation last shown for each key. From it a new notice learns which one to replace, and a
 * removal learns whether its notice has been superseded.
 */
#include "services/desktop/notification_service.h"

#include "core/background_task.h"
#include "core/embedded_assets.h"
#include "core/storage/app_paths.h"
#include "platform/freedesktop_notification_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <utility>

namespace vendrel {

QString notificationSymbol(NotificationKind kind) {
    switch (kind) {
    // U+FE0F asks for the emoji form of a character that also has a plain text form.
    case NotificationKind::info: return QStringLiteral("\u2139\uFE0F");
    case NotificationKind::ready: return QStringLiteral("\u2705");
    case NotificationKind::connected: return QString::fromUcs4(U"\U0001F50C");
    case NotificationKind::aiActive: return QString::fromUcs4(U"\U0001F916");
    case NotificationKind::standby: return QStringLiteral("\u2615");
    case NotificationKind::warning: return QStringLiteral("\u26A0\uFE0F");
    case NotificationKind::error: return QStringLiteral("\u274C");
    case NotificationKind::update: return QStringLiteral("\u2B06\uFE0F");
    }
    return QString();
}

// PresenceTransitions computes from the same value how long its notice stays on the desktop, so a
// change here also moves its choice between replacing and holding back.
std::chrono::milliseconds notificationLifetime(NotificationKind kind) {
    return kind == NotificationKind::update ? std::chrono::milliseconds(15000) : std::chrono::milliseconds(5000);
}

namespace {

QString applicationIconPath() {
    return embedded_assets::applicationIconFile(AppPaths::current().rootPath());
}

} // namespace

NotificationService::NotificationService()
    : NotificationService(std::make_shared<FreedesktopNotificationBackend>(QStringLiteral("Vendrel"), applicationIconPath()),
                          Clock::system()) {}

NotificationService::NotificationService(std::shared_ptr<NotificationBackend> notifier, std::shared_ptr<Clock> clock)
    : _notifier(std::move(notifier)), _clock(std::move(clock)) {}

QCoro::Task<void> NotificationService::initialize() {
    if (_initialized) {
        co_return;
    }
    co_await _notifier->initialize();
    _initialized = true;
}

QCoro::Task<void> NotificationService::show(QString body, NotificationKind kind, QString title) {
    // An empty key is not entered in the table, so such notices replace nothing and stand side by
    // side.
    co_await showInPlace(QString(), std::move(body), kind, std::move(title));
}

QCoro::Task<void> NotificationService::showInPlace(QString key, QString body, NotificationKind kind, QString title) {
    const QString shownTitle = notificationSymbol(kind) + QLatin1Char(' ') + title;
    if (!_initialized) {
        co_await initialize();
    }
    const std::chrono::milliseconds lifetime = notificationLifetime(kind);
    // The notifier, the clock and the notices on screen are shared with the
    // removal, so it may outlive this service.
    std::shared_ptr<OnScreen> onScreen = _onScreen;
    const quint32 replaces = key.isEmpty() ? 0 : onScreen->byKey.value(key).id;
    // When this raises, the table is unchanged and no removal is started.
    const quint32 id = co_await _notifier->show(shownTitle, body, lifetime, replaces);
    const quint64 generation = ++onScreen->generation;
    if (!key.isEmpty()) {
        onScreen->byKey.insert(key, Shown{id, generation});
    }
    std::shared_ptr<NotificationBackend> notifier = _notifier;
    std::shared_ptr<Clock> clock = _clock;
    fireAndForgetCall(
        [notifier, clock, onScreen, key, id, generation, lifetime]() -> QCoro::Task<void> {
            co_await clock->sleep(lifetime);
            const auto current = onScreen->byKey.constFind(key);
            const bool replacedSince = current != onScreen->byKey.constEnd() && current->generation != generation;
            // Example: a key shown at 0 s as id 7, generation 1, is replaced at 3 s under id 7,
            // generation 2. The removal at 5 s finds generation 2 and leaves; the one at 8 s
            // closes id 7. Had the replacement got id 8, the first removal would still close 7.
            if (!replacedSince) {
                // Forgotten before the close is awaited, so that a notice for the key arriving
                // meanwhile does not try to replace the one being closed.
                onScreen->byKey.remove(key);
            } else if (current->id == id) {
                // Replaced in place: the replacement's own removal takes it.
                co_return;
            }
            try {
                co_await notifier->close(id);
            } catch (...) {
                // The notice may be gone already or the server with it.
            }
        },
        QStringLiteral("notification removal"));
}

} // namespace vendrel
