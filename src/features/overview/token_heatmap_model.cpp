/*
 * Turns token usage points into the columns of a heatmap and supplies the colours, labels and
 * tooltips of its cells. buildHeatmapColumns() sums the points into eight three-hour slots per
 * day, week or month. heatmapMaximum() finds the largest cell of those columns, and
 * heatmapCellColor() shades each value relative to it. The functions work from their arguments
 * alone and keep no state between calls.
 */
#include "features/overview/token_heatmap_model.h"

#include "ui_foundation/localized_dates.h"
#include "ui_foundation/localized_text.h"
#include "utils/token_usage_formatter.h"

#include <QHash>

#include <algorithm>

namespace vendrel {

namespace {

QString pad2(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

int columnCount(TokenHeatmapRange range) {
    switch (range) {
    case TokenHeatmapRange::day:
        return 30;
    case TokenHeatmapRange::week:
        return 16;
    case TokenHeatmapRange::month:
        return 12;
    }
    return 0;
}

// The n-th column date before the current one (n = 0 is the current period).
QDate columnDateBefore(QDate current, TokenHeatmapRange range, int n) {
    // The current date must already be the start of its period. Stepping by 7 days from a Monday
    // stays on Mondays, and the first of a month exists in each month, so addMonths() never has to
    // shorten the day.
    switch (range) {
    case TokenHeatmapRange::day:
        return current.addDays(-n);
    case TokenHeatmapRange::week:
        return current.addDays(-7 * qint64(n));
    case TokenHeatmapRange::month:
        return current.addMonths(-n);
    }
    return current;
}

QString columnLabel(const LocalizedDates &dates, QDate date, TokenHeatmapRange range) {
    switch (range) {
    case TokenHeatmapRange::day:
    case TokenHeatmapRange::week:
        return dates.dayMonth(date);
    case TokenHeatmapRange::month:
        return dates.shortMonth(date);
    }
    return {};
}

QString columnDetailLabel(const LocalizedDates &dates, QDate date, TokenHeatmapRange range) {
    switch (range) {
    case TokenHeatmapRange::day:
    case TokenHeatmapRange::week:
        return LocalizedDates::isoDate(date);
    case TokenHeatmapRange::month:
        return dates.monthYearLong(date);
    }
    return {};
}

QColor baseColor(const AppTheme &theme) {
    return theme.surfaceContainerHighest.isValid() ? theme.surfaceContainerHighest : theme.surface;
}

} // namespace

// Maps a date to the first day of its period, which serves as the key of the column. Qt counts
// Monday as 1, so a Wednesday (3) goes back 2 days and a Sunday (7) goes back 6.
QDate heatmapColumnDate(QDate date, TokenHeatmapRange range) {
    switch (range) {
    case TokenHeatmapRange::day:
        return date;
    case TokenHeatmapRange::week:
        return date.addDays(-(date.dayOfWeek() - 1));
    case TokenHeatmapRange::month:
        return QDate(date.year(), date.month(), 1);
    }
    return date;
}

QList<HeatmapColumn> buildHeatmapColumns(const QList<TokenUsageBucketPoint> &points, QDate today,
                                         TokenHeatmapRange range, const QLocale &locale) {
    const LocalizedDates dates(locale);
    // Keyed by the start of the period, so all points of one week or month add up in the same
    // eight slots.
    QHash<QDate, std::array<qint64, 8>> byDate;
    for (const TokenUsageBucketPoint &point : points) {
        const QDate key = heatmapColumnDate(point.day().date(), range);
        auto it = byDate.find(key);
        if (it == byDate.end()) {
            it = byDate.insert(key, std::array<qint64, 8>{});
        }
        // A slot outside 0 to 7 would index past the array; such a point adds nothing.
        if (point.slot() >= 0 && point.slot() < 8) {
            (*it)[size_t(point.slot())] += point.estimatedTokens();
        }
    }
    const QDate current = heatmapColumnDate(today, range);
    const int count = columnCount(range);
    QList<HeatmapColumn> columns;
    columns.reserve(count);
    // Counts down so that the oldest period comes first and the current one last. A period without
    // points gets eight zeros, and points outside the listed periods are never looked up.
    for (int n = count - 1; n >= 0; --n) {
        HeatmapColumn column;
        column.date = columnDateBefore(current, range, n);
        column.label = columnLabel(dates, column.date, range);
        column.detailLabel = columnDetailLabel(dates, column.date, range);
        column.range = range;
        column.slots = byDate.value(column.date, std::array<qint64, 8>{});
        columns.append(column);
    }
    return columns;
}

// Returns 0 when there are no columns or no usage, which heatmapCellColor() answers with the empty
// colour instead of dividing.
qint64 heatmapMaximum(const QList<HeatmapColumn> &columns) {
    qint64 maximum = 0;
    for (const HeatmapColumn &column : columns) {
        for (const qint64 value : column.slots) {
            maximum = std::max(maximum, value);
        }
    }
    return maximum;
}

double heatmapSqrt(double x) {
    if (!(x > 0)) {
        return 0;
    }
    double a = x >= 1 ? x : 1;
    for (int i = 0; i < 6; ++i) {
        a = (a + x / a) / 2;
    }
    return std::clamp(a, 0.0, 1.0);
}

QColor heatmapEmptyColor(const AppTheme &theme) { return withAlpha(baseColor(theme), 0.48); }

QColor heatmapBlend(const AppTheme &theme, double fraction) {
    const QColor from = baseColor(theme);
    const QColor to = theme.primary;
    // Clamped so that each mixed channel stays between those of the two colours, alpha included.
    const double t = std::clamp(fraction, 0.0, 1.0);
    const auto mix = [t](double a, double b) { return a + (b - a) * t; };
    QColor result;
    result.setRgbF(float(mix(from.redF(), to.redF())), float(mix(from.greenF(), to.greenF())),
                   float(mix(from.blueF(), to.blueF())), float(mix(from.alphaF(), to.alphaF())));
    return result;
}

QColor heatmapCellColor(const AppTheme &theme, qint64 value, qint64 maximum) {
    if (value < 1 || maximum < 1) {
        return heatmapEmptyColor(theme);
    }
    // The square root lifts small values, and the 0.18 floor sets even the smallest use apart from
    // an empty cell. A value of 25 with a maximum of 100 gives 0.25, a root of about 0.5 and a
    // blend of 0.18 + 0.41 = 0.59.
    const double t = heatmapSqrt(std::clamp(double(value) / double(maximum), 0.0, 1.0));
    return heatmapBlend(theme, 0.18 + 0.82 * t);
}

QColor heatmapLegendColor(const AppTheme &theme, double fraction) {
    if (fraction <= 0) {
        return heatmapEmptyColor(theme);
    }
    // Must use the same curve as heatmapCellColor(), or the legend would not match the cells.
    return heatmapBlend(theme, 0.18 + 0.82 * heatmapSqrt(fraction));
}

QString heatmapSlotLabel(int slot) { return pad2(slot * 3) + QStringLiteral(":00"); }

QString heatmapTooltip(const QObject *context, const HeatmapColumn &column, int slot, qint64 value) {
    const QString tokens =
        localizedText(context, QStringLiteral("heatmapCellTokens"), {{QStringLiteral("count"), formatEstimatedTokens(value)}});
    const QString period = column.range == TokenHeatmapRange::week
                               ? localizedText(context, QStringLiteral("heatmapWeekOf"),
                                               {{QStringLiteral("date"), column.detailLabel}})
                               : column.detailLabel;
    // The end hour is that of the next slot: slot 2 reads 06:00–09:00, and the last slot, 7, reads
    // 21:00–24:00.
    return tokens + QStringLiteral(" · ") + period + QStringLiteral(" · ") +
           pad2(slot * 3) + QStringLiteral(":00") + QChar(0x2013) + pad2(slot * 3 + 3) + QStringLiteral(":00");
}

// The first and last columns are labelled in each range. For 30 days that gives the indices 0, 5,
// 10, 15, 20, 25 and 29; for 16 weeks the even ones and 15.
bool heatmapLabelShown(TokenHeatmapRange range, int index, int count) {
    if (index == 0 || index == count - 1) {
        return true;
    }
    switch (range) {
    case TokenHeatmapRange::month:
        return true;
    case TokenHeatmapRange::week:
        return index % 2 == 0;
    case TokenHeatmapRange::day:
        return index % 5 == 0;
    }
    return false;
}

int heatmapCellWidth(TokenHeatmapRange range) {
    switch (range) {
    case TokenHeatmapRange::day:
        return 18;
    case TokenHeatmapRange::week:
        return 32;
    case TokenHeatmapRange::month:
        return 42;
    }
    return 18;
}

} // namespace vendrel
