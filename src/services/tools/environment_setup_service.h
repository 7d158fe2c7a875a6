#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/process_runner.h"
#include "core/storage/app_paths.h"
#include "models/environment_status.h"
#include "platform/process_inspector.h"
#include "services/processes/executable_resolver.h"
#include "services/serena/serena_project_preparation.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <stdexcept>

namespace vendrel {

class CredentialService;
class SerenaToolManager;
class UvToolManager;

// Built-in addresses of the release documents. Each can be replaced through
// the service's options or an environment variable; plain http:// is only
// accepted for a loopback host.
inline constexpr const char *kDefaultGitHubApiUrl = "https://api.github.com";
inline constexpr const char *kDefaultPypiUrl = "https://pypi.org";
inline constexpr const char *kGitHubApiUrlVariable = "VENDREL_GITHUB_API_URL";
inline constexpr const char *kPypiUrlVariable = "VENDREL_PYPI_URL";

// The marker file of Vendrel's own (update-managed) installation folder.

struct EnvironmentSetupOptions {
    std::shared_ptr<Clock> clock;     // every time-out; empty: the system clock
    QString gitHubApiUrl;             // empty: $VENDREL_GITHUB_API_URL, else the default
    QString pypiUrl;                  // empty: $VENDREL_PYPI_URL, else the default
    QString executableDirectory;      // the running program's folder; empty: the real one
    QString lifecycleAssetPath;       // the lifecycle tools module; empty: the embedded one
    // The largest release archive (tunnel-client, uv) that is downloaded,
    // and the most that it may unpack to; 0: kMaximumArchiveBytes.
    qint64 maximumArchiveBytes = 0;
    qint64 maximumExtractedBytes = 0;
    // The running processes that the uv and Serena operations look at
    // (uv processes to stop, Serena servers still at work); empty: the
    // machine's.
    std::shared_ptr<const ProcessInspector> processes;
};

// Far above any tunnel-client release; a larger download or unpacked archive
// is refused rather than allowed to fill the disk.
inline constexpr qint64 kMaximumArchiveBytes = 512LL * 1024 * 1024;
// A checksum file lists a few digests.
inline constexpr qint64 kMaximumChecksumFileBytes = 1024 * 1024;
// A release document (a GitHub release with its assets, a PyPI project with
// its releases) is some hundreds of KiB; a larger answer is refused as it
// arrives rather than held whole in memory.
inline constexpr qint64 kMaximumReleaseDocumentBytes = 4 * 1024 * 1024;

struct ScanOptions {
    bool checkUpdates = false;
};

// Awaited once by an installation right before it replaces an executable;
// an error it raises cancels the replacement.
using BeforeReplace = std::function<QCoro::Task<void>()>;
// Takes one finished sentence per step of a removal.
using StepLog = std::function<void(const QString &)>;

// A file that could not be changed, with the path and the system's reason.
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(const QString &message, QString path, QString reason = {});
    const QString &path() const { return _path; }
    const QString &reason() const { return _reason; }

private:
    QString _path;
    QString _reason;
};

// The release entry chosen for this machine, with the SHA-256 digest that
// the release publishes for it when the entry itself carries one.
struct TunnelClientAsset {
    QString name;
    QString downloadUrl;
    QString sha256; // lower-case hex; empty when the entry names none
};

// The tools Vendrel needs: uv, Serena (the uv tool "serena-agent") and
// tunnel-client. Tells whether each is present and current, installs,
// updates and removes them, and keeps the last scan in
// environment-status.json. Holds no state between operations beyond its
// collaborators.
class EnvironmentSetupService {
public:
    EnvironmentSetupService(std::shared_ptr<CredentialService> credentials, AppPaths paths,
                            EnvironmentSetupOptions options = {});

    const ExecutableResolver &resolver() const { return _resolver; }
    const AppPaths &paths() const { return _paths; }

    // ---------------------------------------------------------------- scan
    // Probes the three tools (and counts the runtime credentials) at the
    // same time; with checkUpdates also looks up their latest versions,
    // else carries those over from the cache. Saves the result to the cache.
    // Raises only when the credential list fails.
    QCoro::Task<EnvironmentStatus> scan(ScanOptions options = {});
    // The last saved scan, or none when there is no usable cache. Never raises.
    std::optional<EnvironmentStatus> loadCachedStatusSync() const;

    // --------------------------------------------------------- tunnel-client
    // Installs the newest release for this OS and CPU, verified against the
    // SHA-256 digest its release publishes, over the managed copy in use or
    // into <data>/bin. Gives "Installed tunnel-client <version>: <path>".
    QCoro::Task<QString> installOrUpdateTunnelClient(BeforeReplace beforeReplace = {});
    // Copies the executable at path to <data>/bin/tunnel-client; gives that path.
    QCoro::Task<QString> installManagedTunnelClientFrom(QString path);
    // Removes the managed copies (after the Codex tunnel plugin), reporting
    // each step; refuses to touch a copy outside the managed folders.
    QCoro::Task<QString> uninstallTunnelClient(StepLog onStep);

