/*
 * Pins down how AI presence on a tunnel is worked out and shown. The first tests call the static
 * functions with hand-built inputs dated relative to kNow: deciding presence, building console
 * text, formatting attributes, parsing events and merging a cached view. The probe tests then run
 * the whole path through PresenceRig, where a fixture server supplies the poll gauge and the event
 * log, Serena logs come from a temporary folder, and results are kept in a cache that later probes
 * fall back on. Time moves by hand, so ages and limits are exact.
 */
#include "core/background_task.h"
#include "services/tunnels/ai_presence_detector.h"
#include "support/qt_printers.h"
#include "support/fixture_responses.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {




// Ages in the tests count back from this fixed UTC moment, so results do not depend on when they
// run.
const QDateTime kNow(QDate(2026, 1, 15), QTime(12, 0, 0), Qt::UTC);

// The path doubles as the key under which the probe tests look up the cache and the time of the
// last log poll. projectPath stays empty unless a test needs Serena logs found for a project.
TunnelProfile readyProfile(const QString &projectPath = {}) {
    TunnelProfileData data;
    data.name = QStringLiteral("alpha");
    data.path = QStringLiteral("/p/alpha.yaml");
    data.projectPath = projectPath;
    data.state = TunnelProfileState::ready;
    data.lastMessage = QStringLiteral("Tunnel is ready");
    return TunnelProfile(data);
}

// A negative age puts the event in the future. The probe tests send the same message in lower
// case, so a forward is recognised whatever the case of its text.
TunnelEvent forwarded(qint64 secondsAgo, const QString &rpcId = QStringLiteral("call-1")) {
    TunnelEvent event;
    event.seq = QStringLiteral("7");
    event.message = QStringLiteral("Dispatcher forwarded command to MCP server");
    event.time = kNow.addSecs(-secondsAgo);
    event.attrs = Json{{"rpc_request_id", rpcId.toStdString()}};
    return event;
}

// The time is that of the last tool activity, not of its start: a running tool with an old time
// can therefore still run out of its window.
SerenaActivityState serena(qint64 secondsAgo, bool inProgress) {
    return SerenaActivityState{kNow.addSecs(-secondsAgo), inProgress};
}

// The high default order goes with the console merge test, where a Serena record dated the same as
// an event is printed after it.
ConsoleRecord serenaRecord(qint64 secondsAgo, const QString &text, qint64 order = 1000000) {
    return ConsoleRecord{kNow.addSecs(-secondsAgo), text, order};
}

AiPresenceDetector::Inputs inputs(QList<TunnelEvent> events, std::optional<SerenaActivityState> state = std::nullopt,
                                  bool controlPlane = false) {
    // Filled by position, so a change in the order of the fields of Inputs must be repeated here.
    // The empty values stand for no cached profile, no Serena records and no known process start;
    // tests set those by name afterwards.
    AiPresenceDetector::Inputs in{kNow,         readyProfile(),    std::nullopt, {}, state,
                                  controlPlane, std::move(events), std::nullopt};
    return in;
}

} // namespace

