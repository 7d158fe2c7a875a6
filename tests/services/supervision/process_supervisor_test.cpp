// The supervisor's frame, publishing, start pipeline, recovery and stop,
// against a scripted machine on a manual clock.

#include "services/supervision/process_supervisor.h"

#include "controllers/project_presence.h"
#include "core/errors.h"
#include "services/processes/detached_process_launcher.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/supervision/runtime_log.h"
#include "services/supervision/socket_pressure_gate.h"
#include "support/held_process.h"
#include "support/supervisor_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string_view>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

constexpr int supervisorHealthPort = 18222;
constexpr int supervisorSerenaPort = 19222;

class ProcessSupervisorTest : public test::SupervisorTest {
protected:
    ProjectProfile separate(const QString &id = "p1", int port = supervisorSerenaPort) {
        const ProjectProfile project = test::separateProject(id, port);
        machine.listProfile(project.tunnelProfile(), supervisorHealthPort + static_cast<int>(machine.profiles.size()),
                            TunnelProfileState::stopped);
        return project;
    }
    ProjectProfile delegated(const QString &id = "d1", const QString &profile = "serena-local") {
        machine.listProfile(profile, supervisorHealthPort + static_cast<int>(machine.profiles.size()), TunnelProfileState::stopped);
        return test::delegatedProject(id, profile);
    }
    QStringList messages() const {
        QStringList result;
        for (const ProjectRuntimeEvent &event : events) {
            result.append(event.runtime().lastMessage());
        }
        return result;
    }
    QStringList managerLines(const ProjectProfile &project) const { return logLines(project, RuntimeLog::manager); }
};

ProjectProfile withData(const ProjectProfile &project, const std::function<void(ProjectProfileData &)> &change) {
    ProjectProfileData d = project.data();
    change(d);
    return ProjectProfile(d);
}

} // namespace

// ---------------------------------------------------------------- start

TEST_F(ProcessSupervisorTest, SeparateStartPublishesEachStepAndLogsIt) {
    const ProjectProfile project = separate();
    start(project);
    const ProjectRuntime now = runtime(project);
    ASSERT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    EXPECT_EQ(now.serenaState(), ManagedProcessState::running);
    const qint64 serena = *session(project).serenaChildPid;
    const qint64 tunnel = machine.launches.at(0).pid;
    EXPECT_EQ(now.serenaPid(), serena);
    EXPECT_EQ(now.tunnelPid(), tunnel);
    EXPECT_TRUE(now.startedAt().has_value());
    EXPECT_EQ(now.lastMessage(), QString("Running - Tunnel PID %1, Serena PID %2").arg(tunnel).arg(serena));

    const QStringList expected{"Starting Serena MCP",
                               "Starting Serena MCP", // the child's pid
                               "Starting Serena MCP", // the listener's pid
                               "Starting tunnel-client",
                               "Starting tunnel-client", // the launched tunnel's pid
                               now.lastMessage()};
    test::pumpEvents();
    EXPECT_EQ(messages(), expected);
    // Each publication is one MANAGER line, repeats included, but for the
    // launched tunnel's pid: that one only names the new tunnel, under the
    // message just written.
    QStringList logged = expected;
    logged.removeAt(4);
    EXPECT_EQ(managerLines(project), logged);
    EXPECT_EQ(logLines(project, RuntimeLog::serena, "> "),
              QStringList{"> serena " + project.serenaArguments()});
    EXPECT_EQ(logLines(project, RuntimeLog::tunnel),
              QStringList{"[hidden detached] > tunnel-client run --profile profile-p1 · PID " + QString::number(tunnel)});
    // Serena's output goes into the log.
    EXPECT_TRUE(test::waitUntil([&] { return logLines(project, RuntimeLog::serena, "serena up").size() == 1; }));
}

TEST_F(ProcessSupervisorTest, SerenasDashboardIsSwitchedOffBeforeEverySerenaTheProjectStarts) {
    // Our own Serena child, at its start and its restart.
    const ProjectProfile own = separate();
    start(own);
    runOnClock(supervisor->restart(own));
    EXPECT_EQ(machine.dashboardSwitchOffs,
              (QStringList{"serena after 0 serena, 0 tunnel", "serena after 1 serena, 1 tunnel"}));

    // A tunnel whose profile runs Serena starts that Serena; one whose
    // profile runs another server is left alone.
    const auto runsCommand = [&](const QString &profile, const QString &command) {
        for (TunnelProfile &listed : machine.profiles) {
            if (listed.name() == profile) {
                TunnelProfileData d = listed.data();
                d.command = command;
                listed = TunnelProfile(d);
            }
        }
    };
    machine.dashboardSwitchOffs.clear();
    const ProjectProfile viaTunnel = delegated("d1", "serena-local");
    runsCommand("serena-local", "uvx --from serena-agent serena start-mcp-server --project /src/d1");
    const ProjectProfile other = delegated("d2", "other-server");
    runsCommand("other-server", "node server.js --port 9000");
    start(viaTunnel);
    start(other);
    EXPECT_EQ(machine.dashboardSwitchOffs, QStringList{"serena after 2 serena, 2 tunnel"});
    EXPECT_EQ(runtime(other).tunnelState(), ManagedProcessState::running);

    // When it cannot be made sure, the log says so and the start goes on.
    machine.dashboardFailure = "Unable to resolve Serena home directory.";
    const ProjectProfile unsure = separate("p3", supervisorSerenaPort + 3);
    start(unsure);
    EXPECT_EQ(runtime(unsure).serenaState(), ManagedProcessState::running);
    EXPECT_EQ(logLines(unsure, RuntimeLog::serena, "Serena's web dashboard"),
              QStringList{"Serena's web dashboard could not be switched off: Unable to resolve Serena home "
                          "directory."});
}

TEST_F(ProcessSupervisorTest, EventsArriveAfterThePublisherYieldsInOrder) {
    const ProjectProfile project = delegated();
    started.append(project);
    auto running = supervisor->start(project);
    // The start ran up to its first look at the launched tunnel without
    // waiting, yet nothing was delivered.
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::starting);
    EXPECT_TRUE(events.isEmpty());
    test::pumpEvents();
    // The second names the launched tunnel.
    EXPECT_EQ(messages(), (QStringList{"Serena MCP delegated to tunnel-client profile", "Starting tunnel-client",
                                       "Starting tunnel-client"}));
    runOnClock(std::move(running));
    test::pumpEvents();
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(messages(), (QStringList{"Serena MCP delegated to tunnel-client profile", "Starting tunnel-client",
                                       "Starting tunnel-client", runtime(project).lastMessage()}));
    for (const ProjectRuntimeEvent &event : events) {
        EXPECT_EQ(event.projectId(), project.id());
    }
}

TEST_F(ProcessSupervisorTest, ValidationMessagesTable) {
    struct Case {
        std::function<void(ProjectProfileData &)> change;
        QString message;
        ManagedProcessState serena;
    };
    const Case cases[] = {
        {[](ProjectProfileData &d) { d.name = "  "; }, "Project name is required.", ManagedProcessState::failed},
        {[](ProjectProfileData &d) { d.tunnelExecutable = ""; }, "Tunnel executable is required.",
         ManagedProcessState::failed},
        {[](ProjectProfileData &d) { d.tunnelProfile = " "; }, "Tunnel profile is required.",
         ManagedProcessState::failed},
        {[](ProjectProfileData &d) { d.serenaExecutable = ""; }, "Serena executable is required.",
         ManagedProcessState::failed},
        // The first failed check wins.
        {[](ProjectProfileData &d) {
             d.name = "";
             d.tunnelProfile = "";
         },
         "Project name is required.", ManagedProcessState::failed},
        // A delegated project needs no Serena executable.
        {[](ProjectProfileData &d) {
             d.launchSerenaSeparately = false;
             d.serenaExecutable = "";
         },
         QString(), ManagedProcessState::running},
    };
    int index = 0;
    for (const Case &c : cases) {
        const ProjectProfile project = withData(separate("v" + QString::number(index++)), c.change);
        start(project);
        const ProjectRuntime now = runtime(project);
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(now.serenaState(), c.serena);
        if (c.message.isEmpty()) {
            EXPECT_EQ(now.tunnelState(), ManagedProcessState::running);
            EXPECT_TRUE(logLines(project, RuntimeLog::error).isEmpty());
            continue;
        }
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
        // A person reads it: no "Bad state: " in front.
        EXPECT_EQ(now.lastMessage(), c.message);
        EXPECT_EQ(logLines(project, RuntimeLog::error), QStringList{c.message});
    }
}

TEST_F(ProcessSupervisorTest, ASecondStartOfABusyProjectReturnsAtOnceAndAStopTakesOver) {
    const ProjectProfile project = withData(separate(), [](ProjectProfileData &d) { d.startupDelaySeconds = 5; });
    started.append(project);
    bool firstDone = false;
    // A named lambda: the coroutine reads its captures through it.
    auto body = [&]() -> QCoro::Task<void> {
        co_await supervisor->start(project);
        firstDone = true;
    };
    auto first = body();
    ASSERT_TRUE(test::waitUntil([&] { return !machine.launches.isEmpty(); }));
    EXPECT_FALSE(firstDone); // confirming the tunnel's start, on the held clock
    const int publications = managerLines(project).size();

    // A second start returns at once, without effect.
    test::runTask(supervisor->start(project));
    EXPECT_EQ(managerLines(project).size(), publications);
    EXPECT_EQ(machine.serenaCommandLines.size(), 1);
    EXPECT_FALSE(firstDone);

    // A stop does not: the start ends at its next step, and what it
    // launched is ended.
    test::pumpEvents();
    const qsizetype seen = events.size();
    runOnClock(supervisor->stop(project));
    runOnClock(std::move(first));
    test::pumpEvents();
    EXPECT_TRUE(firstDone);
    ASSERT_EQ(machine.launches.size(), 1);
    EXPECT_FALSE(machine.alive(machine.launches.at(0).pid));
    EXPECT_FALSE(session(project).serenaChildPid.has_value());
    QStringList after;
    for (qsizetype i = seen; i < events.size(); ++i) {
        after.append(events.at(i).runtime().lastMessage());
    }
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first(), "Stopping…");
    EXPECT_EQ(after.last(), "Stopped by user");
    EXPECT_FALSE(after.contains(QString("Running - Tunnel PID %1, Serena PID").arg(machine.launches.at(0).pid)));
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::stopped);
    EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::stopped);

    // A restart of a busy project takes over the same way and ends running.
    machine.launches.clear();
    auto second = supervisor->start(project);
    ASSERT_TRUE(test::waitUntil([&] { return !machine.launches.isEmpty(); }));
    runOnClock(supervisor->restart(project));
    runOnClock(std::move(second));
    EXPECT_EQ(machine.launches.size(), 2);
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(runtime(project).tunnelPid(), machine.launches.last().pid);
    EXPECT_FALSE(machine.alive(machine.launches.first().pid));
}

