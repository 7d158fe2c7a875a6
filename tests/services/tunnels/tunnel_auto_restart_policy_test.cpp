/*
 * Feeds made-up probe results to the auto-restart policy and checks what it wants done next and
 * which log line it gives. The policy functions hold nothing between calls here: failure counts,
 * probe times and the next attempt all live in the AutoRestartRegistration passed in, so the order
 * of calls on one registration is what each test is about. Readiness comes first, and its step
 * says whether liveness or the control plane is to be probed. Times are plain millisecond numbers,
 * so nothing waits.
 */
#include "services/tunnels/tunnel_auto_restart_policy.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vendrel;

namespace {

using Next = AutoRestartStep::Next;

// A profile as it looks after a readiness check. The message matters as well as the state, because
// the policy repeats it in its health lines.
TunnelProfile probed(TunnelProfileState state, const QString &message = "readyz returned 503") {
    TunnelProfileData d;
    d.name = "alpha";
    d.path = "/p/alpha.yaml";
    d.state = state;
    d.lastMessage = message;
    return TunnelProfile(d);
}

// Runs the checks of a tunnel that is never ready, with the given liveness
// answers from the sixth check on, and collects the notes and restarts.
struct NotReadyRun {
    std::vector<std::string> lines;
    // Check numbers, starting at 1, at which the policy asked for a restart.
    std::vector<int> restartsAtCheck;
};

// Plays the caller's part: checks come 5000 ms apart, the first at 5000, and live is called only
// when the policy asks for a liveness probe. The registration lasts for the whole run, so counts
// build up from check to check.
NotReadyRun runNotReady(int checks, const std::function<bool(int check)> &live) {
    AutoRestartRegistration registration;
    NotReadyRun run;
    for (int check = 1; check <= checks; ++check) {
        AutoRestartStep step = TunnelAutoRestartPolicy::afterReadiness(registration, probed(TunnelProfileState::stopped),
                                                                       check * 5000);
        if (!step.line.isEmpty()) {
            run.lines.push_back(step.line.toStdString());
        }
        if (step.next == Next::probeLiveness) {
            // Replaces the readiness step, whose line has already been collected, so within one
            // check the readiness line comes before the liveness line.
            step = TunnelAutoRestartPolicy::afterLiveness(registration, live(check));
            if (!step.line.isEmpty()) {
                run.lines.push_back(step.line.toStdString());
            }
            if (step.next == Next::restart) {
                // Only noted: neither success nor failure of a restart is reported back to the
                // policy, so its counts are not reset by it.
                run.restartsAtCheck.push_back(check);
            }
        } else {
            // Readiness alone must not order a restart; without a liveness probe there is nothing
            // to do until the next check.
            EXPECT_EQ(step.next, Next::done) << "check " << check;
        }
    }
    return run;
}

} // namespace

TEST(TunnelAutoRestartPolicyTest, ReadinessFailuresAreReportedAtOneAndFourAndProbeLivenessFromTheSixth) {
    bool asked = false;
    // The lambda's assignment also yields true, so it records that liveness was asked for and
    // answers "live" at once. With five checks it must not be called.
    const NotReadyRun five = runNotReady(5, [&](int) { return asked = true; });
    EXPECT_FALSE(asked);
    EXPECT_EQ(five.lines, (std::vector<std::string>{"[health] tunnel readiness degraded (1/6): readyz returned 503",
                                                    "[health] tunnel readiness degraded (4/6): readyz returned 503"}));

    const NotReadyRun six = runNotReady(6, [&](int) { return asked = true; });
    EXPECT_TRUE(asked);
    EXPECT_EQ(six.lines.back(), "[health] /readyz remains degraded (6) but /healthz is live; holding recovery");
}

TEST(TunnelAutoRestartPolicyTest, ALiveTunnelThatNeverBecomesReadyIsHeldWithALineAtSixAndEveryTwelfth) {
    const NotReadyRun run = runNotReady(40, [](int) { return true; });
    EXPECT_TRUE(run.restartsAtCheck.empty());
    std::vector<std::string> holds;
    for (const std::string &line : run.lines) {
        if (line.find("/readyz remains degraded") != std::string::npos) {
            // Cuts the line after the count, for example to "[health] /readyz remains degraded
            // (6)", so the test depends on when a line appears and not on its ending.
            holds.push_back(line.substr(0, line.find(')') + 1));
        }
    }
    // After the first line at 6, only multiples of 12 are reported; the next would be 48, beyond
    // the 40 checks run here.
    EXPECT_EQ(holds, (std::vector<std::string>{"[health] /readyz remains degraded (6)", "[health] /readyz remains degraded (12)",
                                               "[health] /readyz remains degraded (24)", "[health] /readyz remains degraded (36)"}));
}

