#pragma once

#include "core/clock.h"
#include "core/process_runner.h"
#include "models/profile_console_event.h"
#include "models/serena_live_delta.h"
#include "models/tunnel_control_plane_probe_result.h"
#include "models/tunnel_observer_result.h"
#include "models/tunnel_profile.h"
#include "services/tunnels/auto_restart_registration.h"
#include "services/processes/executable_resolver.h"
#include "services/processes/process_discovery_service.h"
#include "services/processes/shell_service.h"
#include "services/supervision/tunnel_admin_port_repair_service.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vendrel {

class CredentialService;
class OwnershipGuardService;
class TunnelObserverService;

// Gives the runtime credential id of the managed project linked to a
// profile, or none. Synchronous, without side effects, never raises.
using CredentialIdResolver = std::function<std::optional<QString>(const TunnelProfile &)>;

// Everything the service asks of the machine, its tunnel observer and the
// credential store, one function each. Members left empty are filled with
// the real services; tests replace single members to script an answer.
struct TunnelProfileServicePeers {
    using Pid = std::optional<qint64>;

    // Processes (discovery and verified termination).
    std::function<QCoro::Task<bool>(qint64, QString)> isTunnelClientPidForProfile{};
    std::function<QCoro::Task<Pid>(QString, QString)> findTunnelPidForProfile{};
    std::function<QCoro::Task<Pid>(QString)> findTunnelPidByProfileName{};
    // Every running tunnel-client with its --profile value, in one look: a
    // monitor pass asks it once instead of findTunnelPidByProfileName for
    // each profile. Left empty when a test scripts findTunnelPidByProfileName
    // alone, which then answers every profile.
    std::function<QCoro::Task<QList<TunnelClientProcess>>()> listTunnelClients{};
    // (pid, profile name, health address, listed profile file) -> the
    // tunnel-client is this setup's, not one of the same name run from
    // another profile folder.
    std::function<QCoro::Task<bool>(qint64, QString, QString, QString)> isTunnelClientOfSetup{};
    std::function<QCoro::Task<void>(qint64, QString)> terminateTreeForProfile{};
    // (executable, arguments, variables laid over our environment, working
    // directory, file for its standard error) -> the new process id of a
    // hidden, detached launch.
    std::function<QCoro::Task<qint64>(QString, QStringList, EnvironmentOverlay, QString, QString)> launchDetached{};
    // Switches Serena's web dashboard off in its global configuration before
    // a tunnel whose profile runs Serena starts; raises when it cannot.
    std::function<QCoro::Task<void>()> keepSerenaDashboardOff{};

    // Probes of the service's own tunnel observer.
    std::function<QCoro::Task<TunnelObserverResult>()> discover{};
    std::function<QCoro::Task<TunnelProfile>(TunnelProfile)> probeHealth{};
    std::function<QCoro::Task<bool>(TunnelProfile)> probeLocalLiveness{};
    std::function<QCoro::Task<TunnelControlPlaneProbeResult>(TunnelProfile)> probeControlPlane{};

    // The secret of a credential id, trimmed, or none.
    std::function<QCoro::Task<std::optional<QString>>(QString)> resolveSecret{};
};

struct TunnelProfileServiceOptions {
    std::shared_ptr<Clock> clock{};                  // empty: the system clock
    std::shared_ptr<Clock> observerClock{};          // the tunnel observer's; empty: the service's clock
    TunnelProfileServicePeers peers{};
    std::shared_ptr<const ProcessInspector> processes{}; // empty: the machine's
    QString executableDirectory{};                   // beside-the-program folder; empty: the real one
    TunnelAdminPortRepairService::StartOffset portSearchStart{}; // empty: a secure random start
    TunnelAdminPortRepairService::PortRange portSearchRange = TunnelAdminPortRepairService::defaultRange;
};

// The named arguments of synchronizeAutoRestartProfiles; an empty member
// keeps what the service holds.
struct AutoRestartSynchronization {
    std::optional<CredentialIdResolver> credentialIdResolver{};
    std::optional<QSet<QString>> externallyManagedProfileNames{};
};