    // The uv, Serena tool and Serena project-file operations join here, each
    // in a group of its own.

    // ------------------------------------------------------- uv and Serena tools
    // Carried out by UvToolManager and SerenaToolManager
    // (services/uv_tool_manager.h, services/serena_tool_manager.h).
    QCoro::Task<QString> installOrUpdateUv();
    QCoro::Task<QString> uninstallUv(StepLog onStep);
    QCoro::Task<QString> installOrUpdateSerena();
    QCoro::Task<QString> uninstallSerena(StepLog onStep);
    // The managers over this service, for their finer routines.
    UvToolManager uvTools() const;
    SerenaToolManager serenaTools() const;

    // ------------------------------------ Serena project files and lifecycle tools
    // Carried out by SerenaProjectPreparation and the service's one
    // SerenaLifecycleExtensionService (services/serena_project_preparation.h,
    // services/serena_lifecycle_extension_service.h).
    QCoro::Task<QString> prepareSerenaProject(std::optional<QStringList> languages, QString projectName,
                                              QString projectPath, PrepareSerenaProjectOptions options = {});
    QCoro::Task<std::optional<QStringList>> readSerenaProjectLanguages(QString projectPath);
    QCoro::Task<QString> updateSerenaProjectLanguages(std::optional<QStringList> languages, QString projectName,
                                                      QString projectPath);
    // The lifecycle tools installed or confirmed when Serena is found; none
    // when it is not.
    QCoro::Task<std::optional<QString>> ensureSerenaLifecycleToolsIfInstalled();
    QCoro::Task<bool> isSerenaLifecycleRuntimeRefreshRequired();
    QCoro::Task<void> markSerenaLifecycleRuntimeRefreshed();
    const std::shared_ptr<SerenaLifecycleExtensionService> &serenaLifecycle() const { return _serenaLifecycle; }

    // ------------------------------------------------ outside commands (shared)
    // The first text trimmed when not empty, else the second trimmed when
    // not empty, else the fallback.
    static QString _useful(const QString &first, const QString &second, const QString &fallback);
    // The first piece of the text split at runs of CR and LF, trimmed.
    static QString _firstLine(const QString &text);
    // Runs a command to completion on the service's clock (argv only, no
    // shell), with the given options otherwise. Raises ProcessStartError,
    // TimeoutError or OutputLimitError; a command given up on is ended when
    // it only reads, else left running (see RunOptions).
    QCoro::Task<ProcessResult> _runCommand(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout, EnvironmentOverlay environment = {},
                                           RunOptions options = {}) const;
    // The options of a command that only reads: ended when given up on,
    // keeping at most the given bytes of each stream.
    static RunOptions _readingCommand(qint64 outputLimit = kDefaultOutputLimit);
    // What is kept of a version or a folder a command prints.
    static constexpr qint64 kShortAnswerLimit = 64 * 1024;
    // Four attempts, 200, 400, 600 and 800 ms apart; then FileSystemError
    // "Could not remove executable after stopping related processes.".
    QCoro::Task<void> _deleteFileWithRetries(QString file) const;

    // ------------------------------------------------- paths and managed places
    // Absolute, cleaned, trailing separators dropped; lower-cased where file
    // names ignore case (Windows).
    static QString _normalizedPath(const QString &path);
    // The same rule on a path that is already absolute, in either form.
    static QString normalizedPathText(QString absolutePath, bool windowsForm);
    // Whether path equals root or lies below it (both normalised).
    static bool isSameOrWithin(const QString &path, const QString &root);
    // A launcher below $UV_TOOL_BIN_DIR or <home>/.local/bin.
    static bool _isSafeUvToolLauncherPath(const QString &path);
    // The folders whose tunnel-client copies Vendrel owns: its own
    // installation folder (only when it holds the installation marker, never
    // a system folder), the data directory and $LOCALAPPDATA/Vendrel.
    QStringList _managedTunnelClientFolders() const;
    bool _isSafeTunnelClientRemovalPath(const QString &path) const;
    // Whether folder is Vendrel's own installation folder: it or its parent
    // holds the installation marker, and it is not a system program folder.
    static bool isVendrelInstallationFolder(const QString &folder);

    // ------------------------------------------------------------- probes
    QCoro::Task<ToolStatus> _probe(QString name, std::optional<QString> path) const;
    QCoro::Task<bool> _isCodexPluginInstalled() const;

