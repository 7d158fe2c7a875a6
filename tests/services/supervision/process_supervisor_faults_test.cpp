// What the supervisor publishes while things go wrong, against a scripted
// machine on a manual clock: a tunnel whose end is certain, a back-off, a
// tunnel that never becomes ready, a stop at an awkward moment.

#include "services/supervision/process_supervisor.h"

#include "services/supervision/runtime_log.h"
#include "support/clock_driving.h"
#include "support/supervisor_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::FakeMachine;

namespace {

constexpr int serenaPort = 19322;

class SupervisorFaultsTest : public test::SupervisorTest {
protected:
    ProjectProfile separate(const QString &id = "f1") {
        const ProjectProfile project = test::separateProject(id, serenaPort);
        machine.listProfile(project.tunnelProfile(), 18322 + static_cast<int>(machine.profiles.size()),
                            TunnelProfileState::stopped);
        return project;
    }
    QStringList messagesSince(qsizetype from) const {
        QStringList result;
        for (qsizetype i = from; i < events.size(); ++i) {
            result.append(events.at(i).runtime().lastMessage());
        }
        return result;
    }
};

} // namespace

TEST_F(SupervisorFaultsTest, ACertainTunnelEndIsShownAtOnceWithTheNextRestartAndABackOffDelaysOnlyTheRestart) {
    // The end is seen either by the next check (gone, nothing on its health
    // port) or at once on the event loop (its pidfd); either way the user is
    // told how it ended and when the next restart comes.
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "seen on the event loop" : "seen by the check");
        machine.watchEnds = watched;
        const ProjectProfile project = separate(watched ? "fw" : "fc");
        start(project);
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
        const qint64 first = machine.launches.last().pid;
        const qsizetype launches = machine.launches.size();
        clock->advance(ProcessSupervisor::_tunnelStartGrace);
        // An earlier recovery failed: the next restart waits 15 s.
        ProcessSupervisorTestAccess::failRecovery(*supervisor, project.id());

        machine.kill(first);
        test::pumpEvents();
        tickAfter(1s);
        test::pumpEvents();
        ProjectRuntime now = runtime(project);
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
        EXPECT_FALSE(now.tunnelPid().has_value());
        EXPECT_EQ(now.lastMessage(), "next restart in 14 s · tunnel-client was ended (signal 9)");
        EXPECT_EQ(machine.launches.size(), launches);

        // The checks go on during the back-off and count the wait down; the
        // states stay as they are.
        const qsizetype seen = events.size();
        tickAfter(5s);
        test::pumpEvents();
        ASSERT_EQ(events.size(), seen + 1);
        EXPECT_EQ(events.last().runtime().lastMessage(), "next restart in 9 s · tunnel-client was ended (signal 9)");
        EXPECT_EQ(events.last().runtime().tunnelState(), ManagedProcessState::failed);
        EXPECT_EQ(machine.launches.size(), launches);

        // The back-off over, the tunnel alone comes back.
        tickAfter(10s);
        test::pumpEvents();
        now = runtime(project);
        ASSERT_EQ(machine.launches.size(), launches + 1);
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::running);
        EXPECT_EQ(now.tunnelPid(), machine.launches.last().pid);
        const QStringList after = messagesSince(seen + 1);
        ASSERT_FALSE(after.isEmpty());
        EXPECT_EQ(after.first(), "tunnel-client was ended (signal 9); restarting tunnel only (attempt 1)");
        EXPECT_TRUE(after.last().startsWith("Tunnel recovered without restarting Serena · Tunnel PID ")) << after.last().toStdString();
        stop(project);
    }
}

