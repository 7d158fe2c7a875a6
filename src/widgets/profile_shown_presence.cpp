/*
 * Decides whether a profile shows the state of its linked project or that of its own tunnel probe,
 * and counts profiles by the state shown. The project wins when the snapshot links one whose
 * status word is not stopped. That rule stands both in the function that makes the texts and in
 * the helper for the counts, so a change to one must be made in the other, or the totals disagree
 * with the profiles.
 */
#include "widgets/profile_shown_presence.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "ui_foundation/localized_text.h"
#include "widgets/presence_presentation.h"
#include "widgets/project_status_text.h"

namespace vendrel {

ProfileShownPresence profileShownPresence(const QObject *context, const AppController &controller,
                                          const TunnelProfile &profile) {
    const QDateTime now = controller.clock()->now();
    if (const std::optional<ManagerSnapshot> &snapshot = controller.snapshot()) {
        if (const ProjectProfile *project = linkedManagedProject(profile, *snapshot)) {
            const ProjectPresence status = controller.projectPresence(*project);
            const std::optional<TunnelProfile> observed = controller.observedProfileForProject(*project);
            // A project the supervisor does not run says nothing about a
            // tunnel started on its own (from the Profiles page): the probe
            // does.
            if (status.word != ProjectStatusWord::stopped) {
                const QString line =
                    projectStatusLine(context, status, observed, controller.runtimeFor(*project), now);
                // The probe's fuller detail is used only when a probe exists and fits the status;
                // otherwise the status line serves as the detail too.
                const bool probed = observed && showsProbedRunningTunnel(status, *observed);
                return {status.state, projectStatusWord(context, status, observed), line,
                        probed ? localizedPresenceDetail(context, *observed, now) : line, status.positive()};
            }
        }
    }
    // Reached without a snapshot, without a linked project, or with a stopped one.
    const TunnelPresenceState state = profile.presenceState();
    // Started by the program, not the user: why, until a client comes.
    const bool keptRunning = controller.isKeptRunningUnasked(profile.path()) &&
                             (state == TunnelPresenceState::ready || state == TunnelPresenceState::starting ||
                              state == TunnelPresenceState::reconnecting ||
                              (state == TunnelPresenceState::connected && !profile.isAiClientSeen()));
    // A connected profile with a client seen gets the ordinary detail even if it is kept running;
    // without a client it gets the reason.
    const QString detail = keptRunning ? localizedText(context, QStringLiteral("keptRunningUnmanagedProfile"))
                                       : localizedPresenceDetail(context, profile, now);
    return {state, localizedPresenceStatus(context, profile), detail, detail, state == TunnelPresenceState::aiActive};
}

namespace {

struct ShownState {
    TunnelPresenceState state = TunnelPresenceState::checking;
    bool clientSeen = false;
};

// The state profileShownPresence shows, without its texts.
ShownState shownState(const AppController &controller, const ManagerSnapshot &snapshot, const TunnelProfile &profile) {
    if (const ProjectProfile *project = linkedManagedProject(profile, snapshot)) {
        const ProjectPresence status = controller.projectPresence(*project);
        if (status.word != ProjectStatusWord::stopped) {
            const std::optional<TunnelProfile> observed = controller.observedProfileForProject(*project);
            // The client flag counts only if the probe is in the very state shown, so a probe that
            // disagrees cannot add a client.
            return {status.state, observed && observed->presenceState() == status.state && observed->isAiClientSeen()};
        }
    }
    return {profile.presenceState(), profile.isAiClientSeen()};
}

} // namespace

ShownPresenceCounts shownPresenceCounts(const AppController &controller) {
    ShownPresenceCounts counts;
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    if (!snapshot) {
        return counts;
    }
    using P = TunnelPresenceState;
    // The counts nest. An aiActive profile adds one to all four, a connected one with a client
    // seen adds to ready, connected and withClient, and a ready one to ready alone.
    for (const TunnelProfile &profile : snapshot->profiles()) {
        const ShownState shown = shownState(controller, *snapshot, profile);
        const bool active = shown.state == P::aiActive;
        const bool connected = active || shown.state == P::connected;
        counts.ready += connected || shown.state == P::ready ? 1 : 0;
        counts.connected += connected ? 1 : 0;
        counts.withClient += active || (connected && shown.clientSeen) ? 1 : 0;
        counts.aiActive += active ? 1 : 0;
    }
    return counts;
}

} // namespace vendrel
