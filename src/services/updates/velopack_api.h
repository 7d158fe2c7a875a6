#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

namespace vendrel {

// The functions of the Velopack update library that the update service
// calls, looked up by name in the opened library. The library is never
// unloaded: a running update manager may still hold threads inside it.
struct VelopackApi {
    using ProgressCallback = void (*)(void *userData, std::size_t progress);

    bool (*newUpdateManager)(const char *feedUrl, void *options, void *locator, void **outManager) = nullptr;
    std::int8_t (*checkForUpdates)(void *manager, void **outUpdateInfo) = nullptr;
    bool (*downloadUpdates)(void *manager, void *updateInfo, ProgressCallback progress, void *userData) = nullptr;
    bool (*updatePendingRestart)(void *manager, void **outAsset) = nullptr;
    bool (*waitExitThenApplyUpdates)(void *manager, void *asset, bool silent, bool restart, char **restartArgs,
                                     std::size_t restartArgCount) = nullptr;
    void (*freeUpdateManager)(void *manager) = nullptr;
    void (*freeUpdateInfo)(void *updateInfo) = nullptr;
    void (*freeAsset)(void *asset) = nullptr;
    void (*appRun)(void *userData) = nullptr;
    void (*appSetAutoApplyOnStartup)(bool autoApply) = nullptr;
    std::size_t (*getLastError)(char *buffer, std::size_t length) = nullptr;

    // Opens the library and looks up all eleven functions. Raises
    // std::runtime_error naming what failed.
    static VelopackApi load(const QString &libraryPath);

    // The library's last error text. Read within the buffer even when the
    // library fills it without a terminating NUL.
    QString lastError() const;
};

// The parts of the library's native records that are read: the update
// info's first field points to the target release's asset, the asset's
// second field to its version text.
struct VelopackUpdateInfoHead {
    void *targetAsset;
};

struct VelopackAssetHead {
    const char *packageId;
    const char *version;
};

} // namespace vendrel
