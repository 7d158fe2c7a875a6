/*
 * Answers questions about one refresh: which profile or project belongs to a key, and how many
 * profiles are in each state. The constructor stores the data and then indexes it once in
 * _makeLookup; the finders go through that index, while the counts walk the lists at each call.
 * Names and URLs match only in normalised form, so keys passed in must come from tunnelProfileKey
 * or _normalizeManagedMcpUrl. Two process-wide counters record how often indexes and keys are
 * made.
 */
#include "models/manager_snapshot.h"

#include <QSet>

#include <algorithm>
#include <atomic>

namespace vendrel {

namespace {
template <typename Predicate>
int countProfiles(const QList<TunnelProfile> &profiles, Predicate predicate) {
    return static_cast<int>(std::count_if(profiles.cbegin(), profiles.cend(), predicate));
}

// Relaxed order is enough for both counters, since no other data is published through them; the
// atomic add alone keeps increments from different threads from being lost.
std::atomic<quint64> lookupsMadeCount{0};
std::atomic<quint64> keysMadeCount{0};
} // namespace

QString tunnelProfileKey(const QString &profileName) {
    keysMadeCount.fetch_add(1, std::memory_order_relaxed);
    return profileName.trimmed().toLower();
}

QString _normalizeManagedMcpUrl(const QString &url) {
    keysMadeCount.fetch_add(1, std::memory_order_relaxed);
    QString normalized = url.trimmed().toLower();
    // Blanks are trimmed before the slashes, so " X/mcp// " becomes "x/mcp". A text of slashes
    // alone ends up empty, which counts as having no URL.
    while (normalized.endsWith(QLatin1Char('/'))) {
        normalized.chop(1);
    }
    return normalized;
}

quint64 ManagerSnapshot::lookupsMade() { return lookupsMadeCount.load(std::memory_order_relaxed); }

quint64 ManagerSnapshot::keysMade() { return keysMadeCount.load(std::memory_order_relaxed); }

// Makes one key per profile and two per project, so 3 profiles and 2 projects raise keysMade by 7.
// The index stores list positions rather than pointers, which is why copies of a snapshot can
// share it.
std::shared_ptr<const ManagerSnapshot::Lookup> ManagerSnapshot::_makeLookup(const ManagerSnapshotData &d) {
    lookupsMadeCount.fetch_add(1, std::memory_order_relaxed);
    auto lookup = std::make_shared<Lookup>();
    lookup->profileByKey.reserve(d.profiles.size());
    for (qsizetype i = 0; i < d.profiles.size(); ++i) {
        const QString key = tunnelProfileKey(d.profiles[i].name());
        // The first profile keeps the key: "Dev" at 0 and " dev " at 1 both give "dev", which
        // stays at 0.
        if (!lookup->profileByKey.contains(key)) {
            lookup->profileByKey.insert(key, i);
        }
    }
    lookup->projectById.reserve(d.projects.size());
    lookup->projectByProfileKey.reserve(d.projects.size());
    for (qsizetype i = 0; i < d.projects.size(); ++i) {
        const ProjectProfile &project = d.projects[i];
        if (!lookup->projectById.contains(project.id())) {
            lookup->projectById.insert(project.id(), i);
        }
        const QString key = tunnelProfileKey(project.tunnelProfile());
        if (!key.isEmpty() && !lookup->projectByProfileKey.contains(key)) {
            lookup->projectByProfileKey.insert(key, i);
        }
        const QString url = _normalizeManagedMcpUrl(project.serenaMcpUrl());
        if (!url.isEmpty()) {
            // The first project stores its position, and the second and later ones overwrite it
            // with -1, so a shared URL never leads to one of them by chance.
            const auto at = lookup->projectByMcpUrl.find(url);
            if (at == lookup->projectByMcpUrl.end()) {
                lookup->projectByMcpUrl.insert(url, i);
            } else {
                *at = -1; // a second project has it
            }
        }
    }
    return lookup;
}

ManagerSnapshot::ManagerSnapshot() : _lookup(_makeLookup(_d)) {}

// _d must stay declared before _lookup: members are initialised in declaration order, and
// _makeLookup reads the finished _d.
ManagerSnapshot::ManagerSnapshot(ManagerSnapshotData data) : _d(std::move(data)), _lookup(_makeLookup(_d)) {}

// The pointer leads into this snapshot's own list, so it must not be used after the snapshot is
// destroyed or assigned to.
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

const ProjectProfile *ManagerSnapshot::projectForProfileKey(const QString &key) const {
    if (!_lookup || key.isEmpty()) {
        return nullptr;
    }
    const auto found = _lookup->projectByProfileKey.constFind(key);
    return found == _lookup->projectByProfileKey.cend() ? nullptr : &_d.projects[*found];
}

const ProjectProfile *ManagerSnapshot::onlyProjectForMcpUrl(const QString &normalizedUrl) const {
    if (!_lookup || normalizedUrl.isEmpty()) {
        return nullptr;
    }
    const auto found = _lookup->projectByMcpUrl.constFind(normalizedUrl);
    return found == _lookup->projectByMcpUrl.cend() || *found < 0 ? nullptr : &_d.projects[*found];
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

// Lies between aiActiveCount and connectedCount: with one active profile, one connected with a
// client seen and one connected without, the three counts are 1, 2 and 3.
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
    // Names differing only in case count separately here, so projects naming "Dev" and "dev" give
    // 2.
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
    // The map has to be filled under the same keys; an estimate stored under "Dev" would not be
    // found, as the search is for "dev".
    return _d.estimatedTokensByProfile.value(tunnelProfileKey(profileName), 0);
}

} // namespace vendrel
