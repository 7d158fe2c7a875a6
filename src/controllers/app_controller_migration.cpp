// The start-up migration of managed projects and the lifecycle tools reload.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/errors.h"
#include "services/processes/process_discovery_service.h"
#include "services/settings/project_store.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>
#include <QUuid>

namespace vendrel {

namespace {

bool isActiveState(ManagedProcessState state) {
    // Starting and restarting count as well, because a Serena in either state may not have a PID
    // yet.
    return state == ManagedProcessState::starting || state == ManagedProcessState::running ||
           state == ManagedProcessState::restarting;
}

// The port of an http URL, 0 when it has none or does not parse.
int urlPort(const QString &url) {
    // Strict parsing rejects a malformed address instead of repairing it, so a mistyped URL counts
    // as one without a port.
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return 0;
    }
    return std::max(parsed.port(), 0);
}

// The port of a health listen address ("http://" assumed without a scheme);
// none when it does not parse or is 0.
std::optional<int> healthPortOf(const QString &address) {
    QString text = address.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("http://"));
    }
    const int port = urlPort(text);
    return port > 0 ? std::optional<int>(port) : std::nullopt;
}

// The runtime shows a Serena of the project (a project without a runtime
// counts as stopped).
bool runtimeShowsSerena(const std::optional<ProjectRuntime> &runtime) {
    // Either sign is enough: a known PID whatever the state says, or an active state before a PID
    // is known.
    return runtime && (runtime->serenaPid() || isActiveState(runtime->serenaState()));
}

} // namespace

QString serenaHttpArguments(int port, const QString &projectFolder) {
    // The same port and folder give the same text each time; _migrateProfile compares it with the
    // stored arguments to tell whether a project is up to date. On Windows the separators become
    // slashes first, so backslashes are left to escape only where they belong to a folder name.
    QString folder = QDir::fromNativeSeparators(QDir(projectFolder).absolutePath());
    // Quoted as the supervisor's argument splitter reads it: inside the
    // quotes a backslash escapes the next character, so a folder holding a
    // quote or a backslash stays one argument.
    folder.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    // Has to follow the backslash replacement. A folder a"b becomes a\"b; in the other order the
    // added backslash would itself be doubled, and the quote would end the argument early.
    folder.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QStringLiteral("start-mcp-server --transport streamable-http --host 127.0.0.1 --port ") +
           QString::number(port) + QStringLiteral(" --context chatgpt --project \"") + folder +
           QStringLiteral("\" --open-web-dashboard false --log-level INFO");
}

// Picks the projects that have something running: first by the supervisor's runtime, otherwise by
// the tunnel profile of the same key. The order of projects is kept and each entry is taken at
// most once.
QList<ProjectProfile> selectManagedProjectsForLifecycleRuntimeRefresh(const QList<TunnelProfile> &profiles,
                                                                      const QList<ProjectProfile> &projects,
                                                                      const QMap<QString, ProjectRuntime> &runtimes) {
    QHash<QString, TunnelProfile> byKey;
    for (const TunnelProfile &profile : profiles) {
        const QString key = tunnelProfileKey(profile.name());
        if (!key.isEmpty()) {
            // When listed profiles share a key, the last one replaces the earlier ones.
            byKey.insert(key, profile);
        }
    }
    QList<ProjectProfile> selected;
    for (const ProjectProfile &project : projects) {
        const auto runtime = runtimes.constFind(project.id());
        if (runtime != runtimes.cend() && runtime->hasActiveProcess()) {
            selected.append(project);
            // Without this, a project that also has a running tunnel profile would be added a
            // second time below.
            continue;
        }
        // A project with an empty key finds nothing here, since no profile was stored under one.
        const auto profile = byKey.constFind(projectProfileKey(project));
        if (profile != byKey.cend() && (profile->pid() || profile->state() == TunnelProfileState::ready ||
                                        profile->state() == TunnelProfileState::starting)) {
            selected.append(project);
        }
    }
    return selected;
}

// ------------------------------------------------------------ migration

struct AppController::MigrationWork {
    QList<ProjectProfile> projects;
    // Profile key -> position in projects.
    QHash<QString, qsizetype> index;
    // Set by an edit of the list and also when a tunnel profile was recreated. While it stays
    // false the caller neither saves nor refreshes.
    bool changed = false;
    // This and the next two are worked out once before the loop over the profiles; _migrateProfile
    // just reads them.
    QString tunnelExecutable;
    QString serenaExecutable;
    QString defaultCredentialId;
};

