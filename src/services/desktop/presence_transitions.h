#pragma once

#include "core/clock.h"
#include "models/tunnel_profile.h"
#include "services/desktop/desktop_notifier.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace vendrel {

// A profile's presence as the desktop tells it: its own, or, while the
// supervisor runs, starts or retries its managed project, that project's
// (a back-off is attention with the supervisor's reason, whatever the last
// probe of the tunnel saw).
struct PresenceSighting {
    QString profilePath;
    QString name;
    TunnelPresenceState state = TunnelPresenceState::checking;
    // Connected, but no AI client was seen using the tunnel.
    bool reachableOnly = false;
    QString detail;

    // The profile's own presence; now: what its last activity's day is
    // told against.
    static PresenceSighting of(const TunnelProfile &profile, const QDateTime &now = QDateTime::currentDateTime());
};

// A presence change worth a notice.
struct PresenceNotice {
    QString profilePath;
    QString title;
    QString body;
    NotificationKind kind = NotificationKind::info;
    // Brings the profile's notice still on the desktop up to date in place
    // (not a new notice for the quiet period).
    bool replacesShown = false;
};

// Decides which presence changes of the tunnel profiles raise a notice:
// none at first sight, none for an unchanged state, and at most one per
// profile within 90 s (on the monotonic clock). A change while the
// profile's last notice is still on the desktop replaces that notice in
// place, so a state already superseded (a crash the supervisor has just
// repaired) is not left standing. A later change within those 90 s is held
// back and given once they have passed (takeDue), decided afresh from the
// profile's state at that time: nothing when the profile has come back to
// what its last notice told, else that state. Reachable and a client seen
// connected are told apart there, so a client's activity that came and
// went within the quiet period is told all the same. A profile the user
// stopped raises nothing until it runs again.
class PresenceTransitions {
public:
    static constexpr qint64 kQuietPeriodMs = 90000;

    explicit PresenceTransitions(std::shared_ptr<Clock> clock);

    // Records the states of the profiles, in order, and gives the notices
    // they raise, in the same order.
    std::vector<PresenceNotice> observe(const std::vector<PresenceSighting> &profiles);
    // The held-back notices whose quiet period has ended, in the order of
    // their profiles' first sight, each told from the profile's state in
    // current (what was last seen of a profile current lacks).
    std::vector<PresenceNotice> takeDue(const std::vector<PresenceSighting> &current = {});
    // How long until the next held-back notice is due; none when nothing
    // is held back.
    std::optional<qint64> msUntilNextDue() const;
    // The user stopped the profile: it counts as offline at once, anything
    // held back for it is dropped, and its states raise no notice until it
    // is seen running (ready, connected or AI active) again after it was
    // seen offline.
    void noteStoppedByUser(const QString &profilePath);
    // The user asked for a start or a restart of the profile's processes:
    // what they go through while they end and start is the user's own doing,
    // not news. Until the command has ended (userCommandEnded) nothing is
    // told of the profile, nor after it while the profile is still starting
    // or reconnecting; then what it has come to is told when it differs from
    // what the last notice told (a failed start, say).
    void userCommandStarted(const QString &profilePath);
    void userCommandEnded(const QString &profilePath);

    // The last state seen per profile file path.
    const QHash<QString, TunnelPresenceState> &lastPresence() const { return _lastPresence; }
    // Local time of the last notice per profile file path.
    const QHash<QString, QDateTime> &lastPresenceNotificationAt() const { return _lastNotificationAt; }

    // The label and kind of a change from one state to another ("Stand by"
    // for AI active falling back to connected).
    static QString labelFor(TunnelPresenceState previous, TunnelPresenceState current);
    static NotificationKind kindFor(TunnelPresenceState previous, TunnelPresenceState current);

private:
    // What a notice told of a profile.
    struct Told {
        TunnelPresenceState state = TunnelPresenceState::checking;
        bool reachableOnly = false;
        bool operator==(const Told &) const = default;
    };
    PresenceNotice _notice(const PresenceSighting &profile, TunnelPresenceState previous, bool replacesShown = false);
    void _noteShown(const PresenceSighting &profile);

    std::shared_ptr<Clock> _clock;
    QList<QString> _order;
    // The paths in _order, to tell a new one without searching the list.
    QSet<QString> _ordered;
    // The latest sighting of each profile whose change is held back.
    QHash<QString, PresenceSighting> _heldBack;
    QHash<QString, Told> _lastShown;
    // The profiles the user stopped, with whether each was seen offline since.
    QHash<QString, bool> _stoppedByUser;
    // The profiles whose start or restart the user asked for, with whether
    // the command has ended.
    QHash<QString, bool> _userCommands;
    QHash<QString, TunnelPresenceState> _lastPresence;
    QHash<QString, QDateTime> _lastNotificationAt;
    QHash<QString, qint64> _lastNotificationMonotonicMs;
    // Until when (monotonic) each profile's last notice stays on the desktop.
    QHash<QString, qint64> _onScreenUntilMs;
};

// The supervisor's line as a notice tells it. A notice is read a while
// after it is shown, so a countdown in the line ("next restart in 11 s",
// said at saidAt) is told as the time it ends ("next restart at 18:09:34");
// without a valid saidAt the countdown is left out.
QString presenceNoticeDetail(const QString &line, const QDateTime &saidAt);

// Shows the notices one after another, each in place of its profile's
// notice still on the desktop; a notice that fails is skipped (it still
// counts as raised for the quiet period).
QCoro::Task<void> showPresenceNotices(DesktopNotifier &notifications, std::vector<PresenceNotice> notices);

} // namespace vendrel
