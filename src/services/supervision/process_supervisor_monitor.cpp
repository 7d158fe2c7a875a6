// The 5 s monitor of ProcessSupervisor and automatic recovery with back-off.

#include "services/supervision/process_supervisor.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/runtime_log.h"

#include <QHash>

namespace vendrel {

namespace {

// Clears a flag on every way out of a scope.
class FlagScope {
public:
    explicit FlagScope(bool &flag) : _flag(flag) { _flag = true; }
    ~FlagScope() { _flag = false; }
    FlagScope(const FlagScope &) = delete;
    FlagScope &operator=(const FlagScope &) = delete;

private:
    bool &_flag;
};

} // namespace

QCoro::Task<void> ProcessSupervisor::_monitor() {
    if (_monitorRunning) {
        co_return; // the previous tick still runs: this one is skipped
    }
    FlagScope running(_monitorRunning);
    const std::vector<Session> snapshot = _sessionOrder;

    bool needsDiscovery = false;
    for (const Session &session : snapshot) {
        if (!session->stopRequested && _usesTunnelClient(session->profile) && !session->observedProfile) {
            needsDiscovery = true;
            break;
        }
    }
    if (needsDiscovery) {
        const QList<TunnelProfile> profiles = co_await _peers.discover();
        QHash<QString, TunnelProfile> byName;
        for (const TunnelProfile &profile : profiles) {
            byName.insert(profile.name().trimmed().toLower(), profile);
        }
        for (const Session &session : snapshot) {
            if (!session->observedProfile) {
                const auto found = byName.constFind(session->profile.tunnelProfile().trimmed().toLower());
                if (found != byName.constEnd()) {
                    session->observedProfile = *found;
                }
            }
        }
    }

    for (const Session &session : snapshot) {
        co_await _recoverSession(session);
    }
}

QCoro::Task<void> ProcessSupervisor::_recoverSession(Session session) {
    if (session->busy || session->stopRequested || !session->profile.autoRestart()) {
        co_return;
    }
    if (_systemSocketPressureActive()) {
        co_return;
    }
    if (session->nextRecoveryAt && _nowMs() < *session->nextRecoveryAt) {
        co_return;
    }
    const bool separate = session->profile.launchSerenaSeparately();
    const bool serenaDown = separate && !co_await _isSerenaRunning(session, true, true, false);
    if (_systemSocketPressureActive()) {
        co_return;
    }
    const bool tunnelDown = !co_await _isTunnelRunning(session);
    if (_systemSocketPressureActive()) {
        co_return;
    }
    if (!serenaDown && !tunnelDown) {
        // Only a clean check ends the back-off: one that merely holds a
        // first or second failure would otherwise reset it before every
        // retry, and a failing recovery would repeat every 15 s for ever.
        const bool holding = session->identityFailures > 0 || session->serenaCheckFailures > 0 ||
                             session->livenessFailures > 0 || session->controlPlaneInvalidCount > 0;
        if (!holding) {
            _clearRecoveryFailure(session);
        }
        co_return;
    }

    try {
        co_await _guard.ensureControlAllowed();
    } catch (...) {
        co_return;
    }
    if (session->busy || session->stopRequested || _systemSocketPressureActive()) {
        co_return;
    }
    BusyScope busy(session);
    const int attempt = session->runtime.restartCount() + 1;
    if (!serenaDown && tunnelDown && separate) {
        co_await _recoverTunnelOnly(session, attempt);
    } else {
        co_await _recoverFully(session, attempt);
    }
}

QCoro::Task<void> ProcessSupervisor::_recoverTunnelOnly(Session session, int attempt) {
    const ProjectProfile project = session->profile;
    QString failure;
    try {
        ProjectRuntimeChanges first{.serenaState = ManagedProcessState::running,
                                    .tunnelState = ManagedProcessState::restarting,
                                    .restartCount = attempt,
                                    .lastMessage = "Tunnel confirmed unavailable; restarting tunnel only (attempt " +
                                                   QString::number(attempt) + ")"};
        first.serenaPid = _serenaPid(session);
        _publishChange(session, first);

        co_await _stopTunnelRuntime(session);
        session->launchedTunnelPid.reset();
        session->tunnelAdopted = false;
        _resetTunnelHealthState(session);

        if (!co_await _isSerenaRunning(session, true, true, false)) {
            throw StateError(QStringLiteral("Serena became unavailable during tunnel recovery."));
        }
        if (_systemSocketPressureActive()) {
            co_return; // nothing is launched; the next attempt follows the pause
        }
        if (!project.serenaMcpUrl().trimmed().isEmpty()) {
            co_await _waitForSerenaEndpoint(session, project.serenaMcpUrl());
        }
        const QStringList arguments = _expandArguments(project.tunnelArguments(), project.tunnelProfile());
        const std::optional<EnvironmentOverlay> environment = co_await _tunnelEnvironment(project.runtimeCredentialId());
        const qint64 pid = co_await _startDetachedTunnel(session, project.tunnelExecutable(), arguments, environment);
        _noteTunnelLaunched(session, pid);

        const std::optional<qint64> serenaPid = _serenaPid(session);
        ProjectRuntimeChanges done{.serenaState = ManagedProcessState::running,
                                   .tunnelState = ManagedProcessState::running,
                                   .tunnelPid = pid,
                                   .lastMessage = "Tunnel recovered without restarting Serena · Tunnel PID " +
                                                  QString::number(pid) + " · Serena PID " +
                                                  (serenaPid ? QString::number(*serenaPid) : QStringLiteral("external"))};
        done.serenaPid = serenaPid;
        _publishChange(session, done);
        _clearRecoveryFailure(session);
        co_return;
    } catch (const std::exception &error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    // The tunnel is down: say so instead of leaving "restarting" up.
    _publishChange(session, {.tunnelState = ManagedProcessState::failed, .lastMessage = failure, .clearTunnelPid = true});
    if (_isSystemSocketPressure(failure)) {
        _armSystemSocketPressure(session, failure);
    } else {
        _registerRecoveryFailure(session, failure);
    }
}

QCoro::Task<void> ProcessSupervisor::_recoverFully(Session session, int attempt) {
    const bool separate = session->profile.launchSerenaSeparately();
    try {
        _publishChange(session, {.serenaState = ManagedProcessState::restarting,
                                 .tunnelState = ManagedProcessState::restarting,
                                 .restartCount = attempt,
                                 .lastMessage = "Serena confirmed unavailable; restarting project runtime (attempt " +
                                                QString::number(attempt) + ")"});
        co_await _stopTunnelRuntime(session);
        if (separate) {
            co_await _stopSerenaRuntime(session);
        }
        _forgetProcesses(session);
        co_await _startPipeline(session, true);

        const bool failed = session->runtime.tunnelState() == ManagedProcessState::failed ||
                            (separate && session->runtime.serenaState() == ManagedProcessState::failed);
        if (_systemSocketPressureActive()) {
            co_return;
        }
        if (failed) {
            _registerRecoveryFailure(session, session->runtime.lastMessage());
        } else {
            _clearRecoveryFailure(session);
        }
    } catch (const std::exception &error) {
        const QString failure = errorText(error);
        if (_isSystemSocketPressure(failure)) {
            _armSystemSocketPressure(session, failure);
        } else {
            _registerRecoveryFailure(session, failure);
        }
    }
}

void ProcessSupervisor::_queueRecovery(const Session &session) {
    if (session->recoveryQueued || session->stopRequested || !session->profile.autoRestart() ||
        session->tunnelAdopted) {
        return;
    }
    session->recoveryQueued = true;
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<Clock> clock = _clock;
    fireAndForgetCall(
        [this, alive, clock, session]() -> QCoro::Task<void> {
            co_await clock->sleep(_queuedRecoveryDelay);
            if (!*alive) {
                co_return;
            }
            try {
                co_await _recoverSession(session);
            } catch (...) {
                session->recoveryQueued = false;
                throw;
            }
            session->recoveryQueued = false;
        },
        QStringLiteral("queued recovery"));
}

void ProcessSupervisor::_registerRecoveryFailure(const Session &session, const QString &reason) {
    const int failures = ++session->recoveryFailures;
    const auto delay = recoveryBackoff(failures);
    session->nextRecoveryAt = _nowMs() + delay.count();
    _writeLog(session, RuntimeLog::recovery,
              "Recovery attempt failed; backing off " + QString::number(delay.count() / 1000) + "s before retry (" +
                  QString::number(failures) + " consecutive failure(s)): " + reason);
}

void ProcessSupervisor::_clearRecoveryFailure(const Session &session) {
    session->recoveryFailures = 0;
    session->nextRecoveryAt.reset();
}

} // namespace vendrel
