#pragma once

#include "core/clock.h"
#include "core/process_runner.h"
#include "models/project_profile.h"
#include "models/project_runtime_event.h"
#include "models/tunnel_control_plane_probe_result.h"
#include "models/tunnel_profile.h"
#include "platform/launched_child_reaper.h"
#include "services/processes/process_discovery_service.h"
#include "services/supervision/runtime_log.h"
#include "services/supervision/socket_pressure_gate.h"
#include "services/supervision/tunnel_admin_port_repair_service.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vendrel {

class AsyncEvent;
class CredentialService;
class OwnershipGuardService;
class ProcessGroupChild;
class ProjectStore;
class TunnelAdminHttpClient;
class TunnelObserverService;

// Everything the supervisor asks of the machine, the tunnel observer and
// the other services, one function each. The supervisor fills every member
// left empty with the real service; tests replace single members to script
// what a probe or a search answers.
struct ProcessSupervisorPeers {
    using Pid = std::optional<qint64>;

    // Processes (process discovery and verified termination).
    std::function<QCoro::Task<bool>(qint64)> pidExists{};
    std::function<QCoro::Task<bool>(qint64, QString)> isSerenaPidForProject{};
    std::function<QCoro::Task<Pid>(QString, QString)> findSerenaPidForProject{};
    std::function<QCoro::Task<Pid>(QString)> findListeningPidByAddress{};
    // What listens on the address's port, seen or not; none when nothing does.
    std::function<QCoro::Task<std::optional<ListeningProcess>>(QString)> findListenerByAddress{};
    std::function<QCoro::Task<bool>(qint64, QString)> isTunnelClientPidForProfile{};
    std::function<QCoro::Task<Pid>(QString)> findTunnelPidByAddress{};
    std::function<QCoro::Task<Pid>(QString, QString)> findTunnelPidForProfile{};
    std::function<QCoro::Task<Pid>(QString)> findTunnelPidByProfileName{};
    // (pid, profile name, health address, listed profile file) -> the
    // tunnel-client is this setup's, not one of the same name run from
    // another profile folder.
    std::function<QCoro::Task<bool>(qint64, QString, QString, QString)> isTunnelClientOfSetup{};
    std::function<QCoro::Task<void>(qint64)> terminateOwnedTree{};
    std::function<QCoro::Task<void>(qint64, QString)> terminateSerenaTreeForProject{};
    std::function<QCoro::Task<void>(qint64, QString)> terminateTreeForProfile{};

    // Tunnels (the supervisor's own tunnel observer).
    // The listed profiles; empty when listing failed.
    std::function<QCoro::Task<QList<TunnelProfile>>()> discover{};
    std::function<QCoro::Task<TunnelProfile>(TunnelProfile)> probeHealth{};
    std::function<QCoro::Task<bool>(TunnelProfile)> probeLocalLiveness{};
    std::function<QCoro::Task<TunnelControlPlaneProbeResult>(TunnelProfile)> probeControlPlane{};
    std::function<QCoro::Task<std::optional<TunnelAdminPortRepairResult>>(TunnelProfile)> repairAdminPort{};

    // Serena's endpoint: completes on any HTTP answer, raises otherwise.
    std::function<QCoro::Task<void>(QUrl)> probeSerenaHttp{};
    // Whether the endpoint answers as Serena's MCP endpoint does: a GET
    // without a session is refused with 400 "Missing session ID". Never raises.
    std::function<QCoro::Task<bool>(QUrl)> probeSerenaMcp{};

    // Launching: the hidden detached tunnel, and the Serena child.
    // (executable, arguments, variables laid over our environment or none,
    // working directory, file for its standard error) -> pid
    std::function<QCoro::Task<qint64>(QString, QStringList, std::optional<EnvironmentOverlay>, QString, QString)>
        launchDetached{};
    std::function<QCoro::Task<std::shared_ptr<ProcessGroupChild>>(QString, QStringList, QString)> startSerena{};
    // Switches Serena's web dashboard off in its global configuration before
    // a Serena starts (given the Serena executable, which creates the
    // configuration when it is missing); raises when it cannot.
    std::function<QCoro::Task<void>(QString)> keepSerenaDashboardOff{};