TEST_F(SupervisorFaultsTest, OnlyATunnelThatExitsByItselfInItsStartIsARefusedStart) {
    machine.watchEnds = true;
    const struct {
        const char *what;
        std::function<void(FakeMachine &, qint64)> end;
        bool alsoSerena;
        QString shown;
        bool refused;
    } cases[] = {
        {"killed by a signal, Serena with it", [](FakeMachine &m, qint64 pid) { m.kill(pid); }, true,
         "tunnel-client was ended (signal 9)", false},
        {"killed by a signal", [](FakeMachine &m, qint64 pid) { m.kill(pid); }, false,
         "tunnel-client was ended (signal 9)", false},
        // tunnel-client ends so on a terminate request.
        {"a quiet exit with code 0", [](FakeMachine &m, qint64 pid) { m.exit(pid, 0); }, false,
         "tunnel-client exited with code 0", false},
        {"an exit with code 1", [](FakeMachine &m, qint64 pid) { m.exit(pid, 1); }, false,
         "tunnel-client exited during start with code 1", true},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProjectProfile project = separate("s" + QString::number(index++));
        start(project);
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
        const qsizetype launches = machine.launches.size();
        const qsizetype seen = events.size();
        // Within its start window.
        clock->advance(2s);
        c.end(machine, machine.launches.last().pid);
        const std::optional<qint64> serena = session(project).serenaChildPid;
        if (c.alsoSerena) {
            machine.kill(*serena);
        }
        // Both at the same instant: clocked time holds until the real
        // Serena's end has been seen, as the tunnel's is at once.
        const auto bothEndsSeen = [&] { return !c.alsoSerena || session(project).serenaChildPid != serena; };
        // The recovery a certain end asks for runs without waiting for a tick.
        ASSERT_TRUE(test::driveUntil(
            *clock, [&] { return !session(project).busy && events.size() > seen && bothEndsSeen(); }, 50ms,
            20000ms, bothEndsSeen));
        test::driveFor(*clock, 2s, 50ms);
        const QStringList shown = messagesSince(seen);
        EXPECT_TRUE(shown.contains(c.shown)) << shown.join(" | ").toStdString();
        if (c.refused) {
            EXPECT_EQ(machine.launches.size(), launches);
            EXPECT_EQ(session(project).recoveryFailures, 1);
            EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Recovery attempt failed; backing off 15s").size(), 1);
        } else {
            EXPECT_EQ(machine.launches.size(), launches + 1);
            EXPECT_EQ(session(project).recoveryFailures, 0);
            EXPECT_TRUE(logLines(project, RuntimeLog::recovery, "Recovery attempt failed").isEmpty());
            EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::running);
            EXPECT_EQ(runtime(project).tunnelPid(), machine.launches.last().pid);
        }
        stop(project);
    }
}

TEST_F(SupervisorFaultsTest, SerenaEndingWhileTheTunnelAloneIsRecoveredIsANewFaultNotAFailedAttempt) {
    // The tunnel's end starts a recovery of the tunnel alone; Serena ends
    // while that recovery waits on the new tunnel's start.
    machine.watchEnds = true;
    const ProjectProfile project = separate("sd");
    start(project);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    const std::optional<qint64> serena = session(project).serenaChildPid;
    ASSERT_TRUE(serena.has_value());
    const qsizetype launches = machine.launches.size();
    const qsizetype seen = events.size();

    machine.kill(machine.launches.last().pid);
    bool killed = false;
    const auto exitSeen = [&] { return killed && session(project).serenaChildPid != serena; };
    ASSERT_TRUE(test::driveUntil(
        *clock,
        [&] {
            if (!killed && !messagesSince(seen).filter("; restarting tunnel only (attempt 1)").isEmpty()) {
                machine.kill(*serena);
                killed = true;
            }
            return exitSeen() && !session(project).busy;
        },
        50ms, 20000ms, [&] { return !killed || exitSeen(); }))
        << "killed " << killed << ", busy " << session(project).busy << ": "
        << messagesSince(seen).join(" | ").toStdString();
    test::driveFor(*clock, 2s, 50ms);

    // The whole project came back at once, as when both ends are seen
    // before a recovery: nothing counts towards a back-off.
    const QStringList shown = messagesSince(seen);
    EXPECT_EQ(session(project).recoveryFailures, 0) << shown.join(" | ").toStdString();
    EXPECT_TRUE(logLines(project, RuntimeLog::recovery, "Recovery attempt failed").isEmpty());
    EXPECT_EQ(shown.filter(QString("Serena exited (%1)").arg(-SIGKILL)).size(), 1) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.filter("next restart in").isEmpty()) << shown.join(" | ").toStdString();
    EXPECT_EQ(shown.filter("Serena confirmed unavailable; restarting project runtime (attempt 1)").size(), 1)
        << shown.join(" | ").toStdString();
    const ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.restartCount(), 1);
    EXPECT_EQ(now.serenaState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    ASSERT_TRUE(session(project).serenaChildPid.has_value());
    EXPECT_NE(session(project).serenaChildPid, serena);
    // The tunnel the short-lived recovery launched went with the project's restart.
    ASSERT_EQ(machine.launches.size(), launches + 2);
    EXPECT_FALSE(machine.alive(machine.launches.at(launches).pid));
    EXPECT_EQ(now.tunnelPid(), machine.launches.last().pid);
    stop(project);
}

