#include "services/usage/token_usage_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "support/clock_driving.h"
#include "support/endless_http_server.h"
#include "support/error_capture.h"
#include "support/fake_platform_api.h"
#include "support/gzip_bomb.h"
#include "support/test_support.h"
#include "support/warning_capture.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <limits>
#include <memory>

using namespace vendrel;
using namespace vendrel::test;

namespace {

using Response = HttpFixtureServer::Response;

Response withStatus(int status, const QByteArray &body) {
    Response response;
    response.status = status;
    response.body = body;
    return response;
}

QCoro::Task<bool> ended(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

QList<std::tuple<QDate, int, qint64>> syncedPointsOf(const TokenUsageSnapshot &snapshot) {
    QList<std::tuple<QDate, int, qint64>> points;
    for (const TokenUsageBucketPoint &point : snapshot.buckets()) {
        points.append({point.day().date(), point.slot(), point.estimatedTokens()});
    }
    return points;
}

class TokenUsageSyncFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(appData.dataRoot())); }

    std::unique_ptr<TokenUsageService> makeService(const QString &baseUrl) {
        auto service = std::make_unique<TokenUsageService>(baseUrl, AppPaths(appData.dataRoot()), clock);
        service->bindCached("inst_1");
        return service;
    }
    std::unique_ptr<TokenUsageService> makeService() { return makeService(api.baseUrl()); }
    QString cachePath() const { return appData.dataRoot() + "/token-usage.json"; }
    void writeCache(const QByteArray &bytes) const { writeAll(cachePath(), bytes); }
    Json cacheJson() const { return parseJson(readAll(cachePath())); }
    QString stampAgo(std::chrono::minutes ago) const {
        return clock->now().addSecs(-60 * ago.count()).toUTC().toString(Qt::ISODateWithMs);
    }
    TokenUsageSnapshot record(TokenUsageService &service, QMap<QString, qint64> figures) {
        return runTask(service.recordSessionUsage(std::move(figures)));
    }
    void waitForSync(TokenUsageService &service) {
        ASSERT_TRUE(waitUntil([&] { return !service.isSyncInFlight(); }));
    }
    // A large answer fetched after this installation recorded its own
    // usage: the own usage stays, and what was kept fits the file that the
    // next start reads back.
    TokenUsageSnapshot refreshBesideLocalUsage(TokenUsageService &service, const QByteArray &answer) {
        record(service, {{"Local", 50}});
        api.answerHistory(HttpFixtureServer::json(answer));
        const TokenUsageSnapshot fetched = runTask(service.refreshFromServer());
        EXPECT_EQ(fetched.estimatedTokensByProfile().value("local"), 50);
        expectTheNextStartReadsBack(fetched);
        return fetched;
    }
    // What a refresh kept fits the file, and the next start reads it back.
    void expectTheNextStartReadsBack(const TokenUsageSnapshot &fetched) {
        EXPECT_LE(QFileInfo(cachePath()).size(), 1024 * 1024);
        TokenUsageService next(api.baseUrl(), AppPaths(appData.dataRoot()), clock);
        const TokenUsageSnapshot read = next.bindCached("inst_1");
        EXPECT_EQ(read.estimatedTokensByProfile(), fetched.estimatedTokensByProfile());
        EXPECT_EQ(read.totalEstimatedTokens(), fetched.totalEstimatedTokens());
        EXPECT_EQ(syncedPointsOf(read), syncedPointsOf(fetched));
    }
    TemporaryAppData appData;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(QDateTime(QDate(2026, 1, 15), QTime(12, 0)));
    FakePlatformApi api;
};

} // namespace

TEST(TokenUsageAddressTest, BaseAddressComesFromTheBuildTheEnvironmentOrTheDefault) {
    struct Case {
        QString build, environment, fallback, expected;
    };
    const QList<Case> cases{
        {"", "https://usage.example//", "https://default.example", "https://usage.example"},
        {"  https://built.example/ ", "https://usage.example", "", "https://built.example"},
        {"", "   ", "https://default.example/", "https://default.example"},
        {"", " https://usage.example/api ", "", "https://usage.example/api"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.environment.toStdString());
        EXPECT_EQ(TokenUsageService::platformApiBaseUrlFrom(c.build, c.environment, c.fallback), c.expected);
    }
    // A plain build has neither a build value nor a default: the variable
    // decides, and without it nothing is configured.
    {
        ScopedEnvironment variable("HALVANE_PLATFORM_API_URL", "  https://usage.example// ");
        EXPECT_EQ(TokenUsageService::platformApiBaseUrl(), "https://usage.example");
    }
    ScopedEnvironment blank("HALVANE_PLATFORM_API_URL", "   ");
    EXPECT_EQ(TokenUsageService::platformApiBaseUrl(), "");
}

