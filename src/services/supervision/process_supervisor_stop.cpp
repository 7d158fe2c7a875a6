// Stopping a project's processes. A process this session did not start is
// ended only after its identity is verified; the Serena child is ended with
// its whole process tree.

#include "services/supervision/process_supervisor.h"

#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/supervision/runtime_log.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

namespace vendrel {

namespace {

// Serena outlived every attempt to end it.
class SerenaStopError : public StateError {
public:
    explicit SerenaStopError(qint64 pid)
        : StateError("Serena PID " + QString::number(pid) + " could not be stopped; it is still running."),
          _pid(pid) {}
    qint64 pid() const { return _pid; }

private:
    qint64 _pid;
};

// Resumes the awaiting step from the event loop, after what was posted
// before it: a runtime published just now reaches its listeners first.
struct EventLoopTurn {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle]() { handle.resume(); }, Qt::QueuedConnection);
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<void> ProcessSupervisor::_stopSteps(Session session, ProjectProfile project, QString reason) {
    try {
        co_await _stopTunnelRuntime(session);
    } catch (const std::exception &error) {
        // Not "Stopping…" for good: the user is told what still runs and why.
        const QString failure = _failureText(error);
        _writeLog(session, RuntimeLog::error, failure);
        _publishChange(session, {.lastMessage = failure, .stopping = false});
        throw;
    }
    // The tunnel is gone, whatever happens to Serena next.
    session->launchedTunnelPid.reset();
    session->tunnelAdopted = false;
    _resetTunnelHealthState(session);
    if (project.launchSerenaSeparately()) {
        if (session->serenaProcess || session->discoveredSerenaPid ||
            session->runtime.serenaState() != ManagedProcessState::stopped) {
            // The tunnel is down already: say so while Serena takes its time.
            _publishChange(session, {.tunnelState = ManagedProcessState::stopped,
                                     .lastMessage = QStringLiteral("Tunnel stopped · stopping Serena…"),
                                     .clearTunnelPid = true});
            // Seen before Serena is signalled, not once its end is under way.
            co_await EventLoopTurn{};
        }
        try {
            co_await _stopSerenaRuntime(session);
        } catch (const SerenaStopError &error) {
            // Not stopped: Serena still runs, and the user is told.
            const QString still = error.message();
            _writeLog(session, RuntimeLog::error, still);
            _publishChange(session, {.serenaState = ManagedProcessState::failed,
                                     .tunnelState = ManagedProcessState::stopped,
                                     .serenaPid = error.pid(),
                                     .lastMessage = still,
                                     .clearTunnelPid = true,
                                     .stopping = false});
            throw;
        }
    }
    _forgetProcesses(session);
    _publishChange(session, {.serenaState = ManagedProcessState::stopped,
                             .tunnelState = ManagedProcessState::stopped,
                             .lastMessage = reason,
                             .clearSerenaPid = true,
                             .clearTunnelPid = true,
                             .clearStartedAt = true,
                             .stopping = false});
}

QCoro::Task<void> ProcessSupervisor::_stopTunnelRuntime(Session session) {
    const ProjectProfile project = session->profile;
    const std::optional<qint64> candidate = _tunnelPid(session);
    if (_usesTunnelClient(project)) {
        // A tunnel-client is ended only when it is this setup's: our own
        // launch, or one on the profile's health port or from its folder. One
        // of the same profile name run from another profile folder is left alone.
        std::optional<qint64> target;
        bool candidateOurs = false;
        bool candidateIsProfiles = false;
        if (candidate) {
            candidateIsProfiles = co_await _peers.isTunnelClientPidForProfile(*candidate, project.tunnelProfile());
        }
        if (candidateIsProfiles) {
            candidateOurs = candidate == session->launchedTunnelPid;
            if (!candidateOurs) {
                candidateOurs = co_await _isTunnelOfSetup(session, *candidate);
            }
        }
        if (candidateOurs) {
            target = candidate;
        } else {
            const std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session, true);
            if (observed && !observed->healthAddress().trimmed().isEmpty()) {
                target = co_await _peers.findTunnelPidForProfile(observed->healthAddress(), project.tunnelProfile());
            }
            if (!target) {
                const std::optional<qint64> byName = co_await _peers.findTunnelPidByProfileName(project.tunnelProfile());
                bool ours = false;
                if (byName) {
                    ours = co_await _isTunnelOfSetup(session, *byName);
                }
                if (ours) {
                    target = byName;
                }
            }
        }
        if (!target) {
            co_return; // nothing of ours runs that could be ended
        }
        QString refusal;
        try {
            co_await _peers.terminateTreeForProfile(*target, project.tunnelProfile());
        } catch (const std::exception &error) {
            refusal = _failureText(error);
        }
        if (refusal.isEmpty()) {
            co_return;
        }
        bool stillRuns = false;
        try {
            stillRuns = co_await _peers.isTunnelClientPidForProfile(*target, project.tunnelProfile());
        } catch (...) {
            stillRuns = false;
        }
        if (stillRuns) {
            throw StateError("tunnel-client PID " + QString::number(*target) + " of profile " + project.tunnelProfile() +
                             " is still running: " + refusal);
        }
        // It ended between the look and the termination: nothing is left
        // to end, and the stop goes on.
        _writeLog(session, RuntimeLog::tunnel,
                  "tunnel-client PID " + QString::number(*target) + " of profile " + project.tunnelProfile() +
                      " had already ended when it was to be stopped");
        co_return;
    }
    // Another tunnel program is ended only by the pid our own launch gave,
    // while that launch runs: once it has ended the pid may be another's.
    if (candidate && candidate == session->launchedTunnelPid && !_launchedTunnelEnded(session, *candidate)) {
        co_await _peers.terminateOwnedTree(*candidate);
    }
}