    // Watches a process for its end from the event loop: the callback runs
    // once, when it has ended. The returned object holds the watch (dropping
    // it ends the watch); none when the process cannot be watched.
    std::function<std::shared_ptr<QObject>(qint64, std::function<void()>)> watchProcessEnd{};
    // How a tunnel launched in this run ended (its exit code or the signal
    // that ended it); none while it runs or when that is not known.
    std::function<std::optional<ProcessEnd>(qint64)> launchedProcessEnd{};

    // The runtime key of a credential id, or none when it cannot be read.
    std::function<QCoro::Task<std::optional<QString>>(QString)> resolveSecret{};
};

struct ProcessSupervisorOptions {
    std::shared_ptr<Clock> clock{}; // empty: the system clock
    ProcessSupervisorPeers peers{};
};

// Runs each managed project's processes: its Serena MCP server (when the
// project runs Serena itself) and its tunnel-client. Starts them, adopts
// what already runs, watches both every 5 s, recovers them when they fail,
// and stops them. Every change of a project's runtime is published on
// `events` and noted in the project's runtime log.
//
// Mutual exclusion is per project: a second start of a project that is busy
// returns at once without effect. A stop always wins: a stop (or the stop
// half of a restart) of a busy project publishes "Stopping…" at once, makes
// the start or recovery under way end at its next step, then ends whatever
// that work launched. A stopped project is not restarted automatically until
// the next start. Start, restart and recovery never raise for a failed start:
// the failure becomes the runtime.
//
// A tracked process whose end is certain (its pidfd, watched on the event
// loop, shows the end; or its pid is gone and nothing listens on its port) is
// published as down at once and its recovery asked for at once; only the
// restart waits for the back-off, the checks go on at every tick. A tunnel
// is "running" only once its /readyz has answered 200, a Serena with an
// endpoint only once the endpoint answers.
//
// Lifetime: own it through a shared_ptr, made with the constructor that
// shares the services. Every entry point and every background step (monitor
// tick, queued recovery) then holds the supervisor, and with it those
// services, until it ends, so its owner may let go of it at any moment. A
// background step that has not begun (a queued recovery still waiting, the
// next tick) holds nothing: it ends quietly once the supervisor is gone or
// disposed.
class ProcessSupervisor : public QObject, public std::enable_shared_from_this<ProcessSupervisor> {
    Q_OBJECT
public:
    // The supervisor keeps these services alive for as long as it lives.
    ProcessSupervisor(std::shared_ptr<CredentialService> credentials, std::shared_ptr<OwnershipGuardService> guard,
                      std::shared_ptr<ProjectStore> store, ProcessSupervisorOptions options = {},
                      QObject *parent = nullptr);
    // The caller keeps the services alive for as long as the supervisor or
    // any of its steps may run.
    ProcessSupervisor(CredentialService &credentials, OwnershipGuardService &guard, ProjectStore &store,
                      ProcessSupervisorOptions options = {}, QObject *parent = nullptr);
    ~ProcessSupervisor() override;

    QCoro::Task<void> start(ProjectProfile project);
    // automatic: a start at launch (auto start), which tolerates a Serena
    // that is briefly unresponsive when its process is known.
    QCoro::Task<void> _start(ProjectProfile project, bool automatic);
    QCoro::Task<void> startAll(QList<ProjectProfile> projects);
    QCoro::Task<void> autoStart(QList<ProjectProfile> projects);
    // reason: the runtime's last message once both processes have ended.
    QCoro::Task<void> stop(ProjectProfile project, QString reason = QStringLiteral("Stopped by user"));
    QCoro::Task<void> stopAll(QList<ProjectProfile> projects);
    QCoro::Task<void> restart(ProjectProfile project);
    // A restart the program makes by itself (to load new Serena tools): as
    // restart, unless a stop has ended the project or is ending it, so that
    // a project the user stopped after it was seen running stays stopped.
    // Gives whether it restarted the project.
    QCoro::Task<bool> restartUnlessStopped(ProjectProfile project);
    // Takes on what of a project already runs (its tunnel, its Serena) and
    // starts nothing. Both up: the project is adopted and supervised as if
    // started. Partly up: what runs is shown running and what does not is
    // shown down with the reason, and nothing is recovered until the user
    // starts, restarts or stops the project. Nothing up: nothing is published.
    // A project started or stopped in this run of the program is left as it is.
    QCoro::Task<void> adoptRunning(ProjectProfile project);

