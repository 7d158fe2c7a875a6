#pragma once

#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vendrel {

// A profile name trimmed and lower-cased: how listed profiles and projects
// are matched by name. Empty matches nothing.
QString tunnelProfileKey(const QString &profileName);
// An MCP URL trimmed, lower-cased and without trailing "/": how a profile
// and a project are matched by address. Empty matches nothing.
QString _normalizeManagedMcpUrl(const QString &url);

// Every field of a manager snapshot; the default is the snapshot before the
// first refresh.
struct ManagerSnapshotData {
    QList<ProjectProfile> projects{};
    // As probed, sorted by lower-cased name.
    QList<TunnelProfile> profiles{};
    QString dataDirectoryPath{};
    // The tunnel-client the discovery ran; none when it was not found.
    std::optional<QString> tunnelClientPath{};
    // The discovery's error text; none when it succeeded.
    std::optional<QString> discoveryMessage{};
    qint64 totalEstimatedTokens = 0;
    // By profile key: the profile name trimmed and lower-cased.
    QMap<QString, qint64> estimatedTokensByProfile{};
};

// What one refresh found: the managed projects, the tunnel profiles and the
// token totals.
class ManagerSnapshot {
public:
    ManagerSnapshot();
    explicit ManagerSnapshot(ManagerSnapshotData data);

    const QList<ProjectProfile> &projects() const { return _d.projects; }
    const QList<TunnelProfile> &profiles() const { return _d.profiles; }
    const QString &dataDirectoryPath() const { return _d.dataDirectoryPath; }
    const std::optional<QString> &tunnelClientPath() const { return _d.tunnelClientPath; }
    const std::optional<QString> &discoveryMessage() const { return _d.discoveryMessage; }
    qint64 totalEstimatedTokens() const { return _d.totalEstimatedTokens; }
    const QMap<QString, qint64> &estimatedTokensByProfile() const { return _d.estimatedTokensByProfile; }
    const ManagerSnapshotData &data() const { return _d; }

    // The counts nest as their presence does: a ready tunnel may have an AI
    // client connected, and a connected client may be active. So every
    // AI-active profile is also connected, and every connected one ready;
    // the AI flags of a tunnel that is not ready count nowhere.
    // Ready profiles whose AI client is active.
    int aiActiveCount() const;
    // Ready profiles that are connected (reachable through a live
    // control-plane session, or with an AI client seen), active or not.
    int connectedCount() const;
    // Of those, the ones where an AI client's own request was seen (the
    // rest are only reachable through their control-plane session).
    int aiClientConnectedCount() const;
    // Profiles in the ready state, whatever their AI flags.
    int readyCount() const;
    // The listed profiles, or, when none is listed, the tunnel profiles the
    // projects name.
    int profileCount() const;
    // The projects' tunnel profile names, trimmed, without empty names and
    // repeats (names differing only in case both stay), sorted by character
    // code.
    QStringList configuredTunnelProfiles() const;
    // The estimate stored under the name trimmed and lower-cased; 0 when none.
    qint64 estimatedTokensForProfile(const QString &profileName) const;

    // The first listed profile whose name, trimmed and lower-cased, is the
    // key; none when no profile has it. Found by a lookup, not a search: the
    // pages ask for every project they show at every notification.
    const TunnelProfile *profileForKey(const QString &key) const;
    // Whether a managed project has the id.
    bool hasProject(const QString &projectId) const;
    // The first managed project whose tunnel profile key is the key; none
    // when no project has it (or the key is empty).
    const ProjectProfile *projectForProfileKey(const QString &key) const;
    // The managed project whose Serena MCP URL, normalised, is the given
    // normalised URL, when exactly one project has it; none when none or
    // several have it (or the URL is empty).
    const ProjectProfile *onlyProjectForMcpUrl(const QString &normalizedUrl) const;

    // How many times the lookups of a snapshot have been made in this
    // process: once per snapshot made from data (copies share them). A
    // refresh that looked each profile's project up in a list made anew
    // would show here as one per profile.
    static quint64 lookupsMade();
    // How many profile keys (tunnelProfileKey) and normalised MCP URLs have
    // been made in this process: a look-up makes one for the profile asked
    // about, a search among the projects one for each project it passes.
    static quint64 keysMade();

private:
    // Where each profile key, project id, project profile key and project
    // MCP URL first stands in the lists; made once per snapshot and shared
    // by its copies.
    struct Lookup {
        QHash<QString, qsizetype> profileByKey;
        QHash<QString, qsizetype> projectById;
        QHash<QString, qsizetype> projectByProfileKey;
        // -1: two or more projects have the URL.
        QHash<QString, qsizetype> projectByMcpUrl;
    };
    static std::shared_ptr<const Lookup> _makeLookup(const ManagerSnapshotData &d);
    ManagerSnapshotData _d;
    std::shared_ptr<const Lookup> _lookup;
};

} // namespace vendrel
