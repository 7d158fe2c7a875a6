/*
 * Drives the tunnel admin HTTP client over loopback sockets, with the test scripting the peer and,
 * where limits matter, the time. A typical test starts a request, waits until the server has seen
 * it, then sends bytes or moves a ManualClock, and checks the result, the error text or the number
 * of connections the client keeps. The raw server runs on the test's own event loop, so neither
 * side makes progress unless the test pumps events. The order matters: moving the clock before the
 * client has handled what was sent would charge the time to the wrong step of the request.
 */
#include "core/background_task.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/tunnels/ai_presence_detector.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_control_plane_probe.h"
#include "services/tunnels/tunnel_health_probe.h"
#include "support/endless_http_server.h"
#include "support/fake_peers.h"
#include "support/fixture_responses.h"
#include "support/test_support.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::HttpFixtureServer;

namespace {

// What became of one request, written by the coroutine in startGet and read by the test. After
// done is set, either response holds a value or error says why there is none; timedOut separates
// an expired limit from other failures.
struct Outcome {
    bool done = false;
    std::optional<TunnelAdminResponse> response;
    QString error;
    bool timedOut = false;
};

// Starts a request without waiting, so a test can move the clock meanwhile.
std::shared_ptr<Outcome> startGet(TunnelAdminHttpClient &client, const QUrl &url) {
    // Shared between the caller and the coroutine, so the result has somewhere to go even when the
    // request ends after the caller has dropped its copy.
    auto outcome = std::make_shared<Outcome>();
    fireAndForgetCall(
        [&client, url, outcome]() -> QCoro::Task<void> {
            // The client is captured by reference and so must outlive the request, while the
            // address and the outcome are held by value. Failures are turned into fields here
            // because nobody awaits this task and could catch them.
            try {
                outcome->response = co_await client.get(url);
            } catch (const TimeoutError &error) {
                outcome->timedOut = true;
                outcome->error = error.text();
            } catch (const std::exception &error) {
                outcome->error = errorText(error);
            }
            // Set last, so a test that sees done can read the other fields at once.
            outcome->done = true;
        },
        QStringLiteral("test request"));
    return outcome;
}



// A raw HTTP server: each request on a connection gets the bytes the script
// gives for it (none: the request stalls until the test sends them), so
// kept connections, framings and stalls can be driven byte by byte.
class RawHttpServer {
public:
    using Script = std::function<QByteArray(int requestNumber)>;
    // Port 0 lets the system pick a free port, so servers in one run do not collide; url() and
    // port() report the one chosen. Without a script each request stalls until the test calls
    // send().
    explicit RawHttpServer(Script script = {}) : _script(std::move(script)) {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            // One newConnection signal may stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++_connections;
                // Each connection has its own buffer that lives across readyRead signals, since a
                // request head may arrive in pieces.
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    *buffer += socket->readAll();
                    // Handles several heads that arrive in one read. The requests are GETs without
                    // a body, so whatever follows the blank line is the start of the next request.
                    while (buffer->contains("\r\n\r\n")) {
                        // Kept without the closing blank line, and therefore also without the line
                        // break of the last header: "GET / HTTP/1.1\r\nHost: h\r\n\r\n" is stored
                        // as "GET / HTTP/1.1\r\nHost: h". Exact comparisons of heads depend on
                        // this.
                        _heads.append(buffer->left(buffer->indexOf("\r\n\r\n")));
                        buffer->remove(0, buffer->indexOf("\r\n\r\n") + 4);
                        // Counted over all connections and before the script runs, so the script
                        // sees 1 for the first request even if a later one comes in on a new
                        // connection.
                        ++_requests;
                        _last = socket;
                        const QByteArray answer = _script ? _script(_requests) : QByteArray();
                        if (answer == "CLOSE") {
                            socket->disconnectFromHost();
                        } else if (!answer.isEmpty()) {
                            socket->write(answer);
                        }
                    }
                });
            }
        });
    }
    QUrl url(const QString &path = QStringLiteral("/x")) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()) + path);
    }
    int port() const { return _server.serverPort(); }
    int requests() const { return _requests; }
    int connections() const { return _connections; }
    // The head of each request received, in order.
    const QList<QByteArray> &heads() const { return _heads; }
    // Writes to the connection that last delivered a full request, so a request must have arrived
    // before this is called. With several connections open, only that last one is reached.
    void send(const QByteArray &bytes) { _last->write(bytes); }
    // Sends at once, before the event loop runs again.
    void sendNow(const QByteArray &bytes) {
        _last->write(bytes);
        // A plain write only queues the bytes until the event loop runs; the flush hands them to
        // the system now, so they can be waiting at the client before it handles another event.
        _last->flush();
    }
    void closeLast() { _last->disconnectFromHost(); }

