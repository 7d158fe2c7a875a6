/*
 * Checks how the service turns running token figures per profile into totals, day slots and a
 * pending count, and how it loads and saves them in one JSON cache file. A test typically writes a
 * cache file or starts without one, binds an installation with bindCached, records figures, and
 * then compares the returned snapshot, the service's dirty keys and the bytes on disk. Binding
 * comes before recording because it loads the stored state, and an unbound service saves nothing.
 * The fixture shares one manual clock between test and service, so dates, slots and cut-offs
 * depend on the clock and not on the day the tests run. A restart is played by making a second
 * service over the same folder.
 */
#include "services/usage/token_usage_service.h"

#include "core/json.h"
#include "core/storage/atomic_file.h"
#include "support/error_capture.h"
#include "support/http_fixture_server.h"
#include "support/test_support.h"
#include "support/warning_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <memory>
#include <optional>

using namespace vendrel;
using namespace vendrel::test;

namespace {

using Slots = TokenUsageService::Slots;

// Builds a full slot array from the few slots a test cares about; those not named are 0, so a
// comparison also proves that nothing landed elsewhere. The slot number is used as a plain index,
// so it must lie within the array.
Slots slotsWith(std::initializer_list<std::pair<int, qint64>> values) {
    Slots slots{};
    slots.fill(0);
    for (const auto &[slot, value] : values) {
        slots[slot] = value;
    }
    return slots;
}

// Local time follows TZ for the life of the object.
class ScopedTimeZone {
public:
    // Changing TZ alone is not enough: tzset makes the C library read the variable again.
    explicit ScopedTimeZone(const QString &zone) : _tz(std::in_place, "TZ", zone) { ::tzset(); }
    ~ScopedTimeZone() {
        // The variable has to be put back before tzset reads it. Left to the member's own
        // destruction, that would happen after this body, and the C library would go on with the
        // test's zone.
        _tz.reset();
        ::tzset();
    }

private:
    // Optional only so that the destructor can end it early, ahead of its tzset call.
    std::optional<ScopedEnvironment> _tz;
};

// A service over a temporary data folder on a manual clock that starts at
// noon on 15 January 2026 (slot 4).
class TokenUsageFixture : public ::testing::Test {
protected:
    // The folder must exist first, since tests write cache files into it before any service is
    // made.
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(appData.dataRoot())); }

    // Each call gives a service with no memory of earlier figures but with the same folder and
    // clock, which is how the tests play a restart. Without a base URL the service has no API to
    // sync with.
    std::unique_ptr<TokenUsageService> makeService(const QString &apiBaseUrl = QString()) {
        return std::make_unique<TokenUsageService>(apiBaseUrl, AppPaths(appData.dataRoot()), clock);
    }
    QString cachePath() const { return appData.dataRoot() + "/token-usage.json"; }
    void writeCache(const QByteArray &bytes) const { writeAll(cachePath(), bytes); }
    QByteArray cacheBytes() const { return readAll(cachePath()); }
    Json cacheJson() const { return parseJson(cacheBytes()); }
    // Returns bare file names in name order, so a caller must put the data folder in front to read
    // or remove one.
    QStringList keptAside() const {
        return QDir(appData.dataRoot()).entryList({"token-usage.json.bad-*"}, QDir::Files, QDir::Name);
    }
    // Runs the recording task to its end, so the snapshot and the cache file can be checked as
    // soon as this returns.
    TokenUsageSnapshot record(TokenUsageService &service, QMap<QString, qint64> figures) {
        return runTask(service.recordSessionUsage(std::move(figures)));
    }

    TemporaryAppData appData;
    // Noon falls in slot 4 because a day has eight slots of three hours: 12 / 3 = 4, while 23:59
    // gives 7 and 00:30 gives 0.
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(QDateTime(QDate(2026, 1, 15), QTime(12, 0)));
};

// Flattens the points to tuples that gtest can compare, keeping their order, so the expectations
// below also fix the order by day and slot. Slots holding 0 are expected to give no point.
QList<std::tuple<QDate, int, qint64>> pointsOf(const TokenUsageSnapshot &snapshot) {
    QList<std::tuple<QDate, int, qint64>> points;
    for (const TokenUsageBucketPoint &point : snapshot.buckets()) {
        points.append({point.day().date(), point.slot(), point.estimatedTokens()});
    }
    return points;
}

} // namespace

