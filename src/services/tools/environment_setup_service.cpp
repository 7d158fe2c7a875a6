/*
 * Finds uv, Serena and tunnel-client, reports their state, and installs, updates or removes
 * tunnel-client. A scan resolves the three paths, runs each tool it found with --version, adds
 * release data from GitHub and PyPI or from the cached scan, and writes the result back to the
 * cache. An install runs in a fixed order: release document, asset choice, published digest,
 * download, hash check, unpacking, the caller's hook, replacement. In-place updates and removals
 * are confined to the managed folders, which one method lists for both. Install and removal throw
 * on failure, while probes and update checks turn errors into status text.
 */
#include "services/tools/environment_setup_service.h"

#include "services/processes/process_working_directory_policy.h"

#include "core/errors.h"
#include "core/http_get.h"
#include "core/storage/atomic_file.h"
#include "services/processes/command_output_text.h"
#include "services/settings/credential_service.h"
#include "utils/worker_thread.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <unistd.h>

namespace vendrel {

using namespace std::chrono_literals;

// The base class is built before the members, so the text is composed while path and reason are
// still whole; only then are they moved into their fields. With a reason the text reads "message
// (/tmp/x: reason)", without one "message (/tmp/x)".
FileSystemError::FileSystemError(const QString &message, QString path, QString reason)
    : std::runtime_error(
          (message + " (" + QDir::toNativeSeparators(path) + (reason.isEmpty() ? QString() : ": " + reason) + ")")
              .toStdString()),
      _path(std::move(path)), _reason(std::move(reason)) {}

namespace {

#ifdef Q_OS_WIN
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

// A version probe that hangs is given up after this time, so one stuck tool can delay a scan but
// not block it for good.
constexpr auto kProbeTimeout = 12s;
constexpr auto kCodexPluginUninstallTimeout = 90s;
// Upper bound on how many resolved copies one uninstall deletes. Each round removes one file and
// resolves again, so the bound also ends the loop if a copy keeps coming back.
constexpr int kRemovalRounds = 5;
// Tries for a single file; the pauses between them grow with the attempt number.
constexpr int kDeleteAttempts = 4;

const QString kNotDetected = QStringLiteral("Not detected");
// Replaces the raw error text when a Serena launcher in one of uv's tool folders fails its probe.
const QString kSerenaRepairText = QStringLiteral(
    "Serena is not runnable. Its uv-managed Python environment may be incomplete. Use Update Serena to stage a "
    "safe repair.");

QString tunnelClientFileName() { return ExecutableResolver::executableFileName(QStringLiteral("tunnel-client")); }

// The base of a replaceable address: the configured one, else the
// environment variable, else the built-in default; no trailing "/".
QString baseAddress(const QString &configured, const char *variable, const char *fallback) {
    QString base = configured.trimmed();
    // A value of blanks counts as not set, here and for the environment variable, so it falls
    // through to the next source.
    if (base.isEmpty()) {
        base = nonBlankEnvironment(variable).trimmed();
    }
    if (base.isEmpty()) {
        base = QString::fromLatin1(fallback);
    }
    // Callers append paths that start with "/", so trailing slashes must go: a base ending in
    // "/api//" becomes "/api", and "/api" plus "/repos" gives one slash between them.
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    return base;
}

// Takes exactly 64 hex digits in either case. Callers lower the case afterwards, because digests
// are compared as plain strings.
bool isSha256Hex(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return pattern.match(text).hasMatch();
}

// Leaves the update fields at their defaults; withUpdateFields fills them later, either from a
// release check or from the cached scan.
ToolStatus probeResult(const QString &name, bool installed, const QString &path, const QString &version,
                       const QString &message) {
    ToolStatusData data;
    data.name = name;
    data.installed = installed;
    data.path = path;
    data.version = version;
    data.message = message;
    return ToolStatus(std::move(data));
}

// Works on a copy of the data and builds a new ToolStatus, so the probe's own fields (name, path,
// version, message) carry over and the status passed in stays as it was.
ToolStatus withUpdateFields(const ToolStatus &status, const QString &latestVersion, bool updateAvailable,
                            const QString &updateMessage) {
    ToolStatusData data = status.data();
    data.latestVersion = latestVersion;
    data.updateAvailable = updateAvailable;
    data.updateMessage = updateMessage;
    return ToolStatus(std::move(data));
}

} // namespace

// Members are initialised in the order in which the class declares them, not in the order written
// here. _resolver must be declared before _paths, which moves the paths away, and _clock and
// _resolver before _serenaLifecycle, which takes both. Limits of zero or less fall back to
// kMaximumArchiveBytes, for the download as well as for the unpacked size. With no executable
// directory given, the application's own is used, which needs a live QCoreApplication.
EnvironmentSetupService::EnvironmentSetupService(std::shared_ptr<CredentialService> credentials, AppPaths paths,
                                                 EnvironmentSetupOptions options)
    : _clock(options.clock ? options.clock : Clock::system()), _resolver(paths, options.executableDirectory),
      _credentials(std::move(credentials)), _paths(std::move(paths)),
      _serenaLifecycle(std::make_shared<SerenaLifecycleExtensionService>(
          _resolver,
          options.lifecycleAssetPath.isEmpty() ? SerenaLifecycleExtensionService::defaultAssetPath()
                                               : options.lifecycleAssetPath,
          _clock)),
      _executableDirectory(options.executableDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                                 : options.executableDirectory),
      _gitHubApiBase(baseAddress(options.gitHubApiUrl, kGitHubApiUrlVariable, kDefaultGitHubApiUrl)),
      _pypiBase(baseAddress(options.pypiUrl, kPypiUrlVariable, kDefaultPypiUrl)),
      _maximumArchiveBytes(options.maximumArchiveBytes > 0 ? options.maximumArchiveBytes : kMaximumArchiveBytes),
      _maximumExtractedBytes(options.maximumExtractedBytes > 0 ? options.maximumExtractedBytes
                                                               : kMaximumArchiveBytes),
      _processes(options.processes ? std::move(options.processes) : ProcessInspector::system()) {}

// ===================================================== outside commands

QString EnvironmentSetupService::_useful(const QString &first, const QString &second, const QString &fallback) {
    return usefulText(first, second, fallback);
}

QString EnvironmentSetupService::_firstLine(const QString &text) { return firstLineOf(text); }

// The one place in this code that starts tools. It takes its arguments by value because a
// coroutine may still need them after the caller's temporaries are gone.
QCoro::Task<ProcessResult> EnvironmentSetupService::_runCommand(QString program, QStringList arguments,
                                                                std::chrono::milliseconds timeout,
                                                                EnvironmentOverlay environment,
                                                                RunOptions options) const {
    // Overwrites a clock the caller may have set, so commands get the same clock as the service's
    // own pauses and requests.
    options.clock = _clock;
    // Commands that may change something carry the descriptors of the held tool locks, added to
    // those already in the options. Commands marked as only reading go without them, so a probe
    // has no part in the locks.
    if (!options.onlyReads) {
        options.heldDescriptors.insert(options.heldDescriptors.end(), _heldToolLocks->begin(), _heldToolLocks->end());
    }
    co_return co_await runToCompletion(std::move(program), std::move(arguments), timeout, std::move(environment),
                                       std::move(options));
}

// Options for commands that change nothing, such as a version query: the output is limited, and
// the onlyReads mark makes _runCommand leave out the lock descriptors. Do not use it for a command
// that writes.
RunOptions EnvironmentSetupService::_readingCommand(qint64 outputLimit) {
    RunOptions options;
    options.outputLimit = outputLimit;
    options.onlyReads = true;
    return options;
}

// Returns once the file is gone and throws FileSystemError with the last system error if it still
// stands after the final attempt.
QCoro::Task<void> EnvironmentSetupService::_deleteFileWithRetries(QString file) const {
    // unlink wants the name in the file system's encoding, which encodeName gives. The bytes are
    // kept in a local so that the pointer stays valid across the suspensions below.
    const QByteArray encoded = QFile::encodeName(file);
    QString lastError;
    for (int attempt = 0; attempt < kDeleteAttempts; ++attempt) {
        if (::unlink(encoded.constData()) == 0) {
            co_return;
        }
        // errno is copied at once, because later calls may overwrite it.
        const int error = errno;
        // A file that is already gone counts as removed, so repeating a removal, or losing a race
        // against another remover, is no error.
        if (error == ENOENT) {
            co_return;
        }
        lastError = systemErrorText(error);
        // The pauses are 200, 400, 600 and 800 ms, two seconds in all before the error is thrown.
        // They run on the service's clock and suspend the coroutine instead of blocking the
        // thread.
        co_await _clock->sleep(std::chrono::milliseconds((attempt + 1) * 200));
    }
    throw FileSystemError(QStringLiteral("Could not remove executable after stopping related processes."), file,
                          lastError);
}

// ============================================== paths and managed places

QString EnvironmentSetupService::normalizedPathText(QString path, bool windowsForm) {
    if (windowsForm) {
        path = path.toLower();
    } else {
        path = QDir::cleanPath(path);
    }
    // Stops at one character, so the root "/" is kept instead of turning into an empty text.
    while (path.size() > 1 && (path.endsWith(u'/') || path.endsWith(u'\\'))) {
        path.chop(1);
    }
    return path;
}

QString EnvironmentSetupService::_normalizedPath(const QString &path) {
    // Made absolute lexically: ".." is folded away, so a path cannot climb
    // out of a folder it seems to lie in.
    return normalizedPathText(QDir::cleanPath(QDir::current().absoluteFilePath(path)), kWindowsPaths);
}

// Compares text only and does not resolve links. The separator is added before the prefix test so
// that a sibling with a longer name does not match: with the root "/opt/app", "/opt/app/bin" is
// inside and "/opt/application" is not.
bool EnvironmentSetupService::isSameOrWithin(const QString &path, const QString &root) {
    const QString normalPath = _normalizedPath(path);
    const QString normalRoot = _normalizedPath(root);
    const QChar separator = kWindowsPaths ? u'\\' : u'/';
    return normalPath == normalRoot || normalPath.startsWith(normalRoot + separator);
}

// True for a path below UV_TOOL_BIN_DIR or below .local/bin in the home folder; the folder itself
// does not count. With neither root available the answer is false. _probe uses it to decide
// whether a failing Serena gets the repair text.
bool EnvironmentSetupService::_isSafeUvToolLauncherPath(const QString &path) {
    const QString normalPath = _normalizedPath(path);
    const QChar separator = kWindowsPaths ? u'\\' : u'/';
    QStringList roots;
    const QString toolBin = nonBlankEnvironment("UV_TOOL_BIN_DIR");
    if (!toolBin.isEmpty()) {
        roots.append(toolBin);
    }
    if (const auto home = configuredHomeDirectory()) {
        roots.append(QDir(*home).filePath(QStringLiteral(".local/bin")));
    }
    for (const QString &root : roots) {
        if (normalPath.startsWith(_normalizedPath(root) + separator)) {
            return true;
        }
    }
    return false;
}

bool EnvironmentSetupService::isVendrelInstallationFolder(const QString &folder) {
    return ProcessWorkingDirectoryPolicy::isInstallationFolder(folder);
}

// These folders decide where an update may overwrite in place and where an uninstall may delete,
// so adding one widens both. The program's own folder is listed only if it is recognised as an
// installation folder; otherwise a tunnel-client lying beside the program is treated as somebody
// else's.
QStringList EnvironmentSetupService::_managedTunnelClientFolders() const {
    QStringList folders;
    if (isVendrelInstallationFolder(_executableDirectory)) {
        folders.append(_executableDirectory);
    }
    folders.append(_paths.rootPath());
    // LOCALAPPDATA is a Windows variable; where it is unset or blank, this entry is left out.
    const QString localAppData = nonBlankEnvironment("LOCALAPPDATA");
    if (!localAppData.isEmpty()) {
        folders.append(QDir(localAppData).filePath(QStringLiteral("Vendrel")));
    }
    return folders;
}

// Gate for deleting and for overwriting in place: the path must lie in one of the managed folders,
// at any depth.
bool EnvironmentSetupService::_isSafeTunnelClientRemovalPath(const QString &path) const {
    // An empty path would otherwise be made absolute and stand for the current directory, which
    // may well lie inside a managed folder.
    if (path.trimmed().isEmpty()) {
        return false;
    }
    for (const QString &folder : _managedTunnelClientFolders()) {
        if (isSameOrWithin(path, folder)) {
            return true;
        }
    }
    return false;
}

// ================================================================ probes

QCoro::Task<ToolStatus> EnvironmentSetupService::_probe(QString name, std::optional<QString> path) const {
    if (!path || path->trimmed().isEmpty() || !QFileInfo(*path).isFile()) {
        co_return probeResult(name, false, QString(), kNotDetected,
                              QStringLiteral("Not installed or not found on PATH."));
    }
    // Only changes the wording of a failure. A launcher in a uv folder can exist while the Python
    // environment behind it is broken, and then the repair hint helps more than the raw error.
    const bool serenaLauncher = name == QLatin1String("Serena") && _isSafeUvToolLauncherPath(*path);
    std::optional<ProcessResult> result;
    QString failure;
    try {
        const QStringList arguments{QStringLiteral("--version")};
        result = co_await _runCommand(*path, arguments, kProbeTimeout, EnvironmentOverlay(),
                                      _readingCommand(kShortAnswerLimit));
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    // The command gave no result, because it could not be started or run to its end. The path is
    // still reported so that the user can see which file was tried.
    if (!result) {
        co_return probeResult(name, false, *path, kNotDetected, serenaLauncher ? kSerenaRepairText : failure);
    }
    const QString out = result->standardOutput.trimmed();
    // Standard output wins; standard error is used when a tool prints its version there and
    // nothing on standard output.
    const QString output = out.isEmpty() ? result->standardError.trimmed() : out;
    // "Detected" stands in for a tool that succeeds silently. It holds no version number, so
    // _isVersionOlder answers false for it and no update is offered.
    const QString version = output.isEmpty() ? QStringLiteral("Detected") : _firstLine(output);
    if (result->succeeded()) {
        co_return probeResult(name, true, *path, version, QStringLiteral("Ready"));
    }
    if (serenaLauncher) {
        co_return probeResult(name, false, *path, kNotDetected, kSerenaRepairText);
    }
    // The tool ran but failed. Path and first output line are kept for display, yet installed is
    // false, so _withUpdateInfo will not offer an update for it.
    co_return probeResult(name, false, *path, version, output.isEmpty() ? QStringLiteral("Probe failed") : output);
}

// Looks for a folder named "tunnel-mcp", in any case, at any depth below .codex/plugins in the
// home folder. No home folder or no plugins folder means not installed.
QCoro::Task<bool> EnvironmentSetupService::_isCodexPluginInstalled() const {
    const auto home = configuredHomeDirectory();
    if (!home) {
        co_return false;
    }
    const QString plugins = QDir(*home).filePath(QStringLiteral(".codex/plugins"));
    if (!QFileInfo(plugins).isDir()) {
        co_return false;
    }
    // Links are neither followed nor counted.
    QDirIterator it(plugins, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.fileName().toLower() == QLatin1String("tunnel-mcp") && entry.isDir() && !entry.isSymLink()) {
            co_return true;
        }
    }
    co_return false;
}

// =================================================== versions and releases

QString EnvironmentSetupService::_extractVersion(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral("(\\d+\\.\\d+\\.\\d+(?:[-+][0-9A-Za-z.-]+)?)"));
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

namespace {

struct VersionParts {
    qint64 numbers[3] = {0, 0, 0};
    bool preRelease = false;
};

VersionParts versionParts(const QString &version) {
    VersionParts parts;
    // Build data after "+" goes first, because it may itself hold a hyphen: "1.4.0+a-b" must not
    // pass for a pre-release.
    const QString beforeBuild = version.section(u'+', 0, 0);
    parts.preRelease = beforeBuild.contains(u'-');
    const QStringList pieces = beforeBuild.section(u'-', 0, 0).split(u'.');
    for (int i = 0; i < 3 && i < pieces.size(); ++i) {
        bool ok = false;
        // A part that is not a number, or is too large for 64 bits, counts as 0.
        const qint64 value = pieces[i].toLongLong(&ok, 10);
        parts.numbers[i] = ok ? value : 0;
    }
    return parts;
}

} // namespace

// Compares the numbers from left to right as integers, so "1.9.0" is older than "1.10.0", which a
// text comparison would get wrong. If either side holds no version the answer is false, so an
// unknown version never leads to an update offer.
bool EnvironmentSetupService::_isVersionOlder(const QString &installed, const QString &latest) {
    const QString a = _extractVersion(installed);
    const QString b = _extractVersion(latest);
    if (a.isEmpty() || b.isEmpty()) {
        return false;
    }
    const VersionParts left = versionParts(a);
    const VersionParts right = versionParts(b);
    for (int i = 0; i < 3; ++i) {
        if (left.numbers[i] != right.numbers[i]) {
            return left.numbers[i] < right.numbers[i];
        }
    }
    // With equal numbers a pre-release is older than the final release: "1.4.0-rc.1" is older than
    // "1.4.0". Two pre-releases of the same numbers are not ordered, so "rc.1" against "rc.2"
    // gives false.
    return left.preRelease && !right.preRelease;
}

// The path must start with "/", because baseAddress has removed the slash from the end of the
// base.
QUrl EnvironmentSetupService::gitHubApiUrl(const QString &path) const { return QUrl(_gitHubApiBase + path); }

QUrl EnvironmentSetupService::pypiUrl(const QString &path) const { return QUrl(_pypiBase + path); }

// Fetches a document and returns it only if the status is 2xx, the bytes are valid UTF-8 and the
// top level is a JSON object. Anything else throws, so callers can look up members without
// checking the type again.
QCoro::Task<Json> EnvironmentSetupService::_getJson(QUrl uri) const {
    HttpGetOptions options;
    options.clock = _clock;
    options.headers = {{QByteArrayLiteral("user-agent"), QByteArrayLiteral("Vendrel")},
                       {QByteArrayLiteral("accept"), QByteArrayLiteral("application/json")}};
    options.timeouts = HttpTimeouts{3s, 4s, 5s, 5s};
    options.maximumBodyBytes = kMaximumReleaseDocumentBytes;
    const HttpResponse response = co_await httpGet(uri, std::move(options));
    if (response.status < 200 || response.status > 299) {
        throw HttpStatusError("HTTP " + QString::number(response.status) + " while checking " + uri.host(),
                              response.status, uri);
    }
    // A document of a few MiB takes longer to check and decode than the
    // event loop may wait: it is read on a worker thread.
    auto read = [body = response.body]() {
        // The lambda owns its copy of the body, so the worker thread shares nothing with this
        // coroutine. Exceptions for bad text are thrown in there and are meant to surface at the
        // await below.
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(body);
        if (decoder.hasError()) {
            throw JsonFormatError(QStringLiteral("The update metadata is not valid UTF-8."));
        }
        return parseJson(text);
    };
    Json document = co_await onWorkerThread(std::move(read));
    if (!document.is_object()) {
        throw JsonFormatError(QStringLiteral("Unexpected update metadata response."));
    }
    co_return document;
}

QCoro::Task<QString> EnvironmentSetupService::_latestGithubRelease(QString owner, QString repository) const {
    const Json document = co_await _getJson(gitHubApiUrl("/repos/" + owner + "/" + repository + "/releases/latest"));
    co_return jsonMemberText(document, "tag_name").trimmed();
}

QCoro::Task<QString> EnvironmentSetupService::_latestPypiVersion() const {
    const QUrl address = pypiUrl(QStringLiteral("/pypi/serena-agent/json"));
    const Json document = co_await _getJson(address);
    const Json *info = jsonMember(document, "info");
    if (info == nullptr || !info->is_object()) {
        // An empty version is not an error here; _withUpdateInfo reports it as "Latest version
        // unavailable."
        co_return QString();
    }
    co_return jsonMemberText(*info, "version").trimmed();
}

// Adds the newest release to a status without letting an error out: a failed request becomes the
// update message and leaves the probe's result intact. An unknown key makes no request and ends as
// "Latest version unavailable."
QCoro::Task<ToolStatus> EnvironmentSetupService::_withUpdateInfo(QString key, ToolStatus status) const {
    QString failure;
    try {
        QString raw;
        if (key == QLatin1String("uv")) {
            const QString owner = QStringLiteral("astral-sh");
            const QString repository = QStringLiteral("uv");
            raw = co_await _latestGithubRelease(owner, repository);
        } else if (key == QLatin1String("serena")) {
            raw = co_await _latestPypiVersion();
        } else if (key == QLatin1String("tunnel-client")) {
            const QString owner = QStringLiteral("openai");
            const QString repository = QStringLiteral("tunnel-client");
            raw = co_await _latestGithubRelease(owner, repository);
        }
        const QString latest = _extractVersion(raw);
        // Needs an installed tool, a readable latest version and an older installed one. With "uv
        // 1.4.0" installed and the tag "1.5.0", this is true; a broken tool gets the "Latest
        // stable" message instead.
        const bool available = status.installed() && !latest.isEmpty() && _isVersionOlder(status.version(), latest);
        QString message;
        if (available) {
            message = "Update available: " + latest;
        } else if (!latest.isEmpty()) {
            message = "Latest stable: " + latest;
        } else {
            message = QStringLiteral("Latest version unavailable.");
        }
        co_return withUpdateFields(status, latest, available, message);
    } catch (const std::exception &error) {
        failure = errorText(error);
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    // A failed check never claims an update, but keeps the latest version that the status already
    // held.
    co_return withUpdateFields(status, status.latestVersion(), false, "Update check unavailable: " + failure);
}

// Takes path, version and state from the fresh probe and the three update fields from the cached
// one. Without a cached scan the fresh status is returned unchanged.
ToolStatus EnvironmentSetupService::_preserveUpdateInfo(const ToolStatus &fresh,
                                                        const std::optional<ToolStatus> &cached) {
    if (!cached) {
        return fresh;
    }
    return withUpdateFields(fresh, cached->latestVersion(), cached->updateAvailable(), cached->updateMessage());
}

// ================================================================== scan

QCoro::Task<EnvironmentStatus> EnvironmentSetupService::scan(ScanOptions options) {
    const std::optional<QString> uvPath = co_await _resolver.resolveUv();
    const std::optional<QString> serenaPath = co_await _resolver.resolveSerena();
    const std::optional<QString> tunnelClientPath = co_await _resolver.resolveTunnelClient();

    // Tasks start at once; awaiting them one after another lets all four run
    // together. The probes never raise, so the credential list goes last.
    auto uvProbe = _probe(QStringLiteral("uv"), uvPath);
    auto serenaProbe = _probe(QStringLiteral("Serena"), serenaPath);
    auto tunnelClientProbe = _probe(QStringLiteral("tunnel-client"), tunnelClientPath);
    auto credentialList = _credentials->list();
    ToolStatus uv = co_await std::move(uvProbe);
    ToolStatus serena = co_await std::move(serenaProbe);
    ToolStatus tunnelClient = co_await std::move(tunnelClientProbe);
    const auto credentials = co_await std::move(credentialList);
    // Asked only after a successful probe, since a failed one already carries its own message.
    if (serena.installed()) {
        // Ready only when a new project can use it: provisioning takes
        // Serena from uv's tool environment, so a Serena found elsewhere
        // asks to be installed there.
        const std::shared_ptr<SerenaLifecycleExtensionService> lifecycle = _serenaLifecycle;
        // The local shared pointer keeps the lifecycle service alive while this coroutine is
        // suspended.
        const std::optional<QString> problem = co_await lifecycle->toolEnvironmentProblem();
        if (problem) {
            // Path and version stay visible while installed turns false. The update step below can
            // then still name the latest version, but it will not offer an update.
            serena = probeResult(QStringLiteral("Serena"), false, serena.path(), serena.version(),
                                 *problem + QStringLiteral(" Install Serena to use it for new projects."));
        }
    }

    // As with the probes, the three requests are started first and awaited afterwards, so the wait
    // is about that of the slowest one and not the sum.
    if (options.checkUpdates) {
        auto uvUpdate = _withUpdateInfo(QStringLiteral("uv"), uv);
        auto serenaUpdate = _withUpdateInfo(QStringLiteral("serena"), serena);
        auto tunnelClientUpdate = _withUpdateInfo(QStringLiteral("tunnel-client"), tunnelClient);
        uv = co_await std::move(uvUpdate);
        serena = co_await std::move(serenaUpdate);
        tunnelClient = co_await std::move(tunnelClientUpdate);
    } else {
        // Must be read before _saveCachedStatus overwrites the file. Otherwise a scan without an
        // update check would wipe out what the last check had found.
        const std::optional<EnvironmentStatus> cached = loadCachedStatusSync();
        uv = _preserveUpdateInfo(uv, cached ? std::optional<ToolStatus>(cached->uv()) : std::nullopt);
        serena = _preserveUpdateInfo(serena, cached ? std::optional<ToolStatus>(cached->serena()) : std::nullopt);
        tunnelClient = _preserveUpdateInfo(
            tunnelClient, cached ? std::optional<ToolStatus>(cached->tunnelClient()) : std::nullopt);
    }

    const bool codexPlugin = co_await _isCodexPluginInstalled();

    EnvironmentStatusData data;
    data.uv = uv;
    data.serena = serena;
    data.tunnelClient = tunnelClient;
    data.codexPluginInstalled = codexPlugin;
    data.runtimeCredentialCount = static_cast<int>(credentials.size());
    data.message = QString();
    EnvironmentStatus status(std::move(data));
    // Awaited, so the attempt to write the cache is over before the caller sees the result.
    co_await _saveCachedStatus(status);
    co_return status;
}

// ========================================================== status cache

QString EnvironmentSetupService::_statusCacheFile() const {
    return _paths.filePath(QStringLiteral("environment-status.json"));
}

QCoro::Task<void> EnvironmentSetupService::_saveCachedStatus(EnvironmentStatus status) const {
    try {
        co_await _paths.ensureCreated();
        writeStateFileAtomically(_statusCacheFile(), dumpJson(status.toJson()), QStringLiteral("The last tool scan"));
    } catch (...) {
        // The scan's result stands without its cache.
    }
}

// A missing, unreadable or malformed cache gives none, so callers need to handle only one case and
// a damaged file cannot stop a scan.
std::optional<EnvironmentStatus> EnvironmentSetupService::loadCachedStatusSync() const {
    try {
        const std::optional<Json> document = readJsonObjectRecoveringTemporary(_statusCacheFile());
        if (!document) {
            return std::nullopt;
        }
        return EnvironmentStatus::fromJson(*document);
    } catch (...) {
        return std::nullopt;
    }
}

// ================================================= tunnel-client releases

QString EnvironmentSetupService::releaseArchitectureForCpu(const QString &cpuArchitecture) {
    const QString cpu = cpuArchitecture.toLower();
    return cpu.contains(QLatin1String("arm64")) || cpu.contains(QLatin1String("aarch64")) ? QStringLiteral("arm64")
                                                                                         : QStringLiteral("amd64");
}

// A 32-bit process on 64-bit Windows sees its own architecture in PROCESSOR_ARCHITECTURE and the
// machine's in PROCESSOR_ARCHITEW6432. Joining both finds ARM64 in either: "ARM64" with "x86"
// gives "arm64", an empty text with "AMD64" gives "amd64".
QString EnvironmentSetupService::releaseArchitectureForProcessorVariables(const QString &architew6432,
                                                                          const QString &architecture) {
    const QString text = (architew6432 + " " + architecture).toLower();
    return text.contains(QLatin1String("arm64")) ? QStringLiteral("arm64") : QStringLiteral("amd64");
}

QString EnvironmentSetupService::_releaseArchitecture() {
#ifdef Q_OS_WIN
    return releaseArchitectureForProcessorVariables(qEnvironmentVariable("PROCESSOR_ARCHITEW6432"),
                                                    qEnvironmentVariable("PROCESSOR_ARCHITECTURE"));
#else
    return releaseArchitectureForCpu(QSysInfo::currentCpuArchitecture());
#endif
}

QString EnvironmentSetupService::_releaseBundle() {
#ifdef Q_OS_WIN
    const QString os = QStringLiteral("windows");
#else
    const QString os = QStringLiteral("linux");
#endif
    return os + "-" + _releaseArchitecture();
}

// Returns the first asset in list order whose name fits, ignoring case. For "linux-amd64",
// "tunnel-client-v1.4.0-linux-amd64.tar.gz" is taken, while the same name with ".sha256" added is
// not, because the archive ending must come last. Entries that are not objects are passed over.
std::optional<TunnelClientAsset> EnvironmentSetupService::selectTunnelClientAsset(const Json &assets,
                                                                                   const QString &bundle) {
    if (!assets.is_array()) {
        return std::nullopt;
    }
    const QString ending = ("-" + bundle).toLower();
    for (const Json &entry : assets) {
        if (!entry.is_object()) {
            continue;
        }
        const QString name = jsonMemberText(entry, "name");
        const QString lower = name.toLower();
        if (!lower.startsWith(QLatin1String("tunnel-client-v")) ||
            !(lower.endsWith(ending + ".zip") || lower.endsWith(ending + ".tar.gz"))) {
            continue;
        }
        return releaseAssetOf(entry);
    }
    return std::nullopt;
}

TunnelClientAsset EnvironmentSetupService::releaseAssetOf(const Json &entry) {
    TunnelClientAsset asset;
    asset.name = jsonMemberText(entry, "name");
    asset.downloadUrl = jsonMemberText(entry, "browser_download_url").trimmed();
    if (const auto digest = jsonString(entry, "digest")) {
        const QString text = digest->trimmed();
        // The prefix "sha256:" is seven characters long, hence mid(7). Another algorithm or a
        // malformed digest leaves sha256 empty, which sends publishedDigest on to the checksum
        // files.
        if (text.startsWith(QLatin1String("sha256:"), Qt::CaseInsensitive) && isSha256Hex(text.mid(7))) {
            asset.sha256 = text.mid(7).toLower();
        }
    }
    return asset;
}

// Searches a checksum file for the line of one asset and returns its digest in lower case, or an
// empty text. Lines that do not start with a SHA-256 digest, such as headings, are skipped. The
// name is compared without its folder and ignoring case, so "dist/Tool.zip" matches "tool.zip".
QString EnvironmentSetupService::digestFromChecksumText(const QByteArray &text, const QString &assetName,
                                                        bool acceptLoneDigest) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QString content = QString::fromUtf8(text);
    for (const QString &rawLine : content.split(QRegularExpression(QStringLiteral("[\\r\\n]+")))) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        const QStringList fields = line.split(blanks, Qt::SkipEmptyParts);
        const QString digest = fields.value(0);
        if (!isSha256Hex(digest)) {
            continue;
        }
        // A digest without a name says nothing about the file it belongs to. It counts only when
        // the checksum file itself is dedicated to the asset.
        if (fields.size() == 1) {
            if (acceptLoneDigest) {
                return digest.toLower();
            }
            continue;
        }
        // "<hex>  name" or "<hex> *name" (binary mode), maybe with a folder.
        QString name = line.mid(line.indexOf(fields.value(1))).trimmed();
        if (name.startsWith(u'*')) {
            name.remove(0, 1);
        }
        name = name.section(u'/', -1);
        if (name.compare(assetName, Qt::CaseInsensitive) == 0) {
            return digest.toLower();
        }
    }
    return QString();
}

