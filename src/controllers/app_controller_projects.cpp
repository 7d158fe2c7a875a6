// Project commands: start, stop, restart, remove, save and the project's
// Serena languages.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "services/settings/dismissed_profile_store.h"
#include "services/settings/project_store.h"

namespace vendrel {

namespace {

// As canStartProfile: a profile still being checked may be started too.
bool profileCanStart(const TunnelProfile &profile) {
    // These three helpers judge pid and state only, for discovered projects. The callers test for
    // busy first, and startProfile, stopProfile and restartProfile apply their own checks again
    // when the command runs.
    return !profile.pid() &&
           (profile.state() == TunnelProfileState::stopped || profile.state() == TunnelProfileState::unknown);
}

// A pid is enough in any state, so a profile in the unknown state with a running process can still
// be stopped.
bool profileCanStop(const TunnelProfile &profile) {
    return profile.pid() || profile.state() == TunnelProfileState::ready ||
           profile.state() == TunnelProfileState::starting || profile.state() == TunnelProfileState::attention;
}

// A starting profile is left out: it can be stopped, but not restarted until it is ready or needs
// attention.
bool profileCanRestart(const TunnelProfile &profile) {
    return profile.state() == TunnelProfileState::ready || profile.state() == TunnelProfileState::attention;
}

} // namespace

// Uses the tunnel profile's key and not the project's id, so two projects that name the same
// tunnel profile are busy together, and so is the profile itself.
bool AppController::isProjectBusy(const ProjectProfile &project) const {
    return isProfileKeyBusy(_profileBusyKey(project.tunnelProfile()));
}

// Knows nothing of the busy flag on an observed profile, so the checks below add that test
// themselves for discovered projects.
bool AppController::_projectCommandsBlocked(const ProjectProfile &project) const {
    return busy() || isProjectBusy(project);
}

// A discovered project is judged by its observed profile, a stored one by its runtime. Here a
// missing observed profile does not prevent editing, while starting, stopping, restarting or
// removing a discovered project needs one.
bool AppController::canEditProject(const ProjectProfile &project) const {
    if (_projectCommandsBlocked(project)) {
        return false;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        return !observed || !observed->isBusy();
    }
    return !runtimeFor(project).hasActiveProcess();
}

bool AppController::canStartProject(const ProjectProfile &project) const {
    if (_projectCommandsBlocked(project)) {
        return false;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        return observed && !observed->isBusy() && profileCanStart(*observed);
    }
    // For a stored project this is the exact opposite of the test in canStopProject, so when
    // commands are not blocked one of start and stop is offered, never both.
    return !runtimeFor(project).hasActiveProcess();
}

bool AppController::canStopProject(const ProjectProfile &project) const {
    if (_projectCommandsBlocked(project)) {
        return false;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        return observed && !observed->isBusy() && profileCanStop(*observed);
    }
    return runtimeFor(project).hasActiveProcess();
}

// A stored project asks canRestartProcess, a separate question from hasActiveProcess, so a project
// that can be stopped is not necessarily one that can be restarted.
bool AppController::canRestartProject(const ProjectProfile &project) const {
    if (_projectCommandsBlocked(project)) {
        return false;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        return observed && !observed->isBusy() && profileCanRestart(*observed);
    }
    return runtimeFor(project).canRestartProcess();
}

bool AppController::canRemoveProject(const ProjectProfile &project) const {
    if (_projectCommandsBlocked(project)) {
        return false;
    }
    // A discovered card is only taken off the page, whatever its tunnel
    // does: the profile and any tunnel it runs stay as they are.
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        return observed && !observed->isBusy();
    }
    // A stored project must have no active process to be offered for removal, unlike a discovered
    // card, which may be taken off while its tunnel runs.
    return !runtimeFor(project).hasActiveProcess();
}

