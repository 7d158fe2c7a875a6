// The uv and Serena tool operations and the Serena project-file operations of
// EnvironmentSetupService: each is carried out by a helper over this service.

#include "services/tools/environment_setup_service.h"

#include "services/serena/serena_lifecycle_extension_service.h"
#include "services/serena/serena_lifecycle_generation.h"
#include "services/serena/serena_project_preparation.h"
#include "services/tools/serena_tool_manager.h"
#include "services/tools/uv_tool_manager.h"

namespace vendrel {

namespace {

// A plain coroutine (not a lambda) so the extension service it runs is held
// by its own frame for as long as the installation takes.
QCoro::Task<QString> ensureLifecycleTools(std::shared_ptr<SerenaLifecycleExtensionService> lifecycle) {
    co_return co_await lifecycle->ensureInstalled();
}

} // namespace

UvToolManager EnvironmentSetupService::uvTools() const { return UvToolManager(*this, _clock, _processes); }

SerenaToolManager EnvironmentSetupService::serenaTools() const {
    return SerenaToolManager(
        *this, _clock, [lifecycle = _serenaLifecycle] { return ensureLifecycleTools(lifecycle); }, _processes);
}

QCoro::Task<QString> EnvironmentSetupService::installOrUpdateUv() {
    UvToolManager tools = uvTools();
    co_return co_await tools.installOrUpdateUv();
}

QCoro::Task<QString> EnvironmentSetupService::uninstallUv(StepLog onStep) {
    UvToolManager tools = uvTools();
    co_return co_await tools.uninstallUv(std::move(onStep));
}

QCoro::Task<QString> EnvironmentSetupService::installOrUpdateSerena() {
    SerenaToolManager tools = serenaTools();
    co_return co_await tools.installOrUpdateSerena();
}

QCoro::Task<QString> EnvironmentSetupService::uninstallSerena(StepLog onStep) {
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
