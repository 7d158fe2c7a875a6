// What the controller shows of a project against what really runs, over the
// real services and the fake tunnel-client and Serena: projects found
// running at start-up are shown running and stopped by Stop all; a user's
// Stop shows the profile stopped at once without a notice; Serena's own tool
// lines make the profile active within one probe.

#include "controllers/app_controller.h"

#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/app_controller_fixture.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

class AppControllerRuntimeViewTest : public ::testing::Test {
protected:
    AppControllerRuntimeViewTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        QDir().mkpath(projectFolder());
        adminPort = test::freeLoopbackPort();
        serenaPort = test::freeLoopbackPort();
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-view"), serenaUrl());
        CredentialService credentials(secrets, AppPaths::current());
        credentialId = test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("view"), secret)).id();
    }
    ~AppControllerRuntimeViewTest() override {
        if (controller) {
            test::runTask(controller->shutdown());
            controller.reset();
        }
        peers.stopAll();
    }

    QString projectFolder() const { return appData.filePath(QStringLiteral("projects/view")); }
    QString serenaUrl() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort); }

    ProjectProfile project(bool autoStart) const {
        ProjectProfileData d = test::fakePeersProject(QStringLiteral("view-1"), QStringLiteral("Runtime view"),
                                                      projectFolder(), serenaPort, profileName, credentialId);
        d.autoStart = autoStart;
        return ProjectProfile(d);
    }

    void store(const ProjectProfile &stored) {
        ProjectStore projects(AppPaths::current());
        test::runTask(projects.save({stored}));
    }

    // A controller with the recording desktop, initialised.
    void startController() {
        AppControllerOptions options;
        options.secureStore = secrets;
        options.platformApiBaseUrl = QString(); // nothing is sent anywhere
        controller = std::make_unique<AppController>(&desktop, std::move(options));
        test::runTask(controller->initialize());
    }

    bool waitForRunning(const ProjectProfile &shown, std::chrono::milliseconds timeout = 30000ms) {
        return test::waitUntil(
            [&] {
                const ProjectRuntime runtime = controller->runtimeFor(shown);
                return runtime.serenaState() == ManagedProcessState::running &&
                       runtime.tunnelState() == ManagedProcessState::running && runtime.tunnelPid() &&
                       runtime.serenaPid();
            },
            timeout);
    }

    // Refreshes until the project's profile shows that presence.
    bool refreshUntilPresence(const ProjectProfile &shown, TunnelPresenceState wanted,
                              std::chrono::milliseconds timeout = 20000ms) {
        return test::waitUntil(
            [&] {
                test::runTask(controller->refreshRuntime());
                const std::optional<TunnelProfile> observed = controller->observedProfileForProject(shown);
                if (observed && observed->presenceState() == wanted) {
                    return true;
                }
                test::pumpEvents(200ms);
                return false;
            },
            timeout);
    }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    const QString secret = QStringLiteral("sk-view-project-secret-0123456789");
    QString credentialId;
    const QString profileName = QStringLiteral("view-") + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
    int serenaPort = 0;
    test::RecordingDesktop desktop;
    std::unique_ptr<AppController> controller;
};

TEST_F(AppControllerRuntimeViewTest, RunningProjectsWithoutAutoStartAreShownRunningAtStartUpAndStopAllEndsThem) {
    const ProjectProfile manual = project(false);
    store(manual);

    // Not running: a start-up launches nothing for it.
    startController();
    ASSERT_TRUE(test::waitUntil([&] { return controller->statusMessage() == "Manager state refreshed"; }, 20000ms))
        << controller->statusMessage().toStdString();
    test::pumpEvents(AppController::kLifecycleReloadDelay + 1500ms);
    EXPECT_EQ(controller->runtimeFor(manual).tunnelState(), ManagedProcessState::stopped);
    for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client"))) {
        EXPECT_NE(call.argv.value(0), "run") << call.argv.join(u' ').toStdString();
    }
    for (const test::FakeCall &call : peers.calls(QStringLiteral("serena"))) {
        EXPECT_NE(call.argv.value(0), "start-mcp-server");
    }
    EXPECT_FALSE(controller->canStopAllProjects());

    // The user starts it, and Vendrel exits leaving it running.
    test::runTask(controller->startProject(manual));
    ASSERT_TRUE(waitForRunning(manual)) << controller->runtimeFor(manual).lastMessage().toStdString();
    const qint64 tunnelPid = *controller->runtimeFor(manual).tunnelPid();
    const qint64 serenaPid = *controller->runtimeFor(manual).serenaPid();
    // Held from here: a later process given one of their ids is not them.
    const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(tunnelPid);
    const std::unique_ptr<test::HeldProcess> serena = peers.hold(serenaPid);
    ASSERT_TRUE(tunnel && serena);
    test::runTask(controller->shutdown());
    controller.reset();
    ASSERT_TRUE(tunnel->running() && serena->running());

    // The next start finds both and shows them running, adopted, not
    // launched again.
    desktop.trayUpdates.clear();
    startController();
    ASSERT_TRUE(waitForRunning(manual)) << controller->runtimeFor(manual).lastMessage().toStdString();
    EXPECT_EQ(controller->runtimeFor(manual).tunnelPid(), std::optional<qint64>(tunnelPid));
    EXPECT_EQ(controller->runtimeFor(manual).serenaPid(), std::optional<qint64>(serenaPid));
    EXPECT_TRUE(controller->canStopAllProjects());
    EXPECT_FALSE(controller->canStartProject(manual));
    EXPECT_TRUE(controller->canStopProject(manual));
    ASSERT_TRUE(test::waitUntil([&] { return !desktop.trayUpdates.empty() && desktop.trayUpdates.back().second; },
                                5000ms));

    // The tray's Stop all acts on them.
    ASSERT_TRUE(desktop.onStopAll);
    desktop.onStopAll();
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel->running() && !serena->running(); }, 20000ms));
    ASSERT_TRUE(test::waitUntil([&] { return !controller->runtimeFor(manual).hasActiveProcess(); }, 5000ms));
    EXPECT_EQ(controller->projectPresence(manual).state, TunnelPresenceState::offline);
}

