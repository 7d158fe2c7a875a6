// The supervisor against real processes: the fake tunnel-client and Serena,
// the real process discovery, launcher, tunnel observer and credential
// store. Monitor ticks are run by the test, one at a time.

#include "services/supervision/process_supervisor.h"

#include "controllers/project_presence.h"
#include "core/async_event.h"
#include "platform/line_splitter.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/runtime_log.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "support/clock_driving.h"
#include "support/fake_peers.h"
#include "support/supervisor_test_support.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// Whether the held process has ended (a later process given its id is not
// it).
bool gone(const std::unique_ptr<test::HeldProcess> &held) { return !held->running(); }

// Whether the process is stopped (SIGSTOP): it answers nothing until it is
// continued.
bool paused(qint64 pid) {
    const std::optional<test::ProcessStat> stat = test::processStat(pid);
    return stat && stat->state == 'T';
}

// The status a tunnel's /readyz answers with; 0 when nothing answers.
int readyzStatus(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(500)) {
        return 0;
    }
    socket.write("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(500)) {
        answer += socket.readAll();
    }
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

class ProcessSupervisorLiveTest : public ::testing::Test {
protected:
    ProcessSupervisorLiveTest()
        : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")),
          inheritedKey("CONTROL_PLANE_API_KEY", "sk-inherited-by-vendrel-4444") {
        QDir().mkpath(projectFolder());
        // Serena set up as its installation leaves it, the dashboard off.
        QDir().mkpath(serenaConfig().section('/', 0, -2));
        test::writeAll(serenaConfig(), "web_dashboard: false\nweb_dashboard_open_on_launch: false\n");
        adminPort = test::freeLoopbackPort();
        serenaPort = test::freeLoopbackPort();
        peers.writeProfile(profileName, adminPort, "tun-live", serenaUrl());
        // Serena says something on each stream.
        peers.script("serena", "start-mcp-server",
                     Json{{"lines", Json::array({Json{{"text", "Serena MCP server starting"}, {"stream", "stdout"}},
                                                 Json{{"text", "INFO warming up language server"}, {"stream", "stderr"}}})}});
        auto save = [this]() -> QCoro::Task<void> {
            credentialId = (co_await credentials.save("OpenAI", "live", secret)).id();
        };
        test::runTask(save());
    }

    QString projectFolder() const { return appData.filePath("projects/live"); }
    static QString serenaConfig() { return QDir::homePath() + "/.serena/serena_config.yml"; }
    QString serenaUrl() const { return QString("http://127.0.0.1:%1/mcp").arg(serenaPort); }

    ProjectProfile project() const {
        ProjectProfileData d;
        d.id = "live-1";
        d.name = "Live";
        d.projectPath = projectFolder();
        d.launchSerenaSeparately = true;
        d.serenaExecutable = test::FakePeers::executable("serena");
        d.serenaArguments = QString("start-mcp-server --transport streamable-http --port %1 --project %2")
                                .arg(serenaPort)
                                .arg(projectFolder());
        d.serenaMcpUrl = serenaUrl();
        d.tunnelExecutable = test::FakePeers::executable("tunnel-client");
        d.tunnelProfile = profileName;
        d.startupDelaySeconds = 0;
        d.runtimeCredentialId = credentialId;
        return ProjectProfile(d);
    }

    // Whether clocked time may move on during a start or a check on a manual
    // clock: only once the real peers have done what real time would have
    // let them do. Serena listens (when it is to), a launched tunnel answers
    // /readyz (with that status, or with any when 0), no request to a peer
    // waits for its answer, and no one-shot command runs (a child of ours
    // but the session's Serena and tunnel: its time-out is clocked).
    std::function<bool()> peersCaughtUp(ProcessSupervisor &supervisor, bool serenaListens, int tunnelAnswers) const {
        return [this, &supervisor, serenaListens, tunnelAnswers] {
            return peersHeldBy(supervisor, serenaListens, tunnelAnswers).isEmpty();
        };
    }
    // What keeps peersCaughtUp false: which of its clauses holds clocked
    // time, and with what; empty once the peers have caught up.
    QString peersHeldBy(ProcessSupervisor &supervisor, bool serenaListens, int tunnelAnswers) const {
        const int requests = ProcessSupervisorTestAccess::httpRequestsInFlight(supervisor) + testTunnelRequestsInFlight();
        if (requests != 0) {
            return QString("%1 request(s) to a peer wait for an answer").arg(requests);
        }
        if (serenaListens && !test::waitForListening(serenaPort, 1ms)) {
            return QString("Serena does not listen on port %1").arg(serenaPort);
        }
        const auto session = ProcessSupervisorTestAccess::session(supervisor, project().id());
        const QString others =
            otherChildren(session.serenaChildPid.value_or(0), session.launchedTunnelPid.value_or(0));
        if (!others.isEmpty()) {
            return others;
        }
        if (!session.launchedTunnelPid) {
            return {};
        }
        const int status = readyzStatus(adminPort);
        if (tunnelAnswers == 0 ? status != 0 : status == tunnelAnswers) {
            return {};
        }
        return QString("the tunnel answers /readyz with %1, not %2; the tunnel: %3")
            .arg(status)
            .arg(tunnelAnswers == 0 ? QString("an answer") : QString::number(tunnelAnswers))
            .arg(describeProcess(*session.launchedTunnelPid));
    }
    // Requests to the tunnel that the test's own probes, standing in for the
    // supervisor's, wait on (their step limits clocked as well).
    virtual int testTunnelRequestsInFlight() const { return 0; }

    // Whether clocked time may move on during a monitor check of a project
    // whose Serena and tunnel have these pids: only once the real peers have
    // done what real time would have let them do. No one-shot command runs
    // (a child of ours but those two: its time-out is clocked), and no request
    // to a peer waits for its answer (its step limits are clocked), unless
    // the test holds that peer paused: it answers nothing, and the check
    // waits out its time-out.
    std::function<bool()> checkCaughtUp(ProcessSupervisor &supervisor, qint64 serena, qint64 tunnel) const {
        return [this, &supervisor, serena, tunnel] { return checkHeldBy(supervisor, serena, tunnel).isEmpty(); };
    }
    // What keeps checkCaughtUp false; empty once the peers have caught up.
    QString checkHeldBy(ProcessSupervisor &supervisor, qint64 serena, qint64 tunnel) const {
        const int serenaRequests = ProcessSupervisorTestAccess::serenaRequestsInFlight(supervisor);
        if (serenaRequests != 0 && !heldPaused.contains(serena)) {
            return QString("%1 request(s) to Serena wait for an answer; Serena: %2")
                .arg(serenaRequests)
                .arg(describeProcess(serena));
        }
        const int tunnelRequests =
            ProcessSupervisorTestAccess::tunnelRequestsInFlight(supervisor) + testTunnelRequestsInFlight();
        if (tunnelRequests != 0 && !heldPaused.contains(tunnel)) {
            return QString("%1 request(s) to the tunnel wait for an answer; the tunnel: %2")
                .arg(tunnelRequests)
                .arg(describeProcess(tunnel));
        }
        return otherChildren(serena, tunnel);
    }
    // Runs the task on the manual clock, moving it on only while heldBy
    // names nothing; when the task does not finish, the failure says what
    // held clocked time back.
    static void runWhileCaughtUp(ManualClock &clock, QCoro::Task<void> &&task, const std::function<QString()> &heldBy) {
        const bool failedBefore = HasFailure();
        test::runOnClock(clock, std::move(task), 50ms, [&heldBy] { return heldBy().isEmpty(); });
        if (!failedBefore && HasFailure()) {
            ADD_FAILURE() << "clocked time was held back by: " << heldBy().toStdString();
        }
    }
    // The children of this test but the project's Serena and tunnel, each
    // with its state and command line; empty when there are none, when no
    // one-shot command runs.
    static QString otherChildren(qint64 serena, qint64 tunnel) {
        QStringList others;
        for (const qint64 pid : test::childProcessIds()) {
            if (pid != serena && pid != tunnel) {
                others.append(describeProcess(pid));
            }
        }
        if (others.isEmpty()) {
            return {};
        }
        return QString("children of the test run beside Serena (PID %1) and the tunnel (PID %2): %3")
            .arg(serena)
            .arg(tunnel)
            .arg(others.join("; "));
    }
    // "PID 123 (state R, 9 ms of processor time): program argument …", as
    // /proc shows it now: a peer that waits for a processor (R) and has had
    // little of it is slow, not hung.
    static QString describeProcess(qint64 pid) {
        const std::optional<test::ProcessStat> stat = test::processStat(pid);
        if (!stat) {
            return QString("PID %1 (gone)").arg(pid);
        }
        QFile file(QString("/proc/%1/cmdline").arg(pid));
        QString commandLine = file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.read(400)) : QString();
        commandLine.replace(QChar(0), QChar(' '));
        return QString("PID %1 (state %2, %3 ms of processor time): %4")
            .arg(pid)
            .arg(QChar(stat->state))
            .arg(stat->processorTicks * 1000 / ::sysconf(_SC_CLK_TCK))
            .arg(commandLine.trimmed().isEmpty() ? QString("(no command line)") : commandLine.trimmed());
    }

    // Runs a stop on the manual clock: clocked time holds while a peer of
    // ours still runs, so that each ends on its terminate request in real
    // time, not by a grace that passes in a few real milliseconds.
    static void stopOnClock(ManualClock &clock, ProcessSupervisor &supervisor, const ProjectProfile &live) {
        test::runOnClock(clock, supervisor.stop(live), 50ms, [] { return test::childProcessIds().isEmpty(); });
    }

    // Pauses (SIGSTOP) or continues a peer of this test, and waits until it
    // is so.
    void holdPaused(qint64 pid) {
        ASSERT_TRUE(peers.signal(pid, SIGSTOP));
        heldPaused.insert(pid);
        ASSERT_TRUE(test::waitUntil([&] { return paused(pid); }));
    }
    void letGo(qint64 pid) {
        ASSERT_TRUE(peers.signal(pid, SIGCONT));
        heldPaused.remove(pid);
        ASSERT_TRUE(test::waitUntil([&] { return !paused(pid); }));
    }

    std::unique_ptr<ProcessSupervisor> makeSupervisor() {
        return std::make_unique<ProcessSupervisor>(credentials, guard, store);
    }
    void tick(ProcessSupervisor &supervisor) { test::runTask(ProcessSupervisorTestAccess::monitor(supervisor)); }
    int tunnelRuns() const {
        int runs = 0;
        for (const test::FakeCall &call : peers.calls("tunnel-client")) {
            runs += call.argv.value(0) == "run" ? 1 : 0;
        }
        return runs;
    }
    QStringList log(const QString &tag, const QString &prefix = {}) const {
        return test::runtimeLogLines(store.getLogFile(project()), tag, prefix);
    }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    test::ScopedEnvironment inheritedKey;
    const QString secret = "sk-live-project-secret-0123456789";
    CredentialService credentials{std::make_shared<MemorySecureStore>(), AppPaths::current()};
    OwnershipGuardService guard;
    ProjectStore store{AppPaths::current()};
    QString credentialId;
    // Tunnels are found machine-wide by profile name: tests running side by
    // side must not share one.
    const QString profileName = "live-" + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
    int serenaPort = 0;
    // The peers the test holds paused on purpose.
    QSet<qint64> heldPaused;
};

} // namespace

