// Health evaluation scenarios on a manual clock: one check at a time, with
// the probes scripted, and the HEALTH / RECOVERY lines each writes.

#include "services/supervision/process_supervisor.h"

#include "core/errors.h"
#include "services/supervision/runtime_log.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "support/fixture_responses.h"
#include "support/supervisor_test_support.h"

#include <QDir>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::FakeMachine;

namespace {

// Each scenario starts a project on a fake machine, changes what that machine will answer, moves
// the clock and asks the supervisor for a single verdict through tunnelRunning or serenaRunning.
// The verdict is then compared with the probe counters, the failure counts kept in the session and
// the log lines. The returned bool and the published runtime state are separate results: a tunnel
// can be "starting" while its check still returns true. Table tests run their cases on one
// supervisor and one clock, so each case stops its project and deletes its log before the next.
// The two endpoint tests at the end leave the fake machine and talk to real local sockets.
constexpr int healthPort = 18111;

class TunnelHealthTest : public test::SupervisorTest {
protected:
    // A delegated project whose tunnel this session launched, past its
    // start grace.
    ProjectProfile runningTunnel() {
        // The profile has to be listed, and as stopped, before the start, so that the tunnel
        // running afterwards is one this session launched.
        machine.listProfile("serena-local", healthPort, TunnelProfileState::stopped);
        const ProjectProfile project = test::delegatedProject("t1");
        start(project);
        EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
        // Failed checks are treated differently inside the start grace, so the tests that count
        // failures begin after it.
        clock->advance(ProcessSupervisor::_tunnelStartGrace);
        return project;
    }

    // Runs one check every `spacing`, the first one at once; gives the results.
    std::vector<bool> checks(const ProjectProfile &project, int count, std::chrono::milliseconds spacing = 5s) {
        // The clock moves between checks but not after the last: 12 checks at 5 s cover 55 s, and
        // a check made right after this returns runs at the same instant as the twelfth.
        std::vector<bool> results;
        for (int i = 0; i < count; ++i) {
            if (i > 0) {
                clock->advance(spacing);
            }
            results.push_back(tunnelRunning(project));
        }
        return results;
    }

    // The counts carried by lines of a tag that begin with a prefix, read
    // from the "(<n>" or "(<n>/" right after it.
    std::vector<int> countsOf(const ProjectProfile &project, const QString &tag, const QString &prefix) {
        std::vector<int> counts;
        for (const QString &line : logLines(project, tag, prefix)) {
            // Takes the digits up to the first other character: "Local tunnel readiness degraded
            // (4/6)" leaves "4/6)" and gives 4. The prefix must end with the bracket, or the first
            // field is empty and the count comes out as 0.
            counts.push_back(line.mid(prefix.size()).section(QRegularExpression("[^0-9]"), 0, 0).toInt());
        }
        return counts;
    }
};

} // namespace