TEST_F(ProcessSupervisorTest, StopOfAProjectNeverStartedDoesNothing) {
    const ProjectProfile project = delegated();
    const qint64 running = machine.addProcess("tunnel", "serena-local", supervisorHealthPort);
    stop(project);
    test::pumpEvents();
    EXPECT_TRUE(events.isEmpty());
    EXPECT_FALSE(QFile::exists(logOf(project)));
    EXPECT_TRUE(machine.alive(running));
}

TEST_F(ProcessSupervisorTest, AlreadyRunningAndAdoptionOfAReadyTunnel) {
    // A ready profile with its tunnel-client on the health port, started by
    // an earlier run: adopted, not launched again.
    const ProjectProfile project = delegated("a1", "Serena-Local");
    machine.listProfile("Serena-Local", supervisorHealthPort, TunnelProfileState::ready);
    const qint64 tunnel = machine.addProcess("tunnel", "serena-local", supervisorHealthPort);
    start(project);
    EXPECT_TRUE(machine.launches.isEmpty());
    EXPECT_EQ(runtime(project).lastMessage(), "Adopted existing tunnel profile Serena-Local · PID " + QString::number(tunnel));
    EXPECT_EQ(runtime(project).tunnelPid(), tunnel);
    EXPECT_FALSE(runtime(project).serenaPid().has_value());
    EXPECT_EQ(logLines(project, RuntimeLog::manager, "Adopted existing"),
              QStringList(2, "Adopted existing tunnel profile Serena-Local · PID " + QString::number(tunnel)));
    // The next start finds it running.
    start(project);
    EXPECT_EQ(runtime(project).lastMessage(), "Already running");
    EXPECT_TRUE(machine.launches.isEmpty());
}

TEST_F(ProcessSupervisorTest, ASameNamedTunnelOfAnotherSetupIsNeitherReAdoptedNorEnded) {
    const ProjectProfile project = delegated("o1");
    start(project);
    const qint64 ours = *runtime(project).tunnelPid();
    // Another setup runs the same profile name from its own folder.
    const qint64 theirs = machine.addProcess("tunnel", project.tunnelProfile());
    machine.processes[theirs].foreign = true;
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    machine.kill(ours);
    for (int i = 0; i < 3; ++i) {
        tickAfter();
    }
    ASSERT_EQ(machine.launches.size(), 2);
    EXPECT_EQ(runtime(project).tunnelPid(), machine.launches.last().pid);
    EXPECT_TRUE(logLines(project, RuntimeLog::manager, "Re-adopted").isEmpty());
    stop(project);
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
    EXPECT_FALSE(machine.terminated.contains(theirs));
    EXPECT_TRUE(machine.alive(theirs));
}

TEST_F(ProcessSupervisorTest, AdoptionMatchesTheProfileNameIgnoringCaseButNotBlanks) {
    struct Case {
        QString listed;
        QString wanted;
        bool adopted;
    };
    const Case cases[] = {{"SERENA-local", "serena-LOCAL", true}, {" serena-local", "serena-local", false}};
    int index = 0;
    for (const Case &c : cases) {
        machine.profiles.clear();
        machine.launches.clear();
        machine.listProfile(c.listed, supervisorHealthPort + index, TunnelProfileState::ready);
        const qint64 tunnel = machine.addProcess("tunnel", c.wanted, supervisorHealthPort + index);
        const ProjectProfile project = test::delegatedProject("c" + QString::number(index++), c.wanted);
        start(project);
        EXPECT_EQ(machine.launches.isEmpty(), c.adopted) << c.listed.toStdString();
        if (c.adopted) {
            EXPECT_EQ(runtime(project).tunnelPid(), tunnel);
        }
    }
}

TEST_F(ProcessSupervisorTest, ReadyProfileWithoutAVerifiedListenerIsAdoptedWithoutAPid) {
    const ProjectProfile project = delegated();
    machine.listProfile("serena-local", supervisorHealthPort, TunnelProfileState::ready);
    start(project);
    EXPECT_EQ(runtime(project).lastMessage(), "Adopted existing tunnel profile serena-local");
    EXPECT_FALSE(runtime(project).tunnelPid().has_value());
    EXPECT_TRUE(session(project).tunnelAdopted);
}

TEST_F(ProcessSupervisorTest, ExistingSerenaIsReusedWhenItAnswersAndEndedWhenItDoesNot) {
    const ProjectProfile project = separate();
    const qint64 persistent = machine.addProcess("serena", project.projectPath(), supervisorSerenaPort);
    start(project);
    EXPECT_TRUE(machine.serenaCommandLines.isEmpty());
    EXPECT_TRUE(managerLines(project).contains("Using existing persistent Serena MCP · PID " + QString::number(persistent)));
    EXPECT_EQ(runtime(project).lastMessage(),
              QString("Running - Tunnel PID %1, Serena PID %2").arg(machine.launches.last().pid).arg(persistent));
    stop(project);
    EXPECT_FALSE(machine.alive(persistent));

    // One that no longer answers is ended, and a new Serena started.
    const qint64 hung = machine.addProcess("serena", project.projectPath(), supervisorSerenaPort);
    machine.serenaFailure = "Serena endpoint did not answer within 1.5 s.";
    auto body = [&]() -> QCoro::Task<void> { co_await supervisor->start(project); };
    auto running = body();
    ASSERT_TRUE(test::waitUntil([&] { return !machine.serenaCommandLines.isEmpty(); }));
    EXPECT_FALSE(machine.alive(hung));
    machine.serenaFailure.reset();
    runOnClock(std::move(running));
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(runtime(project).serenaPid(), *session(project).serenaChildPid);
}

TEST_F(ProcessSupervisorTest, PipelineFailuresBecomeTheRuntime) {
    struct Case {
        const char *name;
        std::function<void(ProjectProfileData &)> change;
        std::function<void(test::FakeMachine &)> script;
        QString message;
        ManagedProcessState serena;
        bool launched;
    };
    const Case cases[] = {
        {"invalid url", [](ProjectProfileData &d) { d.serenaMcpUrl = "http://:0/mcp"; }, {},
         "Invalid Serena MCP URL: http://:0/mcp", ManagedProcessState::failed, false},
        {"endpoint never answers", {}, [](test::FakeMachine &m) { m.serenaFailure = "Connection refused"; },
         "Serena Streamable HTTP did not become reachable at http://127.0.0.1:19222/mcp: Connection refused",
         ManagedProcessState::failed, false},
        {"unreadable credential", [](ProjectProfileData &d) { d.runtimeCredentialId = "cred-1"; },
         [](test::FakeMachine &m) { m.secret.reset(); }, "The selected runtime credential could not be read.",
         ManagedProcessState::running, false},
        {"launch fails", {}, [](test::FakeMachine &m) { m.launchFailure = "Failed to start tunnel-client: denied"; },
         "Failed to start tunnel-client: denied", ManagedProcessState::running, false},
    };
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeMachine &m = machine;
        m.serenaFailure.reset();
        m.launchFailure.reset();
        m.secret = "sk-live";
        m.launches.clear();
        ProjectProfile project = separate("f" + QString::number(index), supervisorSerenaPort + index);
        ProjectProfileData d = project.data();
        d.serenaMcpUrl = "http://127.0.0.1:19222/mcp";
        d.serenaArguments = d.serenaArguments.replace(QString::number(supervisorSerenaPort + index), "19222");
        if (c.change) {
            c.change(d);
        }
        project = ProjectProfile(d);
        ++index;
        if (c.script) {
            c.script(m);
        }
        start(project);
        const ProjectRuntime now = runtime(project);
        EXPECT_EQ(now.lastMessage(), c.message);
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
        // Failed while its endpoint never answered; otherwise a Serena pid
        // is known and it is not failed.
        EXPECT_EQ(now.serenaState(), c.serena);
        EXPECT_EQ(logLines(project, RuntimeLog::error), QStringList{c.message});
        EXPECT_EQ(!m.launches.isEmpty(), c.launched);
        // The Serena child that was started stays running.
        EXPECT_TRUE(session(project).serenaChildPid.has_value());
        stop(project);
    }
    EXPECT_EQ(machine.serenaProbes >= ProcessSupervisor::_endpointAttempts, true);
}

TEST_F(ProcessSupervisorTest, TheStartUpDelayComesBeforeTheThirtyEndpointTries) {
    // A Serena still loading when the default delay of 2 s is over.
    const struct {
        const char *what;
        std::chrono::milliseconds listensAfter; // 0: never
        bool starts;
    } cases[] = {
        {"listens at 9 s", 9000ms, true},
        {"never listens", 0ms, false},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        machine.serenaListenDelay = c.listensAfter;
        if (c.listensAfter.count() == 0) {
            machine.serenaFailure = "Connection refused";
        }
        const int port = supervisorSerenaPort + 40 + index;
        const ProjectProfile project = withData(separate("w" + QString::number(index++), port),
                                                [](ProjectProfileData &d) { d.startupDelaySeconds = 2; });
        const qint64 before = clock->monotonicMs();
        const int probes = machine.serenaProbes;
        start(project);
        const ProjectRuntime now = runtime(project);
        if (c.starts) {
            // One normal start: no failure, no recovery.
            EXPECT_EQ(now.serenaState(), ManagedProcessState::running) << now.lastMessage().toStdString();
            EXPECT_EQ(now.tunnelState(), ManagedProcessState::running);
            EXPECT_EQ(now.restartCount(), 0);
            EXPECT_TRUE(logLines(project, RuntimeLog::error).isEmpty());
            EXPECT_EQ(session(project).recoveryFailures, 0);
        } else {
            EXPECT_EQ(now.lastMessage(), QString("Serena Streamable HTTP did not become reachable at "
                                                 "http://127.0.0.1:%1/mcp: Connection refused")
                                             .arg(port));
            // The delay, then 30 tries 250 ms apart (the pause after the
            // last one included).
            EXPECT_GE(clock->monotonicMs() - before, 2000 + ProcessSupervisor::_endpointAttempts * 250);
            EXPECT_GE(machine.serenaProbes - probes, ProcessSupervisor::_endpointAttempts + 2000 / 250);
        }
        stop(project);
        machine.serenaFailure.reset();
    }
}