TEST_F(ProcessSupervisorLiveTest, StartRecoverBothAdoptAfterARestartAndStopCleanly) {
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();

    // Start: Serena as our child, the tunnel hidden and detached.
    test::runTask(supervisor->start(live));
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    ASSERT_EQ(now.serenaState(), ManagedProcessState::running);
    const qint64 firstTunnel = *now.tunnelPid();
    const auto firstTunnelHeld = peers.hold(firstTunnel);
    ASSERT_TRUE(firstTunnelHeld);
    const qint64 firstSerena = *now.serenaPid();
    EXPECT_EQ(now.lastMessage(), QString("Running - Tunnel PID %1, Serena PID %2").arg(firstTunnel).arg(firstSerena));
    ASSERT_TRUE(test::waitForListening(adminPort));

    // The project's key reached tunnel-client only; Serena got none, not even ours.
    const auto run = peers.waitForCall("tunnel-client", [](const test::FakeCall &c) { return c.argv.value(0) == "run"; });
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->keySha256, test::sha256Hex(secret));
    const auto serena =
        peers.waitForCall("serena", [](const test::FakeCall &c) { return c.argv.value(0) == "start-mcp-server"; });
    ASSERT_TRUE(serena.has_value());
    EXPECT_FALSE(serena->keySha256.has_value());

    // kill -9 of the tunnel, right after its start: ended by a signal, it
    // refused nothing; its end is certain at once, the tunnel alone comes back.
    ASSERT_TRUE(peers.signal(firstTunnel, SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return gone(firstTunnelHeld); }));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return supervisor->runtimeOf(live.id()).lastMessage().startsWith(
                "Tunnel recovered without restarting Serena · Tunnel PID ");
        },
        10s));
    now = supervisor->runtimeOf(live.id());
    ASSERT_TRUE(now.lastMessage().startsWith("Tunnel recovered without restarting Serena · Tunnel PID "))
        << now.lastMessage().toStdString();
    const qint64 secondTunnel = *now.tunnelPid();
    const auto secondTunnelHeld = peers.hold(secondTunnel);
    ASSERT_TRUE(secondTunnelHeld);
    EXPECT_NE(secondTunnel, firstTunnel);
    EXPECT_EQ(now.serenaPid(), firstSerena);
    EXPECT_EQ(now.restartCount(), 1);
    ASSERT_TRUE(test::waitForListening(adminPort));

    // kill -9 of Serena: its exit is published and counts as down at once,
    // so the recovery queued at once restarts the whole runtime without any
    // monitor tick.
    ASSERT_TRUE(peers.signal(firstSerena, SIGKILL));
    ASSERT_TRUE(test::waitUntil(
        [&] { return supervisor->runtimeOf(live.id()).lastMessage() == QString("Serena exited (%1)").arg(-SIGKILL); }));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ProjectRuntime r = supervisor->runtimeOf(live.id());
            return r.serenaState() == ManagedProcessState::running && r.tunnelState() == ManagedProcessState::running &&
                   r.serenaPid() && r.serenaPid() != firstSerena && r.tunnelPid() != secondTunnel &&
                   r.lastMessage().startsWith("Running - ");
        },
        15s))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    EXPECT_TRUE(log("HEALTH", "Serena process/endpoint check failed once").isEmpty());
    now = supervisor->runtimeOf(live.id());
    const qint64 thirdTunnel = *now.tunnelPid();
    const qint64 secondSerena = *now.serenaPid();
    EXPECT_EQ(now.restartCount(), 2);
    EXPECT_TRUE(gone(secondTunnelHeld));
    ASSERT_TRUE(test::waitForListening(adminPort));
    ASSERT_TRUE(test::waitForListening(serenaPort));

    // A new supervisor (the app restarted) adopts what runs and starts nothing.
    test::runTask(supervisor->dispose());
    supervisor.reset();
    const int runsBefore = tunnelRuns();
    auto next = makeSupervisor();
    test::runTask(next->start(live));
    now = next->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), QString("Adopted existing tunnel profile " + profileName + " · PID %1 · Serena PID %2")
                                     .arg(thirdTunnel)
                                     .arg(secondSerena));
    EXPECT_EQ(tunnelRuns(), runsBefore);
    EXPECT_EQ(peers.calls("serena").size(), 2);

    // Stop: nothing of the project is left running.
    test::runTask(next->stop(live));
    EXPECT_EQ(next->runtimeOf(live.id()).lastMessage(), "Stopped by user");
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));

    // The runtime log holds every kind of note, and never a key.
    EXPECT_FALSE(log("SERENA", "> ").isEmpty());
    EXPECT_FALSE(log("SERENA", "Serena MCP server starting").isEmpty());
    EXPECT_FALSE(log("SERENA-ERR", "INFO warming up language server").isEmpty());
    EXPECT_EQ(log("TUNNEL", "[hidden detached] > ").size(), 3);
    // A certain end needs no confirming checks.
    EXPECT_TRUE(log("HEALTH", "Tunnel process identity check failed once").isEmpty());
    EXPECT_EQ(log("HEALTH", "Tunnel process PID " + QString::number(firstTunnel) +
                            " ended: tunnel-client was ended (signal 9)")
                  .size(),
              1);
    EXPECT_TRUE(log("RECOVERY", "Recovery attempt failed").isEmpty()) << "no failed start, no back-off";
    EXPECT_FALSE(log("MANAGER", "Adopted existing tunnel profile " + profileName).isEmpty());
    EXPECT_EQ(log("SERENA", QString("[process exited with code %1]").arg(-SIGKILL)).size(), 1);
    const QByteArray bytes = test::readAll(store.getLogFile(live));
    EXPECT_FALSE(bytes.contains(secret.toUtf8()));
    EXPECT_FALSE(bytes.contains("sk-inherited-by-vendrel-4444"));
    const QRegularExpression shape(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? \\[(MANAGER|SERENA|SERENA-ERR|TUNNEL|HEALTH|"
        "RECOVERY|ERROR)\\] ");
    const QList<QByteArray> lines = bytes.split('\n');
    EXPECT_TRUE(lines.last().isEmpty());
    for (int i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].endsWith('\r')) << i;
        EXPECT_TRUE(shape.match(QString::fromUtf8(lines[i])).hasMatch()) << lines[i].toStdString();
    }
}

TEST_F(ProcessSupervisorLiveTest, SerenasDashboardIsOffInItsConfigurationBeforeSerenaStarts) {
    // Switched on since (by hand, by another tool), or not made yet (Serena
    // would make it with the dashboard on): the project's Serena makes it.
    struct Case {
        const char *label;
        std::optional<QByteArray> config;
        QByteArray expected;
        int serenaCalls;  // the server, and init for a missing configuration
    };
    const Case cases[] = {
        {"switched on", QByteArray("language_backend: LSP\nweb_dashboard: true\nweb_dashboard_open_on_launch: true\n"),
         "language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n", 1},
        {"missing", std::nullopt, "language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(serenaConfig());
        if (c.config) {
            test::writeAll(serenaConfig(), *c.config);
        }
        const qsizetype before = peers.calls("serena").size();
        auto supervisor = makeSupervisor();
        test::runTask(supervisor->start(project()));
        EXPECT_EQ(supervisor->runtimeOf(project().id()).serenaState(), ManagedProcessState::running);
        EXPECT_EQ(test::readAll(serenaConfig()), c.expected);
        EXPECT_EQ(peers.calls("serena").size() - before, c.serenaCalls);
        EXPECT_TRUE(log("SERENA", "Serena's web dashboard").isEmpty());
        test::runTask(supervisor->stop(project()));
        EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
    }
}

TEST_F(ProcessSupervisorLiveTest, StopEndsSerenaTogetherWithItsChildren) {
    // A Serena that starts a child and a grandchild; stop ends the tree.
    peers.script("serena", "start-mcp-server", Json{{"spawnChild", Json{{"grandchild", true}}}});
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const qint64 serenaPid = *supervisor->runtimeOf(live.id()).serenaPid();
    const auto serenaPidHeld = peers.hold(serenaPid);
    ASSERT_TRUE(serenaPidHeld);
    ASSERT_TRUE(test::waitUntil([&] { return peers.descendantsOf(serenaPid).size() == 2; }));
    std::vector<std::unique_ptr<test::HeldProcess>> tree;
    for (const qint64 pid : peers.descendantsOf(serenaPid)) {
        tree.push_back(peers.hold(pid));
        ASSERT_TRUE(tree.back()) << pid;
    }
    test::runTask(supervisor->stop(live));
    EXPECT_EQ(supervisor->runtimeOf(live.id()).lastMessage(), "Stopped by user");
    EXPECT_TRUE(test::waitUntil([&] {
        return gone(serenaPidHeld) &&
               std::all_of(tree.begin(), tree.end(), [](const std::unique_ptr<test::HeldProcess> &p) { return gone(p); });
    }));
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
}

TEST_F(ProcessSupervisorLiveTest, WhateverSerenaPrintsItServesOnAndItsLogStaysBoundedWholeAndInOrder) {
    std::string flood; // 64 KB of 1 KB lines: every 8 ms, about 8 MB a second
    for (int i = 0; i < 64; ++i) {
        flood += std::string(1000, 'a') + "\n";
    }
    std::string yes; // short lines, as fast as they are read
    for (int i = 0; i < 4096; ++i) {
        yes += "y\n";
    }
    static const QRegularExpression tooFast("^Serena printed [1-9][0-9]* lines too fast to log; they were left out$");
    const QString cut = QString(LineSplitter::defaultLineLimit, u'x') + QString::fromUtf8(LineSplitter::cutMark);
    struct Case {
        const char *label;
        Json script;
        bool endless;
    };
    const Case cases[] = {
        {"a flood of lines on standard output", Json{{"repeatStdout", flood}, {"repeatIntervalMs", 8}}, false},
        {"a flood of lines on standard error", Json{{"repeatStderr", flood}, {"repeatIntervalMs", 8}}, false},
        {"short lines as fast as they are read", Json{{"repeatStdout", yes}}, false},
        {"one line that never ends", Json{{"repeatStdout", std::string(65536, 'x')}}, true},
    };
    static const QRegularExpression wellFormed(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(MANAGER|SERENA|SERENA-ERR|TUNNEL|HEALTH|RECOVERY|ERROR)\\] "
        "[^\\r]*\\r$");
    const ProjectProfile live = project();
    const QString logFile = store.getLogFile(live);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QFile::remove(logFile);
        peers.script("serena", "start-mcp-server", c.script);
        auto supervisor = makeSupervisor();
        QStringList published;
        QObject::connect(supervisor.get(), &ProcessSupervisor::events,
                         [&](const ProjectRuntimeEvent &event) { published << event.runtime().lastMessage(); });
        // Serena answers and the tunnel starts while it prints.
        test::runTask(supervisor->start(live));
        ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
            << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
        if (c.endless) {
            // Its head, given as soon as it passed the bound.
            ASSERT_TRUE(test::waitUntil([&] { return log("SERENA").contains(cut); }));
        } else {
            // What came past the log's share, counted.
            ASSERT_TRUE(test::waitUntil([&] { return !log("SERENA").filter(tooFast).isEmpty(); }));
        }
        test::runTask(supervisor->stop(live));
        ASSERT_TRUE(test::waitUntil([&] { return !published.isEmpty() && published.last() == "Stopped by user"; }));
        ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));

        const QByteArray written = test::readAll(logFile);
        EXPECT_LE(written.size(), RuntimeLog::rotateAtBytes);
        QList<QByteArray> lines = written.split('\n');
        ASSERT_TRUE(lines.takeLast().isEmpty());
        for (const QByteArray &line : lines) {
            ASSERT_TRUE(wellFormed.match(QString::fromUtf8(line)).hasMatch()) << line.left(80).toStdString();
        }
        // Every published message has its line, in order, among Serena's
        // (a tunnel's PID published alone repeats no line).
        const auto changes = [](QStringList messages) {
            messages.erase(std::unique(messages.begin(), messages.end()), messages.end());
            return messages;
        };
        EXPECT_EQ(changes(log("MANAGER")), changes(published));
        if (c.endless) {
            EXPECT_EQ(log("SERENA").count(cut), 1) << "the rest of the line was dropped as it came";
        }
    }
}

TEST_F(ProcessSupervisorLiveTest, WhatSerenaPrintsIsWrittenSafeToReadInATerminalAndNoLineIsLost) {
    // Escape sequences, a NUL and bytes that are not UTF-8: each line is
    // written, its control characters shown escaped, its stray bytes
    // replaced; nothing of it reaches a terminal that reads the log raw.
    const auto raw = [](const QByteArray &bytes) { return Json{{"base64", bytes.toBase64().toStdString()}}; };
    peers.script("serena", "start-mcp-server",
                 Json{{"lines", Json::array({raw("\x1b[2J\x1b[31mred\x1b[0m \x1b]0;title\x07"),
                                             raw(QByteArray("nul\0byte", 8)), raw("not \xff\xfe UTF-8 \xe2\x82"),
                                             Json{{"text", "tab\tkept"}}, Json{{"text", "last line"}}})}});
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !log("SERENA", "last line").isEmpty(); }));
    test::runTask(supervisor->stop(live));
    ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
    const QStringList printed = log("SERENA").filter(QRegularExpression("^(\\\\x1b|nul|not |tab|last)"));
    EXPECT_EQ(printed, (QStringList{"\\x1b[2J\\x1b[31mred\\x1b[0m \\x1b]0;title\\x07", "nul\\x00byte",
                                    QString::fromUtf8("not \xef\xbf\xbd\xef\xbf\xbd UTF-8 \xef\xbf\xbd\xef\xbf\xbd"), "tab\tkept",
                                    "last line"}));
    const QByteArray written = test::readAll(store.getLogFile(live));
    for (const char control : {'\0', '\x1b', '\x07'}) {
        EXPECT_FALSE(written.contains(control)) << int(control);
    }
}

