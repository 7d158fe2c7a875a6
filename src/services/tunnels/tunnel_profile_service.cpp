// Detached tunnel runtimes: start, stop and restart of single profiles, the
// console lines, and the forwards to the service's own observer.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/async_event.h"
#include "core/caused_error.h"
#include "core/errors.h"
#include "core/storage/app_paths.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/processes/process_working_directory_policy.h"
#include "services/processes/detached_process_launcher.h"
#include "services/serena/serena_config_patches.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_console_notes.h"
#include "services/tunnels/tunnel_output_masking.h"

#include <QMetaObject>

namespace vendrel {

namespace {

// An absent id, an empty one and one of blanks only all count as no credential chosen.
bool isBlank(const std::optional<QString> &text) { return !text || text->trimmed().isEmpty(); }

// Looks for the marker in the raw profile text, lower-cased first, so it counts in any letter case
// and wherever it stands in the file. Such a profile cannot start without a credential id.
bool requiresRuntimeKey(const TunnelProfile &profile) {
    return profile.rawYaml().toLower().contains(QLatin1String("env:control_plane_api_key"));
}

} // namespace

// Each entry point holds the service (see _hold) from its first step to its
// end: its caller may let go of it meanwhile.
QCoro::Task<TunnelProfile> TunnelProfileService::start(TunnelProfile profile, std::optional<QString> credentialId) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    // Arms with the caller's profile first, then with the probed one, and at the end with the
    // result. Nothing on the refusal paths below disarms again, so a start that throws leaves this
    // call's effect in place.
    _armAutoRestart(profile, credentialId);
    const TunnelProfile probed = co_await _peers.probeHealth(profile);
    _armAutoRestart(probed, credentialId);
    if (probed.state() == TunnelProfileState::ready) {
        co_return probed.copyWith({.lastMessage = QStringLiteral("Start skipped: tunnel is already ready")});
    }

    // Everything that can refuse the launch is settled before a running
    // tunnel-client is ended or its profile file touched.
    if (requiresRuntimeKey(probed) && isBlank(credentialId)) {
        throw StateError("Runtime API Key is required for " + profile.name() + "; refusing OAuth fallback.");
    }
    const QString executable = co_await _requireTunnelExecutable();
    // Without a credential id this is empty and the launch gets an empty overlay. An id whose
    // secret cannot be read throws here, while the old tunnel is still running.
    const std::optional<EnvironmentOverlay> environment = co_await _runtimeEnvironment(credentialId);

    // The probe has just said the tunnel is not ready, so a process found here is treated as
    // unhealthy and ended rather than adopted.
    if (const std::optional<qint64> running = co_await _findRunningTunnel(probed)) {
        _emitConsole({profile.name(), console_notes::replacingUnhealthyTunnel(*running, profile.name())});
        co_await _peers.terminateTreeForProfile(*running, profile.name());
        // The pause lies between ending the old process and the port check below, giving that
        // process time to let go of its admin port before the port is judged blocked.
        co_await _clock->sleep(_replacedTunnelGrace);
    }

    // From here on the steps must use current, not probed: a repair hands back a profile with the
    // new admin port, and probing the old address would miss the launched tunnel.
    TunnelProfile current = probed;
    if (const std::optional<TunnelAdminPortRepairResult> repair = co_await _portRepair.repairIfBlocked(probed)) {
        _emitConsole({profile.name(), console_notes::movedAdminPort(repair->oldPort(), repair->newPort())});
        current = repair->profile();
    }

    // A profile that runs Serena itself starts that Serena: its dashboard is
    // switched off first. A failure is told and the start goes on.
    if (commandStartsSerenaServer(current.command())) {
        QString failure;
        try {
            co_await _peers.keepSerenaDashboardOff();
        } catch (const std::exception &error) {
            failure = _masked(stripBadStatePrefix(errorText(error)));
        }
        if (!failure.isEmpty()) {
            _emitConsole({profile.name(), console_notes::serenaDashboardNotOff(failure)});
        }
    }