TEST(TokenUsageAddressTest, OnlyHttpsOrLoopbackAddressesAreConfigured) {
    struct Case {
        QString given, base;
        bool configured;
    };
    const QList<Case> cases{
        {" https://usage.example/api/// ", "https://usage.example/api", true},
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123", true},
        {"http://localhost:8123/", "http://localhost:8123", true},
        {"http://usage.example", "http://usage.example", false},
        {"ftp://usage.example", "ftp://usage.example", false},
        // Judged on the host a standard parser reads, written the one way
        // that parser writes it.
        {"http://usage.example\\@127.0.0.1:8123", "http://usage.example\\@127.0.0.1:8123", false},
        {"http://usage.example@127.0.0.1:8123", "http://usage.example@127.0.0.1:8123", false},
        {"http://@127.0.0.1:8123", "http://@127.0.0.1:8123", false},
        {"https://me:secret@usage.example", "https://me:secret@usage.example", false},
        {"http://127.1:8123", "http://127.1:8123", false},
        {"http://0x7f.0.0.1:8123", "http://0x7f.0.0.1:8123", false},
        {"http://2130706433:8123", "http://2130706433:8123", false},
        {"http://127.000.000.001:8123", "http://127.000.000.001:8123", false},
        {"http://[0:0::1]:8123", "http://[0:0::1]:8123", false},
        {"http://[::1]:8123/api", "http://[::1]:8123/api", true},
        {"http://LOCALHOST:8123", "http://LOCALHOST:8123", true},
        {"http://localhost.:8123", "http://localhost.:8123", false},
        {"   ", "", false},
    };
    TemporaryAppData appData;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given.toStdString());
        TokenUsageService service(c.given, AppPaths(appData.dataRoot()));
        EXPECT_EQ(service.apiBaseUrl(), c.base);
        EXPECT_EQ(service.isConfigured(), c.configured);
    }
}

TEST_F(TokenUsageSyncFixture, TheFirstRecordingSendsExactlyWhatChanged) {
    auto service = makeService();
    record(*service, {{" Alpha ", 1200}});
    // No sync yet, in this run or before: the recording starts one at once.
    EXPECT_TRUE(service->isSyncInFlight());
    waitForSync(*service);

    ASSERT_EQ(api.requests().size(), 1);
    const FakePlatformApi::Request &request = api.requests().first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/apps/vendrel/installations/inst_1/token-usage/sync");
    EXPECT_EQ(request.query, "");
    EXPECT_EQ(request.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("connection").toLower(), "keep-alive");
    EXPECT_EQ(request.header("authorization"), "");
    EXPECT_EQ(request.header("cookie"), "");
    EXPECT_EQ(request.body, R"({"p":[["alpha",1200]],"b":[["2026-01-15",4,1200]]})");

    EXPECT_TRUE(service->dirtyProfileKeys().isEmpty());
    EXPECT_TRUE(service->dirtyBucketKeys().isEmpty());
    EXPECT_EQ(service->pendingTokenDelta(), 0);
    EXPECT_EQ(service->lastSyncAt(), clock->now());
    const Json stored = cacheJson();
    EXPECT_EQ(stored["pendingTokenDelta"], 0);
    EXPECT_EQ(stored["dirtyProfileKeys"], Json::array());
    const QString stamp = jsonText(stored["lastSyncAt"]);
    EXPECT_EQ(stamp, clock->now().toUTC().toString(Qt::ISODateWithMs));
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)").match(stamp).hasMatch())
        << stamp.toStdString();
    EXPECT_EQ(stored["lastRemoteRefreshAt"], nullptr);

    // Nothing dirty: syncNow asks nothing.
    runTask(service->syncNow());
    EXPECT_EQ(api.requests().size(), 1);
}

TEST_F(TokenUsageSyncFixture, SyncsAreDueAfterTenMinutesOrAMinuteWhileAMillionTokensWait) {
    // The last sync 5 minutes ago, 999,998 tokens waiting.
    writeCache(QByteArray(R"({"installationId":"inst_1","totalsByProfile":{"alpha":999998},)"
                          R"("dirtyProfileKeys":["alpha"],"pendingTokenDelta":999998,"lastSyncAt":")") +
               stampAgo(std::chrono::minutes(5)).toUtf8() + "\"}");
    auto service = makeService();
    record(*service, {{"alpha", 1}});
    EXPECT_EQ(service->pendingTokenDelta(), 999999);
    EXPECT_FALSE(service->isSyncInFlight());
    record(*service, {{"alpha", 2}}); // 1,000,000 waiting
    EXPECT_TRUE(service->isSyncInFlight());
    waitForSync(*service);
    EXPECT_EQ(api.syncRequests().size(), 1);

    // A failed sync changes nothing and sets the next one 10 minutes off.
    api.answerSync(withStatus(503, R"({"message":"Maintenance"})"));
    clock->advance(std::chrono::minutes(10));
    record(*service, {{"alpha", 3}});
    waitForSync(*service);
    EXPECT_EQ(api.syncRequests().size(), 2);
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    EXPECT_EQ(service->pendingTokenDelta(), 1);
    clock->advance(std::chrono::minutes(9));
    record(*service, {{"alpha", 4}});
    EXPECT_FALSE(service->isSyncInFlight());
    clock->advance(std::chrono::minutes(1));
    api.answerSync(HttpFixtureServer::json("{}"));
    record(*service, {{"alpha", 5}});
    EXPECT_TRUE(service->isSyncInFlight());
    waitForSync(*service);
    EXPECT_EQ(api.syncRequests().size(), 3);
    EXPECT_EQ(service->pendingTokenDelta(), 0);
}