// Runs tunnel-client for single tunnel profiles, outside the managed
// projects: starts a profile's tunnel hidden and detached with
// `run --profile <name>`, stops it after verifying the process, restarts it,
// keeps the listed profiles that no project uses running (the auto-restart
// set and its 5 s monitor), edits profile files, has tunnel-client create and
// check profiles, and reports what it does as console lines.
//
// Console lines are published on consoleEvents from the event loop, after
// the step that made them has yielded, in order; nothing is replayed to a
// late listener. Every known secret is masked in them and in every
// tunnel-client output the service hands on.
//
// Lifetime: own it through a shared_ptr, made with the constructor that
// shares the services. Every entry point and every background step (monitor
// tick, its automatic restart, the first discovery) then holds the service,
// and with it those services, until it ends, so its owner may let go of it
// at any moment. The monitor between two ticks holds nothing: it ends
// quietly once the service is gone or disposed.
class TunnelProfileService : public QObject, public std::enable_shared_from_this<TunnelProfileService> {
    Q_OBJECT
public:
    // The service keeps these services alive for as long as it lives.
    TunnelProfileService(std::shared_ptr<CredentialService> credentials, std::shared_ptr<OwnershipGuardService> guard,
                         TunnelProfileServiceOptions options = {}, QObject *parent = nullptr);
    // The caller keeps the services alive for as long as the service or any
    // of its steps may run.
    TunnelProfileService(CredentialService &credentials, OwnershipGuardService &guard,
                         TunnelProfileServiceOptions options = {}, QObject *parent = nullptr);
    ~TunnelProfileService() override;

    // --- Detached runtimes -------------------------------------------------

    // Starts the profile's tunnel unless it is ready already. A tunnel-client
    // of the profile that runs without being ready is replaced, and a
    // blocked admin port moved, but only once the runtime key the profile
    // needs has been chosen and read and tunnel-client has been found: a
    // refused start leaves a running tunnel alone. Gives the profile ready,
    // or in attention when it did not become ready within the rounds.
    QCoro::Task<TunnelProfile> start(TunnelProfile profile, std::optional<QString> credentialId);
    // Ends the profile's verified tunnel-client and marks the profile stopped
    // by the user (no automatic restart until it is started again).
    QCoro::Task<TunnelProfile> stop(TunnelProfile profile);
    // stop, 500 ms, then start.
    QCoro::Task<TunnelProfile> restart(TunnelProfile profile, std::optional<QString> credentialId);

    // --- Forwards to the service's own observer ----------------------------
    QCoro::Task<TunnelObserverResult> discover();
    QCoro::Task<QMap<QString, qint64>> estimateSessionTokensByProfile(QList<TunnelProfile> profiles);
    QCoro::Task<SerenaLiveDelta> readSerenaLiveDelta(TunnelProfile profile);
    QCoro::Task<bool> primeSerenaLiveTail(TunnelProfile profile);
    // The observer judges the profile's presence afresh at its next probe.
    void forgetPresence(const TunnelProfile &profile);
    // The profile's tunnel runs as a new process: what the observer saw of
    // the earlier one shows no client on it.
    void noteTunnelProcessReplaced(const TunnelProfile &profile);
    // The project folder of a listed profile whose file names none.
    void setProjectFolderResolver(std::function<QString(const TunnelProfile &)> resolver);

    // The tunnel's admin page (<base address>/ui); raises "Tunnel health
    // endpoint is not configured." without a health address.
    QCoro::Task<void> openUi(TunnelProfile profile);
    QCoro::Task<void> openProfileFile(TunnelProfile profile);

    // Stops the monitor, forgets the auto-restart set, disposes the observer
    // and completes once every console line already published has been
    // delivered. Later lines are dropped.
    QCoro::Task<void> dispose();

    // --- Auto-restart ------------------------------------------------------

    // Brings the auto-restart set in line with the listed profiles: every
    // listed profile that no managed project uses and that the user has not
    // stopped is registered; profiles no longer listed leave the set and
    // lose their stop mark.
    void synchronizeAutoRestartProfiles(QList<TunnelProfile> profiles, AutoRestartSynchronization named = {});
    // The same from a discovery. A failed discovery lists nothing and so
    // removes nothing: registrations and stop marks stay until a listing
    // succeeds.
    void synchronizeAutoRestartProfiles(const TunnelObserverResult &listing, AutoRestartSynchronization named = {});
    // Starts the 5 s monitor once (a second call only replaces the resolver).
    void startMonitoring(CredentialIdResolver credentialIdResolver);
    // The running tunnel-clients as one monitor pass first looked them up,
    // shared by the stops of that pass. A stale entry only makes a pid be
    // verified again; it never stands in for the verification.
    struct TunnelClientSnapshot {
        std::optional<QList<TunnelClientProcess>> clients;
    };
    using PassSnapshot = std::shared_ptr<TunnelClientSnapshot>;

