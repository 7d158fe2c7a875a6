/*
 * Checks, string by string, that withDrawableSymbols replaces some pictographs with plain symbols
 * and leaves other text as it was.
 */
#include "widgets/safe_text.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(SafeTextTest, PictographsOfCommandLineToolsBecomePlainSymbols) {
    // The selector U+FE0F goes too: U+26A0 U+FE0F becomes U+26A0 alone. The green and the red
    // circle both end as U+25CF, so their difference is lost and the words beside them have to
    // carry it.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral("\u2705 Project is healthy"), QStringLiteral("\u2713 Project is healthy")},
        {QStringLiteral("\u2714\uFE0F done, \u274C failed"), QStringLiteral("\u2713 done, \u2717 failed")},
        {QStringLiteral("\u26A0\uFE0F careful"), QStringLiteral("\u26A0 careful")},
        {QString::fromUcs4(U"\U0001F7E2 up \U0001F534 down"), QStringLiteral("\u25CF up \u25CF down")},
        // Everything else stays: Thai, Chinese, punctuation, an unpaired emoji.
        {QStringLiteral("ไทย 中文 · … — plain"), QStringLiteral("ไทย 中文 · … — plain")},
        {QString::fromUcs4(U"party \U0001F389"), QString::fromUcs4(U"party \U0001F389")},
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(withDrawableSymbols(c.in), c.out) << c.in.toStdString();
    }
}

} // namespace
} // namespace vendrel
