/*
 * Checks the health, display-health and liveness probes of TunnelObserverService against a local
 * HTTP server that plays the tunnel's admin endpoint. A HealthRig joins one observer, one such
 * server, one manual clock and one tree of Serena logs; a test sets routes on the server, runs a
 * probe to its end and reads state, message and last activity from the TunnelProfile that comes
 * back. The observer remembers earlier results from probe to probe, so the order of the probes
 * inside a test is part of what is tested. Changing a route, the clock or the address between two
 * probes moves the tunnel from one condition to the next.
 */
#include "services/tunnels/tunnel_observer_service.h"
#include "support/clock_driving.h"
#include "support/fake_peers.h"
#include "support/fixture_responses.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"


#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::HttpFixtureServer;

namespace {

// The date matches the log folder "2026-01-15" used below. Built without a time zone, it is local
// time, while the probes report activity in UTC; that is why expectations convert with toUTC().
const QDateTime kHealthProbeNow(QDate(2026, 1, 15), QTime(12, 0, 0));



// The observer is declared last because its options use the clock and, through a captured this,
// the log tree. Being last it is also destroyed first, so its callbacks do not outlive what they
// read. The captured this also means that a rig must stay where it was built.
struct HealthRig {
    test::SerenaLogTree logs;
    HttpFixtureServer tunnel;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kHealthProbeNow);
    // The options are given by position, so their order must follow the fields of
    // TunnelObserverOptions. The first callback finds no tunnel-client, which the probes here do
    // not need.
    TunnelObserverService observer{TunnelObserverOptions{
        clock, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
        [](qint64) -> QCoro::Task<bool> { co_return false; },
        [this]() -> std::optional<QString> { return logs.root(); }, []() { return QStringList(); }}};

    // Repeated calls on one rig give the same name, path and address, so a later probe finds what
    // the observer remembered from an earlier one. An empty project path stands for a profile
    // without a project.
    TunnelProfile profile(const QString &projectPath = {}) const {
        TunnelProfileData data;
        data.name = QStringLiteral("alpha");
        data.path = QStringLiteral("/p/alpha.yaml");
        data.healthAddress = QStringLiteral("127.0.0.1:%1").arg(tunnel.port());
        data.projectPath = projectPath;
        return TunnelProfile(data);
    }
    // The plain probe reports a failure as stopped at the first try; the display probe below may
    // hold back one failure. Both are run to completion before they return.
    TunnelProfile plain(const TunnelProfile &p) { return test::runTask(observer.probeHealth(p)); }
    TunnelProfile display(const TunnelProfile &p) { return test::runTask(observer.probeDisplayHealth(p)); }
    // The empty event list makes the tunnel ready without telling of any client, so activity seen
    // by a test comes from somewhere else. Tests call this again to put the good answers back
    // after a change of routes.
    void ready() {
        tunnel.route(QStringLiteral("/readyz"), test::answer(200, "ready"));
        tunnel.route(QStringLiteral("/api/logs"), test::answer(200, "{\"events\":[]}"));
    }
};

} // namespace

// Ready needs both a 2xx status and "ready" somewhere in the body, in any case: "not-READY-yet"
// with 202 passes, "ready" with 500 does not. Other answers give attention, and the message
// carries the status and the trimmed body, so "  ok  " becomes "readyz returned 200 ok" and an
// empty body leaves no trailing space.
TEST(TunnelHealthProbeTest, ResultOfEveryAnswer) {
    struct Case {
        int status;
        QByteArray body;
        TunnelProfileState state;
        const char *message;
    };
    const Case cases[] = {
        {200, "Ready", TunnelProfileState::ready, "Tunnel is ready"},
        {202, "not-READY-yet", TunnelProfileState::ready, "Tunnel is ready"},
        {200, "  ok  ", TunnelProfileState::attention, "readyz returned 200 ok"},
        {503, "", TunnelProfileState::attention, "readyz returned 503"},
        {500, "ready", TunnelProfileState::attention, "readyz returned 500 ready"},
    };
    for (const Case &c : cases) {
        // A new rig for each case keeps the result of one answer from colouring the next.
        HealthRig rig;
        rig.tunnel.route(QStringLiteral("/readyz"), test::answer(c.status, c.body));
        const TunnelProfile result = rig.plain(rig.profile());
        EXPECT_EQ(result.state(), c.state) << c.body.constData();
        EXPECT_EQ(result.lastMessage(), QString::fromUtf8(c.message));
        EXPECT_EQ(result.name(), QStringLiteral("alpha"));
    }
}

