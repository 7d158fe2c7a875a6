#pragma once

#include "models/manager_snapshot.h"
#include "models/project_profile.h"
#include "models/tunnel_profile.h"

#include <QList>
#include <QString>

#include <optional>

namespace vendrel {

// How the listed tunnel profiles belong to the managed projects. All pure:
// they work on the lists they are given.

// The id prefix of a project shown for a listed profile that no managed
// project uses; such a project is never stored.
inline constexpr const char *kDiscoveredProjectIdPrefix = "discovered-profile:";

// The profile keys (tunnelProfileKey) and normalised MCP URLs
// (_normalizeManagedMcpUrl) come with the manager snapshot, whose lookups
// go by them.

// The key of the project's tunnel profile name.
QString projectProfileKey(const ProjectProfile &project);

// The managed project a listed profile belongs to: the first project with
// the same key, else the only project with the same normalised MCP URL.
// Looked up in the snapshot's projects, not searched: a refresh asks for
// every listed profile. Points into the snapshot; none when no project has
// the profile.
const ProjectProfile *linkedManagedProject(const TunnelProfile &profile, const ManagerSnapshot &snapshot);
std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile &profile,
                                                                   const ManagerSnapshot &snapshot);
// The same among the projects of a list (made into lookups for this one
// question: for many profiles, ask a snapshot of the list).
std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile &profile,
                                                                   const QList<ProjectProfile> &projects);
// The profile completed with its project's folder (and, when it has none,
// the project's Serena MCP URL), when it has no folder of its own.
TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile &profile, const ManagerSnapshot &snapshot);
TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile &profile, const QList<ProjectProfile> &projects);
// Each profile so completed, in order; the projects are made into lookups
// once.
QList<TunnelProfile> linkTunnelProfilesToManagedProjects(const QList<TunnelProfile> &profiles,
                                                         const QList<ProjectProfile> &projects);
// The projects, each whose tunnel profile is no longer listed re-pointed to
// the one listed profile that carries its (unique) MCP URL. Same length and
// order.
QList<ProjectProfile> reconcileManagedProjectProfileNames(const QList<ProjectProfile> &projects,
                                                          const QList<TunnelProfile> &profiles);

// The last folder name of a project folder ("" when there is none).
QString lastFolderName(const QString &folder);
// The port of an MCP URL that names a Serena server on this machine
// (http://127.0.0.1, localhost or [::1], an explicit port, path /mcp).
std::optional<int> loopbackSerenaPort(const QString &mcpUrl);
// The project shown for a listed profile that no managed project uses; when
// the profile forwards to a loopback Serena and names its folder, the
// project launches that Serena itself.
ProjectProfile discoveredProjectForProfile(const TunnelProfile &profile, const std::optional<QString> &tunnelClientPath);
// A discovered project as it is taken under management in its folder (the
// project's path): when its profile forwards to a loopback Serena (mcpUrl),
// the project launches that Serena for the folder; otherwise it runs the
// tunnel alone.
ProjectProfile withForwardedSerena(const ProjectProfile &project, const QString &mcpUrl);
// Why a project cannot start because tunnel-client lists no profile of
// its name, with the first few names it does list (alphabetically) and how
// many more; none when the profile is listed.
std::optional<QString> missingTunnelProfileRefusal(const ProjectProfile &project, const QList<TunnelProfile> &listed);
// The same for each of the projects, in their order; linear in the projects
// and the profiles.
QList<std::optional<QString>> missingTunnelProfileRefusals(const QList<ProjectProfile> &projects,
                                                           const QList<TunnelProfile> &listed);
// One status for such refusals: the first few as they stand, then how many
// more projects were not started.
QString missingTunnelProfilesStatus(const QStringList &refusals);
// The listed profile that serves the folder (its own project folder is the
// folder, compared as whole paths in any letter case), or none.
std::optional<TunnelProfile> listedProfileForFolder(const QList<TunnelProfile> &listed, const QString &folder);

// The managed projects (the first of each profile key) and then one
// discovered project for each listed profile whose key no project uses.
QList<ProjectProfile> effectiveProjectsOf(const ManagerSnapshot &snapshot);

} // namespace vendrel
