// The real services behind ProcessSupervisorPeers.

#include "services/process_supervisor.h"

#include "core/process_runner.h"
#include "platform/process_group_child.h"
#include "services/credential_service.h"

namespace vendrel {

// Fills in only the peers that are still empty, so one that was set beforehand stays in place and
// a second call replaces nothing.
void ProcessSupervisor::_wirePeers(CredentialService &credentials) {
    ProcessSupervisorPeers &p = _peers;
    if (!p.resolveSecret) {
        // The lambda keeps a plain pointer, which owns nothing: the credential service must
        // outlive every call of this peer.
        CredentialService *service = &credentials;
        p.resolveSecret = [service](QString id) { return service->resolveSecret(std::move(id)); };
    }
    if (!p.probeSerenaHttp) {
        p.probeSerenaHttp = [](QUrl url) { return _probeSerenaHttp(std::move(url)); };
    }
    if (!p.startSerena) {
        // Our own environment without the runtime key: it is for tunnel-client only.
        p.startSerena = [](QString executable, QStringList arguments, QString workingDirectory) {
            return ProcessGroupChild::start(std::move(executable), std::move(arguments), std::move(workingDirectory),
                                            buildChildEnvironment({}, false));
        };
    }
    if (!p.repairAdminPort) {
        // The captured shared pointer keeps one repair service alive for as long as the peer or a
        // copy of it exists, and all its calls go to that one instance.
        auto repair = std::make_shared<TunnelAdminPortRepairService>();
        p.repairAdminPort = [repair](TunnelProfile profile) { return repair->repairIfBlocked(std::move(profile)); };
    }
}

} // namespace vendrel