private:
    QTcpServer _server;
    Script _script;
    int _requests = 0;
    int _connections = 0;
    QList<QByteArray> _heads;
    // Clears itself when the socket is deleted, so it does not dangle after a connection has gone.
    QPointer<QTcpSocket> _last;
};

// The request is still waiting 1 ms before the limit and has timed out in
// the named step at it.
void expectTimeoutAfter(ManualClock &clock, const Outcome &outcome, std::chrono::milliseconds limit,
                        const QString &step) {
    // With a limit of 2000 ms the clock first moves 1999 ms, and 20 ms of real event handling give
    // a limit that fires early the chance to show. The last millisecond must then end the request.
    // The limit counts from the clock's position at the call, so the step under test must have
    // begun there.
    clock.advance(limit - std::chrono::milliseconds(1));
    test::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_FALSE(outcome.done);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::waitUntil([&] { return outcome.done; }));
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_TRUE(outcome.error.contains(step)) << outcome.error.toStdString();
}

// The announced length lets the client find the end of the body without the connection closing,
// which is what makes the connection reusable. For "ok" the head says Content-Length: 2.
QByteArray keptAnswer(const QByteArray &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

TEST(NormalizeTunnelAdminBaseUrlTest, FormsTheBaseAddress) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(" 127.0.0.1:18123 "), QStringLiteral("http://127.0.0.1:18123")},
        {QStringLiteral("127.0.0.1:18123///"), QStringLiteral("http://127.0.0.1:18123")},
        {QStringLiteral("HTTP://127.0.0.1:1/"), QStringLiteral("HTTP://127.0.0.1:1")},
        {QStringLiteral("https://host:2"), QStringLiteral("https://host:2")},
        // Every address of this machine is reached through loopback.
        {QStringLiteral("0.0.0.0:18123"), QStringLiteral("http://127.0.0.1:18123")},
        {QStringLiteral("http://[::]:18123/"), QStringLiteral("http://[::1]:18123")},
        {QStringLiteral("0.0.0.0"), QStringLiteral("http://127.0.0.1")},
    };
    for (const auto &[address, base] : cases) {
        EXPECT_EQ(normalizeTunnelAdminBaseUrl(address), base) << address.toStdString();
    }
}

// An HTTP status is an answer, not a failure: 503 with an empty body and 404 for an unknown path
// both come back as responses, without an exception. Callers must look at the status themselves.
// The Thai text shows that multi-byte UTF-8 is decoded whole.
TEST(TunnelAdminHttpClientTest, ReadsTheBodyOfEveryStatus) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/readyz"), test::answer(200, "ready"));
    server.route(QStringLiteral("/down"), test::answer(503, ""));
    server.route(QStringLiteral("/thai"), test::answer(200, "สวัสดี ok"));
    TunnelAdminHttpClient client;

    const TunnelAdminResponse ready = test::runTask(client.get(server.url(QStringLiteral("/readyz"))));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, QStringLiteral("ready"));
    const TunnelAdminResponse down = test::runTask(client.get(server.url(QStringLiteral("/down"))));
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, QString());
    EXPECT_EQ(test::runTask(client.get(server.url(QStringLiteral("/nothing")))).status, 404);
    EXPECT_EQ(test::runTask(client.get(server.url(QStringLiteral("/thai")))).body, QStringLiteral("สวัสดี ok"));
    EXPECT_EQ(client.requestsInFlight(), 0);
}

