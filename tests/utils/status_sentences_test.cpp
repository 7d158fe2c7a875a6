/*
 * Checks that status text of several lines or parts is joined into one line in which each part
 * reads as its own sentence. Both functions put a full stop between parts that lack an end mark.
 */
#include "utils/status_sentences.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(StatusSentencesTest, PartsAndLinesReadAsSentencesThatNeverRunTogether) {
    // Lines are trimmed and empty ones dropped before joining. A colon counts as an end mark, so
    // "Details:" gets no full stop, and a mark is also seen through a closing quote or bracket.
    // The last line is left as it ends, without an added stop.
    const struct {
        const char *name;
        QString text;
        QString line;
    } lines[] = {
        {"one line stays as it is", QStringLiteral("Manager state refreshed"), QStringLiteral("Manager state refreshed")},
        {"a command's output, then what was done next",
         QStringLiteral("Installed 1 executable: serena\nSerena lifecycle tools installed."),
         QStringLiteral("Installed 1 executable: serena. Serena lifecycle tools installed.")},
        {"blank lines and blanks around lines go",
         QStringLiteral("  first problem \r\n\r\n  second problem\r\n"),
         QStringLiteral("first problem. second problem")},
        {"a sentence that ends already keeps its mark",
         QStringLiteral("It failed!\nWhy? Nobody knows.\nDetails:\n- none"),
         QStringLiteral("It failed! Why? Nobody knows. Details: - none")},
        {"a closing quote or bracket after the mark", QStringLiteral("Saved 'a.'\n(see log.)\nDone"),
         QStringLiteral("Saved 'a.' (see log.) Done")},
    };
    for (const auto &c : lines) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(oneLineStatus(c.text), c.line);
    }
    EXPECT_EQ(joinSentences({QStringLiteral("Tunnel not ready: readyz returned 503 mcp startup probe pending"),
                             QStringLiteral("The tunnel profile demo-mcp made for it was removed.")}),
              QStringLiteral("Tunnel not ready: readyz returned 503 mcp startup probe pending. The tunnel profile "
                             "demo-mcp made for it was removed."));
    // The blank part is dropped before joining, so no lone full stop appears in front.
    EXPECT_EQ(joinSentences({QStringLiteral(" "), QStringLiteral("Only this")}), QStringLiteral("Only this"));
    EXPECT_EQ(joinSentences({}), QString());
}

} // namespace
} // namespace vendrel
