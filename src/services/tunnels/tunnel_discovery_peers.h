#pragma once

#include "services/processes/process_discovery_service.h"

#include <memory>
#include <utility>

namespace vendrel {

// Fills the tunnel-identity seams that the supervisor's and the tunnel profile
// service's peer lists share with the real process discovery; a seam a test
// has already set is kept.
template <typename Peers>
void wireTunnelDiscoveryPeers(Peers &p, const std::shared_ptr<const ProcessDiscoveryService> &discovery) {
    if (!p.isTunnelClientPidForProfile) {
        p.isTunnelClientPidForProfile = [discovery](qint64 pid, QString profile) {
            return discovery->isTunnelClientPidForProfile(pid, std::move(profile));
        };
    }
    if (!p.findTunnelPidForProfile) {
        p.findTunnelPidForProfile = [discovery](QString address, QString profile) {
            return discovery->findTunnelPidForProfile(std::move(address), std::move(profile));
        };
    }
    if (!p.findTunnelPidByProfileName) {
        p.findTunnelPidByProfileName = [discovery](QString profile) {
            return discovery->findTunnelPidByProfileName(std::move(profile));
        };
    }
    if (!p.isTunnelClientOfSetup) {
        p.isTunnelClientOfSetup = [discovery](qint64 pid, QString profile, QString healthAddress, QString profilePath) {
            return discovery->isTunnelClientOfSetup(pid, std::move(profile), std::move(healthAddress),
                                                    std::move(profilePath));
        };
    }
    if (!p.terminateTreeForProfile) {
        p.terminateTreeForProfile = [discovery](qint64 pid, QString profile) {
            return discovery->terminateTreeForProfile(pid, std::move(profile));
        };
    }
}

} // namespace vendrel