TEST(TunnelAdminHttpClientTest, MalformedUtf8AndRefusedConnectionsFail) {
    HttpFixtureServer server;
    // C3 opens a two-byte UTF-8 sequence, but 28 is "(" and not a continuation byte. The request
    // must fail as a whole rather than return text with a replacement character in it.
    server.route(QStringLiteral("/bad"), test::answer(200, "ready \xC3\x28"));
    TunnelAdminHttpClient client;
    EXPECT_THROW(test::runTask(client.get(server.url(QStringLiteral("/bad")))), TunnelAdminRequestError);

    // Nothing listens on this port, so the connection is refused. Callers get the same error type
    // as for a bad body and need only one handler.
    const test::ClosedLoopbackPort closed;
    EXPECT_THROW(test::runTask(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/readyz").arg(closed.port())))),
                 TunnelAdminRequestError);
}

TEST(TunnelAdminHttpClientTest, EachStepHasItsOwnLimitOnTheInjectedClock) {
    RawHttpServer server;
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);

    auto outcome = startGet(client, server.url());
    ASSERT_TRUE(test::waitUntil([&] { return server.requests() == 1; }));
    // The server having the request does not mean that the client has finished handling the send.
    // Pumping lets it reach the waiting step before the clock moves.
    test::pumpEvents(50ms);
    clock->advance(1500ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);

    // The head arrives late; the body step starts its own 2 s from here, so
    // 3.5 s in total is still within the limits.
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    // Only 7 of the 100 announced bytes were sent, so the body stays incomplete. The client must
    // read the head while the clock still stands at 1500 ms; otherwise the body step would not
    // begin there and the count to 3500 ms would be off.
    test::pumpEvents(100ms);
    expectTimeoutAfter(*clock, *outcome, 2000ms, QStringLiteral("reading the response body"));
}

// The counterpart to the stalled body: here not even a head arrives, so the same 2 s limit must
// name the waiting step in its message.
TEST(TunnelAdminHttpClientTest, AServerThatNeverAnswersTimesOutWaitingForTheResponse) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/slow"), test::hanging());
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, server.url(QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    test::pumpEvents(50ms);
    expectTimeoutAfter(*clock, *outcome, 2000ms, QStringLiteral("waiting for the response"));
}

TEST(TunnelAdminHttpClientTest, NeverGoesThroughAProxy) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/readyz"), test::answer(200, "ready"));
    // The application proxy is global to the process, so the old one is kept and put back before
    // the first assertion can leave the test.
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    // A proxy that refuses everything: a request through it would fail.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
    TunnelAdminHttpClient client;
    std::optional<TunnelAdminResponse> response;
    // An exception is swallowed here so that the proxy is restored in that case too. The failure
    // is not lost: response stays empty and the assertion below reports it.
    try {
        response = test::runTask(client.get(server.url(QStringLiteral("/readyz"))));
    } catch (...) {
    }
    QNetworkProxy::setApplicationProxy(previous);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, QStringLiteral("ready"));
}

TEST(TunnelAdminHttpClientTest, CloseFailsRequestsInFlightAndLaterOnesAtOnce) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/slow"), test::hanging());
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, server.url(QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    // The clock does not move in this test, so only close() can end the hanging request. It must
    // end as an ordinary failure, not as a timeout.
    client.close();
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->timedOut);
    EXPECT_FALSE(outcome->response.has_value());

    auto later = startGet(client, server.url(QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return later->done; }));
    EXPECT_FALSE(later->response.has_value());
    // Still 1: the request made after close() failed without reaching the server.
    EXPECT_EQ(server.requestCount(QStringLiteral("/slow")), 1);
}

