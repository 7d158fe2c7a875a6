/*
 * Checks how token usage points turn into heatmap columns, colours and texts, and how the chart
 * widget shows them. The tests of columns, scale and tooltips call the model functions directly
 * with a fixed date. The chart tests set usage in a controller, build a real widget on it and read
 * back the grid's cells and labels; where pixels are compared, the window is shown and events are
 * processed first. Motion is a switch that outlives a single test, so the chart fixture turns it
 * off before each one and the fading test turns it off again at its end.
 */
#include "ui_foundation/app_localizations.h"
#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "features/overview/token_heatmap_model.h"
#include "features/overview/token_usage_chart.h"
#include "support/app_controller_fixture.h"
#include "utils/token_usage_formatter.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// The English window's locale.
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

// The bucket starts at midnight and the slot number alone places it within the day, so slot 4
// means 12:00 to 15:00 although the timestamp says 00:00. The zone matters to the test that
// crosses a clock change; elsewhere the machine's own zone keeps the date equal to the day passed
// in.
TokenUsageBucketPoint point(QDate day, int slot, qint64 tokens, const QTimeZone &zone = QTimeZone::systemTimeZone()) {
    return TokenUsageBucketPoint(QDateTime(day, QTime(0, 0), zone), slot, tokens);
}

// Returns one entry per column, empty where the range hides the label, so the index of an entry is
// still the index of its column. The count goes in because whether the last column is labelled
// depends on it.
QStringList shownLabels(const QList<HeatmapColumn> &columns, TokenHeatmapRange range) {
    QStringList labels;
    for (int i = 0; i < columns.size(); ++i) {
        labels.append(heatmapLabelShown(range, i, int(columns.size())) ? columns[i].label : QString());
    }
    return labels;
}

TEST(TokenHeatmapColumns, DatesAndLabelsPerRange) {
    const QDate today(2026, 1, 14); // a Wednesday
    const struct {
        TokenHeatmapRange range;
        int count;
        QDate first;
        QDate last;
        // Indices of the columns that carry a label. Days are labelled every fifth column and
        // weeks every second, and the newest column is labelled as well even when it falls outside
        // that step: 29 after 25, and 15 right after 14.
        QList<int> labelled;
    } cases[] = {
        {TokenHeatmapRange::day, 30, QDate(2025, 12, 16), today, {0, 5, 10, 15, 20, 25, 29}},
        {TokenHeatmapRange::week, 16, QDate(2025, 9, 29), QDate(2026, 1, 12), {0, 2, 4, 6, 8, 10, 12, 14, 15}},
        {TokenHeatmapRange::month, 12, QDate(2025, 2, 1), QDate(2026, 1, 1), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.range));
        // No points are passed, so the columns come from the date and the range alone. From
        // Wednesday 14 January, 29 days back is 16 December; the week columns start on Mondays,
        // and 15 weeks before 12 January is 29 September.
        const QList<HeatmapColumn> columns = buildHeatmapColumns({}, today, c.range, kEnglish);
        ASSERT_EQ(columns.size(), c.count);
        EXPECT_EQ(columns.first().date, c.first);
        EXPECT_EQ(columns.last().date, c.last);
        QList<int> labelled;
        const QStringList labels = shownLabels(columns, c.range);
        for (int i = 0; i < labels.size(); ++i) {
            if (!labels[i].isEmpty()) {
                labelled.append(i);
            }
        }
        EXPECT_EQ(labelled, c.labelled);
        for (int i = 1; i < columns.size(); ++i) {
            EXPECT_LT(columns[i - 1].date, columns[i].date);
        }
    }
}

