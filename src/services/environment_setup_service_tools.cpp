// The uv and Serena tool operations of EnvironmentSetupService: each one is
// carried out by a UvToolManager or SerenaToolManager over this service.

#include "services/environment_setup_service.h"

#include "services/serena_lifecycle_extension_service.h"
#include "services/serena_tool_manager.h"
#include "services/uv_tool_manager.h"

namespace vendrel {

namespace {

// The resolver and the clock are taken by value, so the coroutine owns them, and the lifecycle
// service is a local that lives until the awaited installation has finished.
QCoro::Task<QString> installLifecycleTools(ExecutableResolver resolver, std::shared_ptr<Clock> clock) {
    SerenaLifecycleExtensionService lifecycle(std::move(resolver), SerenaLifecycleExtensionService::defaultAssetPath(),
                                              std::move(clock));
    co_return co_await lifecycle.ensureInstalled();
}

} // namespace

UvToolManager EnvironmentSetupService::uvTools() const { return UvToolManager(*this, _clock); }

SerenaToolManager EnvironmentSetupService::serenaTools() const {
    // The callback holds its own copies of the resolver and the clock instead of reaching through
    // this. It is a plain lambda that passes them on by value, so the task it returns does not
    // depend on the lambda's captures staying alive.
    return SerenaToolManager(*this, _clock, [resolver = _resolver, clock = _clock] {
        return installLifecycleTools(resolver, clock);
    });
}

QCoro::Task<QString> EnvironmentSetupService::installOrUpdateUv() {
    // The manager is a local of the coroutine, so it stays alive until the awaited operation is
    // done; each call makes a new one.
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

} // namespace vendrel