// The server numbers its answers, so the body tells which request it belongs to. Two answers over
// one connection prove reuse.
TEST(TunnelAdminHttpClientTest, KeepsConnectionsAndSendsAgainWhenAKeptOneWasClosed) {
    RawHttpServer server([](int n) { return keptAnswer("answer " + QByteArray::number(n)); });
    TunnelAdminHttpClient client;
    EXPECT_EQ(test::runTask(client.get(server.url())).body, QStringLiteral("answer 1"));
    EXPECT_EQ(test::runTask(client.get(server.url())).body, QStringLiteral("answer 2"));
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 1);

    // The tunnel closes the kept connection: the next request goes out again
    // on a new one.
    server.closeLast();
    // Gives the closing of the connection time to reach the client before the next request.
    test::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(test::runTask(client.get(server.url())).body, QStringLiteral("answer 3"));
    EXPECT_EQ(server.connections(), 2);
}

// An idle connection is still counted at 19999 ms and gone at 20000 ms. No events are pumped
// between moving the clock and asking, so the count must be right as soon as the time has passed.
TEST(TunnelAdminHttpClientTest, IdleConnectionsCloseAfter20SecondsOnTheClock) {
    RawHttpServer server([](int) { return keptAnswer("ok"); });
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    // The answer itself does not matter; the request is made to leave one idle connection behind.
    test::runTask(client.get(server.url()));
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 1);
    clock->advance(std::chrono::milliseconds(19999));
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 1);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 0);
}

// Nine requests run against a limit of eight connections, and none is answered, so no connection
// becomes free. The last one has to queue inside the client, where its limit runs on as well.
TEST(TunnelAdminHttpClientTest, AtMostEightConnectionsToOneTunnel) {
    RawHttpServer server;  // never answers
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 9; ++i) {
        outcomes.push_back(startGet(client, server.url()));
    }
    ASSERT_TRUE(test::waitUntil([&] { return server.requests() == 8; }));
    // Time for a ninth connection to show up if the client wrongly opened one; the wait above ends
    // as soon as eight requests are in.
    test::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(server.requests(), 8);
    EXPECT_EQ(server.connections(), 8);
    // The ninth waits for a connection: its opening step times out.
    clock->advance(std::chrono::milliseconds(2000));
    ASSERT_TRUE(test::waitUntil([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto &o) { return o->done; }); }));
    EXPECT_TRUE(outcomes.back()->error.contains(QStringLiteral("opening the request"))) << outcomes.back()->error.toStdString();
    // One move of 2000 ms ends both kinds: the first eight were sent and lacked an answer, while
    // the ninth never got a connection. The step named in the error tells them apart.
    EXPECT_TRUE(outcomes.front()->error.contains(QStringLiteral("waiting for the response")));
}

TEST(TunnelAdminHttpClientTest, ReadsChunkedAndCloseDelimitedBodies) {
    // The chunked body is "ready" (5 bytes) plus " ok" (3 bytes), ended by the chunk of size 0;
    // the extension ";x=y" after the size must be ignored. The second answer announces no length,
    // so only the closing of the connection marks its end.
    const QByteArray answers[] = {
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nready\r\n3;x=y\r\n ok\r\n0\r\n\r\n",
        "HTTP/1.0 503 Service Unavailable\r\n\r\nnot ready",
    };
    int index = 0;
    RawHttpServer server([&](int) {
        const QByteArray answer = answers[index++];
        return answer;
    });
    TunnelAdminHttpClient client;
    const TunnelAdminResponse chunked = test::runTask(client.get(server.url()));
    EXPECT_EQ(chunked.body, QStringLiteral("ready ok"));
    bool closeDelimited = false;
    // Started without waiting for it, because the test itself has to close the connection before
    // this request can finish.
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            const TunnelAdminResponse response = co_await client.get(server.url());
            closeDelimited = response.status == 503 && response.body == QStringLiteral("not ready");
        },
        QStringLiteral("close-delimited"));
    ASSERT_TRUE(test::waitUntil([&] { return server.requests() == 2; }));
    test::pumpEvents(std::chrono::milliseconds(20));
    server.closeLast();
    ASSERT_TRUE(test::waitUntil([&] { return closeDelimited; }));
}

