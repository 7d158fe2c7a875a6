#include "core/background_task.h"
#include "core/clock.h"
#include "core/errors.h"
#include "services/tunnel_admin_http_client.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

#include <QNetworkProxy>
#include <QTcpServer>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;

namespace {

struct Outcome {
    bool done = false;
    std::optional<TunnelAdminResponse> response;
    QString error;
    bool timedOut = false;
};

// Starts a request without waiting, so a test can move the clock meanwhile.
std::shared_ptr<Outcome> startGet(TunnelAdminHttpClient &client, const QString &url) {
    auto outcome = std::make_shared<Outcome>();
    fireAndForgetCall(
        [&client, url, outcome]() -> QCoro::Task<void> {
            try {
                outcome->response = co_await client.get(QUrl(url));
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

QString urlOf(const ScriptedHttpServer &server, const QString &path) {
    return QStringLiteral("http://") + server.address() + path;
}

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

TEST(TunnelAdminHttpClientTest, ReadsTheBodyOfEveryStatusAndChunkedBodies) {
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/readyz"), 200, QByteArray("ready"));
    server.setReply(QStringLiteral("/down"), 503, QByteArray());
    server.setReply(QStringLiteral("/thai"), ScriptedHttpServer::Reply{200, QByteArray("สวัสดี ok"), ScriptedHttpServer::Behaviour::answer, true});
    TunnelAdminHttpClient client;

    const TunnelAdminResponse ready = test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/readyz")))));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, QStringLiteral("ready"));
    const TunnelAdminResponse down = test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/down")))));
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.body, QString());
    const TunnelAdminResponse missing = test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/nothing")))));
    EXPECT_EQ(missing.status, 404);
    const TunnelAdminResponse thai = test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/thai")))));
    EXPECT_EQ(thai.body, QStringLiteral("สวัสดี ok"));
    // Idle connections are kept for the next request to the same tunnel.
    EXPECT_EQ(server.connectionCount(), 1);
}

TEST(TunnelAdminHttpClientTest, MalformedUtf8AndRefusedConnectionsFail) {
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/bad"), 200, QByteArray("ready \xC3\x28"));
    TunnelAdminHttpClient client;
    EXPECT_THROW(test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/bad"))))), TunnelAdminRequestError);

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
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/slow"), ScriptedHttpServer::Reply{200, {}, ScriptedHttpServer::Behaviour::silent});
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);

    auto outcome = startGet(client, urlOf(server, QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    test::pumpEvents(50ms);
    clock->advance(1500ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);

    // The head arrives late; the body step starts its own 2 s from here, so
    // 3.5 s in total is still within the limits.
    server.releaseHeldHeads();
    test::pumpEvents(100ms);
    clock->advance(1999ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(outcome->done);
    clock->advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->timedOut);
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("reading the response body"))) << outcome->error.toStdString();
}

TEST(TunnelAdminHttpClientTest, AServerThatNeverAnswersTimesOutWaitingForTheResponse) {
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/slow"), ScriptedHttpServer::Reply{200, {}, ScriptedHttpServer::Behaviour::silent});
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, urlOf(server, QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    test::pumpEvents(50ms);
    clock->advance(2000ms);
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->timedOut);
    EXPECT_TRUE(outcome->error.contains(QStringLiteral("waiting for the response"))) << outcome->error.toStdString();
}

TEST(TunnelAdminHttpClientTest, NeverGoesThroughAProxy) {
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/readyz"), 200, QByteArray("ready"));
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    // A proxy that refuses everything: a request through it would fail.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
    TunnelAdminHttpClient client;
    std::optional<TunnelAdminResponse> response;
    try {
        response = test::runTask(client.get(QUrl(urlOf(server, QStringLiteral("/readyz")))));
    } catch (...) {
    }
    QNetworkProxy::setApplicationProxy(previous);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, QStringLiteral("ready"));
}

TEST(TunnelAdminHttpClientTest, CloseFailsRequestsInFlightAndLaterOnesAtOnce) {
    ScriptedHttpServer server;
    server.setReply(QStringLiteral("/slow"), ScriptedHttpServer::Reply{200, {}, ScriptedHttpServer::Behaviour::silent});
    auto clock = std::make_shared<ManualClock>();
    TunnelAdminHttpClient client(clock);
    auto outcome = startGet(client, urlOf(server, QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount(QStringLiteral("/slow")) == 1; }));
    client.close();
    ASSERT_TRUE(test::waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->timedOut);
    EXPECT_FALSE(outcome->response.has_value());

    auto later = startGet(client, urlOf(server, QStringLiteral("/slow")));
    ASSERT_TRUE(test::waitUntil([&] { return later->done; }));
    EXPECT_FALSE(later->response.has_value());
    EXPECT_EQ(server.requestCount(QStringLiteral("/slow")), 1);
}