// Passes on the list alone and drops the failure texts, which stay available from
// _migrateManagedProjects.
QCoro::Task<QList<ProjectProfile>> AppController::_migrateManagedProjectsToHttpSerena(QList<ProjectProfile> projects) {
    MigrationOutcome outcome = co_await _migrateManagedProjects(std::move(projects));
    co_return outcome.projects;
}

// Runs _migrateProfile for each listed profile in turn, then saves once and refreshes. A profile
// that fails adds a line to the failures and does not stop the rest.
QCoro::Task<AppController::MigrationOutcome> AppController::_migrateManagedProjects(QList<ProjectProfile> projects) {
    auto life = _life;
    auto store = _services.projectStore;
    MigrationOutcome outcome;
    // Filled with the given list up front, so that each early return hands back a complete list.
    outcome.projects = projects;
    if (!_snapshot || _snapshot->profiles().isEmpty()) {
        co_return outcome;
    }
    // A copy of its own, because the snapshot can be replaced while the loop below awaits.
    const QList<TunnelProfile> listed = _snapshot->profiles();

    MigrationWork work;
    work.projects = projects;
    for (qsizetype i = 0; i < work.projects.size(); ++i) {
        const QString key = projectProfileKey(work.projects.at(i));
        if (!key.isEmpty()) {
            work.index.insert(key, i);
        }
    }
    const std::optional<QString> tunnelClientPath = _snapshot->tunnelClientPath();
    work.tunnelExecutable = tunnelClientPath && !tunnelClientPath->trimmed().isEmpty() ? tunnelClientPath->trimmed()
                                                                                       : QStringLiteral("tunnel-client");
    const QString serenaPath = _environmentStatus ? _environmentStatus->serena().path().trimmed() : QString();
    work.serenaExecutable = serenaPath.isEmpty() ? QStringLiteral("serena") : serenaPath;
    // The credentials load in another start-up task; an imported project
    // gets the first one only once they have.
    if (_credentials.empty()) {
        // A failed load does not stop the migration; projects imported in this run then get an
        // empty credential id.
        try {
            co_await refreshCredentials();
        } catch (...) {
        }
        if (!_proceeds(*life)) {
            co_return outcome;
        }
    }
    work.defaultCredentialId = _credentials.empty() ? QString() : _credentials.front().id();

    for (const TunnelProfile &profile : listed) {
        // Each profile works on a copy; a failing one leaves the list as the
        // profiles before it made it, and the others go on.
        MigrationWork attempt = work;
        std::optional<QString> failure;
        try {
            // The attempt is passed by reference across suspensions. That holds because it lives
            // in this frame until the awaited task has ended.
            co_await _migrateProfile(attempt, profile);
        } catch (const std::exception &error) {
            failure = stripBadStatePrefix(errorText(error));
        } catch (...) {
            failure = QStringLiteral("Unknown error");
        }
        // Leaving here drops the edits collected so far, as the store is written after the loop.
        if (!_proceeds(*life)) {
            co_return outcome;
        }
        if (failure) {
            outcome.failures.append(profile.name() + QStringLiteral(": ") + *failure);
        } else {
            // The index and the changed mark move along with the list, so later profiles see
            // earlier results. Of two profiles with the same key, the second finds the project
            // imported for the first and imports no other.
            work = std::move(attempt);
        }
    }

    if (!work.changed) {
        co_return outcome;
    }
    co_await store->save(work.projects);
    if (!_proceeds(*life)) {
        co_return outcome;
    }
    co_await refreshRuntime(false);
    if (!_proceeds(*life)) {
        co_return outcome;
    }
    // The refresh can have put a new snapshot in place, so its projects are preferred; the saved
    // list stands in when there is none.
    outcome.projects = _snapshot ? _snapshot->projects() : work.projects;
    co_return outcome;
}

