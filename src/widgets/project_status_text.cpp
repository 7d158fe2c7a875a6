/*
 * Turns an already judged ProjectPresence into localized text, through two independent switches:
 * status.word picks the badge's word and status.line picks the source of the line beside it.
 * Neither function judges the state again. The observed profile and the runtime only supply
 * details, and each function has a fallback for when the profile is absent.
 */
#include "widgets/project_status_text.h"

#include "ui_foundation/localized_text.h"
#include "widgets/presence_presentation.h"

namespace vendrel {

QString projectStatusWord(const QObject *context, const ProjectPresence &status,
                          const std::optional<TunnelProfile> &observed) {
    switch (status.word) {
    case ProjectStatusWord::presence:
        // The profile's own wording is used only while its presence equals the judged state; if
        // the two differ, the word follows status.state, so the badge's text cannot contradict its
        // state.
        if (observed && observed->presenceState() == status.state) {
            return localizedPresenceStatus(context, *observed);
        }
        return localizedPresenceStatus(context, status.state);
    case ProjectStatusWord::stopped: return localizedText(context, QStringLiteral("stopped"));
    case ProjectStatusWord::starting: return localizedText(context, QStringLiteral("startingEllipsis"));
    case ProjectStatusWord::restarting: return localizedText(context, QStringLiteral("restarting"));
    case ProjectStatusWord::stopping: return localizedText(context, QStringLiteral("stoppingEllipsis"));
    case ProjectStatusWord::running: return localizedText(context, QStringLiteral("running"));
    }
    // Reached only by a value with no case above, since each case returns.
    return localizedPresenceStatus(context, status.state);
}

QString projectStatusLine(const QObject *context, const ProjectPresence &status,
                          const std::optional<TunnelProfile> &observed, const ProjectRuntime &runtime,
                          const QDateTime &now) {
    switch (status.line) {
    // Leaves the switch for the shared return at the end, which a probeDetail without an observed
    // profile also reaches.
    case ProjectStatusLine::runtimeMessage: break;
    case ProjectStatusLine::probeDetail:
        if (observed) {
            return localizedPresenceDetail(context, *observed, now);
        }
        break;
    case ProjectStatusLine::waitingForTunnel:
        // A dash stands in for the pid while the runtime has none, so the sentence still reads
        // whole.
        return localizedText(context, QStringLiteral("waitingForTunnelReady"),
                             {{QStringLiteral("pid"), runtime.tunnelPid() ? QString::number(*runtime.tunnelPid())
                                                                          : QStringLiteral("—")}});
    case ProjectStatusLine::notProbed: return localizedText(context, QStringLiteral("discoveredProfileDetail"));
    }
    return runtime.lastMessage();
}

} // namespace vendrel