    QCoro::Task<void> _bootstrapAutoRestart();
    // One tick: every registration's check in turn; skipped while one runs.
    QCoro::Task<void> _monitorAutoRestart();
    // pass: the tick's snapshot of the running tunnel-clients; none, a look
    // of the check's own.
    QCoro::Task<void> _checkAutoRestart(std::shared_ptr<AutoRestartRegistration> registration,
                                        PassSnapshot pass = nullptr);
    void _registerAutoRestartFailure(AutoRestartRegistration &registration, const QString &text);

    // What the set holds, for the controller's diagnostics and for tests.
    std::optional<AutoRestartRegistration> autoRestartRegistration(const QString &profilePath) const;
    QStringList autoRestartPaths() const;
    bool isStoppedByUser(const QString &profilePath) const;
    bool isMonitoring() const { return _monitorTimer; }

    // --- Profile editing ---------------------------------------------------

    // Replaces the whole profile file (a .bak copy first) and reads it back,
    // keeping the given profile's live fields.
    QCoro::Task<TunnelProfile> saveYaml(TunnelProfile profile, QString text);
    // Changes the name, the health listen address and either the Serena MCP
    // URL or the MCP command with its project folder.
    QCoro::Task<TunnelProfile> updateConfiguration(QString listenAddress, QString command, QString mcpServerUrl,
                                                   QString profileName, TunnelProfile profile,
                                                   QString projectFolder);
    static QString _escapeYaml(const QString &text);

    // --- Profile creation and validation -----------------------------------

    // Has tunnel-client create the profile (`init`) on two free loopback
    // ports and gives it as listed, with its project path and MCP URL.
    QCoro::Task<TunnelProfile> ensureProfile(bool force, std::optional<int> healthPort, QString profileName,
                                             QString projectFolder, QString tunnelId);
    static bool isLoopbackPortBindable(int port);
    // tunnel-client's doctor report; a failing verdict is no error. It runs
    // with the key of the profile's running tunnel, else the key linked to
    // it, else startCredentialId (the key a Start would choose).
    QCoro::Task<QString> doctor(TunnelProfile profile, std::optional<QString> startCredentialId = std::nullopt);
    // The doctor with the runtime key, as provisioning needs it; a failing
    // verdict raises with the report.
    QCoro::Task<QString> validateForProvisioning(TunnelProfile profile, std::optional<QString> credentialId);
    // Waits up to 75 s until a ready tunnel has polled the control plane.
    QCoro::Task<QString> verifyReadyContract(TunnelProfile profile);
    // A free port of 18000..48000 (secure random start, rising with
    // wrap-around), else one the system picks.
    int _getFreeLoopbackPort(const QSet<int> &excludedPorts = {}) const;
    static QString _combined(const ProcessResult &result);

    static constexpr std::chrono::milliseconds _monitorInterval{5000};
    static constexpr std::chrono::milliseconds _controlPlaneProbeInterval{15000};
    static constexpr std::chrono::milliseconds _degradedControlPlaneProbeInterval{5000};
    static constexpr std::chrono::milliseconds _replacedTunnelGrace{300};
    static constexpr std::chrono::milliseconds _readinessRoundDelay{500};
    static constexpr int _readinessRounds = 12;
    static constexpr std::chrono::milliseconds _restartPause{500};
    static constexpr std::chrono::milliseconds _readyContractDeadline{75000};
    static constexpr std::chrono::milliseconds _readyContractRetryDelay{1000};

Q_SIGNALS:
    void consoleEvents(const vendrel::ProfileConsoleEvent &event);
    // The monitor starts a listed profile that no project manages and that
    // this program has not run (it was never running, or was ended outside
    // it), and then that start has ended, however it went. Published as
    // consoleEvents are, in order with them.
    void automaticFirstStartBegan(const QString &profilePath);
    void automaticFirstStartEnded(const QString &profilePath);

private:
    struct RegistrationEntry {
        QString path;
        std::shared_ptr<AutoRestartRegistration> registration;
    };

