/*
 * Answers HTTP requests from a table of fixed responses, on the event loop of the thread that owns
 * it, so that loop must run while a client waits. Incoming bytes go to serve(), which gathers them
 * up to the blank line, records the request, looks up its path and writes the answer. Connections
 * left without a full answer stay open in _hanging until the destructor aborts them.
 */
#include "support/local_http_server.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <stdexcept>

namespace vendrel::test {

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// Stored names are already lower-cased by serve(), so only the name asked for is converted. The
// first of several equal headers wins; a missing one gives an empty value.
QByteArray LocalHttpServer::Request::header(const QByteArray &name) const {
    for (const auto &pair : headers) {
        if (pair.first == name.toLower()) {
            return pair.second;
        }
    }
    return {};
}

LocalHttpServer::LocalHttpServer() {
    // Port 0 lets the system pick a free port, so several servers can run at once; baseUrl() tells
    // which one it was.
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("Cannot listen on 127.0.0.1.");
    }
    QObject::connect(&_server, &QTcpServer::newConnection, this, [this]() {
        // One signal can stand for several waiting connections, so the queue is emptied each time.
        while (QTcpSocket *socket = _server.nextPendingConnection()) {
            socket->setParent(this);
            QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { serve(socket); });
        }
    });
}

LocalHttpServer::~LocalHttpServer() {
    for (QTcpSocket *socket : _hanging) {
        socket->abort();
    }
    _server.close();
}

QString LocalHttpServer::baseUrl() const { return "http://127.0.0.1:" + QString::number(_server.serverPort()); }

// A second response for the same path replaces the first, so a test can change an answer midway.
void LocalHttpServer::route(const QString &path, Response response) { _routes.insert(path, std::move(response)); }

void LocalHttpServer::json(const QString &path, const QByteArray &body, int status) {
    Response response;
    response.status = status;
    response.body = body;
    response.headers = {{"Content-Type", "application/json"}};
    route(path, response);
}

void LocalHttpServer::redirect(const QString &path, const QString &location, int status) {
    Response response;
    response.status = status;
    response.headers = {{"Location", location.toUtf8()}};
    route(path, response);
}

// Requests are recorded before the lookup, so those answered with 404 or left hanging count as
// well.
int LocalHttpServer::hits(const QString &path) const {
    int count = 0;
    for (const Request &request : _requests) {
        count += request.path == path ? 1 : 0;
    }
    return count;
}

void LocalHttpServer::serve(QTcpSocket *socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        // A request can arrive in pieces. After "GET /a HT" there is no blank line yet, so the 9
        // bytes wait on the socket until the next piece is joined to them.
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("buffer", QByteArray());
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    const QByteArray target = first.value(1);
    // The query is cut off before the lookup: "/a?x=1" has its '?' at 2 and gives "/a".
    request.path = QString::fromUtf8(target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')));
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0) {
            request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
        }
    }
    _requests.append(request);

    Response response;
    const auto found = _routes.constFind(request.path);
    if (found != _routes.constEnd()) {
        response = *found;
    } else {
        response.status = 404;
        response.body = "not found";
    }
    if (response.hang) {
        _hanging.append(socket);
        return;
    }
    // The length is that of the whole body even when stalling: a 10-byte body announces 10 but
    // sends 5, so the client goes on waiting.
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reasonPhrase(response.status) +
                      "\r\nContent-Length: " + QByteArray::number(response.body.size()) + "\r\nConnection: close\r\n";
    for (const auto &header : response.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    if (response.stallAfterHead) {
        socket->write(head + "\r\n" + response.body.left(response.body.size() / 2));
        _hanging.append(socket);
        return;
    }
    socket->write(head + "\r\n" + response.body);
    // Closes only after the pending bytes have been written.
    socket->disconnectFromHost();
}

} // namespace vendrel::test