TEST(TunnelHealthProbeTest, WithoutAHealthAddressNoRequestIsMadeAndTransientMemoryIsCleared) {
    HealthRig rig;
    rig.ready();
    const TunnelProfile configured = rig.profile();
    rig.plain(configured);
    const QString key = TunnelObserverService::_profileHealthKey(configured);
    // A ready answer leads the probe on to /api/logs, and the time of that poll is the transient
    // memory that must be gone at the end.
    EXPECT_TRUE(rig.observer.presenceDetector().hasLogsPolledAt(key));

    TunnelProfileData data = configured.data();
    // An address of nothing but spaces counts as no address.
    data.healthAddress = QStringLiteral("   ");
    const int requests = rig.tunnel.requests().size();
    const TunnelProfile result = rig.plain(TunnelProfile(data));
    EXPECT_EQ(result.state(), TunnelProfileState::attention);
    EXPECT_EQ(result.lastMessage(), QStringLiteral("health.listen_addr is not configured"));
    EXPECT_EQ(rig.tunnel.requests().size(), requests);
    // The key was made from the profile that still had its address, yet probing the one without it
    // clears that entry.
    EXPECT_FALSE(rig.observer.presenceDetector().hasLogsPolledAt(key));
}

TEST(TunnelHealthProbeTest, DisplayModeToleratesOneFailureInARow) {
    HealthRig rig;
    rig.ready();
    // The event lies five seconds before the clock's time, recent enough to count as activity now.
    // The name "ChatGPT" expected further down comes from this event, since nothing else here
    // tells of a client.
    rig.tunnel.route(QStringLiteral("/api/logs"),
                     test::answer(200, QStringLiteral(R"({"events":[{"time":"%1","message":"dispatcher forwarded command to mcp server","attrs":{"rpc_request_id":"openai-mcp-discover"}}]})")
                                     .arg(kHealthProbeNow.addSecs(-5).toUTC().toString(Qt::ISODate))
                                     .toUtf8()));
    const TunnelProfile first = rig.display(rig.profile());
    ASSERT_EQ(first.state(), TunnelProfileState::ready);
    ASSERT_TRUE(first.isAiActive());

    rig.tunnel.route(QStringLiteral("/readyz"), test::dropped());
    // The first failure after a ready result is held back: state, client and activity are carried
    // over from the remembered result and only the message tells of the delay.
    const TunnelProfile delayed = rig.display(rig.profile());
    EXPECT_EQ(delayed.state(), TunnelProfileState::ready);
    EXPECT_EQ(delayed.lastMessage(),
              QStringLiteral("Tunnel health probe delayed; keeping the last known ready state while confirming"));
    EXPECT_TRUE(delayed.isAiActive());
    EXPECT_TRUE(delayed.isAiConnected());
    EXPECT_EQ(delayed.aiClientName(), QStringLiteral("ChatGPT"));
    EXPECT_EQ(delayed.lastAiActivityAt(), kHealthProbeNow.addSecs(-5).toUTC());

    // The second failure in a row ends the grace. What describes the present (active, connected)
    // is dropped, while what describes the past (client name, last activity) stays.
    const TunnelProfile stopped = rig.display(rig.profile());
    EXPECT_EQ(stopped.state(), TunnelProfileState::stopped);
    EXPECT_EQ(stopped.lastMessage(), QStringLiteral("Tunnel is not responding"));
    EXPECT_FALSE(stopped.isAiActive());
    EXPECT_FALSE(stopped.isAiConnected());
    EXPECT_EQ(stopped.lastAiActivityAt(), kHealthProbeNow.addSecs(-5).toUTC()) << "the last activity survives";
    EXPECT_EQ(stopped.aiClientName(), QStringLiteral("ChatGPT"));
    EXPECT_EQ(rig.observer.healthProbe().displayProbeFailures(TunnelObserverService::_profileHealthKey(rig.profile())), 2);

    // A first failure after a result that is not ready.
    const TunnelProfile again = rig.display(rig.profile());
    // A third failure stays stopped; the grace is not granted anew while the run of failures goes
    // on.
    EXPECT_EQ(again.state(), TunnelProfileState::stopped);
    // A 503 is still an answer, so it ends the run of failures and the next dropped request counts
    // as the first again. The last result is now attention, so there is no ready state to keep and
    // the outcome is unknown.
    rig.tunnel.route(QStringLiteral("/readyz"), test::answer(503, ""));
    EXPECT_EQ(rig.display(rig.profile()).state(), TunnelProfileState::attention);
    rig.tunnel.route(QStringLiteral("/readyz"), test::dropped());
    const TunnelProfile unknown = rig.display(rig.profile());
    EXPECT_EQ(unknown.state(), TunnelProfileState::unknown);
    EXPECT_EQ(unknown.lastMessage(), QStringLiteral("Tunnel health probe delayed once; confirming before marking offline"));
    EXPECT_FALSE(unknown.isAiConnected());
}