TEST_F(ProcessSupervisorLiveTest, TheSupervisorsLinesOutlastSerenasFloodAcrossARestart) {
    // Serena floods its output; the project is restarted while it does, and
    // the flood goes on until the log has moved on twice since: the log
    // still tells the restart, as published.
    std::string flood; // 64 KB of 1 KB lines every 8 ms: past the log's share
    for (int i = 0; i < 64; ++i) {
        flood += std::string(1000, 'a') + "\n";
    }
    peers.script("serena", "start-mcp-server", Json{{"repeatStdout", flood}, {"repeatIntervalMs", 8}});
    const ProjectProfile live = project();
    const QString logFile = store.getLogFile(live);
    auto supervisor = makeSupervisor();
    QStringList published;
    QObject::connect(supervisor.get(), &ProcessSupervisor::events,
                     [&](const ProjectRuntimeEvent &event) { published << event.runtime().lastMessage(); });
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    test::runTask(supervisor->restart(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return !published.isEmpty() && published.last().startsWith("Running"); }));
    const QStringList restart = published.mid(published.indexOf("Restarting"));
    ASSERT_FALSE(restart.isEmpty());
    // The log moves on as the flood fills it (about 1 MiB a second).
    const auto inode = [&] {
        struct stat info {};
        return ::stat(QFile::encodeName(logFile).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    int movedOn = 0;
    ino_t current = inode();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ino_t now = inode();
            if (now != 0 && now != current) {
                current = now;
                ++movedOn;
            }
            return movedOn >= 2;
        },
        120s));
    const QStringList managers = log("MANAGER");
    for (const QString &message : restart) {
        EXPECT_TRUE(managers.contains(message)) << message.toStdString();
    }
    EXPECT_LE(QFileInfo(logFile).size(), RuntimeLog::rotateAtBytes);
    EXPECT_LE(QFileInfo(RuntimeLog::olderPath(logFile)).size(), RuntimeLog::rotateAtBytes);
    test::runTask(supervisor->stop(live));
    ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
}

TEST_F(ProcessSupervisorLiveTest, ALogsFolderThatIsALinkOutOfTheDataFolderIsLeftAsItIsThroughAStartAndStop) {
    // The data folder's logs folder made a link to a folder of the user's:
    // the project's start and stop neither change that folder's mode nor cut,
    // replace or add to its files.
    const ProjectProfile live = project();
    const QString logs = QFileInfo(store.getLogFile(live)).absolutePath();
    const QString outside = appData.filePath("users-own-folder");
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_EQ(::chmod(QFile::encodeName(outside).constData(), 0755), 0);
    const QString name = QFileInfo(store.getLogFile(live)).fileName();
    const QByteArray large = QByteArray("the user's own line\n").repeated(int(RuntimeLog::rotateAtBytes / 20 + 100));
    test::writeAll(outside + "/" + name, large);
    test::writeAll(outside + "/" + name + ".1", "older\n");
    QDir(logs).removeRecursively();
    ASSERT_TRUE(QFile::link(outside, logs));
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    test::runTask(supervisor->stop(live));
    ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
    EXPECT_TRUE(QFileInfo(logs).isSymLink());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(outside).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_EQ(QDir(outside).entryList(QDir::Files), (QStringList{name, name + ".1"}));
    EXPECT_TRUE(test::readAll(outside + "/" + name) == large);
    EXPECT_EQ(test::readAll(outside + "/" + name + ".1"), QByteArray("older\n"));
}

TEST_F(ProcessSupervisorLiveTest, ARenamedProjectWritesOnInTheLogOfItsNewName) {
    // Serena prints a few hundred lines at each start: the log's name is
    // made once for each name of the project, not for each line.
    constexpr int kLines = 300;
    Json lines = Json::array();
    for (int i = 1; i <= kLines; ++i) {
        lines.push_back(Json{{"text", "INFO step " + std::to_string(i)}, {"stream", i % 2 == 0 ? "stderr" : "stdout"}});
    }
    peers.script("serena", "start-mcp-server", Json{{"lines", lines}});
    const ProjectProfile live = project();
    ProjectProfileData d = live.data();
    d.name = "Shop renamed";
    const ProjectProfile renamed(d);
    const QString liveLog = store.getLogFile(live);
    const QString renamedLog = store.getLogFile(renamed);
    ASSERT_NE(renamedLog, liveLog);
    const auto runUnder = [&](ProcessSupervisor &supervisor, const ProjectProfile &named, const QString &logFile) {
        const quint64 namedBefore = store.logFilesNamed();
        test::runTask(supervisor.start(named));
        ASSERT_EQ(supervisor.runtimeOf(named.id()).tunnelState(), ManagedProcessState::running)
            << supervisor.runtimeOf(named.id()).lastMessage().toStdString();
        const QString last = "INFO step " + QString::number(kLines);
        ASSERT_TRUE(test::waitUntil([&] {
            return !test::runtimeLogLines(logFile, "SERENA", last).isEmpty() ||
                   !test::runtimeLogLines(logFile, "SERENA-ERR", last).isEmpty();
        }));
        test::runTask(supervisor.stop(named));
        ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
        EXPECT_GE(test::runtimeLogLines(logFile, "SERENA", "INFO step ").size() +
                      test::runtimeLogLines(logFile, "SERENA-ERR", "INFO step ").size(),
                  kLines);
        EXPECT_EQ(store.logFilesNamed() - namedBefore, 1u) << "the log's name made again for each line";
    };
    auto supervisor = makeSupervisor();
    runUnder(*supervisor, live, liveLog);
    const QStringList before = test::runtimeLogLines(liveLog);
    ASSERT_FALSE(before.filter("Stopped by user").isEmpty());
    // Started again under its new name.
    runUnder(*supervisor, renamed, renamedLog);
    EXPECT_EQ(test::runtimeLogLines(liveLog), before);
    EXPECT_FALSE(test::runtimeLogLines(renamedLog, "MANAGER", "Stopped by user").isEmpty());
}

TEST_F(ProcessSupervisorLiveTest, TunnelOutputInHealthNotesNeverCarriesTheKey) {
    // The control-plane probe fails with output that quotes the project's key.
    peers.script("tunnel-client", "health",
                 Json{{"exitCode", 1}, {"stdout", ("control plane rejected api key " + secret).toStdString()}});
    const ProjectProfile live = project();
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    // Clocked time holds while a real process still has to act: until Serena
    // listens (the endpoint wait would run out before it could start), while
    // a one-shot tunnel-client command runs (its time-out is clocked), and
    // while a request to a real peer waits for its answer (its step limits
    // are clocked too).
    const auto noRequestWaits = [&] { return ProcessSupervisorTestAccess::httpRequestsInFlight(*supervisor) == 0; };
    test::runOnClock(*clock, supervisor->start(live), 50ms,
                     [&] { return test::waitForListening(serenaPort, 1ms) && noRequestWaits(); });
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    // The tunnel is a real program that has to start.
    ASSERT_TRUE(test::waitForListening(adminPort, 30s));
    clock->advance(20s); // past the start grace: readiness, then the control plane
    test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms,
                     checkCaughtUp(*supervisor, *supervisor->runtimeOf(live.id()).serenaPid(),
                                   *supervisor->runtimeOf(live.id()).tunnelPid()));
    const QStringList degraded = log("HEALTH", "Control-plane probe degraded (1)");
    ASSERT_EQ(degraded.size(), 1) << log("HEALTH").join("\n").toStdString();
    EXPECT_TRUE(degraded.front().endsWith("control plane rejected api key " + CredentialService::previewSecret(secret)))
        << degraded.front().toStdString();
    EXPECT_FALSE(test::readAll(store.getLogFile(live)).contains(secret.toUtf8()));
    stopOnClock(*clock, *supervisor, live);
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
}

TEST_F(ProcessSupervisorLiveTest, ATunnelOfTheSameProfileNameFromAnotherFolderIsNeverAdoptedNorEnded) {
    // Another setup runs the same profile name from a profile folder of its own.
    const QString otherFolder = appData.filePath("other-profiles");
    const int otherPort = test::freeLoopbackPort();
    const QString ours = QString::fromUtf8(test::readAll(peers.profilesDirectory() + "/" + profileName + ".yaml"));
    QString theirs = ours;
    theirs.replace(QString("127.0.0.1:%1").arg(adminPort), QString("127.0.0.1:%1").arg(otherPort));
    QDir().mkpath(otherFolder);
    test::writeAll(otherFolder + "/" + profileName + ".yaml", theirs.toUtf8());
    test::FakeStartOptions options;
    options.environment.insert("TUNNEL_CLIENT_PROFILE_DIR", otherFolder);
    const qint64 foreign = peers.startTunnel(profileName, otherPort, options);
    const auto foreignHeld = peers.hold(foreign);
    ASSERT_TRUE(foreignHeld);
    ASSERT_GT(foreign, 0);

    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    ASSERT_TRUE(now.lastMessage().startsWith("Running - Tunnel PID ")) << now.lastMessage().toStdString();
    const qint64 first = *now.tunnelPid();
    const auto firstHeld = peers.hold(first);
    ASSERT_TRUE(firstHeld);
    EXPECT_NE(first, foreign);
    EXPECT_TRUE(!gone(foreignHeld));
    ASSERT_TRUE(test::waitForListening(adminPort));

    // Ours dies: the one found by its name is not re-adopted; ours comes back.
    ASSERT_TRUE(peers.signal(first, SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return gone(firstHeld); }));
    for (int i = 0; i < 3; ++i) {
        tick(*supervisor);
    }
    now = supervisor->runtimeOf(live.id());
    ASSERT_TRUE(now.lastMessage().startsWith("Tunnel recovered without restarting Serena")) << now.lastMessage().toStdString();
    const qint64 second = *now.tunnelPid();
    const auto secondHeld = peers.hold(second);
    ASSERT_TRUE(secondHeld);
    EXPECT_NE(second, foreign);
    EXPECT_FALSE(log("HEALTH", "tunnel-client PID " + QString::number(foreign)).isEmpty());
    EXPECT_TRUE(log("MANAGER", "Re-adopted").isEmpty());

    // Stop ends ours and leaves theirs running.
    test::runTask(supervisor->stop(live));
    EXPECT_EQ(supervisor->runtimeOf(live.id()).lastMessage(), "Stopped by user");
    EXPECT_TRUE(test::waitUntil([&] { return gone(secondHeld); }));
    EXPECT_TRUE(!gone(foreignHeld));
}

