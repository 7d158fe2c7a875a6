/*
 * Builds small log files in a test folder, asks the estimator for a running token total of one
 * project, and compares it with numbers worked out by hand or by applying the payload estimate to
 * the same text. The total lives in the estimator and carries over between updates, so most tests
 * update, append bytes, and update again, checking what was added. A line counts when it is
 * complete, its record is stamped after the estimator's creation, and the latest activation is of
 * the rig's project. The later tests cover large reads, where an update is a coroutine that may
 * suspend between slices.
 */
#include "services/tunnels/token_estimator.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>

using namespace vendrel;
using namespace std::chrono_literals;
using test::SerenaLogTree;

namespace {

const QDateTime kEstimatorCreated = test::SerenaLogIndexRig::start();

struct TokenRig : test::SerenaLogIndexRig {
    TokenEstimator tokens{index, kEstimatorCreated};
    // Stamped a minute before the estimator's creation, yet it still selects the project: the time
    // limit holds for payloads, not for activations.
    QString activation = test::serenaActivationLine(kEstimatorCreated.addSecs(-60), project);

    qint64 update() { return test::runTask(tokens.updateSessionTokenEstimate(project)); }
    // The line feed after the last line matters: without it that line would stay incomplete and
    // not be counted.
    QString writeLines(const QStringList &lines, const QString &name = QStringLiteral("mcp_a.txt")) {
        return writeLog((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(), name);
    }
};

// A negative offset gives a record older than the estimator, which must add nothing.
QString result(int secondsAfterCreation, const QString &payload) {
    return test::serenaResultLine(kEstimatorCreated.addSecs(secondsAfterCreation), payload);
}

} // namespace

// Fractions round up: five ASCII characters make 1.25, so 2. Six Thai characters make exactly 4.
// Three emoji make 2 because a surrogate pair is one code point; counting UTF-16 units would give
// 4.
TEST(McpPayloadTokensTest, QuarterTokenPerAsciiAndTwoThirdsPerOtherCodePoint) {
    const std::pair<QString, qint64> cases[] = {
        {QString(), 0},
        {QStringLiteral("abc"), 1},
        {QStringLiteral("abcd"), 1},
        {QStringLiteral("abcde"), 2},
        {QStringLiteral("h\u00E9llo"), 2},
        {QStringLiteral("\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35"), 4},
        {QStringLiteral("\U0001F600"), 1},
        {QStringLiteral("\U0001F600\U0001F600\U0001F600"), 2},
        {QString(400, QLatin1Char('x')), 100},
    };
    for (const auto &[text, tokens] : cases) {
        EXPECT_EQ(estimateMcpPayloadTokens(text), tokens) << text.toStdString();
    }
}

// The first line carries both markers, and the text after the result marker wins. The payload is
// trimmed at both ends, and a line with neither marker gives an empty one.
TEST(McpPayloadTokensTest, PayloadIsTheResultElseTheToolApplication) {
    EXPECT_EQ(TokenEstimator::mcpPayloadForTokenEstimate(QStringLiteral("x _log_tool_application: ab - Result:  out ")),
              QStringLiteral("out"));
    EXPECT_EQ(TokenEstimator::mcpPayloadForTokenEstimate(QStringLiteral("x _log_tool_application:  read_file {} ")),
              QStringLiteral("read_file {}"));
    EXPECT_EQ(TokenEstimator::mcpPayloadForTokenEstimate(QStringLiteral("INFO plain")), QString());
}

TEST(TokenEstimatorTest, CountsEachLineOnceAndOnlyAfterItsLineFeed) {
    TokenRig rig;
    EXPECT_EQ(rig.update(), 0);  // no log yet
    // The update above has already looked for a log and found none, so the clock moves on before
    // the new log is expected to be noticed.
    rig.clock->advance(31000ms);
    const QString log = rig.writeLines({rig.activation, result(-5, QString(400, QLatin1Char('a'))),
                                      result(5, QString(40, QLatin1Char('b')))});
    // The 40 b make 10 tokens; the older record's 400 a would have added 100. Repeating the update
    // must not count the same bytes again.
    EXPECT_EQ(rig.update(), 10);  // the line stamped before construction does not count
    EXPECT_EQ(rig.update(), 10);
    EXPECT_EQ(rig.update(), 10);

    // Worth 20 tokens, but written in three parts. The total stays at 10 even when all the text is
    // there, and goes to 30 only with the line feed.
    const QString line = result(6, QString(80, QLatin1Char('c')));
    SerenaLogTree::append(log, line.left(50).toUtf8());
    EXPECT_EQ(rig.update(), 10);
    SerenaLogTree::append(log, line.mid(50).toUtf8());
    EXPECT_EQ(rig.update(), 10);
    SerenaLogTree::append(log, "\n");
    EXPECT_EQ(rig.update(), 30);

    // A continuation line belongs to the record above: its whole text adds
    // to that record's payload (80 c, a line feed and 29 characters).
    SerenaLogTree::append(log, "continued - Result: dddddddd\n");
    // The appended line has a result marker of its own, but without a record header it isn't cut
    // at that marker. The record goes from 20 tokens to 28, and the total from 30 to 38.
    EXPECT_EQ(rig.update(), 10 + estimateMcpPayloadTokens(QString(80, 'c') + "\ncontinued - Result: dddddddd"));
}

// White space at the end of a piece can't be judged until more text follows: it is inside the text
// if some does, and trimmed if none does. The cases therefore split leading, inner and trailing
// space over several pieces, including Unicode spaces.
TEST(McpPayloadTokensTest, ATallyOfPiecesEstimatesTheirWholeTrimmedText) {
    const QStringList cases[] = {
        {"abc"},
        {"  abc", "\n", "de  ", "\n", "", "\n  "},
        {" ", "\n", "  "},
        {"\u00E9", "\n\U0001F600", "\n\u00A0\u3000", "x\u00A0"},
        {"", "a", "\n", "b\t", "\n\n", "c"},
    };
    for (const QStringList &pieces : cases) {
        PayloadTally tally;
        qint64 added = 0;
        for (const QString &piece : pieces) {
            added += tally.add(piece);
        }
        EXPECT_EQ(tally.tokens(), estimateMcpPayloadTokens(pieces.join(QString()).trimmed())) << pieces.join('|').toStdString();
        // The return values are increases of the rounded total, so a caller can sum them. In the
        // last case the seven characters make 2 tokens, while rounding each piece on its own would
        // give 5.
        EXPECT_EQ(added, tally.tokens());
    }
}

TEST(TokenEstimatorTest, AMultiLineToolResultCountsWholeAcrossReads) {
    TokenRig rig;
    const QString text = QStringLiteral("# Notes\n\nfirst line of the file\n  indented \u00E9l\u00E8ve\n");
    const QString log = rig.writeLines({rig.activation, test::serenaToolLine(kEstimatorCreated.addSecs(1), "read_file: relative_path='notes.md'")});
    // The number and dash before the tool name are part of the payload: 41 ASCII characters, so 11
    // tokens.
    const qint64 call = estimateMcpPayloadTokens(QStringLiteral("226 - read_file: relative_path='notes.md'"));
    EXPECT_EQ(rig.update(), call);
    // Serena writes the result with its real line breaks; the estimate reads
    // the record line, then its continuation lines in a later read.
    SerenaLogTree::append(log, (result(2, "# Notes") + "\n\nfirst line").toUtf8());
    // "first line" has no line feed yet, and the blank line before it is so far only trailing
    // space, so neither counts.
    EXPECT_EQ(rig.update(), call + estimateMcpPayloadTokens("# Notes"));
    SerenaLogTree::append(log, QStringLiteral(" of the file\n  indented \u00E9l\u00E8ve\n\n").toUtf8());
    // Now that text follows them, the line feeds held back earlier are inside the payload and
    // count with it.
    const qint64 whole = call + estimateMcpPayloadTokens(text.trimmed());
    EXPECT_EQ(rig.update(), whole);
    // The next record ends it; the lines of another project's record or of a
    // record stamped before the estimator was made never count.
    const QString other = test::serenaActivationLine(kEstimatorCreated.addSecs(3), rig.tree.projectFolder(QStringLiteral("other")));
    // Each record that must not count is followed by a continuation line, which has to share its
    // record's fate. This project is activated again before the old record, so that only its time
    // stamp can exclude it.
    SerenaLogTree::append(log, (test::serenaLogLine(kEstimatorCreated.addSecs(3), "serena.agent:run:1", "plain") + "\nnot a payload\n" +
                                other + "\n" + result(4, "x") + "\nother project's text\n" + rig.activation + "\n" +
                                result(-9, "old") + "\nold text\n")
                                   .toUtf8());
    EXPECT_EQ(rig.update(), whole);
}

TEST(TokenEstimatorTest, BinaryDataInAToolResultAddsNoTokens) {
    TokenRig rig;
    const QString log = rig.writeLines({rig.activation});
    EXPECT_EQ(rig.update(), 0);
    // 1 MiB of random bytes after a result marker: line feeds among them
    // make continuation lines of the record, and none of it is text.
    std::mt19937 random(45);
    QByteArray binary(1024 * 1024, '\0');
    for (char &byte : binary) {
        byte = static_cast<char>(random() & 0xFF);
    }
    SerenaLogTree::append(log, (result(1, QString()) + QLatin1Char(' ')).toUtf8() + binary + "\n");
    const QString after = QStringLiteral("the next result is text again");
    SerenaLogTree::append(log, (result(2, after) + QLatin1Char('\n')).toUtf8());
    // The binary state ends with its record: the next record header starts a fresh payload.
    EXPECT_EQ(rig.update(), estimateMcpPayloadTokens(after));

    // A record that turns binary counts its text up to there, and nothing
    // from there on; text with tabs, escapes and characters of any script
    // is text.
    const QString text = QStringLiteral("\tcolumns\t\x1b[1mbold\x1b[0m \u0E2A\u0E27\u00E9");
    const qint64 before = rig.update();
    // The byte array literal keeps the zero byte; a plain C string would end there. "more text" is
    // readable but comes after the binary line, so it adds nothing.
    SerenaLogTree::append(log, (result(3, text) + "\nsecond line\n").toUtf8() + QByteArrayLiteral("PNG\x89\x00\x1a rest\nmore text\n"));
    EXPECT_EQ(rig.update(), before + estimateMcpPayloadTokens((text + "\nsecond line").trimmed()));
    // A character cut in the middle is binary at once, so pieces must end on whole characters. The
    // last case is valid UTF-8 for the replacement character, which is taken as a sign of binary
    // data too.
    const std::pair<QByteArray, bool> pieces[] = {
        {"plain text", false},
        {"tab\tand\x1b[0m", false},
        {"\xC3\xA9\xE0\xB8\xAA", false},
        {QByteArrayLiteral("nul\x00"), true},
        {"bell\x07", true},
        {"cut \xC3", true},
        {"lone \x80 byte", true},
        {"\xEF\xBF\xBD", true},
    };
    for (const auto &[piece, binary] : pieces) {
        PayloadTally tally;
        tally.addUtf8(piece);
        EXPECT_EQ(tally.binary(), binary) << piece.toStdString();
        // A binary piece is dropped whole, including the readable text before the offending byte.
        EXPECT_EQ(tally.tokens() == 0, binary) << piece.toStdString();
    }
}

TEST(TokenEstimatorTest, GrowsByExactlyTheEstimateOfWhatWasAppended) {
    TokenRig rig;
    const QString log = rig.writeLines({rig.activation});
    EXPECT_EQ(rig.update(), 0);
    qint64 expected = 0;
    for (int round = 1; round <= 5; ++round) {
        QByteArray chunk;
        for (int i = 0; i < round * 7; ++i) {
            const QString payload = QStringLiteral("payload %1 of round %2 \u00E9\u00E9").arg(i).arg(round);
            chunk += (result(round, payload) + QLatin1Char('\n')).toUtf8();
            // Estimated payload by payload because rounding happens for each record; one estimate
            // over the joined text would come out lower.
            expected += estimateMcpPayloadTokens(payload);
            chunk += "INFO  2026-01-15 12:00:30,000 [MainThread] serena.agent:run:1 - not a tool line\n";
        }
        SerenaLogTree::append(log, chunk);
        EXPECT_EQ(rig.update(), expected) << "round " << round;
    }
}

// Four a make 1 token and eight b make 2. The 400 x under the other project would add 100.
// Activating a subfolder of the project counts as activating the project.
TEST(TokenEstimatorTest, AnotherProjectsActivationStopsTheCountUntilThisProjectIsActivatedAgain) {
    TokenRig rig;
    const QString other = test::serenaActivationLine(kEstimatorCreated, rig.tree.projectFolder(QStringLiteral("other")));
    const QString sub = test::serenaActivationLine(kEstimatorCreated, rig.project + QStringLiteral("/pkg"));
    rig.writeLines({rig.activation, result(1, QStringLiteral("aaaa")), other, result(2, QString(400, QLatin1Char('x'))), sub,
                  result(3, QStringLiteral("bbbbbbbb"))});
    EXPECT_EQ(rig.update(), 3);
}

TEST(TokenEstimatorTest, TheFirstReadStarts512KiBBeforeTheEndAndDropsItsCutLine) {
    TokenRig rig;
    QByteArray content = (rig.activation + QLatin1Char('\n')).toUtf8();
    const QByteArray counted = (result(1, QStringLiteral("abcd")) + QLatin1Char('\n')).toUtf8();
    while (content.size() < 600000) {
        // Each line is worth exactly one token, so the total equals the number of lines counted.
        content += counted;
    }
    const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), content);
    // The activation line at the head of the file lies before this offset, yet the lines read from
    // here must still count for the project.
    const qint64 start = content.size() - TokenEstimator::kFirstReadBytes;
    const QByteArray read = content.mid(start);
    const qint64 wholeLines = read.count('\n') - 1;  // the first, cut line is dropped
    EXPECT_EQ(rig.update(), wholeLines);

    // The log is replaced by a shorter one: it is read from its beginning
    // and the total only grows.
    rig.writeLines({rig.activation, result(2, QString(8, QLatin1Char('z')))});
    // Eight z add 2 to the total kept from the old content.
    EXPECT_EQ(rig.update(), wholeLines + 2);
    (void)log;
}