// The newest activity decides, and its kind picks the active window: 25 s for a forward, 20 s for
// a finished tool, 15 min for a running one. Each bound is inclusive. Connected lasts 120 s after
// a forward, or as long as the poll gauge is fresh.
TEST(AiPresenceDecisionTest, TimeWindowsOfForwardsSerenaToolsAndThePoll) {
    // clientSeen: an AI client's own request (a forward, a Serena tool call)
    // lies within the connected window; a fresh poll gauge alone only makes
    // the tunnel reachable.
    struct Case {
        const char *what;
        AiPresenceDetector::Inputs in;
        bool active;
        bool connected;
        bool clientSeen;
    };
    // In the mixed rows, a forward 30 s ago beats a running tool last heard of 300 s ago; 30 is
    // over 25, so the tunnel is connected but not active. With a forward at 100 s and a finished
    // tool at 5 s the tool is newer, and 5 is within its 20 s, so it is active.
    const Case cases[] = {
        {"forward 10 s ago", inputs({forwarded(10)}), true, true, true},
        {"forward 25 s ago", inputs({forwarded(25)}), true, true, true},
        {"forward 26 s ago", inputs({forwarded(26)}), false, true, true},
        {"forward 60 s ago", inputs({forwarded(60)}), false, true, true},
        {"forward 120 s ago", inputs({forwarded(120)}), false, true, true},
        {"forward 121 s ago", inputs({forwarded(121)}), false, false, false},
        {"forward 121 s ago, poll fresh", inputs({forwarded(121)}, std::nullopt, true), false, true, false},
        {"forward in the future", inputs({forwarded(-30)}), true, true, true},
        {"forward newer than a running tool", inputs({forwarded(30)}, serena(300, true)), false, true, true},
        {"running tool 14 min", inputs({}, serena(14 * 60, true)), true, true, true},
        {"running tool 15 min", inputs({}, serena(15 * 60, true)), true, true, true},
        {"running tool 15 min 1 s", inputs({}, serena(15 * 60 + 1, true)), false, false, false},
        {"finished tool 20 s", inputs({}, serena(20, false)), true, true, true},
        {"finished tool 21 s", inputs({}, serena(21, false)), false, true, true},
        {"tool newer than the forward", inputs({forwarded(100)}, serena(5, false)), true, true, true},
        {"poll fresh, no activity", inputs({}, std::nullopt, true), false, true, false},
        {"nothing at all", inputs({}), false, false, false},
    };
    for (const Case &c : cases) {
        const TunnelProfile result = AiPresenceDetector::decidePresence(c.in);
        EXPECT_EQ(result.isAiActive(), c.active) << c.what;
        EXPECT_EQ(result.isAiConnected(), c.connected) << c.what;
        EXPECT_EQ(result.isAiClientSeen(), c.clientSeen) << c.what;
        // Reachable only means connected without a client seen, as in the rows where just the poll
        // is fresh.
        EXPECT_EQ(result.isReachableOnly(), c.connected && !c.clientSeen) << c.what;
        // Presence is laid over the profile: its state and last message must come through
        // untouched.
        EXPECT_EQ(result.state(), TunnelProfileState::ready) << c.what;
        EXPECT_EQ(result.lastMessage(), QStringLiteral("Tunnel is ready")) << c.what;
    }
    const TunnelProfile forward = AiPresenceDetector::decidePresence(inputs({forwarded(10)}));
    EXPECT_EQ(forward.lastAiActivityAt(), kNow.addSecs(-10));
    const TunnelProfile tool = AiPresenceDetector::decidePresence(inputs({forwarded(100)}, serena(5, true)));
    // With both kinds present the later time is reported, here the tool at 5 s and not the forward
    // at 100 s.
    EXPECT_EQ(tool.lastAiActivityAt(), kNow.addSecs(-5));
}

TEST(AiPresenceDecisionTest, LastActivityStartsFromTheCachedOrGivenProfile) {
    // The forward is 500 s old, far outside the windows, so any connection found below has to come
    // from the remembered activity.
    AiPresenceDetector::Inputs in = inputs({forwarded(500)});
    TunnelProfileChanges earlier;
    earlier.lastAiActivityAt = kNow.addSecs(-90);
    in.given = in.given.copyWith(earlier);
    const TunnelProfile fromGiven = AiPresenceDetector::decidePresence(in);
    // 90 s ago is later than the forward at 500 s, so it stays the last activity, and being within
    // 120 s it keeps the profile connected.
    EXPECT_EQ(fromGiven.lastAiActivityAt(), kNow.addSecs(-90));
    EXPECT_TRUE(fromGiven.isAiConnected());

    TunnelProfileChanges cachedChanges;
    cachedChanges.lastAiActivityAt = kNow.addSecs(-20);
    cachedChanges.aiClientName = QStringLiteral("Claude");
    in.cached = readyProfile().copyWith(cachedChanges);
    const TunnelProfile fromCache = AiPresenceDetector::decidePresence(in);
    EXPECT_EQ(fromCache.lastAiActivityAt(), kNow.addSecs(-20));
    // A forward in the reply decides activity, even an older one.
    EXPECT_FALSE(fromCache.isAiActive());
    EXPECT_TRUE(fromCache.isAiConnected());
    // Without a forward in the reply, the cached activity of 20 s ago decides instead and makes
    // the profile active.
    in.events.clear();
    EXPECT_TRUE(AiPresenceDetector::decidePresence(in).isAiActive());
    EXPECT_EQ(fromCache.aiClientName(), QStringLiteral("Claude"));
}