TEST_F(ProcessSupervisorLiveTest, AProfileTunnelClientRefusesIsAFailedStartWithItsReasonAndBacksOff) {
    const QString path = peers.profilesDirectory() + "/" + profileName + ".yaml";
    const QString good = QString::fromUtf8(test::readAll(path));
    const struct {
        const char *what;
        QString added;
        QString reason;
    } cases[] = {
        {"an unsupported version", "config_version: 2\n",
         "tunnel-client exited during start: configure tunnel-client: unsupported config_version 2 (this "
         "tunnel-client reads version 1)"},
        // The strict decoder names the field on a line of its own.
        {"an unknown field", "bogus_key: 1\n",
         QString("tunnel-client exited during start: configure tunnel-client: load profile: yaml: unmarshal errors: "
                 "line %1: field bogus_key not found in type config.Profile")
             .arg(good.count('\n') + 1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peers.writeProfile(profileName, good + c.added);
        const int runsBefore = tunnelRuns();
        const ProjectProfile live = project();
        auto supervisor = makeSupervisor();
        test::runTask(supervisor->start(live));
        if (supervisor->runtimeOf(live.id()).tunnelState() != ManagedProcessState::failed) {
            // A loaded machine: it exited after the first look, the monitor sees it.
            ASSERT_TRUE(test::waitUntil([&] { return tunnelRuns() == runsBefore + 1 && peers.runningPids().size() == 1; }));
            tick(*supervisor);
        }
        const ProjectRuntime now = supervisor->runtimeOf(live.id());
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
        EXPECT_EQ(now.lastMessage(), c.reason);
        EXPECT_FALSE(now.tunnelPid().has_value());
        EXPECT_TRUE(log("ERROR").contains(c.reason)) << log("ERROR").join("\n").toStdString();
        EXPECT_EQ(ProcessSupervisorTestAccess::session(*supervisor, live.id()).recoveryFailures, 1);
        EXPECT_EQ(log("RECOVERY", "Recovery attempt failed; backing off 15s before retry (1 consecutive failure(s)): " +
                                      c.reason)
                      .size(),
                  1);

        // Within the back-off nothing is launched again, the count stays,
        // and the reason is still shown, with the time of the next restart.
        tick(*supervisor);
        EXPECT_EQ(tunnelRuns(), runsBefore + 1);
        EXPECT_EQ(ProcessSupervisorTestAccess::session(*supervisor, live.id()).recoveryFailures, 1);
        const QString shown = supervisor->runtimeOf(live.id()).lastMessage();
        EXPECT_TRUE(shown.startsWith("next restart in ") && shown.endsWith(" s · " + c.reason)) << shown.toStdString();
        test::runTask(supervisor->stop(live));
    }
}

TEST_F(ProcessSupervisorLiveTest, ATunnelThatHasBeenReadyRidesOutAReconnectOrAPauseLongAfterItsLaunch) {
    // The released tunnel-client: its /readyz answers 503 "control plane
    // reconnecting" for a while (/healthz live), or the daemon is paused
    // (SIGSTOP) and answers nothing. Both long after the launch: held by the
    // readiness and liveness rules, never restarted.
    const struct {
        const char *what;
        bool pause;
    } cases[] = {{"control plane reconnecting", false}, {"paused", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Its answers are read again at every request.
        peers.script("tunnel-client", "run", Json::object(), profileName);
        auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
        auto supervisor =
            std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
        const ProjectProfile live = project();
        const int runsBefore = tunnelRuns();
        // The start's clocked waits pass only as fast as the real peers come up.
        test::runOnClock(*clock, supervisor->start(live), 50ms, peersCaughtUp(*supervisor, true, 200));
        ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
            << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
        const qint64 tunnel = *supervisor->runtimeOf(live.id()).tunnelPid();
        const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
        const auto check = [&] {
            clock->advance(ProcessSupervisor::_monitorInterval);
            test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms,
                             checkCaughtUp(*supervisor, serena, tunnel));
        };
        // Ready all along, for well over a minute.
        for (int i = 0; i < 18; ++i) {
            check();
        }
        ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running);

        int notReadyChecks = 0;
        if (c.pause) {
            holdPaused(tunnel);
            for (int i = 0; i < 6; ++i) { // 30 s
                check();
            }
            notReadyChecks = 6;
            letGo(tunnel);
        } else {
            // 503 "control plane reconnecting" for 10 s, as the released client answers then.
            peers.script("tunnel-client", "run",
                         Json{{"endpoints", Json{{"/readyz", Json{{"status", 503}, {"body", "control plane reconnecting"}}}}}},
                         profileName);
            ASSERT_EQ(readyzStatus(adminPort), 503);
            for (int i = 0; i < 2; ++i) {
                check();
            }
            notReadyChecks = 2;
            peers.script("tunnel-client", "run", Json::object(), profileName);
        }
        ASSERT_GE(notReadyChecks, 2);
        ASSERT_TRUE(test::waitUntil([&] { return readyzStatus(adminPort) == 200; }, 10s));
        check();

        const ProjectRuntime now = supervisor->runtimeOf(live.id());
        EXPECT_EQ(tunnelRuns(), runsBefore + 1) << "restarted";
        EXPECT_EQ(now.tunnelPid(), tunnel);
        EXPECT_EQ(now.restartCount(), 0);
        EXPECT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
        EXPECT_EQ(ProcessSupervisorTestAccess::session(*supervisor, live.id()).recoveryFailures, 0);
        EXPECT_TRUE(log("RECOVERY").isEmpty()) << log("RECOVERY").join("\n").toStdString();
        EXPECT_FALSE(log("HEALTH", "Local tunnel readiness degraded (1/6): ").isEmpty());
        if (!c.pause) {
            EXPECT_FALSE(log("MANAGER", "Tunnel not ready: control plane reconnecting").isEmpty());
        }
        stopOnClock(*clock, *supervisor, live);
        ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
        QFile::remove(store.getLogFile(live));
    }
}

TEST_F(ProcessSupervisorLiveTest, ATunnelThatStartedBeforeSerenaAnsweredIsRestartedOnceNotReady) {
    // Serena is slow to listen, and the project does not wait for its
    // endpoint: the tunnel's OAuth discovery at start-up finds nothing.
    // Serena listens only once the test lets it, after that discovery.
    const QString serenaMayListen = appData.filePath("serena-may-listen");
    peers.script("serena", "start-mcp-server", Json{{"waitForFile", serenaMayListen.toStdString()}});
    ProjectProfileData d = project().data();
    d.serenaMcpUrl = "";
    const ProjectProfile live(d);
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    test::runOnClock(*clock, supervisor->start(live), 50ms, peersCaughtUp(*supervisor, false, 0));
    // Not ready is not running: the start leaves it starting, with why.
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::starting)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    EXPECT_TRUE(supervisor->runtimeOf(live.id()).lastMessage().startsWith("Tunnel not ready: oauth discovery failed"))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const qint64 first = *supervisor->runtimeOf(live.id()).tunnelPid();
    const auto firstHeld = peers.hold(first);
    ASSERT_TRUE(firstHeld);
    ASSERT_TRUE(test::waitForListening(adminPort));
    test::writeAll(serenaMayListen, "go");
    ASSERT_TRUE(test::waitForListening(serenaPort, 15s));

    // Past the start grace: not ready for good, so the tunnel alone is restarted.
    clock->advance(20s);
    test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms, peersCaughtUp(*supervisor, true, 0));
    const QString notReady = QString("Tunnel not ready: oauth discovery failed: fetch protected resource metadata: "
                                     "dial tcp 127.0.0.1:%1: connect: connection refused")
                                 .arg(serenaPort);
    // Shown by the start, and still named by the restart it asked for.
    EXPECT_EQ(log("MANAGER", notReady).size(), 2) << log("MANAGER").join("\n").toStdString();
    EXPECT_EQ(log("MANAGER", notReady + "; restarting tunnel only (attempt 1)").size(), 1);
    EXPECT_EQ(log("RECOVERY", "Tunnel stayed not ready (oauth discovery failed").size(), 1);
    EXPECT_EQ(log("RECOVERY", "Recovery attempt failed; backing off 15s before retry (1 consecutive failure(s)): "
                              "Tunnel not ready: oauth discovery failed")
                  .size(),
              1);
    // Restarted: the new tunnel is "starting" until its /readyz answers.
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_TRUE(now.tunnelPid().has_value()) << now.lastMessage().toStdString();
    EXPECT_NE(now.tunnelState(), ManagedProcessState::failed) << now.lastMessage().toStdString();
    const qint64 second = *now.tunnelPid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(gone(firstHeld));

    // The new tunnel found Serena: ready, and left alone.
    ASSERT_TRUE(test::waitUntil([&] { return readyzStatus(adminPort) == 200; }, 15s));
    clock->advance(20s);
    test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms, peersCaughtUp(*supervisor, true, 200));
    now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    EXPECT_EQ(now.tunnelPid(), second);
    EXPECT_EQ(tunnelRuns(), 2);
    stopOnClock(*clock, *supervisor, live);
}

TEST_F(ProcessSupervisorLiveTest, AnotherProgramOnSerenasPortFailsTheStartAndIsLeftAlone) {
    // An ordinary HTTP server (here the admin server of an unrelated tunnel
    // profile) holds Serena's port.
    const QString other = profileName + "-other";
    peers.writeProfile(other, serenaPort);
    const qint64 holder = peers.startTunnel(other, serenaPort);
    const auto holderHeld = peers.hold(holder);
    ASSERT_TRUE(holderHeld);
    ASSERT_GT(holder, 0);

    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), QString("Port %1 is held by tunnel-client (PID %2), which is not this project's Serena.")
                                     .arg(serenaPort)
                                     .arg(holder));
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    EXPECT_FALSE(now.serenaPid().has_value());
    EXPECT_TRUE(peers.calls("serena").isEmpty());
    EXPECT_EQ(tunnelRuns(), 1);
    EXPECT_TRUE(!gone(holderHeld));
}

// Another project's Serena (another folder, another Serena home) on the
// project's Serena port: it answers just as the project's own would.
class ForeignSerenaOnThePortTest : public ProcessSupervisorLiveTest {
protected:
    ForeignSerenaOnThePortTest() { QDir().mkpath(otherFolder()); }
    QString otherFolder() const { return appData.filePath("projects/other"); }
    // Starts it on the port and waits until it listens; gives its pid.
    qint64 startStranger() {
        test::FakeStartOptions options;
        options.workingDirectory = otherFolder();
        options.environment.insert("SERENA_HOME", appData.filePath("other-serena-home"));
        const qint64 pid = peers.start("serena",
                                       {"start-mcp-server", "--transport", "streamable-http", "--port",
                                        QString::number(serenaPort), "--project", otherFolder()},
                                       options);
        EXPECT_TRUE(test::waitForListening(serenaPort, 15s));
        return pid;
    }
    QString refusal(qint64 stranger) const {
        return QString("Port %1 is held by serena (PID %2), which is not this project's Serena.")
            .arg(serenaPort)
            .arg(stranger);
    }
    // Requests our side made of the stranger's server.
    qsizetype requestsTo(qint64 stranger) const {
        const QList<test::FakeRequest> all = peers.requests();
        return std::count_if(all.cbegin(), all.cend(), [&](const test::FakeRequest &r) { return r.pid == stranger; });
    }
    qsizetype serenaStarts() const {
        const QList<test::FakeCall> calls = peers.calls("serena");
        return std::count_if(calls.cbegin(), calls.cend(),
                             [](const test::FakeCall &c) { return c.argv.value(0) == "start-mcp-server"; });
    }
};

TEST_F(ForeignSerenaOnThePortTest, AtTheStartItIsRefusedByNameNeverAskedAnythingAndLeftAlone) {
    const qint64 stranger = startStranger();
    const auto strangerHeld = peers.hold(stranger);
    ASSERT_TRUE(strangerHeld);

    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), refusal(stranger));
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    EXPECT_FALSE(now.serenaPid().has_value());
    EXPECT_FALSE(now.hasActiveProcess());
    EXPECT_EQ(tunnelRuns(), 0);
    EXPECT_EQ(serenaStarts(), 1) << "only the stranger's own start";
    EXPECT_EQ(log("ERROR"), QStringList{refusal(stranger)});

    // The monitor does not take it for the project's Serena either.
    tick(*supervisor);
    now = supervisor->runtimeOf(live.id());
    EXPECT_FALSE(now.hasActiveProcess()) << now.lastMessage().toStdString();
    EXPECT_EQ(tunnelRuns(), 0);
    EXPECT_TRUE(log("SERENA", "Adopted persistent Serena endpoint").isEmpty());
    // Not even asked whether it answers as Serena does.
    EXPECT_EQ(requestsTo(stranger), 0);
    EXPECT_FALSE(gone(strangerHeld));
    EXPECT_TRUE(peers.calls("serena", "signal").isEmpty());
}

