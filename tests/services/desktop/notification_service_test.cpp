/*
 * Exercises desktop notices from the service down to the D-Bus call a notification server
 * receives. One group runs the real freedesktop backend against a fake server on a private bus,
 * while two plain tests use a recording backend or a static helper and need no bus. Time comes
 * from a manual clock, so a notice's lifetime passes when a test advances it. The last test puts
 * the presence tracker in front of the service, so sightings become notices and notices become bus
 * calls with ids that can be replaced or closed.
 */
#include "services/desktop/notification_service.h"
#include "services/desktop/presence_transitions.h"

#include "platform/freedesktop_notification_backend.h"
#include "support/fake_notification_server.h"
#include "support/private_bus.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;
using namespace std::chrono_literals;

namespace {

class NotificationServiceBusTest : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp keeps the test body from running, so the tests can assume a started bus.
    void SetUp() override {
        if (!bus.started()) {
            GTEST_SKIP() << "dbus-daemon is not available";
        }
    }

    // The service over the real freedesktop notifier, talking to a server
    // with the given capabilities on the private bus.
    std::unique_ptr<NotificationService> serviceWith(const QStringList &capabilities) {
        // The server is kept in the fixture so that a test can read what it received after this
        // returns. It is registered before the client connection is made, so the service finds it
        // on its first call.
        server = std::make_unique<FakeNotificationServer>(capabilities);
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_TRUE(server->registerOn(bus.connect(QStringLiteral("server"))));
        return std::make_unique<NotificationService>(
            std::make_shared<FreedesktopNotificationBackend>(QStringLiteral("Vendrel"), QStringLiteral("/icons/app.png"),
                                                  bus.connect(QStringLiteral("client"))),
            clock);
    }

    // Declared first and so destroyed last: the server below goes before the bus it is registered
    // on. The service is a local of each test and is gone before either.
    PrivateBus bus;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<FakeNotificationServer> server;
};

} // namespace

TEST_F(NotificationServiceBusTest, SendsTheTitleWithItsSymbolEscapesMarkupAndClosesAfterFiveSeconds) {
    auto service = serviceWith({QStringLiteral("body"), QStringLiteral("body-markup")});
    runTask(service->show(QStringLiteral("Client <b>x</b> & co"), NotificationKind::warning,
                          QStringLiteral("alpha \u00B7 Attention")));
    // Fatal, since front() on an empty container would be undefined.
    ASSERT_EQ(server->notices.size(), 1u);
    const auto &notice = server->notices.front();
    EXPECT_EQ(notice.appName, "Vendrel");
    EXPECT_EQ(notice.appIcon, "/icons/app.png");
    EXPECT_EQ(notice.summary, QStringLiteral("\u26A0\uFE0F alpha \u00B7 Attention"));
    // The angle brackets and the ampersand arrive as entities because this server announced
    // body-markup; the next test sends similar text without that capability.
    EXPECT_EQ(notice.body, "Client &lt;b&gt;x&lt;/b&gt; &amp; co");
    EXPECT_EQ(notice.expireTimeout, 5000);
    // In the freedesktop protocol, 0 means a new notice that replaces none.
    EXPECT_EQ(notice.replacesId, 0u);
    EXPECT_TRUE(notice.actions.isEmpty());
    EXPECT_EQ(server->capabilityQueries, 1);
    EXPECT_TRUE(service->initialized());

    // 4.9 s is just short of the 5 s lifetime, and the 200 ms below brings it to 5.1 s. The close
    // then travels over the bus, so it is waited for rather than checked at once.
    advanceAndPump(*clock, 4900ms);
    EXPECT_TRUE(server->closed.empty());
    advanceAndPump(*clock, 200ms);
    ASSERT_TRUE(waitUntil([&] { return !server->closed.empty(); }));
    EXPECT_EQ(server->closed, std::vector<uint>{notice.id});
}

