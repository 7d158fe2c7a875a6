/*
 * Tests the parts that stream console text smoothly: a buffer that holds text back until a word is
 * complete, the table that picks a pace from the backlog, and the render buffer that keeps the
 * shown lines. The render buffer splits segments into lines, joins equal styles and trims at the
 * front to 5,000 lines and 400,000 characters. Each change reports what was appended, dropped or
 * cut, and the tests check these reports together with the lines left in the buffer.
 */
#include "utils/console_render_buffer.h"
#include "utils/console_stream_pacing.h"
#include "utils/smooth_console_buffer.h"

#include <gtest/gtest.h>

using namespace vendrel;
using Tone = ConsoleLogTone;

namespace {

ConsoleLogSegment seg(const QString &text, Tone tone = Tone::normal, bool bold = false) {
    return ConsoleLogSegment{text, tone, bold};
}

// Reads the stored length of each line, so the tests can see the line structure without comparing
// long texts.
QList<qsizetype> lengths(const ConsoleRenderBuffer &buffer) {
    QList<qsizetype> out;
    for (qsizetype i = 0; i < buffer.lineCount(); ++i) {
        out << buffer.line(i).length;
    }
    return out;
}

} // namespace

TEST(ConsoleRenderBufferTest, AppendsSplitLinesAndJoinsEqualStyles) {
    ConsoleRenderBuffer buffer;
    EXPECT_TRUE(buffer.isEmpty());
    const ConsoleRenderChange change = buffer.appendSegments({seg("a\nb")});
    EXPECT_EQ(buffer.lineCount(), 2);
    EXPECT_EQ(lengths(buffer), (QList<qsizetype>{1, 1}));
    // Line breaks are not counted: "a\nb" is two characters.
    EXPECT_EQ(buffer.totalChars(), 2);
    EXPECT_EQ(change.appended, (QList<ConsoleLogSegment>{seg("a\nb")}));
    EXPECT_EQ(change.droppedLines, 0);
    EXPECT_FALSE(change.reset);

    // The first segments go on with the open line, so c and d join the b already there. The e and
    // f share a tone but not the weight and stay apart, and the empty segment leaves no trace.
    buffer.appendSegments({seg("c"), seg("d"), seg("e", Tone::error), seg("f", Tone::error, true), seg("")});
    EXPECT_EQ(buffer.line(1).segments,
              (QList<ConsoleLogSegment>{seg("bcd"), seg("e", Tone::error), seg("f", Tone::error, true)}));

    // CR LF and lone CR are line breaks; the report carries them as LF.
    const ConsoleRenderChange crlf = buffer.appendSegments({seg("x\r\ny\rz")});
    EXPECT_EQ(crlf.appended, (QList<ConsoleLogSegment>{seg("x\ny\nz")}));
    EXPECT_EQ(buffer.plainText(), QStringLiteral("a\nbcdefx\ny\nz"));

    EXPECT_TRUE(buffer.appendSegments({seg("")}).isEmpty());
}

TEST(ConsoleRenderBufferTest, LineBreaksAloneMakeABufferThatIsNotEmpty) {
    ConsoleRenderBuffer buffer;
    buffer.appendSegments({seg("\n\n", Tone::muted)});
    EXPECT_EQ(buffer.lineCount(), 3);
    EXPECT_EQ(buffer.totalChars(), 0);
    // A total of 0 characters is therefore not enough to call a buffer empty; the line count
    // matters too.
    EXPECT_FALSE(buffer.isEmpty());
    EXPECT_TRUE(buffer.clear().reset);
    EXPECT_TRUE(buffer.isEmpty());
    // Even a cleared buffer has one line, of length 0, for the next text to go into.
    EXPECT_EQ(lengths(buffer), (QList<qsizetype>{0}));
}