TEST(AiPresenceDecisionTest, ActivityBeforeTheTunnelsCurrentProcessBeganShowsNoClient) {
    // The tunnel's process began 40 s ago (a stop and start, a restart):
    // what a client did before reached the earlier process. Its time stays
    // the last activity; only the new process's own activity shows a client.
    TunnelProfileChanges cachedChanges;
    cachedChanges.lastAiActivityAt = kNow.addSecs(-50);
    cachedChanges.aiClientName = QStringLiteral("ChatGPT");
    const TunnelProfile cachedBefore = readyProfile().copyWith(cachedChanges);
    struct Case {
        const char *what;
        AiPresenceDetector::Inputs in;
        bool active;
        bool connected;
        bool clientSeen;
        QDateTime last;
    };
    // Both helpers take the inputs by value and hand back the changed copy, so they can be nested
    // inside the table.
    const auto since = [](AiPresenceDetector::Inputs in, qint64 secondsAgo) {
        in.activitySince = kNow.addSecs(-secondsAgo);
        return in;
    };
    const auto cached = [&](AiPresenceDetector::Inputs in) {
        in.cached = cachedBefore;
        return in;
    };
    // The process start is 40 s ago. Cached activity at 50 s would lie within the 120 s window,
    // yet it precedes the start and shows no client; the last row, with no start given, shows the
    // same activity as connected. A tool at 30 s comes after the start, so it connects, but 30
    // exceeds 20 and it is not active.
    const Case cases[] = {
        {"cached activity before", since(cached(inputs({})), 40), false, false, false, kNow.addSecs(-50)},
        {"cached activity before, poll fresh", since(cached(inputs({}, std::nullopt, true)), 40), false, true, false,
         kNow.addSecs(-50)},
        {"finished tool before", since(inputs({}, serena(45, false)), 40), false, false, false, kNow.addSecs(-45)},
        {"running tool before", since(inputs({}, serena(45, true)), 40), false, false, false, kNow.addSecs(-45)},
        {"forward of the new process", since(cached(inputs({forwarded(10)})), 40), true, true, true, kNow.addSecs(-10)},
        // Its own event log tells of its own forwards, whatever their time.
        {"forward in its log, timed before", since(inputs({forwarded(60)}), 40), false, true, true, kNow.addSecs(-60)},
        {"tool after the start", since(cached(inputs({}, serena(30, false))), 40), false, true, true,
         kNow.addSecs(-30)},
        {"cached activity, no start known", cached(inputs({})), false, true, true, kNow.addSecs(-50)},
    };
    for (const Case &c : cases) {
        const TunnelProfile result = AiPresenceDetector::decidePresence(c.in);
        EXPECT_EQ(result.isAiActive(), c.active) << c.what;
        EXPECT_EQ(result.isAiConnected(), c.connected) << c.what;
        EXPECT_EQ(result.isAiClientSeen(), c.clientSeen) << c.what;
        EXPECT_EQ(result.lastAiActivityAt(), c.last) << c.what;
    }

    // The merge of a cached view does the same.
    const TunnelProfile merged = AiPresenceDetector::mergeCachedPresence(kNow, readyProfile(), cachedBefore, {},
                                                                         serena(45, true), kNow.addSecs(-40));
    EXPECT_FALSE(merged.isAiActive());
    EXPECT_FALSE(merged.isAiConnected());
    EXPECT_FALSE(merged.isAiClientSeen());
    // The tool at 45 s is later than the cached 50 s, so its time is taken over although it shows
    // no client. The client's name also survives the restart.
    EXPECT_EQ(merged.lastAiActivityAt(), kNow.addSecs(-45));
    EXPECT_EQ(merged.aiClientName(), QStringLiteral("ChatGPT"));
}

// The name comes from the request id of a forward, compared without regard to case. Age does not
// matter: a forward 500 s old, too old to count as a connection, still names the client.
TEST(AiPresenceDecisionTest, TheDiscoverRequestNamesChatGpt) {
    EXPECT_EQ(AiPresenceDetector::decidePresence(inputs({forwarded(500, QStringLiteral("OpenAI-MCP-Discover"))})).aiClientName(),
              QStringLiteral("ChatGPT"));
    TunnelEvent other = forwarded(5, QStringLiteral("openai-mcp-discover"));
    // The id alone is not enough: with a message that reports no forward, the name stays empty.
    other.message = QStringLiteral("dispatcher received command");
    EXPECT_EQ(AiPresenceDetector::decidePresence(inputs({other})).aiClientName(), QString());
    // A forward without a time still names the client but is no activity.
    TunnelEvent untimed = forwarded(0, QStringLiteral("openai-mcp-discover"));
    // With no time there is nothing to place in a window, so neither active nor a last activity
    // may result.
    untimed.time.reset();
    const TunnelProfile result = AiPresenceDetector::decidePresence(inputs({untimed}));
    EXPECT_EQ(result.aiClientName(), QStringLiteral("ChatGPT"));
    EXPECT_FALSE(result.isAiActive());
    EXPECT_FALSE(result.lastAiActivityAt().has_value());
    // The cached name keeps it.
    AiPresenceDetector::Inputs later = inputs({});
    TunnelProfileChanges named;
    named.aiClientName = QStringLiteral("ChatGPT");
    later.cached = readyProfile().copyWith(named);
    EXPECT_EQ(AiPresenceDetector::decidePresence(later).aiClientName(), QStringLiteral("ChatGPT"));
}

