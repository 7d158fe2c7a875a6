#include "services/supervision/process_supervisor.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/processes/launched_error_files.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/runtime_log.h"
#include "services/tunnels/tunnel_client_commands.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace vendrel {

ProcessSupervisor::ProcessSupervisor(CredentialService &credentials, OwnershipGuardService &guard,
                                     ProjectStore &store, ProcessSupervisorOptions options, QObject *parent)
    : QObject(parent), _guard(guard), _store(store),
      _clock(options.clock ? std::move(options.clock) : Clock::system()), _peers(std::move(options.peers)) {
    _wirePeers(credentials);
}

ProcessSupervisor::ProcessSupervisor(std::shared_ptr<CredentialService> credentials,
                                     std::shared_ptr<OwnershipGuardService> guard, std::shared_ptr<ProjectStore> store,
                                     ProcessSupervisorOptions options, QObject *parent)
    : ProcessSupervisor(*credentials, *guard, *store, std::move(options), parent) {
    _heldCredentials = std::move(credentials);
    _heldGuard = std::move(guard);
    _heldStore = std::move(store);
}

ProcessSupervisor::~ProcessSupervisor() {
    *_alive = false;
    _disposed = true;
}

ProcessSupervisor::BusyScope::~BusyScope() {
    _session->busy = false;
    if (const std::shared_ptr<AsyncEvent> idle = std::move(_session->idle)) {
        idle->set();
    }
}

std::chrono::milliseconds ProcessSupervisor::recoveryBackoff(int failures) {
    return _recoveryBackoffStep * std::clamp(failures, 1, 4);
}

ProjectRuntime ProcessSupervisor::runtimeOf(const QString &projectId) const {
    const Session session = _existingSession(projectId);
    return session ? session->runtime : ProjectRuntime::defaultRuntime();
}

ProcessSupervisor::Session ProcessSupervisor::_existingSession(const QString &projectId) const {
    const auto found = _sessions.find(projectId);
    return found == _sessions.end() ? nullptr : found->second;
}

ProcessSupervisor::Session ProcessSupervisor::_sessionFor(const ProjectProfile &project) {
    Session session = _existingSession(project.id());
    if (!session) {
        session = std::make_shared<ProjectSession>();
        session->runtime = ProjectRuntime::defaultRuntime();
        _sessions.emplace(project.id(), session);
        _sessionOrder.push_back(session);
    }
    session->profile = project;
    return session;
}

// ---------------------------------------------------------------- entry points

// Each entry point holds the supervisor (see _hold) from its first step to
// its end: its caller may let go of it meanwhile.
QCoro::Task<void> ProcessSupervisor::start(ProjectProfile project) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    co_await _start(std::move(project), false);
}

QCoro::Task<void> ProcessSupervisor::_start(ProjectProfile project, bool automatic) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    co_await _startingFrame(std::move(project), [this, automatic](Session session) {
        return _startSteps(std::move(session), automatic);
    });
}

QCoro::Task<bool> ProcessSupervisor::_startingFrame(ProjectProfile project,
                                                    std::function<QCoro::Task<void>(Session)> steps, bool takeOver,
                                                    bool unlessStopped) {
    co_await _guard.ensureControlAllowed();
    const Session session = _sessionFor(project);
    if (session->busy || session->stopping) {
        if (!takeOver || session->stopping) {
            co_return false;
        }
        co_await _takeOver(session);
        if (session->busy || _disposed) {
            co_return false; // another step took the project meanwhile
        }
    }
    if (_disposed) {
        co_return false;
    }
    // Decided here, with nothing awaited before the project is taken: the
    // caller's view of it may be older than a stop that has just ended it.
    if (unlessStopped && session->stopsAsked > 0 && !session->runtime.hasActiveProcess()) {
        co_return false;
    }
    BusyScope busy(session);
    session->stopRequested = false;
    session->cancelRequested = false;
    try {
        co_await steps(session);
    } catch (const CancelledError &) {
        // A stop or a restart took over; it publishes what follows.
    }
    co_return true;
}

