/*
 * Matches tunnel profiles with managed projects, by name key first and by normalised MCP URL
 * second, and builds what follows from a match or its absence: completed profiles, re-pointed
 * projects, projects made up for unclaimed profiles, and refusal texts. The overloads that take a
 * project list wrap it in a short-lived snapshot and pass it on, so linkedManagedProject holds the
 * one matching rule for links. effectiveProjectsOf goes through discoveredProjectForProfile, which
 * ends in withForwardedSerena. Nothing is changed in place: a caller has to take the returned
 * value.
 */
#include "controllers/profile_linking.h"

#include "controllers/app_controller_internal.h"
#include "utils/status_sentences.h"

#include <QDir>
#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>

namespace vendrel {

QString projectProfileKey(const ProjectProfile &project) { return tunnelProfileKey(project.tunnelProfile()); }

namespace {

// Only the projects: the lookups a link needs.
ManagerSnapshot projectsLookup(const QList<ProjectProfile> &projects) {
    ManagerSnapshotData data;
    data.projects = projects;
    return ManagerSnapshot(std::move(data));
}

} // namespace

const ProjectProfile *linkedManagedProject(const TunnelProfile &profile, const ManagerSnapshot &snapshot) {
    const QString key = tunnelProfileKey(profile.name());
    // An empty key skips the lookup by name, so a profile without a usable name can be matched by
    // its URL alone.
    if (!key.isEmpty()) {
        if (const ProjectProfile *project = snapshot.projectForProfileKey(key)) {
            return project;
        }
    }
    return snapshot.onlyProjectForMcpUrl(_normalizeManagedMcpUrl(profile.mcpServerUrl()));
}

std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile &profile,
                                                                   const ManagerSnapshot &snapshot) {
    if (const ProjectProfile *project = linkedManagedProject(profile, snapshot)) {
        // The project is copied out, so the result stays valid after the snapshot is gone.
        return *project;
    }
    return std::nullopt;
}

std::optional<ProjectProfile> linkedManagedProjectForTunnelProfile(const TunnelProfile &profile,
                                                                   const QList<ProjectProfile> &projects) {
    // The temporary snapshot dies when this statement ends. That is why the call goes to the
    // overload that returns a copy, and not to linkedManagedProject, whose pointer would dangle.
    return linkedManagedProjectForTunnelProfile(profile, projectsLookup(projects));
}

TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile &profile, const ManagerSnapshot &snapshot) {
    // A profile with a folder of its own comes back untouched, even when its MCP URL is blank: the
    // URL is filled in only together with the folder.
    if (!profile.projectPath().trimmed().isEmpty()) {
        return profile;
    }
    const ProjectProfile *project = linkedManagedProject(profile, snapshot);
    // A project without a folder completes nothing, even if it could supply a URL.
    if (project == nullptr || project->projectPath().trimmed().isEmpty()) {
        return profile;
    }
    TunnelProfileChanges changes;
    changes.projectPath = project->projectPath().trimmed();
    // Only a blank URL is replaced. One the profile already has is kept exactly as written, though
    // it may differ from the project's.
    changes.mcpServerUrl =
        profile.mcpServerUrl().trimmed().isEmpty() ? project->serenaMcpUrl() : profile.mcpServerUrl();
    return profile.copyWith(changes);
}

TunnelProfile linkTunnelProfileToManagedProject(const TunnelProfile &profile, const QList<ProjectProfile> &projects) {
    if (!profile.projectPath().trimmed().isEmpty()) {
        return profile; // no look-up needed
    }
    return linkTunnelProfileToManagedProject(profile, projectsLookup(projects));
}

QList<TunnelProfile> linkTunnelProfilesToManagedProjects(const QList<TunnelProfile> &profiles,
                                                         const QList<ProjectProfile> &projects) {
    const ManagerSnapshot lookup = projectsLookup(projects);
    QList<TunnelProfile> linked;
    linked.reserve(profiles.size());
    for (const TunnelProfile &profile : profiles) {
        linked.append(linkTunnelProfileToManagedProject(profile, lookup));
    }
    return linked;
}

