#pragma once

#include "controllers/app_controller_services.h"
#include "controllers/desktop_lifecycle.h"
#include "controllers/profile_linking.h"
#include "controllers/project_presence.h"
#include "core/clock.h"
#include "core/clock_timer.h"
#include "models/app_preferences.h"
#include "models/environment_status.h"
#include "models/manager_snapshot.h"
#include "models/profile_console_event.h"
#include "models/project_profile.h"
#include "models/project_runtime_event.h"
#include "models/provision_progress.h"
#include "models/runtime_credential.h"
#include "models/serena_live_delta.h"
#include "models/token_usage_snapshot.h"
#include "models/tool_uninstall_report.h"
#include "models/tunnel_profile.h"
#include "models/update_status.h"
#include "services/desktop/presence_transitions.h"
#include "utils/single_flight.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vendrel {

class VelopackUpdateService;

// What provisioning a new MCP project needs.
struct ProvisionProjectRequest {
    QString credentialId{};
    // The tunnel's health port; none: a free one.
    std::optional<int> healthPort{};
    // Called with each stage report, on the event loop.
    std::function<void(const ProvisionProgress &)> onProgress{};
    QString tunnelProfileName{};
    // None: detected from the folder.
    std::optional<QStringList> languages{};
    QString projectName{};
    QString projectFolder{};
    QString tunnelId{};
};

// The managed projects to restart so that they load new lifecycle tools:
// those with an active runtime, in the order of the given projects.
QList<ProjectProfile> selectManagedProjectsForLifecycleRuntimeRefresh(const QList<TunnelProfile> &profiles,
                                                                      const QList<ProjectProfile> &projects,
                                                                      const QMap<QString, ProjectRuntime> &runtimes);

// The one central object of the application: owns the services, holds all
// state the interface shows, runs every user command through one wrapper,
// starts the background work at start-up and stops it at exit. Every change
// is announced by changed(); the pages rebuild from the accessors.
//
// Lifetime: initialize() once, shutdown() before the event loop ends; the
// controller (and with it the services) is destroyed only after the event
// loop has returned. Every background step re-checks that the controller is
// still active after each wait and ends quietly once shut-down has begun.
class AppController : public QObject {
    Q_OBJECT
public:
    // desktop: the window and tray (null in tests and benchmarks: no tray,
    // no notifications).
    explicit AppController(DesktopLifecycle *desktop, AppControllerOptions options = {}, QObject *parent = nullptr);
    ~AppController() override;