// A port on which nothing listens: the connection is refused at once.
TEST(TunnelHealthProbeTest, DisplayModeReportsARefusedPortStoppedAtOnceAndWaitsOutASilentOne) {
    // Declared outside the loop so that it outlives all the probes aimed at its port.
    const test::ClosedLoopbackPort closed;
    const int closedPort = closed.port();
    const QString waiting = QStringLiteral("Tunnel health probe delayed once; confirming before marking offline");
    // The two things that decide the outcome of a first failure: what the last probe found, and
    // how the port fails. A refusal is proof enough for stopped unless the tunnel was ready just
    // before; silence proves nothing yet and gives unknown.
    enum class Before { nothing, notReady, ready };
    enum class Port { refusing, silent };
    struct Case {
        const char *what;
        Before before;
        Port port;
        TunnelProfileState state;
        QString message;
    } cases[] = {
        {"refused, never probed", Before::nothing, Port::refusing, TunnelProfileState::stopped,
         QStringLiteral("Tunnel is not responding")},
        {"refused after a not-ready answer", Before::notReady, Port::refusing, TunnelProfileState::stopped,
         QStringLiteral("Tunnel is not responding")},
        {"refused right after ready", Before::ready, Port::refusing, TunnelProfileState::ready,
         QStringLiteral("Tunnel health probe delayed; keeping the last known ready state while confirming")},
        {"silent, never probed", Before::nothing, Port::silent, TunnelProfileState::unknown, waiting},
        {"silent after a not-ready answer", Before::notReady, Port::silent, TunnelProfileState::unknown, waiting},
    };
    for (const Case &c : cases) {
        HealthRig rig;
        // The earlier result is made against the rig's own server, and only afterwards is the
        // address turned to the closed port. The case "refused right after ready" therefore also
        // shows that a remembered result survives a change of address.
        if (c.before == Before::ready) {
            rig.ready();
            ASSERT_EQ(rig.display(rig.profile()).state(), TunnelProfileState::ready) << c.what;
        } else if (c.before == Before::notReady) {
            rig.tunnel.route(QStringLiteral("/readyz"), test::answer(503, "starting"));
            ASSERT_EQ(rig.display(rig.profile()).state(), TunnelProfileState::attention) << c.what;
        }
        TunnelProfileData data = rig.profile().data();
        if (c.port == Port::refusing) {
            data.healthAddress = QStringLiteral("127.0.0.1:%1").arg(closedPort);
        } else {
            rig.tunnel.route(QStringLiteral("/readyz"), test::hanging());
        }
        const TunnelProfile probed(data);
        // The silent port is given up on after the request's step limit on
        // the clock; the refused one answers before the clock moves at all.
        const TunnelProfile first = test::runDriven(rig.observer.probeDisplayHealth(probed), *rig.clock);
        EXPECT_EQ(first.state(), c.state) << c.what;
        EXPECT_EQ(first.lastMessage(), c.message) << c.what;
        const QString key = TunnelObserverService::_profileHealthKey(probed);
        // A refused port counts as one failure just as a silent one does, although it may already
        // be reported as stopped. After a not-ready answer the count starts from zero, so it is 1
        // here in all five cases.
        EXPECT_EQ(rig.observer.healthProbe().displayProbeFailures(key), 1) << c.what;
        if (c.state != TunnelProfileState::ready) {
            EXPECT_FALSE(first.isAiActive()) << c.what;
            EXPECT_FALSE(first.isAiConnected()) << c.what;
        }

        // A second failure in a row is stopped whatever the port does.
        const TunnelProfile second = test::runDriven(rig.observer.probeDisplayHealth(probed), *rig.clock);
        EXPECT_EQ(second.state(), TunnelProfileState::stopped) << c.what;
        EXPECT_EQ(second.lastMessage(), QStringLiteral("Tunnel is not responding")) << c.what;
    }
}

