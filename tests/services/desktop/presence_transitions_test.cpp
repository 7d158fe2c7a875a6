#include "services/desktop/presence_transitions.h"

#include "services/desktop/notification_service.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;
using namespace std::chrono_literals;

namespace {

using P = TunnelPresenceState;

// A profile showing the given presence.
TunnelProfile profileIn(const QString &name, P presence) {
    TunnelProfileData data;
    data.name = name;
    data.path = QStringLiteral("/profiles/") + name + QStringLiteral(".yaml");
    data.aiClientName = QStringLiteral("Claude");
    switch (presence) {
    case P::checking: data.state = TunnelProfileState::unknown; break;
    case P::ready: data.state = TunnelProfileState::ready; break;
    case P::connected:
        data.state = TunnelProfileState::ready;
        data.isAiConnected = true;
        data.isAiClientSeen = true;
        break;
    case P::aiActive:
        data.state = TunnelProfileState::ready;
        data.isAiConnected = true;
        data.isAiActive = true;
        data.isAiClientSeen = true;
        break;
    case P::starting: data.state = TunnelProfileState::starting; break;
    case P::reconnecting:
        data.state = TunnelProfileState::starting;
        data.lastMessage = QStringLiteral("Auto restart scheduled");
        break;
    case P::attention:
        data.state = TunnelProfileState::attention;
        data.lastMessage = QStringLiteral("Health check failed");
        break;
    case P::offline: data.state = TunnelProfileState::stopped; break;
    }
    TunnelProfile profile(data);
    EXPECT_EQ(profile.presenceState(), presence);
    return profile;
}

// The profiles' own presences.
std::vector<PresenceSighting> seen(const std::vector<TunnelProfile> &profiles) {
    std::vector<PresenceSighting> sightings;
    for (const TunnelProfile &profile : profiles) {
        sightings.push_back(PresenceSighting::of(profile));
    }
    return sightings;
}

} // namespace

