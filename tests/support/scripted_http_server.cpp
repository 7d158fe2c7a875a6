/*
 * Answers HTTP requests on a loopback port from a table of scripted replies. Each socket has a
 * buffer that collects bytes until a request head is complete; handle() then counts the path,
 * looks up its reply and acts on its behaviour. Silent replies park the socket in _held until
 * releaseHeldHeads() or a disconnect. It runs on Qt signals, so its thread needs a running event
 * loop.
 */
#include "support/scripted_http_server.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <stdexcept>

namespace vendrel::test {

namespace {
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}
} // namespace

ScriptedHttpServer::ScriptedHttpServer() {
    // Port 0 lets the system pick a free one, so servers of parallel tests do not collide.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this]() {
        // One signal can stand for several waiting connections, hence the loop.
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            ++_connections;
            _buffers.insert(socket, QByteArray());
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { handle(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket]() {
                // Both containers must forget the socket before it is deleted, or closeAll() and
                // releaseHeldHeads() would use a dangling pointer.
                _buffers.remove(socket);
                _held.removeAll(socket);
                socket->deleteLater();
            });
        }
    });
}

// Sockets are closed while the containers still exist, because the disconnected handler changes
// them.
ScriptedHttpServer::~ScriptedHttpServer() { closeAll(); }

quint16 ScriptedHttpServer::port() const { return _server.serverPort(); }

QString ScriptedHttpServer::address() const { return QStringLiteral("127.0.0.1:%1").arg(port()); }

void ScriptedHttpServer::setReply(const QString &path, Reply reply) { _replies.insert(path, std::move(reply)); }

void ScriptedHttpServer::removeReply(const QString &path) { _replies.remove(path); }

int ScriptedHttpServer::totalRequests() const {
    int total = 0;
    for (int count : _counts) {
        total += count;
    }
    return total;
}

void ScriptedHttpServer::releaseHeldHeads() {
    const QList<QTcpSocket *> held = _held;
    _held.clear();
    for (QTcpSocket *socket : held) {
        // Announces 100 bytes but sends the 7 of "partial", so the client stays waiting for the
        // other 93.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    }
}

void ScriptedHttpServer::closeAll() {
    // Works on a copy of the keys, since abort() runs the disconnected handler at once and that
    // removes entries from _buffers.
    const QList<QTcpSocket *> sockets = _buffers.keys();
    for (QTcpSocket *socket : sockets) {
        socket->abort();
    }
}

void ScriptedHttpServer::handle(QTcpSocket *socket) {
    QByteArray &buffer = _buffers[socket];
    buffer += socket->readAll();
    // One read can bring several requests or part of one; an unfinished head stays in the buffer
    // for the next readyRead.
    while (true) {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QByteArray head = buffer.left(end);
        buffer.remove(0, end + 4);
        // "GET /health HTTP/1.1" gives "/health". A query string stays part of the path, and a
        // malformed line gives an empty path instead of failing.
        const QList<QByteArray> requestLine = head.split('\r').value(0).split(' ');
        const QString path = QString::fromLatin1(requestLine.value(1));
        _counts[path] += 1;
        const Reply reply = _replies.value(path, Reply{404, QByteArray("not found")});
        if (reply.behaviour == Behaviour::silent) {
            _held.append(socket);
            continue;
        }
        if (reply.behaviour == Behaviour::closeAtOnce) {
            socket->abort();
            // The abort has already removed this socket's buffer, so the reference to it must not
            // be used again.
            return;
        }
        QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reason(reply.status) + "\r\n";
        response += "Content-Type: text/plain; charset=utf-8\r\n";
        if (reply.chunked) {
            response += "Transfer-Encoding: chunked\r\n\r\n";
        } else {
            // For headOnly the length is 10 more than the body's, so the client expects data even
            // when the scripted body is empty.
            response += "Content-Length: " + QByteArray::number(reply.body.size() + (reply.behaviour == Behaviour::headOnly ? 10 : 0)) +
                        "\r\n\r\n";
        }
        if (reply.behaviour == Behaviour::headOnly) {
            socket->write(response);
            continue;
        }
        if (reply.chunked) {
            // "hello" goes out as chunks of 2 and 3 bytes, "he" and "llo". An empty half is
            // skipped because a chunk of size 0 would end the body early. Sizes are written in
            // hexadecimal, as chunked encoding requires.
            const qsizetype half = reply.body.size() / 2;
            const QByteArray parts[] = {reply.body.left(half), reply.body.mid(half)};
            for (const QByteArray &part : parts) {
                if (!part.isEmpty()) {
                    response += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
                }
            }
            response += "0\r\n\r\n";
        } else {
            response += reply.body;
        }
        socket->write(response);
    }
}

} // namespace vendrel::test
