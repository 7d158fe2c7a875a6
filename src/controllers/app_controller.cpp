// Construction, state, the command wrapper, the coalesced notification and
// the two event handlers of the controller.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "controllers/build_version.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "services/processes/shell_service.h"
#include "services/settings/credential_service.h"
#include "services/settings/dismissed_profile_store.h"
#include "services/settings/installation_identity_service.h"
#include "services/settings/language_preference_service.h"
#include "services/settings/project_store.h"
#include "utils/status_sentences.h"
#include "services/settings/theme_preference_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/usage/token_usage_service.h"

#include <QCoreApplication>
#include <QDebug>

namespace vendrel {

namespace {

// The port over the real token usage service.
TokenUsagePort tokenUsagePortOf(const std::shared_ptr<TokenUsageService> &service) {
    TokenUsagePort port;
    // Each lambda holds the shared service, so the port keeps it alive until the port itself is
    // cleared. They are plain functions that hand back the service's task, not coroutines, so no
    // suspended frame refers to their captures.
    port.bindCached = [service](QString installationId) { return service->bindCached(installationId); };
    port.recordSessionUsage = [service](QMap<QString, qint64> tokensByProfile) {
        return service->recordSessionUsage(std::move(tokensByProfile));
    };
    port.refreshFromServer = [service]() { return service->refreshFromServer(); };
    port.syncNow = [service]() { return service->syncNow(); };
    return port;
}

// A coroutine only in form: it never waits, but it gives the build's version the task type that
// _packageVersion holds, so an injected loader and this default are interchangeable.
QCoro::Task<PackageVersion> buildPackageVersion() { co_return buildVersion(); }

} // namespace

QString AppController::statusMessage() const { return oneLineStatus(_statusMessage); }

// The clock has to be settled in the initializer list: _presence is declared later and is built
// from _clock, and _buildServices hands the same clock to every service that got none of its own.
AppController::AppController(DesktopLifecycle *desktop, AppControllerOptions options, QObject *parent)
    : QObject(parent), _desktop(desktop), _clock(options.clock ? options.clock : Clock::system()) {
    // This call moves the services out of options, and the profile, supervisor and environment
    // options where it makes those services. The fields read after it are ones it leaves
    // untouched; keep it that way when adding an option.
    _buildServices(options);
    _packageVersion = options.packageVersion ? options.packageVersion : &buildPackageVersion;
    _updateFeedUrl = options.updateFeedUrl;
    _updateLibraryPath = options.updateLibraryPath;
}

AppController::~AppController() {
    // The flags change before anything is torn down. Background steps and callbacks share this
    // object, can outlive the controller, and read it before they use their pointer to the
    // controller.
    _life->alive = false;
    _life->active = false;
    _life->shutDown = true;
    _refreshTimer.reset();
    _notifyTimer.reset();
    _liveViewTimer.reset();
    _updateFirstCheckTimer.reset();
    _updateCheckTimer.reset();
    _autoApplyTimer.reset();
    if (_eventsSubscription) {
        QObject::disconnect(*_eventsSubscription);
    }
    if (_consoleSubscription) {
        QObject::disconnect(*_consoleSubscription);
    }
    for (const QMetaObject::Connection &subscription : _firstStartSubscriptions) {
        QObject::disconnect(subscription);
    }
    // The desktop is not owned here and may live longer, so its callbacks are emptied rather than
    // left in place after the controller is gone.
    if (_desktop) {
        _desktop->setOnStartAll({});
        _desktop->setOnStopAll({});
    }
    // The services go in the reverse order of their making: the ones that
    // hold references to others first.
    _services.environment.reset();
    // A reset drops only the controller's reference. A step still in progress may hold the
    // service, which then ends with that step.
    _services.supervisor.reset();
    _services.profiles.reset();
    _services.installationIdentity.reset();
    // The port's functions hold the token usage service too, so they are cleared first; otherwise
    // the reset of tokenUsageService below would not release it.
    _services.tokenUsage = {};
    if (_services.tokenUsageService) {
        _services.tokenUsageService->setSyncFailureHandler({});
    }
    _services.tokenUsageService.reset();
    _services.languagePreferences.reset();
    _services.themePreferences.reset();
    _services.ownershipGuard.reset();
    _services.shell.reset();
    _services.startup.reset();
    _services.credentials.reset();
    _services.dismissedProfiles.reset();
    _services.projectStore.reset();
}

void AppController::_buildServices(AppControllerOptions &options) {
    AppControllerServices &s = _services;
    // Whatever the caller supplied is kept, and each test below fills only a gap. The order
    // matters: paths come first, then the project store, and later services take earlier ones as
    // constructor arguments.
    s = std::move(options.services);
    if (!s.paths) {
        s.paths = AppPaths::current();
    }
    const AppPaths &paths = *s.paths;
    if (!s.projectStore) {
        s.projectStore = std::make_shared<ProjectStore>(paths);
    }
    if (!s.dismissedProfiles) {
        // The location comes from the project store, not from the local paths, so dismissals stay
        // beside the projects even when the caller supplied a store with paths of its own.
        s.dismissedProfiles = std::make_shared<DismissedProfileStore>(s.projectStore->paths());
    }
    _dismissedProfiles = s.dismissedProfiles->loadSync();
    if (!s.credentials) {
        s.credentials = std::make_shared<CredentialService>(
            options.secureStore ? options.secureStore : createSystemSecureStore(), paths, _clock);
    }
    if (!s.startup) {
        s.startup = systemLaunchAtLogin();
    }
    if (!s.shell) {
        s.shell = std::make_shared<ShellService>();
    }
    if (!s.ownershipGuard) {
        s.ownershipGuard = std::make_shared<OwnershipGuardService>(RuntimeControlGuard{true});
    }
    if (!s.themePreferences) {
        s.themePreferences = std::make_shared<ThemePreferenceService>(paths);
    }
    if (!s.languagePreferences) {
        s.languagePreferences = options.localeName
                                    ? std::make_shared<LanguagePreferenceService>(paths, options.localeName)
                                    : std::make_shared<LanguagePreferenceService>(paths);
    }
    {
        TokenUsagePort &port = s.tokenUsage;
        // The port may arrive partly filled. With only bindCached supplied, for example, the
        // service is made and provides the other three functions. With all four supplied no
        // service is made, so tokenUsageService stays null unless the caller gave one.
        if (!port.bindCached || !port.recordSessionUsage || !port.refreshFromServer || !port.syncNow) {
            if (!s.tokenUsageService) {
                s.tokenUsageService = std::make_shared<TokenUsageService>(
                    options.platformApiBaseUrl ? *options.platformApiBaseUrl : TokenUsageService::platformApiBaseUrl(),
                    paths, _clock);
            }
            const TokenUsagePort real = tokenUsagePortOf(s.tokenUsageService);
            if (!port.bindCached) {
                port.bindCached = real.bindCached;
            }
            if (!port.recordSessionUsage) {
                port.recordSessionUsage = real.recordSessionUsage;
            }
            if (!port.refreshFromServer) {
                port.refreshFromServer = real.refreshFromServer;
            }
            if (!port.syncNow) {
                port.syncNow = real.syncNow;
            }
        }
        if (s.tokenUsageService) {
            // A failed sync is said once in the status (the service logs
            // it); the Overview then no longer says the history is synced.
            auto life = _life;
            s.tokenUsageService->setSyncFailureHandler([this, life]() {
                // The handler belongs to the service, which can outlive the controller, so the
                // shared flags are read before any member is touched.
                if (!_proceeds(*life)) {
                    return;
                }
                const std::optional<QString> &failure = _services.tokenUsageService->syncFailure();
                if (failure) {
                    _statusMessage = QStringLiteral("Token usage sync failed: ") + *failure;
                }
                _notify();
            });
            // Unlike the sync handler this one does not notify: a new failure changes the status
            // text, and the pages show it with the next changed().
            s.tokenUsageService->setSaveFailureHandler([this, life]() {
                if (_proceeds(*life)) {
                    _noteBackgroundSave(QStringLiteral("token usage"), _services.tokenUsageService->saveFailure());
                }
            });
        }
    }
    if (!s.installationIdentity) {
        s.installationIdentity = std::make_shared<InstallationIdentityService>(paths, options.machineIdentifiers);
    }
    _themePreference = s.themePreferences->loadSync();
    _language = s.languagePreferences->loadSync();
    if (!s.profiles) {
        TunnelProfileServiceOptions profileOptions = std::move(options.profiles);
        // A clock set in the options wins; otherwise the service runs on the controller's clock,
        // so that timers and time stamps on both sides agree.
        if (!profileOptions.clock) {
            profileOptions.clock = _clock;
        }
        // Shared: the service's steps may outlast the controller, and hold
        // the service and these services until they end.
        s.profiles = std::make_shared<TunnelProfileService>(s.credentials, s.ownershipGuard,
                                                            std::move(profileOptions));
    }
    if (!s.supervisor) {
        ProcessSupervisorOptions supervisorOptions = std::move(options.supervisor);
        if (!supervisorOptions.clock) {
            supervisorOptions.clock = _clock;
        }
        // Shared: the supervisor's steps may outlast the controller, and hold
        // the supervisor and these services until they end.
        s.supervisor = std::make_shared<ProcessSupervisor>(s.credentials, s.ownershipGuard, s.projectStore,
                                                           std::move(supervisorOptions));
    }
    if (!s.environment) {
        EnvironmentSetupOptions environmentOptions = std::move(options.environment);
        if (!environmentOptions.clock) {
            environmentOptions.clock = _clock;
        }
        s.environment = std::make_shared<EnvironmentSetupService>(s.credentials, s.projectStore->paths(),
                                                                  std::move(environmentOptions));
    }
    // The cached status gives the pages something to show about the tools before a scan has run.
    _environmentStatus = s.environment->loadCachedStatusSync();
}

// ------------------------------------------------------------------ state

QSet<QString> AppController::busyProfileKeys() const {
    // Presence in the map is what means busy: _endBusy erases a key when its count reaches zero,
    // so the counts need no check here.
    QSet<QString> keys;
    for (auto it = _busyProfileKeyCounts.cbegin(); it != _busyProfileKeyCounts.cend(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

ProjectRuntime AppController::runtimeFor(const ProjectProfile &project) const {
    const auto found = _runtimes.constFind(project.id());
    return found == _runtimes.cend() ? ProjectRuntime::defaultRuntime() : *found;
}

ProjectPresence AppController::projectPresence(const ProjectProfile &project) const {
    // An unknown runtime is passed on as none, not as the default one that runtimeFor gives, so
    // the judgement can tell "nothing reported yet" from a reported state.
    const auto found = _runtimes.constFind(project.id());
    const std::optional<ProjectRuntime> runtime =
        found == _runtimes.cend() ? std::nullopt : std::optional<ProjectRuntime>(*found);
    return judgeProjectPresence(observedProfileForProject(project), runtime, isManagedProject(project));
}

std::optional<std::chrono::milliseconds> AppController::refreshPeriod() const {
    if (!_refreshTimer || !_refreshTimer->isActive()) {
        return std::nullopt;
    }
    return _refreshTimer->interval();
}

// ------------------------------------------------------- notifications

void AppController::_notify() {
    // The active flag is deliberately not asked for: a change made before initialize() is still
    // announced, and only shut-down or destruction silences the signal.
    if (_life->alive && !_life->shutDown) {
        Q_EMIT changed();
    }
}

void AppController::_scheduleHighFrequencyNotify() {
    // A pending timer absorbs the request and is not restarted, so steady traffic cannot postpone
    // the notification. Requests at 0 ms and 150 ms both end in the one at 200 ms.
    if (!_life->active || (_notifyTimer && _notifyTimer->isActive())) {
        return;
    }
    auto life = _life;
    _notifyTimer = ClockTimer::singleShot(
        _clock, kNotifyCoalescing,
        [this, life] {
            if (!life->alive) {
                return;
            }
            // The timer is cleared before the signal goes out, so a request made by a listener of
            // changed() can schedule the next notification instead of being taken for part of this
            // one.
            _notifyTimer.reset();
            if (life->active) {
                _notify();
            }
        },
        QStringLiteral("coalesced notification"));
}

QString AppController::trayStatusSummary() const {
    if (!_snapshot) {
        return QStringLiteral("Loading projects...");
    }
    const QList<ProjectProfile> &projects = _snapshot->projects();
    if (projects.isEmpty()) {
        return QStringLiteral("No projects yet");
    }
    // Only the snapshot's own projects count; discovered profiles are left out. One idle project
    // reads "1 project, not running", while one active project reads "1 of 1 projects running".
    qsizetype running = 0;
    for (const ProjectProfile &project : projects) {
        if (runtimeFor(project).hasActiveProcess()) {
            ++running;
        }
    }
    if (running == 0) {
        return projects.size() == 1 ? QStringLiteral("1 project, not running")
                                    : QStringLiteral("%1 projects, none running").arg(projects.size());
    }
    return QStringLiteral("%1 of %2 projects running").arg(running).arg(projects.size());
}

bool AppController::tokenUsageSynced() const {
    // The service is null when the caller supplied the whole port, and usage then counts as not
    // synced.
    return _services.tokenUsageService && _services.tokenUsageService->isConfigured() &&
           !_services.tokenUsageService->syncFailure();
}

void AppController::_syncTrayActions() {
    if (!_desktop) {
        return;
    }
    const QString summary = trayStatusSummary();
    // The last summary starts empty and trayStatusSummary never gives an empty text, so the first
    // call always reaches the tray; later ones do so only on a change.
    if (summary != _traySummary) {
        _traySummary = summary;
        _desktop->setStatusSummary(summary);
    }
    const std::pair<bool, bool> actions{canStartAllProjects(), canStopAllProjects()};
    if (_trayActions == actions) {
        return;
    }
    // Recorded before the update runs, so that calls arriving while it is under way do not send
    // the same pair again. The optional starts empty, which makes the first pair count as a
    // change.
    _trayActions = actions;
    fireAndForget(_desktop->updateProcessActionAvailability(actions.first, actions.second),
                  QStringLiteral("tray actions"));
}

// ------------------------------------------------------- event handlers

void AppController::_onRuntimeEvent(const ProjectRuntimeEvent &event) {
    // The iterator points at the stored runtime that the insert further down overwrites, so every
    // comparison with the earlier state has to come before that insert.
    const auto previous = _runtimes.constFind(event.projectId());
    const bool wasRunning =
        previous != _runtimes.cend() && previous->tunnelState() == ManagedProcessState::running;
    const bool running = event.runtime().tunnelState() == ManagedProcessState::running;
    // The time moves only when the text changes. An event repeating the same message keeps the
    // first time, from which a countdown in that message is measured.
    if (previous == _runtimes.cend() || previous->lastMessage() != event.runtime().lastMessage()) {
        _runtimeMessageAt.insert(event.projectId(), _clock->now());
    }
    // The supervisor's tunnel is another process than before (stopped,
    // started, restarted): what a client did through the earlier one claims
    // no client on it.
    if (previous != _runtimes.cend() && previous->tunnelPid() != event.runtime().tunnelPid() && _snapshot) {
        for (const ProjectProfile &project : _snapshot->projects()) {
            if (project.id() == event.projectId()) {
                for (const TunnelProfile &profile : _listedProfilesNamed(QStringList{project.tunnelProfile()})) {
                    _services.profiles->noteTunnelProcessReplaced(profile);
                }
                break;
            }
        }
    }
    _runtimes.insert(event.projectId(), event.runtime());
    _syncTrayActions();
    _scheduleHighFrequencyNotify();
    // The supervisor has just seen the tunnel ready (or gone): the snapshot's
    // probe of it is older than that, and every view showing it would lag
    // behind until the next periodic refresh.
    if (running != wasRunning) {
        _refreshAfterRuntimeChange();
    }
}

void AppController::_refreshAfterRuntimeChange() {
    // One queued refresh serves all changes that arrive before it starts.
    if (_runtimeRefreshQueued || !_life->active) {
        return;
    }
    _runtimeRefreshQueued = true;
    // The lambda captures nothing and takes its values as parameters on purpose. Parameters are
    // copied into the coroutine's frame, whereas captures would vanish with the temporary lambda
    // while the coroutine is still waiting.
    fireAndForget(
        [](AppController *self, std::shared_ptr<Lifetime> life) -> QCoro::Task<void> {
            // A refresh under way probed before the change: the next one counts.
            co_await self->_refreshInFlight.settle();
            if (!life->alive) {
                co_return;
            }
            // The mark is cleared before the refresh starts, not after it: a change during the
            // refresh may come too late for its probes and must be able to queue another.
            self->_runtimeRefreshQueued = false;
            if (life->active) {
                co_await self->refreshRuntime(true);
            }
        }(this, _life),
        QStringLiteral("refresh after a runtime change"));
}

void AppController::_appendConsoleLine(QString &buffer, const QString &line) {
    buffer.append(line);
    buffer.append(QLatin1Char('\n'));
    if (buffer.size() <= kConsoleBufferLimit) {
        return;
    }
    // At 400,001 characters start is 100,001, which leaves the last 300,000. Cutting well below
    // the limit lets about 100,000 more characters arrive before the text has to be moved again.
    qsizetype start = buffer.size() - kConsoleBufferKeep;
    // Never keep the second half of a surrogate pair without its first.
    if (buffer.at(start).isLowSurrogate()) {
        ++start;
    }
    buffer.remove(0, start);
}

void AppController::_onConsoleEvent(const ProfileConsoleEvent &event) {
    // The text is kept whether or not a page shows it; only the notification depends on
    // visibility. The subscript makes an empty buffer for a name seen for the first time.
    _appendConsoleLine(_consoleBuffers[event.profileName()], event.text());
    if (_profilesPageVisible || _activityPageVisible) {
        _scheduleHighFrequencyNotify();
    }
}

// ------------------------------------------------------- command wrapper

QString AppController::_profileBusyKey(const QString &profileName) { return profileName.trimmed().toLower(); }

void AppController::_beginBusy(const QString &key, bool showBusy) {
    // Marks are counted, not set, because commands can overlap on one profile. An empty key means
    // that the command belongs to no profile.
    if (!key.isEmpty()) {
        ++_busyProfileKeyCounts[key];
    }
    if (showBusy) {
        ++_busyDepth;
    }
}

// Call it once for each _beginBusy, with the same two arguments, or the counts drift.
void AppController::_endBusy(const QString &key, bool showBusy) {
    if (!key.isEmpty()) {
        const auto found = _busyProfileKeyCounts.find(key);
        // With two commands on a key the first end takes the count from 2 to 1 and the key stays
        // busy; the second brings it to 0. The entry must then go, because isProfileKeyBusy looks
        // only for the key.
        if (found != _busyProfileKeyCounts.end() && --found.value() <= 0) {
            _busyProfileKeyCounts.erase(found);
        }
    }
    if (showBusy && _busyDepth > 0) {
        --_busyDepth;
    }
}

QCoro::Task<void> AppController::_run(QString label, Action action, std::optional<QString> profileName,
                                      bool showBusy) {
    // This copy lives in the coroutine's frame, so it can still be read after the wait even if the
    // controller has been destroyed meanwhile. The parameters are taken by value for the same
    // reason, which also keeps the action's captures alive while its task runs.
    auto life = _life;
    // Keys ignore case and outer spaces: " Main " and "main" give the same one. No name, or a
    // blank one, gives an empty key and marks no profile.
    const QString key = profileName ? _profileBusyKey(*profileName) : QString();
    _beginBusy(key, showBusy);
    // A command that shows no busy state and names no profile starts silently, but its failure
    // still becomes the status below.
    if (showBusy || !key.isEmpty()) {
        _statusMessage = label;
        _syncTrayActions();
        _notify();
    }
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (const std::exception &error) {
        // The text is only held here. Writing it to the status has to wait for the check that the
        // controller still exists.
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = label + QStringLiteral(" failed.");
    }
    // The marks are not taken back in this case, since the counters went with the controller.
    if (!life->alive) {
        co_return;
    }
    // On success the status is left alone, so a text that the action set itself stays in view.
    if (failure) {
        _statusMessage = *failure;
    }
    // The marks go before the tray and the listeners are told, so that what they read on changed()
    // no longer includes this command.
    _endBusy(key, showBusy);
    _syncTrayActions();
    _notify();
}

void AppController::_noteBackgroundSave(const QString &what, std::optional<QString> failure) {
    if (!failure) {
        // Forgetting the failure on success means that the same text is reported again if the save
        // fails once more later.
        _unsavedInBackground.remove(what);
        return;
    }
    const auto told = _unsavedInBackground.constFind(what);
    // Silence applies to the same text for the same subject only; a failure with another text is
    // logged and shown as new.
    if (told != _unsavedInBackground.cend() && *told == *failure) {
        return;
    }
    qWarning().noquote() << *failure;
    _unsavedInBackground.insert(what, *failure);
    _statusMessage = *failure;
}

// ------------------------------------------------------- profile linking

std::optional<QString> AppController::_credentialIdForProfile(const TunnelProfile &profile) const {
    if (!_snapshot) {
        return std::nullopt;
    }
    const ProjectProfile *project = linkedManagedProject(profile, *_snapshot);
    // Trimming serves only the test for a blank id; the id is returned exactly as stored.
    if (project == nullptr || project->runtimeCredentialId().trimmed().isEmpty()) {
        return std::nullopt;
    }
    return project->runtimeCredentialId();
}

CredentialIdResolver AppController::_credentialIdResolver() const {
    // The resolver may be kept longer than the controller. The weak reference does not prolong the
    // shared flags, and both tests below are needed: a background step can still hold the flags
    // after the controller has gone, and then only alive tells.
    std::weak_ptr<Lifetime> life = _life;
    const AppController *self = this;
    return [self, life](const TunnelProfile &profile) -> std::optional<QString> {
        const auto held = life.lock();
        if (!held || !held->alive) {
            return std::nullopt;
        }
        return self->_credentialIdForProfile(profile);
    };
}

TunnelProfile AppController::_profileWithLinkedProjectPath(const TunnelProfile &profile) const {
    return _snapshot ? linkTunnelProfileToManagedProject(profile, *_snapshot) : profile;
}

QList<ProjectProfile> AppController::effectiveProjects() const {
    if (!_snapshot) {
        return {};
    }
    // This is a separate list, so removing dismissed entries from it leaves the snapshot as it
    // was.
    QList<ProjectProfile> shown = effectiveProjectsOf(*_snapshot);
    if (_dismissedProfiles.isEmpty()) {
        return shown;
    }
    // A profile the user took off the page stays off while it reads as it did.
    shown.removeIf([this](const ProjectProfile &project) {
        // A managed project stays on the page even if its profile is among the dismissed ones.
        if (!isDiscoveredProject(project)) {
            return false;
        }
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        // Without an observed profile there is no text to compare with the dismissal, so the
        // project remains shown.
        return observed && DismissedProfileStore::hides(_dismissedProfiles, *observed);
    });
    return shown;
}

bool AppController::isDismissedProfile(const TunnelProfile &profile) const {
    return DismissedProfileStore::hides(_dismissedProfiles, profile);
}

bool AppController::isManagedProject(const ProjectProfile &project) const {
    // Before the first snapshot no project counts as managed, and isDiscoveredProject then goes by
    // the id prefix alone.
    if (!_snapshot) {
        return false;
    }
    return _snapshot->hasProject(project.id());
}

bool AppController::isDiscoveredProject(const ProjectProfile &project) const {
    // The prefix is not enough by itself: a stored project whose id happens to begin with it is
    // managed, not discovered.
    return project.id().startsWith(QLatin1String(kDiscoveredProjectIdPrefix)) && !isManagedProject(project);
}

std::optional<TunnelProfile> AppController::observedProfileForProject(const ProjectProfile &project) const {
    const QString key = projectProfileKey(project);
    if (key.isEmpty() || !_snapshot) {
        return std::nullopt;
    }
    if (const TunnelProfile *profile = _snapshot->profileForKey(key)) {
        // The profile is copied out because the pointer leads into the snapshot, which a later
        // refresh replaces.
        return *profile;
    }
    return std::nullopt;
}

} // namespace vendrel