// Entries are sorted by time, with an event without a time first. A repeated event is printed once
// and a blank Serena record not at all, so five lines remain: four entries, one of which has an
// attribute line below it.
TEST(AiPresenceConsoleTest, EventLinesMergeWithSerenaRecordsInTimeOrder) {
    TunnelEvent untimed;
    untimed.message = QStringLiteral("starting");
    untimed.level = QStringLiteral("WARNING");
    TunnelEvent timed = forwarded(10);
    // The component is trimmed and printed in the head of the line, and is therefore left out of
    // the attributes below it.
    timed.attrs = Json{{"component", " dispatcher "}, {"rpc_request_id", "r1"}};
    TunnelEvent duplicate = timed;
    // Given out of order and with a repeat, so the expected text can come only from sorting and
    // removing duplicates.
    AiPresenceDetector::Inputs in = inputs({timed, untimed, duplicate});
    in.serenaRecords = {serenaRecord(10, QStringLiteral("INFO serena line at the same time")),
                        serenaRecord(20, QStringLiteral("INFO older serena line")),
                        serenaRecord(5, QStringLiteral("   "), 1000002)};
    const QStringList lines = AiPresenceDetector::decidePresence(in).consoleText().split(QLatin1Char('\n'));
    // The console shows local time, so the expected stamp is converted as well; a fixed text would
    // fail in another time zone.
    const QString local = kNow.addSecs(-10).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    const QStringList expected = {
        QStringLiteral("[unknown-time] #- WARNING starting"),
        QStringLiteral("INFO older serena line"),
        QStringLiteral("[%1] #7 INFO  dispatcher  Dispatcher forwarded command to MCP server").arg(local),
        QStringLiteral("    \u21B3 rpc_request_id=r1"),
        QStringLiteral("INFO serena line at the same time"),
    };
    EXPECT_EQ(lines, expected);
}

TEST(AiPresenceConsoleTest, KeepsTheNewest520DistinctEntries) {
    QList<ConsoleRecord> records;
    for (int i = 0; i < 700; ++i) {
        records.append(ConsoleRecord{kNow.addSecs(i), QStringLiteral("line %1").arg(i), 1000000 + i});
    }
    const QStringList lines = AiPresenceDetector::consoleText(records).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 520);
    EXPECT_EQ(lines.first(), QStringLiteral("line 180"));
    EXPECT_EQ(lines.last(), QStringLiteral("line 699"));
}

TEST(AiPresenceAttributesTest, OrderValuesCutsAndMasks) {
    // Null and blank values are left out, as are component, tunnel_id and client_instance_id. The
    // request id and the error lead; the rest follow in character order, where the capital A of
    // Authorization sorts before alpha.
    const Json attrs = {{"zeta", "last"},
                        {"component", "hidden"},
                        {"tunnel_id", "hidden"},
                        {"client_instance_id", "hidden"},
                        {"alpha", 3},
                        {"error", "  boom  "},
                        {"rpc_request_id", "r-1"},
                        {"nothing", nullptr},
                        {"blank", "   "},
                        {"flag", true},
                        {"nested", {{"a", 1}}},
                        {"Authorization", "Bearer sk-abcdefghijklmnop"},
                        {"x-api-key", "key-1234567890"},
                        {"input_tokens", 42}};
    // A masked value keeps its first and last four characters around four dots: key-1234567890
    // becomes key- and 7890. input_tokens stays readable, since a count is no secret although its
    // name resembles one.
    EXPECT_EQ(AiPresenceDetector::_formatTunnelEventAttrs(attrs),
              QStringLiteral("\n    \u21B3 rpc_request_id=r-1  \u00B7  error=boom  \u00B7  Authorization=Bear\u2022\u2022\u2022\u2022mnop"
                             "  \u00B7  alpha=3  \u00B7  flag=true  \u00B7  input_tokens=42  \u00B7  nested={\"a\":1}"
                             "  \u00B7  x-api-key=key-\u2022\u2022\u2022\u20227890  \u00B7  zeta=last"));
    EXPECT_EQ(AiPresenceDetector::_formatTunnelEventAttrs(Json::object()), QString());
    EXPECT_EQ(AiPresenceDetector::_formatTunnelEventAttrs(Json{{"component", "x"}}), QString());

    // A value over the limit is cut to 177 characters plus three dots, 180 in all.
    const QString longValue(200, QLatin1Char('v'));
    EXPECT_EQ(AiPresenceDetector::_formatTunnelEventAttrs(Json{{"k", longValue.toStdString()}}),
              QStringLiteral("\n    \u21B3 k=") + QString(177, QLatin1Char('v')) + QStringLiteral("..."));

    Json many = Json::object();
    for (int i = 0; i < 30; ++i) {
        // Two digits with a leading zero make character order equal to number order; otherwise
        // key10 would come before key2.
        many[QStringLiteral("key%1").arg(i, 2, 10, QLatin1Char('0')).toStdString()] = std::string(100, 'x');
    }
    // The first 7 characters are the line break, four spaces, the arrow and a space; skipping them
    // leaves just the entries. Eight entries and their seven separators of 5 take 8 * 106 + 7 * 5
    // = 883 characters.
    const QStringList entries =
        AiPresenceDetector::_formatTunnelEventAttrs(many).mid(7).split(QStringLiteral("  \u00B7  "));
    // Each entry is 106 characters: eight fit in 900, the ninth would not.
    EXPECT_EQ(entries.size(), 8);
    EXPECT_TRUE(entries.first().startsWith(QStringLiteral("key00=")));

    // One overlong value must still give a line, shortened, and not be dropped by the limit on the
    // total.
    const Json huge = {{"only", std::string(2000, 'y')}};
    EXPECT_FALSE(AiPresenceDetector::_formatTunnelEventAttrs(huge).isEmpty());
}