TEST(TunnelHealthProbeTest, PlainModeReportsTheFirstFailureAndLeavesTheDisplayCountAlone) {
    HealthRig rig;
    rig.ready();
    // Leaves a ready result in the observer's memory, which a display probe would fall back on at
    // the next failure; the plain probe must not.
    rig.display(rig.profile());
    rig.tunnel.route(QStringLiteral("/readyz"), test::dropped());
    const TunnelProfile result = rig.plain(rig.profile());
    EXPECT_EQ(result.state(), TunnelProfileState::stopped);
    EXPECT_EQ(result.lastMessage(), QStringLiteral("Tunnel is not responding"));
    // Still 0: the display probe succeeded and the plain failure was not counted, so a later
    // display probe keeps its full grace.
    EXPECT_EQ(rig.observer.healthProbe().displayProbeFailures(TunnelObserverService::_profileHealthKey(rig.profile())), 0);
}

TEST(TunnelHealthProbeTest, NotReadyResultsRecoverTheLastActivityFromSerenaLogs) {
    HealthRig rig;
    const QString project = rig.logs.projectFolder(QStringLiteral("app"));
    // Five minutes before the clock, 11:55:00. The same stamp comes back as the last activity.
    const QDateTime toolTime = kHealthProbeNow.addSecs(-300);
    // The empty string at the end of the list makes join() close the last log line with a line
    // break.
    rig.logs.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_a.txt"),
                      (QStringList{test::serenaActivationLine(toolTime, project),
                                   test::serenaToolLine(toolTime, QStringLiteral("Starting execution of task-3:ReadFileTool")),
                                   QString()}
                           .join(QLatin1Char('\n')))
                          .toUtf8());
    rig.tunnel.route(QStringLiteral("/readyz"), test::answer(503, "starting"));
    const TunnelProfile current = rig.plain(rig.profile(project));
    EXPECT_EQ(current.lastAiActivityAt(), toolTime.toUTC());

    // With no tool state in the current log, an older matching log's newest
    // tool line gives it.
    HealthRig history;
    const QString other = history.logs.projectFolder(QStringLiteral("app"));
    // The quarter second checks that the milliseconds of the log line are kept.
    const QDateTime stamped(QDate(2025, 3, 1), QTime(10, 15, 30, 250));
    // The file is given a modification time one day back, but its line is stamped 2025-03-01
    // 10:15:30.250. The line's stamp is the one expected, not the file's time.
    history.logs.writeLog(QStringLiteral("2025-03-01"), QStringLiteral("mcp_old.txt"),
                          (QStringList{test::serenaActivationLine(stamped, other),
                                       test::serenaResultLine(stamped, QStringLiteral("done")), QString()}
                               .join(QLatin1Char('\n')))
                              .toUtf8(),
                          kHealthProbeNow.addSecs(-86400));
    // The newest log belongs to the same project but holds only an activation and an idle line, so
    // the search has to go on to the older file.
    history.logs.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_new.txt"),
                          (QStringList{test::serenaActivationLine(kHealthProbeNow, other), QStringLiteral("INFO idle"), QString()}
                               .join(QLatin1Char('\n')))
                              .toUtf8(),
                          kHealthProbeNow);
    history.tunnel.route(QStringLiteral("/readyz"), test::answer(503, ""));
    EXPECT_EQ(history.plain(history.profile(other)).lastAiActivityAt(), stamped.toUTC());
}