TEST_F(ProcessSupervisorTest, SerenaExitingDuringTheStartupDelay) {
    const ProjectProfile project = withData(separate(), [](ProjectProfileData &d) {
        d.startupDelaySeconds = 3;
        d.autoRestart = false;
    });
    started.append(project);
    // Its endpoint does not answer yet: the start-up delay runs on.
    machine.serenaFailure = "Connection refused";
    bool done = false;
    auto body = [&]() -> QCoro::Task<void> {
        co_await supervisor->start(project);
        done = true;
    };
    auto running = body();
    ASSERT_TRUE(test::waitUntil([&] { return session(project).serenaChildPid.has_value(); }));
    machine.kill(*session(project).serenaChildPid);
    ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
    EXPECT_EQ(runtime(project).lastMessage(), QString("Serena exited (%1)").arg(-SIGKILL));
    runOnClock(std::move(running));
    // The start ended with the exit, which stays the news.
    EXPECT_EQ(runtime(project).lastMessage(), QString("Serena exited (%1)").arg(-SIGKILL));
    EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::failed);
    EXPECT_TRUE(machine.launches.isEmpty());
    EXPECT_EQ(logLines(project, RuntimeLog::serena, "[process exited"),
              QStringList{QString("[process exited with code %1]").arg(-SIGKILL)});
}

TEST_F(ProcessSupervisorTest, SerenaThatEndsAtOnceLosesNeitherItsOutputNorItsExit) {
    machine.serenaScript = "echo 'config error' >&2; exit 3";
    const ProjectProfile project = withData(separate(), [](ProjectProfileData &d) {
        d.startupDelaySeconds = 1;
        d.autoRestart = false;
    });
    // The child ends at once in real time, but a clocked second passes in a
    // few real milliseconds: on a loaded machine the start-up delay was over
    // before the child had even exited, the endpoint answered for it and the
    // tunnel started. The clock holds until the exit is seen, as a real
    // second would have let it be.
    started.append(project);
    runOnClock(supervisor->start(project), std::chrono::milliseconds(50),
               [&] { return !logLines(project, RuntimeLog::serena, "[process exited").isEmpty(); });
    EXPECT_EQ(logLines(project, RuntimeLog::serenaError), QStringList{"config error"});
    EXPECT_EQ(logLines(project, RuntimeLog::serena, "[process"), QStringList{"[process exited with code 3]"});
    EXPECT_TRUE(managerLines(project).contains("Serena exited (3)"));
    EXPECT_EQ(runtime(project).lastMessage(), "Serena exited (3)");
    EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::failed);
}

TEST_F(ProcessSupervisorTest, RuntimeKeyReachesOnlyTheTunnelAndNeverTheLog) {
    const QString inherited = "sk-inherited-key-0000";
    test::ScopedEnvironment environment("CONTROL_PLANE_API_KEY", inherited);
    machine.secret = "sk-project-secret-9876";
    const ProjectProfile project =
        withData(separate(), [](ProjectProfileData &d) { d.runtimeCredentialId = "a4b7c9d0-cred"; });
    start(project);
    ASSERT_EQ(machine.launches.size(), 1);
    ASSERT_TRUE(machine.launches[0].environment.has_value());
    EXPECT_EQ(machine.launches[0].environment->value("CONTROL_PLANE_API_KEY"), "sk-project-secret-9876");
    ASSERT_EQ(machine.serenaEnvironments.size(), 1);
    EXPECT_FALSE(machine.serenaEnvironments[0].contains("CONTROL_PLANE_API_KEY"));
    const QByteArray log = test::readAll(logOf(project));
    EXPECT_FALSE(log.contains("sk-project-secret-9876"));
    EXPECT_FALSE(log.contains(inherited.toUtf8()));

    // Without a credential the tunnel inherits our environment unchanged.
    const ProjectProfile plain = delegated("d2", "plain");
    start(plain);
    EXPECT_FALSE(machine.launches.last().environment.has_value());
}

// ---------------------------------------------------------------- walking

TEST_F(ProcessSupervisorTest, StartAllStopsAtTheFirstErrorAndAutoStartSkipsManualProjects) {
    const ProjectProfile first = delegated("w1", "one");
    const ProjectProfile second = delegated("w2", "two");
    const ProjectProfile third = delegated("w3", "three");
    // The second project's port holds a tunnel-client of its profile that
    // cannot be ended: its clean-up is refused.
    const qint64 stubborn = machine.addProcess("tunnel", "two", machine.healthPortOf("two"));
    machine.processes[stubborn].unkillable = true;
    started += {first, third};
    EXPECT_THROW(runOnClock(supervisor->startAll({first, second, third})), StateError);
    EXPECT_EQ(runtime(first).tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(runtime(third).lastMessage(), "Not started");
    EXPECT_FALSE(session(second).busy);

    const ProjectProfile manual = withData(delegated("w4", "four"), [](ProjectProfileData &d) { d.autoStart = false; });
    const ProjectProfile automatic = delegated("w5", "five");
    started += {manual, automatic};
    runOnClock(supervisor->autoStart({manual, automatic}));
    EXPECT_EQ(runtime(manual).lastMessage(), "Not started");
    EXPECT_EQ(runtime(automatic).tunnelState(), ManagedProcessState::running);
}

TEST_F(ProcessSupervisorTest, AfterDisposeNothingIsPublishedOrMonitored) {
    const ProjectProfile project = delegated();
    start(project);
    const ProjectRuntime before = runtime(project);
    const int lines = managerLines(project).size();
    test::runTask(supervisor->dispose());
    supervisor->startMonitoring();
    stop(project);
    EXPECT_EQ(runtime(project).lastMessage(), before.lastMessage());
    EXPECT_EQ(managerLines(project).size(), lines);
    const int discoveries = machine.discoverCalls;
    clock->advance(30s);
    test::pumpEvents();
    EXPECT_EQ(machine.discoverCalls, discoveries);
    started.clear();
}

TEST_F(ProcessSupervisorTest, RestartKeepsTheCountAndStartTime) {
    const ProjectProfile project = delegated();
    start(project);
    const auto startedAt = runtime(project).startedAt();
    const qint64 firstTunnel = *runtime(project).tunnelPid();
    clock->advance(60s);
    runOnClock(supervisor->restart(project));
    EXPECT_EQ(runtime(project).startedAt(), startedAt);
    EXPECT_EQ(runtime(project).restartCount(), 0);
    EXPECT_FALSE(machine.alive(firstTunnel));
    EXPECT_NE(runtime(project).tunnelPid(), firstTunnel);
    const QStringList lines = managerLines(project);
    EXPECT_TRUE(lines.contains("Restarting"));
    EXPECT_TRUE(lines.contains("Restarting tunnel-client"));
}

// ---------------------------------------------------------------- monitor and recovery

TEST_F(ProcessSupervisorTest, TunnelOnlyRecoveryKeepsSerena) {
    const ProjectProfile project = separate();
    start(project);
    const qint64 serena = *session(project).serenaChildPid;
    const qint64 tunnel = *runtime(project).tunnelPid();
    // Killed past its start: one that ends within its start grace is a failed start.
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    // Gone, and nothing holds its health port: the next check recovers it.
    machine.kill(tunnel);
    tickAfter();
    ASSERT_EQ(machine.launches.size(), 2);
    const qint64 replacement = machine.launches.last().pid;
    EXPECT_EQ(*session(project).serenaChildPid, serena);
    EXPECT_EQ(runtime(project).restartCount(), 1);
    EXPECT_EQ(runtime(project).lastMessage(), QString("Tunnel recovered without restarting Serena · Tunnel PID %1 · "
                                                      "Serena PID %2")
                                                  .arg(replacement)
                                                  .arg(serena));
    EXPECT_TRUE(managerLines(project).contains("tunnel-client was ended (signal 9); restarting tunnel only (attempt 1)"));
}

TEST_F(ProcessSupervisorTest, FailedTunnelOnlyRecoveryShowsTheTunnelFailed) {
    const ProjectProfile project = separate();
    start(project);
    // Killed past its start: one that ends within its start grace is a failed start.
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    machine.kill(*runtime(project).tunnelPid());
    machine.launchFailure = "Failed to start tunnel-client: No such file or directory";
    for (int i = 0; i < 3; ++i) {
        tickAfter();
    }
    const ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    // Why, and when the next restart comes.
    EXPECT_TRUE(now.lastMessage().startsWith("next restart in ") &&
                now.lastMessage().endsWith(" s · Failed to start tunnel-client: No such file or directory"))
        << now.lastMessage().toStdString();
    EXPECT_FALSE(now.tunnelPid().has_value());
    EXPECT_EQ(now.serenaState(), ManagedProcessState::running);
    EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Recovery attempt failed"),
              QStringList{"Recovery attempt failed; backing off 15s before retry (1 consecutive failure(s)): Failed to "
                          "start tunnel-client: No such file or directory"});
}