    const QStringList arguments{QStringLiteral("run"), QStringLiteral("--profile"), profile.name()};
    // The launch sends the runtime's standard error to this path, and the readiness loop reads the
    // same path for the reason when the process has gone.
    const QString errorLog = TunnelClientCommands::errorLogPath(profile.name());
    const qint64 pid =
        co_await _peers.launchDetached(executable, arguments, environment.value_or(EnvironmentOverlay{}),
                                       ProcessWorkingDirectoryPolicy::forLongRunningChild(profile.projectPath()), errorLog);
    _emitConsole({profile.name(), console_notes::launchedDetachedRuntime(executable, profile.name(), pid)});
    // Told before the first readiness probe, so that clients seen on the earlier process are not
    // credited to the new one. The AI fields are reset below for the same reason.
    noteTunnelProcessReplaced(current);

    current = current.copyWith({
        .state = TunnelProfileState::starting,
        .lastMessage = QStringLiteral("Starting detached tunnel runtime..."),
        .pid = pid,
        .isBusy = true,
        .isAiConnected = false,
        .isAiActive = false,
        .aiClientName = QString(),
    });
    // Stays empty as long as the process has not been seen to be gone. Once set, it decides both
    // the final message and whether the pid is cleared.
    std::optional<QString> exited;
    // Twelve rounds of 500 ms give the tunnel at least 6 s of waiting, plus the time the probes
    // take. The loop ends early on ready or when the process has gone.
    for (int round = 0; round < _readinessRounds; ++round) {
        co_await _clock->sleep(_readinessRoundDelay);
        // The launched pid is put back after each probe, so the profile keeps naming the process
        // started here whatever pid the probe's answer carries.
        current = (co_await _peers.probeHealth(current)).copyWith({.pid = pid});
        if (current.state() == TunnelProfileState::ready) {
            break;
        }
        // A tunnel that refuses its profile is gone at once: no round waits for it.
        const bool running = co_await _peers.isTunnelClientPidForProfile(pid, profile.name());
        if (!running) {
            // Masked here and not only in _emitConsole, because the text also goes into the
            // returned profile's last message, which does not pass through the console path.
            const QString line = _masked(DetachedProcessLauncher::lastErrorLine(errorLog));
            exited = line.isEmpty() ? QStringLiteral("Detached tunnel exited during start without a message")
                                    : "Detached tunnel exited during start: " + line;
            _emitConsole({profile.name(), *exited, true});
            break;
        }
    }

    const bool ready = current.state() == TunnelProfileState::ready;
    QString message = ready ? "Ready \u00b7 detached PID " + QString::number(pid)
                            : QStringLiteral("Detached tunnel started but is not ready yet");
    // An exit reason replaces the general message; otherwise the last probe's message is appended.
    // With a probe message of "no answer" the result reads "Detached tunnel started but is not
    // ready yet: no answer".
    if (exited) {
        message = *exited;
    } else if (!ready && !current.lastMessage().trimmed().isEmpty()) {
        message += ": " + current.lastMessage().trimmed();
    }
    // A tunnel that is merely slow is left running and keeps its pid, in attention. The pid is
    // cleared only when the process was seen to be gone.
    const TunnelProfile result = current.copyWith({
        .state = ready ? TunnelProfileState::ready : TunnelProfileState::attention,
        .lastMessage = message,
        .isBusy = false,
        .clearPid = exited.has_value(),
    });
    // The launched flag is set for all three outcomes: ready, still coming up, or already exited.
    _armAutoRestart(result, credentialId, true);
    co_return result;
}

QCoro::Task<TunnelProfile> TunnelProfileService::stop(TunnelProfile profile) {
    co_return co_await _stop(std::move(profile), nullptr);
}

QCoro::Task<TunnelProfile> TunnelProfileService::_stop(TunnelProfile profile, PassSnapshot pass) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    // Done before the search, so the profile is disarmed even when no process is found or the
    // termination throws. In a restart, the start that follows arms it again.
    _disarmAutoRestart(profile);
    const std::optional<qint64> running = co_await _findRunningTunnel(profile, std::move(pass));
    if (!running) {
        // With no verified process nothing is ended. The probe only picks the message, and its
        // state is returned as it is: a tunnel that still answers stays ready instead of being
        // reported as stopped.
        const TunnelProfile probed = co_await _peers.probeHealth(profile);
        const bool ready = probed.state() == TunnelProfileState::ready;
        co_return probed.copyWith(
            {.lastMessage = ready ? QStringLiteral("Ready tunnel found, but its owning process could not be safely "
                                                   "identified")
                                  : QStringLiteral("Tunnel is already stopped")});
    }
    _emitConsole({profile.name(), console_notes::stoppingDetachedPid(*running, profile.name())});
    co_await _peers.terminateTreeForProfile(*running, profile.name());
    // Built from the profile passed in, without another probe, so the live fields are reset by
    // hand.
    co_return profile.copyWith({
        .state = TunnelProfileState::stopped,
        .lastMessage = QStringLiteral("Tunnel stopped"),
        .isBusy = false,
        .isAiConnected = false,
        .isAiActive = false,
        .clearPid = true,
    });
}

