/*
 * Appends to log files and compares the text that successive live reads return. Most tests write a
 * log that opens with an activation line for the rig's project, prime the tail, and then read
 * deltas as the file grows, shrinks, vanishes or is overtaken by a newer one. Reads carry state
 * from call to call (the followed file, the position in it, an unfinished line and whose lines are
 * being shown), so the order of calls within a test matters. Time moves only when a test advances
 * the rig's clock.
 */
#include "services/serena/serena_live_log_tail.h"
#include "utils/console_log_formatter.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::SerenaLogTree;

namespace {

const QDateTime kTailNow = test::SerenaLogIndexRig::start();

// The index and clock belong to the base, which is constructed before the members here, so the
// tail can take them in its initialiser.
struct TailRig : test::SerenaLogIndexRig {
    SerenaLiveLogTail tail{index, clock};
    QString activation = test::serenaActivationLine(kTailNow, project);

    QString delta() { return deltaRead().text(); }
    SerenaLiveDelta deltaRead() { return test::runTask(tail.readSerenaLiveDelta(project)); }
    // Only the stale-log test passes a last activity; the other tests prime without a time to hold
    // the log against.
    bool prime(std::optional<QDateTime> lastActivity = std::nullopt) {
        return test::runTask(tail.primeSerenaLiveTail(project, lastActivity));
    }
};

} // namespace

TEST(SerenaLiveLogTailTest, HoldsBackAnUnfinishedLineUntilItsLineFeed) {
    TailRig rig;
    const QString log = rig.writeLog((rig.activation + QLatin1Char('\n')).toUtf8());
    ASSERT_TRUE(rig.prime());
    EXPECT_EQ(rig.delta(), rig.activation + QLatin1Char('\n'));
    // A read consumes what it returns, so with nothing appended the second one is empty.
    EXPECT_EQ(rig.delta(), QString());
    SerenaLogTree::append(log, "abc");
    EXPECT_EQ(rig.delta(), QString());
    // The line feed releases the held "abc" joined to "def", and the CR LF comes out as a plain
    // line feed. "xy" is held in turn until the next append, whose second line feed then yields an
    // empty line that is kept.
    SerenaLogTree::append(log, "def\r\nxy");
    EXPECT_EQ(rig.delta(), QStringLiteral("abcdef\n"));
    SerenaLogTree::append(log, "\n\n");
    EXPECT_EQ(rig.delta(), QStringLiteral("xy\n\n"));
}

TEST(SerenaLiveLogTailTest, AMultiLineToolResultIsShownAsWritten) {
    TailRig rig;
    const QString other = test::serenaActivationLine(kTailNow, rig.tree.projectFolder(QStringLiteral("other")));
    const QString log = rig.writeLog((rig.activation + QLatin1Char('\n')).toUtf8());
    ASSERT_TRUE(rig.prime());
    EXPECT_EQ(rig.delta(), rig.activation + QLatin1Char('\n'));
    // The record line's escapes are restored; its continuation lines hold
    // the file's own text, escapes and all.
    const QString result = test::serenaResultLine(kTailNow.addSecs(1), QStringLiteral("head\\tline"));
    // The last appended line carries the same " - Result: " marker as a record line, but it does
    // not begin like one. It therefore counts as a continuation, and its backslash and "n" stay
    // two characters.
    SerenaLogTree::append(log, (result + "\nprintf(\"a\\n\");\n\n - Result: \\n kept\n").toUtf8());
    EXPECT_EQ(rig.delta(), test::serenaResultLine(kTailNow.addSecs(1), QStringLiteral("head\tline")) +
                               "\nprintf(\"a\\n\");\n\n - Result: \\n kept\n");
    // The continuation lines of another project's record stay out.
    SerenaLogTree::append(log, (other + "\n" + test::serenaResultLine(kTailNow.addSecs(2), "theirs") + "\ntheir text\n" +
                                rig.activation + "\nours\n")
                                   .toUtf8());
    // "their text" has no prefix of its own and is dropped with the record above it. Showing
    // resumes with this project's activation line, itself included.
    EXPECT_EQ(rig.delta(), rig.activation + "\nours\n");
}

TEST(SerenaLiveLogTailTest, AFileFollowedForTheFirstTimeIsReadFromItsLast220000Bytes) {
    TailRig rig;
    QByteArray content = (rig.activation + QLatin1Char('\n')).toUtf8();
    while (content.size() < 1000000) {
        content += QByteArray(99, 'a') + '\n';
    }
    // The loop can overshoot, so the content is cut to exactly 1,000,000 bytes. The cut may fall
    // inside a line; the line feed set as the last byte finishes it, otherwise the tail would hold
    // that line back and the checks on the end of the text would fail.
    content.truncate(1000000);
    content[999999] = '\n';
    // The log is not primed here, so the first read has to find it. The activation line lies far
    // ahead of the last 220,000 bytes, and the filler lines are shown even though the part read
    // holds no activation.
    rig.writeLog(content);
    // The 220,000 characters come as a console shows them: the newest whole
    // lines within their last 120,000, and the count of the lines before
    // them (the cut first line among them).
    const SerenaLiveDelta delta = rig.deltaRead();
    const QByteArray read = content.right(220000);
    EXPECT_LE(delta.text().size(), 120000);
    // Filler lines take 100 bytes with their line feed, so whole lines fill the 120,000 to within
    // less than one line: 119,901 to 120,000 characters.
    EXPECT_GT(delta.text().size(), 120000 - 100);
    EXPECT_TRUE(read.endsWith(delta.text().toUtf8()));
    EXPECT_EQ(read.at(read.size() - delta.text().size() - 1), '\n') << "the text starts a line";
    EXPECT_EQ(delta.skippedLines() + delta.text().count(QLatin1Char('\n')), read.count('\n'));
    EXPECT_TRUE(rig.deltaRead().isEmpty());
}

