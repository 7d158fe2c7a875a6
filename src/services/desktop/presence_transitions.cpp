#include "services/desktop/presence_transitions.h"

#include <utility>

namespace vendrel {

PresenceTransitions::PresenceTransitions(std::shared_ptr<Clock> clock) : _clock(std::move(clock)) {}

QString PresenceTransitions::labelFor(TunnelPresenceState previous, TunnelPresenceState current) {
    if (previous == TunnelPresenceState::aiActive && current == TunnelPresenceState::connected) {
        return QStringLiteral("Stand by");
    }
    return presenceLabel(current);
}

NotificationKind PresenceTransitions::kindFor(TunnelPresenceState previous, TunnelPresenceState current) {
    if (previous == TunnelPresenceState::aiActive && current == TunnelPresenceState::connected) {
        return NotificationKind::standby;
    }
    switch (current) {
    case TunnelPresenceState::ready: return NotificationKind::ready;
    case TunnelPresenceState::connected: return NotificationKind::connected;
    case TunnelPresenceState::aiActive: return NotificationKind::aiActive;
    case TunnelPresenceState::attention: return NotificationKind::warning;
    case TunnelPresenceState::offline: return NotificationKind::error;
    case TunnelPresenceState::starting: return NotificationKind::warning;
    case TunnelPresenceState::reconnecting: return NotificationKind::warning;
    case TunnelPresenceState::checking: return NotificationKind::info;
    }
    return NotificationKind::info;
}

std::vector<PresenceNotice> PresenceTransitions::observe(const std::vector<TunnelProfile> &profiles) {
    std::vector<PresenceNotice> notices;
    for (const TunnelProfile &profile : profiles) {
        const TunnelPresenceState current = profile.presenceState();
        const auto seen = _lastPresence.constFind(profile.path());
        const bool firstSight = seen == _lastPresence.constEnd();
        const TunnelPresenceState previous = firstSight ? current : *seen;
        _lastPresence.insert(profile.path(), current);
        if (firstSight || previous == current) {
            continue;
        }
        const qint64 now = _clock->monotonicMs();
        const auto lastNotice = _lastNotificationMonotonicMs.constFind(profile.path());
        if (lastNotice != _lastNotificationMonotonicMs.constEnd() && now - *lastNotice < kQuietPeriodMs) {
            continue;
        }
        _lastNotificationMonotonicMs.insert(profile.path(), now);
        _lastNotificationAt.insert(profile.path(), _clock->now());
        PresenceNotice notice;
        notice.profilePath = profile.path();
        notice.title = profile.name() + QStringLiteral(" \u00B7 ") + labelFor(previous, current);
        notice.body = profile.presenceDetail();
        notice.kind = kindFor(previous, current);
        notices.push_back(std::move(notice));
    }
    return notices;
}

QCoro::Task<void> showPresenceNotices(DesktopNotifier &notifications, std::vector<PresenceNotice> notices) {
    for (const PresenceNotice &notice : notices) {
        try {
            co_await notifications.show(notice.body, notice.kind, notice.title);
        } catch (...) {
            // A notice that cannot be shown is dropped; the quiet period
            // counts from it all the same.
        }
    }
}

} // namespace vendrel
