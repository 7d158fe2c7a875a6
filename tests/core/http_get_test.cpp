#include "core/http_get.h"

#include "core/errors.h"
#include "support/endless_http_server.h"
#include "support/clock_driving.h"
#include "support/fake_peers.h"
#include "support/gzip_bomb.h"
#include "support/http_fixture_server.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// Runs one request to its end and gives the text of a NetworkError. A request that succeeds gives
// "HTTP 200" or the like instead, so a failure that did not happen shows up in the comparison.
// Other exception types pass through to the test.
QString failureOf(const QUrl &url, HttpGetOptions options = {}) {
    try {
        const HttpResponse response = test::runTask(httpGet(url, std::move(options)));
        return "HTTP " + QString::number(response.status);
    } catch (const NetworkError &error) {
        return errorText(error);
    }
}

// Address and options are taken by value, so the coroutine holds its own copies while it is
// suspended. The response is a reference: it must outlive the task, and it stays empty when
// httpGet throws.
QCoro::Task<void> fetchInto(QUrl url, HttpGetOptions options, std::optional<HttpResponse> &response) {
    response = co_await httpGet(std::move(url), std::move(options));
}

// An exception_ptr can be looked into only by throwing it again. The pointer must not be null, as
// rethrowing a null one is undefined; the caller checks that first.
QString textOf(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return errorText(failure);
    }
}

} // namespace