TEST_F(TokenUsageSyncFixture, AStoredLastSyncInTheFutureDoesNotHoldSyncingOff) {
    // The clock was set back a day since the last sync.
    writeCache(QByteArray(R"({"installationId":"inst_1","lastSyncAt":")") +
               clock->now().addDays(1).toUTC().toString(Qt::ISODateWithMs).toUtf8() + "\"}");
    auto service = makeService();
    record(*service, {{"alpha", 5}});
    EXPECT_TRUE(service->isSyncInFlight());
    waitForSync(*service);
    EXPECT_EQ(api.syncRequests().size(), 1);
}

TEST_F(TokenUsageSyncFixture, AValueThatGrewDuringTheRequestStaysDirty) {
    Response slow = HttpFixtureServer::json("{}");
    slow.delayMs = 300;
    api.answerSync(slow);
    auto service = makeService();
    record(*service, {{"alpha", 1200}});
    ASSERT_TRUE(waitUntil([&] { return api.syncRequests().size() == 1; }));
    record(*service, {{"alpha", 1250}, {"beta", 7}}); // not due: a sync was just attempted
    // A second caller waits for the running sync instead of sending again.
    runTask(service->syncNow());
    EXPECT_FALSE(service->isSyncInFlight());
    EXPECT_EQ(api.syncRequests().size(), 1);
    EXPECT_EQ(api.syncRequests().first().body, R"({"p":[["alpha",1200]],"b":[["2026-01-15",4,1200]]})");
    EXPECT_EQ(service->dirtyProfileKeys(), (QStringList{"alpha", "beta"}));
    EXPECT_EQ(service->dirtyBucketKeys(), QStringList{"2026-01-15|4"});
    EXPECT_EQ(service->pendingTokenDelta(), 0);

    api.answerSync(HttpFixtureServer::json("{}"));
    runTask(service->syncNow());
    EXPECT_EQ(api.syncRequests().last().body,
              R"({"p":[["alpha",1250],["beta",7]],"b":[["2026-01-15",4,1257]]})");
    EXPECT_TRUE(service->dirtyProfileKeys().isEmpty());
}

TEST_F(TokenUsageSyncFixture, UnsendableBucketKeysStayDirtyAndAreNeverSent) {
    writeCache(R"({"installationId":"inst_1","totalsByProfile":{"alpha":3},"bucketByDate":{"2026-01-15":[1]},)"
               R"("dirtyProfileKeys":["ghost"],"dirtyBucketKeys":["2026-01-15|8","2026-01-14|2","|3","2026-01-15|x"]})");
    auto service = makeService();
    // Nothing usable: no request, nothing changes.
    runTask(service->syncNow());
    EXPECT_TRUE(api.requests().isEmpty());
    EXPECT_FALSE(service->lastSyncAt().has_value());
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"ghost"});

    // That attempt counts: the next one is due 10 minutes later.
    clock->advance(std::chrono::minutes(10));
    record(*service, {{"alpha", 2}});
    waitForSync(*service);
    ASSERT_EQ(api.syncRequests().size(), 1);
    EXPECT_EQ(api.syncRequests().first().body, R"({"p":[["alpha",5]],"b":[["2026-01-15",4,2]]})");
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"ghost"});
    EXPECT_EQ(service->dirtyBucketKeys(), (QStringList{"2026-01-15|8", "2026-01-14|2", "|3", "2026-01-15|x"}));
}