// The secret is masked wherever its text occurs, in the message and under a key such as detail,
// whose name gives no reason to mask it. The words around it stay readable.
TEST(AiPresenceAttributesTest, KnownSecretsAreMaskedInMessagesAndValues) {
    TunnelEvent event;
    event.message = QStringLiteral("using key sk-proj-SECRET123456");
    event.attrs = Json{{"detail", "sent sk-proj-SECRET123456 upstream"}};
    const QString line = AiPresenceDetector::tunnelEventLine(event, {QStringLiteral("sk-proj-SECRET123456")});
    EXPECT_FALSE(line.contains(QStringLiteral("SECRET123456")));
    EXPECT_TRUE(line.contains(QStringLiteral("using key sk-p\u2022\u2022\u2022\u20223456")));
    EXPECT_TRUE(line.contains(QStringLiteral("detail=sent sk-p\u2022\u2022\u2022\u20223456 upstream")));
}

TEST(AiPresenceEventTest, ReadsEventsAndTheirTimes) {
    // Each field has an odd form: a number as seq becomes text, a null level falls back to INFO,
    // attrs that are no object are left unset, and nine decimals of a second are cut to 123 ms.
    const Json element = {{"seq", 12}, {"level", nullptr}, {"message", "m"}, {"time", "2026-01-15T11:59:50.123456789Z"},
                          {"attrs", "not an object"}};
    const std::optional<TunnelEvent> event = AiPresenceDetector::parseTunnelEvent(element);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->seq, QStringLiteral("12"));
    EXPECT_EQ(event->level, QStringLiteral("INFO"));
    EXPECT_FALSE(event->attrs.has_value());
    ASSERT_TRUE(event->time.has_value());
    EXPECT_EQ(event->time->toMSecsSinceEpoch(), kNow.addSecs(-10).toMSecsSinceEpoch() + 123);
    // An element that is no JSON object gives no event at all, unlike an object with odd fields.
    EXPECT_FALSE(AiPresenceDetector::parseTunnelEvent(Json::array()).has_value());

    // 13:59:50 at two hours ahead of UTC is 11:59:50 UTC, which is 10 s before kNow.
    EXPECT_EQ(AiPresenceDetector::parseEventTime(QStringLiteral("2026-01-15T13:59:50+02:00")), kNow.addSecs(-10));
    // A time without a zone is read as local time and then converted to UTC.
    const QDateTime local(QDate(2026, 1, 15), QTime(11, 59, 50));
    EXPECT_EQ(AiPresenceDetector::parseEventTime(QStringLiteral("2026-01-15T11:59:50")), local.toUTC());
    EXPECT_FALSE(AiPresenceDetector::parseEventTime(QStringLiteral("yesterday")).has_value());
    EXPECT_FALSE(AiPresenceDetector::parseEventTime(QString()).has_value());
}