TEST(PresenceTransitionsTest, StepsOnAManualClock) {
    // Each step: seconds since the previous step, the profiles' presences,
    // the held-back notices that fell due meanwhile (taken first, as the
    // timer at the end of a quiet period does) and the titles (with their
    // kinds) the step itself raises.
    using Titles = std::vector<std::pair<QString, NotificationKind>>;
    struct Step {
        int afterSeconds;
        std::vector<std::pair<QString, P>> profiles;
        Titles due;
        Titles notices;
    };
    const std::vector<Step> steps = {
        // First sight raises nothing, whatever the states.
        {0, {{"alpha", P::offline}, {"beta", P::aiActive}}, {}, {}},
        {3, {{"alpha", P::offline}, {"beta", P::aiActive}}, {}, {}},
        // One change each, in list order.
        {3, {{"alpha", P::ready}, {"beta", P::connected}}, {},
         {{QStringLiteral("alpha \u00B7 Ready"), NotificationKind::ready},
          {QStringLiteral("beta \u00B7 Stand by"), NotificationKind::standby}}},
        // Within 90 s of a notice: held back.
        {30, {{"alpha", P::aiActive}, {"beta", P::aiActive}}, {}, {}},
        // beta comes back to the state it was last told in.
        {30, {{"alpha", P::aiActive}, {"beta", P::connected}}, {}, {}},
        // The quiet period has ended: alpha's latest change is told, told
        // from the state of its last notice; beta has nothing new.
        {32, {{"alpha", P::aiActive}, {"beta", P::connected}},
         {{QStringLiteral("alpha \u00B7 AI Active"), NotificationKind::aiActive}}, {}},
        // alpha was told just now and its notice is still shown: brought
        // up to date in place (not a new notice for the quiet period).
        {0, {{"alpha", P::connected}, {"beta", P::connected}}, {},
         {{QStringLiteral("alpha \u00B7 Stand by"), NotificationKind::standby}}},
        // beta's last notice was 92 s ago, so its change counts at once.
        {0, {{"alpha", P::connected}, {"beta", P::attention}}, {},
         {{QStringLiteral("beta \u00B7 Attention"), NotificationKind::warning}}},
        // Nothing was held back for alpha, whose quiet period is over; beta
        // drops out of the list.
        {100, {{"alpha", P::starting}}, {}, {{QStringLiteral("alpha \u00B7 Starting"), NotificationKind::warning}}},
        // beta comes back unchanged: compared with its last state.
        {100, {{"alpha", P::starting}, {"beta", P::attention}}, {}, {}},
        {1, {{"alpha", P::starting}, {"beta", P::offline}}, {},
         {{QStringLiteral("beta \u00B7 Offline"), NotificationKind::error}}},
        {91, {{"alpha", P::reconnecting}, {"beta", P::checking}}, {},
         {{QStringLiteral("alpha \u00B7 Reconnecting"), NotificationKind::warning},
          {QStringLiteral("beta \u00B7 Checking"), NotificationKind::info}}},
        {91, {{"alpha", P::aiActive}}, {}, {{QStringLiteral("alpha \u00B7 AI Active"), NotificationKind::aiActive}}},
    };
    const auto titles = [](const std::vector<PresenceNotice> &notices) {
        Titles got;
        for (const PresenceNotice &notice : notices) {
            got.emplace_back(notice.title, notice.kind);
        }
        return got;
    };
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    int index = 0;
    for (const Step &step : steps) {
        clock->advance(std::chrono::seconds(step.afterSeconds));
        EXPECT_EQ(titles(transitions.takeDue()), step.due) << "step " << index;
        std::vector<TunnelProfile> profiles;
        for (const auto &[name, presence] : step.profiles) {
            profiles.push_back(profileIn(name, presence));
        }
        EXPECT_EQ(titles(transitions.observe(seen(profiles))), step.notices) << "step " << index;
        ++index;
    }
    EXPECT_EQ(transitions.lastPresence().value("/profiles/beta.yaml"), P::checking);
}

TEST(PresenceTransitionsTest, AHeldBackNoticeFallsDueWhenTheQuietPeriodEnds) {
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    transitions.observe(seen({profileIn("alpha", P::offline)}));
    clock->advance(1s);
    ASSERT_EQ(transitions.observe(seen({profileIn("alpha", P::ready)})).size(), 1u);
    EXPECT_EQ(transitions.msUntilNextDue(), std::nullopt);

    clock->advance(20s);
    EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", P::aiActive)})).empty());
    EXPECT_EQ(transitions.msUntilNextDue(), std::optional<qint64>(70000));
    clock->advance(69s);
    EXPECT_TRUE(transitions.takeDue().empty());
    clock->advance(1s);
    const std::vector<PresenceNotice> due = transitions.takeDue();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].title, QStringLiteral("alpha \u00B7 AI Active"));
    EXPECT_EQ(due[0].body, QStringLiteral("Claude \u00B7 MCP activity --:--:--"));
    EXPECT_EQ(due[0].profilePath, "/profiles/alpha.yaml");
    // Told once, and the quiet period starts again from it.
    EXPECT_TRUE(transitions.takeDue().empty());
    EXPECT_EQ(transitions.msUntilNextDue(), std::nullopt);
    EXPECT_EQ(transitions.lastPresenceNotificationAt().value("/profiles/alpha.yaml"), clock->now());
    clock->advance(10s);
    EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", P::connected)})).empty());
    EXPECT_EQ(transitions.msUntilNextDue(), std::optional<qint64>(80000));
}

