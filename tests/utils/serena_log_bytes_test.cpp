/*
 * Checks that working on the raw bytes of a log gives the same lines, times and activations as
 * decoding the text first. The walker is compared with decode-then-split, and the activation
 * filter with the full pattern, on the prefix end that the stamp parser found. The reader tests
 * cut a log into slices and pass the pending bytes, and where needed the flags of one read, on to
 * the next, as a caller has to do. A long line without an end must stay bounded on that path.
 */
#include "utils/serena_log_bytes.h"
#include "utils/serena_log_owner.h"

#include "support/serena_log_generator.h"
#include "support/test_support.h"

#include <QDateTime>
#include <QStringList>
#include <QTemporaryDir>

#include <tuple>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// The lines of a slice as the byte walker gives them, each decoded.
QStringList walkedLines(const QByteArray &bytes) {
    QStringList lines;
    // The byte-order mark comes off the slice before the walk, so a mark inside the text stays.
    // The flag for the last line goes on to the decoder, because that is the one line whose final
    // character may be cut by the end of the slice and not by a line end.
    forEachSerenaLogLine(withoutSerenaLogSliceBom(bytes), [&](QByteArrayView line, qsizetype, bool last) {
        lines.append(decodeSerenaLogPiece(line, last));
    });
    return lines;
}

} // namespace

TEST(SerenaLogBytesTest, LinesAndTheirTextAreThoseOfTheDecodedSlice) {
    // The rows mix the three line ends, marks in several places, and characters that are cut or
    // malformed. "\r\r\n\n\r" holds four line ends, with CR LF counted as one, and so gives five
    // empty lines. The literals are split after \xBF because a hex escape would take the f of
    // "first" as another digit.
    const QByteArray cases[] = {
        "",
        "a",
        "a\n",
        "a\r\nb\rc\n\rd",
        "\r\r\n\n\r",
        "x\r",
        "\xEF\xBB\xBF" "first\n\xEF\xBB\xBF" "second\xEF\xBB\xBF\n",
        "\xEF\xBB\xBF\xEF\xBB\xBF",
        "cut \xE0\xB8\nnext \xE0\xB8\rlast \xE0\xB8",
        "\xF0\x9F\x98",
        "bad \xFF\x80 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80\r\n",
        "\xE0\xB8\xAA\xE0\xB8\xA7\xF0\x9F\x98\x80\n",
    };
    for (const QByteArray &bytes : cases) {
        // The expected side decodes the whole slice and then splits the text. A failure prints the
        // bytes in hex, since many rows aren't readable text.
        EXPECT_EQ(walkedLines(bytes), splitSerenaLogLines(decodeSerenaLogBytes(bytes))) << bytes.toHex().toStdString();
    }
    test::SerenaLogGenerator generator(7, QDateTime(QDate(2026, 1, 15), QTime(12, 0)), QStringLiteral("/p"),
                                       QStringLiteral("/q"));
    for (const QByteArray &piece : generator.pieces(generator.lines(200000), 3000)) {
        // Stops at the first piece that differs, since each failure prints its whole piece in hex.
        ASSERT_EQ(walkedLines(piece), splitSerenaLogLines(decodeSerenaLogBytes(piece))) << piece.toHex().toStdString();
    }
}

