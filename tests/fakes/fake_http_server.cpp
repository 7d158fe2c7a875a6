/*
 * Answers HTTP requests on the loopback address with replies described by JSON endpoint scripts.
 * Each accepted socket has its own byte buffer, which grows until parseRequest finds a complete
 * request at its front. respond then informs the observer, asks the resolver for the script and
 * schedules the reply on a timer, so reading and replying both depend on a running event loop.
 */
#include "fake_http_server.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace fake {

namespace {

// A status outside the table still gets a valid status line: 418 gives "HTTP/1.1 418 Status".
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 406: return "Not Acceptable";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses the head once it is complete; gives false while more bytes are
// needed. consumed: the bytes of the request, head and body.
bool parseRequest(const QByteArray &buffer, HttpRequest &request, qsizetype &consumed, bool &wantsClose) {
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return false;
    }
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes. value() gives an
    // empty array for a missing part, so a short request line causes no out-of-range access.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = QString::fromLatin1(requestLine.value(0));
    const QString target = QString::fromLatin1(requestLine.value(1));
    const int queryAt = target.indexOf('?');
    request.path = queryAt < 0 ? target : target.left(queryAt);
    request.query = queryAt < 0 ? QString() : target.mid(queryAt + 1);
    qsizetype length = 0;
    // HTTP/1.0 closes by default; a Connection header further down replaces this default in either
    // direction.
    wantsClose = requestLine.value(2).trimmed() == "HTTP/1.0";
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // A line with no colon, or with nothing before it, gets an empty name and is skipped.
        const QByteArray name = colon > 0 ? line.left(colon).trimmed().toLower() : QByteArray();
        if (!name.isEmpty()) {
            request.headers.insert(QString::fromLatin1(name), QString::fromLatin1(line.mid(colon + 1).trimmed()));
        }
        if (name == "content-length") {
            length = line.mid(colon + 1).trimmed().toLongLong();
        } else if (name == "connection") {
            wantsClose = line.mid(colon + 1).trimmed().toLower() == "close";
        }
    }
    // With "POST /a HTTP/1.1", "Content-Length: 5" and the body "hello", headEnd is 35, the body
    // starts at 39 and consumed is 44. If part of the body is missing, nothing is consumed and the
    // next read parses the head again.
    const qsizetype bodyStart = headEnd + 4;
    if (buffer.size() - bodyStart < length) {
        return false;
    }
    request.body = buffer.mid(bodyStart, length);
    consumed = bodyStart + length;
    return true;
}

} // namespace

FakeHttpServer::FakeHttpServer(EndpointResolver resolver, RequestObserver observer, BodyExpander expander,
                               bool keepAlive)
    : _resolver(std::move(resolver)), _observer(std::move(observer)), _expander(std::move(expander)),
      _keepAlive(keepAlive) {
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] { accept(); });
}

bool FakeHttpServer::listen(quint16 port) { return _server.listen(QHostAddress::LocalHost, port); }

void FakeHttpServer::accept() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        // The readyRead lambda shares ownership of both values, which keeps them between reads and
        // frees them when the connection goes.
        auto buffer = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        // Deletion is deferred, so the socket stays valid while a handler that aborted it returns.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, answered] {
            *buffer += socket->readAll();
            // Without keep-alive one request per connection is answered;
            // with it, each request in turn until the client asks to close.
            HttpRequest request;
            qsizetype consumed = 0;
            bool wantsClose = false;
            while (!*answered && parseRequest(*buffer, request, consumed, wantsClose)) {
                // Bytes after this request stay in the buffer, so a following request that came in
                // the same read is parsed by the next pass.
                buffer->remove(0, consumed);
                const bool last = !_keepAlive || wantsClose;
                *answered = last;
                if (!respond(socket, request, last)) {
                    *answered = true;
                    return;
                }
                // Headers are inserted into the map, so without a fresh object those of the
                // previous request would remain.
                request = HttpRequest();
            }
        });
    }
}

bool FakeHttpServer::respond(QTcpSocket *socket, const HttpRequest &request, bool last) {
    if (_observer) {
        _observer(request);
    }
    const QJsonObject endpoint = _resolver(request);
    // The socket stays open and silent. This test comes first, so "hang" wins over "close".
    if (endpoint.value("hang").toBool(false)) {
        return false;
    }
    if (endpoint.value("close").toBool(false)) {
        socket->abort();
        return false;
    }
    const int status = endpoint.value("status").toInt(200);
    QByteArray body;
    if (endpoint.contains("bodyJson")) {
        body = QJsonDocument::fromVariant(endpoint.value("bodyJson").toVariant()).toJson(QJsonDocument::Compact);
        // Expansion runs on the serialized text, so it reaches strings at any depth.
        body = _expander(QString::fromUtf8(body)).toUtf8();
    } else {
        body = _expander(endpoint.value("body").toString()).toUtf8();
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " " + reasonPhrase(status) + "\r\n";
    const QJsonObject headers = endpoint.value("headers").toObject();
    if (!headers.contains("Content-Type")) {
        response += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        response += it.key().toUtf8() + ": " + it.value().toString().toUtf8() + "\r\n";
    }
    // Counted after expansion and in UTF-8 bytes, not characters: "é" counts as 2.
    response += "Content-Length: " + QByteArray::number(body.size()) +
                (last ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n");
    response += body;
    QPointer<QTcpSocket> guarded(socket);
    const QString gate = endpoint.value("waitForFile").toString();
    const auto send = [guarded, response, last] {
        if (guarded) {
            guarded->write(response);
            if (last) {
                // Qt sends the pending bytes before it closes the connection.
                guarded->disconnectFromHost();
            }
        }
    };
    // Even a delay of 0 goes through the event loop, so respond returns before the reply is
    // written. The gate file is first looked for once the delay has passed.
    QTimer::singleShot(endpoint.value("delayMs").toInt(0), socket, [socket, gate, send] {
        if (gate.isEmpty() || QFileInfo::exists(gate)) {
            send();
            return;
        }
        // Held until the test lets it answer: the file it names exists.
        auto *poll = new QTimer(socket);
        QObject::connect(poll, &QTimer::timeout, socket, [poll, gate, send] {
            if (QFileInfo::exists(gate)) {
                // Stopped before sending so the reply goes out once; deleteLater because the timer
                // is still emitting its signal. As a child of the socket, it also ends if the
                // client leaves first.
                poll->stop();
                poll->deleteLater();
                send();
            }
        });
        poll->start(10);
    });
    return true;
}

} // namespace fake
