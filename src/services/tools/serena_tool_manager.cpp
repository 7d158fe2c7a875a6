/*
 * Runs uv to install, upgrade, repair and remove serena-agent, and judges the result by uv's
 * output, the files of the environment and a version call. An update takes either a plain uv
 * install or upgrade, or a staged repair when a check finds damage or a server is at work; after
 * the plain command the damage checks run again and can still lead to the repair. The repair first
 * proves a clean install in its own folder, then renames the live environment to a backup,
 * installs anew and renames the backup back on failure. The checks turn exceptions into an answer,
 * so callers branch on values, while steps that change the disk throw. Removal asks uv who owns
 * the package before it touches anything.
 */
#include "services/tools/serena_tool_manager.h"

#include "core/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

namespace vendrel {

using namespace std::chrono_literals;

namespace {

// Bounds each uv install or upgrade on its own; a repair runs two installs in a row, so it can
// take twice this long and more.
constexpr auto kToolInstallTimeout = 300s;
constexpr auto kToolDirTimeout = 20s;
constexpr auto kStagedVersionTimeout = 20s;
constexpr auto kHealthTimeout = 15s;
constexpr auto kUninstallTimeout = 180s;
// How long a replacement ended at its time-out is given to vanish.
constexpr int kOverrunRounds = 100;
// 100 rounds of 50 ms make about five seconds of waiting before the rollback is given up.
constexpr auto kOverrunPause = 50ms;

// Serves both as the package name passed to uv and as the folder name below uv's tool directory,
// so it has to match both.
const QString kPackage = QStringLiteral("serena-agent");

// With both flags the result is "tool install --force --reinstall -p 3.13 serena-agent"; with
// neither, both options drop out and uv keeps its refusal to overwrite executables it did not
// install.
QStringList toolInstallArguments(bool force, bool reinstall) {
    QStringList arguments{QStringLiteral("tool"), QStringLiteral("install")};
    if (force) {
        arguments << QStringLiteral("--force");
    }
    if (reinstall) {
        arguments << QStringLiteral("--reinstall");
    }
    arguments << QStringLiteral("-p") << QStringLiteral("3.13") << kPackage;
    return arguments;
}

} // namespace

bool serenaUvOutputShowsCorruption(const QString &text) {
    const QString lower = text.toLower();
    // The signs are compared with lowercased output, so a new one has to be written in lower case
    // or it can never match.
    static const QStringList signs{QStringLiteral("missing `record` file"), QStringLiteral("missing 'record' file"),
                                   QStringLiteral("installation may result in an incomplete environment"),
                                   QStringLiteral("missing a valid environment")};
    for (const QString &sign : signs) {
        if (lower.contains(sign)) {
            return true;
        }
    }
    return false;
}

bool isSerenaRuntimeCommandLine(const QString &commandLine) {
    QString text = commandLine.toLower();
    text.replace(u'\\', u'/');
    // The optional quote covers a quoted program path: "C:\x\serena.exe" start-mcp-server matches
    // with or without its quotes, while "serena --version" does not, so a health check is not
    // taken for a server by this pattern.
    static const QRegularExpression server(QStringLiteral("serena(\\.exe)?[\"']?\\s+start-mcp-server"));
    return text.contains(QLatin1String("/uv/tools/serena-agent/")) || server.match(text).hasMatch();
}

QStringList serenaRuntimeProcessNames() {
    QStringList names{QStringLiteral("serena"), QStringLiteral("python"), QStringLiteral("pythonw"),
                      QStringLiteral("python3")};
    // Gives python3.8 up to python3.20. Processes are looked up by exact name, so an interpreter
    // named for a later version is found only after this bound is raised.
    for (int minor = 8; minor <= 20; ++minor) {
        names.append("python3." + QString::number(minor));
    }
    for (QString &name : names) {
        name = ExecutableResolver::executableFileName(name);
    }
    return names;
}

// The service is kept by reference and has to outlive this object. The uv manager receives the
// _clock member, not the parameter, which has been moved from by then; this relies on _clock being
// declared before _uv.
SerenaToolManager::SerenaToolManager(const EnvironmentSetupService &service, std::shared_ptr<Clock> clock,
                                     LifecycleInstaller ensureLifecycle,
                                     std::shared_ptr<const ProcessInspector> processes)
    : _service(service), _clock(clock ? std::move(clock) : Clock::system()),
      _ensureLifecycleInstalled(std::move(ensureLifecycle)), _processes(processes), _uv(service, _clock, processes) {}

QString SerenaToolManager::stagedFolder() const { return _service.paths().rootPath() + "/serena-tool-repair"; }

QString SerenaToolManager::stagedLauncher() const {
    return stagedBinFolder() + "/" + ExecutableResolver::executableFileName(QStringLiteral("serena"));
}

// Case matters and a digit has to follow: "Serena 1.2" passes, "serena 1.2" and "Serena failed" do
// not. The word boundary also turns away a longer word that merely ends in Serena.
bool SerenaToolManager::matchesHealthPattern(const QString &standardOutput) {
    static const QRegularExpression health(QStringLiteral("\\bSerena\\s+\\d"));
    return health.match(standardOutput).hasMatch();
}

QStringList SerenaToolManager::sitePackagesFolders(const QString &environment) {
    QStringList folders;
    const QString windowsLayout = environment + "/Lib/site-packages";
    if (QFileInfo(windowsLayout).isDir()) {
        folders.append(windowsLayout);
    }
    // On a file system that ignores case this is the same folder as Lib above. Just its python*
    // subfolders are looked at, so the Windows folder is not listed twice. A missing folder gives
    // an empty list.
    const QDir lib(environment + "/lib");
    const QStringList versions = lib.entryList({QStringLiteral("python*")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                               QDir::Name);
    for (const QString &version : versions) {
        const QString folder = lib.filePath(version) + "/site-packages";
        if (QFileInfo(folder).isDir()) {
            folders.append(folder);
        }
    }
    return folders;
}

QString SerenaToolManager::unusedFolderName(const QString &base) {
    QString candidate = base;
    // exists() follows links and reports false for a link whose target is gone, so links are asked
    // about separately. With base and base-2 taken, the loop ends at base-3.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n) {
        candidate = base + "-" + QString::number(n);
    }
    return candidate;
}

void SerenaToolManager::renameFolder(const QString &from, const QString &to) {
    // Moves the whole tree in one step and does not fall back to copying, so a target on another
    // file system gives an error and leaves the source in place. Callers pass a name that is free,
    // because some platforms let a rename replace an empty folder.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        // Saved at once, since building the message below may call functions that change errno.
        const int error = errno;
        throw FileSystemError("Cannot move the folder to " + QDir::toNativeSeparators(to) + ".", from,
                              systemErrorText(error));
    }
}