// The answer gives no Content-Length, so the client cannot refuse it from the head and must count
// while reading. No options are passed, which makes 16 MiB the default bound.
TEST(TunnelAdminHttpClientTest, AHugeBodyFailsInsteadOfFillingMemory) {
    // A peer that never stops sending: 17 MiB before any time limit passes.
    RawHttpServer server([](int) { return QByteArray("HTTP/1.1 200 OK\r\n\r\n") + QByteArray(17 * 1024 * 1024, 'x'); });
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, server.url());
    // The clock never moves, so no step can time out; the real bound only
    // keeps a broken client from hanging the test. Moving 16 MiB through
    // one event loop takes a while on a loaded machine.
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }, 120s));
    EXPECT_FALSE(outcome->timedOut);
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("larger than 16 MiB"))) << outcome->error.toStdString();
    // The rest of the body may still be on its way, so this connection must not be kept for
    // another request.
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 0);
}

// With no end to the answer and a clock that stands still, only the size bound can stop the
// request. It must hold with and without chunks, and for a 503 as well as a 200.
TEST(TunnelAdminHttpClientTest, AnEndlessAnswerStopsAtItsBoundInEveryFramingWhileTheEventLoopIsBusy) {
    using Framing = test::EndlessHttpServer::Framing;
    constexpr qint64 allowance = 32 * 1024 * 1024;
    for (const auto &[status, framing] :
         {std::pair(200, Framing::chunked), std::pair(200, Framing::untilClose), std::pair(503, Framing::chunked)}) {
        SCOPED_TRACE(status);
        test::EndlessHttpServer server({status, framing});
        TunnelAdminHttpClient client(std::make_shared<ManualClock>());
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = TunnelHealthProbe::kReadinessBodyBytes;
        const std::exception_ptr error =
            test::failureWithLoopHeld(client.get(server.url("/readyz"), options), server, 2 * allowance);
        // Must come before the rethrow, since rethrowing a null exception pointer is undefined.
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const TunnelAdminRequestError &failure) {
            EXPECT_TRUE(failure.text().contains(QLatin1String("larger than 64 KiB"))) << failure.text().toStdString();
        }
        // Limits what the server managed to send: 64 KiB plus 32 MiB, or 33,619,968 bytes. A
        // client that reported the error but went on draining the socket would exceed it.
        EXPECT_LT(server.bytesSent(), TunnelHealthProbe::kReadinessBodyBytes + allowance);
    }
}

// Each endpoint's answers have a bound of their own: an answer of exactly
// that size is read, one byte more fails the request and its connection.
TEST(TunnelAdminHttpClientTest, EachEndpointsBoundRefusesABodyOneByteOver) {
    const struct {
        // Only labels the trace; the requests below all go to the server's default path, and the
        // bound is passed in through the options.
        const char *endpoint;
        qint64 bound;
        const char *refusal;
    } endpoints[] = {
        {"/readyz", TunnelHealthProbe::kReadinessBodyBytes, "larger than 64 KiB"},
        {"/api/status", TunnelControlPlaneProbe::kStatusBodyBytes, "larger than 256 KiB"},
        {"/metrics", TunnelControlPlaneProbe::kMetricsBodyBytes, "larger than 1 MiB"},
        {"/api/logs", AiPresenceDetector::kEventLogBodyBytes, "larger than 1 MiB"},
    };
    for (const auto &endpoint : endpoints) {
        SCOPED_TRACE(endpoint.endpoint);
        // The script reads this through a reference, so changing it below alters the next answer
        // without a new server. For the first row the sizes are 65536, which is read, and 65537,
        // which is refused.
        qint64 size = endpoint.bound;
        RawHttpServer server([&size](int) {
            return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n" + QByteArray(size, 'x');
        });
        TunnelAdminHttpClient client;
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = endpoint.bound;
        EXPECT_EQ(test::runTask(client.get(server.url(), options)).body.size(), endpoint.bound);
        size = endpoint.bound + 1;
        try {
            test::runTask(client.get(server.url(), options));
            // Reached only if the oversized body was accepted without an exception.
            ADD_FAILURE() << "read";
        } catch (const TunnelAdminRequestError &error) {
            EXPECT_TRUE(error.text().contains(QLatin1String(endpoint.refusal))) << error.text().toStdString();
        }
        EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 0);
    }
}

