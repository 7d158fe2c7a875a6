#include "controllers/profile_supervision.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"

namespace vendrel {

bool isProfileRunBySupervisor(const AppController &controller, const TunnelProfile &profile) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    if (!snapshot) {
        return false;
    }
    const std::optional<ProjectProfile> project = linkedManagedProjectForTunnelProfile(profile, snapshot->projects());
    if (!project) {
        return false;
    }
    const ProjectRuntime runtime = controller.runtimeFor(*project);
    return runtime.hasActiveProcess() || runtime.stopping();
}

} // namespace vendrel