// Gathers the listed keys and the profiles of each URL, counts the projects of each URL, then
// re-points a project only when the match is one to one. If a project names "old", and the only
// profile with its URL is "new", it is changed to "new". A second project or a second profile with
// that URL makes the choice ambiguous, and "old" stays.
QList<ProjectProfile> reconcileManagedProjectProfileNames(const QList<ProjectProfile> &projects,
                                                          const QList<TunnelProfile> &profiles) {
    QList<ProjectProfile> result = projects;
    if (result.isEmpty()) {
        return result;
    }
    QSet<QString> listedKeys;
    QHash<QString, QList<TunnelProfile>> profilesByUrl;
    for (const TunnelProfile &profile : profiles) {
        const QString key = tunnelProfileKey(profile.name());
        if (!key.isEmpty()) {
            listedKeys.insert(key);
        }
        const QString url = _normalizeManagedMcpUrl(profile.mcpServerUrl());
        if (!url.isEmpty()) {
            profilesByUrl[url].append(profile);
        }
    }
    QHash<QString, int> projectsByUrl;
    // Projects whose profile is still listed count too: such a neighbour already has a claim on
    // the URL, so a project that lost its profile must not take it over.
    for (const ProjectProfile &project : projects) {
        const QString url = _normalizeManagedMcpUrl(project.serenaMcpUrl());
        if (!url.isEmpty()) {
            ++projectsByUrl[url];
        }
    }
    // Only a project that changes is copied: most keep their profile, and a
    // whole copy of a long list is a pause of its own.
    for (qsizetype i = 0; i < projects.size(); ++i) {
        const ProjectProfile &project = projects.at(i);
        const QString key = projectProfileKey(project);
        // A name that is still listed settles the matter; the URLs are not compared, even if they
        // differ.
        if (!key.isEmpty() && listedKeys.contains(key)) {
            continue;
        }
        const QString url = _normalizeManagedMcpUrl(project.serenaMcpUrl());
        if (url.isEmpty() || projectsByUrl.value(url) != 1) {
            continue;
        }
        const QList<TunnelProfile> carriers = profilesByUrl.value(url);
        if (carriers.size() != 1) {
            continue;
        }
        const QString name = carriers.first().name().trimmed();
        // A name with the same key would lead every lookup by key to the same place, so the
        // project is left as it is.
        if (name.isEmpty() || tunnelProfileKey(name) == key) {
            continue;
        }
        ProjectProfileChanges changes;
        changes.tunnelProfile = name;
        // The loop reads from projects and touches result only here. QList shares its storage
        // until a non-const access, so using result[i] for reading would detach the list even when
        // no project changes.
        result[i] = project.copyWith(changes);
    }
    return result;
}

// Both separators count on every platform. "C:\work\shop\" loses its trailing backslash and gives
// "shop"; "/" is chopped to nothing and gives ""; "C:\" leaves the drive, "C:".
QString lastFolderName(const QString &folder) {
    QString rest = folder.trimmed();
    while (rest.endsWith(QLatin1Char('\\')) || rest.endsWith(QLatin1Char('/'))) {
        rest.chop(1);
    }
    if (rest.isEmpty()) {
        return {};
    }
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    return rest.split(separators).constLast().trimmed();
}

std::optional<int> loopbackSerenaPort(const QString &mcpUrl) {
    const QUrl url(mcpUrl.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("http")) {
        return std::nullopt;
    }
    const QString host = url.host().toLower();
    // QUrl::host returns an IPv6 address without its brackets, so "[::1]" in the URL is compared
    // as "::1".
    if (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost") && host != QLatin1String("::1")) {
        return std::nullopt;
    }
    QString path = url.path();
    // Trailing slashes are ignored: "/mcp/" is accepted like "/mcp", while "/mcp/x" is not.
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const int port = url.port();
    if (path != QLatin1String("/mcp") || port < 1 || port > 65535 || url.hasQuery() || url.hasFragment()) {
        return std::nullopt;
    }
    return port;
}