TEST(TunnelAutoRestartPolicyTest, ThreeFailedLivenessProbesInARowRestart) {
    struct Case {
        const char *label;
        std::function<bool(int)> live;
        std::vector<int> restarts;
        std::string restartLine;
    };
    // In the first case checks 6, 7 and 8 fail, which makes 3 liveness and 8 readiness failures.
    // In the second, 6 and 7 fail, the live answer at 8 clears the liveness count, and 9, 10 and
    // 11 fail. The readiness count is not cleared by it and has reached 11.
    const Case cases[] = {
        // Without a successful restart the counts stay at their thresholds,
        // so every later check restarts again.
        {"dead from the sixth check", [](int) { return false; }, {8, 9, 10, 11, 12},
         "[auto-restart] hard local failure confirmed after 8 readiness and 3 liveness failures; restarting tunnel "
         "runtime"},
        {"a live answer at the eighth check starts the count again", [](int check) { return check == 8; }, {11, 12},
         "[auto-restart] hard local failure confirmed after 11 readiness and 3 liveness failures; restarting tunnel "
         "runtime"},
    };
    for (const Case &c : cases) {
        const NotReadyRun run = runNotReady(12, c.live);
        EXPECT_EQ(run.restartsAtCheck, c.restarts) << c.label;
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), c.restartLine), run.lines.end()) << c.label;
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(),
                            "[health] tunnel liveness failed (2/3); confirming before restart"),
                  run.lines.end())
            << c.label;
    }
}

TEST(TunnelAutoRestartPolicyTest, ControlPlaneIsProbedEveryFifteenSecondsAndEveryFiveAfterAFailure) {
    AutoRestartRegistration registration;
    const TunnelProfile ready = probed(TunnelProfileState::ready, "Tunnel is ready");
    struct Check {
        qint64 at;
        bool expectProbe;
        bool healthy;
    };
    // The interval runs from the last probe, not the last check. The probe at 15000 fails, so
    // 20000 is due; that one fails too, so 25000 is due. Its healthy answer brings back the 15 s
    // interval, so 30000 is skipped and 40000 is due.
    const Check checks[] = {
        {0, true, true},      {5000, false, true},  {10000, false, true}, {15000, true, false},
        {20000, true, false}, {25000, true, true},  {30000, false, true}, {40000, true, true},
    };
    for (const Check &check : checks) {
        const AutoRestartStep step = TunnelAutoRestartPolicy::afterReadiness(registration, ready, check.at);
        EXPECT_EQ(step.next == Next::probeControlPlane, check.expectProbe) << "at " << check.at;
        // The result is fed back only when a probe was asked for, so the healthy value in the
        // other rows has no effect.
        if (step.next == Next::probeControlPlane) {
            TunnelAutoRestartPolicy::afterControlPlane(registration, check.healthy, false, "poll stale");
        }
    }
}

TEST(TunnelAutoRestartPolicyTest, InvalidSessionsRestartOnlyWhenConfirmedTwiceInARow) {
    struct Answer {
        bool healthy;
        bool requiresRestart;
    };
    struct Case {
        const char *label;
        std::vector<Answer> answers;
        std::vector<Next> nexts;
    };
    // Both invalid and degraded are unhealthy, but only invalid asks for a restart. A plain
    // degradation between two invalid answers therefore breaks the row just as a healthy one does.
    const Answer invalid{false, true}, healthy{true, false}, degraded{false, false};
    const Case cases[] = {
        {"twice in a row", {invalid, invalid}, {Next::done, Next::restart}},
        {"a healthy answer between", {invalid, healthy, invalid}, {Next::done, Next::done, Next::done}},
        {"a plain degradation between", {invalid, degraded, invalid}, {Next::done, Next::done, Next::done}},
    };
    for (const Case &c : cases) {
        AutoRestartRegistration registration;
        std::vector<Next> nexts;
        for (const Answer &answer : c.answers) {
            nexts.push_back(
                TunnelAutoRestartPolicy::afterControlPlane(registration, answer.healthy, answer.requiresRestart, "gone")
                    .next);
        }
        EXPECT_EQ(nexts, c.nexts) << c.label;
    }
    // A fresh registration, so these two answers are the first and the second in a row. The reason
    // is quoted only in the first line.
    AutoRestartRegistration registration;
    EXPECT_EQ(TunnelAutoRestartPolicy::afterControlPlane(registration, false, true, "session revoked").line,
              "[health] control-plane session appears invalid; confirming once before tunnel restart: session revoked");
    EXPECT_EQ(TunnelAutoRestartPolicy::afterControlPlane(registration, false, true, "session revoked").line,
              "[auto-restart] control-plane session invalidation confirmed twice; restarting tunnel runtime");
}

