// Project commands: start, stop, restart, remove, save and the project's
// Serena languages.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"

namespace vendrel {

bool AppController::isProjectBusy(const ProjectProfile &project) const {
    return isProfileKeyBusy(_profileBusyKey(project.tunnelProfile()));
}

bool AppController::canEditProject(const ProjectProfile &) const { return false; }
bool AppController::canStartProject(const ProjectProfile &) const { return false; }
bool AppController::canStopProject(const ProjectProfile &) const { return false; }
bool AppController::canRestartProject(const ProjectProfile &) const { return false; }
bool AppController::canRemoveProject(const ProjectProfile &) const { return false; }

QCoro::Task<void> AppController::startProject(ProjectProfile project) {
    co_await _run(QStringLiteral("Start project"), &notAvailableYet, project.tunnelProfile(), false);
}

QCoro::Task<void> AppController::stopProject(ProjectProfile project) {
    co_await _run(QStringLiteral("Stop project"), &notAvailableYet, project.tunnelProfile(), false);
}

QCoro::Task<void> AppController::restartProject(ProjectProfile project) {
    co_await _run(QStringLiteral("Restart project"), &notAvailableYet, project.tunnelProfile(), false);
}

QCoro::Task<void> AppController::removeProject(ProjectProfile project) {
    co_await _run(QStringLiteral("Remove project"), &notAvailableYet, project.tunnelProfile(), true);
}

QCoro::Task<void> AppController::saveProject(ProjectProfile project) {
    co_await _run(QStringLiteral("Save project"), &notAvailableYet, project.tunnelProfile(), true);
}

QCoro::Task<bool> AppController::saveProjectLanguages(std::optional<QStringList>, QString, QString) {
    co_return false;
}

QCoro::Task<std::optional<QStringList>> AppController::loadProjectLanguages(QString) { co_return std::nullopt; }

} // namespace vendrel