QCoro::Task<void> ProcessSupervisor::_takeOver(Session session) {
    while (session->busy) {
        session->cancelRequested = true;
        if (!session->idle) {
            session->idle = std::make_shared<AsyncEvent>();
        }
        const std::shared_ptr<AsyncEvent> idle = session->idle;
        co_await idle->wait();
    }
    session->cancelRequested = false;
}

QCoro::Task<void> ProcessSupervisor::_cancellableSleep(Session session, std::chrono::milliseconds duration) {
    constexpr std::chrono::milliseconds slice{250};
    const qint64 until = _nowMs() + duration.count();
    while (true) {
        _throwIfCancelled(session);
        const qint64 left = until - _nowMs();
        if (left <= 0) {
            co_return;
        }
        co_await _clock->sleep(std::min(slice, std::chrono::milliseconds(left)));
    }
}

QString ProcessSupervisor::_failureText(const std::exception &error) {
    return stripBadStatePrefix(errorText(error));
}

QCoro::Task<void> ProcessSupervisor::startAll(QList<ProjectProfile> projects) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    for (const ProjectProfile &project : projects) {
        co_await _start(project, false);
    }
}

QCoro::Task<void> ProcessSupervisor::autoStart(QList<ProjectProfile> projects) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    for (const ProjectProfile &project : projects) {
        if (project.autoStart()) {
            co_await _start(project, true);
        }
    }
}

QCoro::Task<void> ProcessSupervisor::stop(ProjectProfile project, QString reason) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    co_await _guard.ensureControlAllowed();
    const Session session = _existingSession(project.id());
    if (!session) {
        co_return;
    }
    // No automatic restart from here on, until the next start; and nothing
    // a check under way finds is published any more.
    session->stopRequested = true;
    ++session->stopsAsked;
    ++session->checksOvertaken;
    if (session->stopping) {
        // A stop is under way already: this one ends with it.
        while (session->busy || session->stopping) {
            if (!session->idle) {
                session->idle = std::make_shared<AsyncEvent>();
            }
            const std::shared_ptr<AsyncEvent> idle = session->idle;
            co_await idle->wait();
        }
        co_return;
    }
    session->stopping = true;
    struct StoppingScope {
        Session session;
        ~StoppingScope() {
            session->stopping = false;
            if (const std::shared_ptr<AsyncEvent> idle = std::move(session->idle)) {
                idle->set();
            }
        }
    } stopping{session};
    _publishChange(session, {.lastMessage = QStringLiteral("Stopping…"), .stopping = true});
    co_await _takeOver(session);
    BusyScope busy(session);
    session->stopRequested = true;
    co_await _stopSteps(session, project, reason);
}

QCoro::Task<void> ProcessSupervisor::adoptRunning(ProjectProfile project) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    co_await _guard.ensureControlAllowed();
    const Session session = _sessionFor(project);
    if (session->busy || session->stopping || _disposed) {
        co_return;
    }
    // Once the project was started or stopped here, the listing that found
    // it running is older than what was done to it: nothing is taken on.
    if (!session->stopRequested || session->stopsAsked > 0) {
        co_return;
    }
    BusyScope busy(session);
    session->cancelRequested = false;
    try {
        co_await _adoptSteps(session);
    } catch (const CancelledError &) {
        // A stop or a start took over; it publishes what follows.
    }
}

QCoro::Task<void> ProcessSupervisor::stopAll(QList<ProjectProfile> projects) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    for (const ProjectProfile &project : projects) {
        co_await stop(project);
    }
}

QCoro::Task<void> ProcessSupervisor::restart(ProjectProfile project) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    co_await _restart(std::move(project), false);
}

QCoro::Task<bool> ProcessSupervisor::restartUnlessStopped(ProjectProfile project) {
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
    const bool restarted = co_await _restart(std::move(project), true);
    co_return restarted;
}