TEST(TokenEstimatorTest, ANewLogOfTheProjectIsReadFromItsBeginning) {
    TokenRig rig;
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
                      ((rig.activation + QLatin1Char('\n')) + result(1, QStringLiteral("abcd")) + QLatin1Char('\n')).toUtf8(),
                      kEstimatorCreated.addSecs(-100));
    EXPECT_EQ(rig.update(), 1);
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_b.txt"),
                      ((rig.activation + QLatin1Char('\n')) + result(9, QStringLiteral("abcdefgh")) + QLatin1Char('\n')).toUtf8(),
                      kEstimatorCreated.addSecs(10));
    rig.clock->advance(31000ms);
    // The first log's 1 token stays in the total and the new log adds 2.
    EXPECT_EQ(rig.update(), 3);
    // A blank project path gives 0, not the total of the project counted before.
    EXPECT_EQ(test::runTask(rig.tokens.updateSessionTokenEstimate(QStringLiteral(" "))), 0);
}

TEST(TokenEstimatorTest, OverlappingUpdatesOfALargeAppendCountItOnce) {
    // A large append is read in slices; a second update asked for
    // meanwhile shares the running one instead of counting the bytes again.
    TokenRig rig;
    const QString log = rig.writeLines({rig.activation});
    EXPECT_EQ(rig.update(), 0);
    const QString line = result(5, QString(400, QLatin1Char('a')));
    QByteArray appended;
    // Stops one line past the limit, which is enough to force the sliced read.
    while (appended.size() <= TokenEstimator::kSlicedReadBytes) {
        appended += line.toUtf8() + '\n';
    }
    SerenaLogTree::append(log, appended);
    // Dividing by the text length works because the line is pure ASCII, so characters equal bytes;
    // the 1 is the line feed.
    const qint64 expected = (appended.size() / (line.size() + 1)) * 100;
    // A QCoro task starts running when it is called, so the first update is already under way when
    // the second is asked for.
    QCoro::Task<qint64> first = rig.tokens.updateSessionTokenEstimate(rig.project);
    QCoro::Task<qint64> second = rig.tokens.updateSessionTokenEstimate(rig.project);
    EXPECT_EQ(test::runTask(std::move(first)), expected);
    EXPECT_EQ(test::runTask(std::move(second)), expected);
    EXPECT_EQ(rig.update(), expected);
}

