#include "utils/console_log_formatter.h"
#include "widgets/console_text_marks.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using Kind = ConsoleTextMarks::Step::Kind;

// From marks at live "a\n" and console "c1\n", one reading of both texts:
// what it brings and where the marks end up.
TEST(ConsoleTextMarksTest, AReadingGivesWhatCameSinceAndMovesTheMarks) {
    const QString live = QStringLiteral("a\n");
    const QString console = QStringLiteral("c1\n");
    const QString movedConsole = QStringLiteral("c1\nc2\n");
    const struct {
        const char *what;
        QString live;
        QString console;
        bool consoleOnlyWhileLive;
        Kind kind;
        QString text;
    } cases[] = {
        {"nothing moved", live, console, false, Kind::nothing, QString()},
        {"live grew", QStringLiteral("a\nb\n"), movedConsole, false, Kind::liveText, QStringLiteral("b\n")},
        {"live replaced", QStringLiteral("x\n"), movedConsole, false, Kind::startOver, QString()},
        {"live cut to nothing", QString(), console, false, Kind::startOver, QString()},
        {"console moved", live, movedConsole, false, Kind::consoleText, rollingConsoleDelta(console, movedConsole)},
        {"console moved, only noted while live", live, movedConsole, true, Kind::nothing, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ConsoleTextMarks marks;
        marks.set(live, console);
        const ConsoleTextMarks::Step step = marks.advance(c.live, c.console, c.consoleOnlyWhileLive);
        EXPECT_EQ(step.kind, c.kind);
        EXPECT_EQ(step.text, c.text);
        EXPECT_EQ(marks.live, c.live);
        EXPECT_EQ(marks.console, c.console);
    }

    // Without any live text the console's move is streamed even when asked
    // to note it only while live.
    ConsoleTextMarks marks;
    marks.set(QString(), console);
    const ConsoleTextMarks::Step step = marks.advance(QString(), movedConsole, true);
    EXPECT_EQ(step.kind, Kind::consoleText);
    EXPECT_EQ(step.text, rollingConsoleDelta(console, movedConsole));
}

} // namespace
} // namespace vendrel