TEST(SerenaLogBytesTest, StampParserReadsTheRecordPrefixAndItsLocalTime) {
    // A QDateTime built without a time zone is in local time, so the expected value follows the
    // zone of the machine that runs the test.
    const auto at = [](int hour, int minute, int second, int millis) {
        return QDateTime(QDate(2026, 1, 15), QTime(hour, minute, second, millis)).toMSecsSinceEpoch();
    };
    struct Case {
        const char *line;
        bool record;
        // Empty when the line has the record prefix but its date or time doesn't exist, as with 30
        // February. Such a line still counts as a record.
        std::optional<qint64> msecs;
    };
    // The fraction is read as a decimal part of a second: ".5" is 500 ms, and ",0456789" is 45 ms
    // because digits after the third are dropped. A comma without digits counts as no fraction.
    const Case cases[] = {
        {"INFO  2026-01-15 12:00:01,250 [MainThread] x - y", true, at(12, 0, 1, 250)},
        {"DEBUG 2026-01-15 12:00:01.5", true, at(12, 0, 1, 500)},
        {"WARNING 2026-01-15 12:00:01,0456789 z", true, at(12, 0, 1, 45)},
        {"WARN\t2026-01-15 23:59:59", true, at(23, 59, 59, 0)},
        {"ERROR 2026-01-15 12:00:01, no fraction", true, at(12, 0, 1, 0)},
        {"CRITICAL\v2026-01-15 12:00:01", true, at(12, 0, 1, 0)},
        // The prefix without a time of its own: blanks other than one space
        // between date and time, or a date or time that is none.
        {"INFO 2026-01-15\t12:00:01", true, std::nullopt},
        {"INFO 2026-01-15  12:00:01", true, std::nullopt},
        {"INFO 2026-02-30 12:00:01", true, std::nullopt},
        {"INFO 2026-01-15 25:00:01", true, std::nullopt},
        {"INFO 0000-01-15 12:00:01", true, std::nullopt},
        // No prefix at all.
        {"WARNX 2026-01-15 12:00:01", false, std::nullopt},
        {"info 2026-01-15 12:00:01", false, std::nullopt},
        {" INFO 2026-01-15 12:00:01", false, std::nullopt},
        {"INFO2026-01-15 12:00:01", false, std::nullopt},
        {"INFO\xC2\xA0" "2026-01-15 12:00:01", false, std::nullopt},
        {"INFO 2026-01-15 12:00", false, std::nullopt},
        {"INFO 2026-1-15 12:00:01", false, std::nullopt},
        {"", false, std::nullopt},
    };
    // One parser reads the rows one after another, so nothing it keeps from a line may show in the
    // result of the next.
    SerenaLogStampParser parser;
    for (const Case &c : cases) {
        // No row expects -1, so a parse that leaves the value untouched on a record is noticed,
        // also where the result should be empty.
        std::optional<qint64> msecs = -1;
        EXPECT_EQ(parser.parse(QByteArrayView(c.line), &msecs), c.record) << c.line;
        if (c.record) {
            EXPECT_EQ(msecs, c.msecs) << c.line;
        }
    }
}

TEST(SerenaLogBytesTest, OnlyLinesWithTheActivationSourceAfterThePrefixMayBeActivations) {
    // A row passes when a bracketed, non-empty thread name stands between blanks and the
    // activation source follows it. Taking away a blank, the closing bracket or the name makes it
    // a no.
    const std::pair<const char *, bool> cases[] = {
        {"INFO 2026-01-15 12:00:01,250 [MainThread] serena.agent:_activate_project:436 - Activating a at /p", true},
        {"INFO 2026-01-15 12:00:01 \t[T]\tserena.agent:_activate_project:1 - Activating", true},
        {"INFO 2026-01-15 12:00:01 [MainThread] serena.agent:other:436 - Activating a at /p", false},
        {"INFO 2026-01-15 12:00:01 [] serena.agent:_activate_project:436 - Activating a at /p", false},
        {"INFO 2026-01-15 12:00:01 [MainThread]serena.agent:_activate_project:436 - Activating a at /p", false},
        {"INFO 2026-01-15 12:00:01[MainThread] serena.agent:_activate_project:436 - Activating a at /p", false},
        {"INFO 2026-01-15 12:00:01 [Main serena.agent:_activate_project:436 - Activating a at /p", false},
    };
    for (const auto &[line, may] : cases) {
        SerenaLogStampParser parser;
        // The parse has to come first, because prefixEnd() speaks of the line parsed last. A null
        // pointer is passed since the time isn't needed here.
        ASSERT_TRUE(parser.parse(QByteArrayView(line), nullptr)) << line;
        EXPECT_EQ(mayBeSerenaActivation(QByteArrayView(line), parser.prefixEnd()), may) << line;
        // Never a false "no" where the pattern itself matches.
        if (serenaActivationProjectPath(QString::fromUtf8(line))) {
            EXPECT_TRUE(may) << line;
        }
    }
}

