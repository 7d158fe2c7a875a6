#pragma once

#include "core/clock.h"
#include "models/tunnel_profile.h"
#include "services/desktop/desktop_notifier.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <vector>

namespace vendrel {

// A presence change worth a notice.
struct PresenceNotice {
    QString profilePath;
    QString title;
    QString body;
    NotificationKind kind = NotificationKind::info;
};

// Decides which presence changes of the tunnel profiles raise a notice:
// none at first sight, none for an unchanged state, and at most one per
// profile within 90 s (on the monotonic clock), the changes in between
// being remembered but never reported later.
class PresenceTransitions {
public:
    static constexpr qint64 kQuietPeriodMs = 90000;

    explicit PresenceTransitions(std::shared_ptr<Clock> clock);

    // Records the states of the profiles, in order, and gives the notices
    // they raise, in the same order.
    std::vector<PresenceNotice> observe(const std::vector<TunnelProfile> &profiles);

    // The last state seen per profile file path.
    const QHash<QString, TunnelPresenceState> &lastPresence() const { return _lastPresence; }
    // Local time of the last notice per profile file path.
    const QHash<QString, QDateTime> &lastPresenceNotificationAt() const { return _lastNotificationAt; }

    // The label and kind of a change from one state to another ("Stand by"
    // for AI active falling back to connected).
    static QString labelFor(TunnelPresenceState previous, TunnelPresenceState current);
    static NotificationKind kindFor(TunnelPresenceState previous, TunnelPresenceState current);

private:
    std::shared_ptr<Clock> _clock;
    QHash<QString, TunnelPresenceState> _lastPresence;
    QHash<QString, QDateTime> _lastNotificationAt;
    QHash<QString, qint64> _lastNotificationMonotonicMs;
};

// Shows the notices one after another; a notice that fails is skipped (it
// still counts as raised for the quiet period).
QCoro::Task<void> showPresenceNotices(DesktopNotifier &notifications, std::vector<PresenceNotice> notices);

} // namespace vendrel
