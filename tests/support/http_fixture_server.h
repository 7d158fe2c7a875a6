#pragma once

// An in-process HTTP server on 127.0.0.1 for tests that stand in for web
// services: release documents, downloads, the token-usage API, the update
// feed. Routes answer with a status, headers, body and an optional delay,
// or hang, drop the connection, or stall half-way through the body; every
// request is logged with its headers in the order they were sent.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace vendrel::test {

class HttpFixtureServer {
public:
    struct Request {
        QString method;
        QString path;  // without the query
        QString query; // raw, without "?"
        QMap<QByteArray, QByteArray> headers; // names lower-cased
        QList<QPair<QByteArray, QByteArray>> headersInOrder; // as sent, names lower-cased
        QByteArray body;
        // The value of a header, by its name in any case; empty when absent.
        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;     // real time before the answer is sent
        bool hang = false;   // never answer
        bool drop = false;   // close the connection without an answer
        bool stallAfterHead = false; // send the head and half the body, then nothing more
        bool withoutLength = false;  // no Content-Length: the body ends when the connection closes
    };
    using Handler = std::function<Response(const Request &)>;

    HttpFixtureServer();
    HttpFixtureServer(const HttpFixtureServer &) = delete;
    HttpFixtureServer &operator=(const HttpFixtureServer &) = delete;

    quint16 port() const;
    // http://127.0.0.1:<port> followed by the path.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // A method of "*" matches any method. Later routes for the same method
    // and path replace earlier ones.
    void route(const QString &method, const QString &path, Response response);
    void route(const QString &path, Response response) { route(QStringLiteral("*"), path, std::move(response)); }
    void handle(const QString &method, const QString &path, Handler handler);
    void redirect(const QString &path, const QString &location, int status = 302);
    static Response json(const QByteArray &body, int status = 200);

    const QList<Request> &requests() const { return _requests; }
    int requestCount(const QString &path) const;

private:
    void serve(class QTcpSocket *socket, const Request &request);

    QTcpServer _server;
    QMap<QString, Handler> _routes; // "METHOD path"
    QList<Request> _requests;
};

} // namespace vendrel::test
