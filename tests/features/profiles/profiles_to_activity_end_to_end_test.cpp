// The window's two live profile views over the real controller, services
// and fake tunnel-client: a profile started from the Profiles page streams
// its console into the Activity page.

#include "controllers/app_controller.h"

#include "ui_foundation/motion.h"
#include "features/activity/activity_page.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profiles_page.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "support/fake_peers.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

class ProfilesToActivityEndToEndTest : public ::testing::Test {
protected:
    ProfilesToActivityEndToEndTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        setMotionEnabled(false);
        adminPort = test::freeLoopbackPort();
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-views"));
        // One stored key: a profile no project uses starts with it.
        CredentialService credentials(secrets, AppPaths::current());
        test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("views"), secret));
    }
    ~ProfilesToActivityEndToEndTest() override { peers.stopAll(); }

    std::optional<TunnelProfile> listed(AppController &controller) const {
        if (!controller.snapshot()) {
            return std::nullopt;
        }
        for (const TunnelProfile &profile : controller.snapshot()->profiles()) {
            if (profile.name() == profileName) {
                return profile;
            }
        }
        return std::nullopt;
    }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    const QString secret = QStringLiteral("sk-views-secret-0123456789abcdef");
    // Tunnels are found machine-wide by profile name.
    const QString profileName = QStringLiteral("views-") + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
};

TEST_F(ProfilesToActivityEndToEndTest, AProfileStartedOnTheProfilesPageStreamsIntoTheActivityPage) {
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString();
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    test::runTask(controller->initialize());
    controller->setUiMode(true, true, true);
    // The first probe of a tunnel that does not answer is confirmed once
    // before the profile reads as stopped.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto profile = listed(*controller);
            return profile && profile->state() == TunnelProfileState::stopped && !controller->credentials().empty();
        },
        30000ms));
    const TunnelProfile stopped = *listed(*controller);
    ASSERT_EQ(stopped.state(), TunnelProfileState::stopped) << stopped.lastMessage().toStdString();
    if (!controller->canStartProfile(stopped)) {
        test::runTask(controller->shutdown());
        FAIL() << "a stopped profile with a runtime key cannot be started: "
               << stopped.lastMessage().toStdString();
    }

    ActivityPage activity(controller.get());
    activity.resize(1100, 700);
    activity.show();
    ProfilesPage profiles(controller.get());
    profiles.resize(1300, 800);
    profiles.show();
    test::pumpEvents(50ms);
    ASSERT_EQ(activity.selectedProfileName(), std::optional<QString>(profileName));
    const QString before = activity.consoleText();

    AppActionButton *start = profiles.actionButtons().button(profileName, ProfileAction::start);
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isEnabled());
    QTest::mouseClick(start, Qt::LeftButton);

    // The launch note arrives as the controller's live text and streams in
    // word by word.
    const QString launched = QStringLiteral("run --profile ") + profileName;
    ASSERT_TRUE(test::waitUntil([&] { return activity.consoleText().contains(launched); }, 30000ms))
        << "Activity shows: " << activity.consoleText().toStdString() << "\nstatus: "
        << controller->statusMessage().toStdString();
    EXPECT_TRUE(activity.consoleText().startsWith(before));
    EXPECT_TRUE(activity.consoleText().contains(QStringLiteral("[detached runtime] > ")));
    EXPECT_TRUE(profiles.consolePanel()->consoleText().contains(launched) ||
                test::waitUntil([&] { return profiles.consolePanel()->consoleText().contains(launched); }, 10000ms))
        << "the Profiles page's own console follows as well";

    // The refreshed snapshot shows it ready; Start is then disabled and says why.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const auto now = listed(*controller);
            return now && now->state() == TunnelProfileState::ready;
        },
        30000ms));
    // The page draws it ready at its next redraw: Start is disabled while
    // the profile starts too, with another reason, so the wait is for the
    // reason that the tunnel runs.
    AppActionButton *again = nullptr;
    EXPECT_TRUE(test::waitUntil([&] {
        again = profiles.actionButtons().button(profileName, ProfileAction::start);
        return again != nullptr && again->toolTip().contains(QStringLiteral("Tunnel is already running."));
    })) << (again != nullptr ? again->toolTip().toStdString() : std::string("no Start button"));
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(again->isEnabled());
    EXPECT_TRUE(again->toolTip().contains(QStringLiteral("Tunnel is already running.")));

    test::runTask(controller->shutdown());
}

} // namespace
} // namespace vendrel
