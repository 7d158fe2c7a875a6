/*
 * Exercises the admin HTTP client against small loopback servers: replies, failures, time limits
 * and closing. Where time plays no part, test::runTask drives one request to its end. Otherwise
 * startGet launches the request, the test pumps events until a server has seen it, then moves a
 * ManualClock or closes the client and reads the shared Outcome. That order matters, because a
 * clock moved too early would count against another step of the request.
 */
#include "core/background_task.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/tunnel_admin_http_client.h"
#include "support/http_fixture_server.h"
#include "support/test_support.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::HttpFixtureServer;

namespace {

// Shared by the running request and the test. done turns true last, after the response or the
// error text is stored, so a test that has seen it may read the other fields.
struct Outcome {
    bool done = false;
    std::optional<TunnelAdminResponse> response;
    QString error;
    bool timedOut = false;
};

// Starts a request without waiting, so a test can move the clock meanwhile.
std::shared_ptr<Outcome> startGet(TunnelAdminHttpClient &client, const QUrl &url) {
    // Shared ownership lets the coroutine store its result even if the caller has dropped its
    // copy. The client is captured by reference and must outlive the request.
    auto outcome = std::make_shared<Outcome>();
    fireAndForgetCall(
        [&client, url, outcome]() -> QCoro::Task<void> {
            // Handlers are tried in order, so the timeout one stands first; behind the
            // std::exception one it would miss any timeout derived from that class.
            try {
                outcome->response = co_await client.get(url);
            } catch (const TimeoutError &error) {
                outcome->timedOut = true;
                outcome->error = error.text();
            } catch (const std::exception &error) {
                outcome->error = errorText(error);
            }
            outcome->done = true;
        },
        QStringLiteral("test request"));
    return outcome;
}

HttpFixtureServer::Response answer(int status, const QByteArray &body) {
    HttpFixtureServer::Response response;
    response.status = status;
    response.body = body;
    return response;
}

HttpFixtureServer::Response hanging() {
    HttpFixtureServer::Response response;
    response.hang = true;
    return response;
}

// A server that reads a request and then answers only when told: first the
// status line and headers, never the whole body.
class StallingServer {
public:
    StallingServer() {
        _server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // A request may arrive in pieces, so bytes are gathered until requested()
                    // finds the blank line that ends the headers.
                    _request += socket->readAll();
                    _socket = socket;
                });
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/slow").arg(_server.serverPort())); }
    bool requested() const { return _request.contains("\r\n\r\n"); }
    // Call it after requested() is true, because _socket is null until bytes have arrived. The
    // head promises 100 bytes and 7 follow, so the client is left waiting for 93 more.
    void sendHead() { _socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"); }

private:
    QTcpServer _server;
    QByteArray _request;
    QTcpSocket *_socket = nullptr;
};

} // namespace

TEST(NormalizeTunnelAdminBaseUrlTest, FormsTheBaseAddress) {
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral(" 127.0.0.1:18123 "), QStringLiteral("http://127.0.0.1:18123")},
        {QStringLiteral("127.0.0.1:18123///"), QStringLiteral("http://127.0.0.1:18123")},
        {QStringLiteral("HTTP://127.0.0.1:1/"), QStringLiteral("HTTP://127.0.0.1:1")},
        {QStringLiteral("https://host:2"), QStringLiteral("https://host:2")},
    };
    for (const auto &[address, base] : cases) {
        EXPECT_EQ(normalizeTunnelAdminBaseUrl(address), base) << address.toStdString();
    }
}

// An error status is a result and does not throw: the 503 with an empty body and the 404 for a
// path without a route come back as ordinary responses.
TEST(TunnelAdminHttpClientTest, ReadsTheBodyOfEveryStatus) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/readyz"), answer(200, "ready"));
    server.route(QStringLiteral("/down"), answer(503, ""));
    server.route(QStringLiteral("/thai"), answer(200, "สวัสดี ok"));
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
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the body cannot
    // be decoded and the request must fail.
    server.route(QStringLiteral("/bad"), answer(200, "ready \xC3\x28"));
    TunnelAdminHttpClient client;
    EXPECT_THROW(test::runTask(client.get(server.url(QStringLiteral("/bad")))), TunnelAdminRequestError);

    // The probe is given a free port and stops listening when the block ends, so the request below
    // finds nobody there.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    EXPECT_THROW(test::runTask(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/readyz").arg(closedPort)))),
                 TunnelAdminRequestError);
}

TEST(TunnelAdminHttpClientTest, EachStepHasItsOwnLimitOnTheInjectedClock) {
    StallingServer server;
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);

    auto outcome = startGet(client, server.url());
    ASSERT_TRUE(test::waitUntil([&] { return server.requested(); }));
    test::pumpEvents(50ms);
    clock->advance(1500ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);

    // The head arrives late; the body step starts its own 2 s from here, so
    // 3.5 s in total is still within the limits.
    server.sendHead();
    // The head must be taken in while the clock stands at 1500 ms. Were the clock moved first,
    // 1500 + 1999 = 3499 ms would fall on the wait for the head and pass its 2000 ms limit.
    test::pumpEvents(100ms);
    clock->advance(1999ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);
    // 1999 + 1 ms reaches the body limit exactly, which already counts as timed out.
    clock->advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->timedOut);
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("reading the response body"))) << outcome->error.toStdString();
}

TEST(TunnelAdminHttpClientTest, AServerThatNeverAnswersTimesOutWaitingForTheResponse) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/slow"), hanging());
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, server.url(QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    test::pumpEvents(50ms);
    // One millisecond short of the limit nothing may happen. The next one ends the wait, and the
    // error text names this step instead of the body step.
    clock->advance(1999ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->timedOut);
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("waiting for the response"))) << outcome->error.toStdString();
}

TEST(TunnelAdminHttpClientTest, NeverGoesThroughAProxy) {
    HttpFixtureServer server;
    server.route(QStringLiteral("/readyz"), answer(200, "ready"));
    // The application proxy is shared by the whole process, so it must be put back before an
    // assertion can leave the test. That is also why an exception from the request is swallowed:
    // the empty response fails the check after the restore.
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    // A proxy that refuses everything: a request through it would fail.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
    TunnelAdminHttpClient client;
    std::optional<TunnelAdminResponse> response;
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
    server.route(QStringLiteral("/slow"), hanging());
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, server.url(QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    // The clock has not moved, so the request ends through close() and not through a limit, and
    // timedOut stays false.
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
