// Profile creation and validation through tunnel-client itself: init,
// doctor and the ready contract of health.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/caused_error.h"
#include "core/errors.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_profile_file_editor.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>

namespace vendrel {

namespace {

std::optional<int> explicitPortOf(const QString &address) {
    QString text = address.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    // Without a scheme QUrl would not see a host and port: in "localhost:8080" it takes
    // "localhost" for the scheme.
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("http://"));
    }
    const QUrl url(text);
    return url.isValid() && url.port() > 0 ? std::optional<int>(url.port()) : std::nullopt;
}

} // namespace

QString TunnelProfileService::_combined(const ProcessResult &result) { return TunnelClientCommands::combined(result); }

bool TunnelProfileService::isLoopbackPortBindable(int port) { return TunnelAdminPortRepairService::isPortBindable(port); }

// The port is a candidate, not a reservation: nothing holds it once this returns. The fallback
// further down lets the system choose and does not consult excludedPorts, so a caller that needs
// two different ports has to compare them itself, as ensureProfile does.
int TunnelProfileService::_getFreeLoopbackPort(const QSet<int> &excludedPorts) const {
    if (const std::optional<int> port = _portRepair.findFreePort(excludedPorts)) {
        return *port;
    }
    QTcpServer server;
    // Port 0 asks the system for one that is free. If listening fails, serverPort() is 0, which
    // the range check in ensureProfile turns into an error.
    server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    const int port = server.serverPort();
    server.close();
    return port;
}

// A failed run is not turned into an error here: callers look at succeeded() and word the failure
// themselves. No environment means an empty overlay. Callers pass onlyReads as false for init,
// which writes a profile, and as true for the doctor and health runs.
QCoro::Task<ProcessResult> TunnelProfileService::_runTunnelClient(QString executable, QStringList arguments,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::optional<EnvironmentOverlay> environment,
                                                                  bool onlyReads) {
    // tunnel-client runs may see the runtime key of our own environment.
    RunOptions options;
    options.keepControlPlaneKey = true;
    options.clock = _clock;
    options.onlyReads = onlyReads;
    co_return co_await runToCompletion(executable, arguments, timeout, environment.value_or(EnvironmentOverlay{}),
                                       options);
}

// Joins two sources: the addresses the listing reports for its profiles, and the ports found by
// scanning the folders those profiles lie in.
QCoro::Task<QSet<int>> TunnelProfileService::_portsNamedByListedProfiles() {
    QSet<int> ports;
    const TunnelObserverResult listing = co_await discover();
    QSet<QString> folders;
    for (const TunnelProfile &profile : listing.profiles()) {
        for (const QString &address : {profile.healthAddress(), profile.mcpServerUrl()}) {
            if (const std::optional<int> port = explicitPortOf(address)) {
                ports.insert(*port);
            }
        }
        // A set, so that a folder shared by many profiles is scanned once.
        folders.insert(QFileInfo(profile.path()).absolutePath());
    }
    for (const QString &folder : folders) {
        try {
            ports.unite(TunnelAdminPortRepairService::portsNamedInFolder(folder));
        } catch (const std::exception &) {
            // A folder that cannot be read names no further ports.
        }
    }
    co_return ports;
}