// A ready tunnel taken on after a restart of the program knows nothing of
// its last activity, and the newest log tells of no tool: the older log
// does. A stop by the user forgets its presence, never the latest last
// activity it showed (a client's request the tunnel forwarded, of which no
// Serena log tells).
TEST(TunnelHealthProbeTest, AReadyTunnelRecoversItsLastActivityAndAForgottenPresenceKeepsTheLatest) {
    HealthRig rig;
    const QString project = rig.logs.projectFolder(QStringLiteral("app"));
    const QDateTime stamped(QDate(2026, 1, 15), QTime(11, 0, 0, 250));
    rig.logs.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_old.txt"),
                      (QStringList{test::serenaActivationLine(stamped, project),
                                   test::serenaResultLine(stamped, QStringLiteral("done")), QString()}
                           .join(QLatin1Char('\n')))
                          .toUtf8(),
                      kHealthProbeNow.addSecs(-3600));
    rig.logs.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_new.txt"),
                      (QStringList{test::serenaActivationLine(kHealthProbeNow, project), QStringLiteral("INFO idle"),
                                   QString()}
                           .join(QLatin1Char('\n')))
                          .toUtf8(),
                      kHealthProbeNow);
    rig.ready();
    // The server's event list is empty, so 11:00:00.250 can only come from mcp_old.txt. An
    // hour-old activity is shown as the last one without making the client active.
    const TunnelProfile adopted = rig.display(rig.profile(project));
    EXPECT_EQ(adopted.state(), TunnelProfileState::ready);
    EXPECT_EQ(adopted.lastAiActivityAt(), stamped.toUTC());
    EXPECT_FALSE(adopted.isAiActive());

    // 11:59:00, later than the 11:00:00.250 of the log, so it takes over as the last activity.
    const QDateTime forwarded = kHealthProbeNow.addSecs(-60).toUTC();
    rig.tunnel.route(QStringLiteral("/api/logs"),
                     test::answer(200, QStringLiteral(R"({"events":[{"seq":1,"time":"%1","message":"dispatcher forwarded command to mcp server"}]})")
                                           .arg(forwarded.toString(Qt::ISODateWithMs))
                                           .toUtf8()));
    rig.clock->advance(20s);
    EXPECT_EQ(rig.display(rig.profile(project)).lastAiActivityAt(), forwarded);

    // Stopped and started again: a new tunnel, whose event log is empty.
    rig.observer.forgetPresence(rig.profile(project));
    rig.ready();
    rig.clock->advance(20s);
    // The event list is empty again and the log still says 11:00:00.250, so 11:59:00 can only be
    // the remembered value. It wins because it is the later of the two.
    EXPECT_EQ(rig.display(rig.profile(project)).lastAiActivityAt(), forwarded);
    rig.observer.forgetPresence(rig.profile(project));
    // The same must hold on the way of a not-ready answer and a plain probe, which look for the
    // last activity too.
    rig.tunnel.route(QStringLiteral("/readyz"), test::answer(503, ""));
    EXPECT_EQ(rig.plain(rig.profile(project)).lastAiActivityAt(), forwarded);

    // Stopped, and the profile made again under its name for a project no
    // client has used: what it shows is that project's, none.
    rig.observer.forgetPresence(rig.profile(project));
    rig.ready();
    const QString other = rig.logs.projectFolder(QStringLiteral("other"));
    EXPECT_EQ(rig.display(rig.profile(other)).lastAiActivityAt(), std::nullopt);
    // Going back to the first project finds 11:59:00 again: the memory belongs to the project as
    // well as to the profile, and probing the other project did not wipe it.
    EXPECT_EQ(rig.display(rig.profile(project)).lastAiActivityAt(), forwarded);
}

