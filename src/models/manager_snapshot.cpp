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

std::shared_ptr<const ManagerSnapshot::Lookup> ManagerSnapshot::_makeLookup(const ManagerSnapshotData &d) {
    auto lookup = std::make_shared<Lookup>();
    lookup->profileByKey.reserve(d.profiles.size());
    for (qsizetype i = 0; i < d.profiles.size(); ++i) {
        const QString key = d.profiles[i].name().trimmed().toLower();
        if (!lookup->profileByKey.contains(key)) {
            lookup->profileByKey.insert(key, i);
        }
    }
    lookup->projectById.reserve(d.projects.size());
    for (qsizetype i = 0; i < d.projects.size(); ++i) {
        if (!lookup->projectById.contains(d.projects[i].id())) {
            lookup->projectById.insert(d.projects[i].id(), i);
        }
    }
    return lookup;
}

ManagerSnapshot::ManagerSnapshot() : _lookup(_makeLookup(_d)) {}

ManagerSnapshot::ManagerSnapshot(ManagerSnapshotData data) : _d(std::move(data)), _lookup(_makeLookup(_d)) {}

const TunnelProfile *ManagerSnapshot::profileForKey(const QString &key) const {
    if (!_lookup) {
        return nullptr; // moved from
    }
    const auto found = _lookup->profileByKey.constFind(key);
    return found == _lookup->profileByKey.cend() ? nullptr : &_d.profiles[*found];
}

bool ManagerSnapshot::hasProject(const QString &projectId) const {
    return _lookup && _lookup->projectById.contains(projectId);
}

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
