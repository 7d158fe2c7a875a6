// Start decision, tunnel adoption and the start pipeline of ProcessSupervisor.

#include "services/supervision/process_supervisor.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/processes/process_working_directory_policy.h"
#include "services/supervision/runtime_log.h"
#include "services/processes/detached_process_launcher.h"
#include "services/serena/serena_config_patches.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_output_masking.h"

#include <QFileInfo>

namespace vendrel {

namespace {

QString pidText(const std::optional<qint64> &pid) { return QString::number(*pid); }

// "Adopted existing tunnel profile <name>", with " · PID <pid>" when known.
QString adoptionNote(const TunnelProfile &profile, const std::optional<qint64> &tunnelPid) {
    QString note = "Adopted existing tunnel profile " + profile.name();
    if (tunnelPid) {
        note += " · PID " + pidText(tunnelPid);
    }
    return note;
}

// The adopted tunnel's pid (cleared when none is known), and the start time
// the runtime keeps (now when it has none).
void showAdoptedTunnel(ProjectRuntimeChanges &changes, const ProjectRuntime &runtime,
                       const std::optional<qint64> &tunnelPid, const QDateTime &now) {
    if (tunnelPid) {
        changes.tunnelPid = tunnelPid;
    } else {
        changes.clearTunnelPid = true;
    }
    changes.startedAt = runtime.startedAt() ? *runtime.startedAt() : now;
}

QString restartText(const QString &text, const std::optional<QString> &cause) {
    return cause ? text + " (" + *cause + ")" : text;
}

// A launched tunnel that refused to start (it exited by itself during its
// start): a failed start, counted by the back-off like a failed recovery.
class TunnelStartExitError : public StateError {
public:
    using StateError::StateError;
};

// A launched tunnel that was ended (by a signal, say) while the start waited
// on it: recovered like any other death, at once.
class TunnelEndedError : public StateError {
public:
    using StateError::StateError;
};

} // namespace

// ---------------------------------------------------------------- arguments

QStringList ProcessSupervisor::_splitArguments(const QString &line) {
    QStringList arguments;
    QString current;
    bool escaped = false;
    bool quoted = false;
    const QList<uint> codePoints = line.toUcs4();
    for (const uint codePoint : codePoints) {
        const QString character = QString::fromUcs4(reinterpret_cast<const char32_t *>(&codePoint), 1);
        if (escaped) {
            current += character;
            escaped = false;
        } else if (codePoint == '\\') {
            escaped = true;
        } else if (codePoint == '"') {
            quoted = !quoted;
        } else if (!quoted && character.trimmed().isEmpty()) {
            if (!current.isEmpty()) {
                arguments.append(current);
                current.clear();
            }
        } else {
            current += character;
        }
    }
    if (escaped) {
        current += QLatin1Char('\\');
    }
    if (!current.isEmpty()) {
        arguments.append(current);
    }
    return arguments;
}

QStringList ProcessSupervisor::_expandArguments(const QString &line, const QString &profileName) {
    QString expanded = line;
    expanded.replace(QStringLiteral("{profile}"), profileName);
    return _splitArguments(expanded);
}

void ProcessSupervisor::_validate(const ProjectProfile &project) {
    if (project.name().trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Project name is required."));
    }
    if (project.tunnelExecutable().trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Tunnel executable is required."));
    }
    if (project.tunnelProfile().trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Tunnel profile is required."));
    }
    if (project.launchSerenaSeparately() && project.serenaExecutable().trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Serena executable is required."));
    }
}

QString ProcessSupervisor::_childWorkingDirectory(const ProjectProfile &project) {
    return ProcessWorkingDirectoryPolicy::forLongRunningChild(project.workingDirectory(), project.projectPath());
}

// ---------------------------------------------------------------- decision

QCoro::Task<void> ProcessSupervisor::_startSteps(Session session, bool automatic) {
    const ProjectProfile project = session->profile;
    const bool separate = project.launchSerenaSeparately();
    // An exit of our Serena during the checks below is newer than what they found.
    const quint64 serenaExits = session->serenaExits;
    bool serenaUp = !separate;
    if (separate) {
        serenaUp = co_await _isSerenaRunning(session, automatic, false, automatic);
    }

    bool tunnelUp = false;
    _throwIfCancelled(session);
    if (serenaUp) {
        tunnelUp = co_await _isTunnelRunning(session);
    }
    _throwIfCancelled(session);
    if (_serenaExitedSince(session, serenaExits)) {
        serenaUp = false;
    }
    if (serenaUp && tunnelUp) {
        const std::optional<QString> notReady = session->notReadyReason;
        ProjectRuntimeChanges changes{.serenaState = ManagedProcessState::running,
                                      .tunnelState = notReady ? ManagedProcessState::starting
                                                              : ManagedProcessState::running,
                                      .lastMessage = notReady ? "Tunnel not ready: " + *notReady
                                                              : QStringLiteral("Already running")};
        changes.serenaPid = _serenaPid(session);
        _publishChange(session, changes);
        co_return;
    }
    if (serenaUp) {
        if (co_await _tryAdoptExistingTunnel(session, serenaExits)) {
            if (session->verifiedTunnelPid) {
                _watchTunnel(session, *session->verifiedTunnelPid);
            }
            co_return;
        }
        if (_serenaExitedSince(session, serenaExits)) {
            serenaUp = false;
        }
    }

    _throwIfCancelled(session);
    co_await _stopTunnelRuntime(session);
    if (separate && !serenaUp) {
        co_await _stopSerenaRuntime(session);
    }
    session->launchedTunnelPid.reset();
    session->tunnelAdopted = false;
    _resetTunnelHealthState(session);
    _throwIfCancelled(session);
    co_await _startPipeline(session, false, separate && serenaUp);
}

QCoro::Task<std::optional<TunnelProfile>> ProcessSupervisor::_readyListedProfile(Session session) {
    const QString wanted = session->profile.tunnelProfile().toLower();
    const QList<TunnelProfile> profiles = co_await _peers.discover();
    for (const TunnelProfile &profile : profiles) {
        if (profile.name().toLower() == wanted) {
            if (profile.state() != TunnelProfileState::ready) {
                break;
            }
            co_return profile;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<qint64>> ProcessSupervisor::_listedTunnelPid(Session session, TunnelProfile found) {
    std::optional<qint64> tunnelPid = found.pid();
    if (tunnelPid && *tunnelPid >= 1) {
        // A listed pid is only what tunnel-client last wrote down: by now it
        // may be another program's, or the profile's run from another setup.
        // It is taken (and trusted) only once this setup's tunnel-client of
        // the profile is verified under it.
        bool verified = false;
        try {
            verified = co_await _peers.isTunnelClientOfSetup(*tunnelPid, session->profile.tunnelProfile(),
                                                             found.healthAddress(), found.path());
        } catch (...) {
            verified = false;
        }
        if (!verified) {
            _writeLog(session, RuntimeLog::health,
                      "Listed tunnel PID " + QString::number(*tunnelPid) + " is not the tunnel-client of profile " +
                          session->profile.tunnelProfile() + "; looking for it by its health port");
            tunnelPid.reset();
        }
    }
    if ((!tunnelPid || *tunnelPid < 1) && !found.healthAddress().trimmed().isEmpty()) {
        tunnelPid = co_await _peers.findTunnelPidForProfile(found.healthAddress(), session->profile.tunnelProfile());
    }
    if (tunnelPid && *tunnelPid < 1) {
        tunnelPid.reset();
    }
    co_return tunnelPid;
}

void ProcessSupervisor::_takeListedTunnel(const Session &session, const TunnelProfile &found,
                                          std::optional<qint64> tunnelPid) {
    session->tunnelAdopted = true;
    session->verifiedTunnelPid = tunnelPid;
    session->tunnelPidVerifiedAt = _nowMs();
    session->launchedTunnelPid.reset();
    session->observedProfile = found;
    session->identityFailures = 0;
    session->readinessFailures = 0;
    session->controlPlaneDegradedCount = 0;
    session->tunnelEndCertain = false;
    session->tunnelDownReason.reset();
    // It answered ready when it was listed.
    session->tunnelReadySinceLaunch = true;
}

QCoro::Task<bool> ProcessSupervisor::_tryAdoptExistingTunnel(Session session, quint64 serenaExits) {
    const ProjectProfile project = session->profile;
    const std::optional<TunnelProfile> found = co_await _readyListedProfile(session);
    if (!found || _serenaExitedSince(session, serenaExits)) {
        // Not ready; or Serena ended while the profile was looked up: nothing to adopt it into.
        co_return false;
    }
    // Serena may end while the pid is looked up: nothing is taken then.
    const std::optional<qint64> tunnelPid = co_await _listedTunnelPid(session, *found);
    if (_serenaExitedSince(session, serenaExits)) {
        co_return false;
    }
    _takeListedTunnel(session, *found, tunnelPid);
    const std::optional<qint64> serenaPid = _serenaPid(session);
    const bool separate = project.launchSerenaSeparately();
    if (!separate) {
        session->serenaProcess.reset();
        session->discoveredSerenaPid.reset();
        session->serenaPidVerifiedAt.reset();
        session->serenaEndpointOkAt.reset();
    }

    const QString note = adoptionNote(*found, tunnelPid);
    QString message = note;
    if (separate && serenaPid) {
        message += " · Serena PID " + pidText(serenaPid);
    }
    ProjectRuntimeChanges changes{.serenaState = ManagedProcessState::running,
                                  .tunnelState = ManagedProcessState::running,
                                  .lastMessage = message};
    if (separate) {
        changes.serenaPid = serenaPid;
    } else {
        changes.clearSerenaPid = true;
    }
    showAdoptedTunnel(changes, session->runtime, tunnelPid, _clock->now());
    _publishChange(session, changes);
    _writeLog(session, RuntimeLog::manager, note);
    co_return true;
}

QCoro::Task<void> ProcessSupervisor::_adoptSteps(Session session) {
    const ProjectProfile project = session->profile;
    const bool separate = project.launchSerenaSeparately();
    const quint64 serenaExits = session->serenaExits;
    // No grace: what is shown is what answers now.
    bool serenaUp = true;
    if (separate) {
        serenaUp = co_await _isSerenaRunning(session, false);
    }
    _throwIfCancelled(session);
    if (_serenaExitedSince(session, serenaExits)) {
        serenaUp = false;
    }
    if (serenaUp) {
        if (co_await _tryAdoptExistingTunnel(session, serenaExits)) {
            // Adopted whole: supervised from here on as if started.
            session->stopRequested = false;
            if (session->verifiedTunnelPid) {
                _watchTunnel(session, *session->verifiedTunnelPid);
            }
            co_return;
        }
        _throwIfCancelled(session);
        if (!separate) {
            co_return; // nothing of the project runs
        }
        // Serena alone runs: shown as it is, nothing is started, and nothing
        // is recovered until the user acts.
        session->stopRequested = true;
        const std::optional<qint64> serenaPid = _serenaPid(session);
        QString message = QStringLiteral("Serena MCP is running");
        if (serenaPid) {
            message += " · PID " + pidText(serenaPid);
        }
        message += " · tunnel profile " + project.tunnelProfile() + " is not running";
        ProjectRuntimeChanges changes{.serenaState = ManagedProcessState::running,
                                      .tunnelState = ManagedProcessState::stopped,
                                      .lastMessage = message,
                                      .clearTunnelPid = true};
        changes.serenaPid = serenaPid;
        changes.startedAt = session->runtime.startedAt() ? *session->runtime.startedAt() : _clock->now();
        _publishChange(session, changes);
        co_return;
    }
    // Serena is down: its tunnel, when it runs, is taken on (Stop ends it)
    // and shown with Serena's state; nothing is launched.
    const std::optional<TunnelProfile> found = co_await _readyListedProfile(session);
    _throwIfCancelled(session);
    if (!found) {
        co_return;
    }
    session->stopRequested = true;
    const std::optional<qint64> tunnelPid = co_await _listedTunnelPid(session, *found);
    _takeListedTunnel(session, *found, tunnelPid);
    if (tunnelPid) {
        _watchTunnel(session, *tunnelPid);
    }
    const QString note = adoptionNote(*found, tunnelPid);
    _writeLog(session, RuntimeLog::manager, note);
    ProjectRuntimeChanges changes{
        .serenaState = ManagedProcessState::failed,
        .tunnelState = ManagedProcessState::running,
        .lastMessage = note + " · Serena MCP is not running: " +
                       session->serenaDownReason.value_or(QStringLiteral("no Serena process of the project was found")),
        .clearSerenaPid = true};
    showAdoptedTunnel(changes, session->runtime, tunnelPid, _clock->now());
    _publishChange(session, changes);
}

// ---------------------------------------------------------------- pipeline

QCoro::Task<void> ProcessSupervisor::_startPipeline(Session session, bool isRestart, bool preserveExistingSerena) {
    const ProjectProfile project = session->profile;
    const bool separate = project.launchSerenaSeparately();
    QString failure;
    bool startExited = false;
    bool tunnelEnded = false;
    std::optional<int> serenaExitCode;
    // Our Serena may exit at any await below; its exit handler publishes it.
    // Whatever this pipeline found before then is older news.
    const quint64 serenaExits = session->serenaExits;
    try {
        _validate(project);

        ProjectRuntime base = session->runtime;
        if (!base.startedAt()) {
            base = base.copyWith({.startedAt = _clock->now()});
        }
        const QString url = project.serenaMcpUrl();

        if (!separate) {
            _publish(session, base.copyWith({.serenaState = ManagedProcessState::running,
                                             .lastMessage = QStringLiteral("Serena MCP delegated to tunnel-client profile"),
                                             .clearSerenaPid = true}));
        } else if (preserveExistingSerena) {
            const bool reusable = co_await _isSerenaRunning(session, false);
            if (!reusable || _serenaExitedSince(session, serenaExits)) {
                throw StateError(QStringLiteral("Existing Serena endpoint became unavailable before tunnel startup."));
            }
            const std::optional<qint64> pid = _serenaPid(session);
            QString message = QStringLiteral("Using existing persistent Serena MCP");
            if (pid) {
                message += " · PID " + pidText(pid);
            }
            ProjectRuntimeChanges changes{.serenaState = ManagedProcessState::running, .lastMessage = message};
            changes.serenaPid = pid;
            _publish(session, base.copyWith(changes));
            if (!url.trimmed().isEmpty()) {
                co_await _waitForSerenaEndpoint(session, url);
            }
        } else {
            const QString serenaMessage = isRestart ? restartText(QStringLiteral("Restarting Serena MCP"), session->restartCause)
                                                    : QStringLiteral("Starting Serena MCP");
            _publish(session, base.copyWith({.serenaState = isRestart ? ManagedProcessState::restarting
                                                                      : ManagedProcessState::starting,
                                             .lastMessage = serenaMessage}));
            if (!url.trimmed().isEmpty()) {
                const std::optional<qint64> stale =
                    co_await _peers.findSerenaPidForProject(url, project.projectPath());
                if (stale) {
                    _writeLog(session, RuntimeLog::serena,
                              "Cleaning stale Serena PID " + pidText(stale) + " before startup");
                    co_await _peers.terminateSerenaTreeForProject(*stale, project.projectPath());
                    co_await _clock->sleep(_staleSerenaPause);
                }
                _throwIfCancelled(session);
                co_await _refuseForeignSerenaPort(session);
            }
            _throwIfCancelled(session);
            const std::shared_ptr<ProcessGroupChild> child = co_await _startManaged(
                session, project.serenaExecutable(), _splitArguments(project.serenaArguments()));
            session->serenaProcess = child;
            session->discoveredSerenaPid.reset();
            session->serenaPidVerifiedAt.reset();
            session->serenaEndpointOkAt.reset();
            session->serenaEndpointFailingSince.reset();
            session->serenaCheckFailures = 0;
            session->serenaExitKnown = false;
            // Running once its endpoint answers; without one, from its spawn.
            const bool hasEndpoint = !url.trimmed().isEmpty();
            _publishChange(session, {.serenaState = hasEndpoint ? (isRestart ? ManagedProcessState::restarting
                                                                             : ManagedProcessState::starting)
                                                                : ManagedProcessState::running,
                                     .serenaPid = child->pid()});
            // From here on its output and its exit reach the log and the session.
            child->beginDelivery();

            const std::chrono::milliseconds delay = std::chrono::seconds(std::max<qint64>(0, project.startupDelaySeconds()));
            if (!hasEndpoint && delay.count() > 0) {
                co_await _cancellableSleep(session, delay);
            }
            if (!hasEndpoint && !_isAlive(session->serenaProcess)) {
                throw StateError(QStringLiteral("Serena exited before tunnel startup."));
            }
            if (hasEndpoint) {
                // The start-up delay ends as soon as the endpoint answers.
                co_await _waitForSerenaEndpoint(session, url, delay);
                _throwIfCancelled(session);
                const std::optional<qint64> listener =
                    co_await _peers.findSerenaPidForProject(url, project.projectPath());
                if (_serenaExitedSince(session, serenaExits)) {
                    throw StateError(QStringLiteral("Serena exited before tunnel startup."));
                }
                if (listener) {
                    session->discoveredSerenaPid = listener;
                    session->serenaPidVerifiedAt = _nowMs();
                }
                ProjectRuntimeChanges up{.serenaState = ManagedProcessState::running};
                up.serenaPid = listener ? listener : std::optional<qint64>(child->pid());
                _publishChange(session, up);
            }
        }

        if (_serenaExitedSince(session, serenaExits)) {
            throw StateError(QStringLiteral("Serena exited before tunnel startup."));
        }
        _throwIfCancelled(session);
        const QStringList arguments = _expandArguments(project.tunnelArguments(), project.tunnelProfile());
        _publishChange(session, {.tunnelState = isRestart ? ManagedProcessState::restarting
                                                          : ManagedProcessState::starting,
                                 .lastMessage = isRestart ? restartText(QStringLiteral("Restarting tunnel-client"),
                                                                        session->restartCause)
                                                          : QStringLiteral("Starting tunnel-client")});
        const std::optional<EnvironmentOverlay> environment = co_await _tunnelEnvironment(project.runtimeCredentialId());
        _throwIfCancelled(session);
        const qint64 pid = co_await _startDetachedTunnel(session, project.tunnelExecutable(), arguments, environment);
        _noteTunnelLaunched(session, pid);
        co_await _confirmTunnelStarted(session, pid);
        const std::optional<QString> notReady = co_await _awaitTunnelReady(session, pid);

        if (_serenaExitedSince(session, serenaExits)) {
            _keepSerenaExitNews(session, pid);
            co_return;
        }
        if (separate) {
            const std::optional<qint64> serenaPid = _serenaPid(session);
            _publishTunnelUp(session, pid, notReady,
                             "Running - Tunnel PID " + QString::number(pid) + ", Serena PID " +
                                 (serenaPid ? pidText(serenaPid) : QStringLiteral("external")),
                             true);
        } else {
            _publishTunnelUp(session, pid, notReady,
                             "Running - Tunnel PID " + QString::number(pid) + ", MCP managed by tunnel profile", false);
        }
        co_return;
    } catch (const CancelledError &) {
        // A stop took over: it ends what this start launched.
        throw;
    } catch (const TunnelStartExitError &error) {
        failure = _failureText(error);
        startExited = true;
    } catch (const TunnelEndedError &error) {
        failure = _failureText(error);
        tunnelEnded = true;
    } catch (const SerenaExitedError &error) {
        // The start failed because our Serena ended: that exit is the news.
        failure = _failureText(error);
        serenaExitCode = error.exitCode();
    } catch (const std::exception &error) {
        failure = _failureText(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }

    const bool keepSerena = !separate || _serenaPid(session).has_value();
    ProjectRuntimeChanges changes{.tunnelState = ManagedProcessState::failed, .lastMessage = failure};
    if (serenaExitCode) {
        changes.serenaState = _serenaExitChanges(*serenaExitCode).serenaState;
        changes.clearSerenaPid = true;
    } else if (!keepSerena || session->runtime.serenaState() == ManagedProcessState::starting ||
               session->runtime.serenaState() == ManagedProcessState::restarting) {
        // No Serena, or one whose endpoint never answered.
        changes.serenaState = ManagedProcessState::failed;
    }
    if (startExited || tunnelEnded) {
        changes.clearTunnelPid = true;
        session->launchedTunnelPid.reset();
        session->tunnelDownReason = failure;
    }
    _publishChange(session, changes);
    _writeLog(session, RuntimeLog::error, failure);
    if (startExited && !isRestart) {
        // A recovery counts its own failure; a user's start is counted here,
        // so the monitor does not relaunch a refused profile at every tick.
        _registerRecoveryFailure(session, failure);
    }
    if (tunnelEnded && !isRestart) {
        // Its end is certain: recovered at once, as after the start.
        _queueRecovery(session, _certainEndRecoveryDelay, true);
    }
    if (_serenaExitedSince(session, serenaExits)) {
        // The recovery Serena's exit asked for was dropped while this start was busy.
        _queueRecovery(session);
    }
}

void ProcessSupervisor::_publishTunnelUp(const Session &session, qint64 pid, const std::optional<QString> &notReady,
                                         const QString &runningMessage, bool withSerena) {
    ProjectRuntimeChanges changes{.tunnelState = notReady ? ManagedProcessState::starting : ManagedProcessState::running,
                                  .tunnelPid = pid,
                                  .lastMessage = notReady ? "Tunnel not ready: " + *notReady : runningMessage};
    if (withSerena) {
        changes.serenaState = ManagedProcessState::running;
        changes.serenaPid = _serenaPid(session);
    }
    if (notReady) {
        session->notReadyReason = notReady;
        if (!session->notReadySince) {
            session->notReadySince = _nowMs();
        }
    }
    _publishChange(session, changes);
}

QCoro::Task<std::optional<QString>> ProcessSupervisor::_awaitTunnelReady(Session session, qint64 pid) {
    if (!_usesTunnelClient(session->profile)) {
        co_return std::nullopt;
    }
    const qint64 until = _nowMs() + _tunnelReadyWait.count();
    std::optional<QString> reason;
    while (true) {
        _throwIfCancelled(session);
        const bool mayRun = co_await _tunnelPidMayRun(session, pid);
        if (!mayRun) {
            _raiseTunnelEnded(session, pid);
        }
        const std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
        if (!observed) {
            co_return std::nullopt; // readiness cannot be asked: the monitor goes on as before
        }
        const TunnelProfile probed = co_await _peers.probeHealth(*observed);
        session->observedProfile = probed;
        if (probed.state() == TunnelProfileState::ready) {
            session->notReadyReason.reset();
            session->notReadySince.reset();
            session->tunnelReadySinceLaunch = true;
            co_return std::nullopt;
        }
        reason = _notReadyReasonOf(probed);
        if (reason->contains(QLatin1String("oauth discovery failed"), Qt::CaseInsensitive) || _nowMs() >= until) {
            co_return reason;
        }
        co_await _cancellableSleep(session, _tunnelReadyPoll);
    }
}

bool ProcessSupervisor::_serenaExitedSince(const Session &session, quint64 serenaExits) {
    return session->profile.launchSerenaSeparately() && session->serenaExits != serenaExits;
}

ProjectRuntimeChanges ProcessSupervisor::_serenaExitChanges(const Session &session) {
    return _serenaExitChanges(session->lastSerenaExitCode);
}

ProjectRuntimeChanges ProcessSupervisor::_serenaExitChanges(int exitCode) {
    return {.serenaState = exitCode == 0 ? ManagedProcessState::stopped : ManagedProcessState::failed,
            .lastMessage = _serenaExitText(exitCode),
            .clearSerenaPid = true};
}

QString ProcessSupervisor::_serenaExitText(int exitCode) {
    return "Serena exited (" + QString::number(exitCode) + ")";
}

ProcessSupervisor::SerenaExitedError::SerenaExitedError(int exitCode)
    : std::runtime_error(_serenaExitText(exitCode).toStdString()), _exitCode(exitCode) {}

void ProcessSupervisor::_keepSerenaExitNews(const Session &session, qint64 tunnelPid) {
    ProjectRuntimeChanges changes = _serenaExitChanges(session);
    changes.tunnelState = ManagedProcessState::running;
    changes.tunnelPid = tunnelPid;
    _publishChange(session, changes);
    _queueRecovery(session);
}

// ---------------------------------------------------------------- tunnel start check

QString ProcessSupervisor::_tunnelErrorLog(const ProjectProfile &project) {
    return TunnelClientCommands::errorLogPath(project.tunnelProfile());
}

ProcessSupervisor::TunnelEnd ProcessSupervisor::_tunnelEnd(const Session &session, qint64 pid) const {
    const QString named = QFileInfo(session->profile.tunnelExecutable().trimmed()).fileName();
    const QString program = named.isEmpty() ? QStringLiteral("tunnel-client") : named;
    // How a launch of ours ended tells only of our own launch under that
    // pid: a tunnel taken on later under a pid one of our launches once had
    // (an adopted one) ended in a way the launcher never saw.
    const bool ownLaunch = session->launchedTunnelPid == pid;
    const std::optional<ProcessEnd> end = ownLaunch && _peers.launchedProcessEnd ? _peers.launchedProcessEnd(pid)
                                                                                 : std::optional<ProcessEnd>();
    if (end && end->signal) {
        return {program + " was ended (signal " + QString::number(*end->signal) + ")", false};
    }
    const bool inStart = session->launchedTunnelPid == pid && session->tunnelStartedAt &&
                         !_olderThan(session->tunnelStartedAt, _tunnelStartGrace);
    // What it said last on its standard error: tunnel-client names a refused
    // profile (its file and field) on a "configure tunnel-client: " message,
    // whose detail may go on over indented lines.
    QString line;
    if (inStart || end) {
        line = DetachedProcessLauncher::lastErrorMessageStartingWith(_tunnelErrorLog(session->profile),
                                                                     QStringLiteral("configure tunnel-client: "));
        if (line.isEmpty()) {
            line = DetachedProcessLauncher::lastErrorMessage(_tunnelErrorLog(session->profile));
        }
        line = maskKnownSecrets(line, environmentSecrets() + *_handedSecrets).simplified();
        constexpr int longest = 300;
        if (line.size() > longest) {
            line = line.left(longest - 1) + QStringLiteral("…");
        }
    }
    const std::optional<int> code = end ? end->exitCode : std::nullopt;
    // Exited by itself during its start: it refused what it was given. A
    // quiet exit with code 0 is how tunnel-client ends on a terminate
    // request: ended, not refused.
    if (inStart && (!line.isEmpty() || (code && *code != 0))) {
        const QString detail = line.isEmpty() ? " with code " + QString::number(code.value_or(0)) : ": " + line;
        return {program + " exited during start" + detail, true};
    }
    if (code) {
        QString text = program + " exited with code " + QString::number(*code);
        if (!line.isEmpty()) {
            text += ": " + line;
        }
        return {text, false};
    }
    return {QStringLiteral("Tunnel exited"), false};
}

void ProcessSupervisor::_raiseTunnelEnded(const Session &session, qint64 pid) {
    const TunnelEnd end = _tunnelEnd(session, pid);
    // Nothing of it is left to watch or to end.
    session->launchedTunnelPid.reset();
    session->verifiedTunnelPid.reset();
    session->tunnelPidVerifiedAt.reset();
    session->tunnelStartedAt.reset();
    session->tunnelWatch.reset();
    session->watchedTunnelPid.reset();
    if (end.refused) {
        throw TunnelStartExitError(end.text);
    }
    throw TunnelEndedError(end.text);
}

QCoro::Task<void> ProcessSupervisor::_confirmTunnelStarted(Session session, qint64 pid) {
    co_await _cancellableSleep(session, _tunnelFirstCheckDelay);
    // Without evidence either way the monitor looks again.
    const bool mayRun = co_await _tunnelPidMayRun(session, pid);
    if (!mayRun) {
        _raiseTunnelEnded(session, pid);
    }
}

QCoro::Task<void> ProcessSupervisor::_refuseForeignSerenaPort(Session session) {
    const ProjectProfile project = session->profile;
    const QString url = project.serenaMcpUrl().trimmed();
    const std::optional<QUrl> parsed = _parseSerenaUrl(url);
    if (!parsed) {
        co_return;
    }
    std::optional<ListeningProcess> holder;
    try {
        holder = co_await _peers.findListenerByAddress(url);
    } catch (...) {
        co_return; // a failed search is no evidence
    }
    if (!holder || (holder->pid && *holder->pid < 1)) {
        co_return;
    }
    // Only the project's own Serena, by its process, is taken: an MCP server
    // that answers as Serena does may be another project's.
    bool serena = false;
    if (holder->pid) {
        try {
            serena = co_await _peers.isSerenaPidForProject(*holder->pid, project.projectPath());
        } catch (...) {
            serena = false;
        }
    }
    if (!serena) {
        const int defaultPort = parsed->scheme().toLower() == QLatin1String("https") ? 443 : 80;
        throw StateError(_foreignSerenaPortText(parsed->port(defaultPort), *holder));
    }
}

QString ProcessSupervisor::_foreignSerenaPortText(int port, const ListeningProcess &holder) {
    QString who = QStringLiteral("a program of another user");
    if (holder.pid) {
        who = (holder.program.isEmpty() ? QStringLiteral("another program") : holder.program) + " (PID " +
              QString::number(*holder.pid) + ")";
    }
    return "Port " + QString::number(port) + " is held by " + who + ", which is not this project's Serena.";
}

// ---------------------------------------------------------------- Serena child

QCoro::Task<void> ProcessSupervisor::_keepSerenaDashboardOff(Session session, QString serenaExecutable) {
    QString failure;
    try {
        co_await _peers.keepSerenaDashboardOff(serenaExecutable);
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    }
    if (!failure.isEmpty()) {
        _writeLog(session, RuntimeLog::serena, "Serena's web dashboard could not be switched off: " + failure);
    }
}

QCoro::Task<std::shared_ptr<ProcessGroupChild>> ProcessSupervisor::_startManaged(Session session, QString executable,
                                                                                  QStringList arguments) {
    _throwIfCancelled(session);
    co_await _keepSerenaDashboardOff(session, executable);
    _throwIfCancelled(session);
    const QString workingDirectory = _childWorkingDirectory(session->profile);
    std::shared_ptr<ProcessGroupChild> child = co_await _peers.startSerena(executable, arguments, workingDirectory);
    _writeLog(session, RuntimeLog::serena, "> " + executable + " " + arguments.join(QLatin1Char(' ')));

    const std::weak_ptr<ProcessGroupChild> weakChild = child;
    const std::shared_ptr<bool> alive = _alive;
    // What Serena prints is queued and written in batches; past the share
    // the log takes in a second, it is read and left out, and counted.
    child->limitDelivery(_clock, {.lines = _serenaLogLinesPerSecond, .bytes = _serenaLogBytesPerSecond});
    connect(child.get(), &ProcessGroupChild::outputLine, this, [this, session](const QString &line) {
        _queueLog(session, RuntimeLog::serena, line);
    });
    connect(child.get(), &ProcessGroupChild::errorLine, this, [this, session](const QString &line) {
        if (_isSystemSocketPressure(line)) {
            _armSystemSocketPressure(session, line);
        }
        _queueLog(session, RuntimeLog::serenaError, line);
    });
    connect(child.get(), &ProcessGroupChild::linesDropped, this, [this, session](qint64 count) {
        _queueLog(session, RuntimeLog::serena,
                  "Serena printed " + QString::number(count) + " lines too fast to log; they were left out");
    });
    connect(child.get(), &ProcessGroupChild::exited, this, [this, session, weakChild](int exitCode) {
        if (const std::shared_ptr<ProcessGroupChild> exited = weakChild.lock()) {
            _onSerenaExit(session, exited, exitCode);
        }
    });
    co_return child;
}

void ProcessSupervisor::_onSerenaExit(const Session &session, const std::shared_ptr<ProcessGroupChild> &child,
                                      int exitCode) {
    _writeLog(session, RuntimeLog::serena, "[process exited with code " + QString::number(exitCode) + "]");
    // Whatever it left behind in its own process group goes with it.
    child->killLeftovers();
    if (session->serenaProcess == child) {
        session->serenaProcess.reset();
        // Known to be down: the queued recovery need not confirm it.
        session->serenaExitKnown = true;
        // The last good answer came from the process that just ended: it no
        // longer vouches for the endpoint, or the queued check below would
        // trust it for up to 10 s.
        session->serenaEndpointOkAt.reset();
        // Nor does the listener found for it: it was the child's, and went
        // with it. Its PID, trusted by its mere existence for a while after
        // a verification, could be another program's by the next check;
        // a Serena that still serves the project is found again by a full
        // search.
        session->discoveredSerenaPid.reset();
        session->serenaPidVerifiedAt.reset();
        ++session->serenaExits;
        session->lastSerenaExitCode = exitCode;
        if (!session->busy) {
            // A check under way decided "alive" before this: what it finds
            // is dropped. (A step holding the project looks at serenaExits.)
            ++session->checksOvertaken;
        }
        _publishChange(session, _serenaExitChanges(session));
    }
    // Its end is certain: the recovery is asked for at once.
    _queueRecovery(session, _certainEndRecoveryDelay);
}

// ---------------------------------------------------------------- endpoint

std::optional<QUrl> ProcessSupervisor::_parseSerenaUrl(const QString &trimmedUrl) {
    const QUrl url(trimmedUrl, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return std::nullopt;
    }
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : 0;
    if (url.port(defaultPort) <= 0) {
        return std::nullopt;
    }
    return url;
}

QCoro::Task<void> ProcessSupervisor::_waitForSerenaEndpoint(Session session, QString url,
                                                             std::chrono::milliseconds atLeast) {
    const std::optional<QUrl> parsed = _parseSerenaUrl(url.trimmed());
    if (!parsed) {
        throw StateError("Invalid Serena MCP URL: " + url);
    }
    // Our own child, when the session has one: once it has exited nothing
    // will answer for it any more, so the wait ends at once with its exit.
    const std::shared_ptr<ProcessGroupChild> child = session->serenaProcess;
    const quint64 serenaExits = session->serenaExits;
    const auto refuseWhenExited = [&]() {
        if (child && (child->hasExited() || _serenaExitedSince(session, serenaExits))) {
            throw SerenaExitedError(child->hasExited() ? child->exitCode() : session->lastSerenaExitCode);
        }
    };
    QString lastError;
    // The start-up delay first, then the tries: an answer within the delay
    // ends it early, and the tries made during it are not counted.
    const qint64 delayEnd = _nowMs() + atLeast.count();
    int attempts = 0;
    while (attempts < _endpointAttempts) {
        _throwIfCancelled(session);
        refuseWhenExited();
        if (_nowMs() >= delayEnd) {
            ++attempts;
        }
        bool answered = false;
        try {
            co_await _peers.probeSerenaHttp(*parsed);
            answered = true;
        } catch (const std::exception &error) {
            lastError = _failureText(error);
        }
        refuseWhenExited();
        if (answered) {
            session->serenaEndpointOkAt = _nowMs();
            co_return;
        }
        if (_isSystemSocketPressure(lastError)) {
            _armSystemSocketPressure(session, lastError);
            break;
        }
        if (child) {
            co_await child->waitForExit(_clock, _endpointRetryPause); // wakes early at its exit
        } else {
            co_await _clock->sleep(_endpointRetryPause);
        }
    }
    throw StateError("Serena Streamable HTTP did not become reachable at " + url + ": " + lastError);
}

// ---------------------------------------------------------------- tunnel

QCoro::Task<std::optional<EnvironmentOverlay>> ProcessSupervisor::_tunnelEnvironment(QString credentialId) {
    if (credentialId.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    const std::optional<QString> secret = co_await _peers.resolveSecret(credentialId);
    if (!secret) {
        throw StateError(QStringLiteral("The selected runtime credential could not be read."));
    }
    if (!_handedSecrets->contains(*secret)) {
        _handedSecrets->append(*secret);
    }
    EnvironmentOverlay overlay;
    overlay.insert(QString::fromLatin1(kControlPlaneApiKeyVariable), *secret);
    co_return overlay;
}

QCoro::Task<qint64> ProcessSupervisor::_startDetachedTunnel(Session session, QString executable,
                                                            QStringList arguments,
                                                            std::optional<EnvironmentOverlay> environment) {
    if (_usesTunnelClient(session->profile)) {
        const std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session, true);
        if (observed) {
            const std::optional<TunnelAdminPortRepairResult> repair = co_await _peers.repairAdminPort(*observed);
            if (repair) {
                session->observedProfile = repair->profile();
                _writeLog(session, RuntimeLog::recovery,
                          "Automatically repaired tunnel Admin/Health port " + QString::number(repair->oldPort()) +
                              " -> " + QString::number(repair->newPort()) + " for " + repair->profile().name() +
                              "; Serena MCP URL unchanged");
            }
        }
    }
    // A tunnel whose profile runs Serena itself starts that Serena: its
    // dashboard is switched off first, as for a Serena of our own.
    if (!session->profile.launchSerenaSeparately() && session->observedProfile &&
        commandStartsSerenaServer(session->observedProfile->command())) {
        const QString serena = session->profile.serenaExecutable().trimmed();
        co_await _keepSerenaDashboardOff(session, serena.isEmpty() ? QStringLiteral("serena") : serena);
    }
    // Nothing is launched once the work is cancelled or the supervisor disposed.
    _throwIfCancelled(session);
    const QString errorLog = _tunnelErrorLog(session->profile);
    const qint64 pid = co_await _peers.launchDetached(executable, arguments, std::move(environment),
                                                      _childWorkingDirectory(session->profile), errorLog);
    // The environment, and the key in it, never reaches the log.
    _writeLog(session, RuntimeLog::tunnel,
              "[hidden detached] > " + executable + " " + arguments.join(QLatin1Char(' ')) + " · PID " +
                  QString::number(pid));
    co_return pid;
}

} // namespace vendrel