TEST_F(SupervisorFaultsTest, ATunnelThatHasBeenReadyRidesOutAReconnectOrAPauseWithoutARestart) {
    // A ready tunnel whose /readyz answers 503 for a while: its control
    // plane reconnecting (/healthz live), or the daemon paused (nothing
    // answers). Long after its launch, where the bound on a tunnel never
    // ready does not apply: the hold rules do.
    const struct {
        const char *what;
        std::chrono::seconds after;
        std::chrono::seconds lasting;
        bool live;
        QString reason;
    } cases[] = {
        {"control plane reconnecting", 90s, 7s, true, "readyz returned 503 control plane reconnecting"},
        {"paused daemon", 70s, 30s, false, "Tunnel is not responding"},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        machine.ready = true;
        machine.live = true;
        const ProjectProfile project = separate("r" + QString::number(index++));
        start(project);
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
        const qsizetype launches = machine.launches.size();
        const qint64 launchedAt = clock->monotonicMs();
        while (clock->monotonicMs() - launchedAt < std::chrono::milliseconds(c.after).count()) {
            tickAfter();
        }
        machine.ready = false;
        machine.live = c.live;
        machine.notReadyMessage = c.reason;
        const qint64 from = clock->monotonicMs();
        while (clock->monotonicMs() - from < std::chrono::milliseconds(c.lasting).count()) {
            tickAfter();
        }
        machine.ready = true;
        machine.live = true;
        tickAfter();
        test::pumpEvents();

        EXPECT_EQ(machine.launches.size(), launches) << "restarted";
        EXPECT_EQ(runtime(project).restartCount(), 0);
        EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
        EXPECT_EQ(session(project).recoveryFailures, 0);
        EXPECT_TRUE(logLines(project, RuntimeLog::recovery).isEmpty()) << logLines(project, RuntimeLog::recovery).join("\n").toStdString();
        EXPECT_EQ(logLines(project, RuntimeLog::health, "Local tunnel readiness degraded (1/6): " + c.reason).size(), 1);
        stop(project);
    }
}

TEST_F(SupervisorFaultsTest, APidReusedByAStrangerIsNeverTakenForTheTunnelNorSignalled) {
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "its end seen on the event loop" : "its end not watched");
        machine.watchEnds = watched;
        const ProjectProfile project = separate(watched ? "uw" : "un");
        start(project);
        clock->advance(ProcessSupervisor::_tunnelStartGrace);
        tickAfter();
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
        const qint64 tunnel = *runtime(project).tunnelPid();
        const qsizetype launches = machine.launches.size();
        const qsizetype seen = events.size();

        // Killed, and its pid handed at once to another program.
        machine.kill(tunnel);
        machine.addProcessAt(tunnel, "other");
        test::pumpEvents();
        for (int i = 0; i < 3 && machine.launches.size() == launches; ++i) {
            tickAfter(watched ? 1s : 5s);
        }
        test::pumpEvents();
        ASSERT_EQ(machine.launches.size(), launches + 1) << runtime(project).lastMessage().toStdString();
        if (watched) {
            EXPECT_EQ(events.at(seen).runtime().tunnelState(), ManagedProcessState::failed);
            EXPECT_EQ(events.at(seen).runtime().lastMessage(), "tunnel-client was ended (signal 9)");
        }
        for (qsizetype i = seen; i < events.size(); ++i) {
            const ProjectRuntime &published = events.at(i).runtime();
            EXPECT_FALSE(published.tunnelState() == ManagedProcessState::running && published.tunnelPid() == tunnel)
                << published.lastMessage().toStdString();
        }
        EXPECT_TRUE(logLines(project, RuntimeLog::recovery, "Hard tunnel failure confirmed").isEmpty());
        EXPECT_TRUE(machine.alive(tunnel));
        stop(project);
        EXPECT_FALSE(machine.terminated.contains(tunnel)) << "the stranger was signalled";
        EXPECT_TRUE(machine.alive(tunnel));
        machine.processes.erase(tunnel);
    }
}