// Follows a tunnel that stays not ready, with liveness as the deciding question. With a dead
// daemon, checks 1 to 5 fail on readiness alone, checks 6, 7 and 8 also fail liveness, and the
// eighth returns false. With a live daemon the same readiness failures go on being held.
TEST_F(TunnelHealthTest, ReadinessAndLivenessHoldsThrottleAndConfirm) {
    struct Case {
        const char *name;
        bool live;
        int checks;
        // Counted from 0 while the log counts from 1, so the confirming eighth check is index 7.
        int firstFalse; // index of the first false check, -1 for none
        std::vector<int> readinessLines;
        std::vector<int> livenessLines;
        std::vector<int> degradedButLiveLines;
    };
    const Case cases[] = {
        // Readiness failing while the daemon answers as live: held for a minute.
        {"live daemon", true, 12, -1, {1, 4}, {}, {6, 12}},
        // Readiness and liveness both failing: the eighth not-ready check confirms.
        {"dead daemon", false, 8, 7, {1, 4}, {1, 3}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectProfile project = runningTunnel();
        machine.ready = false;
        machine.live = c.live;
        // The machine's counters run on across the cases, so the probes of this case are measured
        // as a difference: 12 - 5 = 7 for the live daemon, 8 - 5 = 3 for the dead one.
        const int livenessBefore = machine.livenessProbes;
        const std::vector<bool> results = checks(project, c.checks);
        for (int i = 0; i < c.checks; ++i) {
            // With -1 each check must hold; otherwise those before firstFalse must hold and those
            // from it on must report the tunnel down.
            EXPECT_EQ(results[i], c.firstFalse < 0 || i < c.firstFalse) << "check " << i + 1;
        }
        // Liveness is asked from the sixth not-ready check on.
        EXPECT_EQ(machine.livenessProbes - livenessBefore, c.checks - 5);
        // The lines are throttled: twelve failed checks write the readiness line for counts 1 and
        // 4, and from the sixth on the "remains degraded" line takes over.
        EXPECT_EQ(countsOf(project, RuntimeLog::health, "Local tunnel readiness degraded ("), c.readinessLines);
        EXPECT_EQ(countsOf(project, RuntimeLog::health, "Tunnel daemon liveness failed ("), c.livenessLines);
        EXPECT_EQ(countsOf(project, RuntimeLog::health, "Tunnel /readyz remains degraded ("), c.degradedButLiveLines);
        // This holds for the dead daemon too: its last check returned false, yet the published
        // state is still "starting". The check gives a verdict and does not itself take the tunnel
        // down.
        EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::starting);
        EXPECT_EQ(runtime(project).lastMessage(), "Tunnel not ready: readyz returned 503");
        if (c.live) {
            // Ready since its launch and live: held past a minute, well over
            // a minute after the launch.
            clock->advance(5s);
            // The thirteenth check, 60 s after the first failed one.
            EXPECT_TRUE(tunnelRunning(project));
            EXPECT_TRUE(logLines(project, RuntimeLog::recovery).isEmpty());
        }
        if (c.firstFalse >= 0) {
            EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Hard tunnel failure confirmed"),
                      QStringList{"Hard tunnel failure confirmed: process identity still matched, /readyz failed 8 "
                                  "times and /healthz failed 3 consecutive times"});
            EXPECT_EQ(logLines(project, RuntimeLog::health, "Tunnel daemon liveness failed (3/3)"),
                      QStringList{"Tunnel daemon liveness failed (3/3) after 8 readiness failures"});
        }
        // The next case starts the same project id again and countsOf reads the whole log, so old
        // lines would be counted twice. Readiness is restored because the next start is expected
        // to reach "running".
        stop(project);
        QFile::remove(logOf(project));
        machine.ready = true;
    }
}

TEST_F(TunnelHealthTest, ReadyAgainResetsReadinessAndLivenessCounts) {
    const ProjectProfile project = runningTunnel();
    machine.ready = false;
    machine.live = false;
    // One check short of the eighth, which would confirm the failure.
    checks(project, 7); // six not ready, liveness failed twice
    // Liveness was asked on the sixth and seventh checks.
    EXPECT_EQ(session(project).livenessFailures, 2);
    machine.ready = true;
    EXPECT_TRUE(tunnelRunning(project));
    // One ready answer must clear both counts. Had they stayed at 7 and 2, the very next failed
    // check would be the eighth and would confirm a failure.
    EXPECT_EQ(session(project).readinessFailures, 0);
    EXPECT_EQ(session(project).livenessFailures, 0);
    machine.ready = false;
    // The count starts again: seven more checks hold.
    const std::vector<bool> again = checks(project, 7);
    EXPECT_EQ(std::count(again.begin(), again.end(), true), 7);
}