    // ------------------------------------------------------------ state
    DesktopLifecycle *desktop() const { return _desktop; }
    // The latest runtime of each project, by project id.
    QMap<QString, ProjectRuntime> runtimes() const { return _runtimes; }
    // The project's latest runtime, else the default one ("Not started").
    ProjectRuntime runtimeFor(const ProjectProfile &project) const;
    // The one judgement of a project's state that its badge and status line
    // show, managed or discovered (see judgeProjectPresence).
    ProjectPresence projectPresence(const ProjectProfile &project) const;
    // The live console text of each tunnel profile, by name as the console
    // events carry it.
    const QHash<QString, QString> &consoleBuffers() const { return _consoleBuffers; }
    // The profile (by file path) that no project manages was started by the
    // program on its own, as every such listed profile is kept running, and
    // the user has not started or stopped it since: its card says why.
    bool isKeptRunningUnasked(const QString &profilePath) const { return _keptRunningUnasked.contains(profilePath); }
    // The presence last seen and the local time of the last presence notice,
    // by tunnel profile file path.
    const QHash<QString, TunnelPresenceState> &lastPresence() const { return _presence.lastPresence(); }
    const QHash<QString, QDateTime> &lastPresenceNotificationAt() const { return _presence.lastPresenceNotificationAt(); }
    // The keys of the tunnel profiles a command is working on.
    QSet<QString> busyProfileKeys() const;
    bool isProfileKeyBusy(const QString &key) const { return _busyProfileKeyCounts.contains(key); }
    // None until the first successful refresh; never cleared afterwards.
    const std::optional<ManagerSnapshot> &snapshot() const { return _snapshot; }
    const std::optional<EnvironmentStatus> &environmentStatus() const { return _environmentStatus; }
    // Why the last install or update of a tool ("uv", "serena",
    // "tunnelClient") failed; none before a failure, once the tool's install
    // or update is run again, and once a scan finds the tool installed where
    // it was missing or in another version than at the failure.
    std::optional<QString> toolInstallFailure(const QString &tool) const;
    const std::vector<RuntimeCredential> &credentials() const { return _credentials; }
    // Whether the last reload of the keys found the secure store locked: the
    // stored keys then show no secret because it cannot be read, not
    // because there is none.
    bool credentialStoreLocked() const { return _credentialStoreLocked; }
    bool startupEnabled() const { return _startupEnabled; }
    // A command that shows busy is running.
    bool busy() const { return _busyDepth > 0; }
    bool isActive() const { return _life->active; }
    bool preflightDone() const { return _preflightDone; }
    bool windowVisible() const { return _windowVisible; }
    bool profilesPageVisible() const { return _profilesPageVisible; }
    bool activityPageVisible() const { return _activityPageVisible; }
    const QString &installationId() const { return _installationId; }
    const TokenUsageSnapshot &tokenUsage() const { return _tokenUsage; }
    // The status as one line of sentences, whatever the lines of the report
    // it was set from.
    QString statusMessage() const;
    ThemePreference themePreference() const { return _themePreference; }
    AppLanguage language() const { return _language; }
    const QString &version() const { return _version; }
    // Whether this build came in a distribution package (which brings its
    // updates) rather than being built from the source.
    bool installedFromPackage() const { return _installedFromPackage; }
    const UpdateStatus &updateStatus() const { return _updateStatus; }
    // The refresh period now in force; none while no refresh timer runs.
    std::optional<std::chrono::milliseconds> refreshPeriod() const;
    const std::shared_ptr<Clock> &clock() const { return _clock; }
    const AppControllerServices &services() const { return _services; }
    // Whether token usage is sent to a platform address (else it stays in
    // the local cache only): one is configured, and the last sync to it did
    // not fail.
    bool tokenUsageSynced() const;

    // ---------------------------------------------------- lifecycle
    // Once; later calls do nothing. Starts the monitors, the refresh loop
    // and the three start-up tasks, and returns without waiting for them.
    QCoro::Task<void> initialize();
    // Stops all background work of the controller; leaves every project
    // process and tunnel running.
    QCoro::Task<void> shutdown();
    // Whether the three start-up tasks have all ended (startupSettled is
    // signalled then, once).
    bool startupSettled() const { return _initialized && _startupTasksLeft == 0; }

    // ------------------------------------------------ refresh loop
    // What the user sees: drives the refresh period (3 s while the Profiles
    // or Activity page is on screen, 30 s otherwise, 60 s hidden).
    void setUiMode(bool windowVisible, bool activityPageVisible, bool profilesPageVisible);
    // One refresh of the snapshot; a caller during a refresh shares it,
    // failure included.
    QCoro::Task<void> refreshRuntime(bool notify = true);
    QCoro::Task<void> refreshAll();
    QCoro::Task<void> refreshEstimatedAiTokens();
    bool canStartAllProjects() const;
    bool canStopAllProjects() const;
    // The projects' state in one line for the tray tooltip ("2 of 3
    // projects running").
    QString trayStatusSummary() const;
    QCoro::Task<void> startAllProjects();
    QCoro::Task<void> stopAllProjects();

    // ------------------------------------------------ profile linking
    // The managed projects and the discovered ones, as the pages show them.
    QList<ProjectProfile> effectiveProjects() const;
    bool isManagedProject(const ProjectProfile &project) const;
    bool isDiscoveredProject(const ProjectProfile &project) const;
    std::optional<TunnelProfile> observedProfileForProject(const ProjectProfile &project) const;
    // The user took the profile off the Projects page and it reads as it
    // did then: it is shown on no card and not imported at start-up.
    bool isDismissedProfile(const TunnelProfile &profile) const;