// Liveness asks /healthz and needs a 2xx status together with "live" in the body, in any case.
// Either one alone is not enough.
TEST(TunnelHealthProbeTest, LivenessNeedsLiveIn2xx) {
    const std::tuple<int, QByteArray, bool> cases[] = {
        {200, "live", true}, {200, "LIVE and well", true}, {200, "ok", false}, {503, "live", false}};
    for (const auto &[status, body, live] : cases) {
        HealthRig rig;
        rig.tunnel.route(QStringLiteral("/healthz"), test::answer(status, body));
        EXPECT_EQ(test::runTask(rig.observer.probeLocalLiveness(rig.profile())), live) << body.constData();
    }
    HealthRig refused;
    const test::ClosedLoopbackPort closed;
    TunnelProfileData data = refused.profile().data();
    data.healthAddress = QStringLiteral("127.0.0.1:%1").arg(closed.port());
    EXPECT_FALSE(test::runTask(refused.observer.probeLocalLiveness(TunnelProfile(data))));
    // Without an address there is nothing to ask, and the answer is plainly false.
    data.healthAddress.clear();
    EXPECT_FALSE(test::runTask(refused.observer.probeLocalLiveness(TunnelProfile(data))));
}

TEST(TunnelHealthProbeTest, TwoObserversKeepSeparateMemories) {
    HealthRig rig;
    rig.ready();
    // A second observer that shares the rig's clock and logs, so that a difference between the two
    // can only come from their own memories.
    TunnelObserverService other(TunnelObserverOptions{
        rig.clock, []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; }, {},
        [&rig]() -> std::optional<QString> { return rig.logs.root(); }, []() { return QStringList(); }});
    rig.display(rig.profile());
    EXPECT_EQ(rig.observer.presenceCache().size(), 1);
    EXPECT_TRUE(other.presenceCache().isEmpty());

    rig.tunnel.route(QStringLiteral("/readyz"), test::dropped());
    // One dropped request, two outcomes: the first observer has a ready result to keep, the second
    // has never probed this profile and says unknown.
    EXPECT_EQ(rig.display(rig.profile()).state(), TunnelProfileState::ready);
    EXPECT_EQ(test::runTask(other.probeDisplayHealth(rig.profile())).state(), TunnelProfileState::unknown);
}

TEST(TunnelHealthProbeTest, AfterDisposeProbesFailAtOnce) {
    HealthRig rig;
    rig.ready();
    rig.observer.dispose();
    EXPECT_EQ(rig.plain(rig.profile()).state(), TunnelProfileState::stopped);
    // The routes would have answered ready, but no request is sent after dispose(). The probes
    // still return a result instead of hanging.
    EXPECT_EQ(rig.tunnel.requests().size(), 0);
    EXPECT_FALSE(test::runTask(rig.observer.probeLocalLiveness(rig.profile())));
}
