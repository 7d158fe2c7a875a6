// How long the tunnel profile service and the services it works with live:
// a step that is under way when its owner lets go of the service keeps it
// until the step ends; the monitor between two ticks keeps nothing.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/clock.h"
#include "core/process_runner.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "support/clock_driving.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

const QString kLifetimeSecret = QStringLiteral("sk-test-lifetime-0123456789abcdef");
constexpr qint64 kLaunchedPid = 4242;

// What the scripted peers saw. It outlives every service of a test, so the
// peers point at it rather than holding anything of their own.
struct Machine {
    int probes = 0;
    QList<EnvironmentOverlay> launches;
};

// The peers of a tunnel that never becomes ready: every probe answers at
// once (stopped, not live), a launched tunnel keeps running, nothing else
// runs. The only waits are the service's own, on the manual clock.
TunnelProfileServicePeers peersOf(Machine *machine) {
    TunnelProfileServicePeers peers;
    peers.probeHealth = [machine](TunnelProfile profile) -> QCoro::Task<TunnelProfile> {
        ++machine->probes;
        co_return profile.copyWith(
            {.state = TunnelProfileState::stopped, .lastMessage = QStringLiteral("Tunnel is not responding")});
    };
    peers.probeLocalLiveness = [machine](TunnelProfile) -> QCoro::Task<bool> {
        ++machine->probes;
        co_return false;
    };
    peers.isTunnelClientPidForProfile = [](qint64 pid, QString) -> QCoro::Task<bool> { co_return pid == kLaunchedPid; };
    peers.isTunnelClientOfSetup = [](qint64, QString, QString, QString) -> QCoro::Task<bool> { co_return false; };
    peers.findTunnelPidForProfile = [](QString, QString) -> QCoro::Task<std::optional<qint64>> {
        co_return std::nullopt;
    };
    peers.findTunnelPidByProfileName = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
    peers.terminateTreeForProfile = [](qint64, QString) -> QCoro::Task<void> { co_return; };
    peers.launchDetached = [machine](QString, QStringList, EnvironmentOverlay environment, QString,
                                     QString) -> QCoro::Task<qint64> {
        machine->launches << environment;
        co_return kLaunchedPid;
    };
    return peers;
}

// A service owned as the application owns it: through a shared_ptr, with
// the credential service and the ownership guard shared too, and nothing
// else holding any of them.
class TunnelProfileServiceLifetimeTest : public ::testing::Test {
protected:
    TunnelProfileServiceLifetimeTest() { freshService(); }
    ~TunnelProfileServiceLifetimeTest() override { letGoOfEverything(); }

    void freshService() {
        letGoOfEverything();
        machine = std::make_unique<Machine>();
        credentials = std::make_shared<CredentialService>(std::make_shared<MemorySecureStore>(), AppPaths::current(),
                                                          clock);
        guard = std::make_shared<OwnershipGuardService>();
        credentialId = test::runTask(credentials->save(QStringLiteral("OpenAI"), QStringLiteral("key"), kLifetimeSecret)).id();
        TunnelProfileServiceOptions options;
        options.clock = clock;
        options.peers = peersOf(machine.get());
        service = std::make_shared<TunnelProfileService>(credentials, guard, std::move(options));
        weak = service;
    }
    void letGoOfEverything() {
        if (service) {
            test::runTask(service->dispose());
        }
        letGo();
    }
    // The owner lets go of the service and of the services it was given.
    void letGo() {
        service.reset();
        credentials.reset();
        guard.reset();
    }

    TunnelProfile profile() const {
        TunnelProfileData data;
        data.name = QStringLiteral("lifetime");
        data.path = appData.filePath(QStringLiteral("lifetime.yaml"));
        return TunnelProfile(data);
    }
    bool launchedWithTheKey() const {
        return machine->launches.size() == 1 &&
               machine->launches[0].value(QString::fromLatin1(kControlPlaneApiKeyVariable)) == kLifetimeSecret;
    }

