/*
 * Installs, updates and removes uv itself, and answers for Serena's manager whether uv lists
 * serena-agent and whether a leftover launcher can be deleted. Installing tries WinGet where it is
 * found, then the latest GitHub release, whose archive has to match its published SHA-256 digest
 * before it is unpacked. Removal keeps a strict order: Serena's dependency on uv is ruled out,
 * WinGet is asked for its package, running uv processes are stopped, the package and the
 * standalone files are removed, and uv is looked up once more. Results are not cached between
 * calls, so each call examines the system afresh.
 */
#include "services/tools/uv_tool_manager.h"

#include "core/errors.h"
#include "core/json.h"
#include "services/processes/process_discovery_service.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>

namespace vendrel {

using namespace std::chrono_literals;

namespace {

// Shared by WinGet's install, upgrade and uninstall runs; listing packages has its own shorter
// limit.
constexpr auto kWingetTimeout = 180s;
constexpr auto kWingetListTimeout = 30s;
constexpr auto kSelfUpdateTimeout = 180s;
constexpr auto kToolListTimeout = 20s;
// Gives ended processes a moment to leave the process list before the survivors are counted.
constexpr auto kAfterStopWait = 250ms;

#ifdef Q_OS_WIN
// The path tests below compare plain text, so this has to be the separator that normalized paths
// use.
constexpr QChar kSeparator = u'\\';
#else
constexpr QChar kSeparator = u'/';
#endif

// Kept in lower case because the uninstall searches WinGet's lowercased output for it.
const QString kWingetPackage = QStringLiteral("astral-sh.uv");

// Used both to find running processes and to delete files, so a name added here is stopped before
// it is removed.
QStringList uvExecutableNames() {
    return {ExecutableResolver::executableFileName(QStringLiteral("uv")),
            ExecutableResolver::executableFileName(QStringLiteral("uvx")),
            ExecutableResolver::executableFileName(QStringLiteral("uvw"))};
}

bool startsWithFolder(const QString &normalPath, const QString &folder) {
    // The added separator keeps the match to whole folder names: for "/home/u/.local/bin" the path
    // "/home/u/.local/bin/uv" matches, but "/home/u/.local/binary/uv" does not, nor does the
    // folder itself.
    return normalPath.startsWith(EnvironmentSetupService::_normalizedPath(folder) + kSeparator);
}

} // namespace

void reportStep(const StepLog &onStep, const QString &text) {
    // Callers may pass no callback, and the text is then dropped.
    if (onStep) {
        onStep(text);
    }
}

// A missing clock is replaced by the system clock. A missing inspector stays null, and the search
// for uv processes then finds none.
UvToolManager::UvToolManager(const EnvironmentSetupService &service, std::shared_ptr<Clock> clock,
                             std::shared_ptr<const ProcessInspector> processes)
    : _service(service), _clock(clock ? std::move(clock) : Clock::system()), _processes(std::move(processes)) {}

// ============================================================ installation

std::optional<QString> UvToolManager::uvReleaseAssetName(const QString &cpuArchitecture) {
    // Different systems name the same CPU differently, so the aliases are folded first: " AMD64 "
    // becomes "amd64" and then x86_64, which on Windows gives "uv-x86_64-pc-windows-msvc.zip".
    const QString cpu = cpuArchitecture.trimmed().toLower();
    QString triple;
    if (cpu == QLatin1String("x86_64") || cpu == QLatin1String("amd64") || cpu == QLatin1String("x64")) {
        triple = QStringLiteral("x86_64");
    } else if (cpu == QLatin1String("arm64") || cpu == QLatin1String("aarch64")) {
        triple = QStringLiteral("aarch64");
    } else {
        // A CPU outside these two families gets no name, so the caller can stop before it contacts
        // the network.
        return std::nullopt;
    }
#ifdef Q_OS_WIN
    return "uv-" + triple + "-pc-windows-msvc.zip";
#else
    return "uv-" + triple + "-unknown-linux-gnu.tar.gz";
#endif
}

std::optional<TunnelClientAsset> UvToolManager::selectUvAsset(const Json &assets, const QString &assetName) {
    if (!assets.is_array()) {
        return std::nullopt;
    }
    for (const Json &entry : assets) {
        // The name has to match exactly, including case, because a release also carries files
        // whose names extend it, such as a checksum file. An entry without a name is compared as
        // empty text and passed over.
        if (entry.is_object() && jsonString(entry, "name").value_or(QString()) == assetName) {
            return EnvironmentSetupService::releaseAssetOf(entry);
        }
    }
    return std::nullopt;
}

// The CPU and home folder are checked before any download, and nothing is written to the home
// folder until the digest matches and uv has been found in the archive. Any failure before that
// leaves an existing uv as it was.
QCoro::Task<QStringList> UvToolManager::_installUvFromRelease() {
    const QString cpu = QSysInfo::currentCpuArchitecture();
    const std::optional<QString> assetName = uvReleaseAssetName(cpu);
    if (!assetName) {
        throw StateError("uv publishes no release build for this CPU (" + cpu + ").");
    }
    const std::optional<QString> home = configuredHomeDirectory();
    if (!home) {
        throw StateError(QStringLiteral("uv could not be installed because the home folder is unknown."));
    }

    const Json release = co_await _service._getJson(
        _service.gitHubApiUrl(QStringLiteral("/repos/astral-sh/uv/releases/latest")));
    const Json *assets = jsonMember(release, "assets");
    // selectUvAsset would turn away a non-array as well; testing here gives a release without
    // assets its own message, apart from one that lacks this build.
    if (assets == nullptr || !assets->is_array()) {
        throw StateError(QStringLiteral("The uv release does not contain downloadable assets."));
    }
    const std::optional<TunnelClientAsset> asset = selectUvAsset(*assets, *assetName);
    // An asset entry without a download address is treated like a missing one.
    if (!asset || asset->downloadUrl.isEmpty()) {
        throw StateError("The latest uv release has no " + *assetName + " to download.");
    }

    // The work area goes away with this object, on every path.
    QTemporaryDir work(QDir::tempPath() + "/vendrel-uv-XXXXXX");
    if (!work.isValid()) {
        throw FileSystemError(QStringLiteral("Cannot create a work folder for the uv download."), QDir::tempPath(),
                              work.errorString());
    }
    const QString expected = co_await _service.publishedDigest(*assets, *asset, work.path());
    // No digest means no installation: the archive is not even downloaded, since there would be
    // nothing to compare it with.
    if (expected.isEmpty()) {
        throw StateError("The uv release publishes no SHA-256 digest for " + asset->name +
                         ", so it was not installed.");
    }
    const QString archive = work.filePath(asset->name);
    co_await _service._downloadFile(QUrl(asset->downloadUrl), archive, _service.maximumArchiveBytes(),
                                    QStringLiteral("uv"));
    // Compared before unpacking, so an archive that was cut short or altered never reaches the
    // extractor. The comparison is plain text, so both digests need the same letter case.
    if (EnvironmentSetupService::sha256OfFile(archive) != expected) {
        throw StateError("The downloaded " + asset->name +
                         " does not match the SHA-256 digest that its release publishes, so it was not installed.");
    }
    const QString extracted = work.filePath(QStringLiteral("extracted"));
    if (!QDir().mkpath(extracted)) {
        throw FileSystemError(QStringLiteral("Cannot create a work folder for the uv download."), extracted);
    }
    EnvironmentSetupService::_extractArchive(archive, extracted, _service.maximumExtractedBytes(),
                                             QStringLiteral("uv"));

    const QString uvName = ExecutableResolver::executableFileName(QStringLiteral("uv"));
    const QString uvxName = ExecutableResolver::executableFileName(QStringLiteral("uvx"));
    const std::optional<QString> uv = EnvironmentSetupService::findRegularFileBelow(extracted, uvName);
    if (!uv) {
        throw StateError(QStringLiteral("The downloaded uv archive did not contain the uv executable."));
    }
    // Optional, unlike uv: an archive without uvx still installs.
    const std::optional<QString> uvx = EnvironmentSetupService::findRegularFileBelow(extracted, uvxName);

    // One of the folders that officialUvInstallerFolders() returns, which is how the uninstall
    // finds these files again. The two have to stay in step.
    const QString bin = QDir(*home).filePath(QStringLiteral(".local/bin"));
    if (!QDir().mkpath(bin)) {
        throw FileSystemError(QStringLiteral("Cannot create the folder for uv."), bin);
    }
    // uvx first: uv itself appears only once its companion is in place.
    QStringList written;
    if (uvx) {
        EnvironmentSetupService::replaceExecutableFile(*uvx, QDir(bin).filePath(uvxName), QStringLiteral("uvx"));
        written.append(QDir(bin).filePath(uvxName));
    }
    EnvironmentSetupService::replaceExecutableFile(*uv, QDir(bin).filePath(uvName), QStringLiteral("uv"));
    // Put in front although it was written last, so the returned list starts with uv.
    written.prepend(QDir(bin).filePath(uvName));
    co_return written;
}

// Outside Windows this gives no path, so the callers skip their WinGet steps without platform
// checks of their own.
QCoro::Task<std::optional<QString>> UvToolManager::_findWinget() const {
#ifdef Q_OS_WIN
    co_return co_await _service.resolver().resolveCommand(QStringLiteral("winget"));
#else
    co_return std::nullopt;
#endif
}

// Returns nothing about where uv went, so callers have to resolve it afterwards and handle the
// case that it is still not visible.
QCoro::Task<void> UvToolManager::_installUv() {
    if (const std::optional<QString> winget = co_await _findWinget()) {
        const QStringList arguments{QStringLiteral("install"), "--id=" + kWingetPackage, QStringLiteral("-e"),
                                    QStringLiteral("--accept-source-agreements"),
                                    QStringLiteral("--accept-package-agreements")};
        const ProcessResult result = co_await _service._runCommand(*winget, arguments, kWingetTimeout);
        // A WinGet run that reports failure is not an error yet; its output is dropped and the
        // release download is tried instead.
        if (result.succeeded()) {
            co_return;
        }
    }
    try {
        co_await _installUvFromRelease();
    } catch (const StateError &) {
        // These messages are already complete and pass unchanged. The handler has to stand before
        // the general one, which would put another prefix in front of them.
        throw;
    } catch (const std::exception &error) {
        throw StateError("uv installation failed: " + errorText(error));
    }
}

// Tries up to three ways for an installed uv: its own self-update, then a WinGet upgrade, then a
// fresh installation. The first success ends the call.
QCoro::Task<QString> UvToolManager::installOrUpdateUv() {
    const ExecutableResolver &resolver = _service.resolver();
    std::optional<QString> uv = co_await resolver.resolveUv();
    if (!uv) {
        co_await _installUv();
        uv = co_await resolver.resolveUv();
        if (!uv) {
            throw StateError(QStringLiteral(
                "uv installation completed but the executable is not visible yet; re-scan after reopening the app."));
        }
        co_return "Installed uv: " + *uv;
    }

    // Turning colour off keeps terminal escape codes out of text that is returned as the message.
    const QStringList selfUpdate{QStringLiteral("self"), QStringLiteral("update"), QStringLiteral("--color"),
                                 QStringLiteral("never")};
    const ProcessResult update = co_await _service._runCommand(*uv, selfUpdate, kSelfUpdateTimeout);
    if (update.succeeded()) {
        co_return EnvironmentSetupService::_useful(update.standardOutput, update.standardError,
                                                   QStringLiteral("uv is already up to date."));
    }

    // uv declines to update itself when a package manager installed it, so a failed self-update
    // leads here rather than to an error.
    if (const std::optional<QString> winget = co_await _findWinget()) {
        const QStringList arguments{QStringLiteral("upgrade"), "--id=" + kWingetPackage, QStringLiteral("-e"),
                                    QStringLiteral("--accept-source-agreements"),
                                    QStringLiteral("--accept-package-agreements")};
        const ProcessResult upgrade = co_await _service._runCommand(*winget, arguments, kWingetTimeout);
        if (upgrade.succeeded()) {
            co_return EnvironmentSetupService::_useful(upgrade.standardOutput, upgrade.standardError,
                                                       QStringLiteral("uv update completed."));
        }
    }

    co_await _installUv();
    // The fallback may have put uv in another place, so the path found at the start is not reused.
    uv = co_await resolver.resolveUv();
    if (!uv) {
        // Shows the output of the self-update, not of the later attempts, because that is the
        // first thing that went wrong.
        throw StateError(EnvironmentSetupService::_useful(
            update.standardError, update.standardOutput,
            QStringLiteral("uv update fallback completed but uv could not be resolved.")));
    }
    co_return "uv installation/update completed: " + *uv;
}

// ================================================================ removal

QCoro::Task<QString> UvToolManager::uninstallUv(StepLog onStep) {
    const ExecutableResolver &resolver = _service.resolver();
    const std::optional<QString> uv = co_await resolver.resolveUv();
    const std::optional<QString> serena = co_await resolver.resolveSerena();

    // Serena runs under uv: uv goes only once nothing of Serena is left.
    if (!uv) {
        if (!serena) {
            reportStep(onStep, QStringLiteral("Serena dependency check passed; Serena Agent is not installed."));
        } else {
            // A file being present does not show that Serena works. The probe separates a usable
            // installation, which blocks the removal, from a dead launcher, which does not.
            const ToolStatus probe = co_await _service._probe(QStringLiteral("Serena"), serena);
            if (probe.installed()) {
                throw StateError(
                    QStringLiteral("Serena Agent is still available. Uninstall Serena Agent before removing uv."));
            }
            // The result is ignored: a launcher that is not eligible for deletion stays where it
            // is and does not stop uv's removal.
            co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
        }
    } else {
        // Three answers lead to three paths: true refuses, false goes ahead on uv's word, and no
        // answer falls back on whether a Serena launcher exists and runs.
        const std::optional<bool> managesSerena = co_await _uvToolPackageInstalled(*uv);
        if (managesSerena == true) {
            throw StateError(QStringLiteral(
                "Serena Agent is still installed as a uv tool. Uninstall Serena Agent before removing uv."));
        }
        if (managesSerena == false) {
            reportStep(onStep, QStringLiteral("uv tool list confirms that serena-agent is not installed."));
            // A working Serena from another source does not block here, as uv has just said that
            // it does not manage it. The helper leaves that one alone and also accepts an empty
            // path.
            co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
        } else if (!serena) {
            reportStep(onStep, QStringLiteral("Serena dependency check passed; Serena Agent is not installed."));
        } else {
            const ToolStatus probe = co_await _service._probe(QStringLiteral("Serena"), serena);
            if (probe.installed()) {
                throw StateError(QStringLiteral("Serena Agent is still available and uv could not verify its "
                                                "managed tool state. Uninstall Serena Agent before removing uv."));
            }
            reportStep(onStep,
                     QStringLiteral("Serena launcher exists but is not runnable; uv tool state could not be read."));
            co_await _removeStaleSerenaLauncherIfSafe(serena, onStep);
        }
    }

    QStringList removed;
    const std::optional<QString> winget = co_await _findWinget();
    // Decides two later steps: whether processes in WinGet's folders are stopped too, and whether
    // WinGet is told to uninstall.
    bool wingetPackage = false;
    if (!winget) {
        reportStep(onStep, QStringLiteral("WinGet is not available; standalone uv locations will be checked."));
    } else {
        const QStringList arguments{QStringLiteral("list"),
                                    QStringLiteral("--id"),
                                    kWingetPackage,
                                    QStringLiteral("-e"),
                                    QStringLiteral("--source"),
                                    QStringLiteral("winget"),
                                    QStringLiteral("--accept-source-agreements"),
                                    QStringLiteral("--disable-interactivity")};
        const ProcessResult list = co_await _service._runCommand(*winget, arguments, kWingetListTimeout,
                                                                 EnvironmentOverlay(),
                                                                 EnvironmentSetupService::_readingCommand());
        // A failed or unreadable listing counts as no package, and the removal then deals with the
        // standalone locations alone.
        wingetPackage = list.succeeded() && list.standardOutput.toLower().contains(kWingetPackage);
        reportStep(onStep, wingetPackage ? QStringLiteral("Detected WinGet package astral-sh.uv.")
                                       : QStringLiteral("No WinGet-managed uv package was detected."));
    }

    // Has to come before any deletion, since Windows does not let a running executable be deleted.
    // It throws if a process survives, so at that point nothing of uv has been removed.
    const QStringList stopped = co_await _stopManagedUvProcesses(wingetPackage);
    if (stopped.isEmpty()) {
        reportStep(onStep, QStringLiteral("No managed uv/uvx/uvw process was running."));
    }
    for (const QString &text : stopped) {
        reportStep(onStep, text);
    }

    if (winget && wingetPackage) {
        const QStringList arguments{QStringLiteral("uninstall"),
                                    QStringLiteral("--id"),
                                    kWingetPackage,
                                    QStringLiteral("-e"),
                                    QStringLiteral("--source"),
                                    QStringLiteral("winget"),
                                    QStringLiteral("--silent"),
                                    QStringLiteral("--accept-source-agreements"),
                                    QStringLiteral("--disable-interactivity")};
        const ProcessResult result = co_await _service._runCommand(*winget, arguments, kWingetTimeout);
        if (!result.succeeded()) {
            // Stops here before the standalone binaries are touched, so a failed WinGet removal
            // does not leave those deleted.
            throw StateError(EnvironmentSetupService::_useful(
                result.standardError, result.standardOutput,
                QStringLiteral("WinGet could not uninstall uv after managed uv processes were stopped.")));
        }
        removed.append(QStringLiteral("WinGet package astral-sh.uv"));
        reportStep(onStep, QStringLiteral("Removed WinGet package astral-sh.uv."));
    }

    // Runs after a WinGet removal as well, because a standalone copy can exist beside the package.
    const QStringList files = co_await _removeOfficialUvInstallerBinaries();
    if (files.isEmpty()) {
        reportStep(onStep, QStringLiteral("No standalone uv binaries remained in the official installer locations."));
    }
    for (const QString &file : files) {
        reportStep(onStep, "Removed standalone binary: " + file);
    }
    removed.append(files);

    // Success depends on this lookup, not on the steps above. When another uv is found the call
    // fails, but what was deleted stays deleted.
    if (const std::optional<QString> remaining = co_await resolver.resolveUv()) {
        throw StateError("The standalone uv installation was removed where possible, but another uv executable is "
                         "still available at " +
                         *remaining + ". Remove that external installation with its original package manager.");
    }
    reportStep(onStep, QStringLiteral("Verified that uv is no longer available to the manager."));
    // Happens when neither a package nor a standalone file was found and the lookup finds no uv
    // either.
    if (removed.isEmpty()) {
        co_return QStringLiteral("uv is no longer installed.");
    }
    co_return "Uninstalled uv (" + removed.join(QStringLiteral(", ")) + ").";
}

QStringList UvToolManager::officialUvInstallerFolders() {
    const std::optional<QString> home = configuredHomeDirectory();
    if (!home) {
        // With no home folder the list is empty, so no process counts as standalone uv and no file
        // is deleted.
        return {};
    }
    return {QDir(*home).filePath(QStringLiteral(".local/bin")), QDir(*home).filePath(QStringLiteral(".cargo/bin"))};
}

// Judges by location alone, not by file name, so callers have to pass paths of uv executables. The
// standalone folders count in either mode; WinGet's folders count only when includeWinget is set
// and LOCALAPPDATA has a value.
bool UvToolManager::_isManagedUvExecutablePath(const QString &path, bool includeWinget) {
    if (path.trimmed().isEmpty()) {
        return false;
    }
    const QString normal = EnvironmentSetupService::_normalizedPath(path);
    for (const QString &folder : officialUvInstallerFolders()) {
        if (startsWithFolder(normal, folder)) {
            return true;
        }
    }
    const QString localAppData = nonBlankEnvironment("LOCALAPPDATA");
    if (!includeWinget || localAppData.isEmpty()) {
        return false;
    }
    const QString winget = EnvironmentSetupService::_normalizedPath(
        QDir(localAppData).filePath(QStringLiteral("Microsoft/WinGet")));
    const QString links = winget + kSeparator + "links" + kSeparator;
    const QString packages = winget + kSeparator + "packages" + kSeparator;
    // Links of all WinGet packages share this folder, so the path does not tell which package one
    // belongs to; the caller's choice of executable names has to settle that.
    if (normal.startsWith(links, Qt::CaseInsensitive)) {
        return true;
    }
    if (normal.startsWith(packages, Qt::CaseInsensitive)) {
        return normal.mid(packages.size()).startsWith(QLatin1String("astral-sh.uv_"), Qt::CaseInsensitive);
    }
    return false;
}

UvProcessList UvToolManager::_findManagedUvProcesses(bool includeWinget) const {
    UvProcessList found;
    if (!_processes) {
        return found;
    }
    for (const QString &name : uvExecutableNames()) {
        for (const qint64 pid : _processes->processIdsNamed(name)) {
            // A process whose path cannot be read gives empty text and is skipped, so it is
            // neither stopped nor reported as a survivor.
            const QString path = _processes->executablePath(pid).value_or(QString()).trimmed();
            if (pid <= 0 || path.isEmpty() || !_isManagedUvExecutablePath(path, includeWinget)) {
                continue;
            }
            bool replaced = false;
            // Keeps one entry per process even if lookups under different names return the same
            // one; the later path replaces the earlier and the order stays.
            for (QPair<qint64, QString> &entry : found) {
                if (entry.first == pid) {
                    entry.second = path;
                    replaced = true;
                }
            }
            if (!replaced) {
                found.append({pid, path});
            }
        }
    }
    return found;
}

QCoro::Task<QStringList> UvToolManager::_stopManagedUvProcesses(bool includeWinget) {
    const UvProcessList running = _findManagedUvProcesses(includeWinget);
    QStringList stopped;
    if (running.isEmpty()) {
        // Also covers a missing inspector, whose search gives an empty list. The code below can
        // therefore use _processes without a null test.
        co_return stopped;
    }
    const ProcessDiscoveryService discovery(_processes, _clock);
    // Each process is held before its executable is looked at again, so an
    // id that went to another program since the listing is left alone.
    const auto stillManagedUv = [processes = _processes, includeWinget](qint64 pid) {
        const std::optional<QString> path = processes->executablePath(pid);
        return path && _isManagedUvExecutablePath(*path, includeWinget);
    };
    for (const auto &[pid, path] : running) {
        bool ended = false;
        try {
            ended = co_await discovery.terminateListedTree(pid, stillManagedUv);
        } catch (const std::exception &) {
            ended = false; // the survivor check below names it
        }
        // Reported only when the process was really ended here; one that had already gone or
        // changed is passed over in silence.
        if (ended) {
            stopped.append("Stopped " + QFileInfo(path).fileName() + " process PID " + QString::number(pid) +
                           " before uninstall.");
        }
    }
    co_await _clock->sleep(kAfterStopWait);
    // A new search rather than a check of the old list, so it also catches a uv process that was
    // started in the meantime. Any hit stops the uninstall.
    const UvProcessList survivors = _findManagedUvProcesses(includeWinget);
    if (!survivors.isEmpty()) {
        QStringList named;
        for (const auto &[pid, path] : survivors) {
            named.append("PID " + QString::number(pid) + " (" + path + ")");
        }
        throw StateError("Could not stop the managed uv process(es) that are locking the installation: " +
                         named.join(QStringLiteral(", ")) +
                         ". Close the related task or run the manager with permission to stop it, then try again.");
    }
    co_return stopped;
}

QCoro::Task<QStringList> UvToolManager::_removeOfficialUvInstallerBinaries() {
    QStringList removed;
    for (const QString &folder : officialUvInstallerFolders()) {
        for (const QString &name : uvExecutableNames()) {
            const QString file = QDir(folder).filePath(name);
            const QFileInfo info(file);
            // A link whose target is gone does not "exist" for Qt, yet it would be left behind in
            // the folder, so links are tested separately.
            if (!info.exists() && !info.isSymLink()) {
                continue;
            }
            co_await _service._deleteFileWithRetries(file);
            // Added after the deletion has returned, so the list does not name a file whose
            // removal threw.
            removed.append(file);
        }
    }
    co_return removed;
}

// ===================================================== questions for Serena

QCoro::Task<std::optional<bool>> UvToolManager::_uvToolPackageInstalled(QString uv) {
    // Filled inside the try block and read after it, and an optional allows that without a made-up
    // starting value.
    std::optional<ProcessResult> result;
    try {
        const QStringList arguments{QStringLiteral("tool"), QStringLiteral("list")};
        result = co_await _service._runCommand(uv, arguments, kToolListTimeout, EnvironmentOverlay(),
                                              EnvironmentSetupService::_readingCommand());
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
    if (!result->succeeded()) {
        // A failed command must not read as "not installed": callers act on false by deleting a
        // launcher or going on to remove uv.
        co_return std::nullopt;
    }
    for (const QString &rawLine : result->standardOutput.split(u'\n')) {
        const QString line = rawLine.trimmed().toLower();
        // The name has to end at a blank, a tab or the end of the line: "serena-agent v1.0"
        // counts, "serena-agent-extra v1.0" does not. Trimming has already removed a carriage
        // return from Windows line ends.
        if (line == QLatin1String("serena-agent") || line.startsWith(QLatin1String("serena-agent ")) ||
            line.startsWith(QLatin1String("serena-agent\t"))) {
            co_return true;
        }
    }
    co_return false;
}

// Deletes only a regular file at a permitted launcher path that fails the probe. False covers both
// "nothing there" and "refused", so a caller that needs the difference has to check the path
// itself.
QCoro::Task<bool> UvToolManager::_removeStaleSerenaLauncherIfSafe(std::optional<QString> path, StepLog onStep) {
    if (!path || path->trimmed().isEmpty() || !QFileInfo(*path).isFile() ||
        !EnvironmentSetupService::_isSafeUvToolLauncherPath(*path)) {
        co_return false;
    }
    const ToolStatus probe = co_await _service._probe(QStringLiteral("Serena"), path);
    // A launcher that still answers belongs to a usable installation and is kept.
    if (probe.installed()) {
        co_return false;
    }
    co_await _service._deleteFileWithRetries(*path);
    // Reported after the deletion has returned, so the step log does not claim a removal that
    // threw.
    reportStep(onStep, "Removed stale Serena launcher: " + *path);
    co_return true;
}

} // namespace vendrel
