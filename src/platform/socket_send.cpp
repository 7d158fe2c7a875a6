/*
 * Makes one non-blocking attempt to pass bytes to the operating system's socket and folds every
 * failure into a count of 0, so callers handle one case: whatever was not counted is still to be
 * sent.
 */
#include "platform/socket_send.h"

#include <cerrno>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace vendrel {

qint64 sendWithoutWaiting(qintptr descriptor, const QByteArray &bytes) {
    if (descriptor < 0 || bytes.isEmpty()) {
        return 0;
    }
#ifdef Q_OS_WIN
    // Sockets made by Qt are non-blocking already.
    const int sent = ::send(static_cast<SOCKET>(descriptor), bytes.constData(), static_cast<int>(bytes.size()), 0);
    return sent > 0 ? sent : 0;
#else
    ssize_t sent = -1;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, whose
        // default action ends the process.
        sent = ::send(static_cast<int>(descriptor), bytes.constData(), static_cast<size_t>(bytes.size()),
                      MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent > 0 ? static_cast<qint64>(sent) : 0;
#endif
}

} // namespace vendrel
