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
    // Released last, after the flag below is cleared.
    const std::shared_ptr<ProcessSupervisor> hold = _hold();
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
    const bool separate = session->profile.launchSerenaSeparately();
    // Serena's exit during the checks below is newer than what they found.
    const quint64 serenaExits = session->serenaExits;
    bool serenaDown = false;
    bool tunnelDown = false;
    try {
        if (separate) {
            serenaDown = !co_await _isSerenaRunning(session, true, true, false);
        }
        if (_systemSocketPressureActive() || session->busy || session->stopRequested) {
            co_return;
        }
        tunnelDown = !co_await _isTunnelRunning(session);
    } catch (const CancelledError &) {
        co_return; // a stop was asked meanwhile: what the checks found is dropped
    }
    if (_systemSocketPressureActive() || session->busy || session->stopRequested) {
        co_return;
    }
    // A back-off delays the next restart only: the checks above ran, and
    // what they found is published below.
    const bool backingOff = session->nextRecoveryAt && _nowMs() < *session->nextRecoveryAt;
    if (session->tunnelStartExit) {
        // The tunnel we launched ended during its start: a failed start,
        // with its reason, retried after the back-off.
        const QString reason = *session->tunnelStartExit;
        session->tunnelStartExit.reset();
        session->launchedTunnelPid.reset();
        _resetTunnelHealthState(session);
        session->tunnelDownReason = reason;
        _publishChange(session, {.tunnelState = ManagedProcessState::failed, .lastMessage = reason, .clearTunnelPid = true});
        _writeLog(session, RuntimeLog::error, reason);
        if (!backingOff) {
            _registerRecoveryFailure(session, reason);
        }
        co_return;
    }
    if (!serenaDown && !tunnelDown) {
        // Only a clean check ends the back-off: one that merely holds a
        // first or second failure would otherwise reset it before every
        // retry, and a failing recovery would repeat every 15 s for ever.
        // Nor does a tunnel still in its start grace or not ready count:
        // it has not shown yet that it stays up.
        const bool starting = session->tunnelStartedAt && !_olderThan(session->tunnelStartedAt, _tunnelStartGrace);
        const bool holding = session->identityFailures > 0 || session->serenaCheckFailures > 0 ||
                             session->livenessFailures > 0 || session->controlPlaneInvalidCount > 0 ||
                             session->notReadyReason.has_value() || starting;
        if (!holding && !backingOff) {
            _clearRecoveryFailure(session);
        }
        co_return;
    }
    if (backingOff) {
        _publishDown(session, serenaDown, tunnelDown);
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
    session->cancelRequested = false;
    session->restartCause.reset();
    if (session->notReadyRestart && !serenaDown) {
        // One restart per back-off step for a tunnel that stays not ready:
        // a restart that comes up not ready again is no success, so the
        // count goes on until a clean check.
        session->notReadyRestart = false;
        session->restartCause = "Tunnel not ready: " + session->notReadyReason.value_or(QString());
        _registerRecoveryFailure(session, *session->restartCause);
    }
    const int attempt = session->runtime.restartCount() + 1;
    try {
        if (!serenaDown && tunnelDown && separate && !_serenaExitedSince(session, serenaExits)) {
            const bool serenaLost = co_await _recoverTunnelOnly(session, attempt, serenaExits);
            if (serenaLost && !_systemSocketPressureActive()) {
                // Serena went down while the tunnel came back: a new fault,
                // not a failed attempt. The whole project is recovered now,
                // as when both are found down before a recovery begins.
                _throwIfCancelled(session);
                session->restartCause.reset();
                co_await _recoverFully(session, attempt);
            }
        } else {
            co_await _recoverFully(session, attempt);
        }
    } catch (const CancelledError &) {
        // A stop took over: it publishes what follows.
    }
    session->restartCause.reset();
}