    // Starts the 5 s monitor once; nothing after dispose.
    void startMonitoring();
    // Ends publishing and monitoring. Running processes are left running.
    QCoro::Task<void> dispose();

    // The runtime last published for a project, or the default runtime.
    ProjectRuntime runtimeOf(const QString &projectId) const;

    static constexpr std::chrono::milliseconds _monitorInterval{5000};
    static constexpr std::chrono::milliseconds _controlPlaneProbeInterval{60000};
    static constexpr std::chrono::milliseconds _degradedControlPlaneProbeInterval{30000};
    static constexpr std::chrono::milliseconds _serenaEndpointCacheDuration{10000};
    static constexpr std::chrono::milliseconds _httpProbeTimeout{1500};
    static constexpr std::chrono::milliseconds _liveEndpointGrace{90000};
    static constexpr std::chrono::milliseconds _tunnelIdentityRecheckInterval{300000};
    static constexpr std::chrono::milliseconds _serenaIdentityRecheckInterval{45000};
    static constexpr std::chrono::milliseconds _recoveryBackoffStep{15000};
    static constexpr std::chrono::milliseconds _tunnelStartGrace{20000};
    // A launched tunnel is looked at once this soon: one that refuses its
    // profile is gone by then.
    static constexpr std::chrono::milliseconds _tunnelFirstCheckDelay{500};
    // A tunnel that stays not ready this long after its start is restarted.
    static constexpr std::chrono::milliseconds _tunnelReadinessBound{60000};
    static constexpr std::chrono::milliseconds _serenaStopGrace{5000};
    static constexpr std::chrono::milliseconds _serenaKillWait{5000};
    static constexpr std::chrono::milliseconds _queuedRecoveryDelay{1000};
    // How soon the recovery of a process whose end is certain begins.
    static constexpr std::chrono::milliseconds _certainEndRecoveryDelay{50};
    // How long a start waits for a launched tunnel to become ready before it
    // leaves the tunnel "starting" to the monitor, and how often it asks.
    static constexpr std::chrono::milliseconds _tunnelReadyWait{5000};
    static constexpr std::chrono::milliseconds _tunnelReadyPoll{250};
    static constexpr std::chrono::milliseconds _endpointRetryPause{250};
    static constexpr std::chrono::milliseconds _staleSerenaPause{250};
    static constexpr int _endpointAttempts = 30;
    // The share of Serena's output the runtime log takes in a second; what
    // comes faster is left out and counted.
    static constexpr int _serenaLogLinesPerSecond = 4000;
    static constexpr qint64 _serenaLogBytesPerSecond = 1024 * 1024;

    // The delay after n consecutive failed recoveries: 15 s times n, n held
    // to 1..4 (15, 30, 45, 60, 60, ... s).
    static std::chrono::milliseconds recoveryBackoff(int failures);

    // An argument line split as the tunnel and Serena lines are: blanks
    // separate, double quotes group, a backslash escapes any character.
    static QStringList _splitArguments(const QString &line);
    // Every "{profile}" replaced by the profile name, then split.
    static QStringList _expandArguments(const QString &line, const QString &profileName);
    // Whether the project's tunnel program is tunnel-client.
    static bool _usesTunnelClient(const ProjectProfile &project);
    // Raises a StateError naming the first missing setting.
    static void _validate(const ProjectProfile &project);

Q_SIGNALS:
    // Each published runtime, delivered after the publishing step has
    // yielded, in the order of publication.
    void events(const vendrel::ProjectRuntimeEvent &event);

private:
    friend class ProcessSupervisorTestAccess;

