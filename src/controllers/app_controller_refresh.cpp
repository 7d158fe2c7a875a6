// The refresh loop: the manager snapshot, its periods, the token estimate,
// the tray's start-all and stop-all actions and the refresh-all command.

#include "controllers/app_controller.h"
#include "core/errors.h"

#include "controllers/app_controller_internal.h"
#include "core/background_task.h"
#include "core/storage/atomic_file.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "utils/async_tasks.h"

namespace vendrel {

// ------------------------------------------------------------ periods

void AppController::_scheduleRefresh() {
    // The old timer goes first, so two periods never run side by side, and a controller that is no
    // longer active is left without one.
    _refreshTimer.reset();
    if (!_life->active) {
        return;
    }
    std::chrono::milliseconds period = kHiddenRefreshPeriod;
    // A hidden window gets the hidden period even if a page flag is still set. With the window
    // visible, the profiles or activity page gives the live period and other pages the visible
    // one.
    if (_windowVisible) {
        period = (_profilesPageVisible || _activityPageVisible) ? kLiveRefreshPeriod : kVisibleRefreshPeriod;
    }
    auto life = _life;
    _refreshTimer = ClockTimer::periodic(
        _clock, period,
        [this, life] {
            // The flag is asked again at each tick, since the controller may have become inactive
            // after the timer was set up.
            if (life->active) {
                fireAndForget(refreshRuntime(true), QStringLiteral("periodic refresh"));
            }
        },
        QStringLiteral("refresh timer"));
}

void AppController::setUiMode(bool windowVisible, bool activityPageVisible, bool profilesPageVisible) {
    // Both values are worked out before the members are overwritten below; afterwards the previous
    // mode could no longer be told.
    const bool wasLive = _windowVisible && (_profilesPageVisible || _activityPageVisible);
    const bool isLive = windowVisible && (profilesPageVisible || activityPageVisible);
    // A call that changes nothing must not reach _scheduleRefresh: it restarts the period from
    // zero, so frequent repeated calls would keep putting off the next refresh.
    if (windowVisible == _windowVisible && activityPageVisible == _activityPageVisible &&
        profilesPageVisible == _profilesPageVisible) {
        return;
    }
    _windowVisible = windowVisible;
    _activityPageVisible = activityPageVisible;
    _profilesPageVisible = profilesPageVisible;
    _scheduleRefresh();
    // Only entering a live view asks for the extra refresh. Going from the profiles page to the
    // activity page is live before and after, so it restarts the period and nothing more.
    if (_life->active && isLive && !wasLive) {
        _startLiveViewRefresh();
    }
}

// Refreshes once, shortly after a live page comes up, without waiting for the first period to
// pass. The mode is tested again when the timer fires, because the user may have left the page
// during the delay.
void AppController::_startLiveViewRefresh() {
    auto life = _life;
    _liveViewTimer = ClockTimer::singleShot(
        _clock, kLiveViewRefreshDelay,
        [this, life] {
            if (!life->active) {
                return;
            }
            if (_windowVisible && (_profilesPageVisible || _activityPageVisible)) {
                fireAndForget(refreshRuntime(true), QStringLiteral("live view refresh"));
            }
        },
        QStringLiteral("live view refresh"));
}

// ------------------------------------------------------------ one refresh

QCoro::Task<void> AppController::refreshRuntime(bool notify) {
    auto life = _life;
    // The work goes through _refreshInFlight, and provisioning waits on that same object to let a
    // running refresh end. Calling _refreshRuntimeCore directly would go round it.
    co_await _refreshInFlight.run([this]() { return _refreshRuntimeCore(); });
    // Notifying is left to each caller and not done in the core, so a command that refreshes as
    // one of its steps can pass false and leave the notification out.
    if (notify && life->alive && life->active) {
        _notify();
    }
}

// Builds the new snapshot in locals and stores it near the end, so a pass that throws or is broken
// off before then leaves the previous snapshot in place. The linked projects and the token usage
// are set earlier, as soon as they are known.
QCoro::Task<void> AppController::_refreshRuntimeCore() {
    auto life = _life;
    auto store = _services.projectStore;
    auto profilesService = _services.profiles;
    const TokenUsagePort tokenUsage = _services.tokenUsage;

    // 1-2. The stored projects and the listed profiles.
    const QList<ProjectProfile> loaded = co_await store->load();
    if (!_proceeds(*life)) {
        co_return;
    }
    // Set before the listing is awaited, so the stored projects can be looked up while the
    // profiles are still being read.
    _linkedProjects = ManagerSnapshot(ManagerSnapshotData{.projects = loaded});
    const TunnelObserverResult discovery = co_await profilesService->discover();
    if (!_proceeds(*life)) {
        co_return;
    }
    // Refers into discovery, which stays in this coroutine's frame to the end. Both are needed
    // again below, for the snapshot and for the auto-restart set.
    const QList<TunnelProfile> &listed = discovery.profiles();

    // 3. Projects whose profile tunnel-client now lists under another name.
    // A list that cannot be saved is shown all the same: the status says
    // why, and the next refresh tries again.
    QList<ProjectProfile> projects = loaded;
    std::optional<QString> unsaved;
    const QList<ProjectProfile> reconciled = reconcileManagedProjectProfileNames(loaded, listed);
    // The comparison below goes by position, so it makes sense only for lists of equal length.
    // With any other length the loaded list is used as it is and nothing is saved.
    if (reconciled.size() == loaded.size()) {
        bool renamed = false;
        for (qsizetype i = 0; i < loaded.size() && !renamed; ++i) {
            // One changed name is enough, and the loop then stops. If no name changed, the store
            // is not written, which spares a save on every periodic pass.
            renamed = reconciled.at(i).tunnelProfile() != loaded.at(i).tunnelProfile();
        }
        if (renamed) {
            try {
                // Into the list as it stands now, not as it was read before
                // the listing: what was saved meanwhile (a project added or
                // changed) is kept. Loaded and saved in one step.
                const QList<ProjectProfile> current = co_await store->load();
                const QList<ProjectProfile> saved = reconcileManagedProjectProfileNames(current, listed);
                // The same length rule guards the save: a reconciliation that lost or added an
                // entry must not overwrite the stored list.
                if (saved.size() == current.size()) {
                    co_await store->save(saved);
                }
            } catch (const std::exception &error) {
                unsaved = unsavedStateText(QStringLiteral("The project list"), error);
            }
            if (!_proceeds(*life)) {
                co_return;
            }
            projects = reconciled;
        }
    }
    // Called whether or not a save was tried. An empty value says that this pass has no unsaved
    // project list to report.
    _noteBackgroundSave(QStringLiteral("projects"), unsaved);

    // 4-5. The token estimate, recorded.
    const TokenEstimate estimate = co_await _estimateAiTokens(projects, listed);
    if (!_proceeds(*life)) {
        co_return;
    }
    const TokenUsageSnapshot usage = co_await tokenUsage.recordSessionUsage(estimate.tokensByProfile);
    if (!_proceeds(*life)) {
        co_return;
    }
    _tokenUsage = usage;

    // 6. The new snapshot.
    ManagerSnapshotData data;
    data.projects = projects;
    data.profiles = listed;
    data.dataDirectoryPath = store->paths().rootPath();
    data.tunnelClientPath = discovery.executablePath();
    data.discoveryMessage = discovery.error();
    data.totalEstimatedTokens = usage.totalEstimatedTokens();
    data.estimatedTokensByProfile = usage.estimatedTokensByProfile();

    // Its lookups serve the presence pass and the auto-restart set below:
    // each profile's project is looked up, not searched for.
    ManagerSnapshot snapshot(std::move(data));

    // 7. Presence notifications, against the previous states.
    co_await _handlePresenceTransitions(snapshot);
    // Until this point _snapshot still holds the previous states. Storing the new one before the
    // presence pass would leave it nothing older to compare with.
    if (!_proceeds(*life)) {
        co_return;
    }

    // 8. Stored.
    _snapshot = std::move(snapshot);
    _forgetChangedDismissals();

    // 9-10. The profiles no managed project owns stay in the profile
    // service's auto-restart set.
    QSet<QString> managedKeys;
    // The keys come from the reconciled projects, so a profile that was just renamed counts as
    // managed under its new name. Projects without a key are left out.
    for (const ProjectProfile &project : std::as_const(projects)) {
        const QString key = projectProfileKey(project);
        if (!key.isEmpty()) {
            managedKeys.insert(key);
        }
    }
    AutoRestartSynchronization named;
    named.credentialIdResolver = _credentialIdResolver();
    named.externallyManagedProfileNames = managedKeys;
    profilesService->synchronizeAutoRestartProfiles(discovery, named);

    // 11.
    _syncTrayActions();
}

// ------------------------------------------------------------ tokens

namespace {

// A free coroutine with by-value parameters: the service and both lists live in its own frame, so
// it does not depend on the callable that started it. The total is the sum over the profiles: 1200
// and 300 tokens give 1500.
QCoro::Task<AppController::TokenEstimate> estimateTokens(std::shared_ptr<TunnelProfileService> profilesService,
                                                         QList<ProjectProfile> projects,
                                                         QList<TunnelProfile> profiles) {
    const QList<TunnelProfile> linked = linkTunnelProfilesToManagedProjects(profiles, projects);
    AppController::TokenEstimate result;
    result.tokensByProfile = co_await profilesService->estimateSessionTokensByProfile(linked);
    for (const qint64 tokens : std::as_const(result.tokensByProfile)) {
        result.total += tokens;
    }
    co_return result;
}

} // namespace

// Not a coroutine itself: the shared call's callable is made here, outside
// any coroutine frame.
QCoro::Task<AppController::TokenEstimate> AppController::_estimateAiTokens(QList<ProjectProfile> projects,
                                                                          QList<TunnelProfile> profiles) {
    std::shared_ptr<TunnelProfileService> profilesService = _services.profiles;
    // The callable owns the lists it was given and copies them into estimateTokens, so the
    // caller's lists may change or end while the estimate runs.
    return _tokenEstimateInFlight.run(
        [profilesService, projects = std::move(projects), profiles = std::move(profiles)]() {
            return estimateTokens(profilesService, projects, profiles);
        });
}

QCoro::Task<void> AppController::refreshEstimatedAiTokens() {
    if (!_snapshot) {
        co_return;
    }
    auto life = _life;
    const TokenUsagePort tokenUsage = _services.tokenUsage;
    const TokenEstimate estimate = co_await _estimateAiTokens(_snapshot->projects(), _snapshot->profiles());
    if (!_proceeds(*life)) {
        co_return;
    }
    const TokenUsageSnapshot usage = co_await tokenUsage.recordSessionUsage(estimate.tokensByProfile);
    // The snapshot is tested a second time because the controller's state may have changed during
    // the two waits.
    if (!_proceeds(*life) || !_snapshot) {
        co_return;
    }
    _applyTokenUsageSnapshot(usage, true);
}

void AppController::_applyTokenUsageSnapshot(TokenUsageSnapshot usage, bool notify) {
    _tokenUsage = usage;
    // The snapshot is rebuilt only when a figure differs, from a copy of its data with the two
    // token fields replaced; projects, profiles and messages stay as they were. The notification
    // below does not depend on that difference.
    if (_snapshot && (_snapshot->totalEstimatedTokens() != usage.totalEstimatedTokens() ||
                      _snapshot->estimatedTokensByProfile() != usage.estimatedTokensByProfile())) {
        ManagerSnapshotData data = _snapshot->data();
        data.totalEstimatedTokens = usage.totalEstimatedTokens();
        data.estimatedTokensByProfile = usage.estimatedTokensByProfile();
        _snapshot = ManagerSnapshot(std::move(data));
    }
    if (notify && _life->active) {
        _notify();
    }
}

// ------------------------------------------------------------ start all, stop all

bool AppController::canStartAllProjects() const {
    // A single busy profile blocks the command for all projects, so a bulk start does not overlap
    // with work on one of them.
    if (busy() || !_busyProfileKeyCounts.isEmpty() || !_snapshot) {
        return false;
    }
    for (const ProjectProfile &project : _snapshot->projects()) {
        // One project that can start is enough to offer the command; startAllProjects sorts out
        // the others.
        if (runtimeFor(project).canStartProcess()) {
            return true;
        }
    }
    return false;
}

bool AppController::canStopAllProjects() const {
    if (busy() || !_busyProfileKeyCounts.isEmpty() || !_snapshot) {
        return false;
    }
    for (const ProjectProfile &project : _snapshot->projects()) {
        if (runtimeFor(project).hasActiveProcess()) {
            return true;
        }
    }
    return false;
}

QCoro::Task<void> AppController::startAllProjects() {
    if (!canStartAllProjects()) {
        co_return;
    }
    co_await _run(QStringLiteral("Start all projects"), [this]() -> QCoro::Task<void> {
        auto life = _life;
        auto supervisor = _services.supervisor;
        // A copy of the list, so a refresh that replaces the snapshot during the waits does not
        // change which projects this command works on.
        const QList<ProjectProfile> projects = _snapshot ? _snapshot->projects() : QList<ProjectProfile>{};
        // A project whose tunnel profile does not exist is left stopped,
        // and the status says why; the others start.
        QList<ProjectProfile> stopped;
        for (const ProjectProfile &project : projects) {
            // Only stopped projects are checked for a missing profile. Take three projects, one
            // running, one stopped and one stopped without its profile: two are checked, one is
            // refused, and the running one stays in the list handed to startAll.
            if (!runtimeFor(project).hasActiveProcess()) {
                stopped << project;
            }
        }
        const QHash<QString, QString> missing = co_await _missingProfileRefusals(stopped);
        if (!_proceeds(*life)) {
            co_return;
        }
        QList<ProjectProfile> startable;
        QStringList refusals;
        for (const ProjectProfile &project : projects) {
            if (missing.contains(project.id())) {
                refusals << missing.value(project.id());
            } else {
                startable << project;
            }
        }
        QStringList names;
        for (const ProjectProfile &project : std::as_const(startable)) {
            names << project.tunnelProfile();
        }
        Action start = [supervisor, startable]() { return supervisor->startAll(startable); };
        co_await _asUserCommand(names, std::move(start));
        // Thrown only after the start has been awaited, so a refused project does not keep the
        // others from starting, yet the command still ends with the reason.
        if (!refusals.isEmpty()) {
            throw StateError(missingTunnelProfilesStatus(refusals));
        }
    });
}

QCoro::Task<void> AppController::stopAllProjects() {
    if (!canStopAllProjects()) {
        co_return;
    }
    co_await _run(QStringLiteral("Stop all projects"), [this]() -> QCoro::Task<void> {
        auto life = _life;
        auto supervisor = _services.supervisor;
        const QList<ProjectProfile> projects = _snapshot ? _snapshot->projects() : QList<ProjectProfile>{};
        // The names are collected before anything is stopped; afterwards hasActiveProcess would no
        // longer tell which projects this command ended.
        QStringList stopping;
        for (const ProjectProfile &project : projects) {
            if (runtimeFor(project).hasActiveProcess()) {
                stopping.append(project.tunnelProfile());
            }
        }
        // Noted before the stop, so a refresh that sees a project go down meanwhile already finds
        // it marked, and noted again once stopAll has returned. The stop itself is given the whole
        // list, not just the running projects.
        _noteStoppedByUser(stopping);
        co_await supervisor->stopAll(projects);
        if (!_proceeds(*life)) {
            co_return;
        }
        _noteStoppedByUser(stopping);
        co_await refreshRuntime(false);
    });
}

QCoro::Task<void> AppController::refreshAll() {
    co_await _run(QStringLiteral("Refresh manager state"), [this]() -> QCoro::Task<void> {
        auto life = _life;
        // The user asked to refresh: a locked keyring whose prompt was
        // dismissed may ask to be unlocked once more.
        _services.credentials->allowUnlockPrompt();
        // QCoro tasks start running when they are created, so the four steps overlap and awaitAll
        // only waits for them to end. The unlock permission above must therefore be given before
        // the first one is made.
        std::vector<QCoro::Task<bool>> steps;
        steps.push_back(completedFlag(refreshRuntime(false)));
        steps.push_back(completedFlag(scanEnvironment(false, false)));
        steps.push_back(completedFlag(refreshCredentials()));
        steps.push_back(completedFlag(_refreshStartup()));
        co_await awaitAll(std::move(steps));
        // The message waits for all four steps, since what could not be saved is known only then.
        // If several things are unsaved, the first one is shown.
        if (life->alive) {
            // Not "refreshed" while something read could not be saved.
            _statusMessage = _unsavedInBackground.isEmpty() ? QStringLiteral("Manager state refreshed")
                                                            : _unsavedInBackground.first();
        }
    });
}

} // namespace vendrel
