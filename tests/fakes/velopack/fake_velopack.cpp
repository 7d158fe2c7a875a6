// A stand-in for the Velopack update library: the same eleven C functions,
// each driven by environment variables read at the moment it is called, and
// each writing what it was given to a call log so tests can check the order
// of the calls and that every handle handed out was freed exactly once.
//
// Environment (all optional):
//   VPK_FAKE_LOG          file the call log is appended to
//   VPK_FAKE_NEW_MANAGER  ok (default) | fail | null (succeeds, null handle)
//   VPK_FAKE_CHECK        result code of vpkc_check_for_updates (default 0)
//   VPK_FAKE_UPDATE_INFO  full (default) | null | no-asset | no-version
//   VPK_FAKE_VERSION      version of the offered release (default 2.0.0)
//   VPK_FAKE_DOWNLOAD     ok (default) | fail
//   VPK_FAKE_PENDING      none (default) | ok | null (succeeds, null asset)
//   VPK_FAKE_APPLY        ok (default) | fail
//   VPK_FAKE_LAST_ERROR   text of vpkc_get_last_error
//   VPK_FAKE_LAST_ERROR_UNTERMINATED=1  fill the whole buffer, no NUL
//   VPK_FAKE_CHECK_GATE   a file: vpkc_check_for_updates answers only once it
//                         exists (a test holds the answer until it has looked)
//   VPK_FAKE_APPLY_GATE   the same for vpkc_wait_exit_then_apply_updates
//
// Log lines: "call <function> <key=value>...", "alloc <kind> <pointer>",
// "free <kind> <pointer>" and "bad-free <kind> <pointer>" for a pointer that
// was never handed out or was freed before.

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <time.h>

#define VPK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct FakeAsset {
    char *packageId;
    char *version;
    char *type;
};

struct FakeUpdateInfo {
    FakeAsset *targetFullRelease;
    int isDowngrade;
};

struct FakeManager {
    std::string feedUrl;
};

std::mutex &logMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<void *> &liveHandles() {
    static std::set<void *> handles;
    return handles;
}

std::string env(const char *name, const char *fallback) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string(fallback);
}

void writeLog(const char *format, ...) {
    std::lock_guard<std::mutex> lock(logMutex());
    const char *path = std::getenv("VPK_FAKE_LOG");
    if (!path || !*path) {
        return;
    }
    FILE *file = std::fopen(path, "a");
    if (!file) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
    std::fputc('\n', file);
    std::fclose(file);
}

unsigned long threadId() { return static_cast<unsigned long>(pthread_self()); }

void *remember(const char *kind, void *handle) {
    {
        std::lock_guard<std::mutex> lock(logMutex());
        liveHandles().insert(handle);
    }
    writeLog("alloc %s %p", kind, handle);
    return handle;
}

bool forget(const char *kind, void *handle) {
    bool known;
    {
        std::lock_guard<std::mutex> lock(logMutex());
        known = liveHandles().erase(handle) == 1;
    }
    writeLog("%s %s %p", known ? "free" : "bad-free", kind, handle);
    return known;
}