// The name, tunnel ID, folder and executables are checked before any port is chosen, and init runs
// last, so a refused request leaves no profile behind. What init prints is used only for the error
// text; the profile returned comes from a fresh discovery.
QCoro::Task<TunnelProfile> TunnelProfileService::ensureProfile(bool force, std::optional<int> healthPort,
                                                               QString profileName, QString projectFolder,
                                                               QString tunnelId) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_await _guard.ensureControlAllowed();
    const QString name = profileName.trimmed();
    if (name.isEmpty()) {
        throw StateError(QStringLiteral("Tunnel profile name is required."));
    }
    // The suffix is refused in any case, so "work.YAML" fails like "work.yaml".
    if (!TunnelProfileFileEditor::isAcceptedProfileName(name) || name.endsWith(QLatin1String(".yaml"), Qt::CaseInsensitive)) {
        throw StateError(
            QStringLiteral("Profile name must be a valid file name without .yaml or path separators."));
    }
    const QString id = tunnelId.trimmed();
    if (id.isEmpty()) {
        throw StateError(QStringLiteral("Tunnel ID is required."));
    }
    if (!QFileInfo(projectFolder).isDir()) {
        throw StateError("Project folder was not found: " + projectFolder);
    }
    if (!co_await _resolver.resolveSerena()) {
        throw StateError(QStringLiteral("Serena executable was not found."));
    }
    const QString executable = co_await _requireTunnelExecutable();

    // New ports stay clear of every port the other profiles name, whether
    // their tunnels run or not.
    const QSet<int> named = co_await _portsNamedByListedProfiles();
    // A health port given by the caller is taken as it is, without a look at the named ports; only
    // the range check below applies to it.
    const int health = healthPort ? *healthPort : _getFreeLoopbackPort(named);
    QSet<int> excluded = named;
    // The health port is not in use yet, so a search for a bindable port could offer it again for
    // MCP unless it is excluded.
    excluded.insert(health);
    int mcp = _getFreeLoopbackPort(excluded);
    // Still possible when the port came from the system fallback, which knows nothing of the
    // exclusions; one more draw is made.
    if (mcp == health) {
        mcp = _getFreeLoopbackPort(excluded);
    }
    // Covers a caller's health port as well as the 0 of a failed fallback, before either reaches
    // init.
    for (const int port : {health, mcp}) {
        if (port < 1 || port > 65535) {
            throw StateError(QStringLiteral("Local port must be between 1 and 65535."));
        }
    }

    // The project folder is not among the arguments of init; it is only set on the profile
    // returned.
    QString project = QDir(projectFolder).absolutePath();
    project.replace('\\', '/');
    const QString mcpUrl = "http://127.0.0.1:" + QString::number(mcp) + "/mcp";
    const ProcessResult run =
        co_await _runTunnelClient(executable, TunnelClientCommands::initArguments(name, id, mcpUrl, health, force),
                                  TunnelClientCommands::initTimeout, std::nullopt, false);
    if (!run.succeeded()) {
        throw StateError(_masked(_combined(run)));
    }

    const TunnelObserverResult listing = co_await discover();
    for (const TunnelProfile &profile : listing.profiles()) {
        // Compared without case, so a listing that shows "Work" matches a request for "work".
        if (profile.name().toLower() == name.toLower()) {
            co_return profile.copyWith({
                .mcpServerUrl = mcpUrl,
                .projectPath = project,
                .lastMessage = force ? QStringLiteral("Profile migrated to Serena Streamable HTTP")
                                     : QStringLiteral("Profile initialized with Serena Streamable HTTP"),
            });
        }
    }
    throw StateError(QStringLiteral("tunnel-client init completed but the new profile could not be discovered."));
}

// Returns the report whether the doctor succeeds or not, where validateForProvisioning throws on a
// failed run. The credential is the one _credentialIdFor finds; startCredentialId steps in only
// when that is missing or blank.
QCoro::Task<QString> TunnelProfileService::doctor(TunnelProfile profile, std::optional<QString> startCredentialId) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const QString executable = co_await _requireTunnelExecutable();
    // The key the profile's tunnel runs or would start with, as provisioning
    // passes it; a key that cannot be read is the doctor's own finding, not
    // an error here.
    std::optional<QString> credentialId = _credentialIdFor(profile);
    if (!credentialId || credentialId->trimmed().isEmpty()) {
        credentialId = std::move(startCredentialId);
    }
    std::optional<EnvironmentOverlay> environment;
    try {
        environment = co_await _runtimeEnvironment(credentialId);
    } catch (const std::exception &) {
        environment.reset();
    }
    const ProcessResult run = co_await _runTunnelClient(executable, TunnelClientCommands::doctorArguments(profile.name()),
                                                        TunnelClientCommands::doctorTimeout, environment, true);
    const QString report = _masked(_combined(run));
    // A silent run still says something: exit code 2 without output gives "doctor exited with code
    // 2".
    co_return report.isEmpty() ? "doctor exited with code " + QString::number(run.exitCode) : report;
}

// The armed registration goes first, since it can hold the id of the user's own start, which the
// resolver may not know. A blank id there counts as none and falls through to the resolver.
std::optional<QString> TunnelProfileService::_credentialIdFor(const TunnelProfile &profile) const {
    if (const std::shared_ptr<AutoRestartRegistration> registration = _registrationOf(profile.path())) {
        if (registration->credentialId && !registration->credentialId->trimmed().isEmpty()) {
            return registration->credentialId;
        }
    }
    return _credentialIdResolver ? _credentialIdResolver(profile) : std::nullopt;
}

