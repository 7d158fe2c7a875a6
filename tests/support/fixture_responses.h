#pragma once

// Short forms of the HTTP fixture server's answers, for tests that stand a
// server in for a tunnel's admin endpoints.

#include "support/http_fixture_server.h"

#include <QString>

namespace vendrel::test {

inline HttpFixtureServer::Response answer(int status, const QByteArray &body) {
    HttpFixtureServer::Response response;
    response.status = status;
    response.body = body;
    return response;
}

// Closes the connection without an answer.
inline HttpFixtureServer::Response dropped() {
    HttpFixtureServer::Response response;
    response.drop = true;
    return response;
}

// Reads the request and never answers.
inline HttpFixtureServer::Response hanging() {
    HttpFixtureServer::Response response;
    response.hang = true;
    return response;
}

// "127.0.0.1:<port>", the form of a profile's listen_addr.
inline QString loopbackAddress(const HttpFixtureServer &server) {
    return QStringLiteral("127.0.0.1:%1").arg(server.port());
}

} // namespace vendrel::test
