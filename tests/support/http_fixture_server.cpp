/*
 * Serves canned HTTP answers from the test's own event loop, so requests are answered only while
 * that loop runs. Each connection collects bytes until parseRequest finds a complete request,
 * which is logged and passed to serve. That looks up a handler by method and path, turns its
 * Response into bytes and sends them from a timer. Each connection gets at most one answer.
 */
#include "support/http_fixture_server.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace vendrel::test {

namespace {

// Gives true once the head and the announced body are complete.
bool parseRequest(const QByteArray &buffer, HttpFixtureServer::Request &request) {
    // Runs again over the whole buffer whenever more bytes arrive. On false the request may be
    // partly filled, so the caller starts each attempt with a fresh one.
    const int headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return false;
    }
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = QString::fromLatin1(first.value(0));
    const QString target = QString::fromUtf8(first.value(1));
    const int queryAt = target.indexOf('?');
    // "/a?b=1" gives the path "/a" and the query "b=1". Neither is percent-decoded, so routes must
    // be registered in the form the client sends.
    request.path = queryAt < 0 ? target : target.left(queryAt);
    request.query = queryAt < 0 ? QString() : target.mid(queryAt + 1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0) {
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            // A repeated header overwrites the earlier value in the map, while the ordered list
            // keeps both.
            request.headers.insert(name, value);
            request.headersInOrder.append(qMakePair(name, value));
        }
    }
    // A missing or non-numeric length reads as 0, so the request is complete as soon as its head
    // is.
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (buffer.size() - (headEnd + 4) < length) {
        return false;
    }
    request.body = buffer.mid(headEnd + 4, length);
    return true;
}

QByteArray reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Other codes get a placeholder phrase, since clients go by the number.
    default: return "Status";
    }
}

} // namespace

HttpFixtureServer::HttpFixtureServer() {
    // Port 0 lets the system choose a free port, so several servers can run side by side; port()
    // tells which one it was.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("The HTTP fixture server cannot listen on 127.0.0.1.");
    }
    QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
        // One signal can stand for several waiting connections, so the queue is drained.
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            // Shared by all readyRead calls of this socket: once a request has been taken, later
            // bytes on the connection start no second one.
            auto done = std::make_shared<bool>(false);
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, done] {
                *buffer += socket->readAll();
                Request request;
                if (!*done && parseRequest(*buffer, request)) {
                    *done = true;
                    // Logged before it is served, so a handler that looks at the log finds its own
                    // request there, and hanging, dropped and unrouted requests are counted too.
                    _requests.append(request);
                    serve(socket, request);
                }
            });
        }
    });
}

quint16 HttpFixtureServer::port() const { return _server.serverPort(); }

QUrl HttpFixtureServer::url(const QString &pathAndQuery) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery));
}

void HttpFixtureServer::route(const QString &method, const QString &path, Response response) {
    // The handler keeps its own copy of the response, so changes the caller makes afterwards have
    // no effect.
    _routes.insert(method.toUpper() + " " + path, [response](const Request &) { return response; });
}

void HttpFixtureServer::handle(const QString &method, const QString &path, Handler handler) {
    _routes.insert(method.toUpper() + " " + path, std::move(handler));
}

void HttpFixtureServer::redirect(const QString &path, const QString &location, int status) {
    Response response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Location"), location.toUtf8()));
    route(path, response);
}

HttpFixtureServer::Response HttpFixtureServer::json(const QByteArray &body, int status) {
    Response response;
    response.status = status;
    response.body = body;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return response;
}

int HttpFixtureServer::requestCount(const QString &path) const {
    int count = 0;
    for (const Request &request : _requests) {
        // Compares the path without the query and ignores the method: "/a?x=1" and a POST to "/a"
        // both count for "/a".
        count += request.path == path ? 1 : 0;
    }
    return count;
}

void HttpFixtureServer::serve(QTcpSocket *socket, const Request &request) {
    // A route for the exact method wins over a "*" route for the same path, whichever was
    // registered first.
    auto route = _routes.constFind(request.method.toUpper() + " " + request.path);
    if (route == _routes.constEnd()) {
        route = _routes.constFind("* " + request.path);
    }
    Response response;
    if (route == _routes.constEnd()) {
        response.status = 404;
        response.body = "not found";
    } else {
        response = route.value()(request);
    }
    if (response.hang) {
        // The socket stays open and silent until the client gives up; hang is tested before drop,
        // so it wins if both are set.
        return;
    }
    if (response.drop) {
        socket->abort();
        return;
    }
    QByteArray bytes = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto &[name, value] : response.headers) {
        bytes += name + ": " + value + "\r\n";
    }
    if (!response.withoutLength) {
        // Announces the full body even for HEAD, which gets none, and for a stalled answer, which
        // gets half: of a 9-byte body 4 bytes are sent, and the client keeps waiting for the rest.
        bytes += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    bytes += "Connection: close\r\n\r\n";
    if (request.method.toUpper() != "HEAD") {
        bytes += response.stallAfterHead ? response.body.left(response.body.size() / 2) : response.body;
    }
    const bool stall = response.stallAfterHead;
    QPointer<QTcpSocket> guarded(socket);
    // The socket is the timer's context, so a client that disconnects during the delay takes the
    // pending answer with it. Even with no delay the answer leaves on a later turn of the event
    // loop.
    QTimer::singleShot(response.delayMs, socket, [guarded, bytes, stall] {
        if (guarded) {
            guarded->write(bytes);
            if (!stall) {
                // Closes only after the written bytes have gone out; this also marks the end of a
                // body sent without a length.
                guarded->disconnectFromHost();
            }
        }
    });
}

} // namespace vendrel::test
