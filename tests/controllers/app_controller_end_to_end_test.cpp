// The controller over the real services and the fake tunnel-client and
// Serena: one auto-start project comes up at start-up, the snapshot shows
// its profile ready and linked, and shut-down leaves the processes running.

#include "controllers/app_controller.h"

#include "core/background_task.h"
#include "core/clock.h"
#include "platform/memory_secure_store.h"
#include "platform/process_inspector.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/fake_peers.h"
#include "support/held_process.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// Asks the system by pid alone, so it works for processes the controller no longer looks after.
bool alive(qint64 pid) { return ProcessInspector::system()->exists(pid); }

class AppControllerEndToEndTest : public ::testing::Test {
protected:
    // The fakes' folder goes first in PATH, so programs looked up by name resolve to the fakes.
    // The order of the body matters: the ports are chosen before the profile and the URL use them,
    // and the credential is saved before project() copies its id into the stored project.
    AppControllerEndToEndTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        QDir().mkpath(projectFolder());
        adminPort = test::freeLoopbackPort();
        serenaPort = test::freeLoopbackPort();
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-e2e"), serenaUrl());
        CredentialService credentials(secrets, AppPaths::current());
        credentialId = test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("e2e"), secret)).id();
        ProjectStore store(AppPaths::current());
        test::runTask(store.save({project()}));
    }
    // Shut-down leaves the fake processes running on purpose, so they have to be ended here.
    ~AppControllerEndToEndTest() override { peers.stopAll(); }

    QString projectFolder() const { return appData.filePath(QStringLiteral("projects/e2e")); }
    QString serenaUrl() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort); }

    // Built anew from the same members on each call, so a test can use the result to ask about the
    // project that the constructor stored.
    ProjectProfile project() const {
        ProjectProfileData d = test::fakePeersProject(QStringLiteral("e2e-1"), QStringLiteral("End to end"),
                                                      projectFolder(), serenaPort, profileName, credentialId);
        d.autoStart = true;
        return ProjectProfile(d);
    }

    // Declared first, so the temporary folder is there before the other members are built and goes
    // only after them.
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    const QString secret = QStringLiteral("sk-e2e-project-secret-0123456789");
    QString credentialId;
    // Tunnels are found machine-wide by profile name.
    const QString profileName = QStringLiteral("e2e-") + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
    int serenaPort = 0;
};

TEST_F(AppControllerEndToEndTest, StartsTheAutoStartProjectShowsItLinkedAndShutsDownLeavingItRunning) {
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    int changes = 0;
    QObject::connect(controller.get(), &AppController::changed, [&] { ++changes; });

    test::runTask(controller->initialize());
    const ProjectProfile live = project();
    // The end of initialize() does not mean that the project is up, so both states are polled for
    // up to 30 seconds. On a time-out the runtime's last message says how far it got.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ProjectRuntime runtime = controller->runtimeFor(live);
            return runtime.serenaState() == ManagedProcessState::running &&
                   runtime.tunnelState() == ManagedProcessState::running;
        },
        30000ms))
        << controller->runtimeFor(live).lastMessage().toStdString();
    // A copy taken while both run: its pids are still needed after the shutdown to look for the
    // processes.
    const ProjectRuntime runtime = controller->runtimeFor(live);
    ASSERT_TRUE(runtime.tunnelPid() && runtime.serenaPid());
    ASSERT_TRUE(test::waitForListening(adminPort));
    EXPECT_GT(changes, 0);

    test::runTask(controller->refreshRuntime());
    ASSERT_TRUE(controller->snapshot());
    const std::optional<TunnelProfile> observed = controller->observedProfileForProject(live);
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->state(), TunnelProfileState::ready) << observed->lastMessage().toStdString();
    // The link goes from the profile to the project that names it, and from there to the
    // credential the project carries, so the id must be the one saved by the fixture.
    EXPECT_EQ(controller->_credentialIdForProfile(*observed), std::optional<QString>(credentialId));
    EXPECT_EQ(controller->profileProjectPath(*observed), projectFolder());
    const QList<ProjectProfile> shown = controller->effectiveProjects();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].id(), live.id());
    EXPECT_TRUE(controller->isManagedProject(live));
    // The only project already runs, so there is nothing left to start and something to stop.
    EXPECT_FALSE(controller->canStartAllProjects());
    EXPECT_TRUE(controller->canStopAllProjects());
    // The managed project's profile is left to the supervisor.
    EXPECT_TRUE(controller->services().profiles->autoRestartPaths().isEmpty());

    test::runTask(controller->shutdown());
    EXPECT_FALSE(controller->isActive());
    EXPECT_EQ(controller->refreshPeriod(), std::nullopt);
    // Counted after the shutdown has finished, so its own signals do not matter; any later one,
    // such as from a timer left behind, would raise the count while the events are pumped.
    const int changesAtShutdown = changes;
    test::pumpEvents(300ms);
    EXPECT_EQ(changes, changesAtShutdown);
    // Both processes run on, to be adopted at the next start.
    EXPECT_TRUE(alive(*runtime.tunnelPid()));
    EXPECT_TRUE(alive(*runtime.serenaPid()));
    EXPECT_TRUE(test::waitForListening(adminPort, 1000ms));
    // Destroyed by hand while the counter still exists: as a later local, the counter would
    // otherwise go first and leave the connected lambda with a dangling reference.
    controller.reset();
}