TEST(HttpGetTest, AnEndlessAnswerStopsAtItsBoundInEveryFramingWhileTheEventLoopIsBusy) {
    // The event loop is held while the answer streams, as a busy loop would
    // be: meanwhile the client may take in no more than its read buffer and
    // what the sockets' kernel buffers hold; then the bound stops it.
    constexpr qint64 bound = 4 * 1024 * 1024;
    // Slack for what the buffers take in beyond the bound: the server has to stay below 4 + 32 =
    // 36 MiB sent.
    constexpr qint64 allowance = 32 * 1024 * 1024;
    const QString tooLarge = QStringLiteral("The answer of 127.0.0.1 is larger than 4 MiB, so it was not accepted.");
    using Framing = test::EndlessHttpServer::Framing;
    // A 200 past the bound is an error, in memory or to a file, while a 404 or 500 with an endless
    // body still comes back as its status.
    struct Case {
        const char *what;
        int status;
        Framing framing;
        bool toFile;
        QString outcome;
    } cases[] = {
        {"chunked document", 200, Framing::chunked, false, tooLarge},
        {"document ended by the connection", 200, Framing::untilClose, false, tooLarge},
        {"chunked download", 200, Framing::chunked, true, tooLarge},
        {"chunked refusal", 404, Framing::chunked, false, QStringLiteral("HTTP 404")},
        {"refusal ended by the connection", 500, Framing::untilClose, false, QStringLiteral("HTTP 500")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::EndlessHttpServer server({c.status, c.framing});
        QTemporaryDir dir;
        HttpGetOptions options;
        options.clock = std::make_shared<ManualClock>(); // no time-out ends it
        options.maximumBodyBytes = bound;
        if (c.toFile) {
            options.bodyFile = dir.filePath(QStringLiteral("download"));
        }
        std::optional<HttpResponse> response;
        const std::exception_ptr error =
            test::failureWithLoopHeld(fetchInto(server.url("/doc"), options, response), server, bound + 2 * allowance);
        // The response is read only when there is no error, which is when fetchInto has filled it.
        EXPECT_EQ(error ? textOf(error) : "HTTP " + QString::number(response->status), c.outcome);
        EXPECT_LT(server.bytesSent(), bound + allowance);
        if (c.toFile) {
            EXPECT_LE(QFileInfo(options.bodyFile).size(), bound);
        }
    }
}

TEST(HttpGetTest, ACompressedAnswerIsRefusedAtItsHead) {
    // Only the stored form is asked for, so nothing is decoded: an answer
    // that comes compressed all the same (here one that would expand to
    // 2 GiB) is refused as soon as its head arrives, with or without a
    // length, in memory or to a file; a plain one is read as before.
    test::HttpFixtureServer server;
    // 2LL makes the product 64 bits wide: 2,147,483,648 is one more than a 32-bit int holds.
    const QByteArray bomb = test::gzipOfZeros(2LL * 1024 * 1024 * 1024);
    const QString refused = QStringLiteral("The answer of 127.0.0.1 came compressed (gzip) although an uncompressed "
                                           "one was asked for, so it was not accepted.");
    // The tiny gzip body shows that the refusal does not hang on size, and "GZip " with its
    // capitals and trailing space must give the same text as "gzip".
    struct Case {
        const char *what;
        QByteArray encoding;
        bool withoutLength;
        bool toFile;
        QByteArray body;
        QString outcome;
    } cases[] = {
        {"release document", "gzip", false, false, bomb, refused},
        {"release document without a length", "gzip", true, false, bomb, refused},
        {"download", "gzip", false, true, bomb, refused},
        {"download without a length", "GZip ", true, true, bomb, refused},
        {"small compressed document", "gzip", false, false, test::gzipOfZeros(1), refused},
        {"plain document", "identity", false, false, "{\"ok\":true}", QStringLiteral("HTTP 200 {\"ok\":true}")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::HttpFixtureServer::Response answer;
        answer.body = c.body;
        answer.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", c.encoding}};
        answer.withoutLength = c.withoutLength;
        // The same path is routed again on each turn, so the newest answer has to replace the one
        // before.
        server.route("/doc", answer);
        QTemporaryDir dir;
        HttpGetOptions options;
        options.clock = std::make_shared<ManualClock>(); // no time-out ends it
        options.maximumBodyBytes = 4 * 1024 * 1024;
        if (c.toFile) {
            options.bodyFile = dir.filePath(QStringLiteral("download"));
        }
        test::PendingTask<HttpResponse> pending(httpGet(server.url("/doc"), options));
        ASSERT_TRUE(test::waitUntil([&] { return pending.done(); }));
        QString outcome;
        try {
            const HttpResponse response = pending.result();
            outcome = "HTTP " + QString::number(response.status) + " " + QString::fromUtf8(response.body);
        } catch (const std::exception &error) {
            outcome = errorText(error);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(server.requests().last().header("accept-encoding"), "identity");
        if (c.toFile) {
            // size() is 0 for an empty file and also for one that does not exist, so both pass; a
            // single stored byte does not.
            EXPECT_EQ(QFileInfo(options.bodyFile).size(), 0);
        }
    }
}

TEST(HttpGetTest, FollowsChainsOfRedirects) {
    // Each hop is its own answer: relative and absolute targets, every
    // redirect status, up to the limit and not one further.
    test::HttpFixtureServer server;
    server.redirect("/start", "/hop1", 301);
    server.redirect("/hop1", server.url("/hop2").toString(), 302);
    // Without a leading slash the target is resolved against the current address: "hop3" seen from
    // /hop2 becomes /hop3.
    server.redirect("/hop2", "hop3", 303);
    server.redirect("/hop3", "/hop4", 307);
    server.redirect("/hop4", "/document", 308);
    server.route("/document", test::HttpFixtureServer::json("{\"ok\": true}"));
    const HttpResponse response = test::runTask(httpGet(server.url("/start"), {}));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"ok\": true}");
    EXPECT_EQ(response.finalUrl, server.url("/document"));
    for (const char *path : {"/start", "/hop1", "/hop2", "/hop3", "/hop4", "/document"}) {
        EXPECT_EQ(server.requestCount(path), 1) << path;
    }

    // Twelve redirects, /chain0 to /chain11, lead to the document at /chain12, so a limit of 12
    // just suffices and 11 is one short.
    for (int hop = 0; hop < 12; ++hop) {
        server.redirect("/chain" + QString::number(hop), "/chain" + QString::number(hop + 1));
    }
    server.route("/chain12", test::HttpFixtureServer::json("{}"));
    HttpGetOptions limited;
    limited.maximumRedirects = 12;
    EXPECT_EQ(test::runTask(httpGet(server.url("/chain0"), limited)).status, 200);
    limited.maximumRedirects = 11;
    EXPECT_EQ(failureOf(server.url("/chain0"), limited), "Too many redirects from 127.0.0.1.");

    server.redirect("/loop", "/loop");
    EXPECT_EQ(failureOf(server.url("/loop")), "Too many redirects from 127.0.0.1.");
    EXPECT_EQ(server.requestCount("/loop"), 11); // the first request and ten redirects
}

TEST(HttpGetTest, AFailureAfterARedirectIsNotTakenForItsStatus) {
    test::HttpFixtureServer server;
    const test::ClosedLoopbackPort closed;
    const QString nowhere = "http://127.0.0.1:" + QString::number(closed.port()) + "/x";
    server.redirect("/moved", nowhere);
    // Had the redirect's own status been taken for the result, failureOf would give a text
    // starting with "HTTP ".
    const QString failure = failureOf(server.url("/moved"));
    EXPECT_TRUE(failure.startsWith("Could not reach 127.0.0.1: ")) << failure.toStdString();
}
