#pragma once

#include "services/supervision/process_supervisor.h"

#include "core/clock.h"
#include "support/clock_driving.h"
#include "support/held_process.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vendrel {

// Reaches the supervisor's internal checks, so that a health scenario can
// be driven one check at a time on a manual clock.
class ProcessSupervisorTestAccess {
public:
    struct SessionView {
        std::optional<qint64> launchedTunnelPid;
        bool tunnelAdopted = false;
        bool stopRequested = true;
        bool busy = false;
        int identityFailures = 0;
        int serenaCheckFailures = 0;
        int readinessFailures = 0;
        int livenessFailures = 0;
        int controlPlaneDegradedCount = 0;
        int controlPlaneInvalidCount = 0;
        int recoveryFailures = 0;
        std::optional<qint64> nextRecoveryAt;
        std::optional<qint64> discoveredSerenaPid;
        std::optional<qint64> serenaChildPid;
        bool hasObservedProfile = false;
    };

    static SessionView session(ProcessSupervisor &supervisor, const QString &projectId);
    static QCoro::Task<bool> isSerenaRunning(ProcessSupervisor &supervisor, QString projectId, bool allowGrace,
                                             bool allowLiveEndpointFailureGrace, bool requireProcessEvidenceForGrace);
    static QCoro::Task<bool> isTunnelRunning(ProcessSupervisor &supervisor, QString projectId);
    static QCoro::Task<void> monitor(ProcessSupervisor &supervisor);
    static QCoro::Task<void> recover(ProcessSupervisor &supervisor, QString projectId);
    static void armSocketPressure(ProcessSupervisor &supervisor, const QString &projectId, const QString &reason);
    static bool socketPressureActive(ProcessSupervisor &supervisor);
    static bool monitorRunning(ProcessSupervisor &supervisor);
    // Counts a failed recovery, so the next restart waits for its back-off.
    static void failRecovery(ProcessSupervisor &supervisor, const QString &projectId);
    // Ends the back-off at once (the failures stay counted).
    static void endBackOff(ProcessSupervisor &supervisor, const QString &projectId);
    static QCoro::Task<void> probeSerenaHttp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url);
    static QCoro::Task<bool> probeSerenaMcp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url);
    static void forgetObservedProfile(ProcessSupervisor &supervisor, const QString &projectId);
    // The supervisor's HTTP requests (tunnel admin and Serena endpoints)
    // still waiting for their answer.
    static int httpRequestsInFlight(const ProcessSupervisor &supervisor);
    // The same, to the tunnel's admin endpoints alone and to Serena's alone.
    static int tunnelRequestsInFlight(const ProcessSupervisor &supervisor);
    static int serenaRequestsInFlight(const ProcessSupervisor &supervisor);
};

namespace test {

// A scripted machine behind the supervisor's peers: processes with kinds,
// listening ports, the profiles tunnel-client lists and what each probe
// answers. Fake processes have ids above any real one; the Serena child is a
// real process (sleep) whose id is registered as the project's Serena, held
// since its start: once it has ended the machine forgets it, and a process
// that gets its id later is never taken for it nor signalled.
class FakeMachine {
public:
    struct Process {
        QString kind;        // "serena", "tunnel" or "other"
        QString key;         // project folder or tunnel profile name
        bool unkillable = false;
        // A tunnel-client of the same profile name that another setup runs
        // (another profile folder): never this project's.
        bool foreign = false;
        // A real process: the hold on it. One with a real id and no hold is
        // none of the machine's.
        std::shared_ptr<HeldProcess> held = {};
    };
    struct Launch {
        QString executable;
        QStringList arguments;
        std::optional<EnvironmentOverlay> environment;
        QString workingDirectory;
        qint64 pid = 0;
    };

    FakeMachine();

    ProcessSupervisorPeers peers();

