// Auto-restart of the listed tunnel profiles that no managed project uses:
// the set and its synchronisation, the 5 s monitor and the check of one
// profile. The decisions themselves are TunnelAutoRestartPolicy's.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "services/processes/launched_error_files.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/tunnels/tunnel_auto_restart_policy.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_console_notes.h"

#include <QHash>

#include <algorithm>

namespace vendrel {

std::shared_ptr<AutoRestartRegistration> TunnelProfileService::_registrationOf(const QString &path) const {
    for (const RegistrationEntry &entry : _registrations) {
        if (entry.path == path) {
            return entry.registration;
        }
    }
    return nullptr;
}

void TunnelProfileService::_removeRegistration(const QString &path) {
    std::erase_if(_registrations, [&](const RegistrationEntry &entry) { return entry.path == path; });
}

void TunnelProfileService::_armAutoRestart(const TunnelProfile &profile, const std::optional<QString> &credentialId,
                                           bool launched) {
    const QString path = profile.path();
    _disarmedPaths.remove(path);
    if (_externallyManagedNames.contains(profile.name().toLower())) {
        _removeRegistration(path);
        return;
    }
    std::shared_ptr<AutoRestartRegistration> registration = _registrationOf(path);
    if (!registration) {
        registration = std::make_shared<AutoRestartRegistration>();
        registration->credentialId = credentialId;
        _registrations.push_back({path, registration});
    }
    registration->profile = profile;
    if (credentialId) {
        registration->credentialId = credentialId;
    }
    if (launched) {
        registration->launchedHere = true;
        // The user's own start is a new beginning: its failures are news.
        if (!registration->restarting) {
            registration->toldFailure.clear();
        }
    }
}

void TunnelProfileService::_disarmAutoRestart(const TunnelProfile &profile) {
    const QString path = profile.path();
    _disarmedPaths.insert(path);
    // An automatic restart stops the profile on its way: its registration,
    // with its counters, stays for the start that follows.
    const std::shared_ptr<AutoRestartRegistration> registration = _registrationOf(path);
    if (registration && registration->restarting) {
        return;
    }
    _removeRegistration(path);
}

void TunnelProfileService::synchronizeAutoRestartProfiles(QList<TunnelProfile> profiles,
                                                          AutoRestartSynchronization named) {
    _applySynchronization(profiles, named, true);
}

void TunnelProfileService::synchronizeAutoRestartProfiles(const TunnelObserverResult &listing,
                                                          AutoRestartSynchronization named) {
    _applySynchronization(listing.profiles(), named, !listing.error().has_value());
}

void TunnelProfileService::_applySynchronization(const QList<TunnelProfile> &profiles,
                                                 const AutoRestartSynchronization &named, bool listed) {
    if (named.credentialIdResolver) {
        _credentialIdResolver = *named.credentialIdResolver;
    }
    if (named.externallyManagedProfileNames) {
        _externallyManagedNames.clear();
        for (const QString &name : *named.externallyManagedProfileNames) {
            const QString key = name.trimmed().toLower();
            if (!key.isEmpty()) {
                _externallyManagedNames.insert(key);
            }
        }
    }
    if (!listed) {
        // Nothing is known about the profiles: keep the set and the stop marks.
        return;
    }
    _synchronizedOnce = true;

    const auto isExternallyManaged = [this](const TunnelProfile &profile) {
        return _externallyManagedNames.contains(profile.name().toLower());
    };
    QSet<QString> present;
    for (const TunnelProfile &profile : profiles) {
        if (!isExternallyManaged(profile)) {
            present.insert(profile.path());
        }
    }
    // Looked up by path: thousands of profiles are as many lookups, not a
    // search of the set for each.
    QHash<QString, std::shared_ptr<AutoRestartRegistration>> known;
    known.reserve(qsizetype(_registrations.size()));
    for (const RegistrationEntry &entry : _registrations) {
        if (!known.contains(entry.path)) {
            known.insert(entry.path, entry.registration);
        }
    }
    for (const TunnelProfile &profile : profiles) {
        if (isExternallyManaged(profile) || _disarmedPaths.contains(profile.path())) {
            continue;
        }
        const std::optional<QString> credentialId =
            _credentialIdResolver ? _credentialIdResolver(profile) : std::optional<QString>();
        std::shared_ptr<AutoRestartRegistration> registration = known.value(profile.path());
        if (!registration) {
            registration = std::make_shared<AutoRestartRegistration>();
            _registrations.push_back({profile.path(), registration});
            known.insert(profile.path(), registration);
        }
        registration->profile = profile;
        // No id from the resolver (no managed project uses the profile):
        // the id the user's start armed stays, or no restart could run.
        if (credentialId) {
            registration->credentialId = credentialId;
        }
    }
    std::erase_if(_registrations, [&](const RegistrationEntry &entry) { return !present.contains(entry.path); });
    for (auto it = _disarmedPaths.begin(); it != _disarmedPaths.end();) {
        it = present.contains(*it) ? std::next(it) : _disarmedPaths.erase(it);
    }
}

void TunnelProfileService::startMonitoring(CredentialIdResolver credentialIdResolver) {
    _credentialIdResolver = std::move(credentialIdResolver);
    if (_disposed || _monitorTimer) {
        return;
    }
    if (_synchronizedOnce) {
        if (!_registrations.empty()) {
            fireAndForget(_monitorAutoRestart(), QStringLiteral("tunnel auto-restart tick"));
        }
    } else {
        fireAndForget(_bootstrapAutoRestart(), QStringLiteral("tunnel auto-restart bootstrap"));
    }
    _monitorTimer = true;
    TunnelClientCommands::boundLeftoverErrorLogs();
    fireAndForget(_monitorLoop(), QStringLiteral("tunnel auto-restart monitor"));
}

QCoro::Task<void> TunnelProfileService::_monitorLoop() {
    const std::shared_ptr<bool> alive = _alive;
    const std::shared_ptr<Clock> clock = _clock;
    const LaunchedErrorFiles::Share errorFiles = LaunchedErrorFiles::instance().share();
    // Holds nothing while it sleeps: a service let go of ends its monitor.
    while (true) {
        co_await clock->sleep(_monitorInterval);
        if (!*alive || _disposed || !_monitorTimer) {
            co_return;
        }
        // Whatever auto restart is armed: the tunnels of profiles without it
        // write their error files too. One pass for this monitor and the
        // supervisor's.
        LaunchedErrorFiles::instance().tick(errorFiles);
        // Not awaited: a tick that outlasts the period makes the next ones
        // skip. The tick holds the service until it ends.
        fireAndForget(_monitorAutoRestart(), QStringLiteral("tunnel auto-restart tick"));
    }
}

QCoro::Task<void> TunnelProfileService::_bootstrapAutoRestart() {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const std::shared_ptr<bool> alive = _alive;
    try {
        const TunnelObserverResult listing = co_await discover();
        if (!*alive || _disposed) {
            co_return;
        }
        synchronizeAutoRestartProfiles(listing);
        co_await _monitorAutoRestart();
    } catch (...) {
        // The periodic monitor runs on regardless.
    }
}

QCoro::Task<void> TunnelProfileService::_monitorAutoRestart() {
    if (_disposed || _monitorRunning || _registrations.empty()) {
        co_return;
    }
    // Released last, after the flag below is cleared.
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const std::shared_ptr<bool> alive = _alive;
    _monitorRunning = true;
    std::vector<std::shared_ptr<AutoRestartRegistration>> snapshot;
    snapshot.reserve(_registrations.size());
    for (const RegistrationEntry &entry : _registrations) {
        snapshot.push_back(entry.registration);
    }
    // One look over the processes serves every stop of the pass: a pass
    // over many listed profiles that never ran is not as many looks.
    const PassSnapshot pass = std::make_shared<TunnelClientSnapshot>();
    try {
        for (const std::shared_ptr<AutoRestartRegistration> &registration : snapshot) {
            co_await _checkAutoRestart(registration, pass);
            if (!*alive) {
                co_return;
            }
        }
    } catch (...) {
        if (*alive) {
            _monitorRunning = false;
        }
        throw;
    }
    _monitorRunning = false;
}

QCoro::Task<void> TunnelProfileService::_checkAutoRestart(std::shared_ptr<AutoRestartRegistration> registration,
                                                          PassSnapshot pass) {
    if (_disposed || registration->restarting) {
        co_return;
    }
    if (_disarmedPaths.contains(registration->profile.path())) {
        co_return;
    }
    const qint64 now = _clock->monotonicMs();
    if (!TunnelAutoRestartPolicy::isDue(*registration, now)) {
        co_return;
    }
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const std::shared_ptr<bool> alive = _alive;

    const TunnelProfile probed = co_await _peers.probeHealth(registration->profile);
    // A check that was waiting when the service was disposed ends there: it
    // must not restart a tunnel during shut-down.
    if (!*alive || _disposed) {
        co_return;
    }
    registration->profile = probed;
    if (_credentialIdResolver) {
        if (const std::optional<QString> credentialId = _credentialIdResolver(probed)) {
            registration->credentialId = credentialId;
        }
    }

    AutoRestartStep step = TunnelAutoRestartPolicy::afterReadiness(*registration, probed, now);
    if (!step.line.isEmpty()) {
        _emitConsole({probed.name(), step.line});
    }
    if (step.next == AutoRestartStep::Next::probeControlPlane) {
        const TunnelControlPlaneProbeResult result = co_await _peers.probeControlPlane(probed);
        if (!*alive || _disposed) {
            co_return;
        }
        step = TunnelAutoRestartPolicy::afterControlPlane(*registration, result.healthy, result.requiresRestart,
                                                          result.message);
    } else if (step.next == AutoRestartStep::Next::probeLiveness) {
        const bool live = co_await _peers.probeLocalLiveness(probed);
        if (!*alive || _disposed) {
            co_return;
        }
        step = TunnelAutoRestartPolicy::afterLiveness(*registration, live);
        // A tunnel this program never ran has not failed: it is started
        // because it is listed, and the console says so.
        if (step.next == AutoRestartStep::Next::restart && !registration->launchedHere) {
            co_await _automaticRestart(registration, console_notes::keptRunningUnmanaged(), true, pass);
            co_return;
        }
    } else {
        co_return;
    }

    if (step.next == AutoRestartStep::Next::restart) {
        co_await _automaticRestart(registration, step.line, false, pass);
    } else if (!step.line.isEmpty()) {
        _emitConsole({probed.name(), step.line});
    }
}

QCoro::Task<void> TunnelProfileService::_automaticRestart(std::shared_ptr<AutoRestartRegistration> registration,
                                                          QString triggerLine, bool firstStart, PassSnapshot pass) {
    const std::shared_ptr<bool> alive = _alive;
    try {
        co_await _guard.ensureControlAllowed();
    } catch (...) {
        co_return;
    }
    if (!*alive || _disposed || _disarmedPaths.contains(registration->profile.path())) {
        co_return;
    }
    registration->restarting = true;
    const QString name = registration->profile.name();
    const QString path = registration->profile.path();
    // A retry after a failure the console has told goes on without a line.
    if (registration->toldFailure.isEmpty()) {
        _emitConsole({name, triggerLine});
    }
    if (firstStart) {
        _emitFirstStart(path, true);
    }
    std::optional<TunnelProfile> returned;
    QString failure;
    try {
        returned = co_await _restart(registration->profile, registration->credentialId, pass);
    } catch (const std::exception &error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (!*alive) {
        co_return;
    }
    if (returned) {
        registration->profile = *returned;
        if (returned->state() == TunnelProfileState::ready) {
            registration->toldFailure.clear();
            _emitConsole({name, TunnelAutoRestartPolicy::restartSucceeded(*registration, *returned)});
        } else {
            _registerAutoRestartFailure(*registration, returned->lastMessage());
        }
    } else {
        _registerAutoRestartFailure(*registration, failure);
    }
    if (firstStart) {
        _emitFirstStart(path, false);
    }
    registration->restarting = false;
}

void TunnelProfileService::_registerAutoRestartFailure(AutoRestartRegistration &registration, const QString &text) {
    const QString line = TunnelAutoRestartPolicy::restartFailed(registration, text, _clock->monotonicMs());
    // Told once: a failure that comes back at every retry (a key that is
    // missing) would fill the console with the same line every 30 s.
    if (text == registration.toldFailure) {
        return;
    }
    registration.toldFailure = text;
    const QString name = registration.profile.name();
    _emitConsole({name, line, true});
    if (text.contains(QLatin1String("Runtime API Key is required for "))) {
        _emitConsole({name, console_notes::runtimeKeyNeeded(name)});
    }
}

std::optional<AutoRestartRegistration> TunnelProfileService::autoRestartRegistration(const QString &profilePath) const {
    if (const std::shared_ptr<AutoRestartRegistration> registration = _registrationOf(profilePath)) {
        return *registration;
    }
    return std::nullopt;
}

QStringList TunnelProfileService::autoRestartPaths() const {
    QStringList paths;
    for (const RegistrationEntry &entry : _registrations) {
        paths << entry.path;
    }
    return paths;
}

bool TunnelProfileService::isStoppedByUser(const QString &profilePath) const {
    return _disarmedPaths.contains(profilePath);
}

} // namespace vendrel
