/*
 * Compares each sighting of a profile with the state last seen and decides whether to tell the
 * change now, replace the notice on screen, hold it back or stay silent. observe() takes the
 * sightings; what it holds back comes out of takeDue(), and since nothing here runs a timer,
 * msUntilNextDue() says how long to wait before calling that. The state last seen and the state
 * last told are kept apart, because many changes are seen but not told. Stops and commands of the
 * user silence a profile until observe() sees it settle. The resulting notices go to the notifier
 * under the profile's path as key.
 */
#include "services/desktop/presence_transitions.h"

#include "services/desktop/notification_service.h"

#include <QRegularExpression>

#include <algorithm>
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

namespace {

bool runs(TunnelPresenceState state) {
    return state == TunnelPresenceState::ready || state == TunnelPresenceState::connected ||
           state == TunnelPresenceState::aiActive;
}

} // namespace

PresenceSighting PresenceSighting::of(const TunnelProfile &profile, const QDateTime &now) {
    // The fields are filled by position, so this order must follow the declaration of
    // PresenceSighting.
    return {profile.path(), profile.name(), profile.presenceState(), profile.isReachableOnly(),
            profile.presenceDetail(now)};
}

// Also called at first sight, when no notice is raised: that state is then the baseline for later
// comparisons with what was told.
void PresenceTransitions::_noteShown(const PresenceSighting &profile) {
    _lastShown.insert(profile.profilePath, Told{profile.state, profile.reachableOnly});
}

PresenceNotice PresenceTransitions::_notice(const PresenceSighting &profile, TunnelPresenceState previous,
                                            bool replacesShown) {
    const qint64 now = _clock->monotonicMs();
    const QString &path = profile.profilePath;
    const TunnelPresenceState current = profile.state;
    // Example: a notice at 0 ms is on screen until 5000. A change at 3000 replaces it and moves
    // that to 8000, but the quiet period still ends at 90000, so frequent replacements cannot
    // postpone the next new notice.
    if (!replacesShown) {
        // The quiet period counts from the last new notice.
        _lastNotificationMonotonicMs.insert(path, now);
        // Wall-clock time, kept for lastPresenceNotificationAt(); the waiting is computed from the
        // monotonic time, which a clock change does not disturb.
        _lastNotificationAt.insert(path, _clock->now());
    }
    _noteShown(profile);
    PresenceNotice notice;
    notice.profilePath = path;
    // A connected tunnel no client was seen using is only reachable.
    const bool standBy = previous == TunnelPresenceState::aiActive && current == TunnelPresenceState::connected;
    const QString label = !standBy && profile.reachableOnly ? reachableLabel() : labelFor(previous, current);
    notice.title = profile.name + QStringLiteral(" \u00B7 ") + label;
    notice.body = profile.detail;
    notice.kind = kindFor(previous, current);
    notice.replacesShown = replacesShown;
    // Needs the kind set above. It counts from the building of the notice, not from the moment the
    // notifier has shown it.
    _onScreenUntilMs.insert(path, now + notificationLifetime(notice.kind).count());
    return notice;
}

