/*
 * Decides from the controller's present snapshot and runtime, so an answer holds only for the
 * moment it is given. The yes-or-no form asks the other and drops the project.
 */
#include "controllers/profile_supervision.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"

namespace vendrel {

std::optional<ProjectProfile> projectRunningProfile(const AppController &controller, const TunnelProfile &profile) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    if (!snapshot) {
        return std::nullopt;
    }
    const ProjectProfile *project = linkedManagedProject(profile, *snapshot);
    if (project == nullptr) {
        return std::nullopt;
    }
    const ProjectRuntime runtime = controller.runtimeFor(*project);
    // Either sign is enough: a project whose processes have ended still counts while its stop is
    // under way.
    if (!runtime.hasActiveProcess() && !runtime.stopping()) {
        return std::nullopt;
    }
    return *project;
}

bool isProfileRunBySupervisor(const AppController &controller, const TunnelProfile &profile) {
    return projectRunningProfile(controller, profile).has_value();
}

} // namespace vendrel
