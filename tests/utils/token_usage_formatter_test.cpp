/*
 * Checks that token counts are written with three decimals in the largest fitting unit, and that
 * the unit is chosen after rounding.
 */
#include "utils/token_usage_formatter.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(TokenUsageFormatter, WritesCountsWithTheLargestUnitThatFits) {
    // 999'999'499 rounds to 999.999M, while one more would round to 1000.000M and so becomes
    // 1.000B. Beyond T there is no larger unit, so the number grows.
    const struct {
        std::int64_t tokens;
        const char *expected;
    } cases[] = {
        {0, "≈0"},
        {-25, "≈-25"},
        {999, "≈999"},
        {1000, "≈1.000K"},
        {1234, "≈1.234K"},
        {999'999, "≈999.999K"},
        {1'000'000, "≈1.000M"},
        {999'999'499, "≈999.999M"},
        {999'999'500, "≈1.000B"},
        {999'999'499'999, "≈999.999B"},
        {999'999'500'000, "≈1.000T"},
        {1'500'000'000'000, "≈1.500T"},
        {1'000'000'000'000'000, "≈1000.000T"},
        {12'345'678'000'000'000, "≈12345.678T"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatEstimatedTokens(c.tokens), QString::fromUtf8(c.expected)) << c.tokens;
    }
}

} // namespace
} // namespace vendrel