TEST_F(ForeignSerenaOnThePortTest, TakingThePortAfterOurSerenaCrashedItIsNeverTakenForItAndTheTunnelGoes) {
    const ProjectProfile live = project();
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    test::runOnClock(*clock, supervisor->start(live), 50ms, peersCaughtUp(*supervisor, true, 0));
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_EQ(now.serenaState(), ManagedProcessState::running) << now.lastMessage().toStdString();
    ASSERT_TRUE(now.serenaPid() && now.tunnelPid()) << now.lastMessage().toStdString();
    const qint64 ours = *now.serenaPid();
    const qint64 tunnel = *now.tunnelPid();
    const auto tunnelHeld = peers.hold(tunnel);
    ASSERT_TRUE(tunnelHeld);

    // Our Serena crashes; before the recovery it asked for can run (its
    // short wait is on the held clock), the stranger takes the port.
    ASSERT_TRUE(peers.signal(ours, SIGKILL));
    ASSERT_TRUE(test::waitUntil(
        [&] { return supervisor->runtimeOf(live.id()).lastMessage() == QString("Serena exited (%1)").arg(-SIGKILL); }));
    const qint64 stranger = startStranger();
    const auto strangerHeld = peers.hold(stranger);
    ASSERT_TRUE(strangerHeld);

    // Clocked time moves on only while no request to a peer waits and no
    // one-shot command of ours runs (the tunnel is ours while it runs).
    const auto caughtUp = [&] {
        if (ProcessSupervisorTestAccess::httpRequestsInFlight(*supervisor) != 0) {
            return false;
        }
        const QList<qint64> children = test::childProcessIds();
        return std::all_of(children.cbegin(), children.cend(),
                           [&](qint64 pid) { return pid == stranger || pid == tunnel; });
    };
    ASSERT_TRUE(test::driveUntil(
        *clock, [&] { return supervisor->runtimeOf(live.id()).lastMessage() == refusal(stranger); }, 50ms, 20s,
        caughtUp))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString() << "\n"
        << test::readAll(store.getLogFile(live)).toStdString();
    now = supervisor->runtimeOf(live.id());
    EXPECT_FALSE(now.hasActiveProcess());
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    // No tunnel is kept or started against it.
    EXPECT_TRUE(test::waitUntil([&] { return gone(tunnelHeld); }));
    EXPECT_EQ(tunnelRuns(), 1);
    EXPECT_EQ(serenaStarts(), 2) << "ours and the stranger's";

    // A later check still finds the project down; the stranger runs on.
    clock->advance(6s);
    test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms, caughtUp);
    now = supervisor->runtimeOf(live.id());
    EXPECT_FALSE(now.hasActiveProcess()) << now.lastMessage().toStdString();
    EXPECT_EQ(tunnelRuns(), 1);
    EXPECT_TRUE(log("SERENA", "Adopted persistent Serena endpoint").isEmpty());
    EXPECT_FALSE(gone(strangerHeld));
    EXPECT_TRUE(peers.calls("serena", "signal").isEmpty());
    test::runOnClock(*clock, supervisor->stop(live), 50ms, caughtUp);
    EXPECT_FALSE(gone(strangerHeld));
}

TEST_F(ProcessSupervisorLiveTest, APlainProgramOnSerenasPortIsRefusedByNameWithoutBeingAskedAnything) {
    // A program that accepts connections and never answers (this test).
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, static_cast<quint16>(serenaPort)));
    int connections = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection()) {
            ++connections;
            socket->setParent(&silent);
        }
    });
    const QString self = QString::fromUtf8(test::readAll("/proc/self/comm")).trimmed();

    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), QString("Port %1 is held by %2 (PID %3), which is not this project's Serena.")
                                     .arg(serenaPort)
                                     .arg(self)
                                     .arg(QCoreApplication::applicationPid()));
    EXPECT_FALSE(now.hasActiveProcess());
    EXPECT_TRUE(peers.calls("serena").isEmpty());
    EXPECT_EQ(tunnelRuns(), 0);
    // Refused from what the system shows of it: no probe waited for an
    // answer that never comes.
    QCoreApplication::processEvents();
    EXPECT_EQ(connections, 0);
}

TEST_F(ProcessSupervisorLiveTest, SerenaThatExitsWhileTheStartWaitsForItsEndpointEndsTheWaitWithItsExit) {
    // The first Serena listens but drops every request, and ends with code 3
    // a moment later; the next one is an ordinary Serena.
    peers.script("serena", "start-mcp-server",
                 Json{{"sequence", Json::array({Json{{"endpoints", Json{{"*", Json{{"close", true}}}}},
                                                     {"exitAfterMs", 400},
                                                     {"exitCode", 3}},
                                                Json::object()})}});
    const ProjectProfile live = project();
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    const qint64 begin = clock->monotonicMs();
    // The clock runs through the first 2 s of the wait (eight of its 30
    // probes), then holds until the child has exited.
    test::runOnClock(*clock, supervisor->start(live), 50ms, [&] {
        return clock->monotonicMs() - begin < 2000 || !log("SERENA", "[process exited with code 3]").isEmpty();
    });
    EXPECT_LT(clock->monotonicMs() - begin, 2000 + ProcessSupervisor::_endpointRetryPause.count())
        << "the wait went on probing a Serena that had exited";
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), "Serena exited (3)");
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::failed);
    EXPECT_FALSE(now.serenaPid().has_value());
    EXPECT_EQ(tunnelRuns(), 0);
    EXPECT_EQ(log("ERROR"), QStringList{"Serena exited (3)"});
    EXPECT_EQ(log("SERENA", "[process exited with code 3]").size(), 1);

    // The exit asked for a recovery: a second later the project is started
    // again, with the next Serena.
    const auto recovering = [&] { return !log("MANAGER", "Serena confirmed unavailable").isEmpty(); };
    const auto noRequestWaits = [&] { return ProcessSupervisorTestAccess::httpRequestsInFlight(*supervisor) == 0; };
    ASSERT_TRUE(test::driveUntil(
        *clock, [&] { return supervisor->runtimeOf(live.id()).lastMessage().startsWith("Running - "); }, 50ms, 30s,
        [&] { return !recovering() || (test::waitForListening(serenaPort, 1ms) && noRequestWaits()); }))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    EXPECT_EQ(log("MANAGER", "Serena confirmed unavailable; restarting project runtime (attempt 1)").size(), 1);
    EXPECT_EQ(peers.calls("serena").size(), 2);
    stopOnClock(*clock, *supervisor, live);
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
}

namespace {

QCoro::Task<bool> ended(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return true;
}

} // namespace

// Serena exits while a start is under way, at the moment a real peer makes
// the start wait: the start decision (the project already runs), the
// adoption of a running tunnel, and the reuse of a running Serena. In none of
// them may a later "running" cover the exit.
class SerenaExitDuringAStartTest : public ProcessSupervisorLiveTest {
protected:
    SerenaExitDuringAStartTest() {
        // The tunnel reads its script again at every request.
        peers.script("tunnel-client", "run", Json::object());
    }

    // A start of the project brings Serena up and fails before the tunnel:
    // its runtime key cannot be read.
    ProjectProfile withUnreadableKey() const {
        ProjectProfileData d = project().data();
        d.runtimeCredentialId = "no-such-credential";
        return ProjectProfile(d);
    }
    bool noRequestWaits() const { return ProcessSupervisorTestAccess::httpRequestsInFlight(*supervisor) == 0; }
    // Runs a start while a fresh Serena has to come up: clocked time holds
    // until it listens, until a tunnel the start launched listens, and
    // while a request to a real peer waits.
    void startOnClock(const ProjectProfile &live) {
        const std::optional<qint64> tunnelBefore = supervisor->runtimeOf(live.id()).tunnelPid();
        test::runOnClock(*clock, supervisor->start(live), 50ms, [&] {
            const std::optional<qint64> tunnel = supervisor->runtimeOf(live.id()).tunnelPid();
            const bool tunnelUp = !tunnel || tunnel == tunnelBefore || test::waitForListening(adminPort, 1ms);
            return test::waitForListening(serenaPort, 1ms) && tunnelUp && noRequestWaits();
        });
    }
    // Runs a start and kills our Serena the moment `when` first holds.
    // Clocked time holds until the exit has been seen, and then for as long
    // as `mayGoOn` says so; a peer's answer held on `exitSeenGate` comes
    // once the exit has been seen.
    void startKillingSerenaWhen(const ProjectProfile &live, const std::function<bool()> &when,
                                const std::function<bool()> &mayGoOn) {
        const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
        test::PendingTask<bool> run(ended(supervisor->start(live)));
        bool killed = false;
        bool exitSeen = false;
        ASSERT_TRUE(test::driveUntil(
            *clock,
            [&] {
                if (!killed && when()) {
                    EXPECT_TRUE(peers.signal(serena, SIGKILL));
                    killed = true;
                }
                // Seen once the session no longer holds that child.
                exitSeen = exitSeen || (killed && ProcessSupervisorTestAccess::session(*supervisor, live.id())
                                                          .serenaChildPid != serena);
                if (exitSeen && !QFileInfo::exists(exitSeenGate)) {
                    test::writeAll(exitSeenGate, "seen"); // a peer held until now answers
                }
                return run.done();
            },
            50ms, 60s, [&] { return exitSeen && mayGoOn(); }))
            << test::runtimeLogLines(store.getLogFile(live)).join("\n").toStdString();
        ASSERT_TRUE(killed);
        run.result();
    }
    // A fresh Serena listens, a tunnel the session launched listens too, and
    // no request waits: a restarted project may go on. (A tunnel runs in a
    // session of its own, and on a busy machine may wait long for a
    // processor: its readiness is clocked.)
    std::function<bool()> freshSerenaUp() {
        return [this] {
            const bool tunnelUp = !ProcessSupervisorTestAccess::session(*supervisor, project().id()).launchedTunnelPid ||
                                  test::waitForListening(adminPort, 1ms);
            return test::waitForListening(serenaPort, 1ms) && tunnelUp && noRequestWaits() &&
                   !test::childStillForking();
        };
    }
    int tunnelRequests() const {
        int count = 0;
        for (const test::FakeRequest &request : peers.requests()) {
            count += request.role == "tunnel-client" ? 1 : 0;
        }
        return count;
    }
    int callsOf(const QString &command) const {
        int count = 0;
        for (const test::FakeCall &call : peers.calls("tunnel-client")) {
            count += call.argv.join(' ').startsWith(command) ? 1 : 0;
        }
        return count;
    }
    // A peer's answer that a test holds until Serena's exit has been seen.
    const QString exitSeenGate = appData.filePath("serena-exit-seen");
    // The manager lines written since the given count of them.
    QStringList managerSince(qsizetype from) const { return log("MANAGER").mid(from); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    std::unique_ptr<ProcessSupervisor> supervisor =
        std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
};

TEST_F(SerenaExitDuringAStartTest, WhileTheStartChecksTheRunningProjectItIsStartedAfreshNotAlreadyRunning) {
    const ProjectProfile live = project();
    startOnClock(live);
    ASSERT_TRUE(supervisor->runtimeOf(live.id()).lastMessage().startsWith("Running - "))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const qint64 firstSerena = *supervisor->runtimeOf(live.id()).serenaPid();
    const qint64 firstTunnel = *supervisor->runtimeOf(live.id()).tunnelPid();
    const auto firstTunnelHeld = peers.hold(firstTunnel);
    ASSERT_TRUE(firstTunnelHeld);
    ASSERT_TRUE(test::waitForListening(adminPort));

    // Past the tunnel's start grace and Serena's trusted answer, the check
    // asks both; the tunnel's answer is held, and Serena ends meanwhile.
    clock->advance(21s);
    peers.script("tunnel-client", "run",
                 Json{{"endpoints", Json{{"/readyz", Json{{"waitForFile", exitSeenGate.toStdString()}}},
                                         {"/healthz", Json{{"waitForFile", exitSeenGate.toStdString()}}}}}});
    const int requestsBefore = tunnelRequests();
    const qsizetype linesBefore = log("MANAGER").size();
    startKillingSerenaWhen(
        live,
        [&] {
            if (tunnelRequests() > requestsBefore) {
                peers.script("tunnel-client", "run", Json::object()); // later requests answer at once
                return true;
            }
            return false;
        },
        freshSerenaUp());

    const QStringList lines = managerSince(linesBefore);
    EXPECT_FALSE(lines.contains("Already running")) << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains(QString("Serena exited (%1)").arg(-SIGKILL))) << lines.join("\n").toStdString();
    // Serena down: the start stopped the tunnel and started both again.
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_TRUE(now.lastMessage().startsWith("Running - Tunnel PID ")) << now.lastMessage().toStdString();
    EXPECT_NE(now.serenaPid(), firstSerena);
    EXPECT_NE(now.tunnelPid(), firstTunnel);
    EXPECT_TRUE(test::waitUntil([&] { return gone(firstTunnelHeld); }));
    EXPECT_EQ(peers.calls("serena").size(), 2);
    stopOnClock(*clock, *supervisor, live);
}