// Each language writes the dates in its own order: a Chinese reader takes
// 3/4 for the 4th of March, a Thai reader for the 3rd of April. Months are
// headed by their names (a numeric month and year is an English date).
// Tooltips name a day or a week by its ISO date, which reads the same to
// everyone.
TEST(TokenHeatmapColumns, LabelsFollowTheLanguagesDateOrder) {
    const QDate today(2026, 1, 14);
    const struct {
        AppLanguage language;
        TokenHeatmapRange range;
        const char *first;
        const char *last;
        const char *lastDetail;
    } cases[] = {
        {AppLanguage::english, TokenHeatmapRange::day, "12/16", "1/14", "2026-01-14"},
        {AppLanguage::english, TokenHeatmapRange::week, "9/29", "1/12", "2026-01-12"},
        {AppLanguage::english, TokenHeatmapRange::month, "Feb", "Jan", "January 2026"},
        {AppLanguage::thai, TokenHeatmapRange::day, "16/12", "14/1", "2026-01-14"},
        {AppLanguage::thai, TokenHeatmapRange::week, "29/9", "12/1", "2026-01-12"},
        {AppLanguage::thai, TokenHeatmapRange::month, "ก.พ.", "ม.ค.", "มกราคม 2026"},
        {AppLanguage::chinese, TokenHeatmapRange::day, "12/16", "1/14", "2026-01-14"},
        {AppLanguage::chinese, TokenHeatmapRange::week, "9/29", "1/12", "2026-01-12"},
        {AppLanguage::chinese, TokenHeatmapRange::month, "2月", "1月", "2026年1月"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(AppLanguageInfo::code(c.language).toStdString() + " " + std::to_string(int(c.range)));
        const QList<HeatmapColumn> columns =
            buildHeatmapColumns({}, today, c.range, AppLocalizations(c.language).locale());
        EXPECT_EQ(columns.first().label, QString::fromUtf8(c.first));
        EXPECT_EQ(columns.last().label, QString::fromUtf8(c.last));
        EXPECT_EQ(columns.last().detailLabel, QString::fromUtf8(c.lastDetail));
    }
}

TEST(TokenHeatmapColumns, AggregationBySlotWeekAndMonth) {
    const QDate today(2026, 3, 12); // Thursday
    const QDate monday(2026, 3, 2);
    const QDate sunday(2026, 3, 8);
    const QDate old = today.addDays(-30);
    // Slots run from 0 to 7, so 8 and -1 lie one step outside at each end. Their values 7 and 9
    // would show up in today's column, which is compared as a whole array below, if they were
    // clamped into the nearest slot.
    const QList<TokenUsageBucketPoint> points = {
        point(monday, 0, 100), point(sunday, 0, 50), point(today, 4, 1000),
        point(today, 8, 7), point(today, -1, 9), // no such slot: counted nowhere
        point(old, 2, 300),                      // 30 days old
    };

    const QList<HeatmapColumn> days = buildHeatmapColumns(points, today, TokenHeatmapRange::day, kEnglish);
    // Looks a column up by date rather than by index. A missing date records a failure and returns
    // zeros, so the caller's comparison still runs.
    const auto dayColumn = [&](QDate date) {
        for (const HeatmapColumn &c : days) {
            if (c.date == date) {
                return c.slots;
            }
        }
        ADD_FAILURE() << qPrintable(date.toString(Qt::ISODate));
        return std::array<qint64, 8>{};
    };
    EXPECT_EQ(dayColumn(monday)[0], 100);
    EXPECT_EQ(dayColumn(sunday)[0], 50);
    EXPECT_EQ((dayColumn(today)), (std::array<qint64, 8>{0, 0, 0, 0, 1000, 0, 0, 0}));
    // Today counts as one of the 30 days, so the window reaches back 29, to 11 February. The point
    // of 10 February therefore has no day column, though its week and its month still hold it.
    EXPECT_EQ(days.first().date, today.addDays(-29));
    for (const HeatmapColumn &c : days) {
        EXPECT_NE(c.date, old);
    }
    EXPECT_EQ(heatmapMaximum(days), 1000);

    const QList<HeatmapColumn> weeks = buildHeatmapColumns(points, today, TokenHeatmapRange::week, kEnglish);
    bool seenMonday = false;
    bool seenOld = false;
    for (const HeatmapColumn &c : weeks) {
        EXPECT_EQ(c.date.dayOfWeek(), 1);
        if (c.date == monday) {
            seenMonday = true;
            // Monday 2 March and Sunday 8 March are the two ends of one week, so 100 + 50 meet in
            // its slot 0. Weeks starting on Sunday would split them.
            EXPECT_EQ(c.slots[0], 150);
        }
        if (c.date == heatmapColumnDate(old, TokenHeatmapRange::week)) {
            seenOld = true;
            EXPECT_EQ(c.slots[2], 300);
        }
    }
    // The checks inside the loop run only on a matching column; without these flags a week missing
    // from the list would pass unnoticed.
    EXPECT_TRUE(seenMonday);
    EXPECT_TRUE(seenOld);

    const QList<HeatmapColumn> months = buildHeatmapColumns(points, today, TokenHeatmapRange::month, kEnglish);
    EXPECT_EQ(months.last().date, QDate(2026, 3, 1));
    EXPECT_EQ(months.last().slots[0], 150);
    EXPECT_EQ(months.last().slots[4], 1000);
    EXPECT_EQ(months[months.size() - 2].slots[2], 300); // February
}

// Across a change of daylight saving time the columns stay one calendar day
// apart and every bucket lands in its own day and week.
TEST(TokenHeatmapColumns, DaylightSavingChangesSkipNoDay) {
    const QTimeZone zone("America/New_York");
    ASSERT_TRUE(zone.isValid());
    const struct {
        const char *name;
        QDate today;
        QDate before;
        QDate change;
        QDate after;
    } cases[] = {
        {"spring forward", QDate(2026, 3, 10), QDate(2026, 3, 7), QDate(2026, 3, 8), QDate(2026, 3, 9)},
        {"fall back", QDate(2026, 11, 3), QDate(2026, 10, 31), QDate(2026, 11, 1), QDate(2026, 11, 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The day of the change is 23 or 25 hours long in this zone.
        EXPECT_NE(QDateTime(c.change, QTime(0, 0), zone).secsTo(QDateTime(c.after, QTime(0, 0), zone)), 86400);
        // The amounts 10, 20 and 40 give a different sum for every combination, so a bucket that
        // slipped into a neighbouring day can be told from the value found there.
        const QList<TokenUsageBucketPoint> points = {point(c.before, 1, 10, zone), point(c.change, 1, 20, zone),
                                                     point(c.after, 1, 40, zone)};
        const QDate today = QDateTime(c.today, QTime(9, 0), zone).date();
        const QList<HeatmapColumn> days = buildHeatmapColumns(points, today, TokenHeatmapRange::day, kEnglish);
        ASSERT_EQ(days.size(), 30);
        for (int i = 1; i < days.size(); ++i) {
            EXPECT_EQ(days[i - 1].date.addDays(1), days[i].date);
        }
        const int last = int(days.size()) - 1;
        // Counts back from today's column, the last of 30. In both cases the day after the change
        // is one day before today: 29 - 1 = 28, so the change itself is at 27 and the day before
        // it at 26.
        const int afterIndex = last - int(c.after.daysTo(c.today));
        EXPECT_EQ(days[afterIndex].slots[1], 40);
        EXPECT_EQ(days[afterIndex - 1].slots[1], 20);
        EXPECT_EQ(days[afterIndex - 1].label, QStringLiteral("%1/%2").arg(c.change.month()).arg(c.change.day()));
        EXPECT_EQ(days[afterIndex - 2].slots[1], 10);

        const QList<HeatmapColumn> weeks = buildHeatmapColumns(points, today, TokenHeatmapRange::week, kEnglish);
        qint64 total = 0;
        for (int i = 0; i < weeks.size(); ++i) {
            EXPECT_EQ(weeks[i].date.dayOfWeek(), 1);
            if (i > 0) {
                EXPECT_EQ(weeks[i - 1].date.addDays(7), weeks[i].date);
            }
            total += weeks[i].slots[1];
        }
        // 10 + 20 + 40. Summing over all the weeks catches a bucket lost or counted twice at the
        // change. In both cases the change is a Sunday, so the third day already belongs to the
        // next week's column.
        EXPECT_EQ(total, 70);
    }
}

TEST(TokenHeatmapScale, SquareRootAndColours) {
    EXPECT_EQ(heatmapSqrt(0), 0);
    EXPECT_EQ(heatmapSqrt(-1), 0);
    EXPECT_NEAR(heatmapSqrt(0.25), 0.5, 1e-4);
    EXPECT_NEAR(heatmapSqrt(1), 1, 1e-9);
    // The true root is 0.01. Six steps of Newton's method from a guess of 1 pass through 0.50005,
    // 0.2501, 0.1253, 0.0630 and 0.0323 to 0.0177, the value expected here, so very small shares
    // come out higher than their exact root.
    EXPECT_NEAR(heatmapSqrt(0.0001), 0.0177, 1e-4); // six steps are not enough this low
    EXPECT_EQ(heatmapSqrt(4), 1);                   // clamped

    for (const AppTheme *theme : {&AppTheme::light(), &AppTheme::dark()}) {
        const QColor empty = heatmapCellColor(*theme, 0, 1000);
        EXPECT_EQ(empty.rgb(), theme->surfaceContainerHighest.rgb());
        EXPECT_NEAR(empty.alphaF(), 0.48, 0.01);
        // A maximum of 0 gives the empty colour even for a cell with tokens, since no share can be
        // formed by dividing by it.
        EXPECT_EQ(heatmapCellColor(*theme, 500, 0), empty);
        EXPECT_EQ(heatmapCellColor(*theme, 1000, 1000).rgba(), theme->primary.rgba());
        // 100 of a maximum of 400: sqrt(0.25) = 0.5, so 0.18 + 0.82 * 0.5 = 0.59.
        const QColor quarter = heatmapCellColor(*theme, 100, 400);
        const QColor from = theme->surfaceContainerHighest;
        const double expectedRed = from.redF() + (theme->primary.redF() - from.redF()) * 0.59;
        EXPECT_NEAR(quarter.redF(), expectedRed, 0.005);
        // Any cell with tokens is at least 18 % of the way.
        EXPECT_EQ(heatmapCellColor(*theme, 1, 1000000000), heatmapBlend(*theme, 0.18 + 0.82 * heatmapSqrt(1e-9)));
        // The legend takes a share from 0 to 1 and must match the cells: 0 is the empty colour,
        // and 0.25 lands on the same 0.59 as 100 out of 400.
        EXPECT_EQ(heatmapLegendColor(*theme, 0), empty);
        EXPECT_EQ(heatmapLegendColor(*theme, 1).rgba(), theme->primary.rgba());
        EXPECT_EQ(heatmapLegendColor(*theme, 0.25), heatmapBlend(*theme, 0.59));
    }

    // The maximum is per cell, not per column.
    HeatmapColumn full;
    // Eight cells of 100 sum to 800, more than the single 400, so a maximum taken over column sums
    // would give 800 here instead of 400.
    full.slots.fill(100);
    HeatmapColumn single;
    single.slots[3] = 400;
    EXPECT_EQ(heatmapMaximum({full, single}), 400);
    EXPECT_EQ(heatmapMaximum({HeatmapColumn{}}), 0);
}

TEST(TokenHeatmapScale, TooltipsAndSlotLabels) {
    HeatmapColumn column;
    column.detailLabel = QStringLiteral("2026-03-05");
    // With no page to take a language from, the English word is expected. A slot's first hour is
    // its number times three, so slot 4 covers 12:00 to 15:00, and the last slot ends at 24:00 and
    // not at 00:00.
    EXPECT_EQ(heatmapTooltip(nullptr, column, 4, 1000),
              formatEstimatedTokens(1000) + QStringLiteral(" tokens · 2026-03-05 · 12:00\u201315:00"));
    EXPECT_EQ(heatmapTooltip(nullptr, column, 7, 5), formatEstimatedTokens(5) + QStringLiteral(" tokens · 2026-03-05 · 21:00\u201324:00"));
    EXPECT_EQ(heatmapTooltip(nullptr, column, 0, 5).right(11), QStringLiteral("00:00\u201303:00"));
    // On a Thai or Chinese page the word around the figure is that page's.
    for (const auto &[language, word] : {std::pair{AppLanguage::thai, QStringLiteral(" โทเค็น · ")},
                                         std::pair{AppLanguage::chinese, QStringLiteral(" Token · ")}}) {
        QObject page;
        setLocalizationScope(&page, language);
        EXPECT_EQ(heatmapTooltip(&page, column, 4, 1000),
                  formatEstimatedTokens(1000) + word + QStringLiteral("2026-03-05 · 12:00\u201315:00"));
    }
    // A week's column names its Monday in the page's language.
    for (const auto &[language, period] : {std::pair{AppLanguage::english, QStringLiteral("Week of 2026-01-12")},
                                           std::pair{AppLanguage::thai, QStringLiteral("สัปดาห์เริ่มวันที่ 2026-01-12")},
                                           std::pair{AppLanguage::chinese, QStringLiteral("2026-01-12 起的一周")}}) {
        const HeatmapColumn week = buildHeatmapColumns({}, QDate(2026, 1, 14), TokenHeatmapRange::week,
                                                       AppLocalizations(language).locale())
                                       .last();
        QObject page;
        setLocalizationScope(&page, language);
        // The tooltip has three parts: the figure, the period and the hours. Splitting it lets the
        // period be compared alone; 14 January 2026 is a Wednesday, so the week is named after
        // Monday the 12th.
        const QStringList parts = heatmapTooltip(&page, week, 4, 1000).split(QStringLiteral(" · "));
        ASSERT_EQ(parts.size(), 3);
        EXPECT_EQ(parts[1], period);
    }
    EXPECT_EQ(heatmapSlotLabel(0), QStringLiteral("00:00"));
    EXPECT_EQ(heatmapSlotLabel(3), QStringLiteral("09:00"));
    EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::day), 18);
    EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::week), 32);
    EXPECT_EQ(heatmapCellWidth(TokenHeatmapRange::month), 42);
}