// Finds or imports the project of the profile, settles which MCP server URL it uses, then writes
// the Serena launch settings for that URL. A plain return is not a failure: the caller keeps the
// edits made up to that point, such as a new link whose folder turns out to be missing.
QCoro::Task<void> AppController::_migrateProfile(MigrationWork &work, TunnelProfile profile) {
    auto life = _life;
    auto profiles = _services.profiles;
    const QString key = tunnelProfileKey(profile.name());
    if (key.isEmpty()) {
        co_return;
    }
    std::optional<qsizetype> linked;
    if (const auto found = work.index.constFind(key); found != work.index.cend()) {
        linked = *found;
    }

    // Re-link by URL.
    const QString profileUrl = _normalizeManagedMcpUrl(profile.mcpServerUrl());
    if (!linked && !profileUrl.isEmpty()) {
        QList<qsizetype> matches;
        for (qsizetype i = 0; i < work.projects.size(); ++i) {
            if (_normalizeManagedMcpUrl(work.projects.at(i).serenaMcpUrl()) == profileUrl) {
                matches.append(i);
            }
        }
        // The URL has to point to exactly one project. With two matches there is no telling which
        // is meant, so neither is linked and the profile goes on as an unlinked one.
        if (matches.size() == 1) {
            linked = matches.first();
            const ProjectProfile &project = work.projects.at(*linked);
            // Taken before the entry is overwritten, since project is a reference into the list
            // that changes two lines below.
            const QString oldKey = projectProfileKey(project);
            if (oldKey != key) {
                work.projects[*linked] = project.copyWith({.tunnelProfile = profile.name()});
                if (!oldKey.isEmpty()) {
                    // The old key goes as the new one comes in. If it stayed, a later profile with
                    // the old name would find this project and write its own settings into it.
                    work.index.remove(oldKey);
                }
                work.index.insert(key, *linked);
                work.changed = true;
            }
        }
    }

    // The folder.
    QString folder = linked ? work.projects.at(*linked).projectPath().trimmed() : QString();
    // The project's own folder comes first, and the profile's is used when the project has none. A
    // folder that is not on disk ends the work here, so no launch settings are written for it.
    if (folder.isEmpty()) {
        folder = profile.projectPath().trimmed();
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        co_return;
    }

    // Import, unless the user took this profile off the Projects page.
    if (!linked && isDismissedProfile(profile)) {
        co_return;
    }
    if (!linked) {
        // The folder "/home/me/shop" gives the name "shop"; where no last folder name is left, the
        // profile's name is used.
        QString name = lastFolderName(folder).trimmed();
        if (name.isEmpty()) {
            name = profile.name();
        }
        const QString client = profile.aiClientName().trimmed();
        ProjectProfileData data;
        data.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        data.name = name;
        data.projectPath = folder;
        data.workingDirectory = folder;
        // Starting values: the last step of this method turns this on and fills in the arguments
        // and the URL. If it returns before that, the imported project stays without a separate
        // Serena.
        data.launchSerenaSeparately = false;
        data.serenaExecutable = QStringLiteral("serena");
        data.serenaArguments = QString();
        data.serenaMcpUrl = QString();
        data.tunnelExecutable = work.tunnelExecutable;
        data.tunnelProfile = profile.name();
        data.tunnelArguments = QStringLiteral("run --profile {profile}");
        data.autoStart = true;
        data.autoRestart = true;
        data.startupDelaySeconds = 2;
        data.aiPlatform = QStringLiteral("OpenAI");
        data.aiClient = client.isEmpty() ? QStringLiteral("ChatGPT") : client;
        data.runtimeCredentialId = work.defaultCredentialId;
        work.projects.append(ProjectProfile(std::move(data)));
        // The new project is indexed at once, so that the steps below treat it like one that was
        // linked from the start.
        linked = work.projects.size() - 1;
        work.index.insert(key, *linked);
        work.changed = true;
    }
    const ProjectProfile project = work.projects.at(*linked);
    const QString tunnelId = profile.tunnelId().trimmed();
    const std::optional<int> healthPort = healthPortOf(profile.healthAddress());

    // Port move.
    const QString oldUrl = profile.mcpServerUrl().trimmed();
    QString newUrl = oldUrl;
    const int oldPort = urlPort(oldUrl);
    const auto runtime = _runtimes.constFind(project.id());
    const std::optional<ProjectRuntime> knownRuntime =
        runtime == _runtimes.cend() ? std::nullopt : std::optional<ProjectRuntime>(*runtime);
    // The port is questioned when the URL names one, no Serena of the project is known to run, and
    // there is a tunnel id to recreate the profile with. The bind test comes last and is skipped
    // when an earlier condition fails. If port 9120 can be bound, it is free and the URL stays as
    // it is.
    if (!oldUrl.isEmpty() && oldPort > 0 && !runtimeShowsSerena(knownRuntime) && !tunnelId.isEmpty() &&
        !TunnelProfileService::isLoopbackPortBindable(oldPort)) {
        // At launch the Serena of the last run is still serving its port on
        // purpose; only a port held by something else is given up.
        const std::optional<qint64> ownSerena =
            co_await ProcessDiscoveryService::shared()->findSerenaPidForProject(oldUrl, folder);
        if (!_proceeds(*life)) {
            co_return;
        }
        if (!ownSerena) {
            // A tunnel that may still be running on the old profile is stopped and given a pause
            // before the profile is recreated under the same name.
            if (profile.pid() || profile.state() == TunnelProfileState::ready ||
                profile.state() == TunnelProfileState::starting) {
                co_await profiles->stop(profile.copyWith({.clearPid = true}));
                if (!_proceeds(*life)) {
                    co_return;
                }
                co_await _clock->sleep(kMigrationStopPause);
                if (!_proceeds(*life)) {
                    co_return;
                }
            }
            // Name, folder, tunnel id and health port are carried over; what is read from the
            // result is the MCP server URL.
            const TunnelProfile recreated =
                co_await profiles->ensureProfile(true, healthPort, profile.name(), folder, tunnelId);
            if (!_proceeds(*life)) {
                co_return;
            }
            newUrl = recreated.mcpServerUrl().trimmed();
            if (newUrl.isEmpty()) {
                co_return;
            }
            // The profile itself was recreated, so the caller has to refresh even if the project's
            // settings turn out to be equal.
            work.changed = true;
        }
    }

    // Standard input and output: the profile names no MCP server URL.
    if (newUrl.isEmpty()) {
        // Recreating needs the tunnel id, so without one the profile stays on standard input and
        // output. This block does not follow a port move, which either leaves a URL or returns.
        if (tunnelId.isEmpty()) {
            co_return;
        }
        const TunnelProfile recreated =
            co_await profiles->ensureProfile(true, healthPort, profile.name(), folder, tunnelId);
        if (!_proceeds(*life)) {
            co_return;
        }
        newUrl = recreated.mcpServerUrl().trimmed();
        if (newUrl.isEmpty()) {
            co_return;
        }
        work.changed = true;
    }

    const int port = urlPort(newUrl);
    if (port < 1) {
        co_return;
    }
    const QString arguments = serenaHttpArguments(port, folder);
    const ProjectProfile current = work.projects.at(*linked);
    // When all six settings already match, this step changes nothing. A later launch at which no
    // port moved therefore leaves the changed mark unset and skips the save and the refresh.
    if (current.launchSerenaSeparately() && current.serenaMcpUrl().trimmed() == newUrl &&
        current.serenaExecutable().trimmed() == work.serenaExecutable &&
        current.serenaArguments().trimmed() == arguments && current.projectPath().trimmed() == folder &&
        current.workingDirectory().trimmed() == folder) {
        co_return;
    }
    // Writes the six fields compared above. Designated initializers have to follow the order in
    // which the fields are declared, so a new one goes in at its declared place.
    work.projects[*linked] = current.copyWith({.projectPath = folder,
                                               .launchSerenaSeparately = true,
                                               .serenaExecutable = work.serenaExecutable,
                                               .serenaArguments = arguments,
                                               .serenaMcpUrl = newUrl,
                                               .workingDirectory = folder});
    work.changed = true;
}