void ProcessSupervisor::_publishDown(const Session &session, bool serenaDown, bool tunnelDown) {
    const qint64 wait = std::max<qint64>(0, session->nextRecoveryAt.value_or(_nowMs()) - _nowMs());
    // The countdown leads the line: a long reason is what a narrow view cuts.
    const QString retry = "next restart in " + QString::number((wait + 999) / 1000) + " s · ";
    ProjectRuntimeChanges changes;
    const ProjectRuntime &now = session->runtime;
    const auto up = [](ManagedProcessState state) {
        return state == ManagedProcessState::running || state == ManagedProcessState::starting ||
               state == ManagedProcessState::restarting;
    };
    // Whatever was published already (the end seen on the event loop, say),
    // the user is told what is down and when the next restart comes.
    QString message;
    if (tunnelDown) {
        if (session->notReadyRestart) {
            // A tunnel that runs but is not ready keeps showing why.
            message = "Tunnel not ready: " + session->notReadyReason.value_or(QStringLiteral("readiness check failed"));
        } else {
            if (up(now.tunnelState())) {
                changes.tunnelState = ManagedProcessState::failed;
                changes.clearTunnelPid = true;
            }
            message = session->tunnelDownReason.value_or(session->tunnelEndCertain ? QStringLiteral("Tunnel exited")
                                                                                   : QStringLiteral("Tunnel unavailable"));
        }
    }
    if (serenaDown) {
        if (up(now.serenaState())) {
            changes.serenaState = ManagedProcessState::failed;
            changes.clearSerenaPid = true;
        }
        const QString serena = session->serenaExitKnown
                                   ? _serenaExitText(session->lastSerenaExitCode)
                                   : QStringLiteral("Serena unavailable");
        // A tunnel that went down with Serena may give Serena's exit as its
        // own reason: each reason is named once.
        const QString separator = QStringLiteral(" · ");
        if (message.isEmpty()) {
            message = serena;
        } else if (!message.split(separator).contains(serena)) {
            message += separator + serena;
        }
    }
    if (message.isEmpty()) {
        return;
    }
    changes.lastMessage = retry + message;
    if (*changes.lastMessage == now.lastMessage() && !changes.tunnelState && !changes.serenaState) {
        return; // shown as it is
    }
    _publishChange(session, changes);
}

QCoro::Task<bool> ProcessSupervisor::_recoverTunnelOnly(Session session, int attempt, quint64 serenaExits) {
    const ProjectProfile project = session->profile;
    QString failure;
    bool serenaLost = false;
    try {
        const QString cause = session->restartCause.value_or(session->tunnelDownReason.value_or(
            session->tunnelEndCertain ? QStringLiteral("Tunnel exited") : QStringLiteral("Tunnel confirmed unavailable")));
        ProjectRuntimeChanges first{.serenaState = ManagedProcessState::running,
                                    .tunnelState = ManagedProcessState::restarting,
                                    .restartCount = attempt,
                                    .lastMessage = cause + "; restarting tunnel only (attempt " +
                                                   QString::number(attempt) + ")"};
        first.serenaPid = _serenaPid(session);
        _publishChange(session, first);

        co_await _stopTunnelRuntime(session);
        session->launchedTunnelPid.reset();
        session->tunnelAdopted = false;
        _resetTunnelHealthState(session);
        _throwIfCancelled(session);

        const bool serenaUp = co_await _isSerenaRunning(session, true, true, false);
        if (!serenaUp || _serenaExitedSince(session, serenaExits)) {
            co_return true; // Serena is down now too
        }
        if (_systemSocketPressureActive()) {
            co_return false; // nothing is launched; the next attempt follows the pause
        }
        if (!project.serenaMcpUrl().trimmed().isEmpty()) {
            co_await _waitForSerenaEndpoint(session, project.serenaMcpUrl());
        }
        _throwIfCancelled(session);
        const QStringList arguments = _expandArguments(project.tunnelArguments(), project.tunnelProfile());
        const std::optional<EnvironmentOverlay> environment = co_await _tunnelEnvironment(project.runtimeCredentialId());
        _throwIfCancelled(session);
        const qint64 pid = co_await _startDetachedTunnel(session, project.tunnelExecutable(), arguments, environment);
        _noteTunnelLaunched(session, pid);
        co_await _confirmTunnelStarted(session, pid);
        const std::optional<QString> notReady = co_await _awaitTunnelReady(session, pid);

        if (_serenaExitedSince(session, serenaExits)) {
            co_return true; // the new tunnel goes with the whole project's restart
        }
        const std::optional<qint64> serenaPid = _serenaPid(session);
        _publishTunnelUp(session, pid, notReady,
                         "Tunnel recovered without restarting Serena · Tunnel PID " + QString::number(pid) +
                             " · Serena PID " + (serenaPid ? QString::number(*serenaPid) : QStringLiteral("external")),
                         true);
        // The back-off ends with the first clean check after the start grace.
        co_return false;
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        failure = _failureText(error);
        // Whatever failed once our Serena had exited, that exit is the fault.
        serenaLost = _serenaExitedSince(session, serenaExits);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
        serenaLost = _serenaExitedSince(session, serenaExits);
    }
    if (serenaLost) {
        co_return true;
    }
    // The tunnel is down: say so instead of leaving "restarting" up.
    session->tunnelDownReason = failure;
    _publishChange(session, {.tunnelState = ManagedProcessState::failed, .lastMessage = failure, .clearTunnelPid = true});
    if (_isSystemSocketPressure(failure)) {
        _armSystemSocketPressure(session, failure);
    } else {
        _registerRecoveryFailure(session, failure);
    }
    co_return false;
}