    // The supervisor's bookkeeping for one project. Times are monotonic
    // milliseconds of the supervisor's clock.
    struct ProjectSession {
        ProjectProfile profile;
        ProjectRuntime runtime;
        std::shared_ptr<ProcessGroupChild> serenaProcess;
        std::optional<qint64> launchedTunnelPid;
        std::optional<qint64> verifiedTunnelPid;
        std::optional<qint64> tunnelPidVerifiedAt;
        bool tunnelAdopted = false;
        bool stopRequested = true;
        bool busy = false;
        bool recoveryQueued = false;
        std::optional<TunnelProfile> observedProfile;
        int identityFailures = 0;
        int serenaCheckFailures = 0;
        std::optional<qint64> discoveredSerenaPid;
        std::optional<qint64> serenaPidVerifiedAt;
        std::optional<qint64> serenaEndpointOkAt;
        std::optional<qint64> serenaEndpointFailingSince;
        int readinessFailures = 0;
        int livenessFailures = 0;
        int controlPlaneDegradedCount = 0;
        int controlPlaneInvalidCount = 0;
        std::optional<qint64> lastControlPlaneProbeAt;
        std::optional<qint64> tunnelStartedAt;
        int recoveryFailures = 0;
        std::optional<qint64> nextRecoveryAt;
        // Our Serena child's exit was seen: Serena is down until a new one runs.
        bool serenaExitKnown = false;
        // How many of our Serena children have exited, and the last one's
        // code. A step that awaits takes the count first: when it has moved
        // on meanwhile, Serena's exit is newer than anything the step found
        // and no "running" of that step may cover it.
        quint64 serenaExits = 0;
        int lastSerenaExitCode = 0;
        // Why the launched tunnel ended during its start, once seen.
        std::optional<QString> tunnelStartExit;
        // Why the tracked tunnel is down (how it ended), while it is.
        std::optional<QString> tunnelDownReason;
        // The tracked tunnel has answered ready since its launch (or was
        // ready when adopted). Only one that never has is held to the bound
        // on its readiness.
        bool tunnelReadySinceLaunch = false;
        // Why the last Serena check found Serena down.
        std::optional<QString> serenaDownReason;
        // While the tunnel answers but is not ready: why, and since when.
        std::optional<QString> notReadyReason;
        std::optional<qint64> notReadySince;
        // The tunnel stayed not ready past its bound and is to be restarted.
        bool notReadyRestart = false;
        // Why the restart under way was made, named by its messages.
        std::optional<QString> restartCause;
        // The end watch on the tracked tunnel process, and its pid.
        std::shared_ptr<QObject> tunnelWatch;
        std::optional<qint64> watchedTunnelPid;
        // The tracked tunnel's end was seen for certain.
        bool tunnelEndCertain = false;
        // A stop (or restart) waits for the work under way: that work ends
        // at its next step.
        bool cancelRequested = false;
        bool stopping = false;
        // How many stops were asked.
        quint64 stopsAsked = 0;
        // How many times what a check under way finds was overtaken: a stop
        // asked, a step (a start, a restart, a recovery, a stop) taking the
        // project, or our Serena child or the tracked tunnel seen to end
        // while no step held the project. A check takes the count before it
        // waits on a probe: once it has moved on, what the check found is
        // older than that news, and it is dropped unpublished.
        quint64 checksOvertaken = 0;
        // The card says that Serena does not answer while its restart is held.
        bool serenaHoldShown = false;
        // The tunnel's "not ready" line was kept off the card while it said
        // that Serena is held: it is shown once the hold ends.
        bool notReadyLineWithheld = false;
        // Set once busy clears, for those waiting on it.
        std::shared_ptr<AsyncEvent> idle;
        // The project's runtime log, kept open; Serena's output is queued in
        // it and written once per turn of the event loop.
        std::unique_ptr<RuntimeLog> log;
        // The project's name and id that name the open log.
        QString logName;
        QString logId;
        bool logFlushQueued = false;
    };
    using Session = std::shared_ptr<ProjectSession>;

    // Sets busy for the life of the object, clears it on every way out.
    class BusyScope {
    public:
        // What a check under way finds is older than the step that now
        // holds the project.
        explicit BusyScope(Session session) : _session(std::move(session)) {
            _session->busy = true;
            ++_session->checksOvertaken;
        }
        ~BusyScope();
        BusyScope(const BusyScope &) = delete;
        BusyScope &operator=(const BusyScope &) = delete;

    private:
        Session _session;
    };

