#pragma once

#include "core/clock.h"
#include "platform/notification_backend.h"
#include "services/desktop/desktop_notifier.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

namespace vendrel {

// The symbol shown in front of a notice's title.
QString notificationSymbol(NotificationKind kind);
// How long a notice of the kind stays before it is taken away: 15 s for an
// update, 5 s for everything else.
std::chrono::milliseconds notificationLifetime(NotificationKind kind);

// The one desktop notifier of the process. Shows notices and takes each
// away after its lifetime, on the injected clock.
class NotificationService final : public DesktopNotifier {
public:
    // The freedesktop notifier on the session bus, on the real clock.
    NotificationService();
    NotificationService(std::shared_ptr<NotificationBackend> notifier, std::shared_ptr<Clock> clock);

    // Sets the notifier up once; raises on failure, leaving it to be tried
    // again by the next show().
    QCoro::Task<void> initialize();
    // Shows "<symbol> <title>" with the body; completes once it is shown.
    // Raises when it cannot be shown. The notice is taken away by itself
    // later; a failure of that is ignored.
    QCoro::Task<void> show(QString body, NotificationKind kind, QString title) override;
    // The same, replacing the key's notice while it is still shown; the
    // replacement stays its own lifetime from then on.
    QCoro::Task<void> showInPlace(QString key, QString body, NotificationKind kind, QString title) override;

    bool initialized() const { return _initialized; }

private:
    // The notice shown last for a key, until it is taken away.
    struct Shown {
        quint32 id = 0;
        quint64 generation = 0;
    };
    struct OnScreen {
        QHash<QString, Shown> byKey;
        quint64 generation = 0;
    };

    std::shared_ptr<NotificationBackend> _notifier;
    std::shared_ptr<Clock> _clock;
    // Shared with the removals, which may outlive this service.
    std::shared_ptr<OnScreen> _onScreen = std::make_shared<OnScreen>();
    bool _initialized = false;
};

} // namespace vendrel
