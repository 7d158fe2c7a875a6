// The real services behind ProcessSupervisorPeers.

#include "services/supervision/process_supervisor.h"

#include "core/process_runner.h"
#include "platform/process_end_watcher.h"
#include "platform/process_group_child.h"
#include "services/settings/credential_service.h"
#include "services/processes/detached_process_launcher.h"
#include "services/processes/process_discovery_service.h"
#include "services/serena/serena_config_patches.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_discovery_peers.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "services/tunnels/tunnel_output_masking.h"

namespace vendrel {

// Fills each empty slot of _peers with a call into a real service and keeps a function that is
// already there, so a caller can replace single peers before the wiring. The lambdas keep their
// services alive through shared pointers, except the credential service, which they reach by plain
// pointer. _clock and _handedSecrets are copied here as shared handles and must be in place first.
// The observer and the HTTP client are built only when a slot needs them, before the lambdas that
// capture them.
void ProcessSupervisor::_wirePeers(CredentialService &credentials) {
    ProcessSupervisorPeers &p = _peers;
    const std::shared_ptr<const ProcessDiscoveryService> discovery = ProcessDiscoveryService::shared();
    if (!p.pidExists) {
        p.pidExists = [discovery](qint64 pid) { return discovery->pidExists(pid); };
    }
    if (!p.isSerenaPidForProject) {
        p.isSerenaPidForProject = [discovery](qint64 pid, QString folder) {
            return discovery->isSerenaPidForProject(pid, std::move(folder));
        };
    }
    // The start pipeline asks this twice: before the spawn, to find a stale Serena to end, and
    // after the endpoint answers, to learn which process really listens, as that may not be the
    // spawned child.
    if (!p.findSerenaPidForProject) {
        p.findSerenaPidForProject = [discovery](QString url, QString folder) {
            return discovery->findSerenaPidForProject(std::move(url), std::move(folder));
        };
    }
    if (!p.findListeningPidByAddress) {
        p.findListeningPidByAddress = [discovery](QString address) {
            return discovery->findListeningPidByAddress(std::move(address));
        };
    }
    // Unlike a bare PID search, the result can name a listener without a PID;
    // _refuseForeignSerenaPort then reports the port as held by another user's program.
    if (!p.findListenerByAddress) {
        p.findListenerByAddress = [discovery](QString address) {
            return discovery->findListenerByAddress(std::move(address));
        };
    }
    wireTunnelDiscoveryPeers(p, discovery);
    if (!p.findTunnelPidByAddress) {
        p.findTunnelPidByAddress = [discovery](QString address) {
            return discovery->findTunnelPidByAddress(std::move(address));
        };
    }
    if (!p.terminateOwnedTree) {
        p.terminateOwnedTree = [discovery](qint64 pid) { return discovery->terminateOwnedTree(pid); };
    }
    if (!p.terminateSerenaTreeForProject) {
        p.terminateSerenaTreeForProject = [discovery](qint64 pid, QString folder) {
            return discovery->terminateSerenaTreeForProject(pid, std::move(folder));
        };
    }
    if (!p.launchDetached) {
        p.launchDetached = [](QString executable, QStringList arguments, std::optional<EnvironmentOverlay> overlay,
                              QString workingDirectory, QString errorLog) {
            // The launcher leaves the runtime key out unless the overlay sets
            // it; a tunnel without a key of its own keeps the one we were
            // started with, as an inherited environment would.
            EnvironmentOverlay environment = overlay.value_or(EnvironmentOverlay{});
            const QString key = QString::fromLatin1(kControlPlaneApiKeyVariable);
            // The test is on the optional itself, not on its content. A blank credential id gives
            // no overlay, so our own key is copied in; an overlay that is present but lacks the
            // key is passed on unchanged.
            if (!overlay && qEnvironmentVariableIsSet(kControlPlaneApiKeyVariable)) {
                environment.insert(key, qEnvironmentVariable(kControlPlaneApiKeyVariable));
            }
            return DetachedProcessLauncher::start(std::move(executable), std::move(arguments), std::move(environment),
                                                  std::move(workingDirectory), std::move(errorLog));
        };
    }
    if (!p.keepSerenaDashboardOff) {
        // The lambda holds the clock and not the supervisor, so it stays valid on its own.
        const std::shared_ptr<Clock> clock = _clock;
        p.keepSerenaDashboardOff = [clock](QString serena) {
            return ensureSerenaWebDashboardDisabled(std::move(serena), clock);
        };
    }
    if (!p.watchProcessEnd) {
        p.watchProcessEnd = [](qint64 pid, std::function<void()> onEnd) -> std::shared_ptr<QObject> {
            std::unique_ptr<ProcessEndWatcher> watcher = ProcessEndWatcher::watch(pid);
            // Null means that no end notice will come for this PID, so the holder cannot rely on
            // onEnd alone.
            if (!watcher) {
                return nullptr;
            }
            // The watcher is also the context object, so the connection goes when it is deleted.
            // Deletion is deferred, so onEnd may still be called shortly after the holder lets go
            // and must tolerate that.
            QObject::connect(watcher.get(), &ProcessEndWatcher::ended, watcher.get(),
                             [onEnd = std::move(onEnd)](qint64) { onEnd(); });
            // Let go of from the event loop: the holder may drop it while
            // its own signal is delivered.
            return std::shared_ptr<QObject>(watcher.release(), [](QObject *object) { object->deleteLater(); });
        };
    }
    // The answer comes from the same launcher that the default launchDetached uses; a caller that
    // replaces one of the two should look at the other as well.
    if (!p.launchedProcessEnd) {
        p.launchedProcessEnd = [](qint64 pid) { return DetachedProcessLauncher::endOf(pid); };
    }
    if (!p.resolveSecret) {
        // Not owned: the credential service must outlive every call made through this slot.
        CredentialService *service = &credentials;
        p.resolveSecret = [service](QString id) { return service->resolveSecret(std::move(id)); };
    }
    // One empty slot of the four is enough to need the observer; with all four supplied, _observer
    // is left as it was.
    if (!p.discover || !p.probeHealth || !p.probeLocalLiveness || !p.probeControlPlane) {
        // One observer of our own: a probe through it leaves the tunnel
        // profile service's memory untouched, and the other way round.
        TunnelObserverOptions options;
        options.clock = _clock;
        // What tunnel-client prints is masked for our key and every key this
        // supervisor handed to a tunnel.
        options.knownSecrets = [handed = _handedSecrets]() { return environmentSecrets() + *handed; };
        // The observer gets a function over the shared list, not a copy of it, so a key that
        // _tunnelEnvironment appends later is masked too.
        _observer = std::make_shared<TunnelObserverService>(std::move(options));
    }
    const std::shared_ptr<TunnelObserverService> observer = _observer;
    if (!p.discover) {
        // This lambda is itself a coroutine, and its captured observer lives in the lambda object,
        // not in the coroutine frame. The slot must therefore not be replaced or destroyed while a
        // task from it is suspended.
        p.discover = [observer]() -> QCoro::Task<QList<TunnelProfile>> {
            const TunnelObserverResult result = co_await observer->discover();
            co_return QList<TunnelProfile>(result.profiles());
        };
    }
    if (!p.probeHealth) {
        p.probeHealth = [observer](TunnelProfile profile) { return observer->probeHealth(std::move(profile)); };
    }
    if (!p.probeLocalLiveness) {
        p.probeLocalLiveness = [observer](TunnelProfile profile) {
            return observer->probeLocalLiveness(std::move(profile));
        };
    }
    if (!p.probeControlPlane) {
        p.probeControlPlane = [observer](TunnelProfile profile) {
            return observer->probeControlPlane(std::move(profile));
        };
    }
    // Both probes share one client, built even when just one of them is missing.
    if (!p.probeSerenaHttp || !p.probeSerenaMcp) {
        // Bounded on the wall, as a network wait is: a test's held clock must
        // not leave a probe of a live endpoint hanging.
        _serenaHttp = std::make_shared<TunnelAdminHttpClient>(Clock::system(), _httpProbeTimeout);
    }
    if (!p.probeSerenaHttp) {
        p.probeSerenaHttp = [http = _serenaHttp](QUrl url) { return _probeSerenaHttp(http, std::move(url)); };
    }
    if (!p.probeSerenaMcp) {
        p.probeSerenaMcp = [http = _serenaHttp](QUrl url) { return _probeSerenaMcp(http, std::move(url)); };
    }
    if (!p.startSerena) {
        // Our own environment without the runtime key: it is for tunnel-client only.
        p.startSerena = [](QString executable, QStringList arguments, QString workingDirectory) {
            // The environment is built at each start and not once at wiring.
            return ProcessGroupChild::start(std::move(executable), std::move(arguments), std::move(workingDirectory),
                                            buildChildEnvironment({}, false));
        };
    }
    if (!p.repairAdminPort) {
        // One repair service serves all calls, kept alive by the lambda. When a repair returns no
        // result, _startDetachedTunnel keeps the observed profile and launches all the same.
        auto repair = std::make_shared<TunnelAdminPortRepairService>();
        p.repairAdminPort = [repair](TunnelProfile profile) { return repair->repairIfBlocked(std::move(profile)); };
    }
}

} // namespace vendrel