    // --- frame, publishing and the log (process_supervisor.cpp)
    void _wirePeers(CredentialService &credentials);
    Session _sessionFor(const ProjectProfile &project);
    Session _existingSession(const QString &projectId) const;
    void _publish(const Session &session, const ProjectRuntime &runtime);
    void _publishChange(const Session &session, const ProjectRuntimeChanges &changes);
    void _writeLog(const Session &session, const QString &tag, const QString &text);
    // The same line queued: written with the others of this turn of the
    // event loop, in one piece (the lines a child prints).
    void _queueLog(const Session &session, const QString &tag, const QString &text);
    RuntimeLog *_logOf(const Session &session);
    void _flushLogs();
    void _resetTunnelHealthState(const Session &session);
    // The session knows no process any more: before a fresh start, after a stop.
    void _forgetProcesses(const Session &session);
    void _noteTunnelLaunched(const Session &session, qint64 pid);
    // restart and restartUnlessStopped.
    QCoro::Task<bool> _restart(ProjectProfile project, bool unlessStopped);
    // The frame of start and restart: guard, session, busy.
    // takeOver: work under way is ended first (a restart), instead of this
    // call returning at once. unlessStopped: nothing is done for a project
    // that a stop has ended (and that nothing has started since). Gives
    // whether the steps ran.
    QCoro::Task<bool> _startingFrame(ProjectProfile project, std::function<QCoro::Task<void>(Session)> steps,
                                     bool takeOver = false, bool unlessStopped = false);
    // Ends the work under way at its next step and waits until it has ended.
    QCoro::Task<void> _takeOver(Session session);
    // The work under way was asked to end (a stop, a restart, dispose).
    class CancelledError : public std::runtime_error {
    public:
        CancelledError() : std::runtime_error("cancelled") {}
    };
    bool _cancelled(const Session &session) const { return session->cancelRequested || _disposed; }
    void _throwIfCancelled(const Session &session) const {
        if (_cancelled(session)) {
            throw CancelledError();
        }
    }
    // Drops what a check found once it was overtaken after it took the count
    // (see checksOvertaken).
    static void _dropIfOvertaken(const Session &session, quint64 checksOvertaken) {
        if (session->checksOvertaken != checksOvertaken) {
            throw CancelledError();
        }
    }
    // A clock sleep that ends early, raising, once the work is cancelled.
    QCoro::Task<void> _cancellableSleep(Session session, std::chrono::milliseconds duration);
    // An error's text as a person reads it: without the "Bad state: " prefix.
    static QString _failureText(const std::exception &error);
    // Watches the tracked tunnel process for its end.
    void _watchTunnel(const Session &session, qint64 pid);
    void _onTunnelEnded(const Session &session, qint64 pid);
    // Publishes a confirmed loss while a restart has to wait for its back-off.
    void _publishDown(const Session &session, bool serenaDown, bool tunnelDown);
    static bool _isSystemSocketPressure(const QString &reason);
    void _armSystemSocketPressure(const Session &session, const QString &reason);
    bool _systemSocketPressureActive() const;
    std::optional<qint64> _serenaPid(const Session &session) const;
    std::optional<qint64> _tunnelPid(const Session &session) const;
    // Whether the tunnel this session launched under that pid has ended, as
    // the launcher saw it end: then it has, whoever holds the pid by now.
    bool _launchedTunnelEnded(const Session &session, qint64 pid) const;
    // Whether the session's tunnel process of that pid may still run: not
    // when its launch has ended, nor when no process has the pid; true when
    // the look fails (no evidence).
    QCoro::Task<bool> _tunnelPidMayRun(Session session, qint64 pid);
    qint64 _nowMs() const { return _clock->monotonicMs(); }
    bool _olderThan(const std::optional<qint64> &at, std::chrono::milliseconds age) const;
    QCoro::Task<void> _monitorLoop();
    QCoro::Task<void> _restartSteps(Session session);