TEST_F(NotificationServiceBusTest, PlainBodiesWithoutMarkupAndUpdatesStayFifteenSeconds) {
    auto service = serviceWith({QStringLiteral("body")});
    runTask(service->show(QStringLiteral("a < b & c"), NotificationKind::update, QStringLiteral("Update ready")));
    ASSERT_EQ(server->notices.size(), 1u);
    EXPECT_EQ(server->notices[0].body, "a < b & c");
    EXPECT_EQ(server->notices[0].summary, QStringLiteral("\u2B06\uFE0F Update ready"));
    EXPECT_EQ(server->notices[0].expireTimeout, 15000);
    // 14 s would already have closed a notice of the 5 s kinds; 1.1 s more makes 15.1 s, past the
    // 15 s of an update.
    advanceAndPump(*clock, 14000ms);
    EXPECT_TRUE(server->closed.empty());
    advanceAndPump(*clock, 1100ms);
    EXPECT_TRUE(waitUntil([&] { return server->closed.size() == 1; }));
}

TEST_F(NotificationServiceBusTest, WithoutAServerShowFailsAndTheNextOneTriesAgain) {
    auto service = std::make_unique<NotificationService>(
        std::make_shared<FreedesktopNotificationBackend>(QStringLiteral("Vendrel"), QString(), bus.connect("lonely")), clock);
    // Both an explicit initialize and the one a show depends on must report the missing server,
    // and neither may leave the service marked as initialized.
    EXPECT_THROW(runTask(service->initialize()), std::exception);
    EXPECT_THROW(runTask(service->show("body", NotificationKind::info, "title")), std::exception);
    EXPECT_FALSE(service->initialized());

    server = std::make_unique<FakeNotificationServer>(QStringList{QStringLiteral("body")});
    ASSERT_TRUE(server->registerOn(bus.connect(QStringLiteral("late-server"))));
    // The same service object succeeds here, so the earlier failures were not remembered.
    runTask(service->show("body", NotificationKind::info, "title"));
    EXPECT_TRUE(service->initialized());
    EXPECT_EQ(server->notices.size(), 1u);
}

TEST(NotificationServiceTest, EveryKindHasItsSymbolAndLifetime) {
    struct Case {
        NotificationKind kind;
        QString symbol;
        std::chrono::milliseconds lifetime;
    };
    const std::vector<Case> cases = {
        {NotificationKind::info, QStringLiteral("\u2139\uFE0F"), 5000ms},
        {NotificationKind::ready, QStringLiteral("\u2705"), 5000ms},
        {NotificationKind::connected, QString::fromUcs4(U"\U0001F50C"), 5000ms},
        {NotificationKind::aiActive, QString::fromUcs4(U"\U0001F916"), 5000ms},
        {NotificationKind::standby, QStringLiteral("\u2615"), 5000ms},
        {NotificationKind::warning, QStringLiteral("\u26A0\uFE0F"), 5000ms},
        {NotificationKind::error, QStringLiteral("\u274C"), 5000ms},
        {NotificationKind::update, QStringLiteral("\u2B06\uFE0F"), 15000ms},
    };
    auto clock = std::make_shared<ManualClock>();
    auto notifier = std::make_shared<RecordingNotificationBackend>();
    NotificationService service(notifier, clock);
    for (const Case &item : cases) {
        EXPECT_EQ(notificationSymbol(item.kind), item.symbol);
        EXPECT_EQ(notificationLifetime(item.kind), item.lifetime);
        runTask(service.show("body", item.kind, "title"));
        // back() is the notice just shown, so each pass checks its own kind.
        EXPECT_EQ(notifier->shown.back().title, item.symbol + " title");
        EXPECT_EQ(notifier->shown.back().expireAfter, item.lifetime);
    }
    // Eight shows through one service, yet the backend was set up once: later shows reuse the
    // first initialization.
    EXPECT_EQ(notifier->initializations, 1);
}

TEST(NotificationServiceTest, BodyEscapingFollowsTheServer) {
    // The ampersand must not be escaped after the brackets: "<" would become "&lt;" and then
    // "&amp;lt;".
    EXPECT_EQ(FreedesktopNotificationBackend::bodyForServer("<&>", true), "&lt;&amp;&gt;");
    EXPECT_EQ(FreedesktopNotificationBackend::bodyForServer("<&>", false), "<&>");
}