TEST_F(SupervisorFaultsTest, ALaunchThatDiesInItsStartIsEndedForGoodWhenAStrangerGetsItsPid) {
    // The start waits for readiness; meanwhile the launch is killed and its
    // pid handed at once to another program. Its end is seen while the start
    // is busy with it.
    machine.watchEnds = true;
    machine.ready = false;
    const ProjectProfile project = separate("ud");
    qint64 tunnel = 0;
    runOnClock(supervisor->start(project), 50ms, [&] {
        if (tunnel == 0 && !machine.launches.isEmpty()) {
            tunnel = machine.launches.last().pid;
            machine.kill(tunnel);
            machine.addProcessAt(tunnel, "other");
        }
        return true;
    });
    ASSERT_NE(tunnel, 0);
    machine.ready = true;
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::failed) << runtime(project).lastMessage().toStdString();
    EXPECT_EQ(runtime(project).lastMessage(), "tunnel-client was ended (signal 9)");
    EXPECT_NE(runtime(project).tunnelPid(), tunnel);
    // Recovered like any other death, not after the stranger failed three
    // identity checks.
    tickAfter(1s);
    test::pumpEvents();
    EXPECT_EQ(machine.launches.size(), 2) << runtime(project).lastMessage().toStdString();
    EXPECT_TRUE(logLines(project, RuntimeLog::health, "Tunnel process identity check failed once").isEmpty());
    stop(project);
    EXPECT_FALSE(machine.terminated.contains(tunnel)) << "the stranger was signalled";
    EXPECT_TRUE(machine.alive(tunnel));
    machine.processes.erase(tunnel);
}

TEST_F(SupervisorFaultsTest, ATunnelThatEndsJustAsTheStopReachesItIsStoppedAndSerenaWithIt) {
    // The tunnel ends by itself between the stop's look at it and the
    // termination, which then finds no tunnel-client at its pid.
    ProcessSupervisorPeers peers = machine.peers();
    bool endsFirst = false;
    const auto terminate = peers.terminateTreeForProfile;
    peers.terminateTreeForProfile = [this, terminate, &endsFirst](qint64 pid, QString profile) -> QCoro::Task<void> {
        if (endsFirst) {
            machine.exit(pid, 0);
        }
        co_await terminate(pid, std::move(profile));
    };
    supervisor = std::make_unique<ProcessSupervisor>(*credentials, guard, store, ProcessSupervisorOptions{clock, peers});
    QObject::connect(supervisor.get(), &ProcessSupervisor::events,
                     [this](const ProjectRuntimeEvent &event) { events.append(event); });

    const ProjectProfile project = separate("se");
    start(project);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
    const qint64 serena = *session(project).serenaChildPid;
    endsFirst = true;
    EXPECT_NO_THROW(stop(project));
    const ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.lastMessage(), "Stopped by user");
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::stopped);
    EXPECT_EQ(now.serenaState(), ManagedProcessState::stopped);
    EXPECT_FALSE(now.stopping());
    EXPECT_FALSE(machine.alive(serena)) << "Serena was left running";
    EXPECT_TRUE(logLines(project, RuntimeLog::error).isEmpty()) << logLines(project, RuntimeLog::error).join("\n").toStdString();
}

