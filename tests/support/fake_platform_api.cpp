/*
 * Derives both endpoint paths from the prefix and installation id, and uses them both to register
 * answers on the fixture server and to pick each endpoint's requests out of its record.
 */
#include "support/fake_platform_api.h"

namespace vendrel::test {

FakePlatformApi::FakePlatformApi(QString installationId, QString prefix)
    : _installationId(std::move(installationId)), _prefix(std::move(prefix)) {
    // The paths need the id and prefix, so the routes are registered here, once both members are
    // set.
    answerSync(HttpFixtureServer::json("{}"));
    answerHistory(HttpFixtureServer::json("{}"));
}

QString FakePlatformApi::baseUrl() const { return _server.url(_prefix).toString(); }

QString FakePlatformApi::historyPath() const {
    // With the default arguments this gives /api/v1/apps/vendrel/installations/inst_1/token-usage.
    return _prefix + "/v1/apps/vendrel/installations/" + _installationId + "/token-usage";
}

QString FakePlatformApi::syncPath() const { return historyPath() + "/sync"; }

void FakePlatformApi::answerSync(Response response) { _server.route("POST", syncPath(), std::move(response)); }

void FakePlatformApi::answerHistory(Response response) {
    _server.route("GET", historyPath(), std::move(response));
}

QList<FakePlatformApi::Request> FakePlatformApi::requestsFor(const QString &path) const {
    QList<Request> matching;
    for (const Request &request : _server.requests()) {
        // Compares the whole path, since the sync path begins with the history path; the method is
        // not checked.
        if (request.path == path) {
            matching.append(request);
        }
    }
    return matching;
}

QList<FakePlatformApi::Request> FakePlatformApi::syncRequests() const { return requestsFor(syncPath()); }

QList<FakePlatformApi::Request> FakePlatformApi::historyRequests() const { return requestsFor(historyPath()); }

} // namespace vendrel::test