TEST(AiPresenceMergeTest, CachedViewWithFreshSerenaState) {
    // The active flag is not set here, so an active result below follows from the cached time
    // being 10 s old.
    TunnelProfileChanges cachedChanges;
    cachedChanges.isAiConnected = true;
    cachedChanges.lastAiActivityAt = kNow.addSecs(-10);
    cachedChanges.aiClientName = QStringLiteral("ChatGPT");
    cachedChanges.consoleText = QStringLiteral("old console");
    const TunnelProfile cached = readyProfile().copyWith(cachedChanges);

    // With no fresh Serena data the cached console, name and connection are carried over.
    const TunnelProfile noState = AiPresenceDetector::mergeCachedPresence(kNow, readyProfile(), cached, {}, std::nullopt);
    EXPECT_TRUE(noState.isAiActive());
    EXPECT_TRUE(noState.isAiConnected());
    EXPECT_EQ(noState.consoleText(), QStringLiteral("old console"));
    EXPECT_EQ(noState.aiClientName(), QStringLiteral("ChatGPT"));

    // The cached activity is newer than a long-finished tool: it decides.
    const TunnelProfile older =
        AiPresenceDetector::mergeCachedPresence(kNow, readyProfile(), cached, {serenaRecord(1, QStringLiteral("s"))},
                                                serena(600, false));
    EXPECT_TRUE(older.isAiActive());
    EXPECT_EQ(older.lastAiActivityAt(), kNow.addSecs(-10));
    // The two parts are decided apart: activity stays with the cached request, while the fresh
    // Serena record replaces the old console text.
    EXPECT_EQ(older.consoleText(), QStringLiteral("s"));

    const TunnelProfile running =
        AiPresenceDetector::mergeCachedPresence(kNow, readyProfile(), cached, {}, serena(5 * 60, true));
    EXPECT_TRUE(running.isAiActive());
    // The running tool was last heard of 300 s ago, so the cached time of 10 s ago stays the last
    // activity.
    EXPECT_EQ(running.lastAiActivityAt(), kNow.addSecs(-10));
    const TunnelProfile newerTool =
        AiPresenceDetector::mergeCachedPresence(kNow, readyProfile(), cached, {}, serena(2, false));
    // Now the tool is the later one, 2 s against 10 s, and its time replaces the cached one.
    EXPECT_EQ(newerTool.lastAiActivityAt(), kNow.addSecs(-2));
    EXPECT_TRUE(newerTool.isAiClientSeen());

    // The cached view stays connected, but once its last request is out of
    // the connected window no client is seen there any more.
    const TunnelProfile later =
        AiPresenceDetector::mergeCachedPresence(kNow.addSecs(200), readyProfile(), cached, {}, std::nullopt);
    // 200 s later the cached activity is 210 s old, past the 120 s window. The cached connected
    // flag is kept, which leaves the tunnel reachable only.
    EXPECT_TRUE(later.isAiConnected());
    EXPECT_FALSE(later.isAiClientSeen());
    EXPECT_TRUE(later.isReachableOnly());
}

namespace {

// A presence detector against a scripted tunnel, with a Serena log root in a
// temporary folder.
struct PresenceRig {
    // Members are built in this order and destroyed in reverse: the clock has to exist before the
    // client and the index that receive it, and the detector comes last because it is built on the
    // client, the records and the cache.
    QTemporaryDir home;
    test::HttpFixtureServer tunnel;
    // Starts at kNow, so event times written relative to kNow have the stated age until a test
    // advances the clock.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow.toLocalTime());
    TunnelAdminHttpClient http{clock};
    // Captures this, so a rig has to stay where it was built and must not be copied or moved.
    SerenaLogIndex index{SerenaLogIndex::Options{clock, {}, [this]() -> std::optional<QString> {
                                                     return home.filePath(QStringLiteral("logs"));
                                                 }}};
    SerenaLogRecordReader records{index};
    TunnelPresenceCache cache;
    AiPresenceDetector detector{http, records, cache, AiPresenceDetector::Options{clock, []() { return QStringList(); }}};

    QString base() const { return QStringLiteral("http://") + test::loopbackAddress(tunnel); }
    TunnelProfile probe(const TunnelProfile &profile) {
        return test::runTask(detector._probeAiPresence(profile, base()));
    }
    // Publishes the poll gauge as Unix seconds with three decimals. The age is relative to kNow,
    // not to the clock, so advancing the clock makes the gauge older too.
    void setMetricsAge(qint64 secondsAgo) {
        tunnel.route(QStringLiteral("/metrics"), test::answer(200,
                        QStringLiteral("commands_poll_last_successful_timestamp_seconds %1\n")
                            .arg(kNow.toMSecsSinceEpoch() / 1000.0 - secondsAgo, 0, 'f', 3)
                            .toUtf8()));
    }
    void setEvents(const QByteArray &events) { tunnel.route(QStringLiteral("/api/logs"), test::answer(200, events)); }
};

} // namespace