QCoro::Task<void> ProcessSupervisor::_recoverFully(Session session, int attempt) {
    const bool separate = session->profile.launchSerenaSeparately();
    try {
        const QString cause = session->restartCause.value_or(QStringLiteral("Serena confirmed unavailable"));
        _publishChange(session, {.serenaState = ManagedProcessState::restarting,
                                 .tunnelState = ManagedProcessState::restarting,
                                 .restartCount = attempt,
                                 .lastMessage = cause + "; restarting project runtime (attempt " +
                                                QString::number(attempt) + ")"});
        co_await _stopTunnelRuntime(session);
        if (separate) {
            co_await _stopSerenaRuntime(session);
        }
        _forgetProcesses(session);
        _throwIfCancelled(session);
        co_await _startPipeline(session, true);
        _throwIfCancelled(session);

        // A Serena that ended during the start, even with code 0, failed it.
        const bool failed = session->runtime.tunnelState() == ManagedProcessState::failed ||
                            (separate && session->runtime.serenaState() != ManagedProcessState::running);
        if (_systemSocketPressureActive()) {
            co_return;
        }
        if (failed) {
            if (session->runtime.tunnelState() == ManagedProcessState::failed) {
                session->tunnelDownReason = session->runtime.lastMessage();
            }
            _registerRecoveryFailure(session, session->runtime.lastMessage());
        }
        // Otherwise the back-off ends with the first clean check after the
        // tunnel's start grace: a tunnel that ends during its start keeps it.
    } catch (const CancelledError &) {
        throw;
    } catch (const std::exception &error) {
        const QString failure = _failureText(error);
        if (_isSystemSocketPressure(failure)) {
            _armSystemSocketPressure(session, failure);
        } else {
            _registerRecoveryFailure(session, failure);
        }
    }
}

void ProcessSupervisor::_queueRecovery(const Session &session, std::chrono::milliseconds delay, bool evenAdopted) {
    if (_disposed || session->recoveryQueued || session->stopRequested || !session->profile.autoRestart() ||
        (session->tunnelAdopted && !evenAdopted)) {
        return;
    }
    session->recoveryQueued = true;
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<Clock> clock = _clock;
    fireAndForgetCall(
        [this, alive, clock, session, delay]() -> QCoro::Task<void> {
            // Holds nothing while it waits: one that has not begun when the
            // supervisor goes away, or is disposed, starts nothing.
            co_await clock->sleep(delay);
            if (!*alive) {
                co_return;
            }
            const std::shared_ptr<ProcessSupervisor> hold = _hold();
            if (_disposed) {
                session->recoveryQueued = false;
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
