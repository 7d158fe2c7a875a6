#pragma once

#include "models/tunnel_profile.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vendrel {

// What a repair changed: the profile as it is now, the port that was
// blocked and the port now written in its file.
class TunnelAdminPortRepairResult {
public:
    TunnelAdminPortRepairResult(TunnelProfile profile, int oldPort, int newPort)
        : _profile(std::move(profile)), _oldPort(oldPort), _newPort(newPort) {}

    const TunnelProfile &profile() const { return _profile; }
    int oldPort() const { return _oldPort; }
    int newPort() const { return _newPort; }

private:
    TunnelProfile _profile;
    int _oldPort;
    int _newPort;
};

// Moves a tunnel profile's loopback admin (health) port when another program
// holds it, right before tunnel-client is launched on that profile. Only the
// one `listen_addr` line changes; a backup of the old file is kept.
class TunnelAdminPortRepairService {
public:
    // The random start of the port search; a secure random 0..30000 unless
    // a test fixes it.
    using StartOffset = std::function<int()>;

    static constexpr int firstPort = 18000;
    static constexpr int lastPort = 48000;
    // The ports a search draws from, both ends included.
    struct PortRange {
        int first;
        int last;
    };
    static constexpr PortRange defaultRange{firstPort, lastPort};

    TunnelAdminPortRepairService() = default;
    // A test gives a range of its own, made of ports it holds.
    explicit TunnelAdminPortRepairService(StartOffset startOffset, PortRange range = defaultRange)
        : _startOffset(std::move(startOffset)), _range(range) {}

    // None when nothing had to be done (no file, not exactly one loopback
    // listen_addr line, a port outside 1..65535, or a port that is free).
    // Raises when a file cannot be read or written, or no port qualifies.
    QCoro::Task<std::optional<TunnelAdminPortRepairResult>> repairIfBlocked(TunnelProfile profile) const;

    // True when a TCP server socket can be bound to 127.0.0.1 and the port.
    static bool isPortBindable(int port);

    // The first port of the range that is not excluded and can be
    // bound, searched upwards from a secure random start with wrap-around;
    // none when no port qualifies.
    std::optional<int> findFreePort(const QSet<int> &excludedPorts) const;

    // The ports that the profile files (*.yaml, any letter case, no
    // subfolders) of a folder name: every listen_addr port and the port of
    // every MCP url on a loopback host. Raises when the folder or one of
    // the files cannot be read.
    static QSet<int> portsNamedInFolder(const QString &folder);
    // The same for one profile text.
    static QSet<int> portsNamedInProfileText(const QString &text);

    static const QRegularExpression &_listenAddress();

private:
    int _drawStart() const;

    StartOffset _startOffset;
    PortRange _range = defaultRange;
};

} // namespace vendrel