// Sources in order of preference: the digest in the asset's own entry, a file named after the
// asset with ".sha256" added, then the first general checksum list. An empty result means that
// none was found, and the installer then refuses to go on. A failed download of the chosen file
// throws instead.
QCoro::Task<QString> EnvironmentSetupService::publishedDigest(Json assets, TunnelClientAsset asset,
                                                              QString workFolder) const {
    if (!asset.sha256.isEmpty()) {
        co_return asset.sha256;
    }
    const QString own = (asset.name + ".sha256").toLower();
    std::optional<std::pair<QString, bool>> source; // address, holds a lone digest
    for (const Json &entry : assets) {
        if (!entry.is_object()) {
            continue;
        }
        const QString name = jsonMemberText(entry, "name").toLower();
        const QString url = jsonMemberText(entry, "browser_download_url").trimmed();
        if (url.isEmpty()) {
            continue;
        }
        if (name == own) {
            // The asset's own file replaces a list found earlier, and the search ends. The flag is
            // true because such a file may hold nothing but the digest.
            source = std::make_pair(url, true);
            break;
        }
        const bool checksumList = name.contains(QLatin1String("checksums")) ||
                                  name.startsWith(QLatin1String("sha256sums"));
        // The first list is kept but the loop goes on, since the asset's own file may still
        // follow.
        if (checksumList && !source) {
            source = std::make_pair(url, false);
        }
    }
    if (!source) {
        co_return QString();
    }
    const QString file = QDir(workFolder).filePath(QStringLiteral("checksums.txt"));
    const QString what = "the checksums of " + asset.name;
    co_await _downloadFile(QUrl(source->first), file, kMaximumChecksumFileBytes, what);
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        co_return QString();
    }
    // Parses at most 1 MiB (1 << 20 bytes) of the file. The flag found above decides whether a
    // lone digest is accepted.
    co_return digestFromChecksumText(input.read(1 << 20), asset.name, source->second);
}

