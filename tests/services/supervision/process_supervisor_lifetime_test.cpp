// How long the supervisor and the services it works with live: a step that
// is under way when its owner lets go of the supervisor keeps it until the
// step ends; one that has not begun yet starts nothing.

#include "services/supervision/process_supervisor.h"

#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/runtime_log.h"
#include "support/clock_driving.h"
#include "support/supervisor_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


using namespace vendrel;
using namespace std::chrono_literals;

namespace {

constexpr int lifetimeSerenaPort = 19422;
constexpr int lifetimeHealthPort = 18422;

// A supervisor owned as the application owns it: through a shared_ptr, with
// the services shared too, and nothing else holding them.
class ProcessSupervisorLifetimeTest : public ::testing::Test {
protected:
    ProcessSupervisorLifetimeTest() { freshSupervisor(); }
    ~ProcessSupervisorLifetimeTest() override { letGoOfEverything(); }

    // A new machine and a supervisor over it; what ran before is ended.
    void freshSupervisor() {
        letGoOfEverything();
        machine = std::make_unique<test::FakeMachine>();
        supervisor = std::make_shared<ProcessSupervisor>(
            std::make_shared<CredentialService>(std::make_shared<MemorySecureStore>(), AppPaths::current()),
            std::make_shared<OwnershipGuardService>(), std::make_shared<ProjectStore>(AppPaths::current()),
            ProcessSupervisorOptions{clock, machine->peers()});
        weak = supervisor;
    }
    void letGoOfEverything() {
        if (supervisor) {
            test::runTask(supervisor->dispose());
            supervisor.reset();
        }
        if (machine) {
            // The Serena children are real processes, left running by a
            // supervisor that goes away.
            machine->killRealProcesses();
        }
    }

    ProjectProfile separate(const QString &id) {
        const QString profile = "profile-" + id;
        machine->listProfile(profile, lifetimeHealthPort, TunnelProfileState::stopped);
        return test::separateProject(id, lifetimeSerenaPort);
    }
    ProjectProfile delegated(const QString &id) {
        machine->listProfile("serena-local", lifetimeHealthPort + 1, TunnelProfileState::stopped);
        return test::delegatedProject(id);
    }
    QString logOf(const ProjectProfile &project) const { return ProjectStore(AppPaths::current()).getLogFile(project); }
    QStringList logLines(const ProjectProfile &project, const QString &tag, const QString &prefix = {}) const {
        return test::runtimeLogLines(logOf(project), tag, prefix);
    }
    void start(const ProjectProfile &project) { test::runOnClock(*clock, supervisor->start(project)); }
    // Kills our Serena child and waits until the supervisor has seen it exit.
    void killSerena(const ProjectProfile &project) {
        const auto child = ProcessSupervisorTestAccess::session(*supervisor, project.id()).serenaChildPid;
        ASSERT_TRUE(child.has_value());
        machine->kill(*child);
        ASSERT_TRUE(test::waitUntil(
            [&] { return !ProcessSupervisorTestAccess::session(*supervisor, project.id()).serenaChildPid; }));
    }

    test::TemporaryAppData appData;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<test::FakeMachine> machine;
    std::shared_ptr<ProcessSupervisor> supervisor;
    std::weak_ptr<ProcessSupervisor> weak;
};

} // namespace