// Checks the pace of control-plane probes and what their verdicts lead to while the local tunnel
// stays ready. A degraded verdict is logged but never turns the check false; a verdict that
// requires a restart does so when two probes in a row return it.
TEST_F(TunnelHealthTest, ControlPlaneScenarios) {
    // Degraded and invalid are both unhealthy and differ in requiresRestart, which decides between
    // logging and recovery. The message is carried word for word into the log lines expected
    // below.
    const TunnelControlPlaneProbeResult healthy{.healthy = true, .message = "Tunnel control plane and MCP runtime are healthy.", .requiresRestart = false};
    const TunnelControlPlaneProbeResult degraded{.healthy = false, .message = "Tunnel control-plane poll is stale (75s old).", .requiresRestart = false};
    const TunnelControlPlaneProbeResult invalid{.healthy = false, .message = "Tunnel control-plane poll failed: session expired", .requiresRestart = true};
    struct Probe {
        std::chrono::milliseconds after; // since the previous check
        TunnelControlPlaneProbeResult verdict;
        // A check made before the next probe is due must leave the control plane alone and still
        // return true.
        bool expectProbe;
        bool expected;
    };
    struct Case {
        const char *name;
        std::vector<Probe> probes;
        QStringList health;
        QStringList recovery;
    };
    // In the first case probes fall at 0, 30, 60, 90, 120 and 150 s, so the 150 s probe is the
    // sixth degraded one and gets the second line. The checks at 5 s and 149 s come too early,
    // which shows the interval runs from the last probe, not the last check. After the healthy
    // answer at 180 s the interval is 60 s: 210 s is skipped and 240 s is probed.
    const Case cases[] = {
        {"degraded never restarts; probed every 30 s once degraded",
         {{0s, degraded, true, true},
          {5s, degraded, false, true},
          {25s, degraded, true, true},
          {30s, degraded, true, true},
          {30s, degraded, true, true},
          {30s, degraded, true, true},
          {29s, degraded, false, true},
          {1s, degraded, true, true},
          {30s, healthy, true, true},
          {30s, healthy, false, true},
          {30s, healthy, true, true}},
         {"Control-plane probe degraded (1); no restart will be triggered while local tunnel readiness and process "
          "identity remain healthy: Tunnel control-plane poll is stale (75s old).",
          "Control-plane probe degraded (6); no restart will be triggered while local tunnel readiness and process "
          "identity remain healthy: Tunnel control-plane poll is stale (75s old).",
          "Control-plane connectivity recovered after 6 degraded probe(s)"},
         {}},
        {"invalid session twice in a row restarts",
         {{0s, invalid, true, true}, {30s, invalid, true, false}},
         {"Control-plane session appears invalid; confirming once before tunnel-only recovery: Tunnel control-plane "
          "poll failed: session expired"},
         {"Control-plane session invalidation confirmed twice; restarting tunnel only while preserving Serena: "
          "Tunnel control-plane poll failed: session expired"}},
        {"a degraded probe between two invalid ones starts the count again",
         {{0s, invalid, true, true}, {30s, degraded, true, true}, {30s, invalid, true, true},
          {30s, invalid, true, false}},
         {"Control-plane session appears invalid; confirming once before tunnel-only recovery: Tunnel control-plane "
          "poll failed: session expired",
          "Control-plane session appears invalid; confirming once before tunnel-only recovery: Tunnel control-plane "
          "poll failed: session expired"},
         {"Control-plane session invalidation confirmed twice; restarting tunnel only while preserving Serena: "
          "Tunnel control-plane poll failed: session expired"}},
        {"healthy probes every 60 s",
         {{0s, healthy, true, true}, {59s, healthy, false, true}, {1s, healthy, true, true}},
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh start for each case also has to clear the earlier probe times and streaks, since
        // the first entry of each case expects a probe at once.
        const ProjectProfile project = runningTunnel();
        for (std::size_t i = 0; i < c.probes.size(); ++i) {
            const Probe &probe = c.probes[i];
            clock->advance(probe.after);
            // The verdict is set even when no probe is expected; a probe made too early then shows
            // up in the counter below.
            machine.controlPlane = probe.verdict;
            const int before = machine.controlPlaneProbes;
            EXPECT_EQ(tunnelRunning(project), probe.expected) << "check " << i + 1;
            EXPECT_EQ(machine.controlPlaneProbes - before, probe.expectProbe ? 1 : 0) << "check " << i + 1;
        }
        // The short prefix gathers all control-plane lines in order, so an extra or repeated line
        // fails the case as well as a missing one.
        EXPECT_EQ(logLines(project, RuntimeLog::health, "Control-plane"), c.health);
        EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Control-plane"), c.recovery);
        stop(project);
        QFile::remove(logOf(project));
    }
}

TEST_F(TunnelHealthTest, LostIdentityIsHeldTwiceThenConfirmed) {
    // The pid is gone, but another program now holds the health port (a
    // child the tunnel left behind): no proof that the tunnel has ended, so
    // three checks confirm it.
    const ProjectProfile project = runningTunnel();
    // Read before the kill, because the expected log line names this pid after the supervisor may
    // have let go of it.
    const qint64 pid = *runtime(project).tunnelPid();
    machine.kill(pid);
    machine.addProcess("other", "", healthPort);
    // The third check confirms the loss and the fourth stays false. Each of the two lines below is
    // still written once, so later checks do not repeat them.
    EXPECT_EQ(checks(project, 4), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(logLines(project, RuntimeLog::health, "Tunnel process identity"),
              QStringList{"Tunnel process identity check failed once; confirming before recovery"});
    EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Tunnel process identity"),
              QStringList{"Tunnel process identity failed 3 consecutive checks for PID " + QString::number(pid) +
                          "; recovery is now allowed"});
}

TEST_F(TunnelHealthTest, AGonePidWithNothingOnItsHealthPortIsDownAtTheFirstCheck) {
    const ProjectProfile project = runningTunnel();
    const qint64 pid = *runtime(project).tunnelPid();
    machine.kill(pid);
    // No hold here, unlike the test above: with the port free as well, the first check is already
    // proof. The second check repeats the verdict without a second log line.
    EXPECT_EQ(checks(project, 2), (std::vector<bool>{false, false}));
    EXPECT_TRUE(logLines(project, RuntimeLog::health, "Tunnel process identity").isEmpty());
    EXPECT_EQ(logLines(project, RuntimeLog::health, "Tunnel process PID " + QString::number(pid)),
              QStringList{"Tunnel process PID " + QString::number(pid) +
                          " is gone and nothing listens on its health port; recovery is allowed at once"});
}

TEST_F(TunnelHealthTest, StaleTunnelPidIsReAdoptedFromTheHealthPortAndProbedInTheSameCheck) {
    const ProjectProfile project = runningTunnel();
    const qint64 old = *runtime(project).tunnelPid();
    machine.kill(old);
    // The replacement is a tunnel process for the same profile on the same health port. The
    // unrelated program in the lost-identity test held that port too and was not taken over.
    const qint64 canonical = machine.addProcess("tunnel", "serena-local", healthPort);
    const int probes = machine.healthProbes;
    EXPECT_TRUE(tunnelRunning(project));
    // Taking over the new pid does not end the check: readiness is asked in the same pass, so true
    // rests on a probe and not just on the pid.
    EXPECT_EQ(machine.healthProbes, probes + 1);
    EXPECT_EQ(runtime(project).tunnelPid(), canonical);
    // From here on the session treats the tunnel as an adopted one.
    EXPECT_TRUE(session(project).tunnelAdopted);
    EXPECT_EQ(logLines(project, RuntimeLog::manager, "Re-adopted"),
              QStringList{"Re-adopted canonical tunnel PID " + QString::number(canonical) +
                          " for profile serena-local after tracked PID " + QString::number(old) + " became stale"});
    // A stale pid that could be replaced is no identity failure, so it uses up none of the three
    // checks that confirm a loss.
    EXPECT_EQ(session(project).identityFailures, 0);
}

// Starts the project by hand rather than through runningTunnel, which would move the clock past
// the grace.
TEST_F(TunnelHealthTest, DuringTheStartGraceATunnelNotReadyIsStartingAndNeverRestarted) {
    machine.listProfile("serena-local", healthPort, TunnelProfileState::stopped);
    const ProjectProfile project = test::delegatedProject("g1");
    start(project);
    ASSERT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
    // Within the grace the tunnel is probed: not ready is "starting" with
    // its reason, but no restart signal.
    machine.ready = false;
    // The status text in front is dropped when a reason follows it, so the user sees "warming up"
    // alone.
    machine.notReadyMessage = "readyz returned 503 warming up";
    const int probes = machine.healthProbes;
    clock->advance(10s);
    EXPECT_TRUE(tunnelRunning(project));
    EXPECT_EQ(machine.healthProbes, probes + 1);
    // The check returned true just above: the state tells the user what is going on, while the
    // bool tells the caller whether recovery is due.
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::starting);
    EXPECT_EQ(runtime(project).lastMessage(), "Tunnel not ready: warming up");
    machine.ready = true;
    clock->advance(5s);
    EXPECT_TRUE(tunnelRunning(project));
    // One ready answer is enough to publish "running" again, with no new start.
    EXPECT_EQ(runtime(project).tunnelState(), ManagedProcessState::running);
}