QString EnvironmentSetupService::sha256OfFile(const QString &file) {
    QFile input(file);
    if (!input.open(QIODevice::ReadOnly)) {
        throw FileSystemError(QStringLiteral("Cannot read the downloaded archive."), file, input.errorString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hashes straight from the open file, so a large archive does not have to fit into memory at
    // once.
    if (!hash.addData(&input)) {
        throw FileSystemError(QStringLiteral("Cannot read the downloaded archive."), file, input.errorString());
    }
    // toHex gives lower case, the same as the digests from releaseAssetOf and
    // digestFromChecksumText, so the installer can compare with plain inequality.
    return QString::fromLatin1(hash.result().toHex());
}

// The body goes to the given file instead of memory, with maximumBytes as the limit. A status
// outside 2xx throws, so callers do not go on to use that file. An empty "what" names
// tunnel-client in the error.
QCoro::Task<void> EnvironmentSetupService::_downloadFile(QUrl address, QString file, qint64 maximumBytes,
                                                        QString what) const {
    HttpGetOptions options;
    options.clock = _clock;
    options.headers = {{QByteArrayLiteral("user-agent"), QByteArrayLiteral("Vendrel")}};
    options.timeouts = HttpTimeouts{5s, 6s, 10s, 180s};
    options.bodyFile = file;
    options.maximumBodyBytes = maximumBytes;
    const HttpResponse response = co_await httpGet(address, std::move(options));
    if (response.status < 200 || response.status > 299) {
        throw HttpStatusError("HTTP " + QString::number(response.status) + " while downloading " +
                                  (what.isEmpty() ? QStringLiteral("tunnel-client") : what),
                              response.status, address);
    }
}

namespace {

// Frees the libarchive handle when the scope ends, which matters because refuseArchive leaves the
// extraction by throwing. Do not copy it: two owners would free the same handle.
struct ArchiveReader {
    archive *handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};

QString archiveError(archive *handle) {
    const char *text = archive_error_string(handle);
    return text == nullptr ? QStringLiteral("unknown error") : QString::fromLocal8Bit(text);
}

[[noreturn]] void refuseArchive(const QString &tool, const QString &reason) {
    throw StateError("Could not extract " + tool + " release: " + reason);
}

// The entry's path relative to the extraction folder, or none when it would
// land outside it.
std::optional<QString> safeRelativePath(const QString &name) {
    QString path = name;
    // Backslashes are turned first, so that the checks below also see "..\x" and "\x" as paths.
    path.replace(u'\\', u'/');
    // Refuses absolute names and names with a drive letter, such as "C:/x" or "C:x".
    if (path.isEmpty() || path.startsWith(u'/') || (path.size() > 1 && path[1] == u':')) {
        return std::nullopt;
    }
    QStringList kept;
    for (const QString &piece : path.split(u'/', Qt::SkipEmptyParts)) {
        // Refused even if the path would stay inside, as in "a/../b"; nothing is folded. "./a//b"
        // on the other hand becomes "a/b".
        if (piece == QLatin1String("..")) {
            return std::nullopt;
        }
        if (piece != QLatin1String(".")) {
            kept.append(piece);
        }
    }
    // A name such as "./" stands for the extraction folder itself. It is not refused; the empty
    // text tells the caller to skip the entry.
    if (kept.isEmpty()) {
        return QString();
    }
    return kept.join(u'/');
}

} // namespace

// Unpacks regular files and folders and throws on the first problem, leaving what was already
// written, so the target should be a work folder that the caller discards. Modes stored in the
// archive are not applied; the executable bits are set later by replaceExecutableFile.
void EnvironmentSetupService::_extractArchive(const QString &archivePath, const QString &folder,
                                              qint64 maximumBytes, const QString &tool) {
    ArchiveReader reader;
    // Only these formats are enabled, so another kind of archive ends in an error instead of being
    // unpacked by some other reader.
    archive_read_support_format_zip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    archive_read_support_filter_gzip(reader.handle);
    const QByteArray encoded = QFile::encodeName(archivePath);
    if (archive_read_open_filename(reader.handle, encoded.constData(), 64 * 1024) != ARCHIVE_OK) {
        refuseArchive(tool, archiveError(reader.handle));
    }
    const QDir root(folder);
    qint64 written = 0; // counted as unpacked, whatever the entries claim
    archive_entry *entry = nullptr;
    while (true) {
        const int next = archive_read_next_header(reader.handle, &entry);
        if (next == ARCHIVE_EOF) {
            break;
        }
        // A warning still leaves a usable entry, so extraction goes on; other results end it.
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
            refuseArchive(tool, archiveError(reader.handle));
        }
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const QString name = utf8 != nullptr ? QString::fromUtf8(utf8)
                                             : QFile::decodeName(QByteArray(archive_entry_pathname(entry)));
        const std::optional<QString> relative = safeRelativePath(name);
        // One entry with a bad path refuses the whole archive; it is not merely skipped.
        if (!relative) {
            refuseArchive(tool, "the entry " + name + " would land outside its folder.");
        }
        const mode_t type = archive_entry_filetype(entry);
        if (relative->isEmpty() || (type != AE_IFREG && type != AE_IFDIR) ||
            archive_entry_hardlink(entry) != nullptr) {
            // Links, devices and the like are never written.
            archive_read_data_skip(reader.handle);
            continue;
        }
        const QString target = root.filePath(*relative);
        if (type == AE_IFDIR) {
            if (!QDir().mkpath(target)) {
                refuseArchive(tool, "cannot create the folder " + *relative + ".");
            }
            continue;
        }
        // Archives need not list a folder before the files in it, so the parent folder is created
        // here as well.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
            refuseArchive(tool, "cannot create the folder for " + *relative + ".");
        }
        QFile output(target);
        // The link test comes before open, because opening would follow a link and truncate the
        // file it points to.
        if (QFileInfo(target).isSymLink() || !output.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            refuseArchive(tool, "cannot write " + *relative + ".");
        }
        char buffer[64 * 1024];
        while (true) {
            const la_ssize_t read = archive_read_data(reader.handle, buffer, sizeof buffer);
            if (read == 0) {
                break;
            }
            if (read < 0) {
                refuseArchive(tool, archiveError(reader.handle));
            }
            written += read;
            // The count runs across all entries and is tested before the write, so no more than
            // maximumBytes reach the disk. With a limit of 100, chunks of 60 and 50 bytes stop at
            // the second one, at 110.
            if (written > maximumBytes) {
                refuseArchive(tool, "it unpacks to more than " + byteSizeText(maximumBytes) + ".");
            }
            if (output.write(buffer, read) != read) {
                refuseArchive(tool, "cannot write " + *relative + ": " + output.errorString());
            }
        }
        output.close();
    }
}