char *copyText(const std::string &text) {
    char *copy = static_cast<char *>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

FakeAsset *newAsset(bool withVersion) {
    auto *asset = new FakeAsset{copyText("vendrel"), nullptr, copyText("Full")};
    if (withVersion) {
        asset->version = copyText(env("VPK_FAKE_VERSION", "2.0.0"));
    }
    return asset;
}

void deleteAsset(FakeAsset *asset) {
    std::free(asset->packageId);
    std::free(asset->version);
    std::free(asset->type);
    delete asset;
}

// Waits until the file named by the variable exists, when one is named. The
// bound only keeps a broken test from hanging its worker thread for ever.
void waitForGate(const char *variable) {
    const std::string path = env(variable, "");
    if (path.empty()) {
        return;
    }
    struct stat info {};
    const timespec pause{0, 2'000'000};
    for (int i = 0; i < 30'000 && ::stat(path.c_str(), &info) != 0; ++i) {
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

VPK_EXPORT bool vpkc_new_update_manager(const char *url, void *options, void *locator, void **outManager) {
    writeLog("call vpkc_new_update_manager url=%s options=%p locator=%p thread=%lu", url ? url : "(null)", options,
             locator, threadId());
    const std::string mode = env("VPK_FAKE_NEW_MANAGER", "ok");
    if (mode == "fail") {
        return false;
    }
    if (mode == "null") {
        *outManager = nullptr;
        return true;
    }
    *outManager = remember("manager", new FakeManager{url ? url : ""});
    return true;
}

VPK_EXPORT int8_t vpkc_check_for_updates(void *manager, void **outUpdate) {
    writeLog("call vpkc_check_for_updates manager=%p thread=%lu", manager, threadId());
    waitForGate("VPK_FAKE_CHECK_GATE");
    const int code = std::atoi(env("VPK_FAKE_CHECK", "0").c_str());
    if (code != 0) {
        return static_cast<int8_t>(code);
    }
    const std::string info = env("VPK_FAKE_UPDATE_INFO", "full");
    if (info == "null") {
        *outUpdate = nullptr;
        return 0;
    }
    auto *update = new FakeUpdateInfo{nullptr, 0};
    if (info != "no-asset") {
        update->targetFullRelease = newAsset(info != "no-version");
    }
    *outUpdate = remember("info", update);
    return 0;
}

VPK_EXPORT bool vpkc_download_updates(void *manager, void *update, void (*progress)(void *, size_t), void *userData) {
    writeLog("call vpkc_download_updates manager=%p info=%p progress=%p user=%p thread=%lu", manager, update,
             reinterpret_cast<void *>(progress), userData, threadId());
    return env("VPK_FAKE_DOWNLOAD", "ok") == "ok";
}

VPK_EXPORT bool vpkc_update_pending_restart(void *manager, void **outAsset) {
    writeLog("call vpkc_update_pending_restart manager=%p", manager);
    const std::string mode = env("VPK_FAKE_PENDING", "none");
    if (mode == "none") {
        return false;
    }
    if (mode == "null") {
        *outAsset = nullptr;
        return true;
    }
    *outAsset = remember("asset", newAsset(true));
    return true;
}

VPK_EXPORT bool vpkc_wait_exit_then_apply_updates(void *manager, void *asset, bool silent, bool restart, char **args,
                                                  size_t argCount) {
    writeLog("call vpkc_wait_exit_then_apply_updates manager=%p asset=%p silent=%d restart=%d args=%p count=%zu "
             "thread=%lu",
             manager, asset, silent ? 1 : 0, restart ? 1 : 0, static_cast<void *>(args), argCount, threadId());
    waitForGate("VPK_FAKE_APPLY_GATE");
    return env("VPK_FAKE_APPLY", "ok") == "ok";
}

VPK_EXPORT void vpkc_free_update_manager(void *manager) {
    writeLog("call vpkc_free_update_manager manager=%p", manager);
    if (manager && forget("manager", manager)) {
        delete static_cast<FakeManager *>(manager);
    }
}

VPK_EXPORT void vpkc_free_update_info(void *update) {
    writeLog("call vpkc_free_update_info info=%p", update);
    if (update && forget("info", update)) {
        auto *info = static_cast<FakeUpdateInfo *>(update);
        if (info->targetFullRelease) {
            deleteAsset(info->targetFullRelease);
        }
        delete info;
    }
}

#ifndef VPK_FAKE_OMIT_FREE_ASSET
VPK_EXPORT void vpkc_free_asset(void *asset) {
    writeLog("call vpkc_free_asset asset=%p", asset);
    if (asset && forget("asset", asset)) {
        deleteAsset(static_cast<FakeAsset *>(asset));
    }
}
#endif

VPK_EXPORT void vpkc_app_run(void *userData) { writeLog("call vpkc_app_run user=%p", userData); }

VPK_EXPORT void vpkc_app_set_auto_apply_on_startup(bool autoApply) {
    writeLog("call vpkc_app_set_auto_apply_on_startup value=%d", autoApply ? 1 : 0);
}

VPK_EXPORT size_t vpkc_get_last_error(char *buffer, size_t length) {
    writeLog("call vpkc_get_last_error length=%zu", length);
    const std::string text = env("VPK_FAKE_LAST_ERROR", "fake velopack failure");
    if (!buffer || length == 0) {
        return text.size();
    }
    if (env("VPK_FAKE_LAST_ERROR_UNTERMINATED", "") == "1") {
        std::memset(buffer, 'e', length);
        return length;
    }
    const size_t copied = text.size() < length - 1 ? text.size() : length - 1;
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    return text.size();
}