TEST_F(AppControllerRuntimeViewTest, AUserStopShowsTheProfileStoppedAtOnceAndRaisesNoNotice) {
    const ProjectProfile managed = project(true);
    store(managed);
    desktop.withNotifier = true;
    startController();
    ASSERT_TRUE(waitForRunning(managed)) << controller->runtimeFor(managed).lastMessage().toStdString();
    // The fake tunnel polls its control plane: an AI client is connected.
    ASSERT_TRUE(refreshUntilPresence(managed, TunnelPresenceState::connected));
    EXPECT_EQ(controller->projectPresence(managed).state, TunnelPresenceState::connected);
    const std::size_t noticesBefore = desktop.notifier.shown.size();

    test::runTask(controller->stopProject(managed));
    // At once: no probe is waited for.
    const std::optional<TunnelProfile> stopped = controller->observedProfileForProject(managed);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->presenceState(), TunnelPresenceState::offline) << stopped->lastMessage().toStdString();
    EXPECT_FALSE(stopped->isAiConnected());
    EXPECT_EQ(controller->projectPresence(managed).state, TunnelPresenceState::offline);

    // Nor later, over the next refreshes and past the quiet period.
    for (int i = 0; i < 3; ++i) {
        test::runTask(controller->refreshRuntime());
    }
    EXPECT_EQ(controller->observedProfileForProject(managed)->presenceState(), TunnelPresenceState::offline);
    EXPECT_EQ(desktop.notifier.shown.size(), noticesBefore);
    EXPECT_TRUE(desktop.notifier.ofKind(NotificationKind::error).empty());
}

TEST_F(AppControllerRuntimeViewTest, SerenaToolCallsMakeTheProfileActiveWithinOneProbe) {
    const ProjectProfile managed = project(true);
    store(managed);
    startController();
    ASSERT_TRUE(waitForRunning(managed)) << controller->runtimeFor(managed).lastMessage().toStdString();
    ASSERT_TRUE(refreshUntilPresence(managed, TunnelPresenceState::connected));
    // The profile forwards to Serena over HTTP and names no folder of its
    // own: its Serena log is found through the managed project (once the
    // observer's periodic look at Serena's log folder has seen it).
    ASSERT_TRUE(test::waitUntil(
        [&] {
            test::runTask(controller->refreshRuntime());
            const std::optional<TunnelProfile> observed = controller->observedProfileForProject(managed);
            if (observed && observed->consoleText().contains(QStringLiteral("Activating"))) {
                return true;
            }
            test::pumpEvents(500ms);
            return false;
        },
        60000ms));
    ASSERT_TRUE(controller->snapshot());
    EXPECT_EQ(controller->snapshot()->aiActiveCount(), 0);
    EXPECT_FALSE(controller->observedProfileForProject(managed)->isAiActive());

    // An AI client calls tools of the project's Serena directly; only
    // Serena's own log tells of them (the tunnel forwards nothing here).
    for (const char *tool : {"find_symbol", "read_file"}) {
        EXPECT_EQ(test::callSerenaTool(serenaUrl(), QString::fromLatin1(tool)), 200) << tool;
    }

    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
    test::runTask(controller->refreshRuntime());
    const std::optional<TunnelProfile> observed = controller->observedProfileForProject(managed);
    ASSERT_TRUE(observed);
    EXPECT_TRUE(observed->isAiActive()) << observed->consoleText().toStdString();
    ASSERT_TRUE(observed->lastAiActivityAt());
    EXPECT_GT(*observed->lastAiActivityAt(), before);
    EXPECT_EQ(controller->snapshot()->aiActiveCount(), 1);
    EXPECT_EQ(controller->projectPresence(managed).state, TunnelPresenceState::aiActive);
}

} // namespace
} // namespace vendrel
