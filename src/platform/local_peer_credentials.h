#pragma once

#include <QtGlobal>

#include <optional>

namespace vendrel {

// Who is at the other end of a local (Unix domain) socket, as the kernel
// vouches for it: the process that connected, or that listens.
class LocalPeerCredentials {
public:
    qint64 pid = 0;
    uint uid = 0;

    // None when the descriptor is no connected local socket.
    static std::optional<LocalPeerCredentials> of(qintptr socketDescriptor);
};

} // namespace vendrel
