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
        break;
    case P::aiActive:
        data.state = TunnelProfileState::ready;
        data.isAiConnected = true;
        data.isAiActive = true;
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

} // namespace

TEST(PresenceTransitionsTest, StepsOnAManualClock) {
    // Each step: seconds since the previous step, the profiles' presences,
    // and the titles (with their kinds) that step raises.
    struct Step {
        int afterSeconds;
        std::vector<std::pair<QString, P>> profiles;
        std::vector<std::pair<QString, NotificationKind>> notices;
    };
    const std::vector<Step> steps = {
        // First sight raises nothing, whatever the states.
        {0, {{"alpha", P::offline}, {"beta", P::aiActive}}, {}},
        {3, {{"alpha", P::offline}, {"beta", P::aiActive}}, {}},
        // One change each, in list order.
        {3, {{"alpha", P::ready}, {"beta", P::connected}},
         {{QStringLiteral("alpha \u00B7 Ready"), NotificationKind::ready},
          {QStringLiteral("beta \u00B7 Stand by"), NotificationKind::standby}}},
        // Within 90 s of a notice: remembered, not reported, not later either.
        {30, {{"alpha", P::aiActive}, {"beta", P::aiActive}}, {}},
        {30, {{"alpha", P::aiActive}, {"beta", P::connected}}, {}},
        {32, {{"alpha", P::aiActive}, {"beta", P::connected}}, {}},
        // 92 s after the notice: the next change raises one.
        {0, {{"alpha", P::connected}, {"beta", P::connected}},
         {{QStringLiteral("alpha \u00B7 Stand by"), NotificationKind::standby}}},
        // beta's first notice was 92 s ago, so its change counts.
        {0, {{"alpha", P::connected}, {"beta", P::attention}},
         {{QStringLiteral("beta \u00B7 Attention"), NotificationKind::warning}}},
        // beta drops out and comes back: compared with its last state.
        {100, {{"alpha", P::starting}}, {{QStringLiteral("alpha \u00B7 Starting"), NotificationKind::warning}}},
        {100, {{"alpha", P::starting}, {"beta", P::attention}}, {}},
        {1, {{"alpha", P::starting}, {"beta", P::offline}},
         {{QStringLiteral("beta \u00B7 Offline"), NotificationKind::error}}},
        {91, {{"alpha", P::reconnecting}, {"beta", P::checking}},
         {{QStringLiteral("alpha \u00B7 Reconnecting"), NotificationKind::warning},
          {QStringLiteral("beta \u00B7 Checking"), NotificationKind::info}}},
        {91, {{"alpha", P::aiActive}}, {{QStringLiteral("alpha \u00B7 AI Active"), NotificationKind::aiActive}}},
    };
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    int index = 0;
    for (const Step &step : steps) {
        clock->advance(std::chrono::seconds(step.afterSeconds));
        std::vector<TunnelProfile> profiles;
        for (const auto &[name, presence] : step.profiles) {
            profiles.push_back(profileIn(name, presence));
        }
        const std::vector<PresenceNotice> notices = transitions.observe(profiles);
        std::vector<std::pair<QString, NotificationKind>> got;
        for (const PresenceNotice &notice : notices) {
            got.emplace_back(notice.title, notice.kind);
        }
        EXPECT_EQ(got, step.notices) << "step " << index;
        ++index;
    }
    EXPECT_EQ(transitions.lastPresence().value("/profiles/beta.yaml"), P::checking);
}

TEST(PresenceTransitionsTest, TheBodyIsThePresenceDetailAndTheWallTimeIsKept) {
    auto clock = std::make_shared<ManualClock>();
    PresenceTransitions transitions(clock);
    transitions.observe({profileIn("alpha", P::ready)});
    clock->advance(1s);
    const auto notices = transitions.observe({profileIn("alpha", P::connected)});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].body, "Claude connected");
    EXPECT_EQ(notices[0].profilePath, "/profiles/alpha.yaml");
    EXPECT_EQ(transitions.lastPresenceNotificationAt().value("/profiles/alpha.yaml"), clock->now());

    // A wall clock set back does not reopen the quiet period.
    clock->setNow(clock->now().addSecs(-3600));
    clock->advance(10s);
    EXPECT_TRUE(transitions.observe({profileIn("alpha", P::aiActive)}).empty());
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