// Recorded figures are running values, not increments. The service adds the difference to the last
// figure seen, and takes a figure lower than that as a fresh start to be added whole: 1000 + 200 +
// 300 = 1500.
TEST_F(TokenUsageFixture, GrowthIsTheDifferenceAndTheWholeFigureAfterARestart) {
    auto service = makeService();
    service->bindCached(" inst_1 ");
    EXPECT_EQ(service->installationId(), "inst_1");

    EXPECT_EQ(record(*service, {{"Alpha", 1000}}).totalEstimatedTokens(), 1000);
    EXPECT_EQ(record(*service, {{"Alpha", 1200}}).totalEstimatedTokens(), 1200); // grew by 200
    // The padded lower-case name must meet the same baseline of 1200 as Alpha; as a separate
    // profile it would show up beside it in the totals. Beta's negative figure adds nothing and
    // leaves no total, though its display name is kept.
    const TokenUsageSnapshot snapshot = record(*service, {{"  alpha ", 300}, {"Beta", -7}}); // started over: 300
    EXPECT_EQ(snapshot.totalEstimatedTokens(), 1500);
    EXPECT_EQ(snapshot.estimatedTokensByProfile(), (QMap<QString, qint64>{{"alpha", 1500}}));
    EXPECT_EQ(pointsOf(snapshot), (QList<std::tuple<QDate, int, qint64>>{{QDate(2026, 1, 15), 4, 1500}}));
    EXPECT_EQ(snapshot.buckets().first().day(), QDateTime(QDate(2026, 1, 15), QTime(0, 0)));
    // The pending count gathers the same growth as the total, as no sync has taken any of it away.
    EXPECT_EQ(service->pendingTokenDelta(), 1500);
    EXPECT_EQ(service->dirtyProfileKeys(), QStringList{"alpha"});
    EXPECT_EQ(service->dirtyBucketKeys(), QStringList{"2026-01-15|4"});
    // One profile under both spellings; its display name is the last one given.
    const Json stored = cacheJson();
    EXPECT_EQ(stored["displayNameByProfile"], Json::parse(R"({"alpha":"alpha","beta":"Beta"})"));

    // No growth: nothing is written, but the figures still count as seen.
    QFile::remove(cachePath());
    // 300 equals the last figure, so growth is 0. With the file removed beforehand, any write
    // would show as a new file.
    record(*service, {{"Alpha", 300}});
    EXPECT_FALSE(QFileInfo::exists(cachePath()));
    // Only 310 - 300 = 10 is added. Had the baseline been lost, the whole 310 would count and the
    // total would be 1810.
    EXPECT_EQ(record(*service, {{"Alpha", 310}}).totalEstimatedTokens(), 1510);
}

// The slot is chosen by the clock at the moment of recording, while the baseline carries on across
// midnight: 10 goes to slot 7 of the 15th, and 25 - 10 = 15 to slot 0 of the 16th.
TEST_F(TokenUsageFixture, GrowthGoesToTheSlotOfTheLocalTime) {
    auto service = makeService();
    service->bindCached("inst_1");
    clock->setNow(QDateTime(QDate(2026, 1, 15), QTime(23, 59)));
    record(*service, {{"alpha", 10}});
    clock->advance(std::chrono::minutes(1));
    const TokenUsageSnapshot snapshot = record(*service, {{"alpha", 25}});
    EXPECT_EQ(pointsOf(snapshot), (QList<std::tuple<QDate, int, qint64>>{{QDate(2026, 1, 15), 7, 10},
                                                                         {QDate(2026, 1, 16), 0, 15}}));
    EXPECT_EQ(service->dirtyBucketKeys(), (QStringList{"2026-01-15|7", "2026-01-16|0"}));
    // Sums only the day passed in, so the 10 from the evening before is not part of it.
    EXPECT_EQ(snapshot.todayEstimatedTokens(QDate(2026, 1, 16)), 15);
}

