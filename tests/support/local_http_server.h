#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

namespace vendrel::test {

// A small HTTP/1.1 server on 127.0.0.1 that answers each path with a fixed
// response; unknown paths get 404. Requests are recorded with their headers.
class LocalHttpServer : public QObject {
public:
    struct Response {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        bool hang = false;          // accept the request and never answer
        bool stallAfterHead = false; // send the head and half the body, then nothing more
    };
    struct Request {
        QByteArray method;
        QString path; // without the query
        QList<QPair<QByteArray, QByteArray>> headers; // as sent, names lower-cased
        QByteArray header(const QByteArray &name) const;
    };

    LocalHttpServer();
    ~LocalHttpServer() override;

    // http://127.0.0.1:<port>
    QString baseUrl() const;
    QString url(const QString &path) const { return baseUrl() + path; }

    void route(const QString &path, Response response);
    void json(const QString &path, const QByteArray &body, int status = 200);
    void redirect(const QString &path, const QString &location, int status = 302);

    const QList<Request> &requests() const { return _requests; }
    int hits(const QString &path) const;

private:
    void serve(QTcpSocket *socket);

    QTcpServer _server;
    QHash<QString, Response> _routes;
    QList<Request> _requests;
    QList<QTcpSocket *> _hanging;
};

} // namespace vendrel::test