TEST_F(TunnelHealthTest, UnresolvedProfileIsNeverARestartSignal) {
    const ProjectProfile project = runningTunnel();
    // Emptying the list is not enough, since the supervisor remembers the profile it observed;
    // that memory is dropped as well, so the profile can no longer be resolved.
    machine.profiles.clear();
    ProcessSupervisorTestAccess::forgetObservedProfile(*supervisor, project.id());
    // At 5 s apart this covers two minutes, far more checks than confirm a readiness or identity
    // failure.
    const std::vector<bool> results = checks(project, 25);
    EXPECT_EQ(std::count(results.begin(), results.end(), false), 0);
    // After counts 1 and 6 the line comes at 12 and 24 but not at 18, about once a minute at this
    // spacing.
    EXPECT_EQ(countsOf(project, RuntimeLog::health, "Tunnel profile unresolved ("), (std::vector<int>{1, 6, 12, 24}));
}

// Another executable has no profile or health port to ask about, so no profile is listed. Both
// checks run at the moment of the start, which shows that a dead pid is reported down at once even
// then.
TEST_F(TunnelHealthTest, OtherTunnelProgramIsJudgedByItsPidAlone) {
    ProjectProfileData d = test::delegatedProject("o1").data();
    d.tunnelExecutable = "/opt/tools/my-tunnel";
    const ProjectProfile project(d);
    start(project);
    // Taken after the start, so that just the two checks are measured. The health probes are
    // compared with 0 instead, which covers the start too.
    const int discoveries = machine.discoverCalls;
    EXPECT_TRUE(tunnelRunning(project));
    machine.kill(*runtime(project).tunnelPid());
    EXPECT_FALSE(tunnelRunning(project));
    EXPECT_EQ(machine.discoverCalls, discoveries);
    EXPECT_EQ(machine.healthProbes, 0);
}