TEST_F(ProcessSupervisorTest, FailedRecoveriesBackOff15To60SecondsAndHealthResetsTheSchedule) {
    const ProjectProfile project = delegated();
    start(project);
    // Killed past its start: one that ends within its start grace is a failed start.
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    machine.kill(*runtime(project).tunnelPid());
    machine.launchFailure = "Failed to start tunnel-client: busy";
    // Ticks every 5 s for a long while; collect the back-off delays.
    for (int i = 0; i < 80; ++i) {
        tickAfter();
    }
    QList<int> delays;
    QList<int> counts;
    for (const QString &line : logLines(project, RuntimeLog::recovery, "Recovery attempt failed; backing off ")) {
        const QString rest = line.mid(QString("Recovery attempt failed; backing off ").size());
        delays.append(rest.section('s', 0, 0).toInt());
        counts.append(rest.section('(', 1, 1).section(' ', 0, 0).toInt());
    }
    ASSERT_GE(delays.size(), 5);
    EXPECT_EQ(delays.mid(0, 5), (QList<int>{15, 30, 45, 60, 60}));
    EXPECT_EQ(counts.mid(0, 5), (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(runtime(project).restartCount(), delays.size());
    EXPECT_TRUE(managerLines(project).contains("Serena confirmed unavailable; restarting project runtime (attempt 1)"));

    // While the back-off lies ahead the checks go on, but nothing restarts.
    const qsizetype launches = machine.launches.size();
    const int restarts = runtime(project).restartCount();
    ASSERT_TRUE(session(project).nextRecoveryAt.has_value());
    tick();
    EXPECT_EQ(machine.launches.size(), launches);
    EXPECT_EQ(runtime(project).restartCount(), restarts);
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::failed);

    // The next attempt succeeds and clears the count; the next failure waits 15 s again.
    machine.launchFailure.reset();
    for (int i = 0; i < 20 && runtime(project).tunnelState() != ManagedProcessState::running; ++i) {
        tickAfter();
    }
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    // A launch is no proof yet: the first clean check after the start grace
    // clears the count.
    EXPECT_GT(session(project).recoveryFailures, 0);
    for (int i = 0; i < 5; ++i) {
        tickAfter();
    }
    EXPECT_EQ(session(project).recoveryFailures, 0);
    QFile::remove(logOf(project));
    machine.kill(*runtime(project).tunnelPid());
    machine.launchFailure = "Failed to start tunnel-client: busy";
    for (int i = 0; i < 3; ++i) {
        tickAfter();
    }
    EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Recovery attempt failed"),
              QStringList{"Recovery attempt failed; backing off 15s before retry (1 consecutive failure(s)): Failed to "
                          "start tunnel-client: busy"});
}

TEST_F(ProcessSupervisorTest, SerenaExitAsksForARecoveryAtOnce) {
    const ProjectProfile project = separate();
    start(project);
    const qint64 first = *session(project).serenaChildPid;
    // A good answer a moment ago does not vouch for a Serena that has exited.
    EXPECT_TRUE(serenaRunning(project, true, true, false));
    QFile::remove(logOf(project));
    machine.kill(first);
    ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
    EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(runtime(project).lastMessage(), QString("Serena exited (%1)").arg(-SIGKILL));
    EXPECT_TRUE(logLines(project, RuntimeLog::health).isEmpty());
    clock->advance(999ms);
    test::pumpEvents();
    EXPECT_TRUE(logLines(project, RuntimeLog::health).isEmpty());
    // The exit of our own child is known: the queued check finds Serena down
    // at once and restarts the project, without confirming it first.
    ASSERT_TRUE(test::waitUntil([&] {
        clock->advance(50ms);
        test::pumpEvents();
        return session(project).serenaChildPid.has_value() && *session(project).serenaChildPid != first &&
               runtime(project).tunnelState() == ManagedProcessState::running;
    }));
    EXPECT_TRUE(logLines(project, RuntimeLog::health).isEmpty());
    EXPECT_TRUE(managerLines(project).contains("Serena confirmed unavailable; restarting project runtime (attempt 1)"));
    ASSERT_TRUE(session(project).serenaChildPid.has_value());
    EXPECT_NE(*session(project).serenaChildPid, first);
    EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::running);
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
}

TEST_F(ProcessSupervisorTest, TheListenerFoundForAnExitedSerenaIsNotTrustedByItsPid) {
    // Serena's port is served by a process below our child, as the Python
    // under uv's launcher serves it; the start found that listener.
    machine.serenaListensThroughAChild = true;
    const ProjectProfile project = separate();
    start(project);
    const qint64 child = *session(project).serenaChildPid;
    const std::optional<qint64> listener = session(project).discoveredSerenaPid;
    ASSERT_TRUE(listener.has_value());
    ASSERT_NE(*listener, child);
    QFile::remove(logOf(project));

    // The child exits; the listener goes with it, and its PID is soon
    // another program's.
    machine.listeners.erase(supervisorSerenaPort);
    machine.processes[*listener] = test::FakeMachine::Process{"other", ""};
    machine.kill(child);
    ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
    EXPECT_FALSE(session(project).discoveredSerenaPid.has_value());
    EXPECT_FALSE(runtime(project).serenaPid().has_value());

    // The recovery the exit asked for finds Serena down at once: no grace
    // for a "live" process that is not Serena any more.
    ASSERT_TRUE(test::waitUntil([&] {
        clock->advance(50ms);
        test::pumpEvents();
        return session(project).serenaChildPid.has_value() && runtime(project).tunnelState() == ManagedProcessState::running;
    }));
    EXPECT_TRUE(managerLines(project).contains("Serena confirmed unavailable; restarting project runtime (attempt 1)"));
    EXPECT_TRUE(logLines(project, RuntimeLog::health).isEmpty()) << logLines(project, RuntimeLog::health).join("\n").toStdString();
    EXPECT_NE(*session(project).serenaChildPid, child);
}

TEST_F(ProcessSupervisorTest, SerenaExitWhileTheTunnelStartsIsShownAndRecoveredNotCoveredByRunning) {
    // Serena dies after tunnel-client was launched, while its start is being
    // confirmed: the tunnel runs, the project does not.
    struct Case {
        const char *name;
        bool tunnelOnlyRecovery; // else a user's start
    };
    const Case cases[] = {{"user start", false}, {"tunnel-only recovery", true}};
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectProfile project =
            withData(separate(QString("exit%1").arg(index), supervisorSerenaPort + 10 + index), [](ProjectProfileData &d) {
                d.startupDelaySeconds = 0;
            });
        ++index;
        std::optional<qint64> killed;
        qsizetype launchesBefore = 0;
        // Holds the clock once the tunnel is launched, ends Serena, and lets
        // time go on only once its exit has been seen (the child is gone, or
        // a recovery has launched the next one).
        const auto serenaDiesAtTheLaunch = [&] {
            if (machine.launches.size() == launchesBefore) {
                return true;
            }
            if (!killed) {
                killed = session(project).serenaChildPid;
                EXPECT_TRUE(killed.has_value());
                if (killed) {
                    machine.kill(*killed);
                }
            }
            return session(project).serenaChildPid != killed;
        };
        started.append(project);
        if (c.tunnelOnlyRecovery) {
            start(project);
            clock->advance(ProcessSupervisor::_tunnelStartGrace);
            machine.kill(*runtime(project).tunnelPid());
            QFile::remove(logOf(project)); // the start before ran normally
            launchesBefore = machine.launches.size();
            clock->advance(ProcessSupervisor::_monitorInterval);
            test::pumpEvents();
            // The end is certain: the next check recovers the tunnel alone.
            runOnClock(ProcessSupervisorTestAccess::monitor(*supervisor), 50ms, serenaDiesAtTheLaunch);
            EXPECT_TRUE(managerLines(project).contains("tunnel-client was ended (signal 9); restarting tunnel only (attempt 1)"));
            // Serena's end during the tunnel's recovery is a new fault, not a
            // failed attempt: the same check brings the whole project back at
            // once, the stray tunnel included, and nothing backs off.
            ASSERT_TRUE(killed.has_value());
            ASSERT_EQ(machine.launches.size(), launchesBefore + 2);
            const qint64 stray = machine.launches.at(launchesBefore).pid;
            EXPECT_TRUE(managerLines(project).contains("Serena confirmed unavailable; restarting project runtime (attempt 1)"))
                << managerLines(project).join(" | ").toStdString();
            EXPECT_TRUE(logLines(project, RuntimeLog::manager, "Tunnel recovered without restarting Serena").isEmpty());
            EXPECT_TRUE(logLines(project, RuntimeLog::recovery, "Recovery attempt failed").isEmpty());
            EXPECT_EQ(session(project).recoveryFailures, 0);
            ASSERT_TRUE(session(project).serenaChildPid.has_value());
            EXPECT_NE(*session(project).serenaChildPid, *killed);
            EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::running);
            EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
            EXPECT_EQ(runtime(project).tunnelPid(), machine.launches.last().pid);
            EXPECT_TRUE(std::find(machine.terminated.cbegin(), machine.terminated.cend(), stray) !=
                            machine.terminated.cend() ||
                        !machine.alive(stray));
            stop(project);
            continue;
        } else {
            launchesBefore = machine.launches.size();
            runOnClock(supervisor->start(project), 50ms, serenaDiesAtTheLaunch);
        }
        ASSERT_TRUE(killed.has_value());
        ASSERT_EQ(machine.launches.size(), launchesBefore + 1);
        const qint64 tunnel = machine.launches.last().pid;
        const ProjectRuntime after = runtime(project);
        EXPECT_EQ(after.lastMessage(), QString("Serena exited (%1)").arg(-SIGKILL));
        EXPECT_EQ(after.serenaState(), ManagedProcessState::failed);
        EXPECT_FALSE(after.serenaPid().has_value());
        EXPECT_EQ(after.tunnelState(), ManagedProcessState::running);
        EXPECT_EQ(after.tunnelPid(), tunnel);
        EXPECT_TRUE(logLines(project, RuntimeLog::manager, "Running - Tunnel PID").isEmpty());
        EXPECT_TRUE(logLines(project, RuntimeLog::manager, "Tunnel recovered without restarting Serena").isEmpty());

        // As after any crash of Serena, auto-restart brings the whole project
        // back a second later, the stray tunnel included.
        ASSERT_TRUE(test::waitUntil([&] {
            clock->advance(50ms);
            test::pumpEvents();
            return session(project).serenaChildPid.has_value() && *session(project).serenaChildPid != *killed &&
                   runtime(project).serenaState() == ManagedProcessState::running &&
                   runtime(project).tunnelState() == ManagedProcessState::running;
        }));
        EXPECT_TRUE(managerLines(project).contains("Serena confirmed unavailable; restarting project runtime (attempt 1)"));
        EXPECT_TRUE(std::find(machine.terminated.cbegin(), machine.terminated.cend(), tunnel) !=
                        machine.terminated.cend() ||
                    !machine.alive(tunnel));
        EXPECT_NE(runtime(project).tunnelPid(), tunnel);
        stop(project);
    }
}

