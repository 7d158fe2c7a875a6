// Tool commands: the scan, the start-up check, installation, update and
// removal of uv, Serena and tunnel-client.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/errors.h"
#include "services/processes/shell_service.h"

#include <memory>

namespace vendrel {

namespace {

using namespace std::chrono_literals;

// Waited after the last stop and before the installer replaces the executable; the two removal
// pauses below sit at the same point, ahead of an uninstall call.
constexpr std::chrono::milliseconds kReplacePause{250};
constexpr std::chrono::milliseconds kTunnelRemovalPause{300};
constexpr std::chrono::milliseconds kSerenaRemovalPause{250};

const QString kTunnelClientPage = QStringLiteral("https://github.com/openai/tunnel-client");
const QString kSerenaInstallationGuide =
    QStringLiteral("https://github.com/oraios/serena/blob/main/docs/02-usage/010_installation.md");
const QString kUvInstallationGuide = QStringLiteral("https://docs.astral.sh/uv/getting-started/installation/");

// Profile names are compared in this form, so " Alpha " and "alpha" are the same key. A blank name
// gives an empty key, which activeTunnelsOf keeps out of its key sets so that two blank names do
// not match.
QString toolKey(const QString &name) { return name.trimmed().toLower(); }

// Without a scan result the answer is false: an unknown state is treated like a missing tool.
bool allToolsInstalled(const std::optional<EnvironmentStatus> &status) {
    return status && status->uv().installed() && status->serena().installed() && status->tunnelClient().installed();
}

// A listed profile whose tunnel-client may be running: ready, with a
// process, or with a client on it.
bool isActiveProfile(const TunnelProfile &profile) {
    return profile.state() == TunnelProfileState::ready || profile.pid().has_value() || profile.isBusy() ||
           profile.isAiConnected() || profile.isAiActive();
}

// What runs on the tunnel-client executable, as the snapshot shows it.
struct ActiveTunnels {
    // Holds managed profiles too. The stop loops go through the projects first and then through
    // this whole list, so the profile of a managed project is stopped by both routes.
    QList<TunnelProfile> activeProfiles;
    QSet<QString> activeKeys;
    // Filled from every project in the snapshot, running or not, so that a profile belonging to an
    // idle project is still not taken for an outside one.
    QSet<QString> managedKeys;
    // Managed projects with an active process or an active profile.
    QList<ProjectProfile> projects;
    // Active profiles that no managed project uses.
    QList<TunnelProfile> outsideProfiles;

