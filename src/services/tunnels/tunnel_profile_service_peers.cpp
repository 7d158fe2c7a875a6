// The real services behind TunnelProfileServicePeers, and the forwards to
// the service's own tunnel observer.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/storage/app_paths.h"
#include "services/settings/credential_service.h"
#include "services/processes/detached_process_launcher.h"
#include "services/serena/serena_config_patches.h"
#include "services/processes/process_discovery_service.h"
#include "services/tunnels/tunnel_discovery_peers.h"
#include "services/tunnels/tunnel_observer_service.h"

namespace vendrel {

// Each option is moved or copied on its own, so later initialisers can still read the rest of
// options. Members are initialised in declaration order, so _clock has to be declared before
// _observerClock, which falls back to it.
TunnelProfileService::TunnelProfileService(CredentialService &credentials, OwnershipGuardService &guard,
                                           TunnelProfileServiceOptions options, QObject *parent)
    : QObject(parent),
      _guard(guard),
      _portRepair(std::move(options.portSearchStart), options.portSearchRange),
      _resolver(AppPaths::current(), options.executableDirectory),
      _credentials(credentials),
      _clock(options.clock ? options.clock : Clock::system()),
      _observerClock(options.observerClock ? options.observerClock : _clock),
      _peers(std::move(options.peers)), _processes(std::move(options.processes)) {
    // Registered so that the event can travel through queued signal connections, which need the
    // type known to Qt's meta-type system.
    qRegisterMetaType<ProfileConsoleEvent>();
    // Wiring waits for the constructor body because it reads _processes, _clock, _observerClock
    // and _peers, which have to be initialised first.
    _wirePeers(credentials);
}

// The delegated constructor binds references to the two objects, so neither pointer may be null.
// Moving the pointers into members afterwards leaves the objects where they are and keeps them
// alive as long as the service holds them.
TunnelProfileService::TunnelProfileService(std::shared_ptr<CredentialService> credentials,
                                           std::shared_ptr<OwnershipGuardService> guard,
                                           TunnelProfileServiceOptions options, QObject *parent)
    : TunnelProfileService(*credentials, *guard, std::move(options), parent) {
    _heldCredentials = std::move(credentials);
    _heldGuard = std::move(guard);
}

// Fills in the peers the caller left empty and builds the observer. A peer that was supplied is
// kept, so single calls can be replaced without touching the others. The observer has to exist
// before the later lambdas are made, because they capture its address.
void TunnelProfileService::_wirePeers(CredentialService &credentials) {
    // Stateless, but its waits for a terminated tree run on our clock.
    const auto discovery = std::make_shared<const ProcessDiscoveryService>(
        _processes ? _processes : ProcessInspector::system(), _clock);

    TunnelObserverOptions observerOptions;
    observerOptions.clock = _observerClock;
    // The observer lives inside this service; its lookups may use it.
    observerOptions.resolveTunnelClient = [this]() { return _resolver.resolveTunnelClient(); };
    // Captured by value, so the lambda shares ownership of the discovery service, which would
    // otherwise end with this method.
    observerOptions.pidAlive = [discovery](qint64 pid) { return discovery->pidExists(pid); };
    observerOptions.knownSecrets = [this]() { return _knownSecrets(); };
    _observer = std::make_unique<TunnelObserverService>(std::move(observerOptions));

    TunnelProfileServicePeers &p = _peers;
    // A caller who supplied only findTunnelPidByProfileName keeps that lookup alone: the real
    // process list is not put beside it. The step has to precede wireTunnelDiscoveryPeers, which
    // works on the same peers.
    if (!p.listTunnelClients && !p.findTunnelPidByProfileName) {
        p.listTunnelClients = [discovery]() { return discovery->listTunnelClients(); };
    }
    wireTunnelDiscoveryPeers(p, discovery);
    if (!p.launchDetached) {
        p.launchDetached = [](QString executable, QStringList arguments, EnvironmentOverlay environment,
                              QString workingDirectory, QString errorLog) {
            return DetachedProcessLauncher::start(std::move(executable), std::move(arguments), std::move(environment),
                                                  std::move(workingDirectory), std::move(errorLog));
        };
    }
    if (!p.keepSerenaDashboardOff) {
        // The Serena found is the one that creates a missing configuration.
        p.keepSerenaDashboardOff = [this]() -> QCoro::Task<void> {
            // This lambda is a coroutine and reads its captured this again after the await, so the
            // closure stored in the peers must stay in place until the task ends. When no Serena
            // is resolved, the bare command name is passed on instead.
            const std::optional<QString> serena = co_await _resolver.resolveSerena();
            co_await ensureSerenaWebDashboardDisabled(serena.value_or(QStringLiteral("serena")), _clock);
        };
    }
    // A plain pointer without ownership: the peers below are usable only while _observer still
    // holds this same object.
    TunnelObserverService *observer = _observer.get();
    if (!p.discover) {
        p.discover = [observer]() { return observer->discover(); };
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
    if (!p.resolveSecret) {
        // Only the address is captured, so the credential service must outlive this peer. The
        // shared-pointer constructor sees to that through _heldCredentials; a caller of the other
        // constructor has to do it.
        CredentialService *store = &credentials;
        p.resolveSecret = [store](QString id) { return store->resolveSecret(std::move(id)); };
    }
}

// Both flags are set in the body, so they already have their final values when the members, the
// observer among them, are destroyed.
TunnelProfileService::~TunnelProfileService() {
    *_alive = false;
    _disposed = true;
}

void TunnelProfileService::_disposeObserver() { _observer->dispose(); }

// The forwards hold the service, and with it the observer, until the
// observer's answer is in.
QCoro::Task<TunnelObserverResult> TunnelProfileService::discover() {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    // This goes through the peer, so a supplied discover takes the observer's place here. The
    // three coroutines below call the observer directly.
    co_return co_await _peers.discover();
}

QCoro::Task<QMap<QString, qint64>> TunnelProfileService::estimateSessionTokensByProfile(QList<TunnelProfile> profiles) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_return co_await _observer->estimateSessionTokensByProfile(std::move(profiles));
}

QCoro::Task<SerenaLiveDelta> TunnelProfileService::readSerenaLiveDelta(TunnelProfile profile) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_return co_await _observer->readSerenaLiveDelta(std::move(profile));
}

QCoro::Task<bool> TunnelProfileService::primeSerenaLiveTail(TunnelProfile profile) {
    const std::shared_ptr<TunnelProfileService> hold = _hold();
    co_return co_await _observer->primeSerenaLiveTail(std::move(profile));
}

void TunnelProfileService::setProjectFolderResolver(std::function<QString(const TunnelProfile &)> resolver) {
    // Without an observer the resolver is dropped, not kept for later.
    if (_observer) {
        _observer->setProjectFolderResolver(std::move(resolver));
    }
}

void TunnelProfileService::forgetPresence(const TunnelProfile &profile) {
    if (_observer) {
        _observer->forgetPresence(profile);
    }
}

void TunnelProfileService::noteTunnelProcessReplaced(const TunnelProfile &profile) {
    if (_observer) {
        _observer->noteTunnelProcessReplaced(profile);
    }
}

} // namespace vendrel