QCoro::Task<QString> SerenaToolManager::_ensureLifecycle() {
    // An empty function would throw std::bad_function_call when called; this gives a readable
    // error instead.
    if (!_ensureLifecycleInstalled) {
        throw StateError(QStringLiteral("The Serena lifecycle tools cannot be installed here."));
    }
    co_return co_await _ensureLifecycleInstalled();
}

// ======================================================== install, upgrade

QCoro::Task<QString> SerenaToolManager::installOrUpdateSerena() {
    const ExecutableResolver &resolver = _service.resolver();
    std::optional<QString> uv = co_await resolver.resolveUv();
    if (!uv) {
        co_await _uv._installUv();
        // Resolved again because the installer returns no path; an install that succeeded may
        // still not be visible to this process.
        uv = co_await resolver.resolveUv();
        if (!uv) {
            throw StateError(QStringLiteral(
                "uv installation completed but the executable is not visible yet; re-scan after reopening the app."));
        }
    }

    const std::optional<bool> managed = co_await _uv._uvToolPackageInstalled(*uv);
    // The answer has three values. An empty optional equals neither true nor false, so when uv
    // cannot tell, both this block and the next are skipped and a plain install is tried.
    if (managed == false) {
        // The install below runs without --force, and uv then refuses to overwrite a foreign
        // executable of the same name. A dead launcher therefore has to go first.
        co_await _uv._removeStaleSerenaLauncherIfSafe(co_await resolver.resolveSerena());
    }
    if (managed == true) {
        // A broken or busy environment is rebuilt beside the old one, never
        // upgraded in place.
        bool repair = co_await _serenaHasMissingRecords(*uv);
        if (!repair) {
            repair = !co_await _serenaExecutableHealthy();
        }
        // The checks run until one trips. A healthy installation with a server running also goes
        // to the repair, which then stages a clean copy and leaves the live one alone.
        if (!repair) {
            repair = co_await _serenaRuntimesActive();
        }
        if (repair) {
            co_return co_await _recoverSerenaToolEnvironment(*uv);
        }
    }

    const QStringList upgrade{QStringLiteral("tool"), QStringLiteral("upgrade"), kPackage};
    const QStringList arguments = managed == true ? upgrade : toolInstallArguments(false, false);
    const ProcessResult result = co_await _service._runCommand(*uv, arguments, kToolInstallTimeout);

    // Both streams are searched whatever the exit code, because uv can warn about a broken
    // environment and still succeed.
    bool repair = serenaUvOutputShowsCorruption(result.standardOutput + "\n" + result.standardError);
    if (!repair) {
        repair = !co_await _serenaExecutableHealthy();
    }
    if (!repair) {
        repair = co_await _serenaHasMissingRecords(*uv);
    }
    if (repair) {
        // Comes before the exit code is looked at: a failed command whose environment also looks
        // damaged leads to a repair, and its own message is thrown only when the environment
        // passes the checks.
        co_return co_await _recoverSerenaToolEnvironment(*uv);
    }

    // A failed installation or upgrade says most on its standard output.
    const QString message = EnvironmentSetupService::_useful(result.standardOutput, result.standardError,
                                                             QStringLiteral("Serena installation/update completed."));
    if (!result.succeeded()) {
        throw StateError(message);
    }
    // Runs after uv has finished, so an exception from here fails the call although Serena itself
    // is already installed or upgraded.
    co_return message + "\n" + co_await _ensureLifecycle();
}