class TokenUsageChartTest : public ::testing::Test {
protected:
    void SetUp() override { setMotionEnabled(false); }
};

TEST_F(TokenUsageChartTest, ShowsTheControllersUsageAndSwitchesRanges) {
    test::ControllerFixture f;
    f.clock->setNow(QDateTime(QDate(2026, 3, 5), QTime(13, 20)));
    const QDate today = f.clock->now().date();
    // One point today and one 40 days back, on 24 January. The second lies outside the 30 day
    // columns but inside the twelve months, where it is looked for below.
    f.access().setTokenUsage(TokenUsageSnapshot(1000, {}, {point(today, 4, 1000), point(today.addDays(-40), 2, 50)}));

    // Declared after the fixture, so it is destroyed first and takes the chart, its child, with it
    // while the controller still exists.
    QWidget window;
    window.resize(520, 400);
    auto *chart = new TokenUsageChart(f.controller.get(), &window);
    chart->resize(520, 360);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();

    TokenHeatmapGrid *grid = chart->grid();
    ASSERT_EQ(grid->columns().size(), 30);
    EXPECT_EQ(grid->cellColor(29, 4).rgba(), AppTheme::current().primary.rgba());
    EXPECT_EQ(grid->cellColor(29, 3), heatmapEmptyColor(AppTheme::current()));
    EXPECT_EQ(grid->cellColor(0, 4), heatmapEmptyColor(AppTheme::current()));
    EXPECT_EQ(grid->cellRect(29, 4).size(), QSize(18, 18));
    EXPECT_EQ(grid->cellAt(grid->cellRect(29, 4).center()), std::make_pair(29, 4));
    EXPECT_TRUE(chart->rangeButton(TokenHeatmapRange::day)->selected());
    EXPECT_EQ(chart->todayText(), QStringLiteral("Today: ") + formatEstimatedTokens(1000));
    // Starts scrolled to the newest columns.
    QScrollBar *bar = chart->scrollArea()->horizontalScrollBar();
    // 30 cells of 18 pixels need at least 540, more than the 520 the chart is given, so the bar
    // has a real range and standing at its maximum means the newest day is in view.
    EXPECT_EQ(bar->value(), bar->maximum());

    // The tooltip waits for the pointer to rest.
    QTest::mouseMove(grid, grid->cellRect(29, 4).center());
    EXPECT_TRUE(grid->pendingTooltip().isEmpty());

    QTest::mouseClick(chart->rangeButton(TokenHeatmapRange::week), Qt::LeftButton);
    EXPECT_EQ(chart->range(), TokenHeatmapRange::week);
    EXPECT_TRUE(chart->rangeButton(TokenHeatmapRange::week)->selected());
    EXPECT_FALSE(chart->rangeButton(TokenHeatmapRange::day)->selected());
    ASSERT_EQ(grid->columns().size(), 16);
    EXPECT_EQ(grid->cellRect(0, 0).width(), 32);
    EXPECT_EQ(grid->maximum(), 1000);
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());

    QTest::mouseClick(chart->rangeButton(TokenHeatmapRange::month), Qt::LeftButton);
    ASSERT_EQ(grid->columns().size(), 12);
    EXPECT_EQ(grid->columns().last().slots[4], 1000);
    // Twelve columns end at March 2026 in index 11, so index 9 is January, the month of the point
    // 40 days back.
    EXPECT_EQ(grid->columns()[9].slots[2], 50); // January

    // No points: every cell empty, today's figure 0.
    f.access().setTokenUsage(TokenUsageSnapshot());
    chart->refresh();
    EXPECT_EQ(grid->maximum(), 0);
    EXPECT_EQ(grid->cellColor(11, 4), heatmapEmptyColor(AppTheme::current()));
    EXPECT_EQ(chart->todayText(), QStringLiteral("Today: ") + formatEstimatedTokens(0));
}