TEST_F(SupervisorFaultsTest, AnAdoptedSerenaWhosePidIsReusedAndWhosePortIsClosedIsDownAtThatCheck) {
    // Whether or not the last good answer of its endpoint is still trusted
    // when the check comes, a pid that is no longer the project's Serena is
    // not taken for Serena.
    const struct {
        const char *what;
        std::chrono::milliseconds after;
    } cases[] = {{"past the trust in its last answer", 10s}, {"within the trust in its last answer", 5s}};
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LT(c.after, ProcessSupervisor::_serenaIdentityRecheckInterval - 30s);
        const ProjectProfile project = separate("a" + QString::number(index++));
        // A Serena of the project left running by an earlier run, on its port.
        const qint64 persistent = machine.addProcess("serena", project.projectPath(), serenaPort);
        start(project);
        ASSERT_EQ(runtime(project).serenaPid(), persistent) << runtime(project).lastMessage().toStdString();
        ASSERT_FALSE(session(project).serenaChildPid.has_value());
        clock->advance(ProcessSupervisor::_tunnelStartGrace);
        tickAfter(); // its endpoint answers: trusted for the next 10 s

        // It dies, its port closes, and another program gets its pid before
        // the next check.
        machine.kill(persistent);
        machine.listeners.erase(serenaPort);
        machine.addProcessAt(persistent, "other");
        const qsizetype seen = events.size();
        tickAfter(c.after);
        test::pumpEvents();
        EXPECT_EQ(logLines(project, RuntimeLog::health, "Serena PID " + QString::number(persistent) +
                                                            " is no longer the project's Serena")
                      .size(),
                  1);
        EXPECT_TRUE(logLines(project, RuntimeLog::health, "Serena process is alive but its HTTP endpoint").isEmpty());
        for (qsizetype i = seen; i < events.size(); ++i) {
            const ProjectRuntime &published = events.at(i).runtime();
            EXPECT_FALSE(published.serenaState() == ManagedProcessState::running && published.serenaPid() == persistent)
                << published.lastMessage().toStdString();
        }
        // Down at that check: recovered with a Serena of our own.
        ASSERT_TRUE(session(project).serenaChildPid.has_value()) << runtime(project).lastMessage().toStdString();
        EXPECT_EQ(runtime(project).restartCount(), 1);
        EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::running);
        EXPECT_NE(runtime(project).serenaPid(), persistent);
        EXPECT_FALSE(machine.terminated.contains(persistent));
        EXPECT_TRUE(machine.alive(persistent));
        machine.processes.erase(persistent);
        stop(project);
    }
}

TEST_F(SupervisorFaultsTest, ATunnelThatNeverBecomesReadyIsNeverRunningAndItsRestartsBackOff) {
    machine.ready = false;
    machine.notReadyMessage = "readyz returned 503 upstream not connected";
    const ProjectProfile project = separate();
    start(project);
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::starting);
    EXPECT_EQ(runtime(project).lastMessage(), "Tunnel not ready: upstream not connected");

    for (int i = 0; i < 60; ++i) { // 300 s
        tickAfter();
    }
    test::pumpEvents();
    ASSERT_GE(machine.launches.size(), 3);
    QStringList restarts;
    for (const ProjectRuntimeEvent &event : events) {
        // Neither during the start grace nor between restarts.
        EXPECT_NE(event.runtime().tunnelState(), ManagedProcessState::running) << event.runtime().lastMessage().toStdString();
        const QString message = event.runtime().lastMessage();
        if (message.contains("restart", Qt::CaseInsensitive)) {
            restarts.append(message);
        }
    }
    // Every restart names its reason, and each that came up not ready
    // again counted as a failure.
    ASSERT_FALSE(restarts.isEmpty());
    for (const QString &message : restarts) {
        EXPECT_TRUE(message.contains("upstream not connected")) << message.toStdString();
    }
    EXPECT_EQ(session(project).recoveryFailures, machine.launches.size() - 1);
    EXPECT_EQ(runtime(project).lastMessage(), "Tunnel not ready: upstream not connected");

    // Ready at last: running, and the next clean check ends the back-off.
    machine.ready = true;
    tickAfter();
    test::pumpEvents();
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    EXPECT_TRUE(runtime(project).lastMessage().startsWith("Tunnel ready · PID "));
}