// ---------------------------------------------------------------- Serena

namespace {

constexpr int healthSerenaPort = 19121;

// Starts a project that runs its own Serena on its own port. The three flags given to
// serenaRunning are, in order, allowGrace, liveGrace and requireEvidence, as the table test below
// names them.
class SerenaHealthTest : public test::SupervisorTest {
protected:
    // Tests that kill the Serena child pass false: with automatic restart on, the exit queues a
    // recovery, which could bring up a new Serena once the clock moves.
    ProjectProfile runningSerena(bool autoRestart = true) {
        ProjectProfileData d = test::separateProject("s1", healthSerenaPort).data();
        d.autoRestart = autoRestart;
        const ProjectProfile project(d);
        // A project with its own Serena still has a tunnel, so its profile must be listed before
        // the start here too.
        machine.listProfile(project.tunnelProfile(), healthPort, TunnelProfileState::stopped);
        start(project);
        EXPECT_EQ(runtime(project).serenaState(), ManagedProcessState::running) << runtime(project).lastMessage().toStdString();
        return project;
    }
};

} // namespace

TEST_F(SerenaHealthTest, DelegatedSerenaCountsAsUpWithoutAProbe) {
    machine.listProfile("serena-local", healthPort, TunnelProfileState::stopped);
    const ProjectProfile project = test::delegatedProject("d1");
    start(project);
    // With all flags off a failed check would get no grace, so true comes from the delegation
    // itself.
    EXPECT_TRUE(serenaRunning(project, false, false, false));
    EXPECT_EQ(machine.serenaProbes, 0);
}