// On a wide card the columns spread over its whole width; on a narrow one
// they keep their own width and scroll.
TEST_F(TokenUsageChartTest, TheHeatmapFillsAWideCard) {
    test::ControllerFixture f;
    QWidget window;
    auto *chart = new TokenUsageChart(f.controller.get(), &window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    for (const TokenHeatmapRange range : {TokenHeatmapRange::day, TokenHeatmapRange::week, TokenHeatmapRange::month}) {
        SCOPED_TRACE(static_cast<int>(range));
        chart->setRange(range);
        // 420 is narrower than the columns of each range, which take 540, 512 and 504 pixels even
        // before their margins. The branch below works from the viewport that results, since it
        // can be smaller than the card.
        for (const int width : {420, 1400}) {
            SCOPED_TRACE(width);
            window.resize(width, 400);
            chart->resize(width, 360);
            QCoreApplication::processEvents();
            TokenHeatmapGrid *grid = chart->grid();
            const int columns = int(grid->columns().size());
            ASSERT_GT(columns, 0);
            const int natural = heatmapCellWidth(range);
            const int viewport = chart->scrollArea()->viewport()->width();
            if (columns * (natural + 2 * TokenHeatmapGrid::kCellMargin) >= viewport) {
                EXPECT_EQ(grid->cellRect(0, 0).width(), natural);
                EXPECT_GT(grid->width(), viewport - columns);
            } else {
                EXPECT_GT(grid->cellRect(0, 0).width(), natural);
                // Columns are whole pixels wide, so less than one pixel per column can be left
                // over. With a viewport of 1390 and 12 columns, 115 each makes 1380, which passes
                // the lower bound of 1378.
                EXPECT_GE(grid->width(), viewport - columns) << "the grid leaves the card's end empty";
                EXPECT_LE(grid->width(), viewport);
            }
        }
    }
}

// The subtitle promises syncing only when an address to sync to is set.
TEST_F(TokenUsageChartTest, TheSubtitleSaysWhereTheHistoryIsKept) {
    const struct {
        std::optional<QString> address;
        QString subtitle;
    } cases[] = {
        {std::nullopt, QStringLiteral("3-hour activity · kept on this computer")},
        {QStringLiteral("https://platform.example"),
         QStringLiteral("Local-first 3-hour activity · synced efficiently to your installation")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address.value_or(QStringLiteral("no address")).toStdString());
        test::ControllerSetup setup;
        setup.configure = [&c](AppControllerOptions &options) { options.platformApiBaseUrl = c.address.value_or(QString()); };
        test::ControllerFixture f(setup);
        QWidget window;
        auto *chart = new TokenUsageChart(f.controller.get(), &window);
        QStringList texts;
        for (QLabel *label : chart->findChildren<QLabel *>()) {
            texts << label->text();
        }
        EXPECT_TRUE(texts.contains(c.subtitle)) << texts.join(QStringLiteral(" | ")).toStdString();
    }
}

TEST_F(TokenUsageChartTest, ColourChangesFadeWhenMotionIsOn) {
    test::ControllerFixture f;
    const QDate today = f.clock->now().date();
    TokenHeatmapGrid grid;
    // The first columns go in with motion off, giving the grid a settled empty state. The second
    // set has the same range and 30 columns, so today's cell changes from empty to full colour and
    // has something to fade.
    grid.setColumns(buildHeatmapColumns({}, today, TokenHeatmapRange::day, kEnglish), TokenHeatmapRange::day);
    setMotionEnabled(true);
    grid.setColumns(buildHeatmapColumns({point(today, 1, 10)}, today, TokenHeatmapRange::day, kEnglish), TokenHeatmapRange::day);
    EXPECT_TRUE(grid.fading());
    // A change of range redraws at once.
    grid.setColumns(buildHeatmapColumns({}, today, TokenHeatmapRange::week, kEnglish), TokenHeatmapRange::week);
    EXPECT_FALSE(grid.fading());
    setMotionEnabled(false);
}

} // namespace
} // namespace vendrel