TEST_F(ProcessSupervisorTest, ProjectsStoppedOrWithoutAutoRestartAreLeftAlone) {
    const ProjectProfile stopped = delegated("s1", "one");
    const ProjectProfile manual = withData(delegated("s2", "two"), [](ProjectProfileData &d) { d.autoRestart = false; });
    start(stopped);
    start(manual);
    stop(stopped);
    machine.kill(*runtime(manual).tunnelPid());
    QFile::remove(logOf(stopped));
    QFile::remove(logOf(manual));
    for (int i = 0; i < 6; ++i) {
        tickAfter();
    }
    EXPECT_FALSE(QFile::exists(logOf(stopped)));
    EXPECT_FALSE(QFile::exists(logOf(manual)));
}

TEST_F(ProcessSupervisorTest, OneDiscoveryPerTickForAllSessionsWithoutAProfile) {
    const ProjectProfile a = delegated("m1", "one");
    const ProjectProfile b = delegated("m2", "two");
    const ProjectProfile c = delegated("m3", "three");
    start(a);
    start(b);
    start(c);
    for (const ProjectProfile &p : {a, b, c}) {
        ProcessSupervisorTestAccess::forgetObservedProfile(*supervisor, p.id());
    }
    const int discoveries = machine.discoverCalls;
    tickAfter(30s);
    EXPECT_EQ(machine.discoverCalls, discoveries + 1);
    for (const ProjectProfile &p : {a, b, c}) {
        EXPECT_TRUE(session(p).hasObservedProfile);
    }
}

TEST_F(ProcessSupervisorTest, TheMonitorsStartBoundsTheErrorFilesLeftByAnEarlierRunAndNoTickListsThem) {
    // A tunnel of an earlier run (an unmanaged profile's, or one adopted)
    // wrote on all the same; another stays within its bound.
    const QString flooded = TunnelClientCommands::errorLogPath("someone-elses");
    const QString quiet = TunnelClientCommands::errorLogPath("quiet");
    const QByteArray lines = test::numberedLines(DetachedProcessLauncher::kErrorFileLimit + 1);
    test::writeAll(flooded, lines);
    test::writeAll(quiet, "one line\n");
    supervisor->startMonitoring();
    const QByteArray kept = test::readAll(flooded);
    EXPECT_LE(kept.size(), DetachedProcessLauncher::kErrorFileKept);
    EXPECT_GT(kept.size(), DetachedProcessLauncher::kErrorFileKept - 1024);
    EXPECT_TRUE(lines.endsWith(kept));
    EXPECT_TRUE(kept.startsWith("line ")) << "cut inside a line";
    EXPECT_EQ(test::readAll(quiet), "one line\n");

    // The ticks look only at the files of this run's launches: no listing
    // of the folder finds one that appears later.
    const QString later = TunnelClientCommands::errorLogPath("later");
    test::writeAll(later, lines);
    for (int tick = 0; tick < 3; ++tick) {
        tickAfter(5s);
    }
    EXPECT_EQ(QFileInfo(later).size(), lines.size());
    test::runTask(supervisor->dispose());
}

TEST_F(ProcessSupervisorTest, ATickThatOutlastsThePeriodMakesTheNextOnesSkip) {
    const ProjectProfile project = delegated();
    start(project);
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    machine.delayClock = clock;
    machine.healthDelay = 12s;
    // The start asked once whether the tunnel is ready.
    machine.healthProbes -= 1;
    supervisor->startMonitoring();
    supervisor->startMonitoring(); // once only
    clock->advance(5s);            // the first tick starts and waits in its probe
    test::pumpEvents();
    EXPECT_EQ(machine.healthProbes, 1);
    EXPECT_TRUE(ProcessSupervisorTestAccess::monitorRunning(*supervisor));
    clock->advance(5s); // skipped
    test::pumpEvents();
    clock->advance(5s); // skipped
    test::pumpEvents();
    EXPECT_EQ(machine.healthProbes, 1);
    clock->advance(2s); // the probe answers at 17 s; the tick ends
    test::pumpEvents();
    EXPECT_FALSE(ProcessSupervisorTestAccess::monitorRunning(*supervisor));
    machine.healthDelay = 0s;
    clock->advance(3s); // the tick at 20 s runs
    test::pumpEvents();
    EXPECT_EQ(machine.healthProbes, 2);
    test::runTask(supervisor->dispose());
}

TEST_F(ProcessSupervisorTest, SerenaExitWhileTheTunnelIsAdoptedQueuesNothing) {
    const ProjectProfile project = separate();
    start(project);
    // The tunnel was found running again after its pid went stale.
    machine.kill(*runtime(project).tunnelPid());
    machine.addProcess("tunnel", project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()));
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    ASSERT_TRUE(tunnelRunning(project));
    ASSERT_TRUE(session(project).tunnelAdopted);
    QFile::remove(logOf(project));
    machine.kill(*session(project).serenaChildPid);
    ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
    clock->advance(2s);
    test::pumpEvents();
    EXPECT_TRUE(logLines(project, RuntimeLog::health).isEmpty());
}

TEST_F(ProcessSupervisorTest, SocketPressurePausesEveryRecoveryWithOneSharedLine) {
    const ProjectProfile a = delegated("x1", "one");
    const ProjectProfile b = delegated("x2", "two");
    start(a);
    start(b);
    const QString reason = "OSError: [Errno 24] Too many open files";
    ProcessSupervisorTestAccess::armSocketPressure(*supervisor, a.id(), reason);
    clock->advance(10s);
    ProcessSupervisorTestAccess::armSocketPressure(*supervisor, b.id(), "connect: Cannot assign requested address");
    EXPECT_EQ(logLines(a, RuntimeLog::health, "Windows socket resources"),
              QStringList{"Windows socket resources are temporarily exhausted; pausing all automatic recoveries for "
                          "45s to prevent a project-wide restart storm: " +
                          reason});
    EXPECT_TRUE(logLines(b, RuntimeLog::health, "Windows socket resources").isEmpty());

    // While paused, a dead tunnel is left alone; manual commands still run.
    machine.kill(*runtime(a).tunnelPid());
    for (int i = 0; i < 8; ++i) {
        tickAfter(5s); // up to 50 s after the first arming, 40 s after the second
    }
    EXPECT_EQ(machine.launches.size(), 2);
    EXPECT_TRUE(ProcessSupervisorTestAccess::socketPressureActive(*supervisor));
    clock->advance(4999ms);
    EXPECT_TRUE(ProcessSupervisorTestAccess::socketPressureActive(*supervisor));
    clock->advance(1ms); // 45 s after the later arming
    EXPECT_FALSE(ProcessSupervisorTestAccess::socketPressureActive(*supervisor));
    // 15 s after the first line a new arming writes a line again.
    ProcessSupervisorTestAccess::armSocketPressure(*supervisor, b.id(), reason);
    EXPECT_EQ(logLines(b, RuntimeLog::health, "Windows socket resources").size(), 1);
}

TEST(SocketPressureMarkersTest, WindowsAndLinuxMarkers) {
    struct Case {
        const char *text;
        bool pressure;
    };
    const Case cases[] = {
        {"[WinError 10055] An operation on a socket could not be performed because the system lacked sufficient "
         "buffer space or because a queue was full",
         true},
        {"socket error: errno = 10055", true},
        {"WSAENOBUFS", true},
        {"OSError: [Errno 105] No buffer space available", true},
        {"sendto: ENOBUFS", true},
        {"accept failed: EMFILE", true},
        {"OSError: [Errno 24] Too many open files", true},
        {"connect: Cannot assign requested address", true},
        {"Connection refused", false},
        {"Serena endpoint did not answer within 1.5 s.", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isSystemSocketPressure(QString::fromUtf8(c.text)), c.pressure) << c.text;
    }
}

TEST(RecoveryBackoffTest, FifteenSecondStepsUpToAMinute) {
    const std::pair<int, int> cases[] = {{0, 15}, {1, 15}, {2, 30}, {3, 45}, {4, 60}, {5, 60}, {40, 60}};
    for (const auto &[failures, seconds] : cases) {
        EXPECT_EQ(ProcessSupervisor::recoveryBackoff(failures), std::chrono::seconds(seconds)) << failures;
    }
}

// ---------------------------------------------------------------- stop