// The stray bytes form a complete, valid answer. On a reused connection they would be taken for
// the reply to the next request, and each later reply would be one behind.
TEST(TunnelAdminHttpClientTest, AKeptConnectionWithUnreadBytesIsNotReused) {
    RawHttpServer server([](int n) { return keptAnswer("answer " + QByteArray::number(n)); });
    TunnelAdminHttpClient client;
    EXPECT_EQ(test::runTask(client.get(server.url())).body, QStringLiteral("answer 1"));
    // The tunnel sends more than it announced, and the next request goes out
    // before the event loop has seen those bytes.
    server.sendNow(keptAnswer("stray"));
    // No events are pumped before this call, so the client has to look for waiting bytes itself
    // when it picks a connection. Reading "answer 2" and not "stray" shows that it opened a new
    // one.
    EXPECT_EQ(test::runTask(client.get(server.url())).body, QStringLiteral("answer 2"));
    EXPECT_EQ(server.connections(), 2);
}

TEST(TunnelAdminHttpClientTest, EndpointAddressesAreTheBaseFollowedByThePath) {
    TunnelAdminHttpClient client;
    const std::pair<QString, const char *> cases[] = {
        {QStringLiteral("http://127.0.0.1:18123"), "/readyz"},
        {QStringLiteral("http://127.0.0.1:18123"), "/metrics"},
        {QStringLiteral("http://127.0.0.1:18124"), "/readyz"},
        {QStringLiteral("http://[::1]:18123/base"), "/api/logs"},
        {QStringLiteral("http://localhost:18123"), "/status?q=a b"},
    };
    // Asked twice each: a kept address is the one first parsed.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[base, path] : cases) {
            const QUrl url = client.endpointUrl(base, QLatin1StringView(path));
            EXPECT_EQ(url, QUrl(base + QLatin1StringView(path))) << base.toStdString() << path;
        }
    }
    // Many more tunnels than are ever observed at once: still right.
    for (int port = 20000; port < 20200; ++port) {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        EXPECT_EQ(client.endpointUrl(base, QLatin1StringView("/readyz")).port(), port);
    }
}

