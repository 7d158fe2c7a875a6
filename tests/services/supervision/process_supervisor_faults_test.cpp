// What the supervisor publishes while things go wrong, against a scripted
// machine on a manual clock: a tunnel whose end is certain, a back-off, a
// tunnel that never becomes ready, a stop at an awkward moment.

#include "services/supervision/process_supervisor.h"

#include "support/supervisor_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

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

TEST_F(SupervisorFaultsTest, ACertainTunnelEndIsShownAtTheFirstCheckAndABackOffDelaysOnlyTheRestart) {
    const ProjectProfile project = separate();
    start(project);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
    const qint64 first = machine.launches.at(0).pid;
    ProcessSupervisorTestAccess::endTunnelStartGrace(*supervisor, project.id());
    // An earlier recovery failed: the next restart waits 15 s.
    ProcessSupervisorTestAccess::failRecovery(*supervisor, project.id());

    // Gone, and nothing on its health port: no three checks to confirm it.
    machine.kill(first);
    tickAfter(1s);
    test::pumpEvents();
    ProjectRuntime now = runtime(project);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    EXPECT_FALSE(now.tunnelPid().has_value());
    EXPECT_TRUE(now.lastMessage().startsWith("Tunnel exited · next restart in ")) << now.lastMessage().toStdString();
    EXPECT_EQ(machine.launches.size(), 1);

    // The checks go on during the back-off, and publish nothing new.
    const qsizetype seen = events.size();
    tickAfter(5s);
    test::pumpEvents();
    EXPECT_EQ(events.size(), seen);
    EXPECT_EQ(machine.launches.size(), 1);

    // The back-off over, the tunnel alone comes back.
    tickAfter(10s);
    test::pumpEvents();
    now = runtime(project);
    ASSERT_EQ(machine.launches.size(), 2);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(now.tunnelPid(), machine.launches.at(1).pid);
    const QStringList after = messagesSince(seen);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first(), "Tunnel exited; restarting tunnel only (attempt 1)");
    EXPECT_TRUE(after.last().startsWith("Tunnel recovered without restarting Serena · Tunnel PID ")) << after.last().toStdString();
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
    ProcessSupervisorTestAccess::endTunnelStartGrace(*supervisor, project.id());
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