TEST_F(ProcessSupervisorTest, AdoptionAtStartUpTakesOnWhatRunsAndStartsNothing) {
    const struct {
        const char *what;
        bool serena;
        bool tunnel;
        // What is shown, with {tunnel} and {serena} for the pids; empty: nothing.
        QString shown;
        ManagedProcessState serenaState;
        ManagedProcessState tunnelState;
        bool supervised;
    } cases[] = {
        {"both run", true, true, "Adopted existing tunnel profile {profile} · PID {tunnel} · Serena PID {serena}",
         ManagedProcessState::running, ManagedProcessState::running, true},
        {"the tunnel alone", false, true,
         "Adopted existing tunnel profile {profile} · PID {tunnel} · Serena MCP is not running: Connection refused",
         ManagedProcessState::failed, ManagedProcessState::running, false},
        {"Serena alone", true, false, "Serena MCP is running · PID {serena} · tunnel profile {profile} is not running",
         ManagedProcessState::running, ManagedProcessState::stopped, false},
        {"nothing", false, false, "", ManagedProcessState::stopped, ManagedProcessState::stopped, false},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = supervisorSerenaPort + 60 + index;
        const ProjectProfile project = separate("a" + QString::number(index++), port);
        const int tunnelPort = machine.healthPortOf(project.tunnelProfile());
        std::optional<qint64> serena;
        std::optional<qint64> tunnel;
        if (c.serena) {
            serena = machine.addProcess("serena", project.projectPath(), port);
        }
        if (c.tunnel) {
            machine.listProfile(project.tunnelProfile(), tunnelPort, TunnelProfileState::ready);
            tunnel = machine.addProcess("tunnel", project.tunnelProfile(), tunnelPort);
        }
        const qsizetype launches = machine.launches.size();
        const qsizetype serenaStarts = machine.serenaCommandLines.size();
        const qsizetype seen = events.size();
        runOnClock(supervisor->adoptRunning(project));
        test::pumpEvents();
        QString shown = c.shown;
        shown.replace("{profile}", project.tunnelProfile())
            .replace("{tunnel}", tunnel ? QString::number(*tunnel) : QString())
            .replace("{serena}", serena ? QString::number(*serena) : QString());
        if (shown.isEmpty()) {
            EXPECT_EQ(events.size(), seen);
        } else {
            const ProjectRuntime now = runtime(project);
            EXPECT_EQ(now.lastMessage(), shown);
            EXPECT_EQ(now.serenaState(), c.serenaState);
            EXPECT_EQ(now.tunnelState(), c.tunnelState);
            EXPECT_EQ(now.tunnelPid(), tunnel);
            EXPECT_EQ(now.serenaPid(), serena);
        }
        EXPECT_EQ(session(project).stopRequested, !c.supervised);
        // Nothing started, now or by the checks that follow, until the user acts.
        for (int i = 0; i < 4; ++i) {
            tickAfter();
        }
        EXPECT_EQ(machine.launches.size(), launches);
        EXPECT_EQ(machine.serenaCommandLines.size(), serenaStarts);
        if (!shown.isEmpty()) {
            EXPECT_EQ(runtime(project).lastMessage(), shown);
        }
        // Stop ends what was taken on, whatever ran of it.
        stop(project);
        if (tunnel) {
            EXPECT_FALSE(machine.alive(*tunnel));
        }
        if (serena) {
            EXPECT_FALSE(machine.alive(*serena));
        }
    }
}

TEST_F(ProcessSupervisorTest, WhileAStopIsUnderWayTheRuntimeSaysStopping) {
    // A Serena that takes its time over the terminate request.
    machine.serenaScript = "trap '' TERM; echo serena up; exec sleep 600";
    const ProjectProfile project = separate();
    start(project);
    ASSERT_EQ(runtime(project).statusText(), "Running");
    // It ignores the request only once its line says the trap is set.
    ASSERT_TRUE(test::waitUntil([&] { return !logLines(project, RuntimeLog::serena, "serena up").isEmpty(); }));
    const qsizetype seen = events.size();
    runOnClock(supervisor->stop(project));
    test::pumpEvents();
    QStringList shown;
    for (qsizetype i = seen; i < events.size(); ++i) {
        const ProjectRuntime &published = events.at(i).runtime();
        shown.append(published.lastMessage());
        const bool last = i + 1 == events.size();
        EXPECT_EQ(published.stopping(), !last) << published.lastMessage().toStdString();
        EXPECT_EQ(published.statusText(), last ? "Stopped" : "Stopping") << published.lastMessage().toStdString();
        EXPECT_EQ(judgeProjectPresence(std::nullopt, published, true).word,
                  last ? ProjectStatusWord::stopped : ProjectStatusWord::stopping);
    }
    // Serena's end, killed after its grace, is news of the stop too.
    EXPECT_EQ(shown, (QStringList{"Stopping…", "Tunnel stopped · stopping Serena…", QString("Serena exited (%1)").arg(-SIGKILL),
                                  "Stopped by user"}));
}

TEST_F(ProcessSupervisorTest, StopEndsTheProjectsProcessesAndPublishesStopped) {
    const ProjectProfile project = separate();
    start(project);
    const qint64 serena = *session(project).serenaChildPid;
    const qint64 tunnel = *runtime(project).tunnelPid();
    // Serena is a real process, held by the machine since its start: asked
    // through that hold, a later process given its id is not taken for it.
    ASSERT_TRUE(machine.processes.count(serena) == 1 && machine.processes.at(serena).held);
    const std::shared_ptr<test::HeldProcess> serenaHeld = machine.processes.at(serena).held;
    stop(project);
    EXPECT_FALSE(machine.alive(tunnel));
    EXPECT_TRUE(test::waitUntil([&] { return !serenaHeld->running(); }));
    const ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.lastMessage(), "Stopped by user");
    EXPECT_EQ(now.serenaState(), ManagedProcessState::stopped);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::stopped);
    EXPECT_FALSE(now.serenaPid().has_value());
    EXPECT_FALSE(now.tunnelPid().has_value());
    EXPECT_FALSE(now.startedAt().has_value());
    EXPECT_TRUE(session(project).stopRequested);
    // A second stop still publishes the stopped runtime.
    stop(project);
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
}

// Start-up adopts the projects its listing found running; by the time it
// comes to one, the user may have started or stopped it, and the listing
// still says ready.
TEST_F(ProcessSupervisorTest, AProjectStartedOrStoppedSinceTheListingIsNotAdoptedFromIt) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "started, then stopped" : "started");
        const ProjectProfile project = separate(stopped ? "stopped" : "started");
        start(project);
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
        if (stopped) {
            stop(project);
        }
        const ProjectRuntime before = runtime(project);
        machine.listProfile(project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()),
                            TunnelProfileState::ready);
        const qsizetype launches = machine.launches.size();
        runOnClock(supervisor->adoptRunning(project));
        test::pumpEvents();
        EXPECT_EQ(runtime(project).lastMessage(), before.lastMessage());
        EXPECT_EQ(runtime(project).serenaState(), before.serenaState());
        EXPECT_EQ(runtime(project).tunnelState(), before.tunnelState());
        EXPECT_EQ(machine.launches.size(), launches);
        if (!stopped) {
            stop(project);
        }
    }
}

TEST_F(ProcessSupervisorTest, StopEndsAnAdoptedTunnelAndAPersistentSerena) {
    const ProjectProfile project = separate();
    // An earlier run left both running; this run reuses Serena and adopts the tunnel.
    machine.listProfile(project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()), TunnelProfileState::ready);
    const qint64 serena = machine.addProcess("serena", project.projectPath(), supervisorSerenaPort);
    const qint64 tunnel = machine.addProcess("tunnel", project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()));
    start(project);
    EXPECT_TRUE(machine.serenaCommandLines.isEmpty());
    EXPECT_TRUE(machine.launches.isEmpty());
    EXPECT_EQ(runtime(project).lastMessage(), QString("Adopted existing tunnel profile %1 · PID %2 · Serena PID %3")
                                                  .arg(project.tunnelProfile())
                                                  .arg(tunnel)
                                                  .arg(serena));
    stop(project);
    EXPECT_FALSE(machine.alive(serena));
    EXPECT_FALSE(machine.alive(tunnel));
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
}

TEST_F(ProcessSupervisorTest, StopThatCannotEndSerenaSaysSoInsteadOfStoppedByUser) {
    const ProjectProfile project = separate();
    machine.listProfile(project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()), TunnelProfileState::ready);
    const qint64 serena = machine.addProcess("serena", project.projectPath(), supervisorSerenaPort);
    machine.processes[serena].unkillable = true; // say, another user's process
    machine.addProcess("tunnel", project.tunnelProfile(), machine.healthPortOf(project.tunnelProfile()));
    start(project);
    EXPECT_THROW(stop(project), StateError);
    const QString reason = "Serena PID " + QString::number(serena) + " could not be stopped; it is still running.";
    const ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.lastMessage(), reason);
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(now.serenaPid(), serena);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::stopped);
    EXPECT_EQ(logLines(project, RuntimeLog::error), QStringList{reason});
    EXPECT_FALSE(managerLines(project).contains("Stopped by user"));
    EXPECT_FALSE(session(project).busy);
    machine.processes[serena].unkillable = false;
}

TEST_F(ProcessSupervisorTest, OtherTunnelProgramIsEndedOnlyByTheLaunchedPid) {
    const ProjectProfile project = withData(delegated(), [](ProjectProfileData &d) { d.tunnelExecutable = "my-tunnel"; });
    start(project);
    const qint64 launched = *runtime(project).tunnelPid();
    stop(project);
    EXPECT_TRUE(machine.terminated.contains(launched));
    EXPECT_FALSE(machine.alive(launched));
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
}

TEST_F(ProcessSupervisorTest, OtherTunnelProgramWhoseLaunchEndedIsNeitherShownRunningNorSignalledThroughItsPid) {
    const ProjectProfile project = withData(delegated(), [](ProjectProfileData &d) { d.tunnelExecutable = "my-tunnel"; });
    start(project);
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    const qint64 launched = *runtime(project).tunnelPid();
    // It ends before its end is seen, and another program gets its pid at once.
    machine.kill(launched);
    machine.addProcessAt(launched, "other");
    EXPECT_FALSE(tunnelRunning(project));
    stop(project);
    EXPECT_FALSE(machine.terminated.contains(launched)) << "the stranger was signalled";
    EXPECT_TRUE(machine.alive(launched));
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
    machine.processes.erase(launched);
}

TEST_F(ProcessSupervisorTest, StopAllEndsAtTheFirstRefusedTermination) {
    const ProjectProfile first = delegated("z1", "one");
    const ProjectProfile second = delegated("z2", "two");
    const ProjectProfile third = delegated("z3", "three");
    start(first);
    start(second);
    start(third);
    // The second project's tunnel pid now names a tunnel-client that refuses to go.
    const qint64 pid = *runtime(second).tunnelPid();
    machine.processes[pid].unkillable = true;
    EXPECT_THROW(runOnClock(supervisor->stopAll({first, second, third})), StateError);
    EXPECT_EQ(runtime(first).lastMessage(), "Stopped by user");
    // Not "Stopping…" for good: what still runs, and why.
    const QString refused = "tunnel-client PID " + QString::number(pid) + " of profile two is still running: Access is "
                            "denied for PID " + QString::number(pid) + ".";
    EXPECT_EQ(runtime(second).lastMessage(), refused);
    EXPECT_FALSE(runtime(second).stopping());
    EXPECT_EQ(runtime(second).statusText(), "Running");
    EXPECT_EQ(logLines(second, RuntimeLog::error), QStringList{refused});
    EXPECT_TRUE(session(second).stopRequested);
    EXPECT_EQ(runtime(third).tunnelState(), ManagedProcessState::running);
    machine.processes[pid].unkillable = false;
}

