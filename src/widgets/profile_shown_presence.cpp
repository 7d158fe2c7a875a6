#include "widgets/profile_shown_presence.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "ui_foundation/localized_text.h"
#include "widgets/presence_presentation.h"
#include "widgets/project_status_text.h"

namespace vendrel {

ProfileShownPresence profileShownPresence(const QObject *context, const AppController &controller,
                                          const TunnelProfile &profile) {
    if (const std::optional<ManagerSnapshot> &snapshot = controller.snapshot()) {
        if (const ProjectProfile *project = linkedManagedProject(profile, *snapshot)) {
            const ProjectPresence status = controller.projectPresence(*project);
            const std::optional<TunnelProfile> observed = controller.observedProfileForProject(*project);
            // A project the supervisor does not run says nothing about a
            // tunnel started on its own (from the Profiles page): the probe
            // does.
            if (status.word != ProjectStatusWord::stopped) {
                const QString line = projectStatusLine(context, status, observed, controller.runtimeFor(*project));
                const bool probed = observed && showsProbedRunningTunnel(status, *observed);
                return {status.state, projectStatusWord(context, status, observed), line,
                        probed ? localizedPresenceDetail(context, *observed) : line, status.positive()};
            }
        }
    }
    const TunnelPresenceState state = profile.presenceState();
    // Started by the program, not the user: why, until a client comes.
    const bool keptRunning = controller.isKeptRunningUnasked(profile.path()) &&
                             (state == TunnelPresenceState::ready || state == TunnelPresenceState::starting ||
                              state == TunnelPresenceState::reconnecting ||
                              (state == TunnelPresenceState::connected && !profile.isAiClientSeen()));
    const QString detail = keptRunning ? localizedText(context, QStringLiteral("keptRunningUnmanagedProfile"))
                                       : localizedPresenceDetail(context, profile);
    return {state, localizedPresenceStatus(context, profile), detail, detail, state == TunnelPresenceState::aiActive};
}

} // namespace vendrel
