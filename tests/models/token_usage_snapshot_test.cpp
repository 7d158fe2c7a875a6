/*
 * Checks how a token usage snapshot sums its time slots by date and tidies the list it is given.
 * Each bucket carries a day, a slot number and a token count, and dates are fixed so that the
 * results do not depend on the day of the run.
 */
#include "models/token_usage_snapshot.h"

#include <gtest/gtest.h>

using namespace vendrel;

namespace {
QDateTime midnight(QDate date) { return QDateTime(date, QTime(0, 0)); }
} // namespace

// The buckets outside the day share its slot numbers or parts of its date, such as the 15th of the
// month before and of the year before. They must be left out, so the full date has to match.
TEST(TokenUsageSnapshotTest, TodayCountsOnlyTheSlotsOfThatDate) {
    const QDate today(2026, 3, 15);
    QList<TokenUsageBucketPoint> buckets;
    qint64 expected = 0;
    // Slots 0 to 7 hold 100 to 107 tokens, which sum to 828.
    for (int slot = 0; slot < 8; ++slot) {
        buckets.append(TokenUsageBucketPoint(midnight(today), slot, 100 + slot));
        expected += 100 + slot;
    }
    buckets.append(TokenUsageBucketPoint(midnight(today.addDays(-1)), 7, 1000));
    buckets.append(TokenUsageBucketPoint(midnight(today.addMonths(-1)), 3, 2000));
    buckets.append(TokenUsageBucketPoint(midnight(today.addYears(-1)), 3, 4000));
    buckets.append(TokenUsageBucketPoint(midnight(today.addDays(1)), 0, 8000));
    // The other four buckets hold 15000 together, so the overall total is 15828 while today's
    // stays at 828.
    const TokenUsageSnapshot snapshot(expected + 15000, {{"serena-local", expected + 15000}}, buckets);
    EXPECT_EQ(snapshot.todayEstimatedTokens(today), expected);
    EXPECT_EQ(snapshot.todayEstimatedTokens(today.addDays(-1)), 1000);
    EXPECT_EQ(snapshot.todayEstimatedTokens(QDate(2026, 3, 16)), 8000);
}

// The input is out of order and holds one bucket with 0 tokens. Sorting goes by day first and then
// by slot, so the next day's slot 0 comes last.
TEST(TokenUsageSnapshotTest, BucketsAreSortedAndEmptyOnesDropped) {
    const QDate day(2026, 1, 10);
    const TokenUsageSnapshot snapshot(10, {},
                                      {TokenUsageBucketPoint(midnight(day.addDays(1)), 0, 1),
                                       TokenUsageBucketPoint(midnight(day), 5, 2),
                                       TokenUsageBucketPoint(midnight(day), 1, 0),
                                       TokenUsageBucketPoint(midnight(day), 2, 3)});
    // Ends the test on a wrong size, because the lines below index up to 2.
    ASSERT_EQ(snapshot.buckets().size(), 3);
    EXPECT_EQ(snapshot.buckets()[0].slot(), 2);
    EXPECT_EQ(snapshot.buckets()[1].slot(), 5);
    EXPECT_EQ(snapshot.buckets()[2].day().date(), day.addDays(1));

    const TokenUsageSnapshot &empty = TokenUsageSnapshot::empty();
    EXPECT_EQ(empty.totalEstimatedTokens(), 0);
    EXPECT_TRUE(empty.estimatedTokensByProfile().isEmpty());
    EXPECT_TRUE(empty.buckets().isEmpty());
    // Called without a date here; with no buckets the sum is 0 on any day.
    EXPECT_EQ(empty.todayEstimatedTokens(), 0);
}