    // ------------------------------------------------ project commands
    bool isProjectBusy(const ProjectProfile &project) const;
    bool canEditProject(const ProjectProfile &project) const;
    bool canStartProject(const ProjectProfile &project) const;
    bool canStopProject(const ProjectProfile &project) const;
    bool canRestartProject(const ProjectProfile &project) const;
    bool canRemoveProject(const ProjectProfile &project) const;
    QCoro::Task<void> startProject(ProjectProfile project);
    QCoro::Task<void> stopProject(ProjectProfile project);
    QCoro::Task<void> restartProject(ProjectProfile project);
    QCoro::Task<void> removeProject(ProjectProfile project);
    QCoro::Task<void> saveProject(ProjectProfile project);
    // True when the languages were written.
    QCoro::Task<bool> saveProjectLanguages(std::optional<QStringList> languages, QString projectName,
                                           QString projectFolder);
    QCoro::Task<std::optional<QStringList>> loadProjectLanguages(QString projectFolder);
    // busy, or the project's profile key busy: every project rule is false.
    bool _projectCommandsBlocked(const ProjectProfile &project) const;
    // Why each of the projects cannot start when tunnel-client lists no
    // profile of its name, by project id: tunnel-client is asked once, and
    // only when the last snapshot does not list one of them. None for a
    // project whose profile is listed, nor when tunnel-client cannot list
    // its profiles (the start then reports what it meets).
    QCoro::Task<QHash<QString, QString>> _missingProfileRefusals(QList<ProjectProfile> projects);
    // Replaces the stored project of the same id (else appends it), saves
    // the list and (refresh) refreshes the snapshot; raises a failure of the
    // store.
    QCoro::Task<void> _storeProject(ProjectProfile project, bool refresh = true);
    // Keeps the listed profile of that key off the Projects page until its
    // text changes; raises a failure to store that.
    QCoro::Task<void> _dismissProfile(QString profileKey);
    // Forgets the dismissals whose profile is listed with another text.
    void _forgetChangedDismissals();

    // ------------------------------------------------ provisioning
    using ProvisionProgressCallback = std::function<void(const ProvisionProgress &)>;
    // True when all six stages passed (or passed with a warning) and the
    // final refresh completed. Never raises.
    QCoro::Task<bool> provisionProject(QString credentialId, std::optional<int> healthPort,
                                       ProvisionProgressCallback onProgress, QString tunnelProfileName,
                                       std::optional<QStringList> languages, QString projectName,
                                       QString projectFolder, QString tunnelId);
    QCoro::Task<bool> provisionProject(ProvisionProjectRequest request);
    QCoro::Task<void> _provisionSteps(ProvisionProjectRequest request);
    // Takes back the profile a failed provisioning made (adoptedText: the
    // file as it was when the run adopted an existing profile) and says so
    // in one sentence; "" when there was no file to take back.
    static QString _undoProvisionedProfile(const TunnelProfile &profile, const std::optional<QByteArray> &adoptedText);
    // One stage: reports it running, runs the action, and reports it passed
    // (warning when the message begins with "WARNING:") or failed, raising
    // the failure again; beforeFailureReport runs ahead of a failed report.
    QCoro::Task<void> _runProvisionStage(ProvisionStage stage, ProvisionProgressCallback onProgress,
                                         std::function<QCoro::Task<QString>()> action,
                                         std::function<QCoro::Task<void>()> beforeFailureReport = {});

