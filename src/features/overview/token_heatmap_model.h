#pragma once

#include "ui_foundation/app_theme.h"
#include "models/token_usage_snapshot.h"

#include <QColor>
#include <QDate>
#include <QList>
#include <QLocale>
#include <QString>

#include <array>

class QObject;

namespace vendrel {

enum class TokenHeatmapRange { day, week, month };

// One column of the token heatmap: a day, a week (from its Monday) or a
// month (from its first day), with the tokens of its eight three-hour slots.
struct HeatmapColumn {
    QDate date;
    QString label;       // under the grid
    QString detailLabel; // in the cell tooltips: the day, the week's Monday or the month
    TokenHeatmapRange range = TokenHeatmapRange::day;
    std::array<qint64, 8> slots{};
};

// The date of the column a date falls in: the date itself, its week's Monday
// or its month's first day. Calendar arithmetic throughout, so a change of
// daylight saving time never skips or doubles a day.
QDate heatmapColumnDate(QDate date, TokenHeatmapRange range);

// The columns on show, oldest first: 30 days, 16 weeks or 12 months ending
// with the period of today. Points outside them, and slots outside 0 to 7,
// count nowhere. The labels are written in the locale's own order: day and
// month under a day or a week (4/3 in Thai, 3/4 in Chinese), the month's
// short name under a month (Dec, ธ.ค., 12月); the tooltips name a day or a week's Monday as
// 2026-03-04 and a month by its name (March 2026, 2026年3月).
QList<HeatmapColumn> buildHeatmapColumns(const QList<TokenUsageBucketPoint> &points, QDate today,
                                         TokenHeatmapRange range, const QLocale &locale);

// The largest single cell among the columns; 0 when all are empty.
qint64 heatmapMaximum(const QList<HeatmapColumn> &columns);

// The colour scale's square root: six Newton steps from 1 (or from x when
// x >= 1), clamped to 0..1.
double heatmapSqrt(double x);

// The empty-cell colour: the highest surface container at 48 % opacity.
QColor heatmapEmptyColor(const AppTheme &theme);
// The blend from the highest surface container to the primary colour at the
// given fraction (0..1), channel by channel including opacity.
QColor heatmapBlend(const AppTheme &theme, double fraction);
// A cell's colour for its value and the maximum on show.
QColor heatmapCellColor(const AppTheme &theme, qint64 value, qint64 maximum);
// The colour of a legend swatch (fraction 0, 0.25, 0.5, 0.75 or 1).
QColor heatmapLegendColor(const AppTheme &theme, double fraction);

// "≈1.000K tokens · 2026-03-05 · 12:00–15:00"; a week's column names its
// Monday ("Week of 2026-03-02"), in the context's language.
QString heatmapTooltip(const QObject *context, const HeatmapColumn &column, int slot, qint64 value);
// "00:00" … "21:00".
QString heatmapSlotLabel(int slot);
// Whether the label under the column at index (counting from the oldest)
// is shown.
bool heatmapLabelShown(TokenHeatmapRange range, int index, int count);
// The width of one cell: 18, 32 or 42 px.
int heatmapCellWidth(TokenHeatmapRange range);

} // namespace vendrel