// Uses exactly the credential passed in, with no fallback to the registration or resolver. A key
// that cannot be read ends the validation with an error, unlike in doctor.
QCoro::Task<QString> TunnelProfileService::validateForProvisioning(TunnelProfile profile,
                                                                   std::optional<QString> credentialId) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const QString executable = co_await _requireTunnelExecutable();
    const std::optional<EnvironmentOverlay> environment = co_await _runtimeEnvironment(credentialId);
    const ProcessResult run =
        co_await _runTunnelClient(executable, TunnelClientCommands::provisioningDoctorArguments(profile.name()),
                                  TunnelClientCommands::provisioningDoctorTimeout, environment, true);
    const QString report = _masked(_combined(run));
    if (run.succeeded()) {
        co_return report.isEmpty() ? QStringLiteral("Profile doctor passed.") : report;
    }
    throw StateError(report.isEmpty() ? QStringLiteral("tunnel-client doctor failed.") : report);
}

// Two stages: the local health probe must report ready, then tunnel-client's health command is
// repeated until it succeeds, fails for another reason than a missing control-plane poll, or runs
// out of time.
QCoro::Task<QString> TunnelProfileService::verifyReadyContract(TunnelProfile profile) {
    // The check runs tunnel-client and waits for up to 75 s; the service may
    // be shut down meanwhile, or, when its owner keeps it by reference only,
    // destroyed. Each resumption checks that first and ends the check rather
    // than touching a service that is gone.
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    const std::shared_ptr<bool> alive = _alive;
    // The order matters: *alive is read first, through a pointer the coroutine owns, so _disposed
    // is not touched once the service is destroyed.
    const auto requireRunning = [&alive, this] {
        if (!*alive || _disposed) {
            throw StateError(QStringLiteral("The tunnel check was stopped because the app is closing."));
        }
    };
    const TunnelProfile probed = co_await _peers.probeHealth(profile);
    requireRunning();
    // Has to come before the general check below, which would throw the same message without a
    // FailureCause for callers to act on.
    if (probed.state() == TunnelProfileState::attention && probed.lastMessage().startsWith(QLatin1String("readyz"))) {
        // The tunnel runs and answers, but is not ready. Its reason tells
        // when it waits for its MCP server (the start-up probe of the
        // server, or the server's OAuth discovery).
        const QString reason = probed.lastMessage();
        const bool waitsForServer = reason.contains(QLatin1String("mcp"), Qt::CaseInsensitive) ||
                                    reason.contains(QLatin1String("oauth"), Qt::CaseInsensitive);
        throw CausedError("The tunnel runs but is not ready: " + reason + ".",
                          waitsForServer ? FailureCause::mcpServerNotReady : FailureCause::unspecified);
    }
    if (probed.state() != TunnelProfileState::ready) {
        throw StateError(probed.lastMessage());
    }
    const QString executable = co_await _requireTunnelExecutable();
    requireRunning();
    const QString base = _normalizeBaseUrl(probed.healthAddress());
    // Counted from here, after the probe, on the monotonic clock, so a change of the system time
    // neither shortens nor extends the wait.
    const qint64 deadline = _clock->monotonicMs() + _readyContractDeadline.count();
    while (true) {
        const ProcessResult run = co_await _runTunnelClient(executable, TunnelClientCommands::healthArguments(base),
                                                            TunnelClientCommands::healthTimeout, std::nullopt, true);
        requireRunning();
        const QString report = _masked(_combined(run));
        if (run.succeeded()) {
            co_return report.isEmpty() ? QStringLiteral("Tunnel is ready and has reached the control plane.") : report;
        }
        // Only a poll that has not happened yet is worth waiting for; other failures end the check
        // at once.
        if (!TunnelClientCommands::reportsNoControlPlanePollYet(report)) {
            throw StateError(TunnelClientCommands::healthFailureText(report, _clock->now().toUTC()));
        }
        // Looked at only after a failed run, so at least one run takes place, and one begun at 74
        // s that succeeds at 76 s still counts. The 75 in the message is fixed text: change it
        // together with _readyContractDeadline.
        if (_clock->monotonicMs() > deadline) {
            throw StateError(QStringLiteral("Tunnel is locally Ready, but no successful OpenAI control-plane poll "
                                            "was observed within 75 seconds."));
        }
        co_await _clock->sleep(_readyContractRetryDelay);
        requireRunning();
    }
}

} // namespace vendrel