    void _wirePeers(CredentialService &credentials);
    void _disposeObserver();
    void _applySynchronization(const QList<TunnelProfile> &profiles, const AutoRestartSynchronization &named,
                               bool listed);
    // launched: the start has just launched the profile's tunnel.
    void _armAutoRestart(const TunnelProfile &profile, const std::optional<QString> &credentialId,
                         bool launched = false);
    void _disarmAutoRestart(const TunnelProfile &profile);
    std::shared_ptr<AutoRestartRegistration> _registrationOf(const QString &path) const;
    void _removeRegistration(const QString &path);
    QCoro::Task<void> _monitorLoop();
    // firstStart: the profile's tunnel has not run under this program yet.
    QCoro::Task<void> _automaticRestart(std::shared_ptr<AutoRestartRegistration> registration, QString triggerLine,
                                        bool firstStart, PassSnapshot pass);
    // stop and restart, their look by profile name served by the pass's
    // snapshot when there is one.
    QCoro::Task<TunnelProfile> _stop(TunnelProfile profile, PassSnapshot pass);
    QCoro::Task<TunnelProfile> _restart(TunnelProfile profile, std::optional<QString> credentialId,
                                        PassSnapshot pass);

    QCoro::Task<std::optional<EnvironmentOverlay>> _runtimeEnvironment(std::optional<QString> credentialId);
    QCoro::Task<QString> _requireTunnelExecutable();
    QCoro::Task<std::optional<qint64>> _findRunningTunnel(TunnelProfile profile, PassSnapshot pass = nullptr);
    // The first running tunnel-client named for the profile, by the pass's
    // snapshot or, without one, by a look of its own.
    QCoro::Task<std::optional<qint64>> _findTunnelByName(QString profileName, PassSnapshot pass);
    // The runtime key id the profile's tunnel runs with: the one its start
    // armed, else the resolver's.
    std::optional<QString> _credentialIdFor(const TunnelProfile &profile) const;
    // A run that only reads (doctor, health) is ended at its time-out; init
    // is left to finish.
    QCoro::Task<ProcessResult> _runTunnelClient(QString executable, QStringList arguments,
                                                std::chrono::milliseconds timeout,
                                                std::optional<EnvironmentOverlay> environment, bool onlyReads);
    QCoro::Task<QSet<int>> _portsNamedByListedProfiles();
    void _emitConsole(ProfileConsoleEvent event);
    void _emitFirstStart(const QString &profilePath, bool began);
    static QString _normalizeBaseUrl(const QString &address);

    // The secrets that may show up in tunnel-client output: our own
    // CONTROL_PLANE_API_KEY and every runtime key handed to a tunnel in
    // this run. Held in memory only.
    QStringList _knownSecrets() const;
    QString _masked(const QString &text) const;

    // A strong hold on this service while it is owned through a shared_ptr;
    // empty otherwise. A step that may outlast its caller's reference takes
    // one before it first waits.
    std::shared_ptr<TunnelProfileService> _hold() { return weak_from_this().lock(); }

    // The services shared with the constructor, held for the service's life
    // and released last.
    std::shared_ptr<CredentialService> _heldCredentials;
    std::shared_ptr<OwnershipGuardService> _heldGuard;
    OwnershipGuardService &_guard;
    std::unique_ptr<TunnelObserverService> _observer;
    TunnelAdminPortRepairService _portRepair;
    ExecutableResolver _resolver;
    CredentialService &_credentials;
    ShellService _shell;
    std::vector<RegistrationEntry> _registrations;
    QSet<QString> _disarmedPaths;
    QSet<QString> _externallyManagedNames;
    bool _monitorTimer = false;
    bool _monitorRunning = false;
    bool _synchronizedOnce = false;
    bool _disposed = false;
    CredentialIdResolver _credentialIdResolver;

    std::shared_ptr<Clock> _clock;
    std::shared_ptr<Clock> _observerClock;
    TunnelProfileServicePeers _peers;
    std::shared_ptr<const ProcessInspector> _processes; // empty: the machine's
    QSet<QString> _handedSecrets;
    // Cleared by the destructor: background work that resumes later checks
    // it before it touches the service.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace vendrel