QCoro::Task<void> AppController::startProject(ProjectProfile project) {
    if (!canStartProject(project)) {
        co_return;
    }
    // A discovered project has nothing but its profile to start, so the profile command does all
    // the work. It is called outside _run because startProfile makes its own _run call with the
    // same profile name.
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        if (observed) {
            co_await startProfile(*observed);
        }
        co_return;
    }
    QCoro::Task<void> step1 = _run(
        QStringLiteral("Start project ") + project.name(),
        [this, project]() -> QCoro::Task<void> {
            auto life = _life;
            auto supervisor = _services.supervisor;
            const QList<ProjectProfile> starting{project};
            // Asked before the supervisor is involved, so a project whose tunnel profile is gone
            // fails with a clear reason and nothing is started.
            const QHash<QString, QString> refusals = co_await _missingProfileRefusals(starting);
            if (refusals.contains(project.id())) {
                throw StateError(refusals.value(project.id()));
            }
            if (!_proceeds(*life)) {
                co_return;
            }
            const QStringList names{project.tunnelProfile()};
            Action start = [supervisor, project]() { return supervisor->start(project); };
            co_await _asUserCommand(names, std::move(start));
        },
        project.tunnelProfile(), false);
    co_await std::move(step1);
}

// Returns the reason for refusal by project id; a project not in the result may start. The
// snapshot is asked first and a new listing only for what it lacks. With projects P and Q, and
// only P's profile in the snapshot, the listing decides about Q alone.
QCoro::Task<QHash<QString, QString>> AppController::_missingProfileRefusals(QList<ProjectProfile> projects) {
    auto profiles = _services.profiles;
    QList<ProjectProfile> unlisted;
    // Without a snapshot nothing is known yet, so every project has to be checked against the new
    // listing.
    if (!_snapshot) {
        unlisted = projects;
    } else {
        // The answers are in the order of the projects passed in, so the same index links the two
        // lists. A value means that the snapshot does not know the profile, which is not yet a
        // refusal: it may have been created since.
        const QList<std::optional<QString>> known = missingTunnelProfileRefusals(projects, _snapshot->profiles());
        for (qsizetype i = 0; i < projects.size(); ++i) {
            if (known.at(i)) {
                unlisted << projects.at(i);
            }
        }
    }
    QHash<QString, QString> refusals;
    // Saves the cost of a discovery when the snapshot already knows every profile.
    if (unlisted.isEmpty()) {
        co_return refusals;
    }
    const TunnelObserverResult listing = co_await profiles->discover();
    // A failed listing cannot prove that a profile is missing, so nobody is refused and the start
    // goes ahead to give its own answer.
    if (listing.error() || !listing.executablePath()) {
        co_return refusals;
    }
    // The indexes now refer to the shorter unlisted list and no longer to the projects passed in.
    const QList<std::optional<QString>> missing = missingTunnelProfileRefusals(unlisted, listing.profiles());
    for (qsizetype i = 0; i < unlisted.size(); ++i) {
        if (missing.at(i)) {
            refusals.insert(unlisted.at(i).id(), *missing.at(i));
        }
    }
    co_return refusals;
}

QCoro::Task<void> AppController::stopProject(ProjectProfile project) {
    if (!canStopProject(project)) {
        co_return;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        if (observed) {
            co_await stopProfile(*observed);
        }
        co_return;
    }
    QCoro::Task<void> step2 = _run(
        QStringLiteral("Stop project ") + project.name(),
        [this, project]() -> QCoro::Task<void> {
            auto life = _life;
            auto supervisor = _services.supervisor;
            // Noted before the stop as well as after it, so the mark is already set during the
            // shutdown and remains if the stop throws.
            _noteStoppedByUser(project.tunnelProfile());
            co_await supervisor->stop(project);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Whatever was probed while it went down is forgotten too.
            _noteStoppedByUser(project.tunnelProfile());
            co_await refreshRuntime(false);
        },
        project.tunnelProfile(), false);
    co_await std::move(step2);
}