// Pins the file's exact bytes, so a change of member order, spacing or null handling fails here
// even if the result would still load.
TEST_F(TokenUsageFixture, CacheFileIsCompactOrderedJsonThatSurvivesARestart) {
    {
        auto service = makeService();
        service->bindCached("inst_1");
        record(*service, {{"Zeta", 5}, {" Alpha ", 1200}});
    }
    // Keys in their fixed order, maps in insertion order (QMap hands Alpha
    // over first), no white space.
    EXPECT_EQ(cacheBytes(),
              QByteArray(R"({"installationId":"inst_1","totalsByProfile":{"alpha":1200,"zeta":5},)"
                         R"("displayNameByProfile":{"alpha":"Alpha","zeta":"Zeta"},)"
                         R"("bucketByDate":{"2026-01-15":[0,0,0,0,1205,0,0,0]},)"
                         R"("dirtyProfileKeys":["alpha","zeta"],"dirtyBucketKeys":["2026-01-15|4"],)"
                         R"("pendingTokenDelta":1205,"lastSyncAt":null,"lastRemoteRefreshAt":null})"));
    // Writing goes through a temporary file that is renamed over the cache, so none may remain
    // after success.
    EXPECT_FALSE(QFileInfo::exists(cachePath() + ".tmp"));

    auto restarted = makeService();
    const TokenUsageSnapshot loaded = restarted->bindCached("inst_1");
    EXPECT_EQ(loaded.totalEstimatedTokens(), 1205);
    EXPECT_EQ(restarted->pendingTokenDelta(), 1205);
    EXPECT_EQ(restarted->dirtyProfileKeys(), (QStringList{"alpha", "zeta"}));
    // The file has no member for this time; after a successful load it is the clock's present
    // time.
    EXPECT_EQ(restarted->lastPersistAt(), clock->now());
    // The running figures start over with the new process.
    EXPECT_EQ(record(*restarted, {{"alpha", 50}}).estimatedTokensByProfile().value("alpha"), 1250);
}

