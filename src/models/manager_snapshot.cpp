#include "models/manager_snapshot.h"

#include <QSet>

#include <algorithm>

namespace vendrel {

namespace {
template <typename Predicate>
int countProfiles(const QList<TunnelProfile> &profiles, Predicate predicate) {
    return static_cast<int>(std::count_if(profiles.cbegin(), profiles.cend(), predicate));
}
} // namespace

int ManagerSnapshot::aiActiveCount() const {
    return countProfiles(_d.profiles,
                         [](const TunnelProfile &p) { return p.presenceState() == TunnelPresenceState::aiActive; });
}

int ManagerSnapshot::connectedCount() const {
    return countProfiles(_d.profiles, [](const TunnelProfile &p) {
        const TunnelPresenceState state = p.presenceState();
        return state == TunnelPresenceState::connected || state == TunnelPresenceState::aiActive;
    });
}

int ManagerSnapshot::aiClientConnectedCount() const {
    return countProfiles(_d.profiles, [](const TunnelProfile &p) {
        const TunnelPresenceState state = p.presenceState();
        return state == TunnelPresenceState::aiActive || (state == TunnelPresenceState::connected && p.isAiClientSeen());
    });
}

int ManagerSnapshot::readyCount() const {
    return countProfiles(_d.profiles, [](const TunnelProfile &p) { return p.state() == TunnelProfileState::ready; });
}

int ManagerSnapshot::profileCount() const {
    if (!_d.profiles.isEmpty()) {
        return static_cast<int>(_d.profiles.size());
    }
    return static_cast<int>(configuredTunnelProfiles().size());
}

QStringList ManagerSnapshot::configuredTunnelProfiles() const {
    QSet<QString> seen;
    QStringList names;
    for (const ProjectProfile &project : _d.projects) {
        const QString name = project.tunnelProfile().trimmed();
        if (!name.isEmpty() && !seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

qint64 ManagerSnapshot::estimatedTokensForProfile(const QString &profileName) const {
    return _d.estimatedTokensByProfile.value(profileName.trimmed().toLower(), 0);
}

} // namespace vendrel