std::optional<QString> EnvironmentSetupService::_findTunnelClientBinary(const QString &folder) {
    return findRegularFileBelow(folder, tunnelClientFileName());
}

// Returns the first match in the iterator's order, which is not sorted, so with several files of
// that name the choice is open. Links are left out, so the result is a real file that lies in the
// folder tree.
std::optional<QString> EnvironmentSetupService::findRegularFileBelow(const QString &folder, const QString &fileName) {
    const QString wanted = fileName.toLower();
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (entry.isFile() && !entry.isSymLink() && entry.fileName().toLower() == wanted) {
            return entry.absoluteFilePath();
        }
    }
    return std::nullopt;
}

void EnvironmentSetupService::replaceExecutableFile(const QString &source, const QString &target,
                                                    const QString &tool) {
    // These bits make up mode 0755: the owner may read, write and run the file, others may read
    // and run it.
    const QFileDevice::Permissions executable = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther;
    try {
        copyFileAtomically(source, target, executable);
    } catch (const std::runtime_error &error) {
        // Wraps the cause so that callers get one error type naming the target and the tool; the
        // original text becomes the reason.
        throw FileSystemError("Could not install the " + tool + " executable.", target,
                              QString::fromUtf8(error.what()));
    }
}

// ========================================================= tunnel-client