// ------------------------------------------------------------ lifecycle reload

QCoro::Task<AppController::LifecycleReload>
AppController::_refreshSerenaLifecycleRuntimesIfRequired(QList<ProjectProfile> projects) {
    // The lambda owns its list, so the run does not depend on the caller's copy staying alive.
    return _lifecycleRefreshInFlight.run(
        [this, projects = std::move(projects)]() { return _refreshSerenaLifecycleRuntimes(projects); });
}

// Restarts the selected projects one after another and writes the marker last. An exception from a
// restart leaves the method before the marker is written, so the refresh stays required.
QCoro::Task<AppController::LifecycleReload>
AppController::_refreshSerenaLifecycleRuntimes(QList<ProjectProfile> projects) {
    auto life = _life;
    auto environment = _services.environment;
    auto supervisor = _services.supervisor;
    LifecycleReload reload;
    const bool required = co_await environment->isSerenaLifecycleRuntimeRefreshRequired();
    if (!required || !life->alive) {
        co_return reload;
    }
    // Selected once, before the first restart, so the state changes that the restarts cause do not
    // alter the list. Without a snapshot, just the projects with an active process are found.
    const QList<ProjectProfile> selected = selectManagedProjectsForLifecycleRuntimeRefresh(
        _snapshot ? _snapshot->profiles() : QList<TunnelProfile>{}, projects, _runtimes);
    // Shut-down ends the reload before the next restart, and leaves the
    // marker unwritten so that the next launch tries again.
    for (const ProjectProfile &project : selected) {
        if (!_proceeds(*life)) {
            co_return reload;
        }
        // Awaited in a statement of its own: placed behind the || below, it would be skipped for
        // every project after the first one that restarted.
        const bool restarted = co_await supervisor->restartUnlessStopped(project);
        reload.restartedAny = reload.restartedAny || restarted;
    }
    if (!_proceeds(*life)) {
        co_return reload;
    }
    // Also reached when no project was selected, since then no running one is left to restart.
    co_await environment->markSerenaLifecycleRuntimeRefreshed();
    reload.marked = true;
    co_return reload;
}

} // namespace vendrel