    // Processes
    qint64 addProcess(const QString &kind, const QString &key, std::optional<int> listenPort = std::nullopt);
    // A process that takes a pid another one had (a pid reused at once).
    void addProcessAt(qint64 pid, const QString &kind, const QString &key = {});
    // Ended by a signal (SIGKILL): how it ended is known for a process we launched.
    void kill(qint64 pid);
    // Ended by itself with an exit code.
    void exit(qint64 pid, int code);
    // Ended in a way the launcher never saw (a process we did not launch).
    void vanish(qint64 pid);
    // A real process that has ended is forgotten here.
    bool alive(qint64 pid);
    // SIGKILLs the real processes it holds that still run: the Serena
    // children, which a supervisor that goes away leaves running.
    void killRealProcesses();
    // Whether a real Serena child has been told to end (a terminate or kill
    // signal waits for it, or its exit has begun) or has ended, while the
    // child the supervisor holds has not yet reported its end. With a real
    // clock that end comes long before any grace passes, so a test's driving
    // holds clocked time meanwhile.
    bool realEndUnderWay() const;
    // How each ended process ended, as the launcher tells it.
    std::map<qint64, ProcessEnd> ends;
    // Whether the ends of watched processes are reported on the event loop
    // (the pidfd watch), or only found by the checks.
    bool watchEnds = false;
    std::map<qint64, Process> processes;
    std::map<int, qint64> listeners;

    // The profiles that tunnel-client lists (health address "127.0.0.1:<port>").
    void listProfile(const QString &name, int healthPort, TunnelProfileState state = TunnelProfileState::ready);
    QList<TunnelProfile> profiles;

    // Tunnel probes, answered for every profile.
    bool ready = true;
    QString notReadyMessage = QStringLiteral("readyz returned 503");
    bool live = true;
    TunnelControlPlaneProbeResult controlPlane{.healthy = true, .message = QStringLiteral("Tunnel control plane and MCP runtime are healthy."), .requiresRestart = false};

    // Serena's endpoint answers when a live Serena listens on the URL's
    // port, unless a failure text is set (then every probe raises it).
    std::optional<QString> serenaFailure;
    bool serenaAnswersWithoutProcess = false;
    // Whether such an answer is like Serena's MCP endpoint (400 "Missing session ID").
    bool serenaAnswersLikeSerena = true;

    // Launching
    QList<Launch> launches;
    std::optional<QString> launchFailure;
    // What the Serena child runs (by /bin/sh -c).
    QString serenaScript = QStringLiteral("echo serena up; exec sleep 600");
    // The port is served by a process of the child's own (a fake one, as
    // the Python under uv's launcher), not by the child itself.
    bool serenaListensThroughAChild = false;
    QList<QProcessEnvironment> serenaEnvironments;
    QStringList serenaCommandLines;
    // Each switch-off of Serena's dashboard asked for: "<executable> after
    // <n> serena, <m> tunnel", counting the starts before it; raises this
    // when set.
    QStringList dashboardSwitchOffs;
    std::optional<QString> dashboardFailure;
    std::optional<QString> secret = QStringLiteral("sk-test-0123456789abcdef");

    // When set, each health probe waits this long on the clock first.
    std::shared_ptr<Clock> delayClock;
    std::chrono::milliseconds healthDelay{0};

    // Call counts
    int discoverCalls = 0;
    int healthProbes = 0;
    int livenessProbes = 0;
    int controlPlaneProbes = 0;
    int serenaProbes = 0;
    QList<qint64> terminated;

    // The health port of the next launched tunnel's profile.
    std::function<int(const QString &profile)> healthPortOf;

    // The clock of the supervisor under test, and how long after its start
    // a Serena child begins to listen on its port (a Serena still loading).
    std::shared_ptr<Clock> clock;
    std::chrono::milliseconds serenaListenDelay{0};

private:
    void _ended(qint64 pid);
    void _forget(qint64 pid);
    std::map<qint64, std::vector<std::function<void()>>> _watchers;
    // From when (monotonic ms) a port's Serena listens.
    std::map<int, qint64> _listensFrom;
    // The real Serena children started, each with the hold on its process.
    struct RealChild {
        std::weak_ptr<ProcessGroupChild> child;
        std::shared_ptr<HeldProcess> held;
    };
    std::vector<RealChild> _realChildren;
    qint64 _nextPid = 90'000'000;
    std::shared_ptr<int> _token = std::make_shared<int>(0);
};

// A project that runs Serena itself on the fake machine.
ProjectProfile separateProject(const QString &id, int serenaPort, const QString &projectPath = "/work/projects/demo");
// A project whose tunnel profile runs the MCP server.
ProjectProfile delegatedProject(const QString &id, const QString &profile = "serena-local");

// The lines of a project's runtime log, without the time stamp:
// "[TAG] text".
QStringList runtimeLogLines(const QString &logFile);
// Those lines of one tag that begin with a prefix.
QStringList runtimeLogLines(const QString &logFile, const QString &tag, const QString &prefix = {});

} // namespace test
} // namespace vendrel