// Shows what the loader makes of odd but readable content: a bad entry is skipped or read as 0
// without costing its neighbours. Dates used here must be later than 11 December 2024, or pruning
// would drop them for a different reason.
TEST_F(TokenUsageFixture, LoadReadsEachStoredShapeAndSkipsWrongOnes) {
    struct Case {
        const char *name;
        QByteArray file;
        QMap<QString, qint64> totals;
        QMap<QString, std::optional<Slots>> days; // date key: stored slots (none: absent)
        QStringList dirtyProfiles;
        QStringList dirtyBuckets;
        qint64 pending = 0;
    };
    // Some results are easy to misread. 18446744073709551615 is a whole number but does not fit
    // qint64, so eps is skipped, while zeta holds exactly the largest value and stays. The old
    // form adds up all profiles of a day, 70 + 30 = 100, and a day adding up to 0 leaves no slot
    // list. The key 2025-02-30 has the right shape and is stored although no such day exists,
    // whereas 2025-3-10 is dropped for its shape.
    const QList<Case> cases{
        {"totals: keys normalised, reals cut, null as 0, negatives, blanks and huge numbers skipped",
         R"({"installationId":" inst_1 ","totalsByProfile":{" Alpha ":12.9,"beta":null,"gamma":-1,"  ":4,)"
         R"("delta":1e30,"eps":18446744073709551615,"zeta":9223372036854775807}})",
         {{"alpha", 12}, {"beta", 0}, {"zeta", std::numeric_limits<qint64>::max()}},
         {}, {}, {}},
        {"slot arrays: short ones padded, long ones cut, negatives as 0",
         R"({"installationId":"inst_1","bucketByDate":{"2025-03-07":[5,-3],)"
         R"("2025-03-08":[1,2,3,4,5,6,7,8,9,10]," 2025-03-09 ":[1.5,null,2e300],)"
         R"("2025-3-10":[1],"2025-03-11":{"a":1},"2025-02-30":[4]}})",
         {},
         {{"2025-03-07", slotsWith({{0, 5}})},
          {"2025-03-08", slotsWith({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}})},
          {"2025-03-09", slotsWith({{0, 1}})},
          {"2025-3-10", std::nullopt},
          {"2025-03-11", std::nullopt},
          {"2025-02-30", slotsWith({{0, 4}})}},
         {}, {}},
        {"the older per-day form lands in slot 4",
         R"({"installationId":"inst_1","dailyByDateProfile":{"2025-01-02":{"Alpha":70,"beta":30},)"
         R"("2025-01-03":{"a":0},"2025-01-04":5,"x":{"a":9}}})",
         {},
         {{"2025-01-02", slotsWith({{4, 100}})}, {"2025-01-03", std::nullopt}, {"2025-01-04", std::nullopt}},
         {}, {}},
        {"the older form is ignored beside the new one",
         R"({"installationId":"inst_1","bucketByDate":{},"dailyByDateProfile":{"2025-01-02":{"a":70}}})",
         {}, {{"2025-01-02", std::nullopt}}, {}, {}},
        {"dirty keys normalised, bucket keys without a bar dropped, pending read",
         R"({"installationId":"inst_1","dirtyProfileKeys":[" Alpha ","",7],)"
         R"("dirtyBucketKeys":[" 2025-03-07|4 ","2025-03-07","|9"],"pendingTokenDelta":42.7})",
         {}, {}, {"alpha", "7"}, {"2025-03-07|4", "|9"}, 42},
        {"a cache of another installation is not read",
         R"({"installationId":"inst_2","totalsByProfile":{"alpha":5}})", {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.file);
        // A new service for each case, so that no totals or dirty keys pass from one file to the
        // next.
        auto service = makeService();
        const TokenUsageSnapshot snapshot = service->bindCached("inst_1");
        EXPECT_EQ(snapshot.estimatedTokensByProfile(), c.totals);
        // An absent day is expected as nullopt, which is different from a stored day whose slots
        // are all 0.
        for (auto it = c.days.constBegin(); it != c.days.constEnd(); ++it) {
            EXPECT_EQ(service->slotsOf(it.key()), it.value()) << it.key().toStdString();
        }
        EXPECT_EQ(service->dirtyProfileKeys(), c.dirtyProfiles);
        EXPECT_EQ(service->dirtyBucketKeys(), c.dirtyBuckets);
        EXPECT_EQ(service->pendingTokenDelta(), c.pending);
        // Loading by itself moves no file, even when entries were skipped.
        EXPECT_TRUE(keptAside().isEmpty());
    }
    // A date key that is no date gives no point.
    writeCache(R"({"installationId":"inst_1","bucketByDate":{"2025-02-30":[4],"2025-03-01":[0,3]}})");
    // Slot 0 of 1 March is 0 and gives no point either, so only slot 1 with 3 remains.
    auto service = makeService();
    EXPECT_EQ(pointsOf(service->bindCached("inst_1")),
              (QList<std::tuple<QDate, int, qint64>>{{QDate(2025, 3, 1), 1, 3}}));
}

// The other installation's 5 must not leak into the new totals: after recording 3 the file says 3,
// not 8.
TEST_F(TokenUsageFixture, ACacheOfAnotherInstallationIsReplacedByTheFirstWrite) {
    writeCache(R"({"installationId":"inst_2","totalsByProfile":{"alpha":5}})");
    auto service = makeService();
    EXPECT_EQ(service->bindCached("inst_1").totalEstimatedTokens(), 0);
    record(*service, {{"alpha", 3}});
    EXPECT_EQ(cacheJson()["installationId"], "inst_1");
    EXPECT_EQ(cacheJson()["totalsByProfile"], Json::parse(R"({"alpha":3})"));
}