    // ------------------------------------------------ profile commands
    bool isProfileBusy(const TunnelProfile &profile) const;
    bool canStartProfile(const TunnelProfile &profile) const;
    bool canStopProfile(const TunnelProfile &profile) const;
    bool canRestartProfile(const TunnelProfile &profile) const;
    QCoro::Task<void> startProfile(TunnelProfile profile);
    QCoro::Task<void> stopProfile(TunnelProfile profile);
    QCoro::Task<void> restartProfile(TunnelProfile profile);
    // The doctor's report; "" when the command failed.
    QCoro::Task<QString> doctorProfile(TunnelProfile profile);
    QCoro::Task<bool> saveProfileYaml(TunnelProfile profile, QString yaml);
    QCoro::Task<void> saveProfileConfiguration(bool apply, std::optional<QString> credentialId,
                                               QString healthListenAddress, QString mcpCommand,
                                               QString serenaMcpUrl, QString newProfileName, TunnelProfile profile,
                                               QString projectFolder);
    // Raise a failure to hand the page or file to the desktop.
    QCoro::Task<void> openProfileUi(TunnelProfile profile);
    QCoro::Task<void> openProfileFile(TunnelProfile profile);
    // The console buffer kept under the profile's name exactly; "" when none.
    QString profileLiveConsole(const TunnelProfile &profile) const;
    // The profile's own console text and the live text, joined by CR LF.
    QString profileConsole(const TunnelProfile &profile) const;
    QCoro::Task<SerenaLiveDelta> pollProfileDetailedTail(TunnelProfile profile);
    QCoro::Task<bool> primeProfileDetailedTail(TunnelProfile profile);
    QString profileProjectPath(const TunnelProfile &profile) const;
    // busy, the profile's key busy or the profile itself busy: every profile
    // rule is false.
    bool _profileCommandsBlocked(const TunnelProfile &profile) const;
    // The runtime key a start or restart of the profile uses: its linked
    // project's, else the only listed one; raises the refusal otherwise.
    // The key Start gives a profile: the linked project's, else the only
    // stored one; "" when there is no such choice.
    QString _startCredentialForProfile(const TunnelProfile &profile) const;
    QString _runtimeCredentialForProfile(const TunnelProfile &profile, bool restarting) const;

    // ------------------------------------------------ tool commands
    // Raises a failure of the scan.
    QCoro::Task<void> scanEnvironment(bool checkUpdates = false, bool notify = true);
    QCoro::Task<void> refreshEnvironmentWithUpdates();
    // True when the required tools dialog should open.
    QCoro::Task<bool> runStartupToolPreflight();
    // True when all three tools are installed afterwards.
    QCoro::Task<bool> installMissingRequiredTools();
    QCoro::Task<void> installOrUpdateUv();
    QCoro::Task<void> installOrUpdateSerena();
    QCoro::Task<void> installOrUpdateTunnelClient();
    // Raise a failure to start the browser.
    QCoro::Task<void> openTunnelClientWebsite();
    QCoro::Task<void> openSerenaDocs();
    QCoro::Task<void> openUvDocs();
    // Never raise.
    QCoro::Task<ToolUninstallReport> uninstallTunnelClient();
    QCoro::Task<ToolUninstallReport> uninstallSerena();
    QCoro::Task<ToolUninstallReport> uninstallUv();

    // ------------------------------------------------ updates
    QCoro::Task<void> checkForUpdates(bool autoDownload = false);
    QCoro::Task<void> downloadUpdate();
    QCoro::Task<void> applyReadyUpdate();
    // Some tunnel profile of the snapshot has an active AI client.
    bool updateApplyBlocked() const;
    QString updateApplyBlockReason() const;

    // ------------------------------------------------ settings
    QCoro::Task<void> setStartupEnabled(bool enabled);
    // Gives the id of the key it saved; none when it was not saved.
    QCoro::Task<std::optional<QString>> saveCredential(QString name, QString platform, QString secret);
    QCoro::Task<void> deleteCredential(RuntimeCredential credential);
    // Raises the failure of the list; notifies nobody.
    QCoro::Task<void> refreshCredentials();
    QCoro::Task<void> setThemePreference(ThemePreference preference);
    QCoro::Task<void> setLanguage(AppLanguage language);
    QCoro::Task<void> openChatGptApps();
    QCoro::Task<void> openTunnels();
    QCoro::Task<void> openRuntimeKeys();