// ========================================================== staged repair

QCoro::Task<QString> SerenaToolManager::_recoverSerenaToolEnvironment(QString uv) {
    co_await _service.paths().ensureCreated();
    for (const QString &folder : {stagedToolsFolder(), stagedBinFolder()}) {
        if (!QDir().mkpath(folder)) {
            throw FileSystemError(QStringLiteral("Cannot create the folder for the clean Serena environment."),
                                  folder);
        }
    }

    // The two variables go to this one command, so uv builds its environment and launcher in the
    // staging folders while the live installation stays untouched.
    EnvironmentOverlay staging;
    staging.insert(QStringLiteral("UV_TOOL_DIR"), stagedToolsFolder());
    staging.insert(QStringLiteral("UV_TOOL_BIN_DIR"), stagedBinFolder());
    // The staging folders are not emptied between attempts. Both flags make uv replace whatever an
    // earlier attempt left there.
    const ProcessResult staged =
        co_await _service._runCommand(uv, toolInstallArguments(true, true), kToolInstallTimeout, staging);
    // A zero exit code is not enough, since the next step starts the launcher from the staging
    // folder.
    if (!staged.succeeded() || !QFileInfo(stagedLauncher()).isFile()) {
        throw StateError("Could not prepare clean Serena: " +
                         EnvironmentSetupService::_useful(staged.standardError, staged.standardOutput,
                                                          QStringLiteral("uv failed")));
    }

    const QStringList versionArguments{QStringLiteral("--version")};
    const RunOptions reading = EnvironmentSetupService::_readingCommand(EnvironmentSetupService::kShortAnswerLimit);
    const ProcessResult version = co_await _service._runCommand(stagedLauncher(), versionArguments,
                                                                kStagedVersionTimeout, EnvironmentOverlay(), reading);
    if (!version.succeeded() || !matchesHealthPattern(version.standardOutput)) {
        throw StateError(QStringLiteral("Staged Serena failed its executable health check."));
    }
    const QString versionText = version.standardOutput.trimmed();

    // Asked after the long staging step rather than before it, so that the answer is recent when
    // the swap begins. This path returns normally, not as an error, and the next call stages
    // again.
    if (co_await _serenaRuntimesActive()) {
        co_return "Prepared a clean " + versionText + " at " + QDir::toNativeSeparators(stagedFolder()) +
            ". The existing installation was NOT replaced because MCP processes are still running. After tool "
            "calls finish, stop the profiles and click Update Serena again. The previous environment will be "
            "backed up before replacement.";
    }

    const std::optional<QString> environment = co_await _uvSerenaToolDirectory(uv);
    // Without the directory there is nothing to back up or restore, so the repair ends here,
    // before the live installation is changed.
    if (!environment) {
        throw StateError("Clean " + versionText + " staged, but the uv tool directory is unknown. No changes applied.");
    }
    const QString root = _service.paths().rootPath();
    const QString backup =
        unusedFolderName(root + "/serena-tool-backup-" + QString::number(_clock->now().toMSecsSinceEpoch()));

    // Set only after the rename has succeeded. When the rename throws or there was no environment,
    // the rollback has nothing to put back.
    bool backedUp = false;
    // C++ forbids co_await inside a catch handler. The exception is stored here so that the
    // rollback, which waits for uv to end, can run after the handler.
    std::exception_ptr failure;
    // A replacement that passes its time-out is ended there and then: left
    // running, it would go on writing where the previous environment is put
    // back.
    std::shared_ptr<ProcessHandle> overrun;
    // Called while the command below is being awaited; it writes to overrun in this coroutine's
    // frame. The handle is opened before the process is ended so that the wait further down can
    // still ask about it.
    const auto endOverrun = [processes = _processes, &overrun](qint64 pid) {
        if (processes) {
            overrun = std::shared_ptr<ProcessHandle>(processes->open(pid));
            if (overrun) {
                processes->terminateTree(*overrun);
            }
        }
    };
    try {
        if (QFileInfo::exists(*environment)) {
            renameFolder(*environment, backup);
            backedUp = true;
        }
        RunOptions replacing;
        replacing.onTimeout = endOverrun;
        // The staged copy is not moved into place; uv installs once more into its normal folders.
        // The old launcher still lies in uv's bin folder because just the environment was renamed,
        // so --force is needed to overwrite it.
        const ProcessResult replacement = co_await _service._runCommand(
            uv, toolInstallArguments(true, false), kToolInstallTimeout, EnvironmentOverlay{}, replacing);
        // Each later check runs only if the one before it passed: exit code, then version call,
        // then RECORD files.
        bool verified = replacement.succeeded();
        if (verified) {
            verified = co_await _serenaExecutableHealthy();
        }
        if (verified) {
            verified = !co_await _serenaHasMissingRecords(uv);
        }
        if (verified) {
            // Inside the try block on purpose of the rollback: when the lifecycle tools cannot be
            // installed, the new environment is treated as failed too.
            const QString lifecycle = co_await _ensureLifecycle();
            co_return versionText + " installed in a clean uv environment. Previous environment backed up at " +
                QDir::toNativeSeparators(backup) + ".\n" + lifecycle;
        }
        // Caught by the handler just below, so a failed check and an exception from any earlier
        // step share one rollback.
        throw StateError("The replacement did not pass verification: " +
                         EnvironmentSetupService::_useful(replacement.standardError, replacement.standardOutput,
                                                          QStringLiteral("health check failed")));
    } catch (...) {
        failure = std::current_exception();
    }

    // Skipped when no time-out occurred, as overrun is then null. The wait ends as soon as the
    // process is gone.
    for (int round = 0; overrun && overrun->running() && round < kOverrunRounds; ++round) {
        co_await _clock->sleep(kOverrunPause);
    }
    const bool uvStillRuns = overrun && overrun->running();

    // Rollback: the failed replacement goes to a folder of its own (a new
    // one every time, so an earlier failure never blocks this one) and the
    // previous environment returns to its place. When either cannot be
    // done safely, both stay where they are.
    const auto preserved = [&](const QString &reason) {
        return StateError("Repair failed; previous backup and failed install were preserved for inspection: " +
                          errorText(failure) + " The previous environment is at " + QDir::toNativeSeparators(backup) +
                          "; the failed install stays at " + QDir::toNativeSeparators(*environment) + " (" + reason +
                          ").");
    };
    if (backedUp) {
        if (uvStillRuns) {
            throw preserved(QStringLiteral("uv could not be stopped"));
        }
        // The old name has to be free before the backup can return to it; the link test also finds
        // a link that points nowhere.
        if (QFileInfo::exists(*environment) || QFileInfo(*environment).isSymLink()) {
            const QString failed = unusedFolderName(root + "/serena-tool-failed-repair-" +
                                                    QString::number(_clock->now().toMSecsSinceEpoch()));
            try {
                renameFolder(*environment, failed);
            } catch (const std::exception &moveError) {
                throw preserved(errorText(moveError));
            }
        }
        renameFolder(backup, *environment);
    }
    throw StateError("Serena repair failed; original restored: " + errorText(failure));
}