// Covers files that are unreadable, not this installation's own, or only partly usable. Binding
// must neither throw nor alter them; the first write then moves the original aside unchanged
// before a new cache takes its place.
TEST_F(TokenUsageFixture, AFileThatFailsToLoadIsKeptAsideBeforeTheFirstWrite) {
    struct Case {
        const char *name;
        QByteArray file;
        qint64 loadedTotal; // what came before the failure stays
    };
    // The expected total shows how far loading got. With a text among the slots, the 40 read
    // earlier stays, but the pending 9 that follows is never taken. Where parsing fails there is
    // no object at all, so even a valid 40 before the fault is lost. The oversized file is padded
    // with spaces and remains valid JSON, so its size alone is the reason for refusal.
    const QList<Case> cases{
        {"not JSON", "{\"installationId\":\"inst_1\",\"totalsBy", 0},
        {"not an object", "[1,2,3]", 0},
        {"a text where a number belongs", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                                          R"("bucketByDate":{"2026-01-15":[1,"many"]},"pendingTokenDelta":9})",
         40},
        {"the numbers too large to read", R"({"installationId":"inst_1","totalsByProfile":{"alpha":1e400}})", 0},
        {"a member nested too deep", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},"extra":)" +
                                         QByteArray(300, '[') + QByteArray(300, ']') + "}",
         0},
        // A file this installation cannot take as its own is kept whole.
        {"another installation's", R"({"installationId":"inst_2","totalsByProfile":{"alpha":5}})", 0},
        {"no installation", R"({"totalsByProfile":{"alpha":5}})", 0},
        {"an installation id that is a number", R"({"installationId":1,"totalsByProfile":{"alpha":5}})", 0},
        {"an installation id that is an object",
         R"({"installationId":{"id":"inst_1"},"totalsByProfile":{"alpha":5}})", 0},
        {"an installation id that is a list", R"({"installationId":["inst_1"],"totalsByProfile":{"alpha":5}})", 0},
        // Numbers out of a token count's range are left out, the file kept.
        {"a total of 1e23", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40,"beta":1e23}})", 40},
        {"a total of 1e308", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40,"beta":1e308}})", 40},
        {"a negative total", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40,"beta":-5}})", 40},
        {"a negative slot", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                            R"("bucketByDate":{"2026-01-14":[3,-5]}})", 40},
        {"a slot of 1e23", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                           R"("bucketByDate":{"2026-01-14":[1e23]}})", 40},
        {"a negative pending count", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                                     R"("pendingTokenDelta":-5})", 40},
        // Days more than a day ahead are left out, the file kept.
        {"slots dated ahead", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                              R"("bucketByDate":{"2026-01-16":[1],"2026-01-17":[2],"2099-01-01":[3]}})", 40},
        {"old-form days dated ahead", R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},)"
                                      R"("dailyByDateProfile":{"2026-01-20":{"alpha":2}}})", 40},
        {"one byte larger than a state file may be",
         QByteArray(R"({"installationId":"inst_1","totalsByProfile":{"alpha":40}})").leftJustified(kMaximumStateFileBytes + 1, ' '),
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one folder, so copies kept by the previous case must go or the counts
        // below would include them.
        for (const QString &old : keptAside()) {
            QFile::remove(appData.dataRoot() + "/" + old);
        }
        writeCache(c.file);
        auto service = makeService();
        TokenUsageSnapshot snapshot;
        ASSERT_NO_THROW(snapshot = service->bindCached("inst_1"));
        EXPECT_EQ(snapshot.totalEstimatedTokens(), c.loadedTotal);
        EXPECT_EQ(service->pendingTokenDelta(), 0);
        // No persist time marks that the state in memory does not stand for the file on disk.
        EXPECT_FALSE(service->lastPersistAt().has_value());
        // Nothing touches the file until something is written.
        EXPECT_EQ(cacheBytes(), c.file);
        EXPECT_TRUE(keptAside().isEmpty());

        // The figure is the first one seen, so it counts whole and forces a write: a loaded 40
        // becomes 42.
        record(*service, {{"alpha", 2}});
        // Stops the test here on a miscount, because the next line takes the first name from the
        // list.
        ASSERT_EQ(keptAside().size(), 1);
        EXPECT_EQ(readAll(appData.dataRoot() + "/" + keptAside().first()), c.file);
        EXPECT_EQ(cacheJson()["totalsByProfile"]["alpha"], c.loadedTotal + 2);
        // Only the first write keeps it.
        record(*service, {{"alpha", 5}});
        // 5 - 2 = 3 is growth, so this was a second real write; by then the file on disk is the
        // service's own and needs no copy.
        EXPECT_EQ(keptAside().size(), 1);
    }
}