QCoro::Task<TunnelProfile> TunnelProfileService::restart(TunnelProfile profile, std::optional<QString> credentialId) {
    co_return co_await _restart(std::move(profile), std::move(credentialId), nullptr);
}

QCoro::Task<TunnelProfile> TunnelProfileService::_restart(TunnelProfile profile, std::optional<QString> credentialId,
                                                          PassSnapshot pass) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    // This may come back without having ended anything. If the tunnel still proves ready, the
    // start below skips the launch and says so.
    const TunnelProfile stopped = co_await _stop(profile, std::move(pass));
    co_await _clock->sleep(_restartPause);
    // The pass's snapshot is not handed on: it was taken before the stop, so start makes its own
    // look at the running processes.
    co_return co_await start(stopped.copyWith({.state = TunnelProfileState::starting,
                                               .lastMessage = QStringLiteral("Restarting tunnel...")}),
                             credentialId);
}

// Tries the recorded pid first, then the health address together with the name, then the name
// alone. A recorded pid that fails its check is no error; the search goes on.
QCoro::Task<std::optional<qint64>> TunnelProfileService::_findRunningTunnel(TunnelProfile profile, PassSnapshot pass) {
    // A tunnel-client of the same profile name run from another profile
    // folder (another setup) is never taken for this profile's.
    if (const std::optional<qint64> pid = profile.pid()) {
        // Awaited on its own: GCC 12 mis-compiles a co_await inside &&.
        const bool verified = co_await _peers.isTunnelClientOfSetup(*pid, profile.name(), profile.healthAddress(),
                                                                    profile.path());
        if (verified) {
            co_return pid;
        }
    }
    // In a pass, a profile that no running tunnel-client names (as the
    // pass's one look found them) has no tunnel to be found by its port
    // either: its looks over the sockets and the processes are spared. A
    // tunnel-client started since is left to the start's own look.
    const bool inPass = pass && _peers.listTunnelClients;
    std::optional<qint64> byName;
    if (inPass) {
        byName = co_await _findTunnelByName(profile.name(), pass);
        if (!byName) {
            co_return std::nullopt;
        }
    }
    // This match rests on the address as well as the name, so it is preferred to the one by name
    // alone.
    if (!profile.healthAddress().trimmed().isEmpty()) {
        if (const std::optional<qint64> pid =
                co_await _peers.findTunnelPidForProfile(profile.healthAddress(), profile.name())) {
            co_return pid;
        }
    }
    if (!inPass) {
        byName = co_await _findTunnelByName(profile.name(), nullptr);
    }
    if (!byName) {
        co_return std::nullopt;
    }
    // A name alone does not tell two setups apart, so the pid counts only if it also fits this
    // profile's address and file.
    const bool ours =
        co_await _peers.isTunnelClientOfSetup(*byName, profile.name(), profile.healthAddress(), profile.path());
    co_return ours ? byName : std::nullopt;
}