// ===================================================== signs of a problem

QCoro::Task<std::optional<QString>> SerenaToolManager::_uvSerenaToolDirectory(QString uv) {
    try {
        const QStringList arguments{QStringLiteral("tool"), QStringLiteral("dir")};
        const ProcessResult result = co_await _service._runCommand(
            uv, arguments, kToolDirTimeout, EnvironmentOverlay(),
            EnvironmentSetupService::_readingCommand(EnvironmentSetupService::kShortAnswerLimit));
        if (!result.succeeded()) {
            co_return std::nullopt;
        }
        static const QRegularExpression lineBreak(QStringLiteral("[\\r\\n]"));
        // Output of "/data/uv/tools", a line break and further text gives
        // "/data/uv/tools/serena-agent". Empty output splits into one empty string, which the next
        // test turns into no answer.
        const QString first = result.standardOutput.trimmed().split(lineBreak).value(0);
        if (first.isEmpty()) {
            co_return std::nullopt;
        }
        co_return first + "/" + kPackage;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> SerenaToolManager::_serenaHasMissingRecords(QString uv) {
    const std::optional<QString> environment = co_await _uvSerenaToolDirectory(uv);
    if (!environment) {
        // An unknown directory counts as no damage found, so this check alone does not start a
        // repair; the version call still can.
        co_return false;
    }
    try {
        for (const QString &folder : sitePackagesFolders(*environment)) {
            const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                                                     QDir::Name);
            for (const QFileInfo &entry : entries) {
                // A folder such as "example-1.0.dist-info" has to hold RECORD as a regular file.
                // uv needs that list to remove the package, and one gap is enough to end the
                // search.
                if (entry.filePath().endsWith(QLatin1String(".dist-info")) &&
                    !QFileInfo(entry.filePath() + "/RECORD").isFile()) {
                    co_return true;
                }
            }
        }
    } catch (const std::exception &) {
        co_return false;
    }
    co_return false;
}

QCoro::Task<bool> SerenaToolManager::_serenaExecutableHealthy() {
    try {
        const std::optional<QString> serena = co_await _service.resolver().resolveSerena();
        if (!serena) {
            co_return false;
        }
        const QStringList arguments{QStringLiteral("--version")};
        const ProcessResult result = co_await _service._runCommand(
            *serena, arguments, kHealthTimeout, EnvironmentOverlay(),
            EnvironmentSetupService::_readingCommand(EnvironmentSetupService::kShortAnswerLimit));
        // Both are needed: a program that exits with zero but prints something else is not
        // accepted. A time-out or start failure that raises an exception counts as unhealthy
        // below.
        co_return result.succeeded() && matchesHealthPattern(result.standardOutput);
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<bool> SerenaToolManager::_serenaRuntimesActive() {
    // An answer that cannot be had counts as "active": an environment is
    // never swapped out from under a server on a guess.
    if (!_processes || !_processes->exists(QCoreApplication::applicationPid())) {
        // The application's own process is known to exist, so it serves as a test of the
        // inspector. One that cannot see it could also return empty lists that look like "no
        // server running".
        co_return true;
    }
    try {
        for (const QString &name : serenaRuntimeProcessNames()) {
            for (const qint64 pid : _processes->processIdsNamed(name)) {
                const std::optional<QString> commandLine = _processes->commandLine(pid);
                if (commandLine && isSerenaRuntimeCommandLine(*commandLine)) {
                    co_return true;
                }
            }
        }
    } catch (const std::exception &) {
        co_return true;
    }
    co_return false;
}

// ================================================================ removal

QCoro::Task<QString> SerenaToolManager::uninstallSerena(StepLog onStep) {
    const ExecutableResolver &resolver = _service.resolver();
    const std::optional<QString> serena = co_await resolver.resolveSerena();
    const std::optional<QString> uv = co_await resolver.resolveUv();

    // Without uv the package cannot be removed properly. Just two cases end well: nothing is
    // there, or what is there is a dead launcher that may be deleted.
    if (!uv) {
        if (!serena) {
            reportStep(onStep, QStringLiteral("Serena Agent was already uninstalled."));
            co_return QStringLiteral("Serena Agent is already uninstalled.");
        }
        if (co_await _uv._removeStaleSerenaLauncherIfSafe(serena, onStep)) {
            co_return QStringLiteral("Serena Agent was already uninstalled; a stale Serena launcher was removed.");
        }
        throw StateError(QStringLiteral(
            "uv is required to uninstall this Serena Agent installation safely. Install uv, then try again."));
    }

    const std::optional<bool> managed = co_await _uv._uvToolPackageInstalled(*uv);
    if (managed == false) {
        if (!serena) {
            reportStep(onStep, QStringLiteral("uv confirms serena-agent is already uninstalled."));
            co_return QStringLiteral("Serena Agent is already uninstalled.");
        }
        if (co_await _uv._removeStaleSerenaLauncherIfSafe(serena, onStep)) {
            reportStep(onStep, QStringLiteral("uv confirms serena-agent is not installed."));
            co_return QStringLiteral("Serena Agent is already uninstalled; a stale Serena launcher was removed.");
        }
        // A launcher that the helper refused belongs to some other installation, so it is named
        // and left in place. The value is present here, since the empty case returned above.
        throw StateError("Serena executable is available at " + *serena +
                         ", but uv does not manage a serena-agent tool package there. Remove that external Serena "
                         "installation with its original package manager.");
    }

    // uv manages serena-agent, or cannot tell: its removal is tried.
    if (serena) {
        reportStep(onStep, "Resolved Serena Agent at " + *serena + ".");
    }
    reportStep(onStep, "Using uv at " + *uv + " to remove the serena-agent tool package.");
    const QStringList arguments{QStringLiteral("tool"), QStringLiteral("uninstall"), kPackage};
    const ProcessResult result = co_await _service._runCommand(*uv, arguments, kUninstallTimeout);
    if (!result.succeeded()) {
        throw StateError(EnvironmentSetupService::_useful(result.standardError, result.standardOutput,
                                                          QStringLiteral("Serena Agent uninstall failed.")));
    }
    reportStep(onStep, QStringLiteral("uv tool uninstall serena-agent completed successfully."));
    const QString summary = EnvironmentSetupService::_useful(
        result.standardOutput, result.standardError,
        QStringLiteral("Uninstalled Serena Agent with uv tool uninstall serena-agent."));

    // uv's success covers its own package alone, so Serena is looked up again to find a second
    // installation or a leftover launcher.
    const std::optional<QString> remaining = co_await resolver.resolveSerena();
    if (remaining) {
        // The helper returns false for a launcher that still works or lies outside the permitted
        // paths, and then the uninstall is reported as failed although uv did remove its package.
        if (!co_await _uv._removeStaleSerenaLauncherIfSafe(remaining, onStep)) {
            throw StateError("uv removed serena-agent, but another Serena executable is still available at " +
                             *remaining + ". Remove that external installation with its original package manager.");
        }
        reportStep(onStep, QStringLiteral("Removed the stale Serena launcher left after uninstall."));
    }
    reportStep(onStep, QStringLiteral("Verified that Serena Agent is no longer available to the manager."));
    reportStep(onStep, QStringLiteral("Project folders, .serena configuration, memories, and runtime keys were kept."));
    co_return summary;
}

} // namespace vendrel