TEST(PresenceTransitionsTest, AUserStopRaisesNothingUntilTheProfileRunsAgain) {
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    transitions.observe(seen({profileIn("alpha", P::ready)}));
    clock->advance(100s);
    ASSERT_EQ(transitions.observe(seen({profileIn("alpha", P::connected)})).size(), 1u);
    clock->advance(5s);
    // Held back within the quiet period, then the user stops the profile.
    EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", P::aiActive)})).empty());
    transitions.noteStoppedByUser(QStringLiteral("/profiles/alpha.yaml"));
    EXPECT_EQ(transitions.lastPresence().value("/profiles/alpha.yaml"), P::offline);
    EXPECT_EQ(transitions.msUntilNextDue(), std::nullopt);
    // What a stopping tunnel shows on its way down (its last presence
    // still cached first) is never told.
    for (const P down : {P::connected, P::checking, P::offline, P::attention, P::offline}) {
        clock->advance(100s);
        EXPECT_TRUE(transitions.takeDue().empty());
        EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", down)})).empty()) << presenceLabel(down).toStdString();
    }
    EXPECT_EQ(transitions.msUntilNextDue(), std::nullopt);
    // Started again: its states are told as usual.
    clock->advance(100s);
    EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", P::starting)})).empty());
    const std::vector<PresenceNotice> ready = transitions.observe(seen({profileIn("alpha", P::ready)}));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].title, QStringLiteral("alpha \u00B7 Ready"));
    clock->advance(100s);
    EXPECT_EQ(transitions.observe(seen({profileIn("alpha", P::offline)})).size(), 1u);
}