    // ================================================ internal
    // (used by the part files of the controller and by tests)
    using Action = std::function<QCoro::Task<void>()>;
    // The command wrapper: marks the profile's key busy (when a non-empty
    // name is given) and the controller busy (showBusy), shows the label,
    // runs the action, shows a failure without its first "Bad state: ",
    // and clears its marks. Never raises.
    QCoro::Task<void> _run(QString label, Action action, std::optional<QString> profileName = std::nullopt,
                           bool showBusy = true);
    // _run for the install or update of a tool: clears the tool's last
    // failure, and keeps the reason when this one fails.
    QCoro::Task<void> _runToolInstall(QString tool, QString label, Action action);
    // Takes a scan's status; a failed install or update that the scan shows
    // settled since (the tool is there now, or in another version) is
    // forgotten.
    void _takeEnvironmentScan(const EnvironmentStatus &status);
    static QString _profileBusyKey(const QString &profileName);
    // Runs the save of a preference already applied for this session and
    // reports it as the status: the saved text, or the unsaved prefix
    // followed by the failure's text. Never raises.
    QCoro::Task<void> _savePreference(Action save, QString savedText, QString unsavedPrefix);
    // A save made in the background (the refresh's) that failed, or none
    // when it succeeded: a new failure is told in the status once, not at
    // every refresh that tries again; the user's refresh tells it again.
    void _noteBackgroundSave(const QString &what, std::optional<QString> failure);
    // One notification within 200 ms for a burst of requests.
    void _scheduleHighFrequencyNotify();
    // Notifies the listeners, unless the controller has been shut down.
    void _notify();
    void _syncTrayActions();
    void _scheduleRefresh();
    QCoro::Task<void> _refreshRuntimeCore();
    struct TokenEstimate {
        QMap<QString, qint64> tokensByProfile;
        qint64 total = 0;
    };
    QCoro::Task<TokenEstimate> _estimateAiTokens(QList<ProjectProfile> projects, QList<TunnelProfile> profiles);
    void _applyTokenUsageSnapshot(TokenUsageSnapshot usage, bool notify = true);
    std::optional<QString> _credentialIdForProfile(const TunnelProfile &profile) const;
    // _credentialIdForProfile as the resolver the tunnel profile service keeps
    // (none once the controller is gone).
    CredentialIdResolver _credentialIdResolver() const;
    TunnelProfile _profileWithLinkedProjectPath(const TunnelProfile &profile) const;
    void _onRuntimeEvent(const ProjectRuntimeEvent &event);
    // One refresh soon after a tunnel started or stopped running (several
    // such changes share it).
    void _refreshAfterRuntimeChange();
    void _onConsoleEvent(const ProfileConsoleEvent &event);
    // Appends one line to a console buffer, cutting it to its last 300,000
    // characters once it passes 400,000 (never inside a surrogate pair).
    static void _appendConsoleLine(QString &buffer, const QString &line);

    // Start-up steps.
    QCoro::Task<void> _loadPackageVersion();
    QCoro::Task<void> _initializeInstallationState();
    QCoro::Task<void> _refreshRemoteTokenUsage();
    QCoro::Task<void> _initializeRuntimeState();
    QCoro::Task<void> _initializeDeferredStartupState();
    QCoro::Task<void> _refreshStartup();
    // Runs one of the start-up tasks; the last to end says so.
    QCoro::Task<void> _runStartupTask(QCoro::Task<void> task);