TEST(ConsoleRenderBufferTest, TrimsWholeLinesFromTheFront) {
    ConsoleRenderBuffer buffer;
    buffer.appendSegments({seg(QStringList(5000, QStringLiteral("l")).join(QLatin1Char('\n')))});
    ASSERT_EQ(buffer.lineCount(), 5000);
    const ConsoleRenderChange change = buffer.appendSegments({seg("\n")});
    EXPECT_EQ(change.droppedLines, 1);
    EXPECT_EQ(buffer.lineCount(), 5000);
    EXPECT_EQ(buffer.totalChars(), 4999);

    ConsoleRenderBuffer wide;
    wide.appendSegments({seg(QString(300000, QLatin1Char('a')) + QLatin1Char('\n'))});
    // 450,000 characters are 50,000 too many, but the whole first line is dropped and not
    // shortened, so 150,000 remain and frontCut stays 0. Only a last remaining line is cut inside.
    const ConsoleRenderChange second = wide.appendSegments({seg(QString(150000, QLatin1Char('b')))});
    EXPECT_EQ(second.droppedLines, 1);
    EXPECT_EQ(second.frontCut, 0);
    EXPECT_EQ(lengths(wide), (QList<qsizetype>{150000}));
    EXPECT_EQ(wide.totalChars(), 150000);
}

TEST(ConsoleRenderBufferTest, CutsASingleOverlongLineFromTheFront) {
    ConsoleRenderBuffer segmented;
    QList<ConsoleLogSegment> pieces;
    // The tones alternate so that the five pieces stay separate segments. The 100,000 surplus
    // characters are then exactly the first piece, which disappears whole.
    for (int i = 0; i < 5; ++i) {
        pieces << seg(QString(100000, QLatin1Char('a' + i)), i % 2 ? Tone::info : Tone::normal);
    }
    const ConsoleRenderChange change = segmented.appendSegments(pieces);
    EXPECT_EQ(change.frontCut, 100000);
    ASSERT_EQ(segmented.line(0).segments.size(), 4);
    EXPECT_EQ(segmented.line(0).segments.first().text, QString(100000, QLatin1Char('b')));
    EXPECT_EQ(segmented.totalChars(), 400000);
    EXPECT_EQ(segmented.line(0).length, 400000);

    ConsoleRenderBuffer single;
    // The same surplus inside one segment, which has to be shortened and not removed.
    const QString text = QString(100000, QLatin1Char('x')) + QString(400000, QLatin1Char('y'));
    EXPECT_EQ(single.appendSegments({seg(text)}).frontCut, 100000);
    EXPECT_EQ(single.plainText(), QString(400000, QLatin1Char('y')));

    // A dropped line and then a cut in one change: the report holds both.
    ConsoleRenderBuffer both;
    // The first line goes as a whole and counts only in droppedLines; frontCut covers only the
    // 500,000 - 400,000 characters taken from the line that stays.
    const ConsoleRenderChange mixed = both.appendSegments({seg("old\n" + text)});
    EXPECT_EQ(mixed.droppedLines, 1);
    EXPECT_EQ(mixed.frontCut, 100000);
}

TEST(ConsoleRenderBufferTest, FrontCutNeverStartsInsideASurrogatePair) {
    const QString pair = QStringLiteral(u"\U0001F600");
    ConsoleRenderBuffer buffer;
    // 399,999 characters after the pair's first half: the pair falls out whole.
    const QString text = QString(10, QLatin1Char('a')) + pair + QString(399999, QLatin1Char('z'));
    // The line has 10 + 2 + 399,999 = 400,011 characters. Cutting the 11 surplus ones would end
    // between the halves of the pair, so 12 go and the buffer ends up one below its limit.
    const ConsoleRenderChange change = buffer.appendSegments({seg(text)});
    EXPECT_EQ(change.frontCut, 12);
    EXPECT_EQ(buffer.totalChars(), 399999);
    EXPECT_EQ(buffer.plainText(), QString(399999, QLatin1Char('z')));

    // A segment that would keep only the second half of a pair is dropped.
    ConsoleRenderBuffer edge;
    edge.appendSegments({seg(pair, Tone::info), seg(QString(399999, QLatin1Char('q')))});
    EXPECT_EQ(edge.line(0).segments.size(), 1);
    EXPECT_EQ(edge.totalChars(), 399999);
}