QCoro::Task<void> AppController::restartProject(ProjectProfile project) {
    if (!canRestartProject(project)) {
        co_return;
    }
    if (isDiscoveredProject(project)) {
        const std::optional<TunnelProfile> observed = observedProfileForProject(project);
        if (observed) {
            co_await restartProfile(*observed);
        }
        co_return;
    }
    // Copied here and captured, as the action has nothing to do after its only wait. That is also
    // why it needs no check of life, unlike the stop above.
    auto supervisor = _services.supervisor;
    QCoro::Task<void> step3 = _run(
        QStringLiteral("Restart project ") + project.name(),
        [this, supervisor, project]() -> QCoro::Task<void> {
            const QStringList names{project.tunnelProfile()};
            Action restart = [supervisor, project]() { return supervisor->restart(project); };
            co_await _asUserCommand(names, std::move(restart));
        },
        project.tunnelProfile(), false);
    co_await std::move(step3);
}

// The stored list is read and written in one step of the event loop (the
// store's load and save do not wait), so two commands that change the list
// at the same time cannot undo each other's change.
QCoro::Task<void> AppController::_storeProject(ProjectProfile project, bool refresh) {
    auto life = _life;
    auto store = _services.projectStore;
    QList<ProjectProfile> projects = co_await store->load();
    // The project with the same id is replaced in its place, so the order of the list is kept; an
    // unknown id goes to the end. Saving B into A, B, C gives A, B, C again, and saving D gives A,
    // B, C, D.
    bool replaced = false;
    for (ProjectProfile &stored : projects) {
        if (stored.id() == project.id()) {
            stored = project;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        projects.append(project);
    }
    co_await store->save(projects);
    // The save is complete at this point, so ending here loses only the refresh and not the
    // change.
    if (!refresh || !_proceeds(*life)) {
        co_return;
    }
    co_await refreshRuntime(false);
}

QCoro::Task<void> AppController::saveProject(ProjectProfile project) {
    QCoro::Task<void> step4 = _run(
        QStringLiteral("Save project"),
        [this, project]() -> QCoro::Task<void> {
            auto life = _life;
            co_await _storeProject(project);
            if (life->alive) {
                _statusMessage = QStringLiteral("Saved project '") + project.name() + QLatin1Char('\'');
            }
        },
        project.tunnelProfile(), true);
    co_await std::move(step4);
}

// A stored project is stopped, taken out of the list and then has its profile hidden, in that
// order. If the stop throws, the project is still stored and the user can try again.
QCoro::Task<void> AppController::removeProject(ProjectProfile project) {
    QCoro::Task<void> step5 = _run(
        QStringLiteral("Remove project"),
        [this, project]() -> QCoro::Task<void> {
            auto life = _life;
            auto store = _services.projectStore;
            auto supervisor = _services.supervisor;
            // Worked out once and used for both kinds of project, as well as for the comparison
            // with the projects that remain.
            const QString profileKey = projectProfileKey(project);
            // Neither the tunnel nor the stored list is touched on this branch; only the dismissal
            // is recorded.
            if (isDiscoveredProject(project)) {
                co_await _dismissProfile(profileKey);
                if (life->alive) {
                    _statusMessage = QStringLiteral("Hid discovered profile '") + project.tunnelProfile().trimmed() +
                                     QStringLiteral("' until it changes");
                }
                co_return;
            }
            // Stopped first, as a user stop: a removed project that still ran
            // would otherwise be recovered by the supervisor, unstored and
            // out of the user's reach.
            co_await supervisor->stop(project);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Loaded after the stop and not before it, so projects saved while the process was
            // going down are kept. There is no early exit from the loop, so every entry with this
            // id is dropped.
            QList<ProjectProfile> projects = co_await store->load();
            QList<ProjectProfile> kept;
            for (const ProjectProfile &stored : std::as_const(projects)) {
                if (stored.id() != project.id()) {
                    kept.append(stored);
                }
            }
            co_await store->save(kept);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Comes before the dismissal, which takes the profile's fingerprint from the snapshot
            // as it stands then. A fingerprint from before the stop might no longer match, and the
            // card would come back.
            co_await refreshRuntime(false);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Its profile, still listed, would come back at once as a
            // discovered card (and be imported at the next start).
            bool othersUseIt = false;
            for (const ProjectProfile &stored : std::as_const(kept)) {
                // If P and Q name the same tunnel profile, removing P must not hide the profile
                // that Q still uses. An empty key never counts as shared; _dismissProfile then
                // returns without doing anything.
                othersUseIt = othersUseIt || (!profileKey.isEmpty() && projectProfileKey(stored) == profileKey);
            }
            if (!othersUseIt) {
                co_await _dismissProfile(profileKey);
            }
            if (life->alive) {
                _statusMessage = QStringLiteral("Removed project '") + project.name() + QLatin1Char('\'');
            }
        },
        project.tunnelProfile(), true);
    co_await std::move(step5);
}

// Does nothing for an empty key, without a snapshot, or when no listed profile has the key, since
// there is then nothing to take a fingerprint of.
QCoro::Task<void> AppController::_dismissProfile(QString profileKey) {
    if (profileKey.isEmpty() || !_snapshot) {
        co_return;
    }
    for (const TunnelProfile &profile : _snapshot->profiles()) {
        if (tunnelProfileKey(profile.name()) == profileKey) {
            // The fingerprint is stored with the key so that a later change of the profile can be
            // noticed. Dismissing the same profile again replaces the old fingerprint.
            _dismissedProfiles.insert(profileKey, DismissedProfileStore::fingerprintOf(profile));
            co_await _services.dismissedProfiles->save(_dismissedProfiles);
            // Returns straight after the wait: the snapshot may have been replaced meanwhile, and
            // going on with the loop would use its old list.
            co_return;
        }
    }
}

// Ends a dismissal once the profile it hides no longer matches the stored fingerprint. A dismissed
// profile that is absent from the snapshot keeps its entry, so it is still hidden if it comes back
// unchanged.
void AppController::_forgetChangedDismissals() {
    if (_dismissedProfiles.isEmpty() || !_snapshot) {
        return;
    }
    bool forgot = false;
    for (const TunnelProfile &profile : _snapshot->profiles()) {
        const QString key = tunnelProfileKey(profile.name());
        // Both tests are needed: a profile that was never dismissed is not hidden either, and
        // without the first test it would cause a pointless save.
        if (_dismissedProfiles.contains(key) && !DismissedProfileStore::hides(_dismissedProfiles, profile)) {
            _dismissedProfiles.remove(key);
            forgot = true;
        }
    }
    // Written once after the loop, however many entries were dropped, and not at all if none were.
    if (forgot) {
        // This method is not a coroutine and cannot wait for the save, so the task is handed over
        // with a label.
        fireAndForget(_services.dismissedProfiles->save(_dismissedProfiles), QStringLiteral("dismissed profiles"));
    }
}

// Not tied to a tunnel profile: it knows only a project name and folder, so _run gets no profile
// name.
QCoro::Task<bool> AppController::saveProjectLanguages(std::optional<QStringList> languages, QString projectName,
                                                      QString projectFolder) {
    auto life = _life;
    auto environment = _services.environment;
    // Set by reference from the action, which ends before this coroutine returns. It becomes true
    // only if the controller is still alive after the write, so false does not prove that nothing
    // was written.
    bool written = false;
    QCoro::Task<void> step6 = _run(
        QStringLiteral("Save project languages"),
        [this, life, environment, languages, projectName, projectFolder, &written]() -> QCoro::Task<void> {
            const QString text = co_await environment->updateSerenaProjectLanguages(languages, projectName,
                                                                                    projectFolder);
            if (life->alive) {
                _statusMessage = text;
                written = true;
            }
        },
        std::nullopt, false);
    co_await std::move(step6);
    co_return written;
}

// A plain read outside _run, so it leaves the status message alone. An absent value is passed on
// as it is, and the caller can tell it from an empty list.
QCoro::Task<std::optional<QStringList>> AppController::loadProjectLanguages(QString projectFolder) {
    auto environment = _services.environment;
    std::optional<QStringList> languages = co_await environment->readSerenaProjectLanguages(projectFolder);
    co_return languages;
}

} // namespace vendrel