    // --- start pipeline and adoption (process_supervisor_start.cpp)
    QCoro::Task<void> _startSteps(Session session, bool automatic);
    QCoro::Task<void> _adoptSteps(Session session);
    // The project's tunnel profile as listed now, when its state is ready.
    QCoro::Task<std::optional<TunnelProfile>> _readyListedProfile(Session session);
    // The pid of the listed ready tunnel: as listed, else looked up by its
    // admin address and profile. Changes nothing.
    QCoro::Task<std::optional<qint64>> _listedTunnelPid(Session session, TunnelProfile found);
    // Takes the listed ready tunnel, of that pid, as the session's.
    void _takeListedTunnel(const Session &session, const TunnelProfile &found, std::optional<qint64> tunnelPid);
    QCoro::Task<void> _startPipeline(Session session, bool isRestart, bool preserveExistingSerena = false);
    // Serena's web dashboard off before a Serena of the project starts; a
    // failure is noted in the log and the start goes on.
    QCoro::Task<void> _keepSerenaDashboardOff(Session session, QString serenaExecutable);
    QCoro::Task<std::shared_ptr<ProcessGroupChild>> _startManaged(Session session, QString executable,
                                                                  QStringList arguments);
    void _onSerenaExit(const Session &session, const std::shared_ptr<ProcessGroupChild> &child, int exitCode);
    // Waits for Serena's endpoint to answer: at least the given time (the
    // start-up delay) unless it answers sooner, then the usual attempts.
    QCoro::Task<void> _waitForSerenaEndpoint(Session session, QString url,
                                             std::chrono::milliseconds atLeast = std::chrono::milliseconds(0));
    // Waits, a bounded time, for a launched tunnel to become ready. None once
    // it is ready (or readiness cannot be asked); otherwise why it is not.
    // Raises as a failed start when the tunnel ends meanwhile.
    QCoro::Task<std::optional<QString>> _awaitTunnelReady(Session session, qint64 pid);
    // The tunnel's own reason for not being ready, without the status.
    static QString _notReadyReasonOf(const TunnelProfile &probed);
    // Publishes the launched tunnel running, or starting with its reason.
    void _publishTunnelUp(const Session &session, qint64 pid, const std::optional<QString> &notReady,
                          const QString &runningMessage, bool withSerena);
    QCoro::Task<std::optional<EnvironmentOverlay>> _tunnelEnvironment(QString credentialId);
    QCoro::Task<qint64> _startDetachedTunnel(Session session, QString executable, QStringList arguments,
                                             std::optional<EnvironmentOverlay> environment);
    QCoro::Task<bool> _tryAdoptExistingTunnel(Session session, quint64 serenaExits);
    // Whether one of our Serena children exited since the count was taken.
    static bool _serenaExitedSince(const Session &session, quint64 serenaExits);
    // The runtime change that shows Serena's last recorded exit.
    static ProjectRuntimeChanges _serenaExitChanges(const Session &session);
    static ProjectRuntimeChanges _serenaExitChanges(int exitCode);
    // "Serena exited (<code>)".
    static QString _serenaExitText(int exitCode);
    // Our Serena child ended while a step waited on it. Its text is the
    // exit's news, as the exit handler publishes it: "Serena exited (<code>)".
    class SerenaExitedError : public std::runtime_error {
    public:
        explicit SerenaExitedError(int exitCode);
        int exitCode() const { return _exitCode; }

