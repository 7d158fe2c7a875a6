#pragma once

#include <QString>

namespace vendrel {

// What the control-plane probe of a tunnel found: healthy or not, an English
// message, and whether the failure names an invalidated control-plane
// session or a tunnel the control plane does not know (a restart is the
// remedy).
struct TunnelControlPlaneProbeResult {
    bool healthy = false;
    QString message;
    bool requiresRestart = false;

    bool operator==(const TunnelControlPlaneProbeResult &) const = default;
};

} // namespace vendrel