std::vector<PresenceNotice> PresenceTransitions::observe(const std::vector<PresenceSighting> &profiles) {
    std::vector<PresenceNotice> notices;
    for (const PresenceSighting &profile : profiles) {
        const QString &path = profile.profilePath;
        const TunnelPresenceState current = profile.state;
        const auto seen = _lastPresence.constFind(path);
        const bool firstSight = seen == _lastPresence.constEnd();
        // Read before the insert below overwrites the entry. That insert happens even when the
        // change is not told, so the next sighting is compared with this one.
        TunnelPresenceState previous = firstSight ? current : *seen;
        _lastPresence.insert(path, current);
        if (firstSight) {
            if (!_ordered.contains(path)) {
                _ordered.insert(path);
                _order.append(path);
            }
            _noteShown(profile);
            continue;
        }
        if (const auto stopped = _stoppedByUser.find(path); stopped != _stoppedByUser.end()) {
            // A running state before the profile was first seen down is
            // what was cached of it before the stop.
            if (current == TunnelPresenceState::offline) {
                *stopped = true;
            }
            // Example: after a stop, a cached ready is skipped, offline sets the flag, starting is
            // skipped, and the next ready ends the silence and goes on to the checks below.
            if (!*stopped || !runs(current)) {
                continue;
            }
            // Running again: from here on its changes are told as usual.
            _stoppedByUser.erase(stopped);
        }
        // The value is false while the command runs and true once it has ended. Example: last told
        // connected, then a restart through offline and starting back to connected gives no
        // notice, while ending at offline is compared with connected and counts as a change.
        if (const auto command = _userCommands.find(path); command != _userCommands.end()) {
            // While the user's command runs, and while what it started is
            // still coming up, its states are not news.
            if (!*command || current == TunnelPresenceState::starting ||
                current == TunnelPresenceState::reconnecting) {
                continue;
            }
            _userCommands.erase(command);
            // What it has come to is told against what the user was last told.
            previous = _lastShown.value(path, Told{previous, false}).state;
        }
        if (previous == current) {
            // The state is the same but the name or detail may not be, so the held copy is
            // refreshed for a takeDue() that is given no newer sighting.
            if (const auto held = _heldBack.find(path); held != _heldBack.end()) {
                *held = profile;
            }
            continue;
        }
        const qint64 now = _clock->monotonicMs();
        const auto lastNotice = _lastNotificationMonotonicMs.constFind(path);
        if (lastNotice != _lastNotificationMonotonicMs.constEnd() && now - *lastNotice < kQuietPeriodMs) {
            // Without an entry the default is now, which makes this false: after a stop by the
            // user, a change within the quiet period is held back, not put in place of the old
            // notice.
            if (now < _onScreenUntilMs.value(path, now)) {
                // Its notice is still shown and now out of date: brought up
                // to date in place rather than left beside the news.
                _heldBack.remove(path);
                notices.push_back(_notice(profile, previous, true));
                continue;
            }
            _heldBack.insert(path, profile);
            continue;
        }
        // A change still held back is covered by this newer notice and would otherwise be told a
        // second time.
        _heldBack.remove(path);
        notices.push_back(_notice(profile, previous));
    }
    return notices;
}

std::vector<PresenceNotice> PresenceTransitions::takeDue(const std::vector<PresenceSighting> &current) {
    std::vector<PresenceNotice> notices;
    if (_heldBack.isEmpty()) {
        return notices;
    }
    // Points into the caller's vector, which stays unchanged during the call; for a path listed
    // twice the later sighting counts.
    QHash<QString, const PresenceSighting *> now;
    for (const PresenceSighting &profile : current) {
        now.insert(profile.profilePath, &profile);
    }
    const qint64 nowMs = _clock->monotonicMs();
    // Goes through _order because a QHash has no dependable order of its own.
    for (const QString &path : std::as_const(_order)) {
        const auto held = _heldBack.constFind(path);
        if (held == _heldBack.constEnd()) {
            continue;
        }
        // observe() holds a change back only after finding the time of a last notice, so the
        // default is not what decides here.
        if (nowMs - _lastNotificationMonotonicMs.value(path, nowMs) < kQuietPeriodMs) {
            continue;
        }
        // Told as it is now, not as it was when the change was held back:
        // a state the profile has left since is not told.
        const PresenceSighting latest = now.contains(path) ? *now.value(path) : *held;
        // latest is a copy, so it survives the removal of the entry that held points to.
        _heldBack.remove(path);
        // Recorded as seen, so that the next observe() with this state does not raise the same
        // change again.
        _lastPresence.insert(path, latest.state);
        const Told told{latest.state, latest.reachableOnly};
        const Told shown = _lastShown.value(path, told);
        // Back at what the last notice told: nothing new to tell.
        if (shown == told) {
            continue;
        }
        // The previous state is the one last told, not the one last seen: AI active told earlier
        // and connected now gives "Stand by", whatever came between.
        notices.push_back(_notice(latest, shown.state));
    }
    return notices;
}