// A reply that cannot be used must leave no trace: no cache entry and no time of a log poll, or
// later probes would build on a poll that brought nothing.
TEST(AiPresenceProbeTest, WithoutACachedPresenceFailuresGiveTheProfileUnchanged) {
    PresenceRig rig;
    rig.tunnel.route(QStringLiteral("/api/logs"), test::dropped());
    const TunnelProfile given = readyProfile();
    const TunnelProfile refused = rig.probe(given);
    EXPECT_EQ(refused.data().consoleText, given.consoleText());
    EXPECT_FALSE(refused.isAiConnected());
    EXPECT_TRUE(rig.cache.isEmpty());

    // The replies are an array instead of an object, an object without events, events that are no
    // list, and broken JSON.
    for (const QByteArray &body : {QByteArray("[1,2]"), QByteArray("{\"other\":[]}"), QByteArray("{\"events\":{}}"),
                                  QByteArray("{broken")}) {
        rig.setEvents(body);
        rig.probe(given);
        EXPECT_TRUE(rig.cache.isEmpty()) << body.constData();
        EXPECT_FALSE(rig.detector.hasLogsPolledAt(QStringLiteral("/p/alpha.yaml")));
    }
}

// The event log is empty throughout, so connected can come only from the gauge or the cache. A
// gauge 30 s old counts as fresh, one 61 s old does not.
TEST(AiPresenceProbeTest, ThePollGaugeDecidesConnectedAndA503FallsBackToTheCache) {
    PresenceRig rig;
    rig.setEvents(QByteArray("{\"events\":[]}"));
    rig.setMetricsAge(30);
    TunnelProfile result = rig.probe(readyProfile());
    EXPECT_TRUE(result.isAiConnected());
    EXPECT_FALSE(result.isAiActive());
    EXPECT_TRUE(rig.detector.hasLogsPolledAt(QStringLiteral("/p/alpha.yaml")));

    // 503: the cached connected flag is used.
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(503, QByteArray()));
    EXPECT_TRUE(rig.probe(readyProfile()).isAiConnected());
    // A gauge of 0, or none, is not connected, whatever the cache says.
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, QByteArray("commands_poll_last_successful_timestamp_seconds 0\n")));
    EXPECT_FALSE(rig.probe(readyProfile()).isAiConnected());
    // The probe before this one stored a profile that is not connected. A fresh gauge puts a
    // connected one back into the cache, so the next check shows that a missing gauge overrides
    // it.
    rig.setMetricsAge(30);
    rig.probe(readyProfile());
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, QByteArray("other 1\n")));
    EXPECT_FALSE(rig.probe(readyProfile()).isAiConnected());
    rig.setMetricsAge(61);
    EXPECT_FALSE(rig.probe(readyProfile()).isAiConnected());
}

TEST(AiPresenceProbeTest, ANewTunnelProcessClaimsNoClientUntilARequestReachesIt) {
    PresenceRig rig;
    // The metrics reply without the gauge rules out a connection through the poll; what connects
    // here is the forward 4 s before kNow.
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, QByteArray("other 1\n")));
    rig.setEvents(QStringLiteral(R"({"events":[{"seq":1,"time":"%1","message":"dispatcher forwarded command to mcp server"}]})")
                      .arg(kNow.addSecs(-4).toString(Qt::ISODate))
                      .toUtf8());
    const TunnelProfile before = rig.probe(readyProfile());
    ASSERT_TRUE(before.isAiConnected() && before.isAiClientSeen());

    // The tunnel runs as a new process, whose event log is empty.
    const QString key = QStringLiteral("/p/alpha.yaml");
    // The clock moves on first, so the earlier request lies clearly before the moment the new
    // process is noted.
    rig.clock->advance(2000ms);
    rig.detector.noteTunnelProcessReplaced(key);
    // The note itself already withdraws the connection from the cache, before any probe, and keeps
    // the time of the last activity.
    EXPECT_FALSE(rig.cache.value(key).isAiConnected());
    EXPECT_EQ(rig.cache.value(key).lastAiActivityAt(), kNow.addSecs(-4));
    rig.setEvents(QByteArray(R"({"events":[]})"));
    rig.clock->advance(1000ms);
    // The old request is 7, 12 and 17 s old in the three rounds, within the 25 s window each time,
    // so only the noted process change can keep it from showing. Repeating the probe shows that
    // what one round writes to the cache does not bring the claim back.
    for (int probe = 0; probe < 3; ++probe) {
        const TunnelProfile after = rig.probe(readyProfile());
        EXPECT_FALSE(after.isAiConnected()) << probe;
        EXPECT_FALSE(after.isAiActive()) << probe;
        EXPECT_EQ(after.lastAiActivityAt(), kNow.addSecs(-4)) << probe;
        rig.clock->advance(5000ms);
    }
    // An event log that cannot be read falls back on the cache: no claim.
    rig.tunnel.route(QStringLiteral("/api/logs"), test::answer(503, QByteArray()));
    EXPECT_FALSE(rig.probe(readyProfile()).isAiConnected());

    // A request through the new process shows the client again.
    rig.setEvents(QStringLiteral(R"({"events":[{"seq":1,"time":"%1","message":"dispatcher forwarded command to mcp server"}]})")
                      .arg(rig.clock->nowUtc().addSecs(-1).toString(Qt::ISODate))
                      .toUtf8());
    // This forward is dated 1 s before the current clock and thus after the process change, so it
    // counts in full.
    const TunnelProfile reached = rig.probe(readyProfile());
    EXPECT_TRUE(reached.isAiConnected() && reached.isAiClientSeen() && reached.isAiActive());
}

