#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

// What a notice is about; its symbol stands in front of the title.
enum class NotificationKind { info, ready, connected, aiActive, standby, warning, error, update };

// The desktop notifier as its users (the controller, the presence notices)
// see it.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Shows "<symbol> <title>" with the body; completes once it is shown and
    // raises when it cannot be shown. It goes away by itself.
    virtual QCoro::Task<void> show(QString body, NotificationKind kind, QString title) = 0;
    // The same for a notice about one subject (key): while the subject's
    // last notice is still on the desktop it is replaced in place, so an
    // outdated one never lingers beside the news.
    virtual QCoro::Task<void> showInPlace(QString key, QString body, NotificationKind kind, QString title) {
        Q_UNUSED(key);
        co_await show(std::move(body), kind, std::move(title));
    }
};

} // namespace vendrel