    // outsideProfiles needs no test of its own, as it is a subset of activeProfiles.
    bool any() const { return !activeProfiles.isEmpty() || !projects.isEmpty(); }
};

// Works in three passes whose order matters: the active keys must be complete before projects are
// matched, and the managed keys before outside profiles are picked. Example: profiles "Alpha" and
// "beta" are active, and one project without a process names " alpha ". The keys are {alpha, beta}
// and the managed keys {alpha}, so the project is listed through its profile and just "beta" is
// outside. A restart by project and by outside profile then starts each of the two once.
ActiveTunnels activeTunnelsOf(const std::optional<ManagerSnapshot> &snapshot,
                              const std::function<ProjectRuntime(const ProjectProfile &)> &runtimeFor) {
    ActiveTunnels result;
    if (!snapshot) {
        // With no snapshot nothing is known to run: any() is false and the callers stop and
        // restart nothing.
        return result;
    }
    for (const TunnelProfile &profile : snapshot->profiles()) {
        if (!isActiveProfile(profile)) {
            continue;
        }
        result.activeProfiles.append(profile);
        const QString key = toolKey(profile.name());
        if (!key.isEmpty()) {
            result.activeKeys.insert(key);
        }
    }
    for (const ProjectProfile &project : snapshot->projects()) {
        const QString key = toolKey(project.tunnelProfile());
        if (!key.isEmpty()) {
            result.managedKeys.insert(key);
        }
        // A project without a tunnel profile can be listed through its own process alone, because
        // an empty key matches no profile.
        if (runtimeFor(project).hasActiveProcess() || (!key.isEmpty() && result.activeKeys.contains(key))) {
            result.projects.append(project);
        }
    }
    for (const TunnelProfile &profile : std::as_const(result.activeProfiles)) {
        // An active profile with a blank name ends up here, since the empty key is not in
        // managedKeys.
        if (!result.managedKeys.contains(toolKey(profile.name()))) {
            result.outsideProfiles.append(profile);
        }
    }
    return result;
}

// The status of a tool by the name its install failures are kept under.
const ToolStatus &toolStatusOf(const EnvironmentStatus &status, const QString &tool) {
    // The keys are those passed to _runToolInstall: "uv", "serena" and "tunnelClient". Any name
    // other than the first two gets the tunnel-client status, so a further tool needs its own
    // branch here.
    if (tool == QStringLiteral("uv")) {
        return status.uv();
    }
    return tool == QStringLiteral("serena") ? status.serena() : status.tunnelClient();
}

// The profile as a stop or a fresh start should see it: its old process id
// says nothing about what runs now.
TunnelProfile withoutPid(const TunnelProfile &profile) { return profile.copyWith({.clearPid = true}); }

} // namespace

// ------------------------------------------------------------------ scans

QCoro::Task<void> AppController::scanEnvironment(bool checkUpdates, bool notify) {
    // Both locals live in the coroutine frame. The controller can be destroyed while the scan is
    // suspended, so after a co_await the code asks life->alive before it touches a member; the
    // other coroutines here follow the same pattern.
    auto life = _life;
    auto environment = _services.environment;
    ScanOptions options;
    options.checkUpdates = checkUpdates;
    const EnvironmentStatus status = co_await environment->scan(options);
    if (!life->alive) {
        co_return;
    }
    _takeEnvironmentScan(status);
    // With notify false the result is stored silently, which is how the install and uninstall
    // actions in this file call it.
    if (notify) {
        _notify();
    }
}

QCoro::Task<void> AppController::refreshEnvironmentWithUpdates() {
    // A running command has priority: the request is dropped, not queued.
    if (busy()) {
        co_return;
    }
    auto life = _life;
    std::optional<QString> failure;
    try {
        co_await scanEnvironment(true, true);
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    // On success scanEnvironment has already notified, so just the failure needs a message and a
    // notification from here. The exception does not reach the caller.
    if (!failure || !life->alive) {
        co_return;
    }
    _statusMessage = QStringLiteral("Environment/version check failed: ") + *failure;
    _notify();
}

// Returns true when a required tool is still missing after the scan. False covers more than "all
// present": it is also the answer to a repeated call and to a controller that went away during the
// scan.
QCoro::Task<bool> AppController::runStartupToolPreflight() {
    if (_preflightDone) {
        co_return false;
    }
    // Set before the first suspension, so a second call that arrives while the scan is running
    // returns at once instead of scanning again.
    _preflightDone = true;
    if (allToolsInstalled(_environmentStatus)) {
        co_return false;
    }
    auto life = _life;
    auto environment = _services.environment;
    std::optional<QString> failure;
    try {
        ScanOptions options;
        options.checkUpdates = true;
        const EnvironmentStatus status = co_await environment->scan(options);
        if (!life->alive) {
            co_return false;
        }
        _takeEnvironmentScan(status);
    } catch (const std::exception &error) {
        failure = stripBadStatePrefix(errorText(error));
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    // Repeated after the try block because a scan that throws skips the check inside it.
    if (!life->alive) {
        co_return false;
    }
    if (failure) {
        _statusMessage = QStringLiteral("Required tool scan failed: ") + *failure;
    }
    // A controller can be alive without being active; the result is then kept but not announced.
    if (life->active) {
        _notify();
    }
    // After a failed scan this judges the status held before. If there was none, the result is
    // true, so a failed first scan reads as missing tools.
    co_return !allToolsInstalled(_environmentStatus);
}

// ---------------------------------------------------------- installations

QCoro::Task<bool> AppController::installMissingRequiredTools() {
    auto life = _life;
    // The action is built before the co_await: GCC 12 destroys a lambda
    // temporary of a co_await expression twice, which would drop the
    // captured lifetime once too often.
    Action install = [this, life]() -> QCoro::Task<void> {
        auto environment = _services.environment;
        ScanOptions checked;
        checked.checkUpdates = true;
        // Starts from the last known status and scans first only if there is none.
        std::optional<EnvironmentStatus> status = _environmentStatus;
        if (!status) {
            status = co_await environment->scan(checked);
        }
        QStringList collected;
        // Each tool that is present is skipped. After uv and after Serena the status is read
        // again, so the next test sees what the previous installation changed. These scans use the
        // default options; the update check is left to the final one.
        if (!status->uv().installed()) {
            collected.append(co_await environment->installOrUpdateUv());
            status = co_await environment->scan();
        }
        if (!status->serena().installed()) {
            collected.append(co_await environment->installOrUpdateSerena());
            status = co_await environment->scan();
        }
        if (!status->tunnelClient().installed()) {
            collected.append(co_await environment->installOrUpdateTunnelClient());
        }
        // The outcome is judged by this scan and not by the installers' texts, so a tool counts as
        // installed only when it is found.
        const EnvironmentStatus rescanned = co_await environment->scan(checked);
        if (!life->alive) {
            co_return;
        }
        _takeEnvironmentScan(rescanned);
        co_await refreshRuntime(false);
        if (!life->alive) {
            co_return;
        }
        if (allToolsInstalled(_environmentStatus)) {
            _statusMessage = QStringLiteral("Required tools are installed and ready.");
        } else if (!collected.isEmpty()) {
            // The installers' texts are shown when they ran and something is still missing; they
            // are the best explanation at hand.
            _statusMessage = collected.join(QLatin1Char('\n'));
        } else {
            // Reached when no installer ran and yet a tool is missing, for example when the
            // remembered status listed all three but the final scan no longer finds one.
            _statusMessage = QStringLiteral("Required tool installation is incomplete.");
        }
    };
    co_await _run(QStringLiteral("Install required tools"), std::move(install));
    if (!life->alive) {
        co_return false;
    }
    // Read from the stored status, so the result depends on what was last scanned and not on how
    // the command ended.
    co_return allToolsInstalled(_environmentStatus);
}

// The name must match exactly one of the keys passed to _runToolInstall; there is no trimming or
// case folding here.
std::optional<QString> AppController::toolInstallFailure(const QString &tool) const {
    const auto found = _toolInstallFailures.constFind(tool);
    if (found == _toolInstallFailures.cend()) {
        return std::nullopt;
    }
    return found.value().reason;
}

void AppController::_takeEnvironmentScan(const EnvironmentStatus &status) {
    _environmentStatus = status;
    for (auto failure = _toolInstallFailures.begin(); failure != _toolInstallFailures.end();) {
        const ToolStatus &tool = toolStatusOf(status, failure.key());
        const bool settled = tool.installed() && (!failure.value().installedVersion ||
                                                  *failure.value().installedVersion != tool.version());
        // erase returns the next element, and the erased iterator must not be advanced, which is
        // why the loop header has no step.
        failure = settled ? _toolInstallFailures.erase(failure) : std::next(failure);
    }
}

// Runs the action through _run and keeps the reason if it fails, under the given key, for
// toolInstallFailure to return.
QCoro::Task<void> AppController::_runToolInstall(QString tool, QString label, Action action) {
    // A new attempt discards the old reason at once, so it does not show while the retry is
    // running.
    _toolInstallFailures.remove(tool);
    // Made before the co_await: GCC 12 destroys a lambda temporary of a
    // co_await expression twice, and this one holds a text and a function.
    Action recording = [this, tool, action = std::move(action)]() -> QCoro::Task<void> {
        auto life = _life;
        // The tool as it stood before this run, the same tool a later scan
        // compares with.
        std::optional<QString> installedVersion;
        // Taken before the action, which may itself rescan and change the stored status. It stays
        // empty if the tool was absent or no scan has been made; the first scan that finds the
        // tool then settles the failure.
        if (_environmentStatus) {
            const ToolStatus &before = toolStatusOf(*_environmentStatus, tool);
            if (before.installed()) {
                installedVersion = before.version();
            }
        }
        try {
            co_await action();
        } catch (const std::exception &error) {
            // The action has suspended, so the controller may be gone; life is a local copy and
            // can still be asked.
            if (life->alive) {
                _toolInstallFailures.insert(tool, {stripBadStatePrefix(errorText(error)), installedVersion});
            }
            // Recording does not consume the error: it goes on to _run as it would without this
            // wrapper.
            throw;
        }
    };
    co_await _run(std::move(label), std::move(recording));
}

QCoro::Task<void> AppController::installOrUpdateUv() {
    co_await _runToolInstall(QStringLiteral("uv"), QStringLiteral("Install/update uv"), [this]() -> QCoro::Task<void> {
        auto life = _life;
        auto environment = _services.environment;
        const QString text = co_await environment->installOrUpdateUv();
        if (!life->alive) {
            co_return;
        }
        // The installer's text is set before the scan, which runs with notify false and leaves the
        // text in place.
        _statusMessage = text;
        co_await scanEnvironment(true, false);
    });
}

QCoro::Task<void> AppController::installOrUpdateSerena() {
    co_await _runToolInstall(QStringLiteral("serena"), QStringLiteral("Install/update Serena"),
                             [this]() -> QCoro::Task<void> {
        auto life = _life;
        auto environment = _services.environment;
        const QString text = co_await environment->installOrUpdateSerena();
        if (!life->alive) {
            co_return;
        }
        _statusMessage = text;
        co_await scanEnvironment(true, false);
    });
}

QCoro::Task<void> AppController::installOrUpdateTunnelClient() {
    co_await _runToolInstall(QStringLiteral("tunnelClient"), QStringLiteral("Install/update tunnel-client"),
                             [this]() -> QCoro::Task<void> {
        auto life = _life;
        auto environment = _services.environment;
        auto supervisor = _services.supervisor;
        auto profiles = _services.profiles;
        // Taken before anything is stopped. Once the processes are down their state no longer
        // tells what was running, so the stop and the later restart must work from this same list.
        const ActiveTunnels active =
            activeTunnelsOf(_snapshot, [this](const ProjectProfile &project) { return runtimeFor(project); });
        // Shared by the hook and this coroutine. It becomes true as the hook's first act, so
        // tunnels are restarted even if one of the stops throws halfway.
        auto stopped = std::make_shared<bool>(false);

        // Everything that runs tunnel-client stops right before the file is
        // replaced, after the new release has been fetched and unpacked.
        BeforeReplace beforeReplace = [this, life, active, stopped, supervisor,
                                       profiles]() -> QCoro::Task<void> {
            *stopped = true;
            // Without the controller there is no status to set and no restart to follow, so the
            // hook ends without stopping anything.
            if (!life->alive) {
                co_return;
            }
            _statusMessage = active.any() ? QStringLiteral("Stopping active tunnel-client processes before update...")
                                          : QStringLiteral("Replacing tunnel-client...");
            _notify();
            for (const ProjectProfile &project : active.projects) {
                co_await supervisor->stop(project);
            }
            // Also covers the managed profiles, which may run without a process of their project.
            for (const TunnelProfile &profile : active.activeProfiles) {
                co_await profiles->stop(withoutPid(profile));
            }
            co_await _clock->sleep(kReplacePause);
        };

        std::optional<QString> installed;
        std::exception_ptr installFailure;
        try {
            installed = co_await environment->installOrUpdateTunnelClient(beforeReplace);
        } catch (...) {
            // Kept for later instead of being handled here: C++ does not allow co_await in a catch
            // block, and the tunnels that were stopped have to come back before the error is
            // reported.
            installFailure = std::current_exception();
        }
        if (!life->alive) {
            co_return;
        }
        if (installed) {
            _statusMessage = *installed;
        }

        QStringList startFailures;
        // If the installer did not reach the replacement, for example because fetching the release
        // failed, the hook did not run, nothing was stopped and there is nothing to restart.
        if (*stopped) {
            _statusMessage = QStringLiteral("Restarting tunnels after tunnel-client update...");
            _notify();
            for (const ProjectProfile &project : active.projects) {
                // Caught for each project, so one tunnel that does not start leaves the others
                // their turn.
                try {
                    co_await supervisor->start(project);
                } catch (const std::exception &error) {
                    startFailures.append(project.name() + QStringLiteral(": ") + stripBadStatePrefix(errorText(error)));
                }
                if (!life->alive) {
                    co_return;
                }
            }
            // The outside profiles alone: a managed profile comes back with its project, and
            // starting it here as well would be a second start.
            for (const TunnelProfile &profile : active.outsideProfiles) {
                try {
                    const std::optional<QString> credential = _credentialIdForProfile(profile);
                    co_await profiles->start(withoutPid(profile), credential);
                } catch (const std::exception &error) {
                    startFailures.append(profile.name() + QStringLiteral(": ") + stripBadStatePrefix(errorText(error)));
                }
                if (!life->alive) {
                    co_return;
                }
            }
        }
        // The installation error comes before any start failures, which are not reported in that
        // case.
        if (installFailure) {
            std::rethrow_exception(installFailure);
        }
        if (!startFailures.isEmpty()) {
            throw StateError(QStringLiteral("tunnel-client was updated, but some tunnels could not be restarted: ") +
                             startFailures.join(QStringLiteral("; ")));
        }
        // The work is done: the installer's own text closes it, rather than
        // the restart step that came last.
        if (installed) {
            // The addition appears only if something was active and the hook ran. An installer
            // that had nothing to replace closes with its plain text.
            _statusMessage = active.any() && *stopped ? *installed + QStringLiteral("; active tunnels restarted.")
                                                      : *installed;
        }
        co_await scanEnvironment(true, false);
        if (!life->alive) {
            co_return;
        }
        co_await refreshRuntime(false);
    });
}

// ---------------------------------------------------------- outside pages

QCoro::Task<void> AppController::openTunnelClientWebsite() {
    auto shell = _services.shell;
    co_await shell->_open(kTunnelClientPage);
}

QCoro::Task<void> AppController::openSerenaDocs() {
    auto shell = _services.shell;
    co_await shell->_open(kSerenaInstallationGuide);
}

QCoro::Task<void> AppController::openUvDocs() {
    auto shell = _services.shell;
    co_await shell->_open(kUvInstallationGuide);
}

// ----------------------------------------------------------------- removal

QCoro::Task<ToolUninstallReport> AppController::_runUninstall(QString tool, UninstallAction action) {
    auto life = _life;
    // Shared because the log function is handed on to the action and from there to the environment
    // service, while the list is read here at the end.
    auto steps = std::make_shared<QStringList>();
    // Paired with _endBusy below, which must get the same arguments.
    _beginBusy(QString(), true);
    _statusMessage = QStringLiteral("Uninstall ") + tool;
    _syncTrayActions();
    _notify();

    QString summary;
    bool succeeded = false;
    try {
        // Made before the co_await: GCC 12 destroys a lambda temporary of a
        // co_await expression twice, which would release `steps` once too often.
        StepLog log = [steps](const QString &step) { steps->append(step); };
        summary = co_await action(std::move(log));
        succeeded = true;
    } catch (const std::exception &error) {
        summary = stripBadStatePrefix(errorText(error));
    } catch (...) {
        summary = QStringLiteral("Uninstall ") + tool + QStringLiteral(" failed.");
    }
    if (!succeeded) {
        // Closes the list, so the report shows how far the removal came before the error.
        steps->append(QStringLiteral("Uninstall stopped with an error: ") + summary);
    }
    ToolUninstallReport report(tool, succeeded, summary, *steps);
    // The report is built from locals alone and can be returned even when the controller is gone;
    // the members after this check cannot be touched then.
    if (!life->alive) {
        co_return report;
    }
    _statusMessage = summary;
    _endBusy(QString(), true);
    _syncTrayActions();
    _notify();
    co_return report;
}

QCoro::Task<ToolUninstallReport> AppController::uninstallTunnelClient() {
    ToolUninstallReport report = co_await _runUninstall(
        QStringLiteral("tunnel-client"), [this](StepLog log) -> QCoro::Task<QString> {
            auto life = _life;
            auto environment = _services.environment;
            auto supervisor = _services.supervisor;
            auto profiles = _services.profiles;
            const ActiveTunnels active =
                activeTunnelsOf(_snapshot, [this](const ProjectProfile &project) { return runtimeFor(project); });
            if (active.any()) {
                _statusMessage = QStringLiteral("Stopping active tunnels before removing tunnel-client...");
                _notify();
            }
            // Stops come before the removal, each logged only after it has returned. If one
            // throws, the uninstaller is not called and the report ends with the error.
            for (const ProjectProfile &project : active.projects) {
                co_await supervisor->stop(project);
                log(QStringLiteral("Stopped managed project tunnel: ") + project.name() + QLatin1Char('.'));
            }
            for (const TunnelProfile &profile : active.activeProfiles) {
                co_await profiles->stop(withoutPid(profile));
                log(QStringLiteral("Stopped observed tunnel profile: ") + profile.name() + QLatin1Char('.'));
            }
            if (active.any()) {
                co_await _clock->sleep(kTunnelRemovalPause);
            } else {
                log(QStringLiteral("No active tunnel process needed to be stopped."));
            }
            // Receives the same log, so the service's own steps follow the stops in one list.
            const QString text = co_await environment->uninstallTunnelClient(log);
            if (!life->alive) {
                // The removal itself has succeeded by now, so its text is still returned; only the
                // refresh is skipped.
                co_return text;
            }
            co_await scanEnvironment(true, false);
            if (!life->alive) {
                co_return text;
            }
            co_await refreshRuntime(false);
            log(QStringLiteral("Environment and runtime status were refreshed after uninstall."));
            co_return text;
        });
    co_return report;
}

QCoro::Task<ToolUninstallReport> AppController::uninstallSerena() {
    ToolUninstallReport report = co_await _runUninstall(
        QStringLiteral("Serena Agent"), [this](StepLog log) -> QCoro::Task<QString> {
            auto life = _life;
            auto environment = _services.environment;
            auto supervisor = _services.supervisor;
            QList<ProjectProfile> running;
            if (_snapshot) {
                // Only projects with an active process of their own are stopped. Unlike the
                // tunnel-client removal, an active tunnel profile is no reason to stop anything
                // here.
                for (const ProjectProfile &project : _snapshot->projects()) {
                    if (runtimeFor(project).hasActiveProcess()) {
                        running.append(project);
                    }
                }
            }
            if (running.isEmpty()) {
                log(QStringLiteral("No active managed Serena runtime needed to be stopped."));
            } else {
                _statusMessage = QStringLiteral("Stopping managed project runtimes before removing Serena...");
                _notify();
                // as_const keeps the range loop from detaching the Qt list, which would copy it.
                for (const ProjectProfile &project : std::as_const(running)) {
                    co_await supervisor->stop(project);
                    log(QStringLiteral("Stopped managed runtime: ") + project.name() + QLatin1Char('.'));
                }
                co_await _clock->sleep(kSerenaRemovalPause);
            }
            const QString text = co_await environment->uninstallSerena(log);
            if (!life->alive) {
                co_return text;
            }
            co_await scanEnvironment(true, false);
            if (!life->alive) {
                co_return text;
            }
            co_await refreshRuntime(false);
            log(QStringLiteral("Environment and runtime status were refreshed after uninstall."));
            co_return text;
        });
    co_return report;
}

// Stops no process and refreshes no runtime: the uninstaller runs at once and just the environment
// is scanned again.
QCoro::Task<ToolUninstallReport> AppController::uninstallUv() {
    ToolUninstallReport report =
        co_await _runUninstall(QStringLiteral("uv"), [this](StepLog log) -> QCoro::Task<QString> {
            auto life = _life;
            auto environment = _services.environment;
            const QString text = co_await environment->uninstallUv(log);
            if (!life->alive) {
                co_return text;
            }
            co_await scanEnvironment(true, false);
            log(QStringLiteral("Environment status was re-scanned after uninstall."));
            co_return text;
        });
    co_return report;
}

} // namespace vendrel