TEST_F(TokenUsageSyncFixture, RefreshMergesTheLargerValuesAtMostEveryTwelveHours) {
    writeCache(R"({"installationId":"inst_1","totalsByProfile":{"alpha":1000,"beta":5},)"
               R"("displayNameByProfile":{"alpha":"Alpha"},"bucketByDate":{"2026-01-15":[20,0,0,0,9]},)"
               R"("dirtyProfileKeys":["alpha"],"pendingTokenDelta":12})");
    api.answerHistory(HttpFixtureServer::json(
        R"({"p":[["ALPHA",900],["gamma",-5],[" Delta ",40],["short"],[7,3],["huge",1e30],)"
        R"(["huger",18446744073709551615]],)"
        R"("b":[["2026-01-15",[50,1.9,null,2e300,4]],[" 2026-01-14 ",[0,0,3]],["bad",[1]],["2026-01-13","x"],)"
        R"(["2023-01-01",[9]]],)"
        R"("profiles":[{"profileName":" Beta ","totalEstimatedTokens":70},{"profileName":"  "},)"
        R"({"profileName":"Alpha","totalEstimatedTokens":10},{"totalEstimatedTokens":8}]})"));
    auto service = makeService();
    const TokenUsageSnapshot snapshot = runTask(service->refreshFromServer());

    ASSERT_EQ(api.requests().size(), 1);
    const FakePlatformApi::Request &request = api.requests().first();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/api/v1/apps/vendrel/installations/inst_1/token-usage");
    EXPECT_EQ(request.query, "days=370&compact=1");
    EXPECT_EQ(request.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_TRUE(request.body.isEmpty());

    EXPECT_EQ(snapshot.estimatedTokensByProfile(),
              (QMap<QString, qint64>{{"alpha", 1000}, {"beta", 70}, {"delta", 40}, {"7", 3}}));
    EXPECT_EQ(service->slotsOf("2026-01-15"), (TokenUsageService::Slots{50, 1, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(service->slotsOf("2026-01-14"), (TokenUsageService::Slots{0, 0, 3, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(service->slotsOf("2023-01-01").has_value()); // pruned at once
    // A merge marks nothing dirty and leaves the pending count alone.
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    EXPECT_TRUE(service->dirtyBucketKeys().isEmpty());
    EXPECT_EQ(service->pendingTokenDelta(), 12);
    EXPECT_EQ(service->lastRemoteRefreshAt(), clock->now());
    const Json stored = cacheJson();
    EXPECT_EQ(stored["displayNameByProfile"],
              Json::parse(R"({"alpha":"Alpha","delta":"delta","7":"7","beta":"Beta"})"));
    EXPECT_TRUE(stored["lastRemoteRefreshAt"].is_string());

    // Within 12 hours, also after a restart, nothing is asked.
    clock->advance(std::chrono::hours(11));
    auto restarted = makeService();
    EXPECT_EQ(runTask(restarted->refreshFromServer()).totalEstimatedTokens(), snapshot.totalEstimatedTokens());
    EXPECT_EQ(api.requests().size(), 1);
    clock->advance(std::chrono::hours(1));
    runTask(restarted->refreshFromServer());
    EXPECT_EQ(api.requests().size(), 2);
}

TEST_F(TokenUsageSyncFixture, AFetchedHistoryStaysWithinItsDaysAndSurvivesRestarts) {
    // Today is 15 January 2026: the 16th is the last day taken; a flood of
    // days far ahead or long past is never kept.
    QByteArray rows = R"([["2026-01-16",[7]],["2026-01-17",[8]],["2027-06-01",[9]],["9999-12-31",[1]])";
    for (int day = 0; day < 3000; ++day) {
        rows += ",[\"" + TokenUsageService::_dateKey(QDate(2030, 1, 1).addDays(day)).toUtf8() + "\",[1,2,3]]";
        rows += ",[\"" + TokenUsageService::_dateKey(QDate(2010, 1, 1).addDays(day)).toUtf8() + "\",[4]]";
    }
    rows += "]";
    api.answerHistory(HttpFixtureServer::json(R"({"p":[],"b":)" + rows + "}"));
    auto service = makeService();
    const TokenUsageSnapshot snapshot = runTask(service->refreshFromServer());
    EXPECT_EQ(syncedPointsOf(snapshot), (QList<std::tuple<QDate, int, qint64>>{{QDate(2026, 1, 16), 0, 7}}));
    EXPECT_EQ(cacheJson()["bucketByDate"], Json::parse(R"({"2026-01-16":[7,0,0,0,0,0,0,0]})"));

    // A later start reads the same small history.
    clock->advance(std::chrono::hours(1));
    auto restarted = makeService();
    EXPECT_EQ(syncedPointsOf(restarted->snapshot()), syncedPointsOf(snapshot));
}

TEST_F(TokenUsageSyncFixture, AMergeStopsAtAValueThatIsNoNumber) {
    api.answerHistory(HttpFixtureServer::json(R"({"p":[["alpha",40],["beta","many"],["gamma",5]]})"));
    auto service = makeService();
    const QString error = errorOf([&] { runTask(service->refreshFromServer()); });
    EXPECT_TRUE(error.contains("where a number belongs")) << error.toStdString();
    EXPECT_EQ(service->snapshot().estimatedTokensByProfile(), (QMap<QString, qint64>{{"alpha", 40}}));
    EXPECT_FALSE(service->lastRemoteRefreshAt().has_value());
    EXPECT_FALSE(QFileInfo::exists(cachePath()));
}

TEST_F(TokenUsageSyncFixture, RefusedAndMalformedAnswersRaiseClearErrors) {
    struct Case {
        const char *name;
        Response response;
        QString error;
    };
    Response cutShort = HttpFixtureServer::json(R"({"p":[["alpha",5]]})");
    cutShort.drop = true;
    Response redirect = withStatus(302, "");
    redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("https://elsewhere.example/")));
    const QList<Case> cases{
        {"a message", withStatus(503, R"({"message":"Down for maintenance","error":"x"})"), "Down for maintenance"},
        {"an error", withStatus(503, R"({"error":"unavailable"})"), "unavailable"},
        {"an empty body", withStatus(503, ""), "Token usage API returned HTTP 503."},
        {"a blank body", withStatus(500, "  \n "), "Token usage API returned HTTP 500."},
        {"an object without either", withStatus(400, R"({"message":"  "})"), R"({"message":"  "})"},
        {"JSON that is no object", withStatus(404, R"("no such installation")"), R"("no such installation")"},
        {"a redirect is not followed", redirect, "Token usage API returned HTTP 302."},
        {"not JSON, whatever the status", withStatus(502, "<html>Bad gateway</html>"), "Invalid JSON at byte"},
        {"a number too large to read", HttpFixtureServer::json(R"({"p":[["a",1e400]]})"),
         "Invalid JSON: a number is too large to read."},
        {"not UTF-8", withStatus(200, "{\"p\":[[\"\xff\",1]]}"), "is not valid UTF-8 text."},
        {"no answer at all", cutShort, "Could not reach 127.0.0.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api.answerHistory(c.response);
        auto service = makeService();
        const QString error = errorOf([&] { runTask(service->refreshFromServer()); });
        EXPECT_TRUE(error == c.error || error.contains(c.error)) << error.toStdString();
        EXPECT_FALSE(service->lastRemoteRefreshAt().has_value());
        EXPECT_FALSE(QFileInfo::exists(cachePath()));
    }
    // A 2xx answer that is no object counts as an empty one.
    api.answerHistory(HttpFixtureServer::json("[1,2]"));
    auto service = makeService();
    EXPECT_EQ(runTask(service->refreshFromServer()).totalEstimatedTokens(), 0);
    EXPECT_TRUE(service->lastRemoteRefreshAt().has_value());
}

TEST_F(TokenUsageSyncFixture, AFailedSyncKeepsEverythingForTheNextOne) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    auto service = makeService(base);
    runTask(service->recordSessionUsage({{"alpha", 9}}));
    waitForSync(*service);
    const QString error = errorOf([&] { runTask(service->syncNow()); });
    EXPECT_TRUE(error.startsWith("Could not reach 127.0.0.1")) << error.toStdString();
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    EXPECT_EQ(service->pendingTokenDelta(), 9);
    EXPECT_FALSE(service->lastSyncAt().has_value());
}

TEST_F(TokenUsageSyncFixture, ARefusedAnswerFailsTheSyncAndIsSaidOnceUntilASyncSucceeds) {
    // An answer refused by its size, its encoding or its time is a failed
    // sync like any other: the first failure is logged, the tries after it
    // are not, and a sync that succeeds takes it back.
    Response tooLarge = HttpFixtureServer::json(QByteArray(1024 * 1024 + 1, ' '));
    tooLarge.withoutLength = true;
    Response compressed = HttpFixtureServer::json(gzipOfZeros(1));
    compressed.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    Response hang;
    hang.hang = true;
    struct Case {
        const char *name;
        Response response;
        QString error;
    };
    const QList<Case> cases{
        {"too large", tooLarge, "The answer of 127.0.0.1 is larger than 1 MiB, so it was not accepted."},
        {"compressed", compressed,
         "The answer of 127.0.0.1 came compressed (gzip) although an uncompressed one was asked for, so it was "
         "not accepted."},
        {"no answer in time", hang, "Token usage service timed out."},
        {"refused by the server", withStatus(503, R"({"message":"Maintenance"})"), "Maintenance"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformApi refusing;
        refusing.answerSync(c.response);
        // Usage waits; the last sync was too recent for a recording to start one.
        writeCache(QByteArray(R"({"installationId":"inst_1","totalsByProfile":{"alpha":9},)"
                              R"("dirtyProfileKeys":["alpha"],"pendingTokenDelta":9,"lastSyncAt":")") +
                   stampAgo(std::chrono::minutes(5)).toUtf8() + "\"}");
        auto service = makeService(refusing.baseUrl());
        int changes = 0;
        service->setSyncFailureHandler([&] { ++changes; });
        const WarningCapture log("vendrel.tokenusage");
        // A sync asked for; the clock runs on only once it reached the server.
        const auto sync = [&]() -> QString {
            const qsizetype sent = refusing.syncRequests().size();
            PendingTask<bool> pending(ended(service->syncNow()));
            if (!driveUntil(
                    *clock, [&] { return pending.done(); }, std::chrono::milliseconds(250),
                    std::chrono::milliseconds(20000), [&] { return refusing.syncRequests().size() > sent; })) {
                return QStringLiteral("(still running)");
            }
            return pending.error() ? errorText(pending.error()) : QStringLiteral("(no error)");
        };
        EXPECT_EQ(sync(), c.error);
        EXPECT_EQ(sync(), c.error);
        EXPECT_EQ(refusing.syncRequests().size(), 2);
        EXPECT_EQ(log.warnings(), QStringList{"Token usage sync failed: " + c.error});
        EXPECT_EQ(service->syncFailure(), c.error);
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});

        refusing.answerSync(HttpFixtureServer::json("{}"));
        EXPECT_EQ(sync(), "(no error)");
        EXPECT_EQ(service->syncFailure(), std::nullopt);
        EXPECT_EQ(changes, 2);
        // The next failure is said again.
        refusing.answerSync(c.response);
        runTask(service->recordSessionUsage({{"alpha", 1}}));
        ASSERT_FALSE(service->isSyncInFlight());
        EXPECT_EQ(sync(), c.error);
        EXPECT_EQ(log.warnings().size(), 2);
        EXPECT_EQ(changes, 3);
    }
}

TEST_F(TokenUsageSyncFixture, AStalledServerTimesOut) {
    struct Case {
        const char *name;
        Response response;
        TokenUsageRequestLimits limits;
        qint64 atLeastMs;
        qint64 belowMs;
    };
    Response hang;
    hang.hang = true;
    Response stall = HttpFixtureServer::json(R"({"p":[["alpha",5]],"b":[]})");
    stall.stallAfterHead = true;
    TokenUsageRequestLimits patient;
    patient.inactivity = std::chrono::seconds(60);
    const QList<Case> cases{
        {"no answer: the inactivity limit", hang, {}, 10000, 30000},
        {"half a body: the inactivity limit", stall, {}, 10000, 30000},
        {"the overall limit", hang, patient, 30000, 60000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakePlatformApi stalled;
        stalled.answerHistory(c.response);
        stalled.answerSync(c.response);
        auto service = makeService(stalled.baseUrl());
        service->setRequestLimits(c.limits);
        const qint64 start = clock->monotonicMs();
        PendingTask<TokenUsageSnapshot> pending(service->refreshFromServer());
        ASSERT_TRUE(driveUntil(
            *clock, [&] { return pending.done(); }, std::chrono::milliseconds(250), std::chrono::milliseconds(20000),
            [&] { return !stalled.requests().isEmpty(); }));
        const qint64 elapsed = clock->monotonicMs() - start;
        EXPECT_EQ(errorText(pending.error()), "Token usage service timed out.");
        EXPECT_GE(elapsed, c.atLeastMs);
        EXPECT_LT(elapsed, c.belowMs);

        // The sync ends the same way and leaves nothing in flight.
        runTask(service->recordSessionUsage({{"alpha", 1}}));
        ASSERT_TRUE(service->isSyncInFlight());
        ASSERT_TRUE(driveUntil(*clock, [&] { return !service->isSyncInFlight(); }, std::chrono::milliseconds(250),
                               std::chrono::milliseconds(20000),
                               [&] { return stalled.syncRequests().size() == 1; }));
        EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    }
    EXPECT_TRUE(api.requests().isEmpty());
}

TEST_F(TokenUsageSyncFixture, AnswersLargerThanTheCapAreRefused) {
    EXPECT_EQ(TokenUsageRequestLimits{}.maximumBodyBytes, 1024 * 1024);
    // Streamed without a length, one byte over 1 MiB.
    Response streamed = HttpFixtureServer::json(QByteArray(1024 * 1024 + 1, ' '));
    streamed.withoutLength = true;
    api.answerHistory(streamed);
    auto service = makeService();
    QString error = errorOf([&] { runTask(service->refreshFromServer()); });
    EXPECT_EQ(error, "The answer of 127.0.0.1 is larger than 1 MiB, so it was not accepted.");

    // Announced by its length, also on a refusal.
    TokenUsageRequestLimits small;
    small.maximumBodyBytes = 1024;
    service->setRequestLimits(small);
    api.answerHistory(withStatus(503, QByteArray(2048, 'x')));
    error = errorOf([&] { runTask(service->refreshFromServer()); });
    EXPECT_EQ(error, "The answer of 127.0.0.1 is larger than 1 KiB, so it was not accepted.");
    api.answerHistory(HttpFixtureServer::json("{\"p\":[]}" + QByteArray(1000, ' ')));
    EXPECT_EQ(runTask(service->refreshFromServer()).totalEstimatedTokens(), 0);

    // An answer of exactly 1 MiB, streamed, is read whole.
    const QByteArray answer = R"({"p":[["alpha",42]]})";
    Response longest = HttpFixtureServer::json(answer + QByteArray(1024 * 1024 - answer.size(), ' '));
    longest.withoutLength = true;
    api.answerHistory(longest);
    service.reset();
    QFile::remove(cachePath());
    service = makeService();
    EXPECT_EQ(runTask(service->refreshFromServer()).totalEstimatedTokens(), 42);
}

TEST_F(TokenUsageSyncFixture, AnEndlessAnswerStopsAtTheCapInEveryFramingWhileTheEventLoopIsBusy) {
    // The event loop is held while the answer streams: the exchange takes
    // in no more than its read buffer and the sockets' kernel buffers until
    // it runs again, and then stops at the cap.
    constexpr qint64 cap = 1024 * 1024;
    constexpr qint64 allowance = 32 * 1024 * 1024;
    using Framing = EndlessHttpServer::Framing;
    const std::pair<int, Framing> answers[] = {
        {200, Framing::chunked}, {200, Framing::untilClose}, {503, Framing::chunked}};
    for (const auto &[status, framing] : answers) {
        SCOPED_TRACE(status);
        EndlessHttpServer server({status, framing});
        auto service = makeService(server.url(QString()).toString());
        const std::exception_ptr error = failureWithLoopHeld(service->refreshFromServer(), server, cap + 2 * allowance);
        EXPECT_EQ(errorOf([&] { std::rethrow_exception(error); }),
                  "The answer of 127.0.0.1 is larger than 1 MiB, so it was not accepted.");
        EXPECT_LT(server.bytesSent(), cap + allowance);
        EXPECT_FALSE(service->lastRemoteRefreshAt());
    }
}

TEST_F(TokenUsageSyncFixture, AnEndlessAnswerToASyncStopsAtTheCapAndItsConnectionIsClosed) {
    // A sync sends a body; its answer is bounded all the same, with the
    // event loop free (the sync a recording starts) and held (a sync asked
    // for), and the connection is closed by the client, long before the
    // server would end it by itself.
    constexpr qint64 cap = 1024 * 1024;
    constexpr qint64 allowance = 32 * 1024 * 1024;
    const QString tooLarge = QStringLiteral("The answer of 127.0.0.1 is larger than 1 MiB, so it was not accepted.");
    using Framing = EndlessHttpServer::Framing;
    for (const Framing framing : {Framing::chunked, Framing::untilClose}) {
        SCOPED_TRACE(static_cast<int>(framing));
        EndlessHttpServer server({200, framing, 4 * allowance});
        auto service = makeService(server.url(QString()).toString());
        record(*service, {{"alpha", 9}});
        ASSERT_TRUE(service->isSyncInFlight());
        waitForSync(*service);
        ASSERT_TRUE(waitUntil([&] { return server.connectionsServed() == 1; }));
        EXPECT_LT(server.bytesSent(), cap + allowance);

        const std::exception_ptr error = failureWithLoopHeld(service->syncNow(), server, cap + 2 * allowance);
        ASSERT_TRUE(error);
        EXPECT_EQ(errorOf([&] { std::rethrow_exception(error); }), tooLarge);
        ASSERT_TRUE(waitUntil([&] { return server.connectionsServed() == 2; }));
        EXPECT_LT(server.bytesSent(), 2 * (cap + allowance));
        EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
        EXPECT_FALSE(service->lastSyncAt());
    }
}

TEST_F(TokenUsageSyncFixture, ACompressedAnswerIsRefusedAtItsHead) {
    // Only uncompressed answers are asked for; one that comes compressed
    // (here one that would expand to 2 GiB) is refused at once, to a sync
    // and to a fetch, with or without a length.
    const QByteArray bomb = gzipOfZeros(2LL * 1024 * 1024 * 1024);
    for (const bool withoutLength : {false, true}) {
        SCOPED_TRACE(withoutLength);
        Response compressed = HttpFixtureServer::json(bomb);
        compressed.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        compressed.withoutLength = withoutLength;
        api.answerSync(compressed);
        api.answerHistory(compressed);
        QFile::remove(cachePath());
        auto service = makeService();
        runTask(service->recordSessionUsage({{"alpha", 9}}));
        waitForSync(*service);
        PendingTask<bool> sync(ended(service->syncNow()));
        ASSERT_TRUE(waitUntil([&] { return sync.done(); }));
        PendingTask<TokenUsageSnapshot> fetch(service->refreshFromServer());
        ASSERT_TRUE(waitUntil([&] { return fetch.done(); }));
        for (const std::exception_ptr &error : {sync.error(), fetch.error()}) {
            ASSERT_TRUE(error);
            EXPECT_EQ(errorOf([&] { std::rethrow_exception(error); }),
                      "The answer of 127.0.0.1 came compressed (gzip) although an uncompressed one was asked "
                      "for, so it was not accepted.");
        }
        for (const HttpFixtureServer::Request &request : api.requests()) {
            EXPECT_EQ(request.header("accept-encoding"), "identity");
        }
        EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
        EXPECT_FALSE(service->lastRemoteRefreshAt());
    }
}

TEST_F(TokenUsageSyncFixture, AFetchOfMoreProfilesThanTheFileHoldsIsWrittenSoThatItReadsBack) {
    // Answers under the 1 MiB cap that name tens of thousands of profiles:
    // the profiles that fit are kept, the local ones first, and the file
    // written stays within what the next start reads.
    QByteArray rows = "{\"p\":[";
    for (int i = 0; i < 45000; ++i) {
        rows += (i == 0 ? "[\"p" : ",[\"p") + QByteArray::number(100000 + i) + "\",7]";
    }
    rows += "],\"b\":[[\"2026-01-14\",[1,2,3]],[\"2025-12-32\",[9,9,9,9,9,9,9,9]]]}";
    QByteArray named = "{\"profiles\":[";
    for (int i = 0; i < 17000; ++i) {
        named += (i == 0 ? "{" : ",{") + QByteArray("\"profileName\":\"Profile ") + QByteArray::number(100000 + i) +
                 "\",\"totalEstimatedTokens\":7}";
    }
    named += "]}";
    for (const QByteArray &answer : {named, rows}) {
        SCOPED_TRACE(answer.left(30).toStdString());
        ASSERT_LT(answer.size(), TokenUsageRequestLimits{}.maximumBodyBytes);
        QFile::remove(cachePath());
        auto service = makeService();
        const TokenUsageSnapshot fetched = refreshBesideLocalUsage(*service, answer);
        EXPECT_GT(fetched.estimatedTokensByProfile().size(), 1000);
        EXPECT_LT(fetched.estimatedTokensByProfile().size(), 17000);
    }
    // Of the days, only calendar ones are taken.
    auto service = makeService();
    EXPECT_EQ(service->slotsOf("2025-12-32"), std::nullopt);
    EXPECT_EQ(service->slotsOf("2026-01-14"), (TokenUsageService::Slots{1, 2, 3, 0, 0, 0, 0, 0}));
}

TEST_F(TokenUsageSyncFixture, ANewDisplayNameOfAKnownProfileStaysWithinWhatTheFileHolds) {
    // One answer under the cap: profiles whose keys fill the room for
    // profiles, then the same profiles named with a letter that is three
    // bytes long and lower-cases to a one-byte one (K, the Kelvin sign), and
    // every day's slots at their largest. Renamed as they come, the profiles
    // would pass the room they were admitted with, and the history would
    // no longer fit the file that the next start reads.
    const QString kelvin(4901, QChar(0x212A));
    const QByteArray largest = QByteArray::number(std::numeric_limits<qint64>::max());
    QByteArray rows = "{\"p\":[";
    QByteArray named = "\"profiles\":[";
    for (int i = 0; i < 45; ++i) {
        const QByteArray index = QString::asprintf("%05d", i).toLatin1();
        rows += (i == 0 ? "[\"" : ",[\"") + QByteArray(4901, 'k') + index + "\"," + largest + "]";
        named += (i == 0 ? "{" : ",{") + QByteArray("\"profileName\":\"") + kelvin.toUtf8() + index +
                 "\",\"totalEstimatedTokens\":" + largest + "}";
    }
    QByteArray days = "\"b\":[";
    for (QDate day = QDate(2024, 12, 11); day <= QDate(2026, 1, 16); day = day.addDays(1)) {
        days += (days.endsWith('[') ? "[\"" : ",[\"") + day.toString(Qt::ISODate).toLatin1() + "\",[";
        for (int slot = 0; slot < 8; ++slot) {
            days += (slot == 0 ? "" : ",") + largest;
        }
        days += "]]";
    }
    const QByteArray answer = rows + "]," + days + "]," + named + "]}";
    ASSERT_LT(answer.size(), TokenUsageRequestLimits{}.maximumBodyBytes);

    auto service = makeService();
    const TokenUsageSnapshot fetched = refreshBesideLocalUsage(*service, answer);
    EXPECT_GT(fetched.estimatedTokensByProfile().size(), 30);
    // Later recordings are kept too.
    clock->advance(std::chrono::minutes(1));
    EXPECT_EQ(record(*service, {{"Local", 80}}).estimatedTokensByProfile().value("local"), 80);
}

TEST_F(TokenUsageSyncFixture, NothingIsSentWithoutAnAllowedAddress) {
    // The last two name the listening loopback server only for a lax parser.
    const QString server = QUrl(api.baseUrl()).authority() + QUrl(api.baseUrl()).path();
    const QStringList bases = {QString(), QStringLiteral("http://usage.example"),
                               "http://usage.example\\@" + server, "http://usage.example@" + server};
    for (const QString &base : bases) {
        SCOPED_TRACE(base.toStdString());
        QFile::remove(cachePath());
        auto service = makeService(base);
        record(*service, {{"alpha", 4}});
        EXPECT_FALSE(service->isSyncInFlight());
        runTask(service->syncNow());
        EXPECT_EQ(runTask(service->refreshFromServer()).totalEstimatedTokens(), 4);
        EXPECT_FALSE(service->lastRemoteRefreshAt().has_value());
        EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    }
}

TEST_F(TokenUsageSyncFixture, AServiceEndedDuringARequestLeavesNothingBehind) {
    Response hang;
    hang.hang = true;
    api.answerSync(hang);
    auto service = makeService();
    record(*service, {{"alpha", 5}});
    ASSERT_TRUE(service->isSyncInFlight());
    ASSERT_TRUE(waitUntil([&] { return api.syncRequests().size() == 1; }));
    service.reset();
    // The time limits of the abandoned request run out on a clock that
    // outlives the service.
    driveFor(*clock, std::chrono::seconds(40), std::chrono::seconds(5));
    pumpEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(parseJson(readAll(cachePath()))["dirtyProfileKeys"], Json::parse(R"(["alpha"])"));
}
