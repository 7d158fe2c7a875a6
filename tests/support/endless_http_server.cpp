/*
 * Serves a body of repeated digits over loopback from a thread of its own and reports how far the
 * client keeps taking it. The constructor opens the listener and the wake pipe before it starts
 * run(), which accepts one connection at a time and hands it to serve(). The mutex guards _stalled
 * and _serving, and _changed wakes a test blocked in waitUntilStalledOrSent(). The destructor
 * writes to the wake pipe, which the polls in run() and serve() both watch, and joins the thread.
 */
#include "support/endless_http_server.h"

#include <QByteArray>

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vendrel::test {

namespace {

constexpr int kStallMs = 300;
constexpr qsizetype kChunkBytes = 64 * 1024;

// Reads until the end of the request head; false when the peer went away.
bool readRequestHead(int socket) {
    QByteArray head;
    char buffer[4096];
    // The head may arrive in several pieces, so the search covers all that was gathered and finds
    // a blank line split between two reads.
    while (!head.contains("\r\n\r\n")) {
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) {
            return false;
        }
        const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        head.append(buffer, got);
    }
    return true;
}

} // namespace

EndlessHttpServer::EndlessHttpServer(Options options) : _options(options) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still 0 at bind, so the system picks one; getsockname then writes the picked
    // port back into address.
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(_listener, 8) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::pipe2(_wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("The endless HTTP server cannot listen on 127.0.0.1.");
    }
    _port = ntohs(address.sin_port);
    // Started last, because run() uses the listener and the pipe at once, and a throw above must
    // not leave a running thread behind.
    _thread = std::thread([this] { run(); });
}

EndlessHttpServer::~EndlessHttpServer() {
    // Nothing reads this byte, so the pipe stays readable: it ends serve() first and then the next
    // poll in run().
    const char stop = 's';
    (void)!::write(_wake[1], &stop, 1);
    _thread.join();
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

QUrl EndlessHttpServer::url(const QString &pathAndQuery) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_port).arg(pathAndQuery));
}

bool EndlessHttpServer::waitUntilStalledOrSent(qint64 bytes) {
    std::unique_lock lock(_mutex);
    // Forgets an earlier stall. A client that is still not reading sets the flag again after
    // another quiet 300 ms.
    _stalled = false;
    _changed.wait_for(lock, std::chrono::seconds(60),
                      [&] { return _stalled || !_serving || _sent.load() >= bytes; });
    return _stalled;
}

void EndlessHttpServer::run() {
    while (true) {
        pollfd entries[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0 || (entries[1].revents & POLLIN) != 0) {
            return;
        }
        const int socket = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            continue;
        }
        {
            std::lock_guard lock(_mutex);
            _serving = true;
        }
        serve(socket);
        ::close(socket);
        // Counted before _serving falls, so a waiter woken by the end of the connection already
        // sees it in the count.
        ++_served;
        {
            std::lock_guard lock(_mutex);
            _serving = false;
        }
        _changed.notify_all();
    }
}

void EndlessHttpServer::serve(int socket) {
    if (!readRequestHead(socket)) {
        return;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(_options.status) + " Status\r\n"
                      "Content-Type: application/json\r\n";
    head += _options.framing == Framing::chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    QByteArray piece(kChunkBytes, '7');
    if (_options.framing == Framing::chunked) {
        // 65536 is 10000 in hexadecimal, so a piece is "10000", a line break, 65536 digits and a
        // line break: 65545 bytes.
        piece = QByteArray::number(kChunkBytes, 16) + "\r\n" + piece + "\r\n";
    }
    QByteArray pending = head;
    bool inHead = true;
    qint64 sentHere = 0;
    while (sentHere < _options.limitBytes) {
        if (pending.isEmpty()) {
            pending = piece;
        }
        pollfd entries[2] = {{socket, POLLOUT, 0}, {_wake[0], POLLIN, 0}};
        const int ready = ::poll(entries, 2, kStallMs);
        if (ready < 0 || (entries[1].revents & POLLIN) != 0 || (entries[0].revents & (POLLERR | POLLHUP)) != 0) {
            return;
        }
        // No room to write for kStallMs means that the client's buffers are full and it is not
        // reading; the loop goes on, since it may resume.
        if (ready == 0) {
            {
                std::lock_guard lock(_mutex);
                _stalled = true;
            }
            _changed.notify_all();
            continue;
        }
        const ssize_t sent = ::send(socket, pending.constData(), static_cast<size_t>(pending.size()),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return;
        }
        // A send may take just part of the piece; the rest goes out first next time, which keeps
        // the chunk framing whole.
        pending.remove(0, sent);
        // Head bytes stay out of the counters, so bytesSent() above zero tells failureWithLoopHeld
        // that the body has begun.
        if (inHead) {
            inHead = !pending.isEmpty();
            continue;
        }
        sentHere += sent;
        _sent += sent;
        _changed.notify_all();
    }
}

} // namespace vendrel::test