TEST_F(SerenaHealthTest, SuccessfulProbeIsTrustedForTenSeconds) {
    const ProjectProfile project = runningSerena();
    const int probes = machine.serenaProbes; // the start's endpoint wait probed once
    clock->advance(9s);
    EXPECT_TRUE(serenaRunning(project, true, true, false));
    EXPECT_EQ(machine.serenaProbes, probes);
    // Now exactly 10 s after the start's probe, and a new one is made. The limit is exclusive, and
    // the check at 9 s, which was answered without a probe, did not extend it.
    clock->advance(1s);
    EXPECT_TRUE(serenaRunning(project, true, true, false));
    EXPECT_EQ(machine.serenaProbes, probes + 1);
}

TEST_F(SerenaHealthTest, LiveProcessWithHangingEndpointIsHeldForNinetySeconds) {
    const ProjectProfile project = runningSerena();
    // Lets the start's successful probe run out; before that the scripted failure would not be
    // noticed.
    clock->advance(10s);
    machine.serenaFailure = "Serena endpoint did not answer within 1.5 s.";
    // Eighteen checks, from 0 to 85 s. The loop moves the clock after each one, so the check that
    // follows it runs at exactly 90 s, where the grace is over.
    for (int second = 0; second <= 85; second += 5) {
        EXPECT_TRUE(serenaRunning(project, true, true, false)) << "at " << second << " s";
        clock->advance(5s);
    }
    EXPECT_FALSE(serenaRunning(project, true, true, false)); // 90 s after the first failure
    EXPECT_EQ(logLines(project, RuntimeLog::health, "Serena process is alive"),
              QStringList{"Serena process is alive but its HTTP endpoint is temporarily unresponsive; holding recovery "
                          "for up to 90s because an active MCP tool can block the endpoint"});
    EXPECT_EQ(logLines(project, RuntimeLog::recovery, "Serena process remained alive"),
              QStringList{"Serena process remained alive but its HTTP endpoint was unresponsive for 90s; live-process "
                          "grace expired and recovery is now allowed"});
    // An answer ends the grace and the count.
    machine.serenaFailure.reset();
    // Asked at the same instant as the failed check: a failure is not remembered the way a success
    // is, so the recovery shows at once.
    EXPECT_TRUE(serenaRunning(project, true, true, false));
    EXPECT_EQ(session(project).serenaCheckFailures, 0);
}