TEST(AiPresenceProbeTest, WhileConnectedWithSerenaRecordsTheEventLogIsHeldFor15Seconds) {
    PresenceRig rig;
    const QString project = rig.home.filePath(QStringLiteral("app"));
    const QString log = rig.home.filePath(QStringLiteral("logs/2026-01-15/mcp_20260115_1.txt"));
    QDir().mkpath(QFileInfo(log).absolutePath());
    // The log lines carry no zone, so the stamp has to be written in local time.
    const QString stamp = kNow.addSecs(-3).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // The first line names the project folder, the same path the profile is given; the second is
    // the tool call that later shows up as read_file.
    test::writeAll(log, QStringLiteral("INFO  %1,100 [main] serena.agent:_activate_project:10 - Activating app at %2\n"
                                       "INFO  %1,200 [main] serena.tools.tools_base:_log_tool_application:90 - read_file\n")
                            .arg(stamp, project)
                            .toUtf8());
    rig.setMetricsAge(5);
    rig.setEvents(QStringLiteral(R"({"events":[{"seq":1,"time":"%1","message":"dispatcher forwarded command to mcp server"}]})")
                      .arg(kNow.addSecs(-4).toString(Qt::ISODate))
                      .toUtf8());

    const TunnelProfile first = rig.probe(readyProfile(project));
    EXPECT_TRUE(first.isAiConnected());
    EXPECT_TRUE(first.isAiActive());
    EXPECT_TRUE(first.consoleText().contains(QStringLiteral("#1 INFO")));
    // Counts requests to both routes, so an unchanged number later means that neither the gauge
    // nor the event log was asked.
    const int requests = rig.tunnel.requests().size();

    rig.clock->advance(5000ms);
    const TunnelProfile held = rig.probe(readyProfile(project));
    EXPECT_EQ(rig.tunnel.requests().size(), requests);
    EXPECT_TRUE(held.isAiConnected());
    // While the log is held, the console is made from the Serena records, so the event line is
    // gone and the tool line remains.
    EXPECT_FALSE(held.consoleText().contains(QStringLiteral("#1 INFO")));
    EXPECT_TRUE(held.consoleText().contains(QStringLiteral("read_file")));

    // 5 + 10 s reaches the 15 s limit exactly, and the tunnel is asked again.
    rig.clock->advance(10000ms);
    rig.probe(readyProfile(project));
    EXPECT_GT(rig.tunnel.requests().size(), requests);
}

TEST(AiPresenceProbeTest, ThePollGaugeAndTheEventLogAreAskedAtOnce) {
    PresenceRig rig;
    // The gauge gets no reply, so a probe that waited for it before asking for the event log would
    // leave the log count at 0.
    rig.tunnel.route(QStringLiteral("/metrics"), test::hanging());
    rig.setEvents(QStringLiteral(R"({"events":[{"seq":1,"time":"%1","message":"dispatcher forwarded command to mcp server"}]})")
                      .arg(kNow.addSecs(-4).toString(Qt::ISODate))
                      .toUtf8());
    std::optional<TunnelProfile> result;
    fireAndForgetCall([&]() -> QCoro::Task<void> { result = co_await rig.detector._probeAiPresence(readyProfile(), rig.base()); },
                      QStringLiteral("presence"));
    // The event log is asked, and its answer read, while the gauge still has
    // its whole 2 s (the clock has not moved): only the gauge is left in
    // flight. Moving the clock before the answer is read would end both.
    ASSERT_TRUE(test::waitUntil([&] {
        return rig.tunnel.requestCount(QStringLiteral("/api/logs")) == 1 && rig.http.requestsInFlight() == 1;
    }));
    EXPECT_EQ(rig.tunnel.requestCount(QStringLiteral("/metrics")), 1);
    EXPECT_FALSE(result.has_value());
    // Ends the wait for the gauge at its 2 s limit. The forward, by now 6 s old, is enough for
    // both active and connected, so a failed gauge does not cost the probe its result.
    rig.clock->advance(2000ms);
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->isAiActive());
    EXPECT_TRUE(result->isAiConnected());
}
