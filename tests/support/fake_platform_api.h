#pragma once

// The platform API's token usage endpoints of one installation, on the HTTP
// fixture server: every request is recorded (method, path, query, headers,
// body) and each endpoint plays back the answer it was given (status, body,
// a delay, a hang or a stall). Both answer 200 with "{}" until told otherwise.

#include "support/http_fixture_server.h"

#include <QList>
#include <QString>

namespace vendrel::test {

class FakePlatformApi {
public:
    using Request = HttpFixtureServer::Request;
    using Response = HttpFixtureServer::Response;

    explicit FakePlatformApi(QString installationId = QStringLiteral("inst_1"),
                             QString prefix = QStringLiteral("/api"));

    // The base address to hand to the service: the server and the prefix.
    QString baseUrl() const;
    QString syncPath() const;
    QString historyPath() const;

    void answerSync(Response response);
    void answerHistory(Response response);

    QList<Request> syncRequests() const;
    QList<Request> historyRequests() const;
    const QList<Request> &requests() const { return _server.requests(); }
    HttpFixtureServer &server() { return _server; }

private:
    QList<Request> requestsFor(const QString &path) const;

    HttpFixtureServer _server;
    QString _installationId;
    QString _prefix;
};

} // namespace vendrel::test
