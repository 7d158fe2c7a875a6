#pragma once

// Releases of the tools as the loopback release server publishes them.

#include <QString>

namespace vendrel::test {

class HttpFixtureServer;

// Publishes at /github/repos/openai/tunnel-client/releases/latest a release
// of this version whose zip asset for this machine holds the fake
// tunnel-client, with the asset's SHA-256 digest.
void publishFakeTunnelClientRelease(HttpFixtureServer &server, const QString &version = QStringLiteral("0.4.2"));

} // namespace vendrel::test
