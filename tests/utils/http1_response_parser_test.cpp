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
        parser.feed(QByteArray(1, byte));
    }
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
        int status;
        QByteArray body;
        bool keepAlive;
    };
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
    EXPECT_EQ(parser.feed(QByteArray(Http1ResponseParser::kMaxHeadBytes, 'x')), State::failed);
    Http1ResponseParser extra;
    extra.feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nab");
    EXPECT_EQ(extra.state(), State::complete);
    EXPECT_TRUE(extra.hasTrailingBytes());
}
