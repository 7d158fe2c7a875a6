/*
 * Feeds literal answers to an incremental HTTP/1 response parser and checks the state, status,
 * body, keep-alive flag and error text it reaches. Bytes go in through feed(), whole, in halves or
 * one at a time, and finish() reports the end of the connection, which completes a body without a
 * declared end and fails one that was cut short. The parser object holds everything between calls,
 * so each case starts with a new one. The later tests push heads and bodies past their limits,
 * both the built-in cap and a bound handed to the constructor.
 */
#include "utils/http1_response_parser.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace vendrel;
using State = Http1ResponseParser::State;

namespace {
// Feeds the answer one byte at a time, then (optionally) the end of the
// connection.
Http1ResponseParser parseBytewise(const QByteArray &answer, bool closeAfter) {
    Http1ResponseParser parser;
    for (const char byte : answer) {
        // One byte per call splits each delimiter, such as a CR LF, the blank line after the head
        // or a chunk size, across calls, so the parser has to keep its partial input between them.
        // The loop doesn't look at the state: bytes that follow a failure must leave it failed.
        parser.feed(QByteArray(1, byte));
    }
    // Only the rows that depend on the end of the connection ask for it: "until close" completes
    // through finish() and "cut body" fails through it. The other rows must have reached their
    // state from the bytes alone.
    if (closeAfter) {
        parser.finish();
    }
    return parser;
}
} // namespace