TEST(TokenEstimatorTest, AnAppendUpToTheSlicedSizeIsReadAtOnceALargerOneInSlices) {
    // A small append completes at once; a larger one lets the event loop
    // run between its slices.
    TokenRig rig;
    const QString log = rig.writeLines({rig.activation});
    EXPECT_EQ(rig.update(), 0);
    const QByteArray line = result(5, QString(400, QLatin1Char('a'))).toUtf8() + '\n';  // 100 tokens
    // Rounded down, so this many lines fit within the limit and one more goes over it.
    const qsizetype linesAtOnce = TokenEstimator::kSlicedReadBytes / line.size();
    qint64 expected = 0;
    for (const qsizetype count : {linesAtOnce, linesAtOnce + 1}) {
        SerenaLogTree::append(log, line.repeated(count));
        QCoro::Task<qint64> update = rig.tokens.updateSessionTokenEstimate(rig.project);
        // Checked before the event loop gets to run: a task that is ready here never suspended.
        EXPECT_EQ(update.isReady(), count == linesAtOnce) << count << " lines";
        expected += count * 100;
        EXPECT_EQ(test::runTask(std::move(update)), expected) << count << " lines";
    }
}

TEST(TokenEstimatorTest, ASlicedUpdateResumedAfterTheEstimatorWentTouchesNothing) {
    TokenRig rig;
    // Held by pointer so that it can be destroyed while its coroutine is suspended; the index in
    // the rig lives on.
    auto tokens = std::make_unique<TokenEstimator>(rig.index, kEstimatorCreated);
    const QString log = rig.writeLines({rig.activation});
    EXPECT_EQ(test::runTask(tokens->updateSessionTokenEstimate(rig.project)), 0);
    // Twice the limit, so the update is sure to suspend before it is done.
    SerenaLogTree::append(log, QByteArray(TokenEstimator::kSlicedReadBytes * 2, 'x') + '\n');
    QCoro::Task<qint64> running = tokens->updateSessionTokenEstimate(rig.project);
    // The task keeps the coroutine's frame alive but not the estimator. After each suspension the
    // coroutine must find out whether the estimator still exists before using its members, and
    // give 0 if it doesn't.
    tokens.reset();
    EXPECT_EQ(test::runTask(std::move(running)), 0);
}