TEST_F(SupervisorFaultsTest, AStopDuringABackOffWinsAndDisarmsTheRestart) {
    const ProjectProfile project = separate();
    start(project);
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    ProcessSupervisorTestAccess::failRecovery(*supervisor, project.id());
    machine.kill(machine.launches.at(0).pid);
    tickAfter(1s);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::failed);

    const qsizetype seen = events.size();
    stop(project);
    test::pumpEvents();
    const QStringList after = messagesSince(seen);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first(), "Stopping…");
    EXPECT_EQ(after.last(), "Stopped by user");
    for (int i = 0; i < 6; ++i) {
        tickAfter();
    }
    EXPECT_EQ(machine.launches.size(), 1);
    EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
}

TEST_F(SupervisorFaultsTest, AProbeAnswerThatLandsAfterAStopWasAskedIsDropped) {
    // A monitor tick waits for the tunnel's readiness answer (not ready, this
    // time) when the user stops the project. Whether it lands while the stop
    // still waits for Serena to end, or after "Stopped by user", only the
    // stop publishes.
    const struct {
        const char *what;
        bool duringTheStop;
    } cases[] = {{"after the stop", false}, {"during the stop", true}};
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        machine.delayClock.reset();
        machine.ready = true;
        // A Serena that ignores the terminate request holds the stop in its grace.
        machine.serenaScript = c.duringTheStop ? QStringLiteral("trap '' TERM; echo serena up; exec sleep 600")
                                               : QStringLiteral("echo serena up; exec sleep 600");
        const ProjectProfile project = separate("q" + QString::number(index++));
        start(project);
        ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
        clock->advance(ProcessSupervisor::_tunnelStartGrace);

        // The next readiness answer says "not ready", and it takes a while,
        // on a clock of its own.
        auto answerClock = std::make_shared<ManualClock>();
        machine.delayClock = answerClock;
        machine.healthDelay = 1s;
        machine.ready = false;
        const int probes = machine.healthProbes;
        clock->advance(ProcessSupervisor::_monitorInterval);
        auto ticked = std::make_shared<bool>(false);
        auto tickTask = [](ProcessSupervisor &s, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await ProcessSupervisorTestAccess::monitor(s);
            *done = true;
        }(*supervisor, ticked);
        ASSERT_TRUE(test::waitUntil([&] { return machine.healthProbes > probes; }));
        ASSERT_FALSE(*ticked);

        const qsizetype seen = events.size();
        auto stopped = std::make_shared<bool>(false);
        auto stopTask = [](ProcessSupervisor &s, ProjectProfile p, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await s.stop(p);
            *done = true;
        }(*supervisor, project, stopped);
        if (c.duringTheStop) {
            // Serena was asked to end and takes its grace; the clock stands.
            ASSERT_TRUE(test::waitUntil(
                [&] { return runtime(project).lastMessage() == "Tunnel stopped · stopping Serena…"; }));
            ASSERT_TRUE(session(project).serenaChildPid.has_value());
            answerClock->advance(1s);
            ASSERT_TRUE(test::waitUntil([&] { return *ticked; }));
            EXPECT_FALSE(*stopped);
            ASSERT_TRUE(test::driveUntil(*clock, [&] { return *stopped; }, 100ms));
        } else {
            ASSERT_TRUE(test::driveUntil(*clock, [&] { return *stopped; }, 100ms));
            answerClock->advance(1s);
            ASSERT_TRUE(test::waitUntil([&] { return *ticked; }));
        }
        test::pumpEvents();
        const QStringList after = messagesSince(seen);
        ASSERT_FALSE(after.isEmpty());
        EXPECT_EQ(after.first(), "Stopping…");
        EXPECT_EQ(after.last(), "Stopped by user") << after.join(" | ").toStdString();
        for (qsizetype i = seen; i < events.size(); ++i) {
            const ProjectRuntime &published = events.at(i).runtime();
            EXPECT_FALSE(published.lastMessage().startsWith("Tunnel not ready"))
                << published.lastMessage().toStdString();
            EXPECT_NE(published.tunnelState(), ManagedProcessState::starting);
        }
        EXPECT_EQ(runtime(project).lastMessage(), "Stopped by user");
        EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::stopped);
        machine.delayClock.reset();
    }
}

