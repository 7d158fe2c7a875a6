#pragma once

// A minimal HTTP/1.1 server for the fake peers, answering as the endpoint
// script for its path says: one request per connection, or with keep-alive
// each request of a connection in turn until the client asks to close.

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTcpServer>

#include <functional>

namespace fake {

struct HttpRequest {
    QString method;
    QString path;   // without the query
    QString query;
    QByteArray body;
    QMap<QString, QString> headers; // names in lower case
};

// An endpoint script: "status" (200), "body" text or "bodyJson" value,
// "headers" object, "delayMs" before answering, "hang" (never answer),
// "close" (drop the connection without an answer).
using EndpointResolver = std::function<QJsonObject(const HttpRequest &request)>;
using RequestObserver = std::function<void(const HttpRequest &request)>;
using BodyExpander = std::function<QString(const QString &body)>;

class FakeHttpServer {
public:
    FakeHttpServer(EndpointResolver resolver, RequestObserver observer, BodyExpander expander,
                   bool keepAlive = false);
    bool listen(quint16 port);
    QString errorString() const { return _server.errorString(); }

private:
    void accept();
    // Answers one request; false when the connection takes no more.
    bool respond(class QTcpSocket *socket, const HttpRequest &request, bool last);

    QTcpServer _server;
    EndpointResolver _resolver;
    RequestObserver _observer;
    BodyExpander _expander;
    bool _keepAlive = false;
};

} // namespace fake
