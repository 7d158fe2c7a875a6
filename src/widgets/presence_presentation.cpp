/*
 * Turns a tunnel profile's presence and last-activity time into localised text, a colour and an
 * icon. The state is mapped by one table and several switches, so a new state has to be added to
 * each. The time texts share one formatter, which picks clock time, day and month, or full date by
 * comparing local calendar days. The current time comes in as a parameter, so the same arguments
 * and language give the same text.
 */
#include "widgets/presence_presentation.h"

#include "ui_foundation/localized_dates.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/status_hues.h"
#include "widgets/material_icons.h"

namespace vendrel {

namespace {

// Pads with zeros to two digits: 5 becomes "05", 12 stays "12".
QString two(int value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Built by hand rather than through a locale, so the clock is 24-hour in every language.
QString clockText(const QTime &time) {
    return two(time.hour()) + QLatin1Char(':') + two(time.minute()) + QLatin1Char(':') + two(time.second());
}

} // namespace

QString localizedPresenceStatus(const QObject *context, TunnelPresenceState state) {
    // The state's numeric value is the index, unchecked, so the keys must stand in the order of
    // the enum's values, and a new state needs its key at the same position.
    static const char *const keys[] = {"checking", "ready", "connected", "aiActive",
                                       "starting", "reconnecting", "attention", "offline"};
    return localizedText(context, QString::fromLatin1(keys[static_cast<int>(state)]));
}

QString localizedPresenceStatus(const QObject *context, const TunnelProfile &profile) {
    // Asked before the state, because it replaces the state's label.
    if (profile.isReachableOnly()) {
        return localizedText(context, QStringLiteral("reachable"));
    }
    return localizedPresenceStatus(context, profile.presenceState());
}

QString localizedPresenceDetail(const QObject *context, const TunnelProfile &profile, const QDateTime &now) {
    // A name of only spaces counts as missing and gets the localised default.
    QString client = profile.aiClientName().trimmed();
    if (client.isEmpty()) {
        client = localizedText(context, QStringLiteral("aiClientDefault"));
    }
    std::optional<QString> time;
    // The moment may be absent or present but invalid; both leave the time empty, and each state
    // below decides what to say without one.
    if (profile.lastAiActivityAt() && profile.lastAiActivityAt()->isValid()) {
        time = lastActivityMomentText(context, *profile.lastAiActivityAt(), now);
    }
    const QString clientKey = QStringLiteral("client");
    const QString timeKey = QStringLiteral("time");
    switch (profile.presenceState()) {
    case TunnelPresenceState::aiActive:
        // This text has a fixed place for the time, so dashes fill it when none is known.
        return localizedText(context, QStringLiteral("presenceActiveDetail"),
                             {{clientKey, client}, {timeKey, time.value_or(QStringLiteral("--:--:--"))}});
    case TunnelPresenceState::connected:
        // Only the tunnel's session with its control plane is live: say
        // that, not that a client is there.
        if (!profile.isAiClientSeen()) {
            return time ? localizedText(context, QStringLiteral("presenceReachableLast"), {{timeKey, *time}})
                        : localizedText(context, QStringLiteral("presenceReachable"));
        }
        // For a client that was seen, the text likewise depends on whether a time is known. The
        // texts without one have keys of their own, so no dashes appear here.
        if (time) {
            return localizedText(context, QStringLiteral("presenceConnectedLast"),
                                 {{clientKey, client}, {timeKey, *time}});
        }
        return localizedText(context, QStringLiteral("presenceConnected"), {{clientKey, client}});
    case TunnelPresenceState::ready: return localizedText(context, QStringLiteral("presenceWaitingAi"));
    case TunnelPresenceState::reconnecting: return localizedText(context, QStringLiteral("presenceRestoring"));
    case TunnelPresenceState::starting: return localizedText(context, QStringLiteral("presenceStarting"));
    case TunnelPresenceState::offline: return localizedText(context, QStringLiteral("presenceStopped"));
    case TunnelPresenceState::attention:
    case TunnelPresenceState::checking: return profile.lastMessage();
    }
    // Reached only by a value outside the enum. The switch has no default case, which lets
    // compilers warn when a new state isn't handled.
    return profile.lastMessage();
}

// Each state except offline has a fixed hue with a variant for dark and light; offline is derived
// from the theme's own text colour.
QColor presenceStatusColor(const AppTheme &theme, TunnelPresenceState state) {
    const bool dark = theme.isDark();
    switch (state) {
    case TunnelPresenceState::checking: return status_hues::neutral.on(dark);
    case TunnelPresenceState::ready: return status_hues::success.on(dark);
    case TunnelPresenceState::connected: return status_hues::teal.on(dark);
    case TunnelPresenceState::aiActive: return status_hues::violet.on(dark);
    case TunnelPresenceState::starting: return status_hues::info.on(dark);
    case TunnelPresenceState::reconnecting: return status_hues::warning.on(dark);
    case TunnelPresenceState::attention: return status_hues::error.on(dark);
    case TunnelPresenceState::offline: return withAlpha(theme.onSurfaceVariant, 0.72);
    }
    // An unknown value gets the same text colour as offline, but at full strength.
    return theme.onSurfaceVariant;
}

char16_t presenceIcon(TunnelPresenceState state) {
    switch (state) {
    case TunnelPresenceState::checking: return icons::hourglass;
    case TunnelPresenceState::ready: return icons::checkCircle;
    case TunnelPresenceState::connected: return icons::cable;
    case TunnelPresenceState::aiActive: return icons::sparkles;
    case TunnelPresenceState::starting: return icons::playArrow;
    case TunnelPresenceState::reconnecting: return icons::circlingArrows;
    case TunnelPresenceState::attention: return icons::warning;
    case TunnelPresenceState::offline: return icons::powerOff;
    }
    // An unknown value looks like checking.
    return icons::hourglass;
}

namespace {

// Both times are converted to local time first, so "today" means the user's calendar day, not the
// last 24 hours: a moment at 23:59:50 seen at 00:00:10 already carries its date.
QString momentText(const QObject *context, const QDateTime &moment, const QDateTime &now, bool timeInEarlierYears) {
    const QDateTime local = moment.toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QDate day = local.date();
    const QTime time = local.time();
    if (day == today) {
        return clockText(time);
    }
    // Seconds are shown only for today; with a date, hours and minutes are enough.
    const QString hm = two(time.hour()) + QLatin1Char(':') + two(time.minute());
    const LocalizedDates dates = LocalizedDates::of(context);
    // Years are compared, not ages: on 1 January 2026 at 00:01, a moment two minutes earlier is
    // shown with its full 2025 date.
    if (day.year() == today.year()) {
        return dates.dayMonth(day) + QLatin1Char(' ') + hm;
    }
    return timeInEarlierYears ? dates.shortDate(day) + QLatin1Char(' ') + hm : dates.shortDate(day);
}

// The translation decides where the time stands, through the placeholder named "time".
QString lastLabel(const QObject *context, const QString &time) {
    return localizedText(context, QStringLiteral("lastActivityTime"), {{QStringLiteral("time"), time}});
}

} // namespace

QString lastActivityMomentText(const QObject *context, const QDateTime &moment, const QDateTime &now) {
    return momentText(context, moment, now, true);
}

QString profileLastActivityTimeLabel(const QObject *context, const std::optional<QDateTime> &moment,
                                    const QDateTime &now) {
    // Checked before the moment is dereferenced; an invalid date is treated like a missing one.
    if (!moment || !moment->isValid()) {
        return lastLabel(context, QStringLiteral("--:--:--"));
    }
    return lastLabel(context, momentText(context, *moment, now, true));
}

QString profileLastActivityShortLabel(const QObject *context, const std::optional<QDateTime> &moment,
                                      const QDateTime &now) {
    if (!moment || !moment->isValid()) {
        return lastLabel(context, QStringLiteral("--:--:--"));
    }
    // With false, a moment from another year loses its hour and minute; today's and this year's
    // texts match the long label.
    return lastLabel(context, momentText(context, *moment, now, false));
}

QString profileLastActivityRelative(const QObject *context, const QDateTime &moment, const QDateTime &now) {
    // The number goes to the translation as a value, so each language words its own phrase around
    // it.
    const auto ago = [context](const char *key, qint64 count) {
        return localizedText(context, QString::fromLatin1(key), {{QStringLiteral("count"), count}});
    };
    // Negative for a moment in the future, which the first test also catches. msecsTo() gives 0
    // when either time is invalid, so that reads as "now" too.
    const qint64 ageMs = moment.msecsTo(now);
    if (ageMs < 5000) {
        return localizedText(context, QStringLiteral("activityJustNow"));
    }
    // Whole units are cut, not rounded: 59,999 ms gives 59 seconds, 60,000 ms gives 1 minute,
    // 3,599 s gives 59 minutes, and 200,000 s gives 2 days.
    const qint64 seconds = ageMs / 1000;
    if (seconds < 60) {
        return ago("activitySecondsAgo", seconds);
    }
    if (seconds < 3600) {
        return ago("activityMinutesAgo", seconds / 60);
    }
    if (seconds < 86400) {
        return ago("activityHoursAgo", seconds / 3600);
    }
    return ago("activityDaysAgo", seconds / 86400);
}

QString profileLastActivityFull(const QDateTime &moment) { return LocalizedDates::isoDateTime(moment); }

QString profileLastActivityTooltip(const QObject *context, const std::optional<QDateTime> &moment) {
    // Without a usable moment the tooltip says so in words, where the labels show dashes.
    if (!moment || !moment->isValid()) {
        return localizedText(context, QStringLiteral("noAiActivityDetected"));
    }
    return localizedText(context, QStringLiteral("lastAiActivity"),
                         {{QStringLiteral("time"), profileLastActivityFull(*moment)}});
}

} // namespace vendrel