    // Presence notifications of the discovered profiles of a refresh's new
    // snapshot (before the refresh stores it), told as the supervisor holds
    // the projects'.
    QCoro::Task<void> _handlePresenceTransitions(ManagerSnapshot snapshot);
    // The presences of the snapshot's profiles as the desktop tells them: a
    // profile whose managed project (of the snapshot, looked up) the
    // supervisor runs, starts, stops or retries reads as that project's card
    // does (a back-off is attention with the supervisor's reason and
    // countdown); any other as its own.
    std::vector<PresenceSighting> _presenceSightings(const ManagerSnapshot &snapshot) const;
    // Shows the held-back presence notices once their quiet period ends
    // (one wait at a time).
    void _schedulePresenceDue();
    QCoro::Task<void> _showDuePresenceNotices();
    // The user stops the profile of that name: its last presence is
    // forgotten at once and its way down raises no notice.
    void _noteStoppedByUser(const QString &tunnelProfileName);
    // The same for several at once (stop all): one pass over the profiles.
    void _noteStoppedByUser(const QStringList &tunnelProfileNames);
    // Runs the user's start or restart of the profiles of these names: what
    // their processes go through meanwhile raises no notice (see
    // PresenceTransitions::userCommandStarted). Raises what the command raises.
    QCoro::Task<void> _asUserCommand(QStringList tunnelProfileNames, Action command);
    // The listed profiles of these names, in one pass over the profiles.
    QList<TunnelProfile> _listedProfilesNamed(const QStringList &tunnelProfileNames) const;
    // Start-up migration and lifecycle tools reload.
    QCoro::Task<QList<ProjectProfile>> _migrateManagedProjectsToHttpSerena(QList<ProjectProfile> projects);
    // What a lifecycle tools reload did: whether it ran to its end and the
    // marker was written, and whether it restarted any project for it.
    struct LifecycleReload {
        bool marked = false;
        bool restartedAny = false;
    };
    QCoro::Task<LifecycleReload> _refreshSerenaLifecycleRuntimesIfRequired(QList<ProjectProfile> projects);
    QCoro::Task<LifecycleReload> _refreshSerenaLifecycleRuntimes(QList<ProjectProfile> projects);
    // The reload with its status text on success; false when the controller
    // should not go on.
    QCoro::Task<bool> _reloadLifecycleToolsAndReport(QList<ProjectProfile> projects, QString reloadedMessage);
    // The migration's projects and the failures of the profiles it skipped
    // ("<profile>: <error>").
    struct MigrationOutcome {
        QList<ProjectProfile> projects;
        QStringList failures;
    };
    struct MigrationWork;
    QCoro::Task<MigrationOutcome> _migrateManagedProjects(QList<ProjectProfile> projects);
    QCoro::Task<void> _migrateProfile(MigrationWork &work, TunnelProfile profile);
    // Removal of a tool: the action takes the step log and gives the summary.
    using UninstallAction = std::function<QCoro::Task<QString>(std::function<void(const QString &)>)>;
    QCoro::Task<ToolUninstallReport> _runUninstall(QString tool, UninstallAction action);
    // Update automation.
    void _initializeUpdateAvailabilityState();
    void _startUpdateAutomation();
    QCoro::Task<void> _tryAutoApplyReadyUpdate();
    bool _autoUpdateApplyBlocked() const;
    // The update service, made at its first use.
    std::shared_ptr<VelopackUpdateService> _updateService();
    void _setUpdateStatus(UpdateStatus status);
    static constexpr std::chrono::milliseconds kFirstUpdateCheckDelay{2000};
    static constexpr std::chrono::milliseconds kUpdateCheckPeriod{1800000};
    static constexpr std::chrono::milliseconds kAutoApplyTestPeriod{5000};
    static constexpr qint64 kAutoApplyIdleMs = 15000;

    static constexpr std::chrono::milliseconds kLiveRefreshPeriod{3000};
    static constexpr std::chrono::milliseconds kVisibleRefreshPeriod{30000};
    static constexpr std::chrono::milliseconds kHiddenRefreshPeriod{60000};
    static constexpr std::chrono::milliseconds kLiveViewRefreshDelay{250};
    static constexpr std::chrono::milliseconds kNotifyCoalescing{200};
    static constexpr std::chrono::milliseconds kRuntimeStateDelay{650};
    static constexpr std::chrono::milliseconds kLifecycleReloadDelay{1500};
    static constexpr std::chrono::milliseconds kDeferredStateDelay{750};
    static constexpr std::chrono::milliseconds kDeferredScanDelay{3250};
    static constexpr std::chrono::milliseconds kMigrationStopPause{250};
    static constexpr std::chrono::milliseconds kProvisionListingDelay{500};
    static constexpr int kConsoleBufferLimit = 400000;
    static constexpr int kConsoleBufferKeep = 300000;
    static inline const QString kInitialStatus = QStringLiteral("Initializing Mivlo manager...");
    static inline const QString kInitialVersion = QStringLiteral("0.1.0.65");

Q_SIGNALS:
    void changed();
    // The three start-up tasks have all ended.
    void startupSettledChanged();

private:
    friend class AppControllerTestAccess;

    // Shared with every background step: a step that resumes after a wait
    // reads it before it touches the controller.
    struct Lifetime {
        bool alive = true;     // the controller exists
        bool active = false;   // from initialize until shutdown
        bool shutDown = false; // shutdown has begun (for good)
    };