// Checks that the warning names the true cause, since the text is what tells a user why the file
// was set aside.
TEST_F(TokenUsageFixture, AnUnreadableFileIsSaidWithItsCause) {
    // Well-formed JSON that this reader cannot hold (a number out of range, a
    // member nested past its depth) is not said to be something else.
    const QByteArray deepPrefix = R"({"installationId":"inst_1","totalsByProfile":{"alpha":40},"extra":)";
    const QString unreadable = QStringLiteral("The token usage cache cannot be read as JSON; it will be kept aside: ");
    struct Case {
        const char *name;
        QByteArray file;
        QString warning;
    };
    // The cut file is 36 bytes long, so byte 37 is the place just past its end. In the nested case
    // the object is level 1 and the nth bracket opens level n + 1. The bracket numbered
    // kMaxJsonDepth is therefore the first one too deep, and its byte is the prefix length plus
    // that number. This needs the 300 brackets to be no fewer than the limit.
    const QList<Case> cases{
        {"cut short", R"({"installationId":"inst_1","totalsBy)", unreadable + "Invalid JSON at byte 37."},
        {"a number out of range", R"({"installationId":"inst_1","totalsByProfile":{"alpha":1e400}})",
         unreadable + "Invalid JSON: a number is too large to read."},
        // The object itself opens the first level.
        {"a member nested past the reader's depth", deepPrefix + QByteArray(300, '[') + QByteArray(300, ']') + "}",
         unreadable + QStringLiteral("Invalid JSON at byte %1: nested deeper than %2 levels.")
                          .arg(deepPrefix.size() + kMaxJsonDepth)
                          .arg(kMaxJsonDepth)},
        {"a list", "[1,2,3]", QStringLiteral("The token usage cache is not a JSON object; it will be kept aside.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.file);
        auto service = makeService();
        // Listens from just before binding; comparing the whole list also proves that loading
        // warns exactly once.
        const WarningCapture log("vendrel.tokenusage");
        service->bindCached("inst_1");
        EXPECT_EQ(log.warnings(), QStringList{c.warning});
    }
}

// Follows one total through a recovered file, a failed write and a later success: 70 is loaded,
// 100 exists only in memory, and 101 reaches the disk.
TEST_F(TokenUsageFixture, WritesAreAtomicAndAFailedWriteKeepsTheGrowth) {
    // A replacement cut short before its rename is picked up.
    writeAll(cachePath() + ".tmp", R"({"installationId":"inst_1","totalsByProfile":{"alpha":70}})");
    {
        auto service = makeService();
        EXPECT_EQ(service->bindCached("inst_1").totalEstimatedTokens(), 70);
    }
    // Nothing was recorded, so binding alone has put the leftover replacement in the cache's
    // place.
    EXPECT_TRUE(QFileInfo::exists(cachePath()));

    // A configured service would sync right away (no sync yet): a failed
    // write starts none.
    HttpFixtureServer api;
    auto service = makeService(api.url("").toString());
    service->bindCached("inst_1");
    const QByteArray before = cacheBytes();
    // A folder under the temporary file's name makes opening that file fail, while the cache
    // itself stays readable.
    ASSERT_TRUE(QDir().mkpath(cachePath() + ".tmp")); // the temporary file cannot be made
    // The figures go on; why they were not saved is told.
    EXPECT_EQ(record(*service, {{"alpha", 30}}).totalEstimatedTokens(), 100);
    ASSERT_TRUE(service->saveFailure().has_value());
    EXPECT_TRUE(service->saveFailure()->startsWith("The token usage history could not be saved: Cannot write"))
        << service->saveFailure()->toStdString();
    // The old cache must remain whole, as a failed write stops before the rename.
    EXPECT_EQ(cacheBytes(), before);
    EXPECT_EQ(service->snapshot().totalEstimatedTokens(), 100);
    EXPECT_FALSE(service->isSyncInFlight());
    // Gives a request sent late the time to arrive; without this wait the empty list would prove
    // little.
    pumpEvents(std::chrono::milliseconds(50));
    EXPECT_TRUE(api.requests().isEmpty());

    ASSERT_TRUE(QDir().rmdir(cachePath() + ".tmp"));
    // The route has to be ready before the next recording, because a successful write lets the
    // sync start.
    api.route("POST", "/v1/apps/vendrel/installations/inst_1/token-usage/sync", HttpFixtureServer::json("{}"));
    // Only 31 - 30 = 1 is new here, yet 101 is written: the 30 that could not be saved was kept in
    // memory and goes out with it.
    record(*service, {{"alpha", 31}});
    EXPECT_FALSE(service->saveFailure().has_value());
    EXPECT_EQ(parseJson(before)["totalsByProfile"]["alpha"], 70);
    EXPECT_EQ(cacheJson()["totalsByProfile"]["alpha"], 101);
    // Lets the sync finish before the service and the server are destroyed at the end of the test.
    ASSERT_TRUE(waitUntil([&] { return !service->isSyncInFlight(); }));
}

// The cut-off day itself stays and the day before it goes. Dirty keys are dropped by their day,
// whatever the slot, so even 2024-12-10|9 disappears with its day.
TEST_F(TokenUsageFixture, PruningKeepsTheCutOffDayAndDropsOlderDaysWithTheirDirtyKeys) {
    // 400 days before 15 January 2026 is 11 December 2024.
    writeCache(R"({"installationId":"inst_1","bucketByDate":{"2024-12-10":[1],"2024-12-11":[2],"2026-01-15":[3]},)"
               R"("dirtyBucketKeys":["2024-12-10|0","2024-12-10|9","2024-12-11|0","2024-12-09|1","2026-01-15|0"]})");
    auto service = makeService();
    const TokenUsageSnapshot snapshot = service->bindCached("inst_1");
    EXPECT_FALSE(service->slotsOf("2024-12-10").has_value());
    EXPECT_EQ(pointsOf(snapshot), (QList<std::tuple<QDate, int, qint64>>{{QDate(2024, 12, 11), 0, 2},
                                                                         {QDate(2026, 1, 15), 0, 3}}));
    // A dirty key of a day that had no slot list is not touched by pruning.
    EXPECT_EQ(service->dirtyBucketKeys(), (QStringList{"2024-12-11|0", "2024-12-09|1", "2026-01-15|0"}));

    // The next day moves the cut-off on at the next change.
    clock->setNow(QDateTime(QDate(2026, 1, 16), QTime(0, 30)));
    // Recording prunes as well as loading: on 16 January the cut-off is 12 December 2024, so the
    // 11th now goes along with its dirty key. The new growth falls in slot 0 because it is 00:30.
    record(*service, {{"alpha", 1}});
    EXPECT_FALSE(service->slotsOf("2024-12-11").has_value());
    EXPECT_EQ(service->dirtyBucketKeys(), (QStringList{"2024-12-09|1", "2026-01-15|0", "2026-01-16|0"}));
}

// Days ahead are dropped from memory at load and so are missing from the next write; the kept copy
// is then the one place that still has them.
TEST_F(TokenUsageFixture, DaysMoreThanADayAheadAreLeftOutAndTheRestWritten) {
    // Today is 15 January 2026; tomorrow still counts (another time zone).
    writeCache(R"({"installationId":"inst_1","bucketByDate":{"2026-01-15":[1],"2026-01-16":[2],)"
               R"("2026-01-17":[3],"2399-01-01":[4]},"totalsByProfile":{"alpha":10}})");
    auto service = makeService();
    service->bindCached("inst_1");
    EXPECT_EQ(service->slotsOf("2026-01-16"), slotsWith({{0, 2}}));
    EXPECT_FALSE(service->slotsOf("2026-01-17").has_value());
    EXPECT_FALSE(service->slotsOf("2399-01-01").has_value());
    record(*service, {{"alpha", 5}});
    // The recorded 5 lands in today's noon slot beside the stored 1, and tomorrow's short list is
    // written out at its full eight slots.
    EXPECT_EQ(cacheJson()["bucketByDate"],
              Json::parse(R"({"2026-01-15":[1,0,0,0,5,0,0,0],"2026-01-16":[2,0,0,0,0,0,0,0]})"));
    ASSERT_EQ(keptAside().size(), 1);
    EXPECT_TRUE(parseJson(readAll(appData.dataRoot() + "/" + keptAside().first()))["bucketByDate"].contains("2399-01-01"));
}

TEST_F(TokenUsageFixture, PruningCountsCalendarDaysAcrossDaylightSavingChanges) {
    // Must come before the cases are built, since their times are local times and take their
    // offset from this zone.
    ScopedTimeZone berlin(QStringLiteral("Europe/Berlin"));
    struct Case {
        const char *name;
        QDateTime now;
        QString removed;
        QString kept; // the cut-off day
    };
    const QList<Case> cases{
        // Now in summer time, 400 days back in winter time: 400 × 24 h back
        // lands on the evening before the cut-off day.
        {"summer now, winter then", QDateTime(QDate(2026, 4, 1), QTime(0, 30)), "2025-02-24", "2025-02-25"},
        // Now in winter time, 400 days back in summer time: 400 × 24 h back
        // lands past the cut-off day's end.
        {"winter now, summer then", QDateTime(QDate(2026, 11, 1), QTime(23, 30)), "2025-09-26", "2025-09-27"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 7200 seconds is the summer offset of two hours. This stops the test if the zone did not
        // take effect, when the cases would pass without crossing a clock change. It goes by the
        // case name, so a summer case has to begin with that word.
        ASSERT_EQ(c.now.offsetFromUtc() == 7200, QString(c.name).startsWith("summer"));
        clock->setNow(c.now);
        writeCache(QByteArray(R"({"installationId":"inst_1","bucketByDate":{")") + c.removed.toUtf8() +
                   R"(":[1],")" + c.kept.toUtf8() + R"(":[2]}})");
        auto service = makeService();
        service->bindCached("inst_1");
        // Counting back in hours would keep the day to be removed in the first case, and drop the
        // day to be kept in the second.
        EXPECT_FALSE(service->slotsOf(c.removed).has_value());
        EXPECT_TRUE(service->slotsOf(c.kept).has_value());
    }
}

// An unbound service only echoes the figures of the call in normalised form: no buckets, no file
// and no baseline.
TEST_F(TokenUsageFixture, UnboundRecordingsKeepNothing) {
    auto service = makeService();
    // A and a are one profile with 20, not a sum of 30; the negative figure shows as 0, and the
    // blank name is dropped.
    const TokenUsageSnapshot unbound = record(*service, {{"A", 10}, {"a", 20}, {"B", -5}, {"  ", 4}});
    EXPECT_EQ(unbound.totalEstimatedTokens(), 20);
    EXPECT_EQ(unbound.estimatedTokensByProfile(), (QMap<QString, qint64>{{"a", 20}, {"b", 0}}));
    EXPECT_TRUE(unbound.buckets().isEmpty());
    // An id of blanks is trimmed to nothing and leaves the service unbound, so the next recording
    // still writes no file.
    EXPECT_EQ(service->bindCached("   ").totalEstimatedTokens(), 0);
    record(*service, {{"a", 30}});
    EXPECT_FALSE(QFileInfo::exists(cachePath()));

    // Figures seen unbound do not count as seen.
    service->bindCached("inst_1");
    // The same 30 was recorded while unbound; had it become the baseline, growth would be 0 here.
    EXPECT_EQ(record(*service, {{"a", 30}}).totalEstimatedTokens(), 30);
}

// The stored values are 807 below the largest qint64, so adding two of them, or any growth above
// 807, would overflow. Each sum has to stop at the largest value instead of wrapping to a negative
// one.
TEST_F(TokenUsageFixture, TotalsHoldAtTheLargestValueInsteadOfOverflowing) {
    const qint64 max = std::numeric_limits<qint64>::max();
    writeCache(R"({"installationId":"inst_1","totalsByProfile":{"a":9223372036854775000,"b":9223372036854775000},)"
               R"("bucketByDate":{"2026-01-15":[0,0,0,0,9223372036854775000]},"pendingTokenDelta":9223372036854775000})");
    auto service = makeService();
    EXPECT_EQ(service->bindCached("inst_1").totalEstimatedTokens(), max);
    // The first figure counts whole, so the largest value is added to the total, to today's slot 4
    // and to the pending count, all of which are nearly full already.
    const TokenUsageSnapshot snapshot = record(*service, {{"a", max}});
    EXPECT_EQ(snapshot.estimatedTokensByProfile().value("a"), max);
    EXPECT_EQ(service->slotsOf("2026-01-15")->at(4), max);
    EXPECT_EQ(service->pendingTokenDelta(), max);
    EXPECT_EQ(snapshot.totalEstimatedTokens(), max);
}
