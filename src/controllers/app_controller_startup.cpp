// Start-up (initialize and its three background tasks) and shut-down.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "core/process_runner.h"
#include "services/settings/credential_service.h"
#include "services/settings/installation_identity_service.h"
#include "utils/async_tasks.h"

#include <exception>

namespace vendrel {

namespace {

// Sends the waiting token usage; a failure is tried again by a later send.
QCoro::Task<void> syncQuietly(TokenUsagePort port) {
    try {
        co_await port.syncNow();
    } catch (...) {
    }
}

// The auto start of the migrated projects, then the adoption of the other
// projects whose servers were found running. It may still run when the
// controller is shut down and destroyed, so it holds the supervisor and the
// services the supervisor works with until it ends.
QCoro::Task<void> autoStartHolding(AppControllerServices services, QList<ProjectProfile> projects,
                                   QList<ProjectProfile> running) {
    const std::shared_ptr<ProcessSupervisor> supervisor = services.supervisor;
    co_await supervisor->autoStart(std::move(projects));
    for (const ProjectProfile &project : std::as_const(running)) {
        // The user did not ask for these to start: what of them runs is
        // taken on (verified), and nothing of them is launched.
        co_await supervisor->adoptRunning(project);
    }
}

// The projects without auto start whose tunnel the last refresh found
// ready: they ran before this start and are adopted, so that what runs is
// shown as it runs and Stop acts on it.
QList<ProjectProfile> runningWithoutAutoStart(const QList<ProjectProfile> &projects,
                                              const QList<TunnelProfile> &profiles) {
    // The keys of the ready profiles, looked up for each project.
    QSet<QString> ready;
    for (const TunnelProfile &profile : profiles) {
        if (profile.state() == TunnelProfileState::ready) {
            ready.insert(tunnelProfileKey(profile.name()));
        }
    }
    QList<ProjectProfile> running;
    for (const ProjectProfile &project : projects) {
        const QString key = projectProfileKey(project);
        if (!project.autoStart() && !key.isEmpty() && ready.contains(key)) {
            running.append(project);
        }
    }
    return running;
}

} // namespace

QCoro::Task<void> AppController::initialize() {
    _initializeNow();
    co_return;
}

void AppController::_initializeNow() {
    // Nothing starts once shut-down has begun (an exit during start-up).
    if (_initialized || _life->shutDown) {
        return;
    }
    _initialized = true;
    _life->active = true;
    auto life = _life;

    _services.supervisor->startMonitoring();
    {
        // A profile that forwards to a managed project's Serena over HTTP
        // names no folder; the project's folder is where its Serena log
        // tells of the tool calls.
        std::weak_ptr<Lifetime> weak = _life;
        const AppController *self = this;
        _services.profiles->setProjectFolderResolver([self, weak](const TunnelProfile &profile) -> QString {
            const auto held = weak.lock();
            if (!held || !held->alive) {
                return QString();
            }
            return linkTunnelProfileToManagedProject(profile, self->_linkedProjects).projectPath();
        });
    }
    _eventsSubscription = connect(_services.supervisor.get(), &ProcessSupervisor::events, this,
                                  &AppController::_onRuntimeEvent);
    _consoleSubscription = connect(_services.profiles.get(), &TunnelProfileService::consoleEvents, this,
                                   &AppController::_onConsoleEvent);
    // The monitor's first start of a profile no project manages is not news
    // of a failure: it is told as the user's own start is, by what it came to.
    _firstStartSubscriptions.push_back(connect(_services.profiles.get(), &TunnelProfileService::automaticFirstStartBegan,
                                               this, [this](const QString &path) {
                                                   _presence.userCommandStarted(path);
                                                   _keptRunningUnasked.insert(path);
                                                   _notify();
                                               }));
    _firstStartSubscriptions.push_back(connect(_services.profiles.get(), &TunnelProfileService::automaticFirstStartEnded,
                                               this, [this](const QString &path) { _presence.userCommandEnded(path); }));
    if (_desktop) {
        _desktop->setOnStartAll([this, life] {
            if (life->active) {
                fireAndForget(startAllProjects(), QStringLiteral("start all projects"));
            }
        });
        _desktop->setOnStopAll([this, life] {
            if (life->active) {
                fireAndForget(stopAllProjects(), QStringLiteral("stop all projects"));
            }
        });
    }
    _scheduleRefresh();
    _statusMessage = QStringLiteral("Loading manager state in background...");
    _syncTrayActions();
    _notify();
    _initializeUpdateAvailabilityState();
    _startUpdateAutomation();

    fireAndForget(_runStartupTask(_initializeVersionAndInstallation()), QStringLiteral("start-up: installation state"));
    fireAndForget(_runStartupTask(_initializeRuntimeState()), QStringLiteral("start-up: runtime state"));
    fireAndForget(_runStartupTask(_initializeDeferredStartupState()), QStringLiteral("start-up: deferred state"));
}

QCoro::Task<void> AppController::_runStartupTask(QCoro::Task<void> task) {
    auto life = _life;
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();  // it has ended all the same
    }
    if (life->alive && --_startupTasksLeft == 0) {
        Q_EMIT startupSettledChanged();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------- task A

QCoro::Task<void> AppController::_initializeVersionAndInstallation() {
    auto life = _life;
    co_await _loadPackageVersion();
    if (!_proceeds(*life)) {
        co_return;
    }
    co_await _initializeInstallationState();
}

QCoro::Task<void> AppController::_loadPackageVersion() {
    auto life = _life;
    PackageVersion package;
    try {
        package = co_await _packageVersion();
    } catch (...) {
        co_return;
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    if (package.packaged != _installedFromPackage) {
        _installedFromPackage = package.packaged;
        _notify();
    }
    const QString build = package.buildNumber.trimmed();
    const QString text = build.isEmpty() ? package.version.trimmed() : package.version.trimmed() + QLatin1Char('.') + build;
    if (!text.isEmpty() && text != _version) {
        _version = text;
        _notify();
    }
}

QCoro::Task<void> AppController::_initializeInstallationState() {
    auto life = _life;
    auto identity = _services.installationIdentity;
    try {
        const QString id = co_await identity->getOrCreate();
        if (!_proceeds(*life)) {
            co_return;
        }
        _installationId = id;
        TokenUsageSnapshot usage = _services.tokenUsage.bindCached(id);
        _tokenUsage = usage;
        _applyTokenUsageSnapshot(usage, false);
        _notify();
        fireAndForget(_refreshRemoteTokenUsage(), QStringLiteral("token usage fetch"));
    } catch (...) {
        // The installation state stays as it is; the rest of the app runs on.
    }
}

QCoro::Task<void> AppController::_refreshRemoteTokenUsage() {
    auto life = _life;
    const TokenUsagePort port = _services.tokenUsage;
    TokenUsageSnapshot usage;
    try {
        usage = co_await port.refreshFromServer();
    } catch (...) {
        co_return;
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    _applyTokenUsageSnapshot(usage, true);
    fireAndForget(syncQuietly(port), QStringLiteral("token usage sync"));
}

// ---------------------------------------------------------------- task B

QCoro::Task<void> AppController::_initializeRuntimeState() {
    auto life = _life;
    auto environment = _services.environment;
    co_await _clock->sleep(kRuntimeStateDelay);
    if (!_proceeds(*life)) {
        co_return;
    }
    try {
        co_await environment->ensureSerenaLifecycleToolsIfInstalled();
    } catch (...) {
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    std::optional<QString> failure;
    QStringList unconverted;
    try {
        co_await refreshRuntime(false);
        if (!_proceeds(*life)) {
            co_return;
        }
        QList<ProjectProfile> projects = _snapshot ? _snapshot->projects() : QList<ProjectProfile>{};
        const MigrationOutcome migration = co_await _migrateManagedProjects(projects);
        if (!_proceeds(*life)) {
            co_return;
        }
        const QList<ProjectProfile> &migrated = migration.projects;
        _services.profiles->startMonitoring(_credentialIdResolver());
        _statusMessage = QStringLiteral("Manager state refreshed");
        _syncTrayActions();
        _notify();

        co_await _clock->sleep(kLifecycleReloadDelay);
        if (!_proceeds(*life)) {
            co_return;
        }
        const bool goesOn = co_await _reloadLifecycleToolsAndReport(
            migrated, QStringLiteral("Serena lifecycle tools reloaded for active managed projects"));
        if (!goesOn) {
            co_return;
        }
        const QList<TunnelProfile> listed = _snapshot ? _snapshot->profiles() : QList<TunnelProfile>{};
        const QList<ProjectProfile> running = runningWithoutAutoStart(migrated, listed);
        // An auto-start project whose tunnel profile tunnel-client does not
        // list stays stopped, and the status says why, rather than failing
        // and being retried out of sight.
        const bool listingKnown = _snapshot && _snapshot->tunnelClientPath() && !_snapshot->discoveryMessage();
        QList<ProjectProfile> autoStarting;
        for (const ProjectProfile &project : migrated) {
            if (listingKnown && project.autoStart()) {
                autoStarting << project;
            }
        }
        const QList<std::optional<QString>> missing = missingTunnelProfileRefusals(autoStarting, listed);
        QList<ProjectProfile> starting;
        QStringList refusals;
        qsizetype next = 0;
        for (const ProjectProfile &project : migrated) {
            const std::optional<QString> refusal =
                listingKnown && project.autoStart() ? missing.at(next++) : std::nullopt;
            if (refusal) {
                refusals << *refusal;
            } else {
                starting << project;
            }
        }
        fireAndForget(autoStartHolding(_services, starting, running), QStringLiteral("auto start"));
        if (!refusals.isEmpty()) {
            _statusMessage = missingTunnelProfilesStatus(refusals);
            _notify();
        }
        // A profile the migration could not convert is reported once the
        // others have been started.
        if (!migration.failures.isEmpty()) {
            unconverted = migration.failures;
        }
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    if (failure) {
        _statusMessage = QStringLiteral("Manager state refresh failed: ") + *failure;
    } else if (!unconverted.isEmpty()) {
        // The refresh went through: only these profiles were left as they were.
        _statusMessage = (unconverted.size() == 1
                              ? QStringLiteral("A profile could not be converted to Serena Streamable HTTP: ")
                              : QStringLiteral("%1 profiles could not be converted to Serena Streamable HTTP: ")
                                    .arg(unconverted.size())) +
                         unconverted.join(QStringLiteral("; "));
    } else {
        co_return;
    }
    _syncTrayActions();
    _notify();
}

// ---------------------------------------------------------------- task C

QCoro::Task<void> AppController::_initializeDeferredStartupState() {
    auto life = _life;
    auto environment = _services.environment;
    co_await _clock->sleep(kDeferredStateDelay);
    if (!_proceeds(*life)) {
        co_return;
    }
    try {
        std::vector<QCoro::Task<bool>> steps;
        steps.push_back(completedFlag(refreshCredentials()));
        steps.push_back(completedFlag(_refreshStartup()));
        co_await awaitAll(std::move(steps));
    } catch (...) {
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    _notify();

    co_await _clock->sleep(kDeferredScanDelay);
    if (!_proceeds(*life)) {
        co_return;
    }
    try {
        co_await scanEnvironment(false, false);
    } catch (...) {
    }
    if (!_proceeds(*life)) {
        co_return;
    }
    _notify();

    std::optional<QString> failure;
    try {
        co_await environment->ensureSerenaLifecycleToolsIfInstalled();
        if (!_proceeds(*life)) {
            co_return;
        }
        if (_snapshot) {
            const bool goesOn = co_await _reloadLifecycleToolsAndReport(
                _snapshot->projects(), QStringLiteral("Serena lifecycle tools reloaded for managed projects"));
            if (!goesOn) {
                co_return;
            }
        }
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (!failure || !_proceeds(*life)) {
        co_return;
    }
    _statusMessage = QStringLiteral("Serena lifecycle tools could not be repaired automatically: ") + *failure;
    _notify();
}

QCoro::Task<bool> AppController::_reloadLifecycleToolsAndReport(QList<ProjectProfile> projects,
                                                                QString reloadedMessage) {
    auto life = _life;
    const LifecycleReload reload = co_await _refreshSerenaLifecycleRuntimesIfRequired(std::move(projects));
    if (!_proceeds(*life)) {
        co_return false;
    }
    // Said only when a project was restarted for it: with nothing running
    // there is nothing to reload.
    if (reload.marked && reload.restartedAny) {
        _statusMessage = reloadedMessage;
        _syncTrayActions();
        _notify();
    }
    co_return true;
}

QCoro::Task<void> AppController::_refreshStartup() {
    auto life = _life;
    auto startup = _services.startup;
    bool enabled = false;
    try {
        enabled = co_await startup->repairIfEnabled();
    } catch (...) {
        enabled = false;
    }
    if (life->alive) {
        _startupEnabled = enabled;
    }
}

// ---------------------------------------------------------------- shut-down

QCoro::Task<void> AppController::shutdown() {
    if (_life->shutDown) {
        co_return;
    }
    auto life = _life;
    // 1. Inactive for good.
    life->active = false;
    life->shutDown = true;
    // 2. The refresh loop.
    _refreshTimer.reset();
    _liveViewTimer.reset();
    // 3. The update timers.
    _updateFirstCheckTimer.reset();
    _updateCheckTimer.reset();
    _autoApplyTimer.reset();
    _idleSince.reset();
    // 4. The pending notification.
    _notifyTimer.reset();
    // 5. A running refresh ends first: it still uses the services. What
    // it, or anything else, still reads through an outside command is
    // ended now rather than waited for (a listing that hangs would hold
    // the exit until its time-out); commands that change something go on.
    endReadingCommands();
    co_await _refreshInFlight.settle();
    if (!life->alive) {
        co_return;
    }
    // 6. The two subscriptions.
    if (_eventsSubscription) {
        QObject::disconnect(*_eventsSubscription);
        _eventsSubscription.reset();
    }
    if (_consoleSubscription) {
        QObject::disconnect(*_consoleSubscription);
        _consoleSubscription.reset();
    }
    for (const QMetaObject::Connection &subscription : _firstStartSubscriptions) {
        QObject::disconnect(subscription);
    }
    _firstStartSubscriptions.clear();
    if (_desktop) {
        _desktop->setOnStartAll({});
        _desktop->setOnStopAll({});
    }
    // 7. The services' own background work; their processes keep running.
    auto profiles = _services.profiles;
    auto supervisor = _services.supervisor;
    endReadingCommands();
    co_await profiles->dispose();
    co_await supervisor->dispose();
}

} // namespace vendrel