    test::TemporaryAppData appData;
    // The fake tunnel-client is only looked up: every launch is scripted.
    test::ScopedEnvironment path{"PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<Machine> machine;
    std::shared_ptr<CredentialService> credentials;
    std::shared_ptr<OwnershipGuardService> guard;
    QString credentialId;
    std::shared_ptr<TunnelProfileService> service;
    std::weak_ptr<TunnelProfileService> weak;
};

} // namespace

TEST_F(TunnelProfileServiceLifetimeTest, AStepUnderWayKeepsTheServiceAndItsServicesUntilItEnds) {
    // Each case brings a step to a wait on the clock, where the owner lets
    // go; the step then runs on to its end, through the guard and the
    // credential service it was given, and the service goes with its end.
    struct Case {
        const char *name;
        std::function<void()> bringToAWait;
        bool launchesAfterLettingGo; // else it launched before
    };
    std::optional<test::PendingTask<TunnelProfile>> userStep;
    const auto waitsOnTheClock = [&](const std::function<bool()> &reached) {
        EXPECT_TRUE(test::driveUntil(*clock, reached, 100ms));
        EXPECT_GT(clock->pendingSleepers(), 0);
    };
    const Case cases[] = {
        {"a user's restart, waiting between its stop and its start",
         [&] {
             userStep.emplace(service->restart(profile(), credentialId));
             EXPECT_EQ(clock->pendingSleepers(), 1);
         },
         true},
        {"a user's start, waiting between two readiness rounds",
         [&] {
             userStep.emplace(service->start(profile(), credentialId));
             waitsOnTheClock([&] { return !machine->launches.isEmpty(); });
         },
         false},
        {"an automatic restart by the monitor, waiting between its stop and its start",
         [&] {
             service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{profile()});
             service->startMonitoring(
                 [id = credentialId](const TunnelProfile &) { return std::optional<QString>(id); });
             waitsOnTheClock([&] {
                 const auto registration = service->autoRestartRegistration(profile().path());
                 return registration && registration->restarting;
             });
             EXPECT_TRUE(machine->launches.isEmpty());
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        userStep.reset();
        c.bringToAWait();
        ASSERT_EQ(machine->launches.isEmpty(), c.launchesAfterLettingGo);
        const int probes = machine->probes;

        letGo();
        ASSERT_FALSE(weak.expired()) << "the step under way no longer holds the service";
        ASSERT_TRUE(test::driveUntil(*clock, [&] { return weak.expired(); }, 100ms));
        EXPECT_TRUE(launchedWithTheKey());
        EXPECT_GT(machine->probes, probes) << "the readiness rounds ran on";
        if (userStep) {
            ASSERT_TRUE(userStep->done());
            const TunnelProfile result = userStep->result();
            EXPECT_EQ(result.state(), TunnelProfileState::attention);
            EXPECT_EQ(result.pid(), kLaunchedPid);
        }

        // Nothing of it runs on: no tick starts any more.
        const int after = machine->probes;
        clock->advance(30s);
        test::pumpEvents();
        EXPECT_EQ(machine->probes, after);
        freshService();
    }
}

TEST_F(TunnelProfileServiceLifetimeTest, TheMonitorBetweenTwoTicksHoldsNothingAndEndsWithTheServiceOrItsDispose) {
    for (const bool dispose : {true, false}) {
        SCOPED_TRACE(dispose ? "disposed" : "let go");
        service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{profile()});
        service->startMonitoring({});
        test::pumpEvents();
        const int probes = machine->probes;
        EXPECT_EQ(probes, 1) << "the first check runs at once";
        if (dispose) {
            test::runTask(service->dispose());
        } else {
            letGo();
            EXPECT_TRUE(weak.expired()) << "the sleeping monitor holds the service";
        }
        clock->advance(30s);
        test::pumpEvents();
        EXPECT_EQ(machine->probes, probes);
        freshService();
    }
}