TEST(ProcessSupervisorStrangerTest, AProcessOnTheFreedPidOfAnEndedSerenaSurvivesTheStopAndTheEndOfTheTest) {
    // The project's Serena ends, and a process that is not the project's
    // gets its pid. That process is the test's own here, so the reuse of
    // the pid is played safely: the machine's record of the ended Serena is
    // pointed at it.
    QProcess stranger;
    stranger.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(stranger.waitForStarted());
    const std::unique_ptr<test::HeldProcess> held = test::HeldProcess::child(stranger.processId());
    ASSERT_TRUE(held);
    {
        struct Run : ProcessSupervisorTest {
            void TestBody() override {}
            void play(qint64 strangerPid) {
                const ProjectProfile project = separate();
                start(project);
                ASSERT_EQ(runtime(project).serenaState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
                const qint64 serena = *session(project).serenaChildPid;
                const test::FakeMachine::Process record = machine.processes.at(serena);
                const std::unique_ptr<test::HeldProcess> child = test::HeldProcess::child(serena);
                ASSERT_TRUE(child && child->signal(SIGKILL));
                ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
                machine.processes.erase(serena);
                machine.processes[strangerPid] = record;
                machine.listeners[supervisorSerenaPort] = strangerPid;
                stop(project);
                EXPECT_FALSE(machine.terminated.contains(strangerPid)) << "the stop signalled the stranger";
            }
        } run;
        run.play(stranger.processId());
    } // the end of the test: its fixture ends what it started
    // Ended by the test now: one that something killed before ends by that
    // SIGKILL instead.
    held->signal(SIGTERM);
    ASSERT_TRUE(stranger.waitForFinished(10000));
    EXPECT_EQ(stranger.exitCode(), SIGTERM) << "the stranger was killed";
}

// ---------------------------------------------------------------- pure pieces

TEST(ProcessSupervisorArgumentsTest, SplittingTable) {
    struct Case {
        QString line;
        QStringList arguments;
    };
    const Case cases[] = {
        {"run --profile serena-local", {"run", "--profile", "serena-local"}},
        {"  run\t--profile \n x ", {"run", "--profile", "x"}},
        {"--project \"C:/My Projects/app\" --port 9121", {"--project", "C:/My Projects/app", "--port", "9121"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"end\\", {"end\\"}},
        {"'single quoted' x", {"'single", "quoted'", "x"}},
        {"a \"\" b", {"a", "b"}},
        {"a\"b c\"d", {"ab cd"}},
        {"open \"to the end", {"open", "to the end"}},
        {"C:\\Tools\\serena.exe", {"C:Toolsserena.exe"}},
        {"C:\\\\Tools\\\\serena.exe", {"C:\\Tools\\serena.exe"}},
        {QString::fromUtf8("a\u00a0b"), {"a", "b"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ProcessSupervisor::_splitArguments(c.line), c.arguments) << c.line.toStdString();
    }
    EXPECT_EQ(ProcessSupervisor::_expandArguments("run --profile {profile} --name={profile}", " My Tunnel"),
              (QStringList{"run", "--profile", "My", "Tunnel", "--name=", "My", "Tunnel"}));
}

TEST(ProcessSupervisorArgumentsTest, TunnelProgramIsTunnelClientByItsLastPathSegment) {
    const std::pair<QString, bool> cases[] = {
        {"tunnel-client", true},         {" /opt/bin/Tunnel-Client ", true}, {"C:\\Tools\\tunnel-client.exe", true},
        {"tunnel-client-old", false},    {"/usr/bin/my-tunnel", false},      {"tunnel-client/wrapper", false},
        {"", false},
    };
    for (const auto &[executable, expected] : cases) {
        ProjectProfileData d;
        d.tunnelExecutable = executable;
        EXPECT_EQ(ProcessSupervisor::_usesTunnelClient(ProjectProfile(d)), expected) << executable.toStdString();
    }
}

TEST(RuntimeLogTest, LineFormat) {
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7, 123));
    EXPECT_EQ(RuntimeLog::formatLine(at, RuntimeLog::manager, "Starting tunnel-client"),
              QByteArray("2026-01-31T09:05:07.123 [MANAGER] Starting tunnel-client\r\n"));
    EXPECT_EQ(RuntimeLog::formatLine(QDateTime(QDate(2026, 12, 1), QTime(23, 0)), RuntimeLog::serenaError,
                                     QString::fromUtf8("one line · ü")),
              QByteArray("2026-12-01T23:00:00.000 [SERENA-ERR] one line \xc2\xb7 \xc3\xbc\r\n"));
}

TEST(RuntimeLogTest, APeersLineBreaksNeverMakeALineWithoutStampAndTag) {
    // What a peer printed is written as it is, line by line: a bare LF, a
    // bare CR or CR LF inside it, and the break it ends with, each give a
    // well-formed line or none.
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    const QByteArray stamp = "2026-01-31T09:05:07.000 [SERENA] ";
    struct Case {
        const char *label;
        QString text;
        QList<QByteArray> lines;
    };
    const Case cases[] = {
        {"a peer's error ending with CR LF",
         "Serena's web dashboard could not be switched off: Unable to initialize Serena global configuration: "
         "error: Failed to resolve tool requirement\r\n",
         {"Serena's web dashboard could not be switched off: Unable to initialize Serena global configuration: "
          "error: Failed to resolve tool requirement"}},
        {"lines split by LF, CR LF and a bare CR", "first\n  second\r\nthird\rfourth\n\n",
         {"first", "  second", "third", "fourth"}},
        {"only line breaks", "\r\n\r", {""}},
        {"nothing", "", {""}},
    };
    QTemporaryDir dir;
    int index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString log = dir.filePath(QStringLiteral("logs/%1.log").arg(index++));
        ASSERT_TRUE(RuntimeLog::append(log, at, RuntimeLog::serena, c.text));
        QByteArray expected;
        for (const QByteArray &line : c.lines) {
            expected += stamp + line + "\r\n";
        }
        const QByteArray written = test::readAll(log);
        EXPECT_EQ(written, expected);
        // Every line of the file is one note: stamp and tag, no stray CR.
        QList<QByteArray> lines = written.split('\n');
        ASSERT_TRUE(lines.takeLast().isEmpty());
        for (const QByteArray &line : lines) {
            EXPECT_TRUE(line.startsWith(stamp)) << line.toStdString();
            EXPECT_EQ(line.indexOf('\r'), line.size() - 1) << line.toStdString();
        }
    }
}

TEST(RuntimeLogTest, AppendCreatesTheFolderAndNeverRaises) {
    QTemporaryDir dir;
    const QString file = dir.filePath("logs/deeper/p-1.log");
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    EXPECT_TRUE(RuntimeLog::append(file, at, RuntimeLog::health, "one"));
    EXPECT_TRUE(RuntimeLog::append(file, at, RuntimeLog::health, "one"));
    EXPECT_EQ(test::readAll(file), QByteArray("2026-01-31T09:05:07.000 [HEALTH] one\r\n"
                                              "2026-01-31T09:05:07.000 [HEALTH] one\r\n"));
    // A folder where the file should be: the write fails quietly.
    QDir().mkpath(dir.filePath("logs/blocked.log"));
    EXPECT_FALSE(RuntimeLog::append(dir.filePath("logs/blocked.log"), at, RuntimeLog::error, "x"));
}

TEST(RuntimeLogTest, ALinkOrPipeInTheLogsPlaceIsReplacedAndNothingElseIsWritten) {
    // Whatever the umask, the log is the user's alone, and so is its folder.
    const mode_t umask = ::umask(0);
    QTemporaryDir dir;
    const QString target = dir.filePath("elsewhere.txt");
    test::writeAll(target, "precious\n");
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    const QByteArray line = RuntimeLog::formatLine(at, RuntimeLog::manager, "Starting tunnel-client");
    struct Case {
        const char *label;
        std::function<void(const QString &log)> plant;
    };
    const Case cases[] = {
        {"a link to another file", [&](const QString &log) { ASSERT_TRUE(QFile::link(target, log)); }},
        {"a link to nowhere", [&](const QString &log) { ASSERT_TRUE(QFile::link(dir.filePath("gone"), log)); }},
        {"a second name of another file",
         [&](const QString &log) { ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(log).constData()), 0); }},
        // Nobody reads it: opened for writing as it stands, it would hold the
        // event loop for ever.
        {"a named pipe", [&](const QString &log) { ASSERT_EQ(::mkfifo(QFile::encodeName(log).constData(), 0644), 0); }},
        {"an open older log", [&](const QString &log) { test::writeAll(log, "older\r\n"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const QString log = dir.filePath(QStringLiteral("logs/%1.log").arg(c.label).replace(' ', '-'));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(log).path()));
        c.plant(log);
        EXPECT_TRUE(RuntimeLog::append(log, at, RuntimeLog::manager, "Starting tunnel-client"));
        EXPECT_EQ(test::readAll(target), QByteArray("precious\n"));
        EXPECT_FALSE(QFileInfo(log).isSymLink());
        const QByteArray expected = QByteArray(c.label == std::string_view("an open older log") ? "older\r\n" : "") + line;
        EXPECT_EQ(test::readAll(log), expected);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_TRUE(RuntimeLog::append(dir.filePath("fresh/logs/p.log"), at, RuntimeLog::manager, "x"));
    for (const char *folder : {"fresh", "fresh/logs"}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(folder)).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
    ::umask(umask);
}

namespace {

// The numbers that open the log lines of the files (after the stamp and the
// tag), checking that every line is whole: stamp, tag, text, CR LF.
QList<qint64> numberedLines(const QByteArray &bytes, const QByteArray &tag) {
    QList<qint64> numbers;
    QList<QByteArray> lines = bytes.split('\n');
    EXPECT_TRUE(lines.takeLast().isEmpty()) << "the last line is whole";
    for (const QByteArray &line : lines) {
        EXPECT_TRUE(line.endsWith('\r') && line.mid(23, tag.size() + 3) == " [" + tag + "]")
            << line.left(60).toStdString();
        numbers << line.mid(23 + tag.size() + 4).split(' ').value(0).toLongLong();
    }
    return numbers;
}

} // namespace