namespace {

// Name and path stay fixed, so successive sightings count as one profile changing state.
TunnelProfile alphaIn(TunnelProfileState state) {
    TunnelProfileData data;
    data.name = QStringLiteral("alpha");
    data.path = QStringLiteral("/profiles/alpha.yaml");
    data.state = state;
    return TunnelProfile(data);
}

} // namespace

// A crash the supervisor repaired within a second: the offline notice still
// on the desktop is replaced in place by the recovery, on the notification's
// own id, and is never left standing; new notices keep to one per 90 s, and
// a change that has come back by the time it would be told is not told.
TEST_F(NotificationServiceBusTest, ASupersededPresenceNoticeIsReplacedInPlaceAndNeverLeftStanding) {
    auto service = serviceWith({QStringLiteral("body")});
    PresenceTransitions transitions(clock);
    const auto observe = [&](TunnelProfileState state) {
        runTask(showPresenceNotices(*service, transitions.observe({PresenceSighting::of(alphaIn(state))})));
    };
    const auto shownNow = [&] {
        QStringList titles;
        for (const auto &notice : server->shownNow()) {
            titles << notice.summary;
        }
        return titles;
    };
    // First sight raises no notice; it sets the state that later ones are compared with.
    observe(TunnelProfileState::ready);
    advanceAndPump(*clock, 100s);

    observe(TunnelProfileState::stopped);
    ASSERT_EQ(server->notices.size(), 1u);
    // Copied out, because more notices are added before the id is compared again.
    const uint crashId = server->notices[0].id;
    EXPECT_EQ(shownNow(), QStringList{QStringLiteral("\u274C alpha \u00B7 Offline")});

    advanceAndPump(*clock, 800ms);
    observe(TunnelProfileState::ready);
    ASSERT_EQ(server->notices.size(), 2u);
    // The recovery comes 0.8 s into the quiet period and is still sent, since the offline notice
    // is on screen and can be updated under its id.
    EXPECT_EQ(server->notices[1].replacesId, crashId);
    EXPECT_EQ(server->notices[1].body, QStringLiteral("Waiting for AI client"));
    EXPECT_EQ(shownNow(), QStringList{QStringLiteral("\u2705 alpha \u00B7 Ready")});

    // The crash notice's own removal time passes: the replacement stays its
    // full lifetime, then goes.
    advanceAndPump(*clock, 4500ms);
    // 0.8 s + 4.5 s = 5.3 s since the crash notice, past its 5 s, but the replacement is just 4.5
    // s old. A removal timer left over from the first notice would have closed it, as both share
    // one id.
    EXPECT_EQ(shownNow(), QStringList{QStringLiteral("\u2705 alpha \u00B7 Ready")});
    advanceAndPump(*clock, 600ms);
    ASSERT_TRUE(waitUntil([&] { return shownNow().isEmpty(); }));
    // A single close for the shared id: the superseded notice did not ask for one of its own.
    EXPECT_EQ(server->closed, std::vector<uint>{crashId});

    // Within the quiet period, once the notice has gone: no new notice; a
    // crash that is over by the end of the period is never told.
    advanceAndPump(*clock, 10s);
    // About 16 s after the first notice, so this change is held back. The one on screen has
    // closed, leaving nothing to update in place.
    observe(TunnelProfileState::stopped);
    advanceAndPump(*clock, 1s);
    observe(TunnelProfileState::ready);
    EXPECT_EQ(server->notices.size(), 2u);
    advanceAndPump(*clock, 90s);
    // Collects what fell due. The profile is back at ready, the state last told, so nothing comes
    // out.
    runTask(showPresenceNotices(*service, transitions.takeDue()));
    EXPECT_EQ(server->notices.size(), 2u);

    // After the quiet period a change is a new notice again.
    observe(TunnelProfileState::stopped);
    ASSERT_EQ(server->notices.size(), 3u);
    EXPECT_EQ(server->notices[2].replacesId, 0u);
    EXPECT_NE(server->notices[2].id, crashId);
}