#include "core/storage/app_paths.h"
#include "services/settings/credential_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/settings/project_store.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace vendrel::test {

// Runs a task to its end while moving a manual clock on: one step per real
// millisecond whenever something sleeps on it, so real processes have time
// to react before a clocked time-out passes. Fails the test after 20 s.
// With mayAdvance, the clock stands still while it answers false: a test
// holds clocked time until a real process has done what real time would
// have let it do. A task it gives up on is kept (keepGivenUpOn).
void runOnClock(ManualClock &clock, QCoro::Task<void> &&task,
                std::chrono::milliseconds step = std::chrono::milliseconds(50),
                const std::function<bool()> &mayAdvance = {});

// A supervisor over a FakeMachine on a manual clock, in a temporary data
// folder. Started projects are stopped at the end so no Serena child is left,
// and a task the test gave up on (it failed) is ended before the objects it
// uses go, so the tests after it run as if it had passed.
class SupervisorTest : public ::testing::Test {
protected:
    SupervisorTest();
    ~SupervisorTest() override;

    // Runs a start to its end (the clock is advanced while it sleeps).
    void start(const ProjectProfile &project);
    void stop(const ProjectProfile &project);
    // One monitor tick, to its end.
    void tick();
    // Advances the clock by one monitor period and runs a tick.
    void tickAfter(std::chrono::milliseconds step = ProcessSupervisor::_monitorInterval);
    // Runs a task while advancing the clock in small steps until it ends;
    // the clock stands still while a real Serena child's end is under way
    // (FakeMachine::realEndUnderWay).
    void runOnClock(QCoro::Task<void> &&task, std::chrono::milliseconds step = std::chrono::milliseconds(50),
                    const std::function<bool()> &mayAdvance = {});

    QString logOf(const ProjectProfile &project) const { return store.getLogFile(project); }
    QStringList logLines(const ProjectProfile &project, const QString &tag, const QString &prefix = {}) const {
        return runtimeLogLines(logOf(project), tag, prefix);
    }
    ProjectRuntime runtime(const ProjectProfile &project) const { return supervisor->runtimeOf(project.id()); }
    ProcessSupervisorTestAccess::SessionView session(const ProjectProfile &project) const {
        return ProcessSupervisorTestAccess::session(*supervisor, project.id());
    }
    bool tunnelRunning(const ProjectProfile &project);
    bool serenaRunning(const ProjectProfile &project, bool allowGrace, bool liveGrace, bool requireEvidence);

private:
    // What the supervisor and the test's tasks use: kept for good, never
    // freed, when a task the test gave up on cannot be ended.
    struct Used {
        std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
        FakeMachine machine;
        OwnershipGuardService guard;
        ProjectStore store{AppPaths::current()};
        std::unique_ptr<CredentialService> credentials;
        std::unique_ptr<ProcessSupervisor> supervisor;
        QList<ProjectRuntimeEvent> events;
    };

protected:
    TemporaryAppData appData;

private:
    std::unique_ptr<Used> _used = std::make_unique<Used>();

protected:
    std::shared_ptr<ManualClock> &clock = _used->clock;
    FakeMachine &machine = _used->machine;
    OwnershipGuardService &guard = _used->guard;
    ProjectStore &store = _used->store;
    std::unique_ptr<CredentialService> &credentials = _used->credentials;
    std::unique_ptr<ProcessSupervisor> &supervisor = _used->supervisor;
    QList<ProjectRuntimeEvent> &events = _used->events;
    QList<ProjectProfile> started;
};

} // namespace vendrel::test