    void _buildServices(AppControllerOptions &options);
    void _beginBusy(const QString &key, bool showBusy);
    void _endBusy(const QString &key, bool showBusy);
    void _startLiveViewRefresh();
    void _initializeNow();
    QCoro::Task<void> _initializeVersionAndInstallation();
    // Whether a background step may go on after a wait.
    static bool _proceeds(const Lifetime &life) { return life.alive && !life.shutDown; }

    DesktopLifecycle *_desktop = nullptr;
    std::shared_ptr<Clock> _clock;
    AppControllerServices _services;
    std::function<QCoro::Task<PackageVersion>()> _packageVersion;
    // Created at its first use (update commands).
    std::shared_ptr<VelopackUpdateService> _updates;
    std::optional<QString> _updateFeedUrl;
    std::optional<QString> _updateLibraryPath;
    std::shared_ptr<Lifetime> _life = std::make_shared<Lifetime>();
    bool _initialized = false;
    bool _shutDown = false;
    int _startupTasksLeft = 3;

    std::optional<QMetaObject::Connection> _eventsSubscription;
    std::optional<QMetaObject::Connection> _consoleSubscription;
    std::vector<QMetaObject::Connection> _firstStartSubscriptions;
    QSet<QString> _keptRunningUnasked;
    std::unique_ptr<ClockTimer> _refreshTimer;
    std::unique_ptr<ClockTimer> _notifyTimer;
    std::unique_ptr<ClockTimer> _liveViewTimer;
    SingleFlight<void> _refreshInFlight;
    SingleFlight<TokenEstimate> _tokenEstimateInFlight;
    SingleFlight<LifecycleReload> _lifecycleRefreshInFlight;

    QMap<QString, ProjectRuntime> _runtimes;
    // Project id -> when the supervisor said the runtime's last message
    // (a countdown in it counts from then).
    QHash<QString, QDateTime> _runtimeMessageAt;
    QHash<QString, QString> _consoleBuffers;
    PresenceTransitions _presence{_clock};
    bool _presenceDueScheduled = false;
    bool _runtimeRefreshQueued = false;
    // The stored projects as the latest refresh loaded them (a snapshot of
    // them alone, for its lookups): the folders of the profiles the
    // observer probes.
    ManagerSnapshot _linkedProjects;
    // Key -> number of commands holding it.
    QHash<QString, int> _busyProfileKeyCounts;
    std::optional<ManagerSnapshot> _snapshot;
    std::optional<EnvironmentStatus> _environmentStatus;
    struct ToolInstallFailure {
        QString reason;
        // The version the tool was installed in when it failed; none when
        // it was missing.
        std::optional<QString> installedVersion;
    };
    // Tool -> why its last install or update failed.
    QHash<QString, ToolInstallFailure> _toolInstallFailures;
    std::vector<RuntimeCredential> _credentials;
    bool _credentialStoreLocked = false;
    // Profile key -> the fingerprint of its text when it was dismissed.
    QHash<QString, QString> _dismissedProfiles;
    bool _startupEnabled = false;
    // Number of running commands that show busy.
    int _busyDepth = 0;
    bool _preflightDone = false;
    bool _windowVisible = true;
    bool _profilesPageVisible = false;
    bool _activityPageVisible = false;
    QString _installationId;
    TokenUsageSnapshot _tokenUsage;
    QString _statusMessage = kInitialStatus;
    // What could not be saved in the background, by _noteBackgroundSave's
    // what, with the text told.
    QMap<QString, QString> _unsavedInBackground;
    ThemePreference _themePreference = ThemePreference::system;
    AppLanguage _language = AppLanguage::english;
    QString _version = kInitialVersion;
    bool _installedFromPackage = false;
    UpdateStatus _updateStatus;
    std::unique_ptr<ClockTimer> _updateFirstCheckTimer;
    std::unique_ptr<ClockTimer> _updateCheckTimer;
    std::unique_ptr<ClockTimer> _autoApplyTimer;
    std::optional<qint64> _idleSince; // monotonic ms
    bool _autoApplyInProgress = false;
    // What the tray was last told (start all, stop all).
    std::optional<std::pair<bool, bool>> _trayActions;
    QString _traySummary;
};

} // namespace vendrel