TEST_F(SerenaExitDuringAStartTest, WhileARunningTunnelIsAdoptedNothingIsAdoptedAndTheProjectStartsAfresh) {
    // Serena runs, the tunnel did not start; then the profile's tunnel is
    // started by someone else and is ready.
    startOnClock(withUnreadableKey());
    ASSERT_EQ(supervisor->runtimeOf(project().id()).lastMessage(),
              "The selected runtime credential could not be read.");
    ASSERT_TRUE(supervisor->runtimeOf(project().id()).serenaPid().has_value());
    const qint64 outside = peers.startTunnel(profileName, adminPort);
    const auto outsideHeld = peers.hold(outside);
    ASSERT_TRUE(outsideHeld);
    ASSERT_GT(outside, 0);

    // The start lists the profiles to adopt that tunnel; the listing is
    // held, and Serena ends meanwhile.
    peers.script("tunnel-client", "profiles-list", Json{{"waitForFile", exitSeenGate.toStdString()}});
    const int listingsBefore = callsOf("profiles list");
    const qsizetype linesBefore = log("MANAGER").size();
    const ProjectProfile live = project();
    startKillingSerenaWhen(
        live,
        [&] {
            if (callsOf("profiles list") > listingsBefore) {
                peers.script("tunnel-client", "profiles-list", Json::object()); // later listings answer at once
                return true;
            }
            return false;
        },
        freshSerenaUp());

    const QStringList lines = managerSince(linesBefore);
    EXPECT_TRUE(std::none_of(lines.cbegin(), lines.cend(),
                             [](const QString &line) { return line.startsWith("Adopted existing tunnel profile"); }))
        << lines.join("\n").toStdString();
    EXPECT_TRUE(lines.contains(QString("Serena exited (%1)").arg(-SIGKILL))) << lines.join("\n").toStdString();
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    ASSERT_TRUE(now.lastMessage().startsWith("Running - Tunnel PID ")) << now.lastMessage().toStdString();
    EXPECT_NE(now.tunnelPid(), outside);
    EXPECT_TRUE(test::waitUntil([&] { return gone(outsideHeld); }));
    EXPECT_EQ(peers.calls("serena").size(), 2);
    stopOnClock(*clock, *supervisor, live);
}

TEST_F(SerenaExitDuringAStartTest, WhileARunningSerenaIsReusedItsExitStaysTheNewsAndARecoveryFollows) {
    startOnClock(withUnreadableKey());
    const qint64 reused = *supervisor->runtimeOf(project().id()).serenaPid();
    const qsizetype linesBefore = log("MANAGER").size();

    // The start reuses the running Serena and launches the tunnel; Serena
    // ends while the tunnel's start is being confirmed.
    const ProjectProfile live = project();
    startKillingSerenaWhen(live, [&] { return callsOf("run") > 0; }, [] { return true; });

    const QStringList lines = managerSince(linesBefore);
    EXPECT_TRUE(lines.contains("Using existing persistent Serena MCP · PID " + QString::number(reused)))
        << lines.join("\n").toStdString();
    EXPECT_TRUE(std::none_of(lines.cbegin(), lines.cend(),
                             [](const QString &line) { return line.startsWith("Running - "); }))
        << lines.join("\n").toStdString();
    ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), QString("Serena exited (%1)").arg(-SIGKILL));
    EXPECT_EQ(now.serenaState(), ManagedProcessState::failed);
    EXPECT_FALSE(now.serenaPid().has_value());
    EXPECT_EQ(now.tunnelState(), ManagedProcessState::running);
    ASSERT_TRUE(now.tunnelPid().has_value());
    const qint64 tunnel = *now.tunnelPid();
    const auto tunnelHeld = peers.hold(tunnel);
    ASSERT_TRUE(tunnelHeld);

    // Auto-restart: a second later the whole project starts again.
    const auto recovering = [&] { return !log("MANAGER", "Serena confirmed unavailable").isEmpty(); };
    ASSERT_TRUE(test::driveUntil(
        *clock, [&] { return supervisor->runtimeOf(live.id()).lastMessage().startsWith("Running - "); }, 50ms, 60s,
        [&] { return !recovering() || freshSerenaUp()(); }))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    EXPECT_EQ(log("MANAGER", "Serena confirmed unavailable; restarting project runtime (attempt 1)").size(), 1);
    now = supervisor->runtimeOf(live.id());
    EXPECT_NE(now.serenaPid(), reused);
    EXPECT_NE(now.tunnelPid(), tunnel);
    EXPECT_TRUE(test::waitUntil([&] { return gone(tunnelHeld); }));
    stopOnClock(*clock, *supervisor, live);
}

// ---------------------------------------------------------------- faults and stops

namespace {

bool listening(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(500);
}

// The runtimes a supervisor publishes, in order, with whether the Serena
// port was listening when each was delivered.
struct Published {
    ProjectRuntime runtime;
    bool serenaListening = false;
};

} // namespace

TEST_F(ProcessSupervisorLiveTest, AKilledTunnelIsSeenOnTheEventLoopAndRecoveredWithoutAnyTick) {
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running);
    const qint64 first = *supervisor->runtimeOf(live.id()).tunnelPid();
    const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
    test::pumpEvents(100ms); // what the start published is delivered first
    QStringList messages;
    QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                     [&](const ProjectRuntimeEvent &event) { messages.append(event.runtime().lastMessage()); });

    // No monitor runs in this test: only the watch on the tunnel's pidfd
    // can notice the end.
    ASSERT_TRUE(peers.signal(first, SIGKILL));
    ASSERT_TRUE(test::waitUntil(
        [&] { return supervisor->runtimeOf(live.id()).tunnelState() != ManagedProcessState::running; }, 5s));
    ASSERT_TRUE(test::waitUntil([&] { return !messages.isEmpty(); }));
    // Killed within its start window: ended, not a refused start.
    EXPECT_EQ(messages.first(), "tunnel-client was ended (signal 9)");
    ASSERT_TRUE(test::waitUntil(
        [&] { return supervisor->runtimeOf(live.id()).lastMessage().startsWith("Tunnel recovered without restarting Serena"); },
        10s))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_NE(now.tunnelPid(), first);
    EXPECT_EQ(now.serenaPid(), serena);
    EXPECT_EQ(messages.value(1), "tunnel-client was ended (signal 9); restarting tunnel only (attempt 1)");
    EXPECT_TRUE(listening(adminPort));
    EXPECT_FALSE(log("HEALTH", "Tunnel process PID " + QString::number(first) + " ended: ").isEmpty());
    EXPECT_TRUE(log("RECOVERY", "Recovery attempt failed").isEmpty());
    test::runTask(supervisor->stop(live));
}

TEST_F(ProcessSupervisorLiveTest, SerenaEndingWhileTheTunnelAloneIsRecoveredHasTheWholeProjectRecoveredAtOnce) {
    // A crash that takes both: the tunnel's end is seen first and its
    // recovery begins; Serena ends a moment later, while that recovery runs.
    // The next tunnel does not come up before Serena's end has been seen, so
    // that end falls within the recovery, however loaded the machine.
    const QString gate = appData.filePath("serena-end-seen");
    peers.script("tunnel-client", "run",
                 Json{{"sequence", Json::array({Json::object(), Json{{"waitForFile", gate.toStdString()}}, Json::object()})}},
                 profileName);
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const qint64 tunnel = *supervisor->runtimeOf(live.id()).tunnelPid();
    const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
    ASSERT_TRUE(test::waitForListening(adminPort));
    test::pumpEvents(100ms); // what the start published is delivered first
    QStringList messages;
    bool serenaKilled = false;
    QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                     [&](const ProjectRuntimeEvent &event) {
                         messages.append(event.runtime().lastMessage());
                         if (serenaKilled && event.runtime().lastMessage() == QString("Serena exited (%1)").arg(-SIGKILL)) {
                             test::writeAll(gate, "seen");
                         }
                         if (!serenaKilled && event.runtime().lastMessage().endsWith("; restarting tunnel only (attempt 1)")) {
                             EXPECT_TRUE(peers.signal(serena, SIGKILL));
                             serenaKilled = true;
                         }
                     });
    supervisor->startMonitoring();

    ASSERT_TRUE(peers.signal(tunnel, SIGKILL));
    // Safety net only: a project held by a back-off would be back after it.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const ProjectRuntime r = supervisor->runtimeOf(live.id());
            return r.serenaState() == ManagedProcessState::running && r.tunnelState() == ManagedProcessState::running &&
                   r.serenaPid() != serena && r.tunnelPid() != tunnel && r.lastMessage().startsWith("Running - ");
        },
        40s))
        << messages.join(" | ").toStdString();
    ASSERT_TRUE(serenaKilled) << messages.join(" | ").toStdString();
    // A new fault, not a failed attempt: nothing backs off, and Serena's
    // exit is named once.
    EXPECT_TRUE(log("RECOVERY", "Recovery attempt failed").isEmpty()) << log("RECOVERY").join("\n").toStdString();
    EXPECT_EQ(ProcessSupervisorTestAccess::session(*supervisor, live.id()).recoveryFailures, 0);
    const QString exited = QString("Serena exited (%1)").arg(-SIGKILL);
    EXPECT_EQ(messages.filter(exited).size(), 1) << messages.join(" | ").toStdString();
    EXPECT_TRUE(messages.filter("Serena became unavailable").isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_TRUE(messages.filter("next restart in").isEmpty()) << messages.join(" | ").toStdString();
    EXPECT_EQ(messages.filter("Serena confirmed unavailable; restarting project runtime (attempt 1)").size(), 1)
        << messages.join(" | ").toStdString();
    EXPECT_EQ(supervisor->runtimeOf(live.id()).restartCount(), 1);
    EXPECT_EQ(peers.calls("serena").size(), 2);
    test::runTask(supervisor->stop(live));
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
}

TEST_F(ProcessSupervisorLiveTest, SerenaIsStartingUntilItsEndpointListens) {
    // A Serena that is still loading: it listens once the spawn has been
    // published.
    const QString mayListen = appData.filePath("serena-may-listen");
    peers.script("serena", "start-mcp-server", Json{{"waitForFile", mayListen.toStdString()}});
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    QList<Published> published;
    QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                     [&](const ProjectRuntimeEvent &event) {
                         published.append({event.runtime(), listening(serenaPort)});
                         if (event.runtime().serenaPid()) {
                             test::writeAll(mayListen, "go");
                         }
                     });
    test::runTask(supervisor->start(live));
    test::pumpEvents(100ms);
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    bool spawnSeen = false;
    for (const Published &entry : published) {
        if (entry.runtime.serenaPid() && !entry.serenaListening) {
            spawnSeen = true;
            EXPECT_NE(entry.runtime.serenaState(), ManagedProcessState::running) << entry.runtime.lastMessage().toStdString();
        }
    }
    EXPECT_TRUE(spawnSeen);
    test::runTask(supervisor->stop(live));
}

TEST_F(ProcessSupervisorLiveTest, AStopOrADisposeDuringAStartLaunchesNoTunnel) {
    for (const bool dispose : {false, true}) {
        SCOPED_TRACE(dispose ? "dispose" : "stop");
        // Serena is still loading (it never listens here), so the start
        // waits on its endpoint.
        peers.script("serena", "start-mcp-server",
                     Json{{"waitForFile", appData.filePath("never").toStdString()}});
        const ProjectProfile live = project();
        auto supervisor = makeSupervisor();
        QStringList messages;
        QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                         [&](const ProjectRuntimeEvent &event) { messages.append(event.runtime().lastMessage()); });
        QCoro::Task<void> starting = supervisor->start(live);
        ASSERT_TRUE(test::waitUntil([&] { return !peers.calls("serena").isEmpty(); }));
        if (dispose) {
            test::runTask(supervisor->dispose());
        } else {
            test::runTask(supervisor->stop(live));
        }
        test::runTask(std::move(starting));
        test::pumpEvents(1000ms);
        EXPECT_EQ(tunnelRuns(), 0);
        if (!dispose) {
            EXPECT_TRUE(messages.contains("Stopping…"));
            EXPECT_EQ(messages.last(), "Stopped by user");
            EXPECT_EQ(supervisor->runtimeOf(live.id()).serenaState(), ManagedProcessState::stopped);
            EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
        }
        supervisor.reset();
        // What a disposed supervisor left running goes before the next case.
        for (const qint64 pid : peers.runningPids()) {
            peers.signal(pid, SIGKILL);
        }
        ASSERT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
    }
}