TEST_F(AppControllerEndToEndTest, ExitEndsAListingThatHangsAtOnce) {
    // The listing hangs; its time-out never passes on this clock, so only
    // ending it lets the exit go on.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"hang", true}});
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString();
    // This clock moves only when told to, and the test never advances it.
    options.clock = std::make_shared<ManualClock>();
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    test::runTask(controller->initialize());
    bool refreshed = false;
    // Not awaited, as the refresh cannot end while the listing hangs. The lambda's captures are
    // locals of the test, which outlive both calls because the test waits for them below.
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            co_await controller->refreshRuntime();
            refreshed = true;
        },
        QStringLiteral("refresh"));
    // Waits until the fake has recorded the call, so the exit surely meets a listing in progress
    // and does not overtake it.
    const auto listing = peers.waitForCall(QStringLiteral("tunnel-client"), [](const test::FakeCall &call) {
        return call.argv.value(0) == QStringLiteral("profiles");
    });
    ASSERT_TRUE(listing.has_value());
    bool down = false;
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            co_await controller->shutdown();
            down = true;
        },
        QStringLiteral("exit"));
    ASSERT_TRUE(test::waitUntil([&] { return down; })) << "the exit waits on the listing";
    // The refresh must have returned to its caller as well, not stay suspended for ever.
    EXPECT_TRUE(refreshed);
    // The listing is gone by then, not left to run on after the program.
    const std::optional<test::ProcessStat> stat = test::processStat(listing->pid);
    // A pid can be given to a new process, so the start time is compared too. The listing counts
    // as gone if there is no such process, if it started at another time, or if it has ended but
    // still has an entry.
    EXPECT_TRUE(!stat || stat->startTicks != listing->raw.value("startTicks", qint64(0)) || stat->ended());
    controller.reset();
}

TEST_F(AppControllerEndToEndTest, DoctorOfAProfileNotStartedYetUsesTheKeyStartWouldUse) {
    // No project links the profile: Start takes the only stored key.
    test::runTask(ProjectStore(AppPaths::current()).save({}));
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString();
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    test::runTask(controller->initialize());
    test::runTask(controller->refreshCredentials());
    test::runTask(controller->refreshRuntime());
    ASSERT_TRUE(controller->snapshot());
    std::optional<TunnelProfile> profile;
    for (const TunnelProfile &listed : controller->snapshot()->profiles()) {
        if (listed.name() == profileName) {
            profile = listed;
        }
    }
    ASSERT_TRUE(profile);
    EXPECT_FALSE(profile->pid().has_value());
    // No project, hence no linked key: whatever key the doctor gets below comes from the fallback
    // to the only one stored.
    EXPECT_FALSE(controller->_credentialIdForProfile(*profile).has_value());

    // Collects the key hash of each doctor run in the order of the calls, with an empty optional
    // for a run that got no key.
    const auto doctorKeys = [&] {
        QList<std::optional<QString>> keys;
        for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client"))) {
            if (call.argv.value(0) == QStringLiteral("doctor")) {
                keys << call.keySha256;
            }
        }
        return keys;
    };
    const QString report = test::runTask(controller->doctorProfile(*profile));
    EXPECT_TRUE(report.contains(QStringLiteral("control_plane_api_key OK"))) << report.toStdString();
    // The fake records a hash of its key, so the secret is hashed for the comparison.
    EXPECT_EQ(doctorKeys(), (QList<std::optional<QString>>{test::sha256Hex(secret)}));

    // With two keys and no link Start has no key to choose, nor has the doctor.
    test::runTask(controller->saveCredential(QStringLiteral("second"), QStringLiteral("OpenAI"),
                                             QStringLiteral("sk-e2e-second-secret-0123456789")));
    // Same profile and same call as before; only the number of stored keys has changed.
    const QString unkeyed = test::runTask(controller->doctorProfile(*profile));
    EXPECT_TRUE(unkeyed.contains(QStringLiteral("control_plane_api_key FAIL"))) << unkeyed.toStdString();
    // The size is checked as well because value(1) on a shorter list would also give an empty
    // optional, and a doctor that never ran would look like one without a key.
    EXPECT_EQ(doctorKeys().size(), 2);
    EXPECT_EQ(doctorKeys().value(1), std::nullopt);
    test::runTask(controller->shutdown());
    controller.reset();
}

} // namespace
} // namespace vendrel