QCoro::Task<bool> ProcessSupervisor::_restart(ProjectProfile project, bool unlessStopped) {
    const bool restarted = co_await _startingFrame(
        std::move(project), [this](Session session) { return _restartSteps(std::move(session)); }, true,
        unlessStopped);
    co_return restarted;
}

QCoro::Task<void> ProcessSupervisor::_restartSteps(Session session) {
    _publishChange(session, {.serenaState = ManagedProcessState::restarting,
                             .tunnelState = ManagedProcessState::restarting,
                             .lastMessage = QStringLiteral("Restarting")});
    co_await _stopTunnelRuntime(session);
    if (session->profile.launchSerenaSeparately()) {
        co_await _stopSerenaRuntime(session);
    }
    _forgetProcesses(session);
    _throwIfCancelled(session);
    co_await _startPipeline(session, true, false);
}

void ProcessSupervisor::startMonitoring() {
    if (_disposed || _monitorStarted) {
        return;
    }
    _monitorStarted = true;
    // What tunnels of an earlier run left in their error files; the files
    // of this run's launches are bounded at the ticks.
    TunnelClientCommands::boundLeftoverErrorLogs();
    fireAndForget(_monitorLoop(), QStringLiteral("process monitor"));
}

QCoro::Task<void> ProcessSupervisor::_monitorLoop() {
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<Clock> clock = _clock;
    const LaunchedErrorFiles::Share errorFiles = LaunchedErrorFiles::instance().share();
    // Holds nothing while it sleeps: a supervisor let go of ends its monitor.
    while (true) {
        co_await clock->sleep(_monitorInterval);
        if (!*alive || _disposed) {
            co_return;
        }
        // At every tick, even one that is skipped: what a tunnel writes to
        // its error file never waits for a slow check.
        LaunchedErrorFiles::instance().tick(errorFiles);
        // Not awaited: a tick that outlasts the period makes the next ones
        // skip. The tick holds the supervisor until it ends.
        fireAndForget(_monitor(), QStringLiteral("process monitor tick"));
    }
}

QCoro::Task<void> ProcessSupervisor::dispose() {
    _disposed = true;
    // What Serena printed last is on disk before the program ends.
    _flushLogs();
    // Work under way ends at its next step and launches nothing further.
    for (const Session &session : _sessionOrder) {
        session->tunnelWatch.reset();
        session->watchedTunnelPid.reset();
    }
    // Events already posted are still delivered; nothing new is published.
    co_return;
}

// ---------------------------------------------------------------- publishing

void ProcessSupervisor::_publish(const Session &session, const ProjectRuntime &published) {
    if (_disposed) {
        return;
    }
    // Only a stop under way shows a stop under way.
    const ProjectRuntime runtime =
        published.stopping() && !session->stopping ? published.copyWith({.stopping = false}) : published;
    session->runtime = runtime;
    const ProjectRuntimeEvent event(session->profile.id(), runtime);
    // Delivered from the event loop once the publishing step has yielded;
    // posted events keep their order.
    QMetaObject::invokeMethod(
        this, [this, event]() { Q_EMIT events(event); }, Qt::QueuedConnection);
    _writeLog(session, RuntimeLog::manager, runtime.lastMessage());
}

void ProcessSupervisor::_publishChange(const Session &session, const ProjectRuntimeChanges &changes) {
    _publish(session, session->runtime.copyWith(changes));
}

RuntimeLog *ProcessSupervisor::_logOf(const Session &session) {
    // The project's name names its log: a renamed project writes on in its
    // new log, after what was queued for the old one. The path is made
    // again only when the name or id has changed, not for every line.
    const ProjectProfile &profile = session->profile;
    if (!session->log || session->logName != profile.name() || session->logId != profile.id()) {
        const QString path = _store.getLogFile(profile);
        if (!session->log || session->log->path() != path) {
            session->log = std::make_unique<RuntimeLog>(path);
        }
        session->logName = profile.name();
        session->logId = profile.id();
    }
    return session->log.get();
}