ProjectProfile discoveredProjectForProfile(const TunnelProfile &profile,
                                           const std::optional<QString> &tunnelClientPath) {
    const QString folder = profile.projectPath().trimmed();
    const QString folderName = lastFolderName(folder);
    const QString client = profile.aiClientName().trimmed();
    ProjectProfileData data;
    // The id is made from the profile's key alone, so building the project again for the same
    // profile gives the same id.
    data.id = QLatin1String(kDiscoveredProjectIdPrefix) + tunnelProfileKey(profile.name());
    // Without a folder the profile's own name serves as the project's name.
    data.name = folderName.isEmpty() ? profile.name() : folderName;
    data.projectPath = folder;
    data.launchSerenaSeparately = false;
    data.serenaExecutable = QStringLiteral("serena");
    data.serenaArguments = QString();
    data.serenaMcpUrl = QString();
    data.tunnelExecutable =
        tunnelClientPath && !tunnelClientPath->isEmpty() ? *tunnelClientPath : QStringLiteral("tunnel-client");
    data.tunnelProfile = profile.name();
    // The placeholder is stored as it stands; the profile's name is not put in here.
    data.tunnelArguments = QStringLiteral("run --profile {profile}");
    data.workingDirectory = folder;
    data.autoStart = false;
    data.autoRestart = false;
    data.startupDelaySeconds = 2;
    data.aiPlatform = QStringLiteral("OpenAI");
    data.aiClient = client.isEmpty() ? QStringLiteral("ChatGPT") : client;
    data.runtimeCredentialId = QString();
    // A profile that forwards to a Serena on this machine for its folder:
    // managing it runs that Serena as well.
    return withForwardedSerena(ProjectProfile(std::move(data)), profile.mcpServerUrl());
}

ProjectProfile withForwardedSerena(const ProjectProfile &project, const QString &mcpUrl) {
    const QString folder = project.projectPath().trimmed();
    const std::optional<int> port = loopbackSerenaPort(mcpUrl);
    if (!port || folder.isEmpty()) {
        return project.copyWith({.launchSerenaSeparately = false, .serenaArguments = QString(), .serenaMcpUrl = QString()});
    }
    return project.copyWith({.launchSerenaSeparately = true,
                             .serenaArguments = serenaHttpArguments(*port, folder),
                             .serenaMcpUrl = mcpUrl.trimmed()});
}

QList<ProjectProfile> effectiveProjectsOf(const ManagerSnapshot &snapshot) {
    QList<ProjectProfile> shown;
    QSet<QString> used;
    for (const ProjectProfile &project : snapshot.projects()) {
        const QString key = projectProfileKey(project);
        // Projects without a key cannot be told apart by it, so each of them is shown; the check
        // for duplicates applies only to the others.
        if (!key.isEmpty()) {
            if (used.contains(key)) {
                continue;
            }
            used.insert(key);
        }
        shown.append(project);
    }
    for (const TunnelProfile &profile : snapshot.profiles()) {
        const QString key = tunnelProfileKey(profile.name());
        // The set already holds the keys of the managed projects, so their profiles are not shown
        // a second time. It also grows below, so two listed profiles with one key give one
        // project. A profile without a key is left out.
        if (key.isEmpty() || used.contains(key)) {
            continue;
        }
        shown.append(discoveredProjectForProfile(profile, snapshot.tunnelClientPath()));
        used.insert(key);
    }
    return shown;
}

namespace {

// Profiles a refusal names at most, and refusals a status gives in full: a
// longer list would say nothing more, and its text would grow with every
// profile and project.
constexpr qsizetype kNamedProfiles = 5;
constexpr qsizetype kStatedRefusals = 3;

// The locale is fixed to match the English sentences around the number: 1234 reads "1,234"
// whatever the system's settings.
QString countText(qsizetype count) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(count); }

