// The provisioning pipeline of a new MCP project.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"

namespace vendrel {

QCoro::Task<bool> AppController::provisionProject(QString, std::optional<int>, ProvisionProgressCallback,
                                                  QString tunnelProfileName, std::optional<QStringList>, QString,
                                                  QString, QString) {
    co_await _run(QStringLiteral("Provision MCP project"), &notAvailableYet, tunnelProfileName, true);
    co_return false;
}

} // namespace vendrel