TEST_F(ProcessSupervisorLifetimeTest, AStepUnderWayKeepsTheSupervisorAndItsServicesUntilItEnds) {
    // Each case brings a step to a wait on the clock, the owner lets go of
    // the supervisor there, and the step then runs on to its end: it writes
    // to the runtime log (through the store the supervisor was given) after
    // the owner let go, and the supervisor goes with the step's end.
    struct Case {
        const char *name;
        std::function<ProjectProfile()> bringToAWait; // gives the project whose log the step writes
        QString tag;
        QString lineAfterLettingGo;
    };
    std::optional<test::PendingTask<bool>> userStart;
    const auto ended = [](QCoro::Task<void> task) -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    };
    const Case cases[] = {
        {"a recovery queued by Serena's exit, waiting for the new Serena's endpoint",
         [&] {
             const ProjectProfile project = separate("queued");
             start(project);
             EXPECT_EQ(supervisor->runtimeOf(project.id()).tunnelState(), ManagedProcessState::running);
             machine->serenaFailure = QStringLiteral("Connection refused");
             killSerena(project);
             const int probes = machine->serenaProbes;
             EXPECT_TRUE(test::driveUntil(*clock, [&] { return machine->serenaProbes > probes; }, 50ms));
             EXPECT_TRUE(ProcessSupervisorTestAccess::session(*supervisor, project.id()).busy);
             return project;
         },
         RuntimeLog::recovery, "Recovery attempt failed; backing off 15s before retry (1 consecutive failure(s)): "
                               "Serena Streamable HTTP did not become reachable at "},
        {"a monitor tick, waiting for a tunnel probe",
         [&] {
             const ProjectProfile project = delegated("tick");
             start(project);
             clock->advance(ProcessSupervisor::_tunnelStartGrace);
             machine->ready = false;
             machine->delayClock = clock;
             machine->healthDelay = 12s;
             const int probesOfTheStart = machine->healthProbes;
             supervisor->startMonitoring();
             clock->advance(ProcessSupervisor::_monitorInterval);
             test::pumpEvents();
             EXPECT_EQ(machine->healthProbes, probesOfTheStart + 1);
             EXPECT_TRUE(ProcessSupervisorTestAccess::monitorRunning(*supervisor));
             return project;
         },
         RuntimeLog::health, "Local tunnel readiness degraded (1/6)"},
        {"a user's start, waiting for Serena's endpoint",
         [&] {
             const ProjectProfile project = separate("user");
             machine->serenaFailure = QStringLiteral("Connection refused");
             userStart.emplace(ended(supervisor->start(project)));
             EXPECT_TRUE(test::driveUntil(*clock, [&] { return machine->serenaProbes > 0; }, 50ms));
             EXPECT_FALSE(userStart->done());
             return project;
         },
         RuntimeLog::error, "Serena Streamable HTTP did not become reachable at "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectProfile project = c.bringToAWait();
        ASSERT_TRUE(logLines(project, c.tag, c.lineAfterLettingGo).isEmpty());

        supervisor.reset();
        ASSERT_FALSE(weak.expired()) << "the step under way no longer holds the supervisor";
        ASSERT_TRUE(test::driveUntil(*clock, [&] { return weak.expired(); }, 100ms));
        EXPECT_EQ(logLines(project, c.tag, c.lineAfterLettingGo).size(), 1)
            << test::runtimeLogLines(logOf(project)).join("\n").toStdString();

        // Nothing of it runs on: no tick starts any more.
        const int probes = machine->healthProbes;
        clock->advance(30s);
        test::pumpEvents();
        EXPECT_EQ(machine->healthProbes, probes);
        freshSupervisor();
    }
    ASSERT_TRUE(userStart.has_value());
    EXPECT_TRUE(userStart->done());
}

TEST_F(ProcessSupervisorLifetimeTest, ARecoveryQueuedBeforeDisposeOrTheOwnersLetGoStartsNothing) {
    for (const bool dispose : {true, false}) {
        SCOPED_TRACE(dispose ? "disposed" : "let go");
        const ProjectProfile project = separate(dispose ? "disposed" : "dropped");
        start(project);
        const qsizetype serenaStarts = machine->serenaCommandLines.size();
        const qsizetype launches = machine->launches.size();
        killSerena(project);
        // The exit asked for a recovery one second later.
        if (dispose) {
            test::runTask(supervisor->dispose());
        } else {
            supervisor.reset();
            EXPECT_TRUE(weak.expired()) << "a recovery that has not begun holds nothing";
        }
        clock->advance(2s);
        test::pumpEvents();
        EXPECT_EQ(machine->serenaCommandLines.size(), serenaStarts);
        EXPECT_EQ(machine->launches.size(), launches);
        EXPECT_TRUE(logLines(project, RuntimeLog::manager, "Serena confirmed unavailable").isEmpty());
        freshSupervisor();
    }
}