    // ------------------------------------------------- versions and releases
    static QString _extractVersion(const QString &text);
    static bool _isVersionOlder(const QString &installed, const QString &latest);
    // GET of a JSON object with the release-document headers and time-outs.
    QCoro::Task<Json> _getJson(QUrl uri) const;
    QCoro::Task<QString> _latestGithubRelease(QString owner, QString repository) const;
    QCoro::Task<QString> _latestPypiVersion() const;
    // Never raises: a failed lookup becomes "Update check unavailable: ...".
    QCoro::Task<ToolStatus> _withUpdateInfo(QString key, ToolStatus status) const;
    static ToolStatus _preserveUpdateInfo(const ToolStatus &fresh, const std::optional<ToolStatus> &cached);
    QUrl gitHubApiUrl(const QString &path) const;
    QUrl pypiUrl(const QString &path) const;

    // ------------------------------------------------------------ status cache
    QString _statusCacheFile() const;
    QCoro::Task<void> _saveCachedStatus(EnvironmentStatus status) const;

    // -------------------------------------------------- tunnel-client releases
    // "arm64" or "amd64" for the machine this runs on.
    static QString _releaseArchitecture();
    // The same choice from a CPU name (QSysInfo) or from Windows'
    // PROCESSOR_ARCHITEW6432 and PROCESSOR_ARCHITECTURE values.
    static QString releaseArchitectureForCpu(const QString &cpuArchitecture);
    static QString releaseArchitectureForProcessorVariables(const QString &architew6432, const QString &architecture);
    // "linux-amd64" and the like.
    static QString _releaseBundle();
    // The first object entry named tunnel-client-v<version>-<bundle>.zip or
    // .tar.gz (ignoring case); none when no entry matches.
    static std::optional<TunnelClientAsset> selectTunnelClientAsset(const Json &assets, const QString &bundle);
    // One entry of a release's assets: its name, download address and the
    // SHA-256 digest of its "digest" field (empty unless well formed).
    static TunnelClientAsset releaseAssetOf(const Json &entry);
    // The digest for assetName in a checksum text ("<hex>  <name>" lines, or
    // a lone digest when acceptLoneDigest); empty when none is given.
    static QString digestFromChecksumText(const QByteArray &text, const QString &assetName, bool acceptLoneDigest);
    // The SHA-256 digest the release publishes for the asset: its own
    // "digest" field, else a "<asset>.sha256" or checksum-list asset of the
    // same release (downloaded into workFolder). Empty when there is none.
    QCoro::Task<QString> publishedDigest(Json assets, TunnelClientAsset asset, QString workFolder) const;
    static QString sha256OfFile(const QString &file);
    // GET into a file; HTTPS (loopback aside) for the address and every
    // redirect; a body larger than maximumBytes is refused.
    QCoro::Task<void> _downloadFile(QUrl address, QString file, qint64 maximumBytes, QString what = {}) const;
    // Unpacks a .zip or .tar.gz into folder. Only folders and regular files
    // are written; an entry that would land outside the folder (absolute,
    // "..") refuses the whole archive, and so does unpacking more than
    // maximumBytes in all; the refusal names the tool.
    static void _extractArchive(const QString &archive, const QString &folder, qint64 maximumBytes,
                                const QString &tool = QStringLiteral("tunnel-client"));
    // The limits above, as configured.
    qint64 maximumArchiveBytes() const { return _maximumArchiveBytes; }
    qint64 maximumExtractedBytes() const { return _maximumExtractedBytes; }
    // The first regular file named tunnel-client (any case) below folder.
    static std::optional<QString> _findTunnelClientBinary(const QString &folder);
    // The first regular file of that name (any case) below folder, links
    // not followed.
    static std::optional<QString> findRegularFileBelow(const QString &folder, const QString &fileName);
    // Writes source to a temporary file beside target, makes it executable
    // and renames it over target; the old file stays whole on any failure.
    static void replaceExecutableFile(const QString &source, const QString &target,
                                      const QString &tool = QStringLiteral("tunnel-client"));

private:
    std::shared_ptr<Clock> _clock;
    ExecutableResolver _resolver;
    std::shared_ptr<CredentialService> _credentials;
    AppPaths _paths;
    std::shared_ptr<SerenaLifecycleExtensionService> _serenaLifecycle;
    QString _executableDirectory;
    QString _gitHubApiBase;
    QString _pypiBase;
    qint64 _maximumArchiveBytes;
    qint64 _maximumExtractedBytes;
    std::shared_ptr<const ProcessInspector> _processes;
    // The descriptors of the tool locks the running operation holds: every
    // command it runs that changes something holds them too (see
    // _holdToolLock).
    std::shared_ptr<std::vector<int>> _heldToolLocks = std::make_shared<std::vector<int>>();

    class ToolLockHold;
    // Takes the lock of a tool's installs, updates and removals (a file in
    // the data folder) for one operation, and hands it to the commands the
    // operation runs, so that one left to finish, at its time-out or when
    // the application ends, still holds it. Raises StateError while another
    // holds it: "Another install, update or removal of <tool> is still
    // running. Try again once it has ended."
    QCoro::Task<std::shared_ptr<ToolLockHold>> _holdToolLock(QString tool, QString fileName);
};

} // namespace vendrel