TEST_F(SerenaHealthTest, FlagsDecideHowLongAFailedCheckIsHeld) {
    // A live process that does not answer is down at the first check without allowGrace, and at
    // the third with allowGrace alone; liveGrace on top gives the 90 s hold tested above. When our
    // own child has exited, no flag delays the verdict.
    struct Case {
        const char *name;
        bool killProcess;
        bool allowGrace;
        bool liveGrace;
        bool requireEvidence;
        std::vector<bool> expected;
        QString healthLine;
    };
    const QString noProcess = "Serena process/endpoint check failed once; confirming before recovery";
    const QString aliveNoAnswer = "Serena process is alive but its HTTP endpoint is unresponsive; confirming before recovery";
    // The exit of our own Serena is known: down at once, nothing to confirm.
    const Case cases[] = {
        {"recovery, own Serena exited", true, true, true, false, {false}, {}},
        {"manual start, process alive", false, false, false, false, {false}, aliveNoAnswer},
        {"manual start, own Serena exited", true, false, false, false, {false}, {}},
        {"automatic start, own Serena exited", true, true, false, true, {false}, {}},
        {"automatic start, process alive", false, true, false, true, {true, true, false}, aliveNoAnswer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ProjectProfile project = runningSerena(false);
        // The start's own first check noted that no Serena ran yet.
        QFile::remove(logOf(project));
        clock->advance(10s);
        if (c.killProcess) {
            machine.kill(*session(project).serenaChildPid);
            // The child is a real process, so its exit reaches the supervisor through the event
            // loop and not through the manual clock. A check made before that would still find a
            // child on record.
            ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
        } else {
            machine.serenaFailure = "Connection refused";
        }
        std::vector<bool> results;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            results.push_back(serenaRunning(project, c.allowGrace, c.liveGrace, c.requireEvidence));
            clock->advance(5s);
        }
        EXPECT_EQ(results, c.expected);
        // An empty list demands that nothing was written. In the case held for three checks the
        // line is expected once, from the first failure.
        EXPECT_EQ(logLines(project, RuntimeLog::health, "Serena process"),
                  c.healthLine.isEmpty() ? QStringList{} : QStringList{c.healthLine});
        // The next case's start waits for the endpoint to answer, so a failure left in place would
        // spoil it.
        machine.serenaFailure.reset();
        stop(project);
        QFile::remove(logOf(project));
    }
}

TEST_F(SerenaHealthTest, SocketExhaustionCountsAsUpAndPausesRecoveries) {
    const ProjectProfile project = runningSerena();
    clock->advance(10s);
    machine.serenaFailure = "OSError: [Errno 105] No buffer space available";
    // With these flags an ordinary failure is down at once. A machine out of socket buffers says
    // nothing about Serena, so the check stays true and, as asserted below, no failure is counted.
    EXPECT_TRUE(serenaRunning(project, false, false, false));
    EXPECT_TRUE(ProcessSupervisorTestAccess::socketPressureActive(*supervisor));
    EXPECT_EQ(session(project).serenaCheckFailures, 0);
    // While paused nothing is probed.
    const int probes = machine.serenaProbes;
    EXPECT_TRUE(serenaRunning(project, false, false, false));
    EXPECT_EQ(machine.serenaProbes, probes);
}

TEST_F(SerenaHealthTest, PersistentSerenaOfTheProjectOnItsPortIsTakenAsUp) {
    const ProjectProfile project = runningSerena(false);
    machine.kill(*session(project).serenaChildPid);
    ASSERT_TRUE(test::waitUntil([&] { return !session(project).serenaChildPid.has_value(); }));
    // A Serena of this project from an earlier run now holds the port.
    const qint64 persistent = machine.addProcess("serena", project.projectPath(), healthSerenaPort);
    // Moves past the ten seconds of trust, so the answer cannot come from the probe made at the
    // start.
    clock->advance(10s);
    EXPECT_TRUE(serenaRunning(project, false, false, false));
    // The found process is published like a child of our own, but the session keeps its pid in a
    // separate field because this supervisor did not start it.
    EXPECT_EQ(runtime(project).serenaPid(), persistent);
    EXPECT_EQ(session(project).discoveredSerenaPid, persistent);
    // Once it is gone, its pid is forgotten; with no child, no process and no
    // listener there is nothing to wait for: even the recovery's check finds
    // it down at once, and nothing publishes it running.
    machine.kill(persistent);
    clock->advance(10s);
    EXPECT_FALSE(serenaRunning(project, true, true, false));
    EXPECT_FALSE(session(project).discoveredSerenaPid.has_value());
    EXPECT_TRUE(logLines(project, RuntimeLog::health, "Serena process/endpoint check failed once").isEmpty());
}