QCoro::Task<QString> EnvironmentSetupService::installManagedTunnelClientFrom(QString path) {
    if (path.trimmed().isEmpty() || !QFileInfo(path).isFile()) {
        throw StateError(QStringLiteral("Select a valid tunnel-client executable first."));
    }
    co_await _paths.ensureCreated();
    const QString bin = _paths.filePath(QStringLiteral("bin"));
    if (!QDir().mkpath(bin)) {
        throw FileSystemError(QStringLiteral("Cannot create the folder for tunnel-client."), bin);
    }
    const QString target = QDir(bin).filePath(tunnelClientFileName());
    replaceExecutableFile(path, target);
    co_return target;
}

// Everything that can fail because of the network or the archive happens in a work folder first.
// Up to the hook, the installed executable is untouched, so a failed update leaves the old one in
// place.
QCoro::Task<QString> EnvironmentSetupService::installOrUpdateTunnelClient(BeforeReplace beforeReplace) {
    const QUrl releaseAddress = gitHubApiUrl(QStringLiteral("/repos/openai/tunnel-client/releases/latest"));
    const Json release = co_await _getJson(releaseAddress);
    const QString version = _extractVersion(jsonMemberText(release, "tag_name"));
    const QString bundle = _releaseBundle();
    const Json *assets = jsonMember(release, "assets");
    if (assets == nullptr || !assets->is_array()) {
        throw StateError(QStringLiteral("The tunnel-client release does not contain downloadable assets."));
    }
    const std::optional<TunnelClientAsset> asset = selectTunnelClientAsset(*assets, bundle);
    if (!asset) {
        throw StateError("No tunnel-client release asset matches the primary " + bundle +
                         " bundle. Use Install / Replace to select a binary manually.");
    }
    if (asset->downloadUrl.isEmpty()) {
        throw StateError(QStringLiteral("The tunnel-client release asset has no download URL."));
    }
    // Resolved before the download; the same path later decides between replacing in place and
    // installing a managed copy.
    const std::optional<QString> current = co_await _resolver.resolveTunnelClient();

    // The work area goes away with this object, on every path.
    QTemporaryDir work(QDir::tempPath() + "/mcp-tunnel-client-XXXXXX");
    if (!work.isValid()) {
        throw FileSystemError(QStringLiteral("Cannot create a work folder for the tunnel-client download."),
                              QDir::tempPath(), work.errorString());
    }
    const QString extracted = work.filePath(QStringLiteral("extracted"));
    if (!QDir().mkpath(extracted)) {
        throw FileSystemError(QStringLiteral("Cannot create a work folder for the tunnel-client download."),
                              extracted);
    }

    const QString expected = co_await publishedDigest(*assets, *asset, work.path());
    // Without a published digest nothing is downloaded or installed, since there would be nothing
    // to compare the archive with.
    if (expected.isEmpty()) {
        throw StateError("The tunnel-client release publishes no SHA-256 digest for " + asset->name +
                         ", so it was not installed.");
    }
    // selectTunnelClientAsset admits only these two endings, so what is not ".tar.gz" is a ".zip".
    const QString suffix =
        asset->name.toLower().endsWith(QLatin1String(".tar.gz")) ? QStringLiteral(".tar.gz") : QStringLiteral(".zip");
    const QString archive = work.filePath("tunnel-client" + suffix);
    co_await _downloadFile(QUrl(asset->downloadUrl), archive, _maximumArchiveBytes);
    // The comparison must stay ahead of the extraction, so that only bytes matching the published
    // digest reach the archive reader.
    if (sha256OfFile(archive) != expected) {
        throw StateError("The downloaded " + asset->name +
                         " does not match the SHA-256 digest that its release publishes, so it was not installed.");
    }
    _extractArchive(archive, extracted, _maximumExtractedBytes);
    const std::optional<QString> binary = _findTunnelClientBinary(extracted);
    if (!binary) {
        throw StateError(QStringLiteral("Downloaded tunnel-client archive did not contain the expected executable."));
    }

    // Runs as late as possible, with the new executable ready, so the caller need not prepare for
    // a replacement that never comes. If the hook throws, nothing has been replaced.
    if (beforeReplace) {
        co_await beforeReplace();
    }

    QString installed;
    // A copy in a managed folder is overwritten where it lies, so the path that was resolved stays
    // valid. A copy elsewhere is left alone, and the new one goes to the managed folder.
    if (current && !current->trimmed().isEmpty() && _isSafeTunnelClientRemovalPath(*current)) {
        replaceExecutableFile(*binary, *current);
        installed = *current;
    } else {
        installed = co_await installManagedTunnelClientFrom(*binary);
    }
    if (version.isEmpty()) {
        co_return "Installed latest tunnel-client: " + installed;
    }
    co_return "Installed tunnel-client " + version + ": " + installed;
}

