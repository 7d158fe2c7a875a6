// Tool commands: the scan, the start-up check, installation, update and
// removal of uv, Serena and tunnel-client.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"

namespace vendrel {

QCoro::Task<void> AppController::scanEnvironment(bool checkUpdates, bool notify) {
    auto life = _life;
    auto environment = _services.environment;
    ScanOptions options;
    options.checkUpdates = checkUpdates;
    const EnvironmentStatus status = co_await environment->scan(options);
    if (!life->alive) {
        co_return;
    }
    _environmentStatus = status;
    if (notify) {
        _notify();
    }
}

QCoro::Task<void> AppController::refreshEnvironmentWithUpdates() { co_return; }

QCoro::Task<bool> AppController::runStartupToolPreflight() { co_return false; }

QCoro::Task<bool> AppController::installMissingRequiredTools() {
    co_await _run(QStringLiteral("Install required tools"), &notAvailableYet);
    co_return false;
}

QCoro::Task<void> AppController::installOrUpdateUv() {
    co_await _run(QStringLiteral("Install/update uv"), &notAvailableYet);
}

QCoro::Task<void> AppController::installOrUpdateSerena() {
    co_await _run(QStringLiteral("Install/update Serena"), &notAvailableYet);
}

QCoro::Task<void> AppController::installOrUpdateTunnelClient() {
    co_await _run(QStringLiteral("Install/update tunnel-client"), &notAvailableYet);
}

QCoro::Task<void> AppController::openTunnelClientWebsite() { co_await notAvailableYet(); }
QCoro::Task<void> AppController::openSerenaDocs() { co_await notAvailableYet(); }
QCoro::Task<void> AppController::openUvDocs() { co_await notAvailableYet(); }

QCoro::Task<ToolUninstallReport> AppController::_runUninstall(QString tool, UninstallAction) {
    co_return ToolUninstallReport(tool, false, QStringLiteral("Not available yet."));
}

QCoro::Task<ToolUninstallReport> AppController::uninstallTunnelClient() {
    ToolUninstallReport report = co_await _runUninstall(QStringLiteral("tunnel-client"), {});
    co_return report;
}

QCoro::Task<ToolUninstallReport> AppController::uninstallSerena() {
    ToolUninstallReport report = co_await _runUninstall(QStringLiteral("Serena Agent"), {});
    co_return report;
}

QCoro::Task<ToolUninstallReport> AppController::uninstallUv() {
    ToolUninstallReport report = co_await _runUninstall(QStringLiteral("uv"), {});
    co_return report;
}

} // namespace vendrel