TEST(RuntimeLogTest, PastItsBoundTheLogBecomesTheOlderLogAndANewOneBegins) {
    QTemporaryDir dir;
    const QString path = dir.filePath("logs/p-1.log");
    const QString older = RuntimeLog::olderPath(path);
    EXPECT_EQ(older, dir.filePath("logs/p-1.log.1"));
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    // Numbered lines of about 1 KiB, 25 MiB in all, written in batches: the
    // log moves on twice.
    const QString filler(1000, u'f');
    const int count = 25 * 1024;
    RuntimeLog log(path);
    qint64 largest = 0;
    for (int n = 0; n < count; ++n) {
        log.add(at, RuntimeLog::serena, QString::number(n) + " " + filler, RuntimeLog::Origin::peer);
        if (n % 64 == 63 || n == count - 1) {
            ASSERT_TRUE(log.flush());
            largest = std::max({largest, QFileInfo(path).size(), QFileInfo(older).size()});
        }
    }
    EXPECT_LE(largest, RuntimeLog::rotateAtBytes);
    // The older log was full when it moved; together the two hold the last
    // lines written, whole and in order.
    EXPECT_GT(QFileInfo(older).size(), RuntimeLog::rotateAtBytes - 128 * 1024);
    const QList<qint64> numbers = numberedLines(test::readAll(older) + test::readAll(path), "SERENA");
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_GT(numbers.first(), 0) << "the first lines went with the older log it replaced";
    for (qsizetype i = 1; i < numbers.size(); ++i) {
        ASSERT_EQ(numbers.at(i), numbers.at(i - 1) + 1);
    }
    EXPECT_EQ(numbers.last(), count - 1);
}

TEST(RuntimeLogTest, ALogGrownPastTheBoundBeforeKeepsOnlyItsLastPartFromAWholeLine) {
    QTemporaryDir dir;
    const QString path = dir.filePath("logs/p-1.log");
    // 30 MiB left by a program that never bounded its log.
    QByteArray leftover;
    const QByteArray filler(700, 'o');
    qint64 last = -1;
    while (leftover.size() < 30 * 1024 * 1024) {
        leftover += "2026-01-30T08:00:00.000 [SERENA] " + QByteArray::number(++last) + " " + filler + "\r\n";
    }
    QDir().mkpath(dir.filePath("logs"));
    test::writeAll(path, leftover);
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    ASSERT_TRUE(RuntimeLog::append(path, at, RuntimeLog::manager, "Starting tunnel-client"));
    EXPECT_EQ(test::readAll(path), RuntimeLog::formatLine(at, RuntimeLog::manager, "Starting tunnel-client"));
    const QByteArray kept = test::readAll(RuntimeLog::olderPath(path));
    EXPECT_LE(kept.size(), RuntimeLog::rotateAtBytes);
    EXPECT_GT(kept.size(), RuntimeLog::rotateAtBytes - 2000);
    const QList<qint64> numbers = numberedLines(kept, "SERENA");
    ASSERT_FALSE(numbers.isEmpty());
    EXPECT_EQ(numbers.last(), last);
}

TEST(RuntimeLogTest, AWriterKeptOpenWritesOnlyToTheFileAtItsPath) {
    // The log stays open between writes; what happens to its file meanwhile
    // (a cleaner removing it, a link put in its place) never sends a line
    // into a nameless file or through the link.
    QTemporaryDir dir;
    const QString path = dir.filePath("logs/p-1.log");
    const QString target = dir.filePath("elsewhere.txt");
    test::writeAll(target, "precious\n");
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    RuntimeLog log(path);
    ASSERT_TRUE(log.write(at, RuntimeLog::manager, "one"));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(log.write(at, RuntimeLog::manager, "two"));
    EXPECT_EQ(test::readAll(path), RuntimeLog::formatLine(at, RuntimeLog::manager, "two"));
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::link(target, path));
    ASSERT_TRUE(log.write(at, RuntimeLog::manager, "three"));
    EXPECT_EQ(test::readAll(target), QByteArray("precious\n"));
    EXPECT_FALSE(QFileInfo(path).isSymLink());
    EXPECT_EQ(test::readAll(path), RuntimeLog::formatLine(at, RuntimeLog::manager, "three"));
}

TEST(RuntimeLogTest, ControlCharactersAreWrittenEscapedSoTheLogIsSafeInATerminal) {
    // A peer's text read with cat or less: what a terminal would act on (an
    // escape sequence, a NUL, a bell, a C1 control) is shown, not sent.
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    const QByteArray stamp = "2026-01-31T09:05:07.000 [SERENA] ";
    struct Case {
        const char *label;
        QString text;
        QByteArray written;
    };
    const Case cases[] = {
        {"an escape sequence", "\x1b[31mred\x1b[0m \x1b]0;title\x07", "\\x1b[31mred\\x1b[0m \\x1b]0;title\\x07"},
        {"a NUL", QString("a") + QChar(u'\0') + "b", "a\\x00b"},
        {"backspace, vertical tab, form feed and DEL", "x\by\vz\f\x7f", "x\\x08y\\x0bz\\x0c\\x7f"},
        {"a C1 control sequence introducer", QString("c") + QChar(u'\x9b') + "2J", "c\\x9b2J"},
        {"a tab, kept", "key:\tvalue", "key:\tvalue"},
        {"text beyond ASCII, kept", QString::fromUtf8("naïve ✓ \xef\xbf\xbd"), "na\xc3\xafve \xe2\x9c\x93 \xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(RuntimeLog::formatLine(at, RuntimeLog::serena, c.text), stamp + c.written + "\r\n");
    }
}

TEST(RuntimeLogTest, TheSupervisorsOwnLinesBeginEachNewLogWhileAPeerFloodsIt) {
    // A peer printing far more than the supervisor: the log moves on three
    // times, and each new log begins with what the supervisor said, so the
    // log and the older one still tell what the supervisor did.
    QTemporaryDir dir;
    const QString path = dir.filePath("logs/p-1.log");
    const QString older = RuntimeLog::olderPath(path);
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    RuntimeLog log(path);
    const QStringList own = {"[MANAGER] Restarting", "[HEALTH] Serena endpoint did not answer",
                             "[RECOVERY] Recovery attempt failed; backing off 15s", "[ERROR] Port 9121 is held",
                             "[SERENA] [process exited with code 1]"};
    const auto write = [&](const QString &line) {
        const qsizetype tagEnd = line.indexOf(u']');
        ASSERT_TRUE(log.write(at, line.mid(1, tagEnd - 1), line.mid(tagEnd + 2)));
    };
    write(own.at(0));
    write(own.at(1));
    const QString filler(1000, u'f');
    qint64 largest = 0;
    for (int n = 0; n < 35 * 1024; ++n) {
        log.add(at, RuntimeLog::serena, QString::number(n) + " " + filler, RuntimeLog::Origin::peer);
        if (n % 64 == 63) {
            ASSERT_TRUE(log.flush());
            largest = std::max({largest, QFileInfo(path).size(), QFileInfo(older).size()});
        }
        if (n == 5000) {
            write(own.at(2));
            write(own.at(3));
            write(own.at(4));
        }
    }
    ASSERT_TRUE(log.flush());
    EXPECT_LE(largest, RuntimeLog::rotateAtBytes);
    for (const QString &file : {older, path}) {
        SCOPED_TRACE(file.toStdString());
        QStringList supervisors;
        for (const QString &line : test::runtimeLogLines(file)) {
            if (!line.startsWith("[SERENA] ") || !line.at(9).isDigit()) {
                supervisors << line;
            }
        }
        EXPECT_EQ(supervisors, own);
    }
}

TEST(RuntimeLogTest, ALogsFolderThatIsALinkOutOfTheDataFolderIsNeverWrittenThrough) {
    // The logs folder made a link to a folder outside, before the log is
    // opened or while a writer holds it: that folder keeps its mode and its
    // files, whole or larger than the bound, are neither cut nor replaced.
    const QDateTime at(QDate(2026, 1, 31), QTime(9, 5, 7));
    struct Case {
        const char *label;
        bool openedBefore;
    };
    for (const Case c : {Case{"a link before the first line", false}, Case{"a link put in the folder's place", true}}) {
        SCOPED_TRACE(c.label);
        QTemporaryDir dir;
        const QString outside = dir.filePath("outside");
        ASSERT_TRUE(QDir().mkpath(outside));
        ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0755), 0);
        const QByteArray large = QByteArray("theirs\n").repeated(int(RuntimeLog::rotateAtBytes / 7 + 1000));
        test::writeAll(outside + "/p-1.log", large);
        test::writeAll(outside + "/p-1.log.1", "older of theirs\n");
        const QString logs = dir.filePath("data/logs");
        ASSERT_TRUE(QDir().mkpath(logs));
        const QString path = logs + "/p-1.log";
        RuntimeLog log(path);
        if (c.openedBefore) {
            ASSERT_TRUE(log.write(at, RuntimeLog::manager, "before"));
            ASSERT_TRUE(QDir().rename(logs, dir.filePath("data/logs-moved")));
        } else {
            ASSERT_TRUE(QDir(logs).removeRecursively());
        }
        ASSERT_TRUE(QFile::link(outside, logs));
        EXPECT_FALSE(log.write(at, RuntimeLog::manager, "Starting tunnel-client"));
        EXPECT_FALSE(RuntimeLog::append(path, at, RuntimeLog::manager, "Starting tunnel-client"));
        EXPECT_TRUE(QFileInfo(logs).isSymLink());
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        EXPECT_EQ(QDir(outside).entryList(QDir::Files), (QStringList{"p-1.log", "p-1.log.1"}));
        EXPECT_TRUE(test::readAll(outside + "/p-1.log") == large);
        EXPECT_EQ(test::readAll(outside + "/p-1.log.1"), QByteArray("older of theirs\n"));
    }
}
