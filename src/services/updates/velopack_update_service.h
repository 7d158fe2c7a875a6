#pragma once

#include <QString>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// What a check or a download came to. `available` means an update was found
// (and, after a download, fetched); `error` says why the operation failed.
// A download that fails after finding an update keeps its version.
struct VelopackCheckResult {
    bool available = false;
    std::optional<QString> version;
    std::optional<QString> error;

    static VelopackCheckResult feedNotConfigured();
    static VelopackCheckResult libraryNotBundled();
    // The map a worker hands back: "available" (only the boolean true counts),
    // "version" and "error" (text, or absent/null for none).
    static VelopackCheckResult fromWorkerMap(const QVariantMap &map);

    bool operator==(const VelopackCheckResult &) const = default;
};

// The program's own updates through the Velopack update library, loaded at run
// time from beside the executable. No state is kept between calls: each
// operation loads the library, makes an update manager of its own for the
// feed and frees everything before it returns. The check and the download
// run on a worker thread of their own and never raise.
class VelopackUpdateService {
public:
    // An empty feed address disables updates. The library path defaults to
    // the file beside the running executable.
    explicit VelopackUpdateService(QString feedUrl, QString libraryPath = _libraryPath());

    const QString &feedUrl() const { return _feedUrl; }
    const QString &libraryPath() const { return _libraryFile; }

    // The feed address: the value fixed at build time, then VENDREL_UPDATE_URL
    // from the environment, then the built-in default; each trimmed, the
    // first that is not blank wins.
    static QString configuredFeedUrl();
    static QString configuredFeedUrlFrom(const QString &buildValue, const QString &environmentValue,
                                         const QString &builtInDefault);

    // velopack_libc_linux_x64_gnu.so (…_arm64_gnu.so on arm64).
    static QString libraryFileName();
    // That file in the folder of the running executable's resolved path.
    static QString _libraryPath();
    static bool nativeLibraryAvailable();
    bool libraryAvailable() const;

    // The start-up hook, run before anything else: lets the library finish an
    // install or update step it was started for. True when the hook ran;
    // false (never a failure) without the library or when anything fails.
    static bool bootstrap(const QString &libraryPath = _libraryPath());

    QCoro::Task<VelopackCheckResult> checkForUpdates() const;
    QCoro::Task<VelopackCheckResult> downloadAvailableUpdate() const;

    // Hands the downloaded update to the library, which applies it once this
    // program has exited and then starts it again: true means the caller
    // must exit. False when nothing is pending (or updates are off). Raises
    // with the library's text when the manager cannot be made or the
    // hand-over fails, with the load failure when the library is unusable,
    // and with the refusal of a feed that is not https. The library's calls
    // run on a worker thread of their own, as the check's and download's do.
    QCoro::Task<bool> prepareApplyAndRestart() const;

    // The blocking halves of the check, the download and the hand-over, for
    // a worker thread.
    static QVariantMap _checkWorker(const QString &feedUrl, const QString &libraryPath);
    static QVariantMap _downloadWorker(const QString &feedUrl, const QString &libraryPath);
    static QVariantMap _applyWorker(const QString &feedUrl, const QString &libraryPath);

    // A version name is a few dozen bytes; the library's text past this is
    // not read.
    static constexpr qsizetype kMaximumVersionBytes = 256;

    // The text at a native UTF-8 pointer; none for a null pointer. Raises
    // std::runtime_error when the text is longer than maximumBytes, having
    // looked at no more than maximumBytes + 1 of its bytes.
    static std::optional<QString> _utf8(const char *text, qsizetype maximumBytes, const char *what);

private:
    std::optional<VelopackCheckResult> _refusal() const;

    QString _feedUrl;
    QString _libraryFile;
};

} // namespace vendrel
