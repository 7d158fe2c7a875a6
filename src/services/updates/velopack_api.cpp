/*
 * Opens the Velopack shared library at run time and fills a table of function pointers from it, so
 * the program needs no link-time dependency on it. Loading is all or nothing: a library that
 * cannot be opened, or lacks one of the names, raises before a table is returned. Callers can
 * therefore use the pointers of a loaded table without testing them for null.
 */
#include "services/updates/velopack_api.h"

#include <QByteArray>
#include <QLibrary>

#include <stdexcept>

namespace vendrel {

namespace {

constexpr std::size_t lastErrorBufferBytes = 4096;

template <typename F>
void resolve(QLibrary &library, const char *name, F &slot) {
    // F is deduced from the field being filled, so the cast gives the signature declared there.
    // Only the name is looked up; nothing compares that signature with the library's.
    QFunctionPointer function = library.resolve(name);
    if (!function) {
        throw std::runtime_error(QStringLiteral("The Velopack native library has no function %1.")
                                     .arg(QLatin1String(name))
                                     .toStdString());
    }
    slot = reinterpret_cast<F>(function);
}

} // namespace

VelopackApi VelopackApi::load(const QString &libraryPath) {
    // Never unloaded: the object is dropped, the library stays mapped.
    QLibrary library(libraryPath);
    if (!library.load()) {
        throw std::runtime_error(
            ("The Velopack native library could not be loaded: " + library.errorString()).toStdString());
    }
    VelopackApi api;
    resolve(library, "vpkc_new_update_manager", api.newUpdateManager);
    resolve(library, "vpkc_check_for_updates", api.checkForUpdates);
    resolve(library, "vpkc_download_updates", api.downloadUpdates);
    resolve(library, "vpkc_update_pending_restart", api.updatePendingRestart);
    resolve(library, "vpkc_wait_exit_then_apply_updates", api.waitExitThenApplyUpdates);
    resolve(library, "vpkc_free_update_manager", api.freeUpdateManager);
    resolve(library, "vpkc_free_update_info", api.freeUpdateInfo);
    resolve(library, "vpkc_free_asset", api.freeAsset);
    resolve(library, "vpkc_app_run", api.appRun);
    resolve(library, "vpkc_app_set_auto_apply_on_startup", api.appSetAutoApplyOnStartup);
    resolve(library, "vpkc_get_last_error", api.getLastError);
    return api;
}

QString VelopackApi::lastError() const {
    // The buffer starts out zeroed, so if the library writes nothing the result is an empty text.
    QByteArray buffer(static_cast<qsizetype>(lastErrorBufferBytes), '\0');
    getLastError(buffer.data(), lastErrorBufferBytes);
    // The library's answer is its text's full length, which may exceed the
    // buffer; only what lies inside the buffer, up to the first NUL, is read.
    const std::size_t length = qstrnlen(buffer.constData(), lastErrorBufferBytes);
    return QString::fromUtf8(buffer.constData(), static_cast<qsizetype>(length));
}

} // namespace vendrel