QCoro::Task<void> ProcessSupervisor::_stopSerenaRuntime(Session session) {
    const ProjectProfile project = session->profile;
    std::optional<qint64> target = session->discoveredSerenaPid;
    const QString url = project.serenaMcpUrl().trimmed();
    if (!url.isEmpty()) {
        // Looked for while it still answers on its port, before the child goes.
        if (const std::optional<qint64> found = co_await _peers.findSerenaPidForProject(url, project.projectPath())) {
            target = found;
        }
    }

    const std::shared_ptr<ProcessGroupChild> child = session->serenaProcess;
    const bool childEnded = co_await _stopProcess(child);

    bool targetSurvived = false;
    if (target && *target >= 1 && !(child && child->pid() == *target && childEnded)) {
        try {
            if (co_await _peers.isSerenaPidForProject(*target, project.projectPath())) {
                co_await _peers.terminateSerenaTreeForProject(*target, project.projectPath());
            }
        } catch (...) {
            // Checked below: what matters is whether it still runs.
        }
        try {
            targetSurvived = co_await _peers.isSerenaPidForProject(*target, project.projectPath());
        } catch (...) {
            targetSurvived = false;
        }
    }
    if (!childEnded) {
        throw SerenaStopError(child->pid());
    }
    if (targetSurvived) {
        throw SerenaStopError(*target);
    }

    session->serenaProcess.reset();
    session->discoveredSerenaPid.reset();
    session->serenaPidVerifiedAt.reset();
    session->serenaEndpointOkAt.reset();
    session->serenaEndpointFailingSince.reset();
    session->serenaCheckFailures = 0;
}

QCoro::Task<bool> ProcessSupervisor::_stopProcess(std::shared_ptr<ProcessGroupChild> child) {
    if (!child) {
        co_return true;
    }
    try {
        co_return co_await child->terminateTree(_clock, _serenaStopGrace, _serenaKillWait);
    } catch (...) {
        co_return child->hasExited();
    }
}

} // namespace vendrel