void ProcessSupervisor::_writeLog(const Session &session, const QString &tag, const QString &text) {
    try {
        // After whatever was queued before it, in one write.
        _logOf(session)->write(_clock->now(), tag, text);
    } catch (...) {
        // The runtime log never affects the operation that writes to it.
    }
}

void ProcessSupervisor::_queueLog(const Session &session, const QString &tag, const QString &text) {
    try {
        // A peer's output: it does not begin the next log as the
        // supervisor's own lines do.
        _logOf(session)->add(_clock->now(), tag, text, RuntimeLog::Origin::peer);
    } catch (...) {
        return;
    }
    if (session->logFlushQueued) {
        return;
    }
    session->logFlushQueued = true;
    const std::weak_ptr<ProjectSession> weak = session;
    QMetaObject::invokeMethod(
        this,
        [weak]() {
            if (const Session queued = weak.lock()) {
                queued->logFlushQueued = false;
                if (queued->log) {
                    queued->log->flush();
                }
            }
        },
        Qt::QueuedConnection);
}

void ProcessSupervisor::_flushLogs() {
    for (const Session &session : _sessionOrder) {
        if (session->log) {
            session->log->flush();
        }
    }
}

void ProcessSupervisor::_forgetProcesses(const Session &session) {
    session->serenaProcess.reset();
    session->launchedTunnelPid.reset();
    session->discoveredSerenaPid.reset();
    session->serenaPidVerifiedAt.reset();
    session->serenaEndpointOkAt.reset();
    session->serenaEndpointFailingSince.reset();
    session->serenaCheckFailures = 0;
    session->serenaExitKnown = false;
    session->serenaHoldShown = false;
    session->tunnelAdopted = false;
    _resetTunnelHealthState(session);
}

void ProcessSupervisor::_noteTunnelLaunched(const Session &session, qint64 pid) {
    session->launchedTunnelPid = pid;
    session->verifiedTunnelPid = pid;
    session->tunnelPidVerifiedAt = _nowMs();
    session->tunnelStartedAt = _nowMs();
    session->tunnelAdopted = false;
    session->tunnelStartExit.reset();
    session->tunnelDownReason.reset();
    session->tunnelReadySinceLaunch = false;
    session->notReadyReason.reset();
    session->notReadySince.reset();
    session->notReadyRestart = false;
    _watchTunnel(session, pid);
    // The runtime names the tunnel just launched from now on, not the one it
    // replaces: a stop that comes before the start has ended ends this one.
    // Its message is the one already published and written to the runtime
    // log, so no second MANAGER line repeats it.
    if (!_disposed) {
        session->runtime = session->runtime.copyWith({.tunnelPid = pid});
        const ProjectRuntimeEvent event(session->profile.id(), session->runtime);
        QMetaObject::invokeMethod(
            this, [this, event]() { Q_EMIT events(event); }, Qt::QueuedConnection);
    }
}

void ProcessSupervisor::_watchTunnel(const Session &session, qint64 pid) {
    if (session->watchedTunnelPid == pid && session->tunnelWatch) {
        return;
    }
    session->tunnelEndCertain = false;
    session->tunnelWatch.reset();
    session->watchedTunnelPid.reset();
    if (_disposed || pid < 1 || !_peers.watchProcessEnd) {
        return;
    }
    const std::weak_ptr<ProjectSession> weakSession = session;
    const std::shared_ptr<bool> alive = _alive;
    session->tunnelWatch = _peers.watchProcessEnd(pid, [this, alive, weakSession, pid]() {
        if (!*alive) {
            return;
        }
        if (const Session watched = weakSession.lock()) {
            _onTunnelEnded(watched, pid);
        }
    });
    if (session->tunnelWatch) {
        session->watchedTunnelPid = pid;
    }
}

