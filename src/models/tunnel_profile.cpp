/*
 * Derives from a profile's stored fields what a user is told about its tunnel. The stored state,
 * the last message and the AI flags first give one presence state; the label, the detail text and
 * the reachable-only test all start from that state, so a change in presenceState reaches each of
 * them. Nothing derived is stored, so a copy with new fields gives new answers at once.
 */
#include "models/tunnel_profile.h"

namespace vendrel {

// Works on a full copy of the data, so a field without a line here silently keeps its old value.
TunnelProfile TunnelProfile::copyWith(const TunnelProfileChanges &c) const {
    TunnelProfileData d = _d;
    if (c.rawYaml) d.rawYaml = *c.rawYaml;
    if (c.healthAddress) d.healthAddress = *c.healthAddress;
    if (c.mcpServerUrl) d.mcpServerUrl = *c.mcpServerUrl;
    if (c.projectPath) d.projectPath = *c.projectPath;
    if (c.state) d.state = *c.state;
    if (c.lastMessage) d.lastMessage = *c.lastMessage;
    // The clear flag is tested first because an empty pid in the changes already means "keep the
    // old one" and so cannot ask for removal.
    if (c.clearPid) {
        d.pid.reset();
    } else if (c.pid) {
        d.pid = c.pid;
    }
    if (c.isBusy) d.isBusy = *c.isBusy;
    if (c.consoleText) d.consoleText = *c.consoleText;
    if (c.isAiConnected) d.isAiConnected = *c.isAiConnected;
    if (c.isAiActive) d.isAiActive = *c.isAiActive;
    if (c.lastAiActivityAt) d.lastAiActivityAt = c.lastAiActivityAt;
    if (c.aiClientName) d.aiClientName = *c.aiClientName;
    if (c.isAiClientSeen) d.isAiClientSeen = *c.isAiClientSeen;
    return TunnelProfile(std::move(d));
}

// The AI flags count only in the ready state: a stopped profile with isAiActive still set is
// offline.
TunnelPresenceState TunnelProfile::presenceState() const {
    switch (_d.state) {
    case TunnelProfileState::stopped:
        return TunnelPresenceState::offline;
    case TunnelProfileState::attention:
        return TunnelPresenceState::attention;
    case TunnelProfileState::starting:
        // The wording of lastMessage decides here: "Restarting tunnel" gives reconnecting,
        // "Launching tunnel" gives starting. Rewording such a message can change the presence
        // shown.
        return _d.lastMessage.toLower().contains(QStringLiteral("restart")) ? TunnelPresenceState::reconnecting
                                                                            : TunnelPresenceState::starting;
    case TunnelProfileState::ready:
        // Activity is tested before connection, so a profile with both flags set shows as active.
        if (_d.isAiActive) return TunnelPresenceState::aiActive;
        if (_d.isAiConnected) return TunnelPresenceState::connected;
        return TunnelPresenceState::ready;
    case TunnelProfileState::unknown:
        break;
    }
    return TunnelPresenceState::checking;
}

QString presenceLabel(TunnelPresenceState state) {
    switch (state) {
    case TunnelPresenceState::checking: return QStringLiteral("Checking");
    case TunnelPresenceState::ready: return QStringLiteral("Ready");
    case TunnelPresenceState::connected: return QStringLiteral("Connected");
    case TunnelPresenceState::aiActive: return QStringLiteral("AI Active");
    case TunnelPresenceState::starting: return QStringLiteral("Starting");
    case TunnelPresenceState::reconnecting: return QStringLiteral("Reconnecting");
    case TunnelPresenceState::attention: return QStringLiteral("Attention");
    case TunnelPresenceState::offline: return QStringLiteral("Offline");
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return QString();
}

QString reachableLabel() { return QStringLiteral("Reachable"); }

// An active profile is never reachable only, even when isAiClientSeen is false, because its
// presence is aiActive and not connected.
bool TunnelProfile::isReachableOnly() const {
    return presenceState() == TunnelPresenceState::connected && !_d.isAiClientSeen;
}

QString TunnelProfile::presenceStatusText() const {
    return isReachableOnly() ? reachableLabel() : presenceLabel(presenceState());
}

namespace {

// Both moments are turned to local time before their dates are compared, so "today" means the
// user's day even for a UTC moment. With now on 5 March, 09:07 on 4 March gives "3/4 09:07", and
// on 31 December of the year before it gives "12/31/" with that year and "09:07".
QString englishActivityMoment(const QDateTime &moment, const QDateTime &now) {
    const QDateTime local = moment.toLocalTime();
    const QDate today = now.toLocalTime().date();
    if (local.date() == today) {
        return local.toString(QStringLiteral("HH:mm:ss"));
    }
    return local.toString(local.date().year() == today.year() ? QStringLiteral("M/d HH:mm")
                                                              : QStringLiteral("M/d/yyyy HH:mm"));
}

} // namespace

QString TunnelProfile::presenceDetail(const QDateTime &now) const {
    const QString trimmedClient = _d.aiClientName.trimmed();
    const QString client = trimmedClient.isEmpty() ? QStringLiteral("AI client") : trimmedClient;
    // An absent or invalid moment leaves time empty, which the cases below take as "no activity
    // known".
    const QString time = _d.lastAiActivityAt && _d.lastAiActivityAt->isValid()
                             ? englishActivityMoment(*_d.lastAiActivityAt, now)
                             : QString();
    switch (presenceState()) {
    case TunnelPresenceState::aiActive:
        return client + QStringLiteral(" \u00B7 MCP activity ") + (time.isEmpty() ? QStringLiteral("--:--:--") : time);
    case TunnelPresenceState::connected:
        // This branch leaves out the client name, even if one is stored, since no request of a
        // client was seen.
        if (!_d.isAiClientSeen) {
            return time.isEmpty() ? QStringLiteral("Reachable by ChatGPT \u00B7 waiting for AI client")
                                  : QStringLiteral("Reachable by ChatGPT \u00B7 last activity ") + time;
        }
        return time.isEmpty() ? client + QStringLiteral(" connected")
                              : client + QStringLiteral(" connected \u00B7 last activity ") + time;
    case TunnelPresenceState::ready: return QStringLiteral("Waiting for AI client");
    case TunnelPresenceState::reconnecting: return QStringLiteral("Restoring tunnel runtime");
    case TunnelPresenceState::starting: return QStringLiteral("Starting tunnel runtime");
    case TunnelPresenceState::offline: return QStringLiteral("Tunnel runtime stopped");
    // These two states have no fixed sentence; they leave the switch and show the profile's own
    // last message.
    case TunnelPresenceState::attention:
    case TunnelPresenceState::checking:
        break;
    }
    return _d.lastMessage;
}

// Judged by phrases in the last message, in any letter case, and only in the attention state.
// "Upstream MCP timed out" counts there, but the same text on a starting profile does not.
bool TunnelProfile::hasUpstreamMcpFailure() const {
    if (_d.state != TunnelProfileState::attention) {
        return false;
    }
    const QString message = _d.lastMessage.toLower();
    return message.contains(QStringLiteral("oauth discovery failed")) || message.contains(QStringLiteral("mcp target")) ||
           message.contains(QStringLiteral("upstream mcp"));
}

} // namespace vendrel