TEST_F(ProcessSupervisorLiveTest, AStopDuringARecoveryEndsItAndNothingComesBack) {
    const ProjectProfile live = project();
    auto supervisor = makeSupervisor();
    test::runTask(supervisor->start(live));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running);
    const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
    // The next Serena is still loading (it never listens here): the
    // recovery is still waiting on it.
    peers.script("serena", "start-mcp-server", Json{{"waitForFile", appData.filePath("never").toStdString()}});
    ASSERT_TRUE(peers.signal(serena, SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return peers.calls("serena").size() == 2; }));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).serenaState(), ManagedProcessState::restarting);

    test::runTask(supervisor->stop(live));
    EXPECT_EQ(supervisor->runtimeOf(live.id()).lastMessage(), "Stopped by user");
    EXPECT_TRUE(test::waitUntil([&] { return peers.runningPids().isEmpty(); }));
    // Neither the recovery nor a tick brings anything back.
    test::pumpEvents(1000ms);
    tick(*supervisor);
    EXPECT_EQ(tunnelRuns(), 1);
    EXPECT_EQ(supervisor->runtimeOf(live.id()).lastMessage(), "Stopped by user");
    EXPECT_TRUE(peers.runningPids().isEmpty());
}

TEST_F(ProcessSupervisorLiveTest, WhileAPeerTakesItsStopGraceTheRuntimeSaysStoppingAndTheEndedTunnelIsShownStopped) {
    // A peer that ignores the terminate request: it is killed after its
    // grace (tunnel-client 3 s, Serena 5 s); meanwhile the project is
    // stopping, and says so.
    for (const QString role : {"serena", "tunnel-client"}) {
        SCOPED_TRACE(role.toStdString());
        peers.script("serena", "start-mcp-server", role == "serena" ? Json{{"ignoreSigterm", true}} : Json::object());
        peers.script("tunnel-client", "run", role == "tunnel-client" ? Json{{"ignoreSigterm", true}} : Json::object());
        const ProjectProfile live = project();
        auto supervisor = makeSupervisor();
        test::runTask(supervisor->start(live));
        ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running);
        const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
        const auto serenaHeld = peers.hold(serena);
        ASSERT_TRUE(serenaHeld);
        const qint64 tunnel = *supervisor->runtimeOf(live.id()).tunnelPid();
        const auto tunnelHeld = peers.hold(tunnel);
        ASSERT_TRUE(tunnelHeld);
        test::pumpEvents(100ms); // what the start published is delivered first
        QList<ProjectRuntime> published;
        QList<bool> serenaAlive;
        QList<bool> tunnelAlive;
        QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                         [&](const ProjectRuntimeEvent &event) {
                             published.append(event.runtime());
                             serenaAlive.append(!gone(serenaHeld));
                             tunnelAlive.append(!gone(tunnelHeld));
                         });
        test::runTask(supervisor->stop(live));
        test::pumpEvents(100ms);
        ASSERT_GE(published.size(), 3);
        EXPECT_EQ(published.first().lastMessage(), "Stopping…");
        if (role == "tunnel-client") {
            EXPECT_TRUE(tunnelAlive.first()) << "stopping is shown while the tunnel takes its grace";
        }
        EXPECT_EQ(published.at(1).lastMessage(), "Tunnel stopped · stopping Serena…");
        EXPECT_EQ(published.at(1).tunnelState(), ManagedProcessState::stopped);
        // Delivered before Serena is signalled, whichever peer takes its grace.
        EXPECT_TRUE(serenaAlive.at(1)) << "stopping is shown while Serena is still to be stopped";
        for (qsizetype i = 0; i + 1 < published.size(); ++i) {
            EXPECT_EQ(published.at(i).statusText(), "Stopping") << published.at(i).lastMessage().toStdString();
            EXPECT_EQ(judgeProjectPresence(std::nullopt, published.at(i), true).word, ProjectStatusWord::stopping);
        }
        EXPECT_EQ(published.last().lastMessage(), "Stopped by user");
        EXPECT_EQ(published.last().statusText(), "Stopped");
        EXPECT_TRUE(gone(serenaHeld));
        EXPECT_TRUE(gone(tunnelHeld));
        EXPECT_TRUE(peers.waitForCall(role, [](const test::FakeCall &) { return true; }, 1s, "signal").has_value());
    }
}

TEST_F(ProcessSupervisorLiveTest, AStopRightAfterARestartLaunchedAnotherTunnelProgramEndsTheNewTunnel) {
    // A tunnel program that is not tunnel-client is ended only by the pid of
    // our own launch. The stop comes while the restart looks at the tunnel
    // it has just launched (its first look waits on the clock, which stands).
    ProjectProfileData d = project().data();
    d.launchSerenaSeparately = false;
    d.tunnelExecutable = QStringLiteral("/bin/sleep");
    d.tunnelArguments = QStringLiteral("600");
    d.runtimeCredentialId.clear();
    const ProjectProfile live(d);
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    const auto launched = [&] {
        QList<qint64> pids;
        for (const QString &line : log("TUNNEL", "[hidden detached] > /bin/sleep 600 · PID ")) {
            pids.append(line.section(QStringLiteral("· PID "), 1).toLongLong());
        }
        return pids;
    };
    constexpr int cycles = 3;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE(i);
        test::runOnClock(*clock, supervisor->start(live));
        ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
            << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
        const qsizetype before = launched().size();
        QCoro::Task<void> restarting = supervisor->restart(live);
        ASSERT_TRUE(test::waitUntil([&] { return launched().size() == before + 1; }));
        const qint64 fresh = launched().last();
        const auto freshHeld = peers.hold(fresh);
        ASSERT_TRUE(freshHeld);
        EXPECT_EQ(supervisor->runtimeOf(live.id()).tunnelPid(), fresh);
        test::runOnClock(*clock, supervisor->stop(live));
        test::runOnClock(*clock, std::move(restarting));
        EXPECT_EQ(supervisor->runtimeOf(live.id()).lastMessage(), "Stopped by user");
        EXPECT_TRUE(test::waitUntil([&] { return gone(freshHeld); })) << "the new tunnel was left running";
    }
    int left = 0;
    for (const qint64 pid : launched()) {
        // Only a launch of ours that still runs: its pid may be another's by now.
        left += peers.signal(pid, SIGKILL) ? 1 : 0;
    }
    EXPECT_EQ(left, 0);
}

TEST_F(ProcessSupervisorLiveTest, WhileASerenaThatDoesNotAnswerIsHeldTheCardSaysSoAndWhy) {
    // Serena paused (SIGSTOP): its process lives, its endpoint answers
    // nothing. Its restart is held for up to 90 s, and meanwhile the card
    // tells that Serena does not answer and why it is not restarted yet.
    auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store, ProcessSupervisorOptions{clock, {}});
    const ProjectProfile live = project();
    test::runOnClock(*clock, supervisor->start(live), 50ms, peersCaughtUp(*supervisor, true, 200));
    ASSERT_EQ(supervisor->runtimeOf(live.id()).tunnelState(), ManagedProcessState::running)
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();
    const qint64 serena = *supervisor->runtimeOf(live.id()).serenaPid();
    const qint64 tunnel = *supervisor->runtimeOf(live.id()).tunnelPid();
    const auto check = [&] {
        clock->advance(ProcessSupervisor::_monitorInterval);
        test::runOnClock(*clock, ProcessSupervisorTestAccess::monitor(*supervisor), 50ms,
                         checkCaughtUp(*supervisor, serena, tunnel));
    };
    clock->advance(ProcessSupervisor::_tunnelStartGrace);
    check();
    ASSERT_TRUE(supervisor->runtimeOf(live.id()).lastMessage().startsWith("Running - ") ||
                supervisor->runtimeOf(live.id()).lastMessage().startsWith("Tunnel ready"))
        << supervisor->runtimeOf(live.id()).lastMessage().toStdString();

    holdPaused(serena);
    // Past the trust in its last answer: the next check asks it again.
    clock->advance(ProcessSupervisor::_serenaEndpointCacheDuration);
    for (int i = 0; i < 8; ++i) { // 40 s
        SCOPED_TRACE(i);
        check();
        const ProjectRuntime now = supervisor->runtimeOf(live.id());
        EXPECT_TRUE(now.lastMessage().startsWith("Serena not answering: ")) << now.lastMessage().toStdString();
        EXPECT_TRUE(now.lastMessage().endsWith(
            " · its process is alive, so it is not restarted for up to 90s (an active MCP tool can block the endpoint)"))
            << now.lastMessage().toStdString();
        EXPECT_EQ(now.serenaState(), ManagedProcessState::running);
        EXPECT_EQ(now.serenaPid(), serena);
        EXPECT_EQ(now.restartCount(), 0);
    }
    EXPECT_EQ(log("HEALTH", "Serena process is alive but its HTTP endpoint is temporarily unresponsive").size(), 1);

    letGo(serena);
    check();
    const ProjectRuntime now = supervisor->runtimeOf(live.id());
    EXPECT_EQ(now.lastMessage(), "Serena answering again · PID " + QString::number(serena));
    EXPECT_EQ(now.serenaState(), ManagedProcessState::running);
    EXPECT_EQ(now.tunnelPid(), tunnel);
    EXPECT_EQ(tunnelRuns(), 1);
    EXPECT_TRUE(log("RECOVERY").isEmpty()) << log("RECOVERY").join("\n").toStdString();
    stopOnClock(*clock, *supervisor, live);
}

namespace {

// Holds the next probe given to it until the test opens the gate, as a slow
// answer holds a check.
struct ProbeGate {
    void arm() {
        armed = true;
        open = std::make_shared<AsyncEvent>();
    }
    bool armed = false;   // the next probe waits at the gate
    bool waiting = false; // a probe waits there now
    std::shared_ptr<AsyncEvent> open = std::make_shared<AsyncEvent>();
};

QCoro::Task<void> passGate(std::shared_ptr<ProbeGate> gate) {
    if (!gate->armed) {
        co_return;
    }
    gate->armed = false;
    gate->waiting = true;
    const std::shared_ptr<AsyncEvent> open = gate->open;
    co_await open->wait();
    gate->waiting = false;
}

QCoro::Task<void> gatedSerenaProbe(std::shared_ptr<ProbeGate> gate, std::shared_ptr<TunnelAdminHttpClient> http,
                                   QUrl url) {
    co_await passGate(gate);
    co_await ProcessSupervisorTestAccess::probeSerenaHttp(std::move(http), std::move(url));
}

QCoro::Task<TunnelProfile> gatedTunnelProbe(std::shared_ptr<ProbeGate> gate,
                                            std::shared_ptr<TunnelObserverService> observer, TunnelProfile profile) {
    co_await passGate(gate);
    co_return co_await observer->probeHealth(std::move(profile));
}

} // namespace

// What the monitor's checks publish when news comes while a check waits on
// a peer (the peer's end, the user's restart), and while Serena's restart
// is held. A check's probe of Serena's endpoint or of the tunnel's
// readiness is the real one, held at a gate until the test opens it.
class MonitorCheckNewsTest : public ProcessSupervisorLiveTest {
protected:
    MonitorCheckNewsTest() {
        // The tunnel reads its script again at every request.
        peers.script("tunnel-client", "run", Json::object());
        QObject::connect(supervisor.get(), &ProcessSupervisor::events, supervisor.get(),
                         [this](const ProjectRuntimeEvent &event) { published.append(event.runtime().lastMessage()); });
    }