TEST(ConsoleRenderBufferTest, ReplaceResetsAndTrims) {
    ConsoleRenderBuffer buffer;
    buffer.appendSegments({seg("old")});
    // The two surplus lines are trimmed in the same call, and reset tells that nothing shown
    // before is still valid.
    const ConsoleRenderChange change =
        buffer.replace({seg(QStringList(5002, QStringLiteral("n")).join(QLatin1Char('\n')), Tone::success)});
    EXPECT_TRUE(change.reset);
    EXPECT_EQ(buffer.lineCount(), 5000);
    EXPECT_EQ(buffer.line(0).segments, (QList<ConsoleLogSegment>{seg("n", Tone::success)}));
}

TEST(SmoothConsoleBufferTest, HoldsBackUnfinishedWords) {
    SmoothConsoleBuffer buffer;
    EXPECT_EQ(buffer.add(QString()), QString());
    EXPECT_EQ(buffer.add(QStringLiteral("abc")), QString());
    EXPECT_EQ(buffer.pending(), QStringLiteral("abc"));
    // Everything up to the last white space is released, and the unfinished "def" waits for more
    // text or for flush.
    EXPECT_EQ(buffer.add(QStringLiteral(" def")), QStringLiteral("abc "));
    EXPECT_EQ(buffer.pending(), QStringLiteral("def"));
    EXPECT_EQ(buffer.flush(), QStringLiteral("def"));
    EXPECT_EQ(buffer.pending(), QString());

    // White space with no word before it is held as well, and comes out in front of the first
    // finished word.
    EXPECT_EQ(buffer.add(QStringLiteral("   ")), QString());
    EXPECT_EQ(buffer.pending(), QStringLiteral("   "));
    EXPECT_EQ(buffer.add(QStringLiteral("x")), QString());
    EXPECT_EQ(buffer.add(QStringLiteral(" ")), QStringLiteral("   x "));
    EXPECT_EQ(buffer.pending(), QString());

    // Any of tab to carriage return releases; a no-break space does not.
    EXPECT_EQ(buffer.add(QStringLiteral("a\rb\x0B")), QStringLiteral("a\rb\x0B"));
    EXPECT_EQ(buffer.add(QStringLiteral(u"c\u00A0d")), QString());
    // Unlike flush, clear throws the held text away without returning it.
    buffer.clear();
    EXPECT_EQ(buffer.pending(), QString());
}

TEST(ConsoleStreamPacingTest, StepsFollowTheBacklog) {
    // The rows stand on both sides of each limit: 24 and 25, 80 and 81, up to 8,000 and 8,001. The
    // second value grows with each step from 1 to 512, but the first does not only fall: it goes
    // from 107 down to 54 and back up to 67 in the last step.
    const struct {
        qsizetype backlog;
        ConsoleStreamPacing pacing;
    } cases[] = {
        {0, {107, 1, false}},     {24, {107, 1, false}},   {25, {80, 3, false}},      {80, {80, 3, false}},
        {81, {67, 8, true}},      {240, {67, 8, true}},    {241, {60, 24, true}},     {800, {60, 24, true}},
        {801, {54, 64, true}},    {2000, {54, 64, true}},  {2001, {54, 192, true}},   {8000, {54, 192, true}},
        {8001, {67, 512, true}},  {1000000, {67, 512, true}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pacingForBacklog(c.backlog), c.pacing) << c.backlog;
    }
}

TEST(ConsoleStreamPacingTest, CompactBacklogText) {
    // Below 10,000 there is one decimal, from there on none, and the choice is made before
    // rounding: 9,999 gives "10.0k" but 10,000 gives "10k". Halves go up: 12,500 gives "13k",
    // where rounding to even would give 12.
    const std::pair<qsizetype, const char *> cases[] = {
        {0, "0"},       {999, "999"},   {1000, "1.0k"}, {1049, "1.0k"}, {1050, "1.1k"},
        {9949, "9.9k"}, {9999, "10.0k"}, {10000, "10k"}, {12345, "12k"}, {12500, "13k"}, {999499, "999k"},
    };
    for (const auto &[count, text] : cases) {
        EXPECT_EQ(compactConsoleBacklog(count), QString::fromLatin1(text)) << count;
    }
}