    private:
        int _exitCode;
    };
    // Serena ended while the tunnel (re)started: the tunnel runs, but the
    // project does not. Shows Serena's exit with the running tunnel and asks
    // again for the recovery that exit asked for, dropped while the session
    // was busy.
    void _keepSerenaExitNews(const Session &session, qint64 tunnelPid);
    // Raises when the launched tunnel is already gone, with the last line it
    // wrote to its standard error.
    QCoro::Task<void> _confirmTunnelStarted(Session session, qint64 pid);
    // How a tracked tunnel ended, as a person reads it, and whether it
    // refused to start: it exited by itself during its start (a non-zero
    // code, or a message on its standard error). One ended by a signal never
    // refused anything.
    struct TunnelEnd {
        QString text;
        bool refused = false;
    };
    TunnelEnd _tunnelEnd(const Session &session, qint64 pid) const;
    // A tunnel that ended during a start or recovery: raises the failure its
    // end makes (a refused start, or an ordinary death).
    [[noreturn]] void _raiseTunnelEnded(const Session &session, qint64 pid);
    static QString _tunnelErrorLog(const ProjectProfile &project);
    // Raises "Port <n> is held by <program> (PID <pid>), which is not this
    // project's Serena." when a listener on Serena's port is not the
    // project's Serena by its process (whatever it answers); a listener whose
    // process cannot be seen is refused as another user's program.
    QCoro::Task<void> _refuseForeignSerenaPort(Session session);
    // The refusal of a port held by that listener.
    static QString _foreignSerenaPortText(int port, const ListeningProcess &holder);
    static QCoro::Task<bool> _probeSerenaMcp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url);
    static QString _childWorkingDirectory(const ProjectProfile &project);

    // --- health evaluation (process_supervisor_health.cpp)
    QCoro::Task<std::optional<TunnelProfile>> _resolveObservedTunnelProfile(Session session, bool refresh = false);
    bool _isAlive(const std::shared_ptr<ProcessGroupChild> &child) const;
    bool _knownExited(const std::shared_ptr<ProcessGroupChild> &child) const;
    static QCoro::Task<void> _probeSerenaHttp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url);
    // Whether the discovered Serena pid, so far only seen to exist, is the
    // project's Serena by its command line; when it is not, the pid and what
    // was known of it are forgotten. Raises when the check was overtaken
    // meanwhile (see checksOvertaken).
    QCoro::Task<bool> _verifyDiscoveredSerenaPid(Session session, QString projectPath, quint64 overtaken);
    QCoro::Task<bool> _isSerenaRunning(Session session, bool allowGrace = true,
                                       bool allowLiveEndpointFailureGrace = false,
                                       bool requireProcessEvidenceForGrace = false);
    QCoro::Task<bool> _isTunnelRunning(Session session);
    bool _holdForTransientIdentityFailure(const Session &session, std::optional<qint64> candidate);
    QCoro::Task<bool> _pidMatchesSession(Session session, qint64 pid);
    // A tunnel-client of the profile found by its name is ours only when it
    // belongs to this setup (its health port, else its profile folder).
    QCoro::Task<bool> _isTunnelOfSetup(Session session, qint64 pid);
    QCoro::Task<bool> _probeTunnelHealth(Session session);
    // A Serena URL that names a host and a port above 0.
    static std::optional<QUrl> _parseSerenaUrl(const QString &trimmedUrl);

    // --- monitor and recovery (process_supervisor_monitor.cpp)
    QCoro::Task<void> _monitor();
    QCoro::Task<void> _recoverSession(Session session);
    // True when Serena went down during it (nothing is counted then): the
    // caller recovers the whole project.
    QCoro::Task<bool> _recoverTunnelOnly(Session session, int attempt, quint64 serenaExits);
    QCoro::Task<void> _recoverFully(Session session, int attempt);
    void _queueRecovery(const Session &session, std::chrono::milliseconds delay = _queuedRecoveryDelay,
                        bool evenAdopted = false);
    void _registerRecoveryFailure(const Session &session, const QString &reason);
    void _clearRecoveryFailure(const Session &session);

    // --- stopping (process_supervisor_stop.cpp)
    QCoro::Task<void> _stopSteps(Session session, ProjectProfile project, QString reason);
    QCoro::Task<void> _stopTunnelRuntime(Session session);
    QCoro::Task<void> _stopSerenaRuntime(Session session);
    QCoro::Task<bool> _stopProcess(std::shared_ptr<ProcessGroupChild> child);

    // A strong hold on this supervisor while it is owned through a
    // shared_ptr; empty otherwise. A step that may outlast its caller's
    // reference takes one before it first waits.
    std::shared_ptr<ProcessSupervisor> _hold() { return weak_from_this().lock(); }

    // The services shared with the constructor, held for the supervisor's life.
    std::shared_ptr<CredentialService> _heldCredentials;
    std::shared_ptr<OwnershipGuardService> _heldGuard;
    std::shared_ptr<ProjectStore> _heldStore;
    OwnershipGuardService &_guard;
    ProjectStore &_store;
    std::shared_ptr<Clock> _clock;
    ProcessSupervisorPeers _peers;
    std::map<QString, Session> _sessions;
    std::vector<Session> _sessionOrder;
    bool _monitorStarted = false;
    bool _monitorRunning = false;
    bool _disposed = false;
    SocketPressureGate _socketPressure;
    // The supervisor's own observer (its caches are not shared with any
    // other service's), behind the default peers.
    std::shared_ptr<TunnelObserverService> _observer;
    // Every Serena endpoint probe goes through this one client on the event
    // loop: no client, connection pool or thread is made per probe.
    std::shared_ptr<TunnelAdminHttpClient> _serenaHttp;
    // The runtime keys handed to tunnels in this run, kept in memory only so
    // that tunnel-client output can be masked.
    std::shared_ptr<QStringList> _handedSecrets = std::make_shared<QStringList>();
    // Cleared when the supervisor goes away, so background steps that wake
    // later end quietly.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vendrel