// Removes the resolved copies that lie in managed folders and throws if some tunnel-client can
// still be found afterwards. If none is found at the start, that is reported as success.
QCoro::Task<QString> EnvironmentSetupService::uninstallTunnelClient(StepLog onStep) {
    // Lets the code below log without asking each time whether the caller passed a log.
    const auto step = [&onStep](const QString &text) {
        if (onStep) {
            onStep(text);
        }
    };
    std::optional<QString> resolved = co_await _resolver.resolveTunnelClient();
    if (!resolved) {
        step(QStringLiteral("tunnel-client was already uninstalled."));
        co_return QStringLiteral("tunnel-client is already uninstalled.");
    }
    // Checked before anything is changed, so a copy installed by other means also keeps its Codex
    // plugin.
    if (!_isSafeTunnelClientRemovalPath(*resolved)) {
        throw StateError("tunnel-client was detected at " + *resolved +
                         ", which is outside the app/user-managed locations. It was not deleted automatically. "
                         "Remove that binary using the method that originally installed it.");
    }
    step("Resolved app/user-managed tunnel-client at " + *resolved + ".");

    QString note;
    // The plugin is removed by the tunnel-client binary itself, so this has to come before the
    // deletion.
    if (co_await _isCodexPluginInstalled()) {
        step(QStringLiteral("Detected Codex tunnel plugin; removing it before the binary."));
        std::optional<ProcessResult> result;
        try {
            const QStringList arguments{QStringLiteral("codex"), QStringLiteral("plugin"), QStringLiteral("uninstall")};
            result = co_await _runCommand(*resolved, arguments, kCodexPluginUninstallTimeout);
        } catch (const std::exception &) {
            // An empty result marks a command that could not be run or did not finish. This does
            // not stop the uninstall; it only changes the log and the closing note.
            result.reset();
        }
        if (!result) {
            step(QStringLiteral(
                "Codex tunnel plugin uninstall could not complete; continuing with the managed binary removal."));
            // The notes begin with a blank because they are appended directly to a finished
            // sentence. They are used only after the removal loop has ended, so a deletion that
            // throws does not report the binary as removed.
            note = QStringLiteral(
                " Codex tunnel plugin uninstall could not be completed; the tunnel-client binary was still removed.");
        } else if (result->succeeded()) {
            step(QStringLiteral("Codex tunnel plugin removed successfully."));
            note = QStringLiteral(" Codex tunnel plugin was removed first.");
        } else {
            step(QStringLiteral(
                "Codex tunnel plugin uninstall reported an error; continuing with the managed binary removal."));
            note = QStringLiteral(
                " Codex tunnel plugin uninstall reported an error; the tunnel-client binary was still removed.");
        }
    } else {
        step(QStringLiteral("No Codex tunnel plugin was installed."));
    }

    // Deleting one copy can uncover another further along the search. With two managed copies, the
    // first round removes one and finds the other, the second removes that and finds none, and the
    // loop ends. The path is checked again each round, so a copy outside the managed folders ends
    // the loop undeleted.
    for (int round = 0; round < kRemovalRounds && resolved && _isSafeTunnelClientRemovalPath(*resolved); ++round) {
        co_await _deleteFileWithRetries(*resolved);
        step("Removed managed tunnel-client binary: " + *resolved);
        resolved = co_await _resolver.resolveTunnelClient();
    }

    // Success depends on what can be found now, not on the deletions having worked. A remaining
    // copy is named in the error, along with the note on the plugin, so the user knows which steps
    // did take place.
    const std::optional<QString> remaining = co_await _resolver.resolveTunnelClient();
    if (remaining) {
        throw StateError("Removed the app/user-managed tunnel-client binary, but another installation is still "
                         "available at " +
                         *remaining + ". Remove that external copy with its original installation method." + note);
    }
    step(QStringLiteral("Verified that tunnel-client is no longer available to the manager."));
    step(QStringLiteral("Profiles, runtime state, and API keys were kept."));
    QString message = QStringLiteral("Uninstalled tunnel-client.");
    if (!note.trimmed().isEmpty()) {
        message += note;
    }
    co_return message + " Profiles, runtime state, and API keys were kept.";
}

} // namespace vendrel