TEST(SerenaLiveLogTailTest, LeavesOutAnotherProjectsLinesUntilThisProjectIsActivatedAgain) {
    TailRig rig;
    const QString log = rig.writeLog((rig.activation + QLatin1Char('\n')).toUtf8());
    ASSERT_TRUE(rig.prime());
    const QString other = test::serenaActivationLine(kTailNow, rig.tree.projectFolder(QStringLiteral("other")));
    // A folder below the project counts as the project, so this activation ends the stretch that
    // is left out.
    const QString sub = test::serenaActivationLine(kTailNow, rig.project + QStringLiteral("/sub"));
    // The empty string at the end makes the join finish with a line feed; without it the result
    // line would be held back.
    SerenaLogTree::append(log, QStringList{QStringLiteral("mine 1"), other, QStringLiteral("theirs"), sub,
                                           test::serenaResultLine(kTailNow, QStringLiteral("a\\nb")), QString()}
                                   .join(QLatin1Char('\n'))
                                   .toUtf8());
    EXPECT_EQ(rig.delta(), rig.activation + QStringLiteral("\nmine 1\n") + sub + QLatin1Char('\n') +
                               test::serenaResultLine(kTailNow, QStringLiteral("a\nb")) + QLatin1Char('\n'));
}

TEST(SerenaLiveLogTailTest, ATruncatedFileIsReadFromItsStart) {
    TailRig rig;
    QByteArray content = (rig.activation + QLatin1Char('\n')).toUtf8();
    content += QByteArray(500, 'a') + '\n';
    const QString log = rig.writeLog(content);
    // The text does not matter here; the call moves the read position to the end of the long
    // content.
    rig.delta();
    const QByteArray replaced = (rig.activation.left(60) + QStringLiteral("\nshort\n")).toUtf8();
    // The replacement has at most 67 characters, while the read position is beyond 500, so the
    // file is now shorter than what was already read.
    test::writeAll(log, replaced);
    EXPECT_EQ(rig.delta(), QString::fromUtf8(replaced));
}

TEST(SerenaLiveLogTailTest, PrimingRefusesAStaleLogAndMissingInputs) {
    TailRig rig;
    // A blank project is refused, and so is a real one as long as no log exists.
    EXPECT_FALSE(test::runTask(rig.tail.primeSerenaLiveTail(QStringLiteral("  "), std::nullopt)));
    EXPECT_FALSE(rig.prime());
    const QDateTime modified(QDate(2026, 1, 15), QTime(10, 0, 0));
    rig.writeLog((rig.activation + QLatin1Char('\n')).toUtf8(), QStringLiteral("mcp_a.txt"), modified);
    rig.clock->advance(31000ms);  // past the index's reuse of its fruitless search
    // The log was modified at 10:00:00. An activity 91 s later makes it stale, one exactly 90 s
    // later does not.
    EXPECT_FALSE(rig.prime(QDateTime(QDate(2026, 1, 15), QTime(10, 1, 31))));
    EXPECT_TRUE(rig.prime(QDateTime(QDate(2026, 1, 15), QTime(10, 1, 30))));
    // The same instant as 10:01:30 but given in UTC, so times must be compared as instants and not
    // by their clock reading.
    EXPECT_TRUE(rig.prime(QDateTime(QDate(2026, 1, 15), QTime(10, 1, 31)).toUTC().addSecs(-1)));
}

TEST(SerenaLiveLogTailTest, MovesToTheFileANewLookupReturns) {
    TailRig rig;
    const QString first = rig.writeLog((rig.activation + QStringLiteral("\nold\n")).toUtf8(), QStringLiteral("mcp_a.txt"),
                                       kTailNow.addSecs(-100));
    ASSERT_TRUE(rig.prime());
    EXPECT_EQ(rig.delta(), rig.activation + QStringLiteral("\nold\n"));
    SerenaLogTree::append(first, "pending");
    // Appending changes the modification time; it is put back so that the second log is clearly
    // the newer one.
    SerenaLogTree::setModified(first, kTailNow.addSecs(-100));
    EXPECT_EQ(rig.delta(), QString());

    rig.writeLog((rig.activation + QStringLiteral("\nnew\n")).toUtf8(), QStringLiteral("mcp_b.txt"), kTailNow);
    // Within 5 s the followed file is kept; afterwards the lookup (and the
    // index, after its own reuse times) moves the tail to the newer log.
    rig.clock->advance(4000ms);
    EXPECT_EQ(rig.delta(), QString());
    rig.clock->advance(31000ms);
    // The new file is read from its start, and the "pending" held from the old file is dropped
    // instead of being joined to it.
    EXPECT_EQ(rig.delta(), rig.activation + QStringLiteral("\nnew\n"));
}

TEST(SerenaLiveLogTailTest, AVanishedFileForgetsTheTail) {
    TailRig rig;
    const QString log = rig.writeLog((rig.activation + QLatin1Char('\n')).toUtf8());
    ASSERT_TRUE(rig.prime());
    QFile::remove(log);
    EXPECT_EQ(rig.delta(), QString());
    rig.writeLog((rig.activation + QStringLiteral("\nagain\n")).toUtf8());
    // Long enough for the index to stop reusing earlier answers, so the log is looked up afresh
    // and read whole.
    rig.clock->advance(31000ms);
    EXPECT_EQ(rig.delta(), rig.activation + QStringLiteral("\nagain\n"));
}