// The names of the listed profiles as a refusal gives them: the first few
// in alphabetical order, then how many more there are.
QString listedProfileNames(const QList<TunnelProfile> &listed) {
    QStringList names;
    names.reserve(listed.size());
    for (const TunnelProfile &profile : listed) {
        names << profile.name();
    }
    const qsizetype named = std::min(kNamedProfiles, names.size());
    // Only the first few places are put in order, which is cheaper than sorting a long list; the
    // rest stay in no particular order and are merely counted. With eight profiles the text has
    // five names and then " and 3 more". With five or fewer the whole list is sorted.
    std::partial_sort(names.begin(), names.begin() + named, names.end(),
                      [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QString text = names.mid(0, named).join(QStringLiteral(", "));
    if (names.size() > named) {
        text += QStringLiteral(" and ") + countText(names.size() - named) + QStringLiteral(" more");
    }
    return text;
}

// Joins what is wrong (a blank name, or a name that is not listed) with what to do about it. An
// empty listedNames stands for an empty listing and selects the advice that offers no existing
// names.
QString missingProfileText(const ProjectProfile &project, const QString &listedNames) {
    const QString name = project.tunnelProfile().trimmed();
    const QString what = name.isEmpty() ? project.name() + QStringLiteral(" names no tunnel profile")
                                        : QStringLiteral("The tunnel profile '") + name + QStringLiteral("' of ") +
                                              project.name() +
                                              QStringLiteral(" does not exist: tunnel-client lists no profile of "
                                                             "that name");
    if (listedNames.isEmpty()) {
        return what + QStringLiteral(", and lists none yet; create the project with New MCP project, which makes "
                                     "its profile.");
    }
    return what + QStringLiteral("; edit the project and enter one of its profiles (") + listedNames +
           QStringLiteral("), or create the project with New MCP project, which makes one.");
}

} // namespace

std::optional<QString> missingTunnelProfileRefusal(const ProjectProfile &project, const QList<TunnelProfile> &listed) {
    // One project in gives one entry out, so the list has a first element even when that entry
    // holds no refusal.
    return missingTunnelProfileRefusals({project}, listed).constFirst();
}

QList<std::optional<QString>> missingTunnelProfileRefusals(const QList<ProjectProfile> &projects,
                                                           const QList<TunnelProfile> &listed) {
    QSet<QString> listedKeys;
    listedKeys.reserve(listed.size());
    for (const TunnelProfile &profile : listed) {
        // A profile without a name may put an empty key in the set. The test below therefore
        // checks for an empty key first; otherwise a project that names no profile could pass as
        // listed.
        listedKeys.insert(tunnelProfileKey(profile.name()));
    }
    // Built at the first refusal and reused for the later ones, so a run without refusals sorts
    // nothing. The optional tells "not built yet" from the empty text of an empty listing.
    std::optional<QString> names;
    QList<std::optional<QString>> refusals;
    refusals.reserve(projects.size());
    for (const ProjectProfile &project : projects) {
        const QString key = projectProfileKey(project);
        if (!key.isEmpty() && listedKeys.contains(key)) {
            // An empty entry holds the project's place, so a caller can match refusals to projects
            // by index.
            refusals.append(std::nullopt);
            continue;
        }
        if (!names) {
            names = listed.isEmpty() ? QString() : listedProfileNames(listed);
        }
        refusals.append(missingProfileText(project, *names));
    }
    return refusals;
}

// Three refusals are given in full and the rest become one sentence: four end with "1 more project
// was not started", five with "2 more projects were not started".
QString missingTunnelProfilesStatus(const QStringList &refusals) {
    const qsizetype stated = std::min(kStatedRefusals, refusals.size());
    QStringList sentences = refusals.mid(0, stated);
    const qsizetype more = refusals.size() - stated;
    if (more == 1) {
        sentences << QStringLiteral("1 more project was not started: its tunnel profile does not exist either.");
    } else if (more > 1) {
        sentences << countText(more) + QStringLiteral(" more projects were not started: their tunnel profiles do not "
                                                      "exist either.");
    }
    return joinSentences(sentences);
}

std::optional<TunnelProfile> listedProfileForFolder(const QList<TunnelProfile> &listed, const QString &folder) {
    // Compares paths as text, without looking at the disk, so symbolic links are not followed.
    // "/Work/Shop/" and "/work/x/../shop" both become "/work/shop". Backslashes are turned into
    // slashes on Windows only, where they are separators.
    const auto key = [](const QString &path) {
        QString text = QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
        return text.toLower();
    };
    const QString wanted = key(folder);
    // A blank folder, or one that cleans to ".", names no definite project folder and matches
    // nothing. Among several profiles for one folder, the first listed wins.
    if (wanted.isEmpty() || wanted == QLatin1String(".")) {
        return std::nullopt;
    }
    for (const TunnelProfile &profile : listed) {
        if (!profile.projectPath().trimmed().isEmpty() && key(profile.projectPath()) == wanted) {
            return profile;
        }
    }
    return std::nullopt;
}

} // namespace vendrel