TEST_F(SupervisorFaultsTest, AListedTunnelPidIsTakenOnlyOnceItIsTheProfilesTunnelClient) {
    // tunnel-client lists the pid it last wrote down; by now another
    // program, or the profile run from another setup, may have it. The
    // tunnel is then the one on the profile's health port.
    const struct {
        const char *what;
        QString kind;
        bool foreign;
    } cases[] = {{"another program", "other", false}, {"the profile run from another setup", "tunnel", true}};
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString profile = "listed-" + QString::number(index);
        const ProjectProfile project = test::delegatedProject("l" + QString::number(index++), profile);
        const int port = 18700 + index;
        const qint64 stranger = machine.addProcess(c.kind, profile);
        machine.processes[stranger].foreign = c.foreign;
        const qint64 tunnel = machine.addProcess("tunnel", profile, port);
        machine.listProfile(profile, port, TunnelProfileState::ready);
        TunnelProfileData listed = machine.profiles.last().data();
        listed.pid = stranger;
        machine.profiles.last() = TunnelProfile(listed);
        start(project);
        test::pumpEvents();
        EXPECT_EQ(runtime(project).lastMessage(),
                  "Adopted existing tunnel profile " + profile + " · PID " + QString::number(tunnel));
        EXPECT_EQ(runtime(project).tunnelPid(), tunnel);
        for (const ProjectRuntimeEvent &event : events) {
            EXPECT_NE(event.runtime().tunnelPid(), stranger) << event.runtime().lastMessage().toStdString();
        }
        EXPECT_TRUE(machine.launches.isEmpty());
        stop(project);
        EXPECT_FALSE(machine.terminated.contains(stranger)) << "the stranger was signalled";
        EXPECT_FALSE(machine.alive(tunnel));
    }
}

TEST_F(SupervisorFaultsTest, AnAdoptedTunnelUnderAPidOneOfOurLaunchesHadIsShownWithItsOwnEnd) {
    machine.watchEnds = true;
    const QString profile = QStringLiteral("serena-local");
    const int port = 18750;
    machine.listProfile(profile, port, TunnelProfileState::stopped);
    const ProjectProfile project = test::delegatedProject("e1", profile);
    start(project);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
    const qint64 launched = machine.launches.last().pid;
    stop(project);
    ASSERT_EQ(machine.ends.at(launched).signal.value_or(0), 9); // our launch was ended by a signal

    // A tunnel-client started by someone else gets that pid, and is adopted.
    machine.addProcessAt(launched, "tunnel", profile);
    machine.listeners[port] = launched;
    machine.listProfile(profile, port, TunnelProfileState::ready);
    start(project);
    ASSERT_TRUE(runtime(project).lastMessage().startsWith("Adopted existing tunnel profile ")) << runtime(project).lastMessage().toStdString();
    ASSERT_EQ(runtime(project).tunnelPid(), launched);

    // It ends; how, the launcher never saw.
    const qsizetype seen = events.size();
    machine.vanish(launched);
    machine.listeners.erase(port);
    test::pumpEvents();
    ASSERT_GT(events.size(), seen);
    const ProjectRuntime shown = events.at(seen).runtime();
    EXPECT_EQ(shown.tunnelState(), ManagedProcessState::failed);
    EXPECT_EQ(shown.lastMessage(), "Tunnel exited");
    EXPECT_EQ(logLines(project, RuntimeLog::health, "Tunnel process PID " + QString::number(launched) + " ended: "),
              QStringList{"Tunnel process PID " + QString::number(launched) + " ended: Tunnel exited"});
    stop(project);
}
