// The uv and Serena tool operations and the Serena project-file operations of
// EnvironmentSetupService: each is carried out by a helper over this service.

#include "services/tools/environment_setup_service.h"

#include "core/errors.h"
#include "platform/instance_lock_file.h"

#include "services/serena/serena_lifecycle_extension_service.h"
#include "services/serena/serena_lifecycle_generation.h"
#include "services/serena/serena_project_preparation.h"
#include "services/tools/serena_tool_manager.h"
#include "services/tools/uv_tool_manager.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vendrel {

namespace {

// A plain coroutine (not a lambda) so the extension service it runs is held
// by its own frame for as long as the installation takes.
QCoro::Task<QString> ensureLifecycleTools(std::shared_ptr<SerenaLifecycleExtensionService> lifecycle) {
    co_return co_await lifecycle->ensureInstalled();
}

} // namespace

// One operation's hold on a tool's lock: its descriptor is handed to the
// operation's commands while it lasts.
class EnvironmentSetupService::ToolLockHold {
public:
    ToolLockHold(std::unique_ptr<InstanceLockFile> lock, std::shared_ptr<std::vector<int>> held)
        : _lock(std::move(lock)), _held(std::move(held)) {
        _held->push_back(_lock->descriptor());
    }
    ~ToolLockHold() { std::erase(*_held, _lock->descriptor()); }
    ToolLockHold(const ToolLockHold &) = delete;
    ToolLockHold &operator=(const ToolLockHold &) = delete;

private:
    std::unique_ptr<InstanceLockFile> _lock;
    std::shared_ptr<std::vector<int>> _held;
};

QCoro::Task<std::shared_ptr<EnvironmentSetupService::ToolLockHold>>
EnvironmentSetupService::_holdToolLock(QString tool, QString fileName) {
    co_await _paths.ensureCreated();
    InstanceLockFile::Taken taken = InstanceLockFile::take(_paths.filePath(fileName));
    if (taken.lock) {
        co_return std::make_shared<ToolLockHold>(std::move(taken.lock), _heldToolLocks);
    }
    // Held by a command of an earlier operation, of this run or one before
    // it, that was left to finish (the system names only the process that
    // took the lock, which may be long gone, so no id is given).
    if (taken.holderPid) {
        throw StateError("Another install, update or removal of " + tool +
                         " is still running. Try again once it has ended.");
    }
    // A lock that cannot be had at all (an unwritable data folder) stops
    // nothing: the operation meets that folder's fault itself.
    co_return std::shared_ptr<ToolLockHold>();
}

UvToolManager EnvironmentSetupService::uvTools() const { return UvToolManager(*this, _clock, _processes); }

SerenaToolManager EnvironmentSetupService::serenaTools() const {
    return SerenaToolManager(
        *this, _clock, [lifecycle = _serenaLifecycle] { return ensureLifecycleTools(lifecycle); }, _processes);
}

QCoro::Task<QString> EnvironmentSetupService::installOrUpdateUv() {
    const auto held = co_await _holdToolLock(QStringLiteral("uv"), QStringLiteral("uv-tool.lock"));
    UvToolManager tools = uvTools();
    co_return co_await tools.installOrUpdateUv();
}

QCoro::Task<QString> EnvironmentSetupService::uninstallUv(StepLog onStep) {
    const auto held = co_await _holdToolLock(QStringLiteral("uv"), QStringLiteral("uv-tool.lock"));
    UvToolManager tools = uvTools();
    co_return co_await tools.uninstallUv(std::move(onStep));
}

QCoro::Task<QString> EnvironmentSetupService::installOrUpdateSerena() {
    const auto held = co_await _holdToolLock(QStringLiteral("Serena"), QStringLiteral("serena-tool.lock"));
    SerenaToolManager tools = serenaTools();
    co_return co_await tools.installOrUpdateSerena();
}

QCoro::Task<QString> EnvironmentSetupService::uninstallSerena(StepLog onStep) {
    const auto held = co_await _holdToolLock(QStringLiteral("Serena"), QStringLiteral("serena-tool.lock"));
    SerenaToolManager tools = serenaTools();
    co_return co_await tools.uninstallSerena(std::move(onStep));
}

QCoro::Task<QString> EnvironmentSetupService::prepareSerenaProject(std::optional<QStringList> languages,
                                                                  QString projectName, QString projectPath,
                                                                  PrepareSerenaProjectOptions options) {
    SerenaProjectPreparation preparation(_resolver, _serenaLifecycle, _clock);
    co_return co_await preparation.prepareSerenaProject(std::move(languages), std::move(projectName),
                                                        std::move(projectPath), options);
}

QCoro::Task<std::optional<QStringList>> EnvironmentSetupService::readSerenaProjectLanguages(QString projectPath) {
    SerenaProjectPreparation preparation(_resolver, _serenaLifecycle, _clock);
    co_return co_await preparation.readSerenaProjectLanguages(std::move(projectPath));
}

QCoro::Task<QString> EnvironmentSetupService::updateSerenaProjectLanguages(std::optional<QStringList> languages,
                                                                          QString projectName, QString projectPath) {
    SerenaProjectPreparation preparation(_resolver, _serenaLifecycle, _clock);
    co_return co_await preparation.updateSerenaProjectLanguages(std::move(languages), std::move(projectName),
                                                                std::move(projectPath));
}

QCoro::Task<std::optional<QString>> EnvironmentSetupService::ensureSerenaLifecycleToolsIfInstalled() {
    const std::shared_ptr<SerenaLifecycleExtensionService> lifecycle = _serenaLifecycle;
    co_return co_await lifecycle->ensureInstalledIfSerenaPresent();
}

QCoro::Task<bool> EnvironmentSetupService::isSerenaLifecycleRuntimeRefreshRequired() {
    co_return co_await vendrel::isSerenaLifecycleRuntimeRefreshRequired(_paths);
}

QCoro::Task<void> EnvironmentSetupService::markSerenaLifecycleRuntimeRefreshed() {
    co_await vendrel::markSerenaLifecycleRuntimeRefreshed(_paths);
}

} // namespace vendrel