TEST(Http1ResponseParserTest, FramingsFedByteByByte) {
    struct Case {
        const char *what;
        QByteArray answer;
        bool closeAfter;
        State state;
        // Stays 0 until a valid status line was read. "bad status" therefore expects 0, while "bad
        // length" fails with 200, since its status line had been taken before the header was
        // refused.
        int status;
        // What arrived before a failure is kept: "cut body" announces 10 bytes, gets the 5 of
        // "short" and still reports them.
        QByteArray body;
        // True for HTTP/1.1 when the answer marks its own end and doesn't ask to close. It is
        // false for plain HTTP/1.0, for a body read until close and after a failure.
        bool keepAlive;
    };
    // In the chunked row the sizes 4 and 1 give "read" and "y", five bytes in all. The text after
    // the semicolon is ignored, and the field after the zero chunk is skipped up to the blank line
    // that completes the answer.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nready", false, State::complete, 200, "ready", true},
        {"length and close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, State::complete,
         200, "ok", false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nread\r\n1;ext\r\ny\r\n0\r\nX-T: 1\r\n\r\n",
         false, State::complete, 200, "ready", true},
        {"until close", "HTTP/1.1 503 Service Unavailable\r\n\r\nbusy", true, State::complete, 503, "busy", false},
        {"http 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, State::complete, 200, "x", false},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, State::complete, 204, "", true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, State::complete, 200, "ok", true},
        {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, State::failed, 200, "short", false},
        {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", true, State::failed, 200, "abc", false},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, State::failed, 0, "", false},
        {"bad status", "HTTP/1.1 abc OK\r\n\r\n", false, State::failed, 0, "", false},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", false, State::failed, 200, "", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::failed, 200, "", false},
        {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, State::body, 200, "", true},
    };
    for (const Case &c : cases) {
        const Http1ResponseParser parser = parseBytewise(c.answer, c.closeAfter);
        EXPECT_EQ(parser.state(), c.state) << c.what;
        EXPECT_EQ(parser.status(), c.status) << c.what;
        EXPECT_EQ(parser.body(), c.body) << c.what;
        EXPECT_EQ(parser.keepAlive(), c.keepAlive) << c.what;
    }
}

TEST(Http1ResponseParserTest, AHeadThatNeverEndsFails) {
    Http1ResponseParser parser;
    parser.feed("HTTP/1.1 200 OK\r\n");
    // The status line takes 17 bytes, so the filler brings the head to kMaxHeadBytes + 17 without
    // the blank line that would end it. feed() returns the state it reached, which is checked
    // directly.
    EXPECT_EQ(parser.feed(QByteArray(Http1ResponseParser::kMaxHeadBytes, 'x')), State::failed);
    Http1ResponseParser extra;
    // One byte is announced and two arrive: "a" completes the body and "b" is left over. Surplus
    // bytes don't spoil the answer, they are reported by hasTrailingBytes().
    extra.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab");
    EXPECT_EQ(extra.state(), State::complete);
    EXPECT_TRUE(extra.hasTrailingBytes());
}

TEST(Http1ResponseParserTest, ABodyOverTheCapFails) {
    const QByteArray tooLong = QByteArray::number(Http1ResponseParser::kMaxBodyBytes + 1);
    // Chunk sizes are written in hexadecimal, so the same number as above needs base 16 here.
    const QByteArray chunkTooLong = QByteArray::number(Http1ResponseParser::kMaxBodyBytes + 1, 16);
    const QByteArray oneMiB(1024 * 1024, 'x');
    struct Case {
        const char *what;
        QByteArray head;
        // Null where the head alone must fail: a size announced above the cap is refused before a
        // byte of the body arrives. The lambdas capture nothing, which lets them convert to this
        // plain function pointer, and so they get the block as an argument.
        QByteArray (*piece)(const QByteArray &);  // each of 17 pieces after the head
    };
    const Case cases[] = {
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: " + tooLong + "\r\n\r\n", nullptr},
        {"announced chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkTooLong + "\r\n", nullptr},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         [](const QByteArray &mib) { return "100000\r\n" + mib + "\r\n"; }},
        {"until close", "HTTP/1.1 200 OK\r\n\r\n", [](const QByteArray &mib) { return mib; }},
    };
    for (const Case &c : cases) {
        Http1ResponseParser parser;
        parser.feed(c.head);
        // Sixteen pieces of 1 MiB may fit the 16 MiB named in the error, and the seventeenth goes
        // over. The size line "100000" is 1048576 in hexadecimal, exactly one piece.
        for (int i = 0; c.piece && i < 17 && parser.state() != State::failed; ++i) {
            parser.feed(c.piece(oneMiB));
        }
        EXPECT_EQ(parser.state(), State::failed) << c.what;
        EXPECT_TRUE(parser.error().contains(QStringLiteral("larger than 16 MiB"))) << c.what;
        // Holds after the failure too: the piece that went over must not have been added beyond
        // the cap.
        EXPECT_LE(parser.body().size(), Http1ResponseParser::kMaxBodyBytes) << c.what;
    }
}

// A bound of the caller's own: a body of exactly that size is read, one
// byte more fails, however the body is framed.
TEST(Http1ResponseParserTest, ABodyOverTheCallersBoundFails) {
    constexpr qsizetype bound = 64 * 1024;
    // The chunked form puts the last byte into a chunk of its own. For 65537 bytes the first chunk
    // is 10000 in hexadecimal, exactly the bound, so it's the sum of the chunks that goes over and
    // not one chunk's size.
    const auto framings = [](const QByteArray &body) {
        return QList<std::pair<const char *, QByteArray>>{
            {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body},
            {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(body.size() - 1, 16) +
                            "\r\n" + body.first(body.size() - 1) + "\r\n1\r\n" + body.last(1) + "\r\n0\r\n\r\n"},
            {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body},
        };
    };
    for (const auto &[what, answer] : framings(QByteArray(bound, 'x'))) {
        Http1ResponseParser parser(false, bound);
        parser.feed(answer);
        // The first two framings are complete before this call and must stay so. The third has no
        // declared end and completes here.
        EXPECT_EQ(parser.finish(), State::complete) << what;
        EXPECT_EQ(parser.body().size(), bound) << what;
    }
    for (const auto &[what, answer] : framings(QByteArray(bound + 1, 'x'))) {
        Http1ResponseParser parser(false, bound);
        parser.feed(answer);
        parser.finish();
        EXPECT_EQ(parser.state(), State::failed) << what;
        // The size in the text comes from the caller's bound, 65536 / 1024 = 64, and not from the
        // built-in cap.
        EXPECT_EQ(parser.error(), QStringLiteral("the answer body is larger than 64 KiB")) << what;
    }
}

TEST(Http1ResponseParserTest, ManySmallChunksArrivingAtOnce) {
    // Each pass adds six bytes to the answer, a size line, one digit and a CR LF. The digits run
    // from 0 to 9 and start again, so a lost or doubled chunk shifts the body against the expected
    // one.
    QByteArray answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QByteArray expected;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray piece = QByteArray::number(i % 10);
        answer += "1\r\n" + piece + "\r\n";
        expected += piece;
    }
    answer += "0\r\n\r\nHTTP/1.1";  // and the start of a second answer
    Http1ResponseParser parser;
    // The answer has 47 + 20000 * 6 + 13 = 120060 bytes, so the first part has 60031. That cut
    // falls between the CR and the LF of a size line, which the second call has to pick up.
    parser.feed(answer.left(answer.size() / 2 + 1));
    EXPECT_EQ(parser.feed(answer.mid(answer.size() / 2 + 1)), State::complete);
    EXPECT_EQ(parser.body(), expected);
    EXPECT_TRUE(parser.hasTrailingBytes());
}

TEST(Http1ResponseParserTest, HeadsOfEveryShape) {
    struct Case {
        QByteArray answer;
        State state;
        int status;
        bool keepAlive;
        // Left empty in the rows that don't fail, where error() must be empty as well.
        QString error;
    };
    // The first text is for a line that opens as HTTP/1 but has no three-digit code after it, as
    // with 1000. The second is for a line that doesn't open so, which includes "HTTP/1.1" with
    // nothing behind it.
    const QString badStatus = QStringLiteral("the answer has no valid status code");
    const QString notHttp = QStringLiteral("the answer is not an HTTP/1 response");
    // Each answer is fed in one piece and finish() isn't called, so the row "chunked, gzip" stays
    // in the body state. A repeated Content-Length passes when both values agree and fails when
    // they differ. Names match whole and in any case, so X-Content-Length: 9 doesn't count.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh: 2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length :  2 \r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 \t200 OK\r\nContent-Length: 2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok", State::failed, 0, false, badStatus},
        {"HTTP/1.1 200\r\nContent-Length: +2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", State::failed, 200, false,
         QStringLiteral("the answer has an invalid Content-Length")},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", State::complete, 200, true, {}},
        // Chunked only as the last coding: read to the end of the connection.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nok", State::body, 200, false, {}},
        {"HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", State::complete, 200, false, {}},
        {"HTTP/1.0 200 OK\r\nCONNECTION: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\nContent-Length: 2\r\n\r\nok", State::complete, 200, false, {}},
        {"HTTP/1.1 200 OK\r\n: 5\r\nX-Content-Length: 9\r\nno colon\r\nContent-Length: 2\r\n\r\nok", State::complete, 200,
         true, {}},
        // A CR LF CR LF ends the head even after a pair of bare line feeds.
        {"HTTP/1.1 200 OK\nX-Note: 1\n\nContent-Length: 2\r\n\r\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\n\r\n\nok", State::complete, 200, true, {}},
        {"HTTP/1.1 1000 Too big\r\n\r\n", State::failed, 0, false, badStatus},
        {"HTTP/2 200\r\n\r\n", State::failed, 0, false, notHttp},
        {"HTTP/1.1\r\n\r\n", State::failed, 0, false, notHttp},
    };
    for (const Case &c : cases) {
        Http1ResponseParser parser;
        parser.feed(c.answer);
        EXPECT_EQ(parser.state(), c.state) << c.answer.toStdString();
        EXPECT_EQ(parser.status(), c.status) << c.answer.toStdString();
        EXPECT_EQ(parser.keepAlive(), c.keepAlive) << c.answer.toStdString();
        EXPECT_EQ(parser.error(), c.error) << c.answer.toStdString();
        // The rows that don't fail carry the same two bytes, so one comparison serves them. It
        // also covers the body still being read.
        if (c.state != State::failed) {
            EXPECT_EQ(parser.body(), "ok") << c.answer.toStdString();
        }
    }
}
