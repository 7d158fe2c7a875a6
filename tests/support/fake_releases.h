#pragma once

// Releases of the tools as the loopback release server publishes them.

#include <QByteArray>
#include <QString>

#include <ostream>

namespace vendrel::test {

class HttpFixtureServer;

// How a published release gives the SHA-256 digest of its archive.
enum class ReleaseDigest {
    assetField,       // the archive asset's own "digest" field
    checksumFile,     // an asset "<archive>.sha256" holding "<digest>  <archive>"
    bareChecksumFile, // an asset "<archive>.sha256" holding the digest alone
    checksumList,     // an asset named by checksumList with a "<digest>  <name>" line for each archive
    none,             // no digest anywhere
    wrong,            // an asset field with the digest of other bytes
};
void PrintTo(ReleaseDigest digest, std::ostream *out);

// The latest release of a repository, served at
// /github/repos/<repository>/releases/latest, its files below /downloads/.
struct FakeRelease {
    QString repository; // "owner/name"
    QString tag;
    QString assetName; // the archive for this machine
    QByteArray archive;
    ReleaseDigest digest = ReleaseDigest::assetField;
    // An archive for another machine, listed before this machine's (none
    // when empty); it is never served.
    QString otherAsset;
    QString checksumList; // the list's name, for ReleaseDigest::checksumList
};
void publishRelease(HttpFixtureServer &server, const FakeRelease &release);

// The name of tunnel-client's archive of a version for this machine.
QString tunnelClientAssetName(const QString &version = QStringLiteral("0.4.2"),
                              const QString &suffix = QStringLiteral(".zip"));

// Publishes a tunnel-client release of this version whose zip asset for
// this machine holds the fake tunnel-client, with the asset's SHA-256 digest.
void publishFakeTunnelClientRelease(HttpFixtureServer &server, const QString &version = QStringLiteral("0.4.2"));

} // namespace vendrel::test