// Compares whole heads byte for byte, so the order and spelling of headers count too. Adding or
// moving a default header in the client means changing these cases.
TEST(TunnelAdminHttpClientTest, RequestHeadsOnTheWire) {
    RawHttpServer server([](int) { return keptAnswer("ok"); });
    TunnelAdminHttpClient client;
    const QString origin = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.port()) + "\r\n";
    TunnelAdminRequestOptions closing;
    closing.keepAlive = false;
    // The lower-case "accept" must replace the default value in its usual place, under the
    // client's own spelling. The other two headers are appended after User-Agent in the order
    // given here.
    closing.headers = {{"X-One", "1"}, {"accept", "text/plain"}, {"X-Two", "two words"}};
    struct Case {
        QString address;
        TunnelAdminRequestOptions options;
        QByteArray head;
    };
    // An address without a path is requested as "/". The é becomes its two UTF-8 bytes, %C3%A9,
    // and the blank becomes %20. The %2F must stay encoded, as a plain slash would split the path
    // segment in two.
    const Case cases[] = {
        {origin + QStringLiteral("/readyz"), {},
         "GET /readyz HTTP/1.1\r\n" + host + "Accept: */*\r\nConnection: keep-alive\r\nUser-Agent: Vendrel"},
        {origin, {}, "GET / HTTP/1.1\r\n" + host + "Accept: */*\r\nConnection: keep-alive\r\nUser-Agent: Vendrel"},
        {origin + QStringLiteral("/caf\u00e9/a%2Fb?q=a b&r=1"), {},
         "GET /caf%C3%A9/a%2Fb?q=a%20b&r=1 HTTP/1.1\r\n" + host +
             "Accept: */*\r\nConnection: keep-alive\r\nUser-Agent: Vendrel"},
        {origin + QStringLiteral("/mcp"), closing,
         "GET /mcp HTTP/1.1\r\n" + host +
             "Accept: text/plain\r\nConnection: close\r\nUser-Agent: Vendrel\r\nX-One: 1\r\nX-Two: two words"},
    };
    for (const Case &c : cases) {
        // One more head than before means that the request was sent once and not repeated.
        const qsizetype before = server.heads().size();
        EXPECT_EQ(test::runTask(client.get(QUrl(c.address), c.options)).body, QStringLiteral("ok"));
        ASSERT_EQ(server.heads().size(), before + 1) << c.address.toStdString();
        EXPECT_EQ(server.heads().last(), c.head) << c.address.toStdString();
    }
}

TEST(TunnelAdminHttpClientTest, ARequestMayAskToCloseReplaceAcceptAndEndAtTheHead) {
    // The first answer's body never arrives in full; the second is whole.
    RawHttpServer server([](int n) -> QByteArray {
        // Announces 100 bytes but sends 4, so a request that waited for the body could not
        // succeed. Returning the 404 proves that headOnly ends at the head.
        if (n == 1) {
            return "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npart";
        }
        return keptAnswer("{\"error\":\"Missing session ID\"}");
    });
    TunnelAdminHttpClient client;
    // Lower-cases the head because header names ignore case, and trims the carriage return that
    // splitting at the line feed leaves behind. The index starts at 0, whereas the script counts
    // requests from 1.
    const auto lines = [&server](int request) {
        QList<QByteArray> lines;
        for (const QByteArray &line : server.heads().at(request).toLower().split('\n')) {
            lines.append(line.trimmed());
        }
        return lines;
    };

    TunnelAdminRequestOptions headOnly;
    headOnly.keepAlive = false;
    headOnly.headOnly = true;
    const TunnelAdminResponse head = test::runTask(client.get(server.url(QStringLiteral("/")), headOnly));
    EXPECT_EQ(head.status, 404);
    EXPECT_TRUE(head.body.isEmpty());
    ASSERT_EQ(server.heads().size(), 1);
    EXPECT_TRUE(lines(0).contains("connection: close"));
    // The unread body would run into the next answer, so a request that ends at the head cannot
    // leave its connection for reuse.
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 0);

    TunnelAdminRequestOptions accept;
    accept.keepAlive = false;
    accept.headers = {{"Accept", "application/json, text/event-stream"}, {"X-Probe", "1"}};
    const TunnelAdminResponse full = test::runTask(client.get(server.url(QStringLiteral("/mcp")), accept));
    EXPECT_EQ(full.body, QStringLiteral("{\"error\":\"Missing session ID\"}"));
    ASSERT_EQ(server.heads().size(), 2);
    const QList<QByteArray> second = lines(1);
    // Exactly one Accept line: the caller's value takes the place of the default and is not added
    // beside it.
    EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const QByteArray &line) { return line.startsWith("accept:"); }),
              1);
    EXPECT_TRUE(second.contains("accept: application/json, text/event-stream"));
    EXPECT_TRUE(second.contains("x-probe: 1"));
    EXPECT_TRUE(second.contains("connection: close"));
    // Neither connection is kept: each request opened its own.
    EXPECT_EQ(client.connectionCount(QStringLiteral("127.0.0.1"), server.port()), 0);
    EXPECT_EQ(server.connections(), 2);
}