// A read cut into slices, each going on from the one before with its
// pending bytes, hands on the same lines as one read of the whole range:
// the cut first line and the byte-order mark are taken off once, where the
// slice begins, however the slices fall.
TEST(SerenaLogBytesTest, AReadInSlicesHandsOnTheLinesOfOneWholeRead) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    // Nine bytes long: a read from offset 3 starts inside this line, and one from offset 9 starts
    // exactly at the byte-order mark.
    const QByteArray head = "cut line\n";
    const QByteArray body =
        "\xEF\xBB\xBF" "first\r\nsecond\n" + QByteArray(40, 'x') + "\n\xEF\xBB\xBF" "third\rfourth\nfifth";
    test::writeAll(path, head + body);
    const qint64 length = head.size() + body.size();
    const auto linesOf = [&](qint64 slice, bool dropCutLine, qint64 start) {
        QByteArray handed;
        const auto collect = [&handed](QByteArrayView lines, bool) { handed += lines.toByteArray() + '|'; };
        SerenaLogLinesRead total;
        for (qint64 at = start; at < length; at += slice) {
            // Dropping the cut line is asked for until a read reports complete, and the last
            // argument stays true until one reports begun. Passing constants would drop a line, or
            // take off a mark, in later slices too.
            const SerenaLogLinesRead read = readSerenaLogLines(path, at, std::min(length, at + slice), total.pending,
                                                               dropCutLine && !total.complete, collect, !total.begun);
            total.bytesRead += read.bytesRead;
            // The flags stay true once set, while the pending bytes are replaced and not appended,
            // since each read was given the earlier ones and returns the whole unfinished tail.
            total.complete = total.complete || read.complete;
            total.begun = total.begun || read.begun;
            total.pending = read.pending;
        }
        // The bars that mark each hand-over are taken out again, because how often lines are
        // handed on depends on the slice size and may differ between runs.
        return std::make_tuple(handed.replace('|', ""), total.pending, total.bytesRead);
    };
    // Starting inside the cut line and dropping it must give the same as starting right after it
    // without dropping.
    for (const auto &[dropCutLine, start] : {std::pair{true, qint64(3)}, std::pair{false, qint64(head.size())}}) {
        const auto whole = linesOf(length, dropCutLine, start);
        // The mark before "first" is gone and the one before "third" stays. "fifth" has no line
        // end and is left pending.
        EXPECT_EQ(std::get<0>(whole), "first\r\nsecond\n" + QByteArray(40, 'x') + "\n\xEF\xBB\xBF" "third\rfourth\n");
        EXPECT_EQ(std::get<1>(whole), "fifth");
        // A slice of 1 byte parts the byte-order mark and the CR LF. The tuple also compares the
        // bytes read, so a cut may not cause bytes to be read twice.
        for (const qint64 slice : {1, 5, 9, 13, 47}) {
            EXPECT_EQ(linesOf(slice, dropCutLine, start), whole) << slice << (dropCutLine ? " dropping" : "");
        }
    }
}

// A line that grows piece by piece without its line feed is kept to its
// first kSerenaLogLineMaxBytes bytes between reads, whether the pieces are
// read from the file or handed over as bytes; when it ends, that much of it
// and the lines after it come as they were written.
TEST(SerenaLogBytesTest, AnEndlessLineIsCutOnceToTheLongestLineTaken) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    QByteArray longLine;
    // Running numbers make the text differ from place to place, so a part taken from the wrong
    // position isn't mistaken for the start of the line.
    for (int i = 0; longLine.size() < 3 * kSerenaLogLineMaxBytes + 12345; ++i) {
        longLine += QByteArray::number(i) + ' ';
    }
    const QByteArray log = "before\n" + longLine + "\nafter\nlast";
    test::writeAll(path, log);
    const QByteArray expected = "before\n" + longLine.first(kSerenaLogLineMaxBytes) + "\nafter\n";
    for (const bool fromFile : {true, false}) {
        // The pieces are far below the limit, not a divisor of it, and exactly as long as it.
        for (const qint64 piece : {qint64(4096), qint64(333333), kSerenaLogLineMaxBytes}) {
            SCOPED_TRACE(testing::Message() << (fromFile ? "file " : "bytes ") << piece);
            QByteArray handed;
            const auto collect = [&handed](QByteArrayView lines, bool) { handed += lines.toByteArray(); };
            QByteArray pending;
            qsizetype longestPending = 0;
            for (qint64 at = 0; at < log.size(); at += piece) {
                const qint64 end = std::min<qint64>(log.size(), at + piece);
                // Both ways get the same range and the same pending bytes. The file reader is also
                // told which read is the first.
                const SerenaLogLinesRead read =
                    fromFile ? readSerenaLogLines(path, at, end, pending, false, collect, at == 0)
                             : walkSerenaLogLines(log.sliced(at, end - at), pending, false, collect);
                pending = read.pending;
                longestPending = std::max(longestPending, pending.size());
            }
            EXPECT_EQ(handed.size(), expected.size());
            // Compared as a plain condition, so that a failure doesn't print the long text. The
            // sizes above already tell how much is missing or extra.
            EXPECT_TRUE(handed == expected);
            EXPECT_EQ(pending, "last");
            // Equality checks both sides: the pending part does grow to the limit, and it doesn't
            // pass it while the rest of the line keeps coming.
            EXPECT_EQ(longestPending, kSerenaLogLineMaxBytes);
        }
    }
    // One read of the whole file cuts the line the same way.
    QByteArray handed;
    const SerenaLogLinesRead whole = readSerenaLogLines(
        path, 0, log.size(), QByteArray(), false, [&handed](QByteArrayView lines, bool) { handed += lines.toByteArray(); });
    EXPECT_TRUE(handed == expected);
    EXPECT_EQ(whole.pending, "last");
}