TEST(TunnelAutoRestartPolicyTest, PlainDegradationOfAReadyTunnelIsReportedSparinglyAndNeverRestarts) {
    AutoRestartRegistration registration;
    std::vector<int> reported;
    for (int n = 1; n <= 24; ++n) {
        const AutoRestartStep step = TunnelAutoRestartPolicy::afterControlPlane(registration, false, false, "stale poll");
        EXPECT_NE(step.next, Next::restart);
        if (!step.line.isEmpty()) {
            EXPECT_EQ(step.line, QString("[health] control-plane degraded (%1); no restart while the local tunnel is "
                                         "ready: stale poll")
                                     .arg(n));
            reported.push_back(n);
        }
    }
    // The first failure is reported at once, then each sixth one, which keeps a long outage from
    // flooding the log.
    EXPECT_EQ(reported, (std::vector<int>{1, 6, 12, 18, 24}));
}

TEST(TunnelAutoRestartPolicyTest, FailedRestartsBackOffAndASuccessOrAHealthyAnswerResets) {
    AutoRestartRegistration registration;
    std::vector<std::string> lines;
    qint64 now = 1000;
    for (int i = 0; i < 5; ++i) {
        lines.push_back(TunnelAutoRestartPolicy::restartFailed(registration, "Bad state: boom", now).toStdString());
        // Due exactly at the stored time and not a millisecond before.
        EXPECT_FALSE(TunnelAutoRestartPolicy::isDue(registration, *registration.nextAttemptAt - 1));
        EXPECT_TRUE(TunnelAutoRestartPolicy::isDue(registration, *registration.nextAttemptAt));
        // Each failure happens when the previous wait ends, so the growing delay comes from the
        // number of failures in a row. After the fourth it stays at 30 s.
        now = *registration.nextAttemptAt;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[auto-restart] failed: Bad state: boom \u00b7 retry in 2s",
                         "[auto-restart] failed: Bad state: boom \u00b7 retry in 5s",
                         "[auto-restart] failed: Bad state: boom \u00b7 retry in 10s",
                         "[auto-restart] failed: Bad state: boom \u00b7 retry in 30s",
                         "[auto-restart] failed: Bad state: boom \u00b7 retry in 30s",
                     }));

    // Set by hand to stand for the failures that led to the restart, so that success has counts to
    // clear.
    registration.readinessFailures = 9;
    registration.livenessFailures = 3;
    // The profile was built without a process ID, and the line shows "-" in its place.
    EXPECT_EQ(TunnelAutoRestartPolicy::restartSucceeded(registration, probed(TunnelProfileState::ready)),
              "[auto-restart] ready \u00b7 PID -");
    EXPECT_EQ(registration.restartFailures, 0);
    EXPECT_EQ(registration.readinessFailures, 0);
    EXPECT_FALSE(registration.nextAttemptAt.has_value());

    TunnelAutoRestartPolicy::restartFailed(registration, "x", now);
    TunnelAutoRestartPolicy::restartFailed(registration, "x", now);
    // A healthy control-plane answer also clears the back-off. After two failures the next delay
    // would have been 10 s; the 2 s below shows that counting began anew.
    TunnelAutoRestartPolicy::afterControlPlane(registration, true, false, "ok");
    EXPECT_EQ(registration.restartFailures, 0);
    EXPECT_FALSE(registration.nextAttemptAt.has_value());
    EXPECT_EQ(TunnelAutoRestartPolicy::restartFailed(registration, "x", now),
              "[auto-restart] failed: x \u00b7 retry in 2s");
}

TEST(TunnelAutoRestartPolicyTest, NotReadyClearsTheControlPlaneMemory) {
    AutoRestartRegistration registration;
    TunnelAutoRestartPolicy::afterReadiness(registration, probed(TunnelProfileState::ready), 0);
    TunnelAutoRestartPolicy::afterControlPlane(registration, false, true, "invalid");
    // Leaving the ready state must forget the probe made at 0 and the invalid answer to it.
    TunnelAutoRestartPolicy::afterReadiness(registration, probed(TunnelProfileState::attention), 5000);
    EXPECT_EQ(registration.controlPlaneDegradedCount, 0);
    EXPECT_EQ(registration.controlPlaneInvalidCount, 0);
    // Checked directly, because the probe at 6000 would not prove it: after an unhealthy answer
    // the 5 s interval since 0 would be over by then anyway.
    EXPECT_FALSE(registration.lastControlPlaneProbeAt.has_value());
    // Ready again: the control plane is probed at once, and one invalid
    // answer does not restart.
    EXPECT_EQ(TunnelAutoRestartPolicy::afterReadiness(registration, probed(TunnelProfileState::ready), 6000).next,
              Next::probeControlPlane);
    // Had the earlier invalid answer still counted, this would be the second in a row and the
    // result would be a restart.
    EXPECT_EQ(TunnelAutoRestartPolicy::afterControlPlane(registration, false, true, "invalid").next, Next::done);
}
