#include "features/profiles/profile_shown_presence.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "widgets/presence_presentation.h"
#include "widgets/project_status_text.h"

namespace vendrel {

ProfileShownPresence profileShownPresence(const QObject *context, const AppController &controller,
                                          const TunnelProfile &profile) {
    if (const std::optional<ManagerSnapshot> &snapshot = controller.snapshot()) {
        if (const std::optional<ProjectProfile> project =
                linkedManagedProjectForTunnelProfile(profile, snapshot->projects())) {
            const ProjectPresence status = controller.projectPresence(*project);
            const std::optional<TunnelProfile> observed = controller.observedProfileForProject(*project);
            // A project the supervisor does not run says nothing about a
            // tunnel started from this page: the probe does.
            if (status.word != ProjectStatusWord::stopped) {
                return {status.state, projectStatusWord(context, status, observed),
                        projectStatusLine(context, status, observed, controller.runtimeFor(*project)),
                        status.positive()};
            }
        }
    }
    const TunnelPresenceState state = profile.presenceState();
    return {state, localizedPresenceStatus(context, profile), localizedPresenceDetail(context, profile),
            state == TunnelPresenceState::aiActive};
}

} // namespace vendrel
