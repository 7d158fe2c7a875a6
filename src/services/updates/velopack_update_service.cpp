/*
 * Checks a feed for updates, downloads one and hands it over for installation, all through the
 * Velopack library. Each public coroutine first weighs the feed and library path, then runs a
 * blocking worker on a new thread and awaits its map. A worker loads the library, opens a
 * ManagerSession and turns every outcome, exceptions included, into that map, which fromWorkerMap
 * reads back on the awaiting side. Nothing is handed from one operation to the next, so download
 * repeats the check and apply asks a new manager what is pending.
 */
#include "services/updates/velopack_update_service.h"

#include "core/http_get.h"
#include "services/updates/velopack_api.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QThread>
#include <QUrl>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#ifndef VENDREL_UPDATE_URL
#define VENDREL_UPDATE_URL ""
#endif
#ifndef VENDREL_UPDATE_DEFAULT_URL
#define VENDREL_UPDATE_DEFAULT_URL "https://updates.vendrel.app/releases/linux"
#endif

namespace vendrel {

namespace {

const QString feedNotConfiguredText = QStringLiteral("Update feed is not configured.");
const QString libraryNotBundledText = QStringLiteral("Velopack native library is not bundled in this build.");
const QString managerUnavailableText = QStringLiteral("Velopack manager unavailable.");
const QString metadataEmptyText = QStringLiteral("Update metadata is empty.");

// Result codes of vpkc_check_for_updates besides 0 (an update is available)
// that mean "nothing to do" rather than a failure.
constexpr std::int8_t noUpdateAvailable = 1;
// Both codes give a result with available false and no error, which sets them apart from the codes
// that fetch lastError.
constexpr std::int8_t remoteIsEmpty = 2;

// All three keys are present in the map; a missing version or error is stored as an invalid
// QVariant, which optionalText turns back into nullopt.
QVariantMap workerMap(bool available, const std::optional<QString> &version, const std::optional<QString> &error) {
    QVariantMap map;
    map.insert(QStringLiteral("available"), available);
    map.insert(QStringLiteral("version"), version ? QVariant(*version) : QVariant());
    map.insert(QStringLiteral("error"), error ? QVariant(*error) : QVariant());
    return map;
}

std::optional<QString> optionalText(const QVariant &value) {
    // In Qt 6 a QVariant holding an empty QString is not null. A failure for which the library
    // gives no text therefore still counts as an error and is not mistaken for "nothing to do".
    if (!value.isValid() || value.isNull()) {
        return std::nullopt;
    }
    return value.toString();
}

// Rethrows the exception to recover its type, so the pointer must not be null; the callers here
// pass std::current_exception() from inside a catch block.
QString failureText(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// One update manager for one feed, with the update info or the asset it was
// handed; everything obtained is freed when the session ends, on every path.
class ManagerSession {
public:
    explicit ManagerSession(const VelopackApi &api) : _api(api) {}
    // A copy would hold the same native pointers, and both destructors would free them.
    ManagerSession(const ManagerSession &) = delete;
    ManagerSession &operator=(const ManagerSession &) = delete;
    // The update info and the asset go before the manager they were obtained through. The null
    // tests matter because a session may end at any step, with only some of the pointers set.
    ~ManagerSession() {
        if (updateInfo) {
            _api.freeUpdateInfo(updateInfo);
        }
        if (asset) {
            _api.freeAsset(asset);
        }
        if (manager) {
            _api.freeUpdateManager(manager);
        }
    }

    // False when the library refused to make a manager.
    bool create(const QString &feedUrl) {
        const QByteArray nativeFeedUrl = feedUrl.toUtf8();
        return _api.newUpdateManager(nativeFeedUrl.constData(), nullptr, nullptr, &manager);
    }

    // The library writes these three through their addresses. Each slot is meant to be filled
    // once: a second call into it would overwrite the first pointer, which would then never be
    // freed.
    void *manager = nullptr;
    void *updateInfo = nullptr;
    void *asset = nullptr;

private:
    // Only a reference, so the function table must outlive the session. The workers declare the
    // table first, and it is therefore destroyed last.
    const VelopackApi &_api;
};

// Follows two pointers through the native records, which works only while the Head structs match
// the library's layout. A null at any step gives no version. The text is copied into a QString, so
// it stays valid after the session has freed the record.
std::optional<QString> targetVersion(void *updateInfo) {
    if (!updateInfo) {
        return std::nullopt;
    }
    const auto *info = static_cast<const VelopackUpdateInfoHead *>(updateInfo);
    if (!info->targetAsset) {
        return std::nullopt;
    }
    const auto *asset = static_cast<const VelopackAssetHead *>(info->targetAsset);
    return VelopackUpdateService::_utf8(asset->version, VelopackUpdateService::kMaximumVersionBytes, "version name");
}

// Runs work on a thread of its own; the future gets its map, or a map with
// the failure's text should the work raise.
template <typename Work>
QFuture<QVariantMap> runOnWorkerThread(Work work) {
    // The thread's lambda is const, and through the shared pointer it can still call the promise's
    // non-const members.
    auto promise = std::make_shared<QPromise<QVariantMap>>();
    QFuture<QVariantMap> future = promise->future();
    promise->start();
    QThread *thread = QThread::create([promise, work = std::move(work)]() {
        QVariantMap result;
        // An exception leaving a thread function would end the program. The three workers catch
        // their own, so this covers work that does not.
        try {
            result = work();
        } catch (...) {
            result = workerMap(false, std::nullopt, failureText(std::current_exception()));
        }
        promise->addResult(result);
        // Finishing is what wakes the awaiting coroutine, so the result has to be added first.
        promise->finish();
    });
    thread->setObjectName(QStringLiteral("velopack-worker"));
    // The QThread object belongs to the thread that created it, so the deletion runs in that
    // thread's event loop after the work is done. Nothing joins the thread, and dropping the
    // future does not stop it.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    return future;
}

} // namespace

VelopackCheckResult VelopackCheckResult::feedNotConfigured() { return {false, std::nullopt, feedNotConfiguredText}; }

VelopackCheckResult VelopackCheckResult::libraryNotBundled() { return {false, std::nullopt, libraryNotBundledText}; }

VelopackCheckResult VelopackCheckResult::fromWorkerMap(const QVariantMap &map) {
    const QVariant available = map.value(QStringLiteral("available"));
    VelopackCheckResult result;
    // The type is tested as well because toBool() converts: an integer 1 or the text "true" would
    // otherwise pass as available.
    result.available = available.typeId() == QMetaType::Bool && available.toBool();
    result.version = optionalText(map.value(QStringLiteral("version")));
    result.error = optionalText(map.value(QStringLiteral("error")));
    return result;
}

VelopackUpdateService::VelopackUpdateService(QString feedUrl, QString libraryPath)
    : _feedUrl(std::move(feedUrl)), _libraryFile(std::move(libraryPath)) {}

QString VelopackUpdateService::configuredFeedUrlFrom(const QString &buildValue, const QString &environmentValue,
                                                     const QString &builtInDefault) {
    // A value made up only of blanks counts as unset and falls through to the next. If all three
    // are blank the result is empty, which _refusal reports as a feed that is not configured.
    if (!buildValue.trimmed().isEmpty()) {
        return buildValue.trimmed();
    }
    if (!environmentValue.trimmed().isEmpty()) {
        return environmentValue.trimmed();
    }
    return builtInDefault.trimmed();
}

QString VelopackUpdateService::configuredFeedUrl() {
    // The macro is fixed when the program is compiled, the environment variable of the same name
    // is read on each call. Both macros must expand to string literals, as QStringLiteral accepts
    // nothing else.
    return configuredFeedUrlFrom(QStringLiteral(VENDREL_UPDATE_URL), qEnvironmentVariable("VENDREL_UPDATE_URL"),
                                 QStringLiteral(VENDREL_UPDATE_DEFAULT_URL));
}

QString VelopackUpdateService::libraryFileName() {
#if defined(__aarch64__) || defined(_M_ARM64)
    return QStringLiteral("velopack_libc_linux_arm64_gnu.so");
#else
    return QStringLiteral("velopack_libc_linux_x64_gnu.so");
#endif
}

QString VelopackUpdateService::_libraryPath() {
    // applicationDirPath resolves the executable's links (/proc/self/exe).
    return QCoreApplication::applicationDirPath() + u'/' + libraryFileName();
}

// Looks only at the default path. An object constructed with another path answers for that one
// through libraryAvailable().
bool VelopackUpdateService::nativeLibraryAvailable() { return QFileInfo(_libraryPath()).isFile(); }

bool VelopackUpdateService::libraryAvailable() const { return QFileInfo(_libraryFile).isFile(); }

std::optional<QString> VelopackUpdateService::_utf8(const char *text, qsizetype maximumBytes, const char *what) {
    if (!text) {
        return std::nullopt;
    }
    // One byte past the limit is enough to tell "fits" from "too long". With a limit of 256, a
    // text of 256 bytes gives 256 and is accepted; one of 257 or of 5000 gives 257 and raises.
    const std::size_t length = qstrnlen(text, static_cast<std::size_t>(maximumBytes) + 1);
    if (length > static_cast<std::size_t>(maximumBytes)) {
        throw std::runtime_error(QStringLiteral("The update feed offers a %1 longer than %2 bytes, so it was not read.")
                                     .arg(QLatin1String(what))
                                     .arg(maximumBytes)
                                     .toStdString());
    }
    return QString::fromUtf8(text, static_cast<qsizetype>(length));
}

bool VelopackUpdateService::bootstrap(const QString &libraryPath) {
    if (!QFileInfo(libraryPath).isFile()) {
        return false;
    }
    try {
        const VelopackApi api = VelopackApi::load(libraryPath);
        // Has to come before appRun, which does the start-up work this setting governs. A
        // downloaded update is thus left for prepareApplyAndRestart.
        api.appSetAutoApplyOnStartup(false);
        api.appRun(nullptr);
        return true;
    } catch (...) {
        // A library that will not load or lacks a function must not keep the program from
        // starting, so the reason is dropped.
        return false;
    }
}

// Gives the reason an operation must not start, or nullopt when it may. The order decides which
// reason is reported: a missing feed first, then a missing library, then the form of the address.
std::optional<VelopackCheckResult> VelopackUpdateService::_refusal() const {
    if (_feedUrl.isEmpty()) {
        return VelopackCheckResult::feedNotConfigured();
    }
    if (!libraryAvailable()) {
        return VelopackCheckResult::libraryNotBundled();
    }
    // The library downloads and installs what the feed offers, so only an
    // https:// feed reaches it (http:// only on loopback); any other scheme
    // (ftp://, file://) or a bare folder is refused. The library reads web
    // addresses with a parser of its own, so one is only passed on when it
    // is written plainly: no backslash, no user name and its host as a
    // standard parser writes it.
    if (!isAllowedTransferAddress(_feedUrl)) {
        // The scheme only picks the message. An https feed refused for its user name is told about
        // plain writing, while an ftp feed is told that https is required.
        const bool https = QUrl(_feedUrl).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        return VelopackCheckResult{false, std::nullopt,
                                   https ? QStringLiteral("Update feed must be an https:// address written plainly, "
                                                          "with no user name or backslash.")
                                         : QStringLiteral("Update feed must be an https:// address.")};
    }
    return std::nullopt;
}

QVariantMap VelopackUpdateService::_checkWorker(const QString &feedUrl, const QString &libraryPath) {
    try {
        const VelopackApi api = VelopackApi::load(libraryPath);
        ManagerSession session(api);
        if (!session.create(feedUrl)) {
            return workerMap(false, std::nullopt, api.lastError());
        }
        if (!session.manager) {
            return workerMap(false, std::nullopt, managerUnavailableText);
        }
        // The info goes straight into the session, so it is freed on each return below, whatever
        // the code.
        const std::int8_t code = api.checkForUpdates(session.manager, &session.updateInfo);
        if (code == 0) {
            // The version may be absent although an update is available, namely when the info
            // names no asset or the asset has no version text. An overlong version raises and
            // turns the whole check into a failure.
            return workerMap(true, targetVersion(session.updateInfo), std::nullopt);
        }
        if (code == noUpdateAvailable || code == remoteIsEmpty) {
            return workerMap(false, std::nullopt, std::nullopt);
        }
        // The text is fetched while the session is still open: the return value is built before
        // the destructor makes its freeing calls into the library.
        return workerMap(false, std::nullopt, api.lastError());
    } catch (...) {
        return workerMap(false, std::nullopt, failureText(std::current_exception()));
    }
}

QVariantMap VelopackUpdateService::_downloadWorker(const QString &feedUrl, const QString &libraryPath) {
    try {
        const VelopackApi api = VelopackApi::load(libraryPath);
        ManagerSession session(api);
        if (!session.create(feedUrl)) {
            return workerMap(false, std::nullopt, api.lastError());
        }
        if (!session.manager) {
            return workerMap(false, std::nullopt, managerUnavailableText);
        }
        // The check is made again because no update info survives an earlier checkForUpdates. What
        // gets downloaded is what the feed offers now, which may be newer than the version shown
        // before.
        const std::int8_t code = api.checkForUpdates(session.manager, &session.updateInfo);
        if (code == noUpdateAvailable || code == remoteIsEmpty) {
            return workerMap(false, std::nullopt, std::nullopt);
        }
        if (code != 0) {
            return workerMap(false, std::nullopt, api.lastError());
        }
        // The check can report an update without its info, but the download call needs the record
        // itself.
        if (!session.updateInfo) {
            return workerMap(false, std::nullopt, metadataEmptyText);
        }
        // Read before the download, so a version name over the limit raises before anything is
        // fetched.
        const std::optional<QString> version = targetVersion(session.updateInfo);
        if (api.downloadUpdates(session.manager, session.updateInfo, nullptr, nullptr)) {
            return workerMap(true, version, std::nullopt);
        }
        // The update was found but not fetched, so available is true alongside an error. Callers
        // have to look at error before they take available to mean the download is there.
        return workerMap(true, version, api.lastError());
    } catch (...) {
        return workerMap(false, std::nullopt, failureText(std::current_exception()));
    }
}

QCoro::Task<VelopackCheckResult> VelopackUpdateService::checkForUpdates() const {
    if (const std::optional<VelopackCheckResult> refusal = _refusal()) {
        co_return *refusal;
    }
    const QString feedUrl = _feedUrl;
    const QString libraryPath = _libraryFile;
    // The lambda captures copies of the two strings and not this, and nothing after the await
    // reads a member. The service object may therefore go away while the worker runs.
    QFuture<QVariantMap> future = runOnWorkerThread([feedUrl, libraryPath]() { return _checkWorker(feedUrl, libraryPath); });
    const QVariantMap map = co_await future;
    co_return VelopackCheckResult::fromWorkerMap(map);
}

QCoro::Task<VelopackCheckResult> VelopackUpdateService::downloadAvailableUpdate() const {
    if (const std::optional<VelopackCheckResult> refusal = _refusal()) {
        co_return *refusal;
    }
    const QString feedUrl = _feedUrl;
    const QString libraryPath = _libraryFile;
    QFuture<QVariantMap> future =
        runOnWorkerThread([feedUrl, libraryPath]() { return _downloadWorker(feedUrl, libraryPath); });
    const QVariantMap map = co_await future;
    co_return VelopackCheckResult::fromWorkerMap(map);
}

QVariantMap VelopackUpdateService::_applyWorker(const QString &feedUrl, const QString &libraryPath) {
    // "available" is whether the library took the update over; "error" a
    // failure to be raised on the caller's side.
    const auto refused = [](const QString &text) { return workerMap(false, std::nullopt, text); };
    try {
        const VelopackApi api = VelopackApi::load(libraryPath);
        ManagerSession session(api);
        if (!session.create(feedUrl)) {
            return refused(api.lastError());
        }
        if (!session.manager) {
            // Unlike in the other two workers, a missing manager carries no error here, so the
            // caller gets false and not an exception.
            return workerMap(false, std::nullopt, std::nullopt);
        }
        // Either answer, false or a null asset, is taken as "nothing pending" and reported without
        // an error.
        if (!api.updatePendingRestart(session.manager, &session.asset) || !session.asset) {
            return workerMap(false, std::nullopt, std::nullopt);
        }
        // The two flags ask for a silent install and a restart; the null pointer and the zero
        // count mean that no arguments are passed to the restarted program.
        if (api.waitExitThenApplyUpdates(session.manager, session.asset, true, true, nullptr, 0)) {
            return workerMap(true, std::nullopt, std::nullopt);
        }
        return refused(api.lastError());
    } catch (...) {
        return refused(failureText(std::current_exception()));
    }
}

QCoro::Task<bool> VelopackUpdateService::prepareApplyAndRestart() const {
    // These two cases are tested ahead of _refusal because here they mean "updates are off" and
    // give false. What is left for _refusal to raise is the form of the address.
    if (_feedUrl.isEmpty() || !libraryAvailable()) {
        co_return false;
    }
    if (const std::optional<VelopackCheckResult> refusal = _refusal()) {
        throw std::runtime_error(refusal->error.value_or(QString()).toStdString());
    }
    const QString feedUrl = _feedUrl;
    const QString libraryPath = _libraryFile;
    QFuture<QVariantMap> future =
        runOnWorkerThread([feedUrl, libraryPath]() { return _applyWorker(feedUrl, libraryPath); });
    const QVariantMap map = co_await future;
    const VelopackCheckResult result = VelopackCheckResult::fromWorkerMap(map);
    // The worker's failure crosses the thread as text in the map and becomes an exception only
    // here, on the awaiting side. An error with empty text raises too.
    if (result.error) {
        throw std::runtime_error(result.error->toStdString());
    }
    co_return result.available;
}

} // namespace vendrel