TEST(PresenceTransitionsTest, TheUsersStartOrRestartRaisesNoNoticeOfWhatItsProcessesGoThrough) {
    const QString path = QStringLiteral("/profiles/alpha.yaml");
    // What the profile shows from the command on, and what is told once
    // the command has ended.
    const struct {
        const char *name;
        P before;
        std::vector<P> during;
        std::vector<P> after;
        QStringList told;
    } cases[] = {
        {"a restart back to ready", P::ready, {P::reconnecting, P::attention, P::offline, P::starting},
         {P::starting, P::ready}, {}},
        {"a start from offline", P::offline, {P::starting, P::reconnecting}, {P::reconnecting, P::ready},
         {QStringLiteral("alpha \u00B7 Ready")}},
        {"a start that failed", P::offline, {P::starting}, {P::attention}, {QStringLiteral("alpha \u00B7 Attention")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        PresenceTransitions transitions(clock);
        transitions.observe(seen({profileIn("alpha", c.before)}));
        clock->advance(100s);
        transitions.userCommandStarted(path);
        for (const P state : c.during) {
            clock->advance(100s);
            EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", state)})).empty()) << presenceLabel(state).toStdString();
        }
        transitions.userCommandEnded(path);
        QStringList told;
        for (const P state : c.after) {
            clock->advance(100s);
            for (const PresenceNotice &notice : transitions.observe(seen({profileIn("alpha", state)}))) {
                told << notice.title;
            }
        }
        EXPECT_EQ(told, c.told);
        // From then on its changes are told as usual.
        clock->advance(100s);
        EXPECT_EQ(transitions.observe(seen({profileIn("alpha", P::aiActive)})).size(), 1u);
    }
}

TEST(PresenceTransitionsTest, ANoticeSaysWhenTheNextRestartComesNotHowLongItIsTillThen) {
    const QDateTime said(QDate(2025, 3, 1), QTime(18, 9, 23));
    const struct {
        QString line;
        QDateTime saidAt;
        QString detail;
    } cases[] = {
        {QStringLiteral("next restart in 11 s \u00B7 Tunnel exited with code 1"), said,
         QStringLiteral("next restart at 18:09:34 \u00B7 Tunnel exited with code 1")},
        {QStringLiteral("next restart in 60 s \u00B7 Serena exited (1)"), said,
         QStringLiteral("next restart at 18:10:23 \u00B7 Serena exited (1)")},
        {QStringLiteral("next restart in 11 s \u00B7 Tunnel exited"), QDateTime(), QStringLiteral("Tunnel exited")},
        {QStringLiteral("Restarting tunnel-client (attempt 2)"), said, QStringLiteral("Restarting tunnel-client (attempt 2)")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(presenceNoticeDetail(c.line, c.saidAt), c.detail) << c.line.toStdString();
    }
}

TEST(PresenceTransitionsTest, TheBodyIsThePresenceDetailAndTheWallTimeIsKept) {
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    transitions.observe(seen({profileIn("alpha", P::ready)}));
    clock->advance(1s);
    const auto notices = transitions.observe(seen({profileIn("alpha", P::connected)}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, "Claude connected");
    EXPECT_EQ(notices[0].profilePath, "/profiles/alpha.yaml");
    EXPECT_EQ(transitions.lastPresenceNotificationAt().value("/profiles/alpha.yaml"), clock->now());

    // A wall clock set back does not reopen the quiet period.
    clock->setNow(clock->now().addSecs(-3600));
    clock->advance(10s);
    EXPECT_TRUE(transitions.observe(seen({profileIn("alpha", P::aiActive)})).empty());
}

TEST(PresenceTransitionsTest, NoticesAreShownInOrderAndAFailureIsSkipped) {
    auto clock = std::make_shared<ManualClock>();
    auto notifier = std::make_shared<RecordingNotificationBackend>();
    NotificationService notifications(notifier, clock);
    std::vector<PresenceNotice> notices = {
        {"/a", QStringLiteral("alpha \u00B7 Ready"), "Waiting for AI client", NotificationKind::ready},
        {"/b", QStringLiteral("beta \u00B7 Offline"), "Tunnel runtime stopped", NotificationKind::error},
    };
    runTask(showPresenceNotices(notifications, notices));
    ASSERT_EQ(notifier->shown.size(), 2u);
    EXPECT_EQ(notifier->shown[0].title, QStringLiteral("\u2705 alpha \u00B7 Ready"));
    EXPECT_EQ(notifier->shown[1].body, "Tunnel runtime stopped");
    notifier->failShow = true;
    EXPECT_NO_THROW(runTask(showPresenceNotices(notifications, notices)));
}

// A connected tunnel that no AI client was seen using is told as reachable,
// never as a client connected; once a client's request is seen it is the
// client that is told.
TEST(PresenceTransitionsTest, AConnectedTunnelWithoutAClientIsToldReachable) {
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    TunnelProfileData data = profileIn("alpha", P::connected).data();
    data.isAiClientSeen = false;
    data.aiClientName.clear();
    const TunnelProfile reachable(data);
    ASSERT_TRUE(reachable.isReachableOnly());
    EXPECT_EQ(reachable.presenceStatusText(), QStringLiteral("Reachable"));

    transitions.observe(seen({profileIn("alpha", P::ready)}));
    clock->advance(100s);
    const std::vector<PresenceNotice> told = transitions.observe(seen({reachable}));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, QStringLiteral("alpha \u00B7 Reachable"));
    EXPECT_EQ(told[0].body, QStringLiteral("Reachable by ChatGPT \u00B7 waiting for AI client"));
    EXPECT_EQ(told[0].kind, NotificationKind::connected);
    EXPECT_FALSE(told[0].body.contains(QStringLiteral("AI client connected")));

    clock->advance(100s);
    ASSERT_EQ(transitions.observe(seen({profileIn("alpha", P::aiActive)})).size(), 1u);
    clock->advance(100s);
    const std::vector<PresenceNotice> standBy = transitions.observe(seen({profileIn("alpha", P::connected)}));
    ASSERT_EQ(standBy.size(), 1u);
    EXPECT_EQ(standBy[0].title, QStringLiteral("alpha \u00B7 Stand by"));
    EXPECT_EQ(standBy[0].body, QStringLiteral("Claude connected"));
}

// A change held back by the quiet period is told as the profile stands when
// the period ends: a state it has left is not told, what the supervisor says
// of it by then is, and a client's activity that came and went after a
// Reachable notice is told as the client connected with its last activity.
TEST(PresenceTransitionsTest, AHeldBackChangeIsToldAsTheProfileStandsWhenTheQuietPeriodEnds) {
    const auto in = [](P state, QString detail, bool reachableOnly = false) {
        return PresenceSighting{QStringLiteral("/profiles/alpha.yaml"), QStringLiteral("alpha"), state, reachableOnly,
                                std::move(detail)};
    };
    const PresenceSighting reachable = in(P::connected, "Reachable by ChatGPT \u00B7 waiting for AI client", true);
    const PresenceSighting active = in(P::aiActive, "Claude \u00B7 MCP activity 12:00:06");
    const PresenceSighting clientConnected = in(P::connected, "Claude connected \u00B7 last activity 12:00:36");
    const PresenceSighting offline = in(P::offline, "Tunnel runtime stopped");
    const PresenceSighting backOff = in(P::attention, "next restart in 1 s \u00B7 Tunnel exited");
    const PresenceSighting reconnecting = in(P::reconnecting, "Restarting tunnel (attempt 2)");
    struct Case {
        const char *name;
        // What each refresh saw, 10 s apart from the first notice on; the
        // first is first sight, the second raises the notice.
        std::vector<PresenceSighting> seen;
        // What the profile reads when the quiet period ends; none: it is
        // no longer listed.
        std::optional<PresenceSighting> atDue;
        // The notice told then, "" for none.
        QString title;
        QString body;
    };
    const std::vector<Case> cases = {
        {"AI Active after Reachable, still active", {in(P::ready, "Waiting for AI client"), reachable, active}, active,
         "alpha \u00B7 AI Active", active.detail},
        {"AI Active after Reachable, over before the period ends",
         {in(P::ready, "Waiting for AI client"), reachable, active, clientConnected}, clientConnected,
         "alpha \u00B7 Connected", clientConnected.detail},
        {"AI Active after Reachable, back to reachable", {in(P::ready, "Waiting for AI client"), reachable, active},
         reachable, "", ""},
        {"offline held, the supervisor's back-off by then",
         {in(P::ready, "Waiting for AI client"), reconnecting, offline}, backOff, "alpha \u00B7 Attention",
         backOff.detail},
        {"offline held, contradicted by the state told", {in(P::ready, "Waiting for AI client"), backOff, offline},
         backOff, "", ""},
        {"no longer listed: the held change", {in(P::ready, "Waiting for AI client"), backOff, offline}, std::nullopt,
         "alpha \u00B7 Offline", offline.detail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<ManualClock>();
        PresenceTransitions transitions(clock);
        ASSERT_TRUE(transitions.observe({c.seen[0]}).empty());
        clock->advance(100s);
        ASSERT_EQ(transitions.observe({c.seen[1]}).size(), 1u);
        for (std::size_t i = 2; i < c.seen.size(); ++i) {
            clock->advance(10s);
            EXPECT_TRUE(transitions.observe({c.seen[i]}).empty()) << "held back: " << i;
            EXPECT_TRUE(transitions.takeDue().empty());
        }
        clock->advance(std::chrono::milliseconds(*transitions.msUntilNextDue()));
        const std::vector<PresenceNotice> due =
            transitions.takeDue(c.atDue ? std::vector<PresenceSighting>{*c.atDue} : std::vector<PresenceSighting>{});
        if (c.title.isEmpty()) {
            EXPECT_TRUE(due.empty()) << (due.empty() ? std::string() : due[0].title.toStdString());
        } else {
            ASSERT_EQ(due.size(), 1u);
            EXPECT_EQ(due[0].title, c.title);
            EXPECT_EQ(due[0].body, c.body);
        }
        EXPECT_EQ(transitions.msUntilNextDue(), std::nullopt);
        // What was told (or found unchanged) is the state the next refresh
        // is compared with.
        const PresenceSighting now = c.atDue.value_or(c.seen.back());
        clock->advance(100s);
        EXPECT_TRUE(transitions.observe({now}).empty());
    }
}