QCoro::Task<std::optional<qint64>> TunnelProfileService::_findTunnelByName(QString profileName, PassSnapshot pass) {
    if (!pass || !_peers.listTunnelClients) {
        co_return co_await _peers.findTunnelPidByProfileName(std::move(profileName));
    }
    // The first caller in a pass fills the list and later ones reuse it. An empty list counts as
    // filled too, so a pass that found no tunnel-client does not look again.
    if (!pass->clients) {
        pass->clients = co_await _peers.listTunnelClients();
    }
    // Blanks around the wanted name and letter case do not matter: " Dev " becomes "dev" and
    // matches a client run with "DEV".
    const QString wanted = profileName.trimmed().toLower();
    // An empty name would otherwise match a client whose own profile value is empty.
    if (wanted.isEmpty()) {
        co_return std::nullopt;
    }
    for (const TunnelClientProcess &client : *pass->clients) {
        if (client.profile.toLower() == wanted) {
            co_return client.pid;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<EnvironmentOverlay>>
TunnelProfileService::_runtimeEnvironment(std::optional<QString> credentialId) {
    if (isBlank(credentialId)) {
        co_return std::nullopt;
    }
    const std::optional<QString> secret = co_await _peers.resolveSecret(*credentialId);
    if (!secret || secret->isEmpty()) {
        throw CausedError(QStringLiteral("The selected runtime credential could not be read."),
                          FailureCause::credentialUnreadable);
    }
    // Remembered before the key is handed to a process, so that output which repeats it is masked
    // from the first line on.
    _handedSecrets.insert(*secret);
    co_return EnvironmentOverlay{{QString::fromLatin1(kControlPlaneApiKeyVariable), *secret}};
}

QCoro::Task<QString> TunnelProfileService::_requireTunnelExecutable() {
    const std::optional<QString> executable = co_await _resolver.resolveTunnelClient();
    if (!executable) {
        throw StateError(QStringLiteral("tunnel-client executable was not found."));
    }
    co_return *executable;
}

QString TunnelProfileService::_normalizeBaseUrl(const QString &address) {
    return normalizeTunnelAdminBaseUrl(address);
}

QCoro::Task<void> TunnelProfileService::openUi(TunnelProfile profile) {
    // An address of blanks only counts as not configured, and nothing is opened.
    if (profile.healthAddress().trimmed().isEmpty()) {
        throw StateError(QStringLiteral("Tunnel health endpoint is not configured."));
    }
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _shell._open(_normalizeBaseUrl(profile.healthAddress()) + "/ui");
}

QCoro::Task<void> TunnelProfileService::openProfileFile(TunnelProfile profile) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _shell._open(profile.path());
}

// Gathered anew on each call, so a key handed out a moment ago is already covered.
QStringList TunnelProfileService::_knownSecrets() const {
    QStringList secrets(_handedSecrets.cbegin(), _handedSecrets.cend());
    secrets << environmentSecrets();
    return secrets;
}

QString TunnelProfileService::_masked(const QString &text) const { return maskKnownSecrets(text, _knownSecrets()); }

void TunnelProfileService::_emitConsole(ProfileConsoleEvent event) {
    if (_disposed) {
        return;
    }
    // Masked before the line is folded, so that the search for secrets sees the text unaltered.
    const ProfileConsoleEvent line(event.profileName(), console_notes::singleLine(_masked(event.text())),
                                   event.isError());
    // Published from the event loop, after the emitting step has yielded;
    // queued calls keep their order.
    QMetaObject::invokeMethod(
        this, [this, line]() { Q_EMIT consoleEvents(line); }, Qt::QueuedConnection);
}

void TunnelProfileService::_emitFirstStart(const QString &profilePath, bool began) {
    if (_disposed) {
        return;
    }
    // Uses the same queued delivery to the same object as _emitConsole, which keeps these signals
    // in order with the console lines around them. The disposed flag is checked when queuing, not
    // at delivery.
    QMetaObject::invokeMethod(
        this,
        [this, profilePath, began]() {
            if (began) {
                Q_EMIT automaticFirstStartBegan(profilePath);
            } else {
                Q_EMIT automaticFirstStartEnded(profilePath);
            }
        },
        Qt::QueuedConnection);
}

QCoro::Task<void> TunnelProfileService::dispose() {
    // Held until the lines are delivered: a service that went first would
    // drop the call below and leave this wait open.
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    // Set first, so that no line can be queued behind the marker posted below.
    _disposed = true;
    _monitorTimer = false;
    _registrations.clear();
    _disarmedPaths.clear();
    _disposeObserver();
    // Lines published before now are still delivered; wait for them.
    auto delivered = std::make_shared<AsyncEvent>();
    // Queued calls to one object run in the order they were posted. With two lines waiting, the
    // marker runs third and only then ends the wait. The event is shared with the call, so it
    // lives until both are done with it.
    QMetaObject::invokeMethod(
        this, [delivered]() { delivered->set(); }, Qt::QueuedConnection);
    co_await delivered->wait();
}

} // namespace vendrel
