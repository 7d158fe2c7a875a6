/*
 * Asks the kernel for the process and user behind a local socket's other end, giving none if the
 * query fails.
 */
#include "platform/local_peer_credentials.h"

#include <sys/socket.h>
#include <sys/types.h>

namespace vendrel {

std::optional<LocalPeerCredentials> LocalPeerCredentials::of(qintptr socketDescriptor) {
    if (socketDescriptor < 0) {
        return std::nullopt;
    }
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // The length is written back by the call, so a differing size means the structure was not
    // filled as expected.
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    LocalPeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    return peer;
}

} // namespace vendrel
