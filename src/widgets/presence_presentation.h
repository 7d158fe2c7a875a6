#pragma once

#include "ui_foundation/app_theme.h"
#include "models/tunnel_profile.h"

#include <QColor>
#include <QDateTime>
#include <QString>

#include <optional>

class QObject;

namespace vendrel {

// A profile's presence in the same words, colours and icons on every page.

// The localised label of a presence state ("Ready", "AI Active", ...).
QString localizedPresenceStatus(const QObject *context, TunnelPresenceState state);
// The label of a profile's presence: the state's, or "Reachable" for a
// connected tunnel that no AI client was seen using.
QString localizedPresenceStatus(const QObject *context, const TunnelProfile &profile);
// The localised one-line detail of a profile's presence; for attention and
// checking it is the profile's last message unchanged. Its last activity is
// told as the last-activity views tell it (lastActivityMomentText), so a
// time of another day says its day.
QString localizedPresenceDetail(const QObject *context, const TunnelProfile &profile,
                                const QDateTime &now = QDateTime::currentDateTime());
// The state's colour on a theme: a deeper tone on light, a lighter on dark;
// offline is the muted text colour at 72 %.
QColor presenceStatusColor(const AppTheme &theme, TunnelPresenceState state);
inline QColor presenceStatusColor(TunnelPresenceState state) {
    return presenceStatusColor(AppTheme::current(), state);
}
// The state's icon glyph.
char16_t presenceIcon(TunnelPresenceState state);

// The last-activity texts in local time, worded in the language of the
// context's scope (shown here in English), dates in that language's order.
// "Last --:--:--" without a moment; "Last HH:MM:SS" today; the day and
// month and HH:MM in the current year ("Last 3/4 09:05", Thai 4/3); the
// locale's short date with the year in full and HH:MM before ("Last
// 12/31/2025 09:05", Thai 31/12/2025, Chinese 2025/12/31).
QString profileLastActivityTimeLabel(const QObject *context, const std::optional<QDateTime> &moment,
                                    const QDateTime &now);
// The moment as profileLastActivityTimeLabel tells it, without "Last ":
// HH:MM:SS today, the day and month and HH:MM this year, the short date and
// HH:MM before.
QString lastActivityMomentText(const QObject *context, const QDateTime &moment, const QDateTime &now);
// The same for a narrow line (the Activity page's tabs): a moment of an
// earlier year is its short date alone, which a cut never leaves half
// read; its full moment is in the tooltip.
QString profileLastActivityShortLabel(const QObject *context, const std::optional<QDateTime> &moment,
                                      const QDateTime &now);
// "now" (under 5 s, or in the future), then "Ns ago", "Nm ago", "Nh ago",
// "Nd ago", truncated.
QString profileLastActivityRelative(const QObject *context, const QDateTime &moment, const QDateTime &now);
// 2026-03-04 09:05:07, the same in every language.
QString profileLastActivityFull(const QDateTime &moment);
// The tooltip of the last-activity views.
QString profileLastActivityTooltip(const QObject *context, const std::optional<QDateTime> &moment);

} // namespace vendrel