std::optional<qint64> PresenceTransitions::msUntilNextDue() const {
    std::optional<qint64> next;
    const qint64 now = _clock->monotonicMs();
    for (auto it = _heldBack.constBegin(); it != _heldBack.constEnd(); ++it) {
        const qint64 due = _lastNotificationMonotonicMs.value(it.key(), now) + kQuietPeriodMs;
        // Example: last notice at 10000 and now 70000 gives 30000; an overdue one gives 0, not a
        // negative wait.
        const qint64 wait = std::max<qint64>(0, due - now);
        if (!next || wait < *next) {
            next = wait;
        }
    }
    return next;
}

void PresenceTransitions::noteStoppedByUser(const QString &profilePath) {
    if (profilePath.isEmpty()) {
        return;
    }
    // The path gets a last state below and so will not count as first seen in observe(). It must
    // enter the order here, or takeDue() would pass over it.
    if (!_ordered.contains(profilePath)) {
        _ordered.insert(profilePath);
        _order.append(profilePath);
    }
    _heldBack.remove(profilePath);
    // The time of the last notice stays, so the quiet period runs on through the stop.
    _onScreenUntilMs.remove(profilePath);
    _lastPresence.insert(profilePath, TunnelPresenceState::offline);
    _lastShown.insert(profilePath, Told{TunnelPresenceState::offline, false});
    _stoppedByUser.insert(profilePath, false);
}

void PresenceTransitions::userCommandStarted(const QString &profilePath) {
    if (profilePath.isEmpty()) {
        return;
    }
    _heldBack.remove(profilePath);
    // A new command for the same path resets the flag, even if an earlier one had ended and was
    // not yet settled.
    _userCommands.insert(profilePath, false);
}

void PresenceTransitions::userCommandEnded(const QString &profilePath) {
    // Only marked here; observe() drops the entry once the profile is past starting and
    // reconnecting. A path without a command is ignored.
    if (const auto command = _userCommands.find(profilePath); command != _userCommands.end()) {
        *command = true;
    }
}

QString presenceNoticeDetail(const QString &line, const QDateTime &saidAt) {
    static const QRegularExpression countdown(QStringLiteral("next restart in (\\d+) s"));
    const QRegularExpressionMatch found = countdown.match(line);
    if (!found.hasMatch()) {
        return line;
    }
    QString detail = line;
    bool ok = false;
    const qint64 seconds = found.captured(1).toLongLong(&ok);
    // ok is false when the digits do not fit into 64 bits.
    if (!saidAt.isValid() || !ok) {
        // Left out, with the separator after it.
        const QString separator = QStringLiteral(" \u00B7 ");
        const bool separated = QStringView(detail).sliced(found.capturedEnd()).startsWith(separator);
        return detail.remove(found.capturedStart(), found.capturedLength() + (separated ? separator.size() : 0));
    }
    const QString at = saidAt.addSecs(seconds).toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    // The match positions were found in line and still fit, because detail is an unaltered copy of
    // it up to here. Said at 18:09:23 with 11 s to go, it reads 18:09:34.
    return detail.replace(found.capturedStart(), found.capturedLength(), QStringLiteral("next restart at ") + at);
}

// The vector is taken by value so that the notices live in the coroutine across each wait; the
// notifier is only referenced and must outlast the task.
QCoro::Task<void> showPresenceNotices(DesktopNotifier &notifications, std::vector<PresenceNotice> notices) {
    for (const PresenceNotice &notice : notices) {
        try {
            co_await notifications.showInPlace(notice.profilePath, notice.body, notice.kind, notice.title);
        } catch (...) {
            // A notice that cannot be shown is dropped; the quiet period
            // counts from it all the same.
        }
    }
}

} // namespace vendrel
