// Profile commands and the profile consoles.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "controllers/profile_supervision.h"
#include "core/errors.h"
#include "services/settings/project_store.h"

namespace vendrel {

// Busy state is looked up by a key made from the profile's name, not by the object, so a copy of
// the profile gives the same answer. isProjectBusy makes its key from the project's tunnel profile
// name in the same way, so a profile and the project that names it share one entry.
bool AppController::isProfileBusy(const TunnelProfile &profile) const {
    return isProfileKeyBusy(_profileBusyKey(profile.name()));
}

// Three independent reasons to refuse: the controller as a whole is busy, this profile's key is
// busy, or the passed profile carries its own busy flag. The start, stop and restart checks below
// all begin here, so a new reason added here reaches all three.
bool AppController::_profileCommandsBlocked(const TunnelProfile &profile) const {
    return busy() || isProfileBusy(profile) || profile.isBusy();
}

bool AppController::canStartProfile(const TunnelProfile &profile) const {
    // A profile still being checked (no answer yet, or its tunnel answered
    // too slowly once) may be started too: start probes first and does not
    // launch a second tunnel over a ready one, and waiting for the next probe
    // would leave the user without any control of the profile.
    // While the supervisor runs the profile's project it starts (and
    // retries) the tunnel itself: a second start would race its own.
    const TunnelProfileState state = profile.state();
    // A pid rules out a start even in the stopped or unknown state. A profile that is unknown with
    // a pid can be stopped but not started; one that is unknown without a pid can be started but
    // not stopped.
    return !_profileCommandsBlocked(profile) && !profile.pid() && !isProfileRunBySupervisor(*this, profile) &&
           (state == TunnelProfileState::stopped || state == TunnelProfileState::unknown);
}

// A pid is enough to allow a stop in whatever state the profile is. Without a pid the state must
// be ready, starting or attention, which also covers a tunnel whose process id is not known here.
bool AppController::canStopProfile(const TunnelProfile &profile) const {
    if (_profileCommandsBlocked(profile)) {
        return false;
    }
    const TunnelProfileState state = profile.state();
    return profile.pid() || state == TunnelProfileState::ready || state == TunnelProfileState::starting ||
           state == TunnelProfileState::attention;
}

// Narrower than canStopProfile: a starting profile can be stopped but not restarted, and a pid
// alone does not count. In the unknown state with a pid, for example, stop is allowed and restart
// is not.
bool AppController::canRestartProfile(const TunnelProfile &profile) const {
    if (_profileCommandsBlocked(profile)) {
        return false;
    }
    const TunnelProfileState state = profile.state();
    return state == TunnelProfileState::ready || state == TunnelProfileState::attention;
}

// Picks the key id without failing: an empty result means that no key could be chosen, and each
// caller decides what that means. _runtimeCredentialForProfile turns it into an error, while
// doctorProfile goes on without a key.
QString AppController::_startCredentialForProfile(const TunnelProfile &profile) const {
    // A linked id settles the matter even when it is blank: "  " is trimmed to an empty result and
    // does not fall through to the single stored credential below.
    if (const std::optional<QString> linked = _credentialIdForProfile(profile)) {
        return linked->trimmed();
    }
    // The stored credential is used unasked only when there is exactly one. With none there is
    // nothing to take, and with two or more the choice would be arbitrary, so both cases give an
    // empty id.
    if (_credentials.size() == 1) {
        return _credentials.front().id().trimmed();
    }
    return QString();
}

// Never returns an empty id: it throws StateError instead. The restarting flag changes only the
// wording of the message, not which key is chosen.
QString AppController::_runtimeCredentialForProfile(const TunnelProfile &profile, bool restarting) const {
    const QString id = _startCredentialForProfile(profile);
    if (id.isEmpty()) {
        throw StateError(QStringLiteral("Runtime API Key is required before ") +
                         (restarting ? QStringLiteral("restarting ") : QStringLiteral("starting ")) + profile.name() +
                         QStringLiteral(": add or select the project Runtime API Key in Environment/Project settings."));
    }
    return id;
}

// The profile is taken by value because the coroutine outlives the caller's expression; a
// reference could dangle after the first wait. A start that is not allowed ends quietly, with no
// error and no status message.
QCoro::Task<void> AppController::startProfile(TunnelProfile profile) {
    if (!canStartProfile(profile)) {
        co_return;
    }
    QCoro::Task<void> step1 = _run(
        QStringLiteral("Start ") + profile.name(),
        [this, profile]() -> QCoro::Task<void> {
            // Taken as locals before the first wait: the controller may be gone when the coroutine
            // resumes, and the check of life must not have to read a member to find that out.
            auto life = _life;
            auto profiles = _services.profiles;
            // Resolved before the action is built, so a missing key throws while nothing has been
            // launched.
            const QString credentialId = _runtimeCredentialForProfile(profile, false);
            const QStringList names{profile.name()};
            // The action holds copies of the service, profile and key id and does not capture the
            // controller, so the start itself does not depend on the controller staying alive.
            Action start = [profiles, profile, credentialId]() -> QCoro::Task<void> {
                co_await profiles->start(profile, credentialId);
            };
            co_await _asUserCommand(names, std::move(start));
            if (!_proceeds(*life)) {
                co_return;
            }
            co_await refreshRuntime(false);
            // Asked again because refreshRuntime is another wait during which the controller can
            // go away. The status message is a member and may be written only while it is alive.
            if (life->alive) {
                _statusMessage = QStringLiteral("Start requested for ") + profile.name();
            }
        },
        profile.name(), false);
    co_await std::move(step1);
}

QCoro::Task<void> AppController::stopProfile(TunnelProfile profile) {
    if (!canStopProfile(profile)) {
        co_return;
    }
    QCoro::Task<void> step2 = _run(
        QStringLiteral("Stop ") + profile.name(),
        [this, profile]() -> QCoro::Task<void> {
            auto life = _life;
            auto profiles = _services.profiles;
            // Noted before the stop begins, so the mark is already there while the tunnel goes
            // down, and also if the stop throws and the second note is not reached.
            _noteStoppedByUser(profile.name());
            co_await profiles->stop(profile);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Repeated after the wait for what was probed while the tunnel was going down;
            // stopProject does the same.
            _noteStoppedByUser(profile.name());
            co_await refreshRuntime(false);
            if (life->alive) {
                _statusMessage = QStringLiteral("Stopped ") + profile.name();
            }
        },
        profile.name(), false);
    co_await std::move(step2);
}

// Restarts either the tunnel alone or, when the fault lies behind it, the whole linked project.
// Both ways share the refresh and status message at the end.
QCoro::Task<void> AppController::restartProfile(TunnelProfile profile) {
    if (!canRestartProfile(profile)) {
        co_return;
    }
    QCoro::Task<void> step3 = _run(
        QStringLiteral("Restart ") + profile.name(),
        [this, profile]() -> QCoro::Task<void> {
            auto life = _life;
            auto profiles = _services.profiles;
            auto supervisor = _services.supervisor;
            // The linked project is looked up only after an upstream MCP failure and with a
            // snapshot at hand. If either is missing, or no managed project is linked, the result
            // is nullopt and only the tunnel is restarted.
            const std::optional<ProjectProfile> linked =
                profile.hasUpstreamMcpFailure() && _snapshot
                    ? linkedManagedProjectForTunnelProfile(profile, *_snapshot)
                    : std::nullopt;
            QString message;
            const QStringList names{profile.name()};
            if (linked) {
                // The MCP server behind the tunnel failed: the project's
                // Serena and tunnel are restarted together.
                const ProjectProfile project = *linked;
                Action restart = [supervisor, project]() { return supervisor->restart(project); };
                co_await _asUserCommand(names, std::move(restart));
                message = QStringLiteral("Recovered ") + profile.name() + QStringLiteral(" by restarting ") +
                          linked->name() + QStringLiteral(" runtime");
            } else {
                // The key is needed on this branch only, as the supervisor is handed just the
                // project. If none is found, StateError is thrown before the restart, so the
                // running tunnel is left as it was.
                const QString credentialId = _runtimeCredentialForProfile(profile, true);
                Action restart = [profiles, profile, credentialId]() -> QCoro::Task<void> {
                    co_await profiles->restart(profile, credentialId);
                };
                co_await _asUserCommand(names, std::move(restart));
                message = QStringLiteral("Restarted ") + profile.name();
            }
            if (!_proceeds(*life)) {
                co_return;
            }
            co_await refreshRuntime(false);
            if (life->alive) {
                _statusMessage = message;
            }
        },
        profile.name(), false);
    co_await std::move(step3);
}

// Has no check on the profile's state, so a stopped profile can be examined as well as a running
// one. The report stays empty unless the action finishes while the controller is alive.
QCoro::Task<QString> AppController::doctorProfile(TunnelProfile profile) {
    // The action writes here by reference. This holds because the variable lives in this
    // coroutine's frame, which waits for the action before it returns.
    QString report;
    QCoro::Task<void> step4 = _run(
        QStringLiteral("Doctor ") + profile.name(),
        [this, profile, &report]() -> QCoro::Task<void> {
            auto life = _life;
            auto profiles = _services.profiles;
            // A stopped profile is examined with the key Start would give it.
            const QString startKey = _startCredentialForProfile(profile);
            std::optional<QString> credentialId;
            // An empty id is passed on as nullopt, so the service can tell "no key" from a key id.
            // Unlike a start, the examination is not refused for lack of one.
            if (!startKey.isEmpty()) {
                credentialId = startKey;
            }
            const QString text = co_await profiles->doctor(profile, credentialId);
            if (life->alive) {
                report = text;
                _statusMessage = QStringLiteral("Doctor completed for ") + profile.name();
            }
        },
        profile.name(), false);
    co_await std::move(step4);
    co_return report;
}

// True means that the file was written and the refresh ended with the controller alive. False does
// not prove that the file is unchanged, since the write comes first.
QCoro::Task<bool> AppController::saveProfileYaml(TunnelProfile profile, QString yaml) {
    bool saved = false;
    QCoro::Task<void> step5 = _run(
        QStringLiteral("Save YAML ") + profile.name(),
        [this, profile, yaml, &saved]() -> QCoro::Task<void> {
            auto life = _life;
            auto profiles = _services.profiles;
            co_await profiles->saveYaml(profile, yaml);
            if (!_proceeds(*life)) {
                co_return;
            }
            // Saved counts only once the refresh after it went through too.
            co_await refreshRuntime(false);
            if (life->alive) {
                saved = true;
                _statusMessage = QStringLiteral("Saved ") + profile.name() + QStringLiteral(" (backup created)");
            }
        },
        profile.name(), false);
    co_await std::move(step5);
    co_return saved;
}

// The order is profile file, linked project, optional restart, refresh. Each step uses the result
// of the one before, so an error in a later step leaves the earlier ones saved.
QCoro::Task<void> AppController::saveProfileConfiguration(bool apply, std::optional<QString> credentialId,
                                                          QString healthListenAddress, QString mcpCommand,
                                                          QString serenaMcpUrl, QString newProfileName,
                                                          TunnelProfile profile, QString projectFolder) {
    QCoro::Task<void> step6 = _run(
        QStringLiteral("Save profile configuration"),
        [=, this]() -> QCoro::Task<void> {
            auto life = _life;
            auto profiles = _services.profiles;
            auto store = _services.projectStore;
            // The linked project as it was before anything changed.
            const std::optional<ProjectProfile> linked =
                _snapshot ? linkedManagedProjectForTunnelProfile(profile, *_snapshot) : std::nullopt;
            // The link is looked up above with the old profile because this call may rename it. If
            // "a" becomes "b", the stored project still names "a" until the loop below writes "b"
            // into it.
            const TunnelProfile updated = co_await profiles->updateConfiguration(
                healthListenAddress, mcpCommand, serenaMcpUrl, newProfileName, profile, projectFolder);
            if (!_proceeds(*life)) {
                co_return;
            }
            // A given id wins; a blank or absent one falls back to the linked project's. The
            // single stored credential that a plain start would accept is not considered here.
            QString credential = credentialId ? credentialId->trimmed() : QString();
            if (credential.isEmpty() && linked) {
                credential = linked->runtimeCredentialId().trimmed();
            }
            if (linked) {
                // The list is read again now: the snapshot may be older than
                // a project saved or removed while the file was written.
                QList<ProjectProfile> projects = co_await store->load();
                bool found = false;
                for (ProjectProfile &stored : projects) {
                    // Matched by id, which stays the same when names or paths are edited.
                    if (stored.id() != linked->id()) {
                        continue;
                    }
                    const QString path = updated.projectPath().trimmed();
                    const QString url = updated.mcpServerUrl().trimmed();
                    // Only values that are not blank are put into the changes, so an empty path,
                    // URL or key does not replace what the project has. The profile name is set in
                    // every case, as it may be new.
                    ProjectProfileChanges changes;
                    changes.tunnelProfile = updated.name();
                    if (!path.isEmpty()) {
                        changes.projectPath = path;
                        changes.workingDirectory = path;
                    }
                    if (!url.isEmpty()) {
                        changes.serenaMcpUrl = url;
                    }
                    if (!credential.isEmpty()) {
                        changes.runtimeCredentialId = credential;
                    }
                    // The loop variable is a reference into the list, so this assignment changes
                    // the very list that is saved below.
                    stored = stored.copyWith(changes);
                    found = true;
                    break;
                }
                // A project removed meanwhile stays removed.
                if (found) {
                    co_await store->save(projects);
                }
            }
            if (apply) {
                // Checked after the saves: without a key the new configuration is kept, and only
                // applying it is refused.
                if (credential.isEmpty()) {
                    throw StateError(QStringLiteral("Runtime API Key is required before applying ") + updated.name() +
                                     QLatin1Char('.'));
                }
                // Restarts the updated profile, not the one passed in, whose name may no longer
                // exist after a rename.
                co_await profiles->restart(updated, credential);
                if (!_proceeds(*life)) {
                    co_return;
                }
            }
            co_await refreshRuntime(false);
            if (life->alive) {
                _statusMessage = apply ? QStringLiteral("Profile saved and applied")
                                       : QStringLiteral("Profile configuration saved");
            }
        },
        profile.name(), false);
    co_await std::move(step6);
}

// Goes straight to the service without _run, so it sets no status message, and an error from the
// service reaches the caller directly.
QCoro::Task<void> AppController::openProfileUi(TunnelProfile profile) {
    auto profiles = _services.profiles;
    co_await profiles->openUi(profile);
}

QCoro::Task<void> AppController::openProfileFile(TunnelProfile profile) {
    auto profiles = _services.profiles;
    co_await profiles->openProfileFile(profile);
}

// A profile without a buffer gives an empty string, which profileConsole takes as "no live
// output".
QString AppController::profileLiveConsole(const TunnelProfile &profile) const {
    return _consoleBuffers.value(profile.name());
}

// Recorded text comes first and live output after it. The line break is added only when both have
// text: "A" and "B" give "A\r\nB", while an empty record and "B" give just "B".
QString AppController::profileConsole(const TunnelProfile &profile) const {
    const QString live = profileLiveConsole(profile);
    if (live.isEmpty()) {
        return profile.consoleText();
    }
    if (profile.consoleText().isEmpty()) {
        return live;
    }
    return profile.consoleText() + QStringLiteral("\r\n") + live;
}

// Reads with the linked project's path filled in, exactly as primeProfileDetailedTail does. The
// two must keep using the same helper, or they could look at different project folders for one
// profile.
QCoro::Task<SerenaLiveDelta> AppController::pollProfileDetailedTail(TunnelProfile profile) {
    auto profiles = _services.profiles;
    SerenaLiveDelta delta = co_await profiles->readSerenaLiveDelta(_profileWithLinkedProjectPath(profile));
    co_return delta;
}

QCoro::Task<bool> AppController::primeProfileDetailedTail(TunnelProfile profile) {
    auto profiles = _services.profiles;
    const bool primed = co_await profiles->primeSerenaLiveTail(_profileWithLinkedProjectPath(profile));
    co_return primed;
}

// Gives the path that the detailed tail works with, which can differ from the path in the passed
// profile.
QString AppController::profileProjectPath(const TunnelProfile &profile) const {
    return _profileWithLinkedProjectPath(profile).projectPath();
}

} // namespace vendrel