void ProcessSupervisor::_onTunnelEnded(const Session &session, qint64 pid) {
    if (_disposed || session->watchedTunnelPid != pid) {
        return;
    }
    session->tunnelWatch.reset();
    session->watchedTunnelPid.reset();
    // Ended by our own stop or restart, or by a step under way that looks
    // at it itself. (A stop lets go of the watch first; a project left to
    // the user still shows its tunnel's end.)
    if (session->stopping || session->busy || _tunnelPid(session) != pid) {
        return;
    }
    session->tunnelEndCertain = true;
    // A check under way that found the tunnel there is older than its end.
    ++session->checksOvertaken;
    const TunnelEnd end = _tunnelEnd(session, pid);
    _writeLog(session, RuntimeLog::health, "Tunnel process PID " + QString::number(pid) + " ended: " + end.text);
    // Its end is certain: that pid is nobody's we know any more. One that
    // takes it next is trusted only once its identity is verified.
    session->verifiedTunnelPid.reset();
    session->tunnelPidVerifiedAt.reset();
    if (session->launchedTunnelPid == pid) {
        session->launchedTunnelPid.reset();
    }
    session->tunnelDownReason = end.text;
    if (end.refused) {
        session->tunnelStartExit = end.text;
    }
    _publishChange(session, {.tunnelState = ManagedProcessState::failed, .lastMessage = end.text, .clearTunnelPid = true});
    _queueRecovery(session, _certainEndRecoveryDelay, true);
}

void ProcessSupervisor::_resetTunnelHealthState(const Session &session) {
    session->tunnelWatch.reset();
    session->watchedTunnelPid.reset();
    session->tunnelEndCertain = false;
    session->verifiedTunnelPid.reset();
    session->tunnelPidVerifiedAt.reset();
    session->observedProfile.reset();
    session->lastControlPlaneProbeAt.reset();
    session->identityFailures = 0;
    session->readinessFailures = 0;
    session->livenessFailures = 0;
    session->controlPlaneDegradedCount = 0;
    session->controlPlaneInvalidCount = 0;
    session->tunnelStartExit.reset();
    session->tunnelDownReason.reset();
    session->notReadyReason.reset();
    session->notReadySince.reset();
    session->notReadyRestart = false;
    session->notReadyLineWithheld = false;
}

bool ProcessSupervisor::_isSystemSocketPressure(const QString &reason) { return isSystemSocketPressure(reason); }

void ProcessSupervisor::_armSystemSocketPressure(const Session &session, const QString &reason) {
    const bool note = _socketPressure.arm(_nowMs());
    session->serenaCheckFailures = 0;
    session->serenaEndpointFailingSince.reset();
    if (note) {
        _writeLog(session, RuntimeLog::health, SocketPressureGate::note(reason));
    }
}

bool ProcessSupervisor::_systemSocketPressureActive() const { return _socketPressure.active(_nowMs()); }

std::optional<qint64> ProcessSupervisor::_serenaPid(const Session &session) const {
    if (session->serenaProcess) {
        return session->serenaProcess->pid();
    }
    return session->discoveredSerenaPid;
}

std::optional<qint64> ProcessSupervisor::_tunnelPid(const Session &session) const {
    if (session->runtime.tunnelPid()) {
        return session->runtime.tunnelPid();
    }
    return session->launchedTunnelPid;
}

bool ProcessSupervisor::_launchedTunnelEnded(const Session &session, qint64 pid) const {
    return pid >= 1 && session->launchedTunnelPid == pid && _peers.launchedProcessEnd &&
           _peers.launchedProcessEnd(pid).has_value();
}

QCoro::Task<bool> ProcessSupervisor::_tunnelPidMayRun(Session session, qint64 pid) {
    if (_launchedTunnelEnded(session, pid)) {
        co_return false;
    }
    bool exists = true;
    try {
        exists = co_await _peers.pidExists(pid);
    } catch (...) {
        exists = true; // no evidence
    }
    co_return exists;
}

bool ProcessSupervisor::_olderThan(const std::optional<qint64> &at, std::chrono::milliseconds age) const {
    return !at || _nowMs() - *at >= age.count();
}

} // namespace vendrel
