// The start-up migration of managed projects and the lifecycle tools reload.

#include "controllers/app_controller.h"

namespace vendrel {

QList<ProjectProfile> selectManagedProjectsForLifecycleRuntimeRefresh(const QList<TunnelProfile> &,
                                                                      const QList<ProjectProfile> &,
                                                                      const QMap<QString, ProjectRuntime> &) {
    return {};
}

QCoro::Task<QList<ProjectProfile>> AppController::_migrateManagedProjectsToHttpSerena(QList<ProjectProfile> projects) {
    co_return projects;
}

QCoro::Task<bool> AppController::_refreshSerenaLifecycleRuntimesIfRequired(QList<ProjectProfile>) { co_return false; }

} // namespace vendrel