TEST(SerenaEndpointProbeTest, AnyHttpAnswerCountsAndARefusedConnectionRaises) {
    // A server that answers every request with the head of a 404 whose body
    // never comes: the head alone is the answer.
    QTcpServer server;
    // Port 0 lets the system choose a free port, so the test cannot clash with another listener.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray seenRequest;
    QObject::connect(&server, &QTcpServer::newConnection, [&]() {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &seenRequest]() {
            // A request may arrive in pieces, so it is gathered until the blank line that ends its
            // head; replying per read could answer twice.
            seenRequest += socket->readAll();
            if (seenRequest.endsWith("\r\n\r\n")) {
                // A client that waited for the 1000 promised bytes would run into its 1500 ms
                // timeout and the probe would fail.
                socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n");
            }
        });
    });
    auto http = std::make_shared<TunnelAdminHttpClient>(Clock::system(), 1500ms);
    // Linux keeps one directory per thread of the process here, so the entry count is the thread
    // count.
    const auto threads = []() { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    const auto threadsBefore = threads();
    const QUrl url("http://127.0.0.1:" + QString::number(server.serverPort()) + "/mcp?x=1");
    for (int probe = 0; probe < 3; ++probe) {
        // Without this the text of the previous probe would satisfy the checks on the next one.
        seenRequest.clear();
        EXPECT_NO_THROW(test::runTask(ProcessSupervisorTestAccess::probeSerenaHttp(http, url)));
        // The URL asks for /mcp?x=1, but the probe requests the root: path and query are dropped.
        EXPECT_TRUE(seenRequest.startsWith("GET / HTTP/1.1\r\n")) << seenRequest.toStdString();
        EXPECT_TRUE(seenRequest.toLower().contains("connection: close"));
    }
    // Every probe ran on the event loop through the one client: no thread
    // was started for them, and no connection is left open.
    EXPECT_EQ(threads(), threadsBefore);
    // The server never closes its side and the body never ends, so the client has to close the
    // connection itself.
    EXPECT_EQ(http->connectionCount(QStringLiteral("127.0.0.1"), server.serverPort()), 0);

    // Nothing listens: the failure speaks of Serena's endpoint.
    const quint16 closed = server.serverPort();
    // The port was noted first because a closed server no longer reports one; connecting to it now
    // is refused.
    server.close();
    try {
        test::runTask(ProcessSupervisorTestAccess::probeSerenaHttp(
            http, QUrl("http://127.0.0.1:" + QString::number(closed) + "/mcp")));
        // Reached just when the probe did not throw.
        ADD_FAILURE() << "a closed port answered";
    } catch (const std::exception &error) {
        // The message names the root URL that was really requested, not the /mcp address passed
        // in.
        EXPECT_EQ(stripBadStatePrefix(errorText(error)),
                  "Serena endpoint http://127.0.0.1:" + QString::number(closed) + "/ is not reachable: Connection refused");
    }
}

// Recognition needs both the 400 status and the missing-session text: /other has the status alone,
// /ok the text alone, and neither counts.
TEST(SerenaEndpointProbeTest, OnlySerenasAnswerToASessionlessGetCountsAsSerena) {
    test::HttpFixtureServer server;
    server.route(QStringLiteral("/mcp"), test::answer(400, "Bad Request: Missing session ID"));
    server.route(QStringLiteral("/other"), test::answer(400, "bad request"));
    server.route(QStringLiteral("/ok"), test::answer(200, "Missing session ID"));
    auto http = std::make_shared<TunnelAdminHttpClient>(Clock::system(), 1500ms);
    const std::pair<QString, bool> cases[] = {
        {QStringLiteral("/"), true}, // the root is asked for as /mcp
        {QStringLiteral("/mcp"), true},
        {QStringLiteral("/other"), false},
        {QStringLiteral("/ok"), false},
    };
    for (const auto &[path, serena] : cases) {
        EXPECT_EQ(test::runTask(ProcessSupervisorTestAccess::probeSerenaMcp(http, server.url(path))), serena)
            << path.toStdString();
    }
}