    ProcessSupervisorOptions gatedOptions() {
        ProcessSupervisorOptions options{clock, {}};
        options.peers.probeSerenaHttp = [gate = serenaGate, http = serenaHttp](QUrl url) {
            return gatedSerenaProbe(gate, http, std::move(url));
        };
        options.peers.probeHealth = [gate = tunnelGate, observer = observer](TunnelProfile profile) {
            return gatedTunnelProbe(gate, observer, std::move(profile));
        };
        return options;
    }
    ProjectRuntime runtime() const { return supervisor->runtimeOf(live.id()); }
    int testTunnelRequestsInFlight() const override { return observer->adminClient().requestsInFlight(); }
    // Moves the clock on by a step of the test's own, once no request of the
    // test's tunnel probes waits for its answer: the step would pass its
    // clocked limit.
    void advance(std::chrono::milliseconds by) {
        ASSERT_TRUE(test::waitUntil([&] { return testTunnelRequestsInFlight() == 0; }, 90s))
            << "a probe of the tunnel waits for its answer; the tunnel: "
            << describeProcess(runtime().tunnelPid().value_or(0)).toStdString();
        clock->advance(by);
    }
    // One monitor tick, a period after the last, on a clock that moves only
    // as fast as the real peers catch up.
    void check() {
        advance(ProcessSupervisor::_monitorInterval);
        const qint64 serena = runtime().serenaPid().value_or(0);
        const qint64 tunnel = runtime().tunnelPid().value_or(0);
        runWhileCaughtUp(*clock, ProcessSupervisorTestAccess::monitor(*supervisor),
                         [&] { return checkHeldBy(*supervisor, serena, tunnel); });
    }
    // Started, past the tunnel's start grace, and found up by a check.
    void startRunning() {
        runWhileCaughtUp(*clock, supervisor->start(live), [&] { return peersHeldBy(*supervisor, true, 200); });
        advance(ProcessSupervisor::_tunnelStartGrace);
        check();
        ASSERT_EQ(runtime().tunnelState(), ManagedProcessState::running) << runtime().lastMessage().toStdString();
        ASSERT_EQ(runtime().serenaState(), ManagedProcessState::running) << runtime().lastMessage().toStdString();
    }
    // Signals a peer only once it is verified as one of this test's fakes
    // (through a hold on it, so no process that takes its id meanwhile is
    // signalled).
    void signalOwnPeer(qint64 pid, int signal) {
        ASSERT_TRUE(peers.signal(pid, signal)) << "PID " << pid << " is not a fake of this test";
    }
    int serenaStarts() const {
        int starts = 0;
        for (const test::FakeCall &call : peers.calls("serena")) {
            starts += call.argv.value(0) == "start-mcp-server" ? 1 : 0;
        }
        return starts;
    }

    const ProjectProfile live = project();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
    std::shared_ptr<ProbeGate> serenaGate = std::make_shared<ProbeGate>();
    std::shared_ptr<ProbeGate> tunnelGate = std::make_shared<ProbeGate>();
    // Bounded on the wall, as the supervisor's own probes of Serena are.
    std::shared_ptr<TunnelAdminHttpClient> serenaHttp =
        std::make_shared<TunnelAdminHttpClient>(Clock::system(), ProcessSupervisor::_httpProbeTimeout);
    // On the test's clock, as the supervisor's own probes of the tunnel are:
    // their step limits pass only as the clock moves, which it does not while
    // one of their requests waits (testTunnelRequestsInFlight). A tunnel that
    // is slow to be given a processor (it runs in a session of its own) is
    // waited for, not found "not responding".
    std::shared_ptr<TunnelObserverService> observer = [this] {
        TunnelObserverOptions options;
        options.clock = clock;
        return std::make_shared<TunnelObserverService>(std::move(options));
    }();
    std::unique_ptr<ProcessSupervisor> supervisor =
        std::make_unique<ProcessSupervisor>(credentials, guard, store, gatedOptions());
    // The last message of every runtime published, in order.
    QStringList published;
};

TEST_F(MonitorCheckNewsTest, APeerThatEndsWhileTheCheckAwaitsItsProbeIsNotFollowedByWhatTheCheckFound) {
    startRunning();
    const struct {
        const char *name;
        std::shared_ptr<ProbeGate> gate;
        std::function<qint64()> pid;
        QString ended;     // the news of its end
        QString stale;      // what the check would have said after it
        QString recovering; // the recovery has begun
        QString recovered;  // the recovery's message starts so
    } cases[] = {
        {"Serena", serenaGate, [&] { return *runtime().serenaPid(); }, QString("Serena exited (%1)").arg(-SIGKILL),
         "Serena not answering", "restarting project runtime (attempt ", "Running - "},
        {"the tunnel", tunnelGate, [&] { return *runtime().tunnelPid(); }, "tunnel-client was ended (signal 9)",
         "Tunnel not ready", "restarting tunnel only (attempt ", "Tunnel recovered without restarting Serena"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 pid = c.pid();
        // Past the trust in Serena's last answer: the check asks both.
        advance(ProcessSupervisor::_serenaEndpointCacheDuration);
        c.gate->arm();
        advance(ProcessSupervisor::_monitorInterval);
        test::PendingTask<bool> tick(ended(ProcessSupervisorTestAccess::monitor(*supervisor)));
        ASSERT_TRUE(test::waitUntil([&] { return c.gate->waiting; }));

        // It ends while the check waits; the probe goes on once its end is
        // the news. The clock stands: the recovery it asked for waits.
        const qsizetype from = published.size();
        signalOwnPeer(pid, SIGKILL);
        ASSERT_TRUE(test::waitUntil([&] { return published.mid(from).contains(c.ended); }))
            << published.mid(from).join(" | ").toStdString();
        c.gate->open->set();
        ASSERT_TRUE(test::waitUntil([&] { return tick.done(); }));
        tick.result();
        test::pumpEvents(50ms); // whatever the check published is delivered
        const QStringList after = published.mid(published.indexOf(c.ended, from));
        EXPECT_TRUE(after.filter(c.stale).isEmpty()) << after.join(" | ").toStdString();
        EXPECT_EQ(runtime().lastMessage(), c.ended);
        EXPECT_TRUE(log("MANAGER", c.stale).isEmpty()) << log("MANAGER", c.stale).join("\n").toStdString();

        // The recovery its end asked for brings the project back: the clock
        // moves on until it has begun, then as fast as the peers catch up.
        const auto caughtUp = peersCaughtUp(*supervisor, true, 200);
        ASSERT_TRUE(test::driveUntil(
            *clock, [&] { return runtime().lastMessage().startsWith(c.recovered); }, 50ms, 60s,
            [&] {
                return (published.mid(from).filter(c.recovering).isEmpty() && testTunnelRequestsInFlight() == 0) ||
                       caughtUp();
            }))
            << published.mid(from).join(" | ").toStdString()
            << "\nclocked time held back by: " << peersHeldBy(*supervisor, true, 200).toStdString();
        advance(ProcessSupervisor::_tunnelStartGrace);
        check();
        ASSERT_EQ(runtime().tunnelState(), ManagedProcessState::running) << runtime().lastMessage().toStdString();
        ASSERT_EQ(runtime().serenaState(), ManagedProcessState::running) << runtime().lastMessage().toStdString();
        EXPECT_NE(c.pid(), pid);
    }
    stopOnClock(*clock, *supervisor, live);
}

TEST_F(MonitorCheckNewsTest, ARestartThatOvertakesTheChecksSerenaProbeIsNotInterruptedByTheHoldLine) {
    startRunning();
    const qint64 serena = *runtime().serenaPid();
    const auto serenaHeld = peers.hold(serena);
    ASSERT_TRUE(serenaHeld);
    // The next Serena listens only once the test lets it: the check's probe
    // then finds no Serena answering at all.
    const QString mayListen = appData.filePath("next-serena-may-listen");
    peers.script("serena", "start-mcp-server", Json{{"waitForFile", mayListen.toStdString()}});
    advance(ProcessSupervisor::_serenaEndpointCacheDuration);
    serenaGate->arm();
    advance(ProcessSupervisor::_monitorInterval);
    test::PendingTask<bool> tick(ended(ProcessSupervisorTestAccess::monitor(*supervisor)));
    ASSERT_TRUE(test::waitUntil([&] { return serenaGate->waiting; }));

    // The user's restart ends our Serena and starts the next one while the
    // check waits; then the check's probe goes on.
    const qsizetype from = published.size();
    const int startsBefore = serenaStarts();
    test::PendingTask<bool> restarting(ended(supervisor->restart(live)));
    ASSERT_TRUE(test::driveUntil(
        *clock, [&] { return gone(serenaHeld) && serenaStarts() > startsBefore; }, 50ms, 60s,
        [&] { return testTunnelRequestsInFlight() == 0; }))
        << published.mid(from).join(" | ").toStdString();
    serenaGate->open->set();
    ASSERT_TRUE(test::waitUntil([&] { return tick.done(); }));
    tick.result();
    test::writeAll(mayListen, "go");
    ASSERT_TRUE(test::driveUntil(*clock, [&] { return restarting.done(); }, 50ms, 60s,
                                 peersCaughtUp(*supervisor, true, 200)))
        << published.mid(from).join(" | ").toStdString()
        << "\nclocked time held back by: " << peersHeldBy(*supervisor, true, 200).toStdString();
    test::pumpEvents(50ms);

    const QStringList during = published.mid(from);
    EXPECT_EQ(during.value(0), "Restarting") << during.join(" | ").toStdString();
    EXPECT_TRUE(during.filter("Serena not answering").isEmpty()) << during.join(" | ").toStdString();
    EXPECT_TRUE(log("MANAGER", "Serena not answering").isEmpty()) << log("MANAGER").join("\n").toStdString();
    EXPECT_TRUE(log("HEALTH", "Serena process is alive").isEmpty()) << log("HEALTH").join("\n").toStdString();
    EXPECT_TRUE(runtime().lastMessage().startsWith("Running - ")) << runtime().lastMessage().toStdString();
    EXPECT_NE(runtime().serenaPid(), serena);
    stopOnClock(*clock, *supervisor, live);
}

TEST_F(MonitorCheckNewsTest, WhileSerenaIsHeldTheTunnelsReadinessChangesLeaveTheHoldLineAndItsOwnLineFollowsTheHold) {
    startRunning();
    const qint64 serena = *runtime().serenaPid();
    const qint64 tunnel = *runtime().tunnelPid();
    const auto held = [&] { return runtime().lastMessage().startsWith("Serena not answering: "); };
    // Serena paused: its process lives, its endpoint answers nothing.
    signalOwnPeer(serena, SIGSTOP);
    ASSERT_TRUE(test::waitUntil([&] { return paused(serena); }));
    advance(ProcessSupervisor::_serenaEndpointCacheDuration);
    check();
    ASSERT_TRUE(held()) << runtime().lastMessage().toStdString();
    const qsizetype managerBefore = log("MANAGER").size();

    const Json reconnecting{
        {"endpoints", Json{{"/readyz", Json{{"status", 503}, {"body", "control plane reconnecting"}}}}}};
    const struct {
        const char *name;
        Json script;
        ManagedProcessState tunnel;
    } changes[] = {
        {"not ready", reconnecting, ManagedProcessState::starting},
        {"ready again", Json::object(), ManagedProcessState::running},
        {"not ready again", reconnecting, ManagedProcessState::starting},
    };
    for (const auto &change : changes) {
        SCOPED_TRACE(change.name);
        peers.script("tunnel-client", "run", change.script);
        check();
        // The tunnel's state shows; the card goes on saying why Serena is
        // not restarted.
        EXPECT_EQ(runtime().tunnelState(), change.tunnel);
        EXPECT_TRUE(held()) << runtime().lastMessage().toStdString();
        EXPECT_EQ(runtime().serenaState(), ManagedProcessState::running);
    }
    // Nor does the runtime log say otherwise meanwhile.
    const QStringList written = log("MANAGER").mid(managerBefore);
    EXPECT_TRUE(written.filter("Tunnel").isEmpty()) << written.join("\n").toStdString();

    // Serena answers again: the card says so, and then why the tunnel is
    // not ready, which it kept back meanwhile.
    signalOwnPeer(serena, SIGCONT);
    ASSERT_TRUE(test::waitUntil([&] { return !paused(serena); }));
    const qsizetype from = published.size();
    check();
    ASSERT_TRUE(test::waitUntil([&] { return published.size() >= from + 2; })) << published.mid(from).join(" | ").toStdString();
    EXPECT_EQ(published.mid(from),
              QStringList({"Serena answering again · PID " + QString::number(serena),
                           "Tunnel not ready: control plane reconnecting"}));
    EXPECT_EQ(runtime().tunnelState(), ManagedProcessState::starting);
    peers.script("tunnel-client", "run", Json::object());
    check();
    EXPECT_EQ(runtime().lastMessage(), "Tunnel ready · PID " + QString::number(tunnel));
    EXPECT_EQ(runtime().tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(runtime().restartCount(), 0);
    stopOnClock(*clock, *supervisor, live);
}
