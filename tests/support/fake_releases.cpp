/*
 * Builds release documents shaped like a code host's "latest release" JSON and routes them, with
 * the downloads they name, on an HttpFixtureServer. publishRelease does the work: each served file
 * becomes both a route and an asset entry, and the chosen ReleaseDigest decides where the
 * archive's hash appears. The tunnel-client functions only fill in a FakeRelease and pass it on.
 */
#include "support/fake_releases.h"

#include "core/json.h"
#include "services/tools/environment_setup_service.h"
#include "support/archive_builder.h"
#include "support/fake_peers.h"
#include "support/http_fixture_server.h"
#include "support/test_support.h"

#include <QCryptographicHash>

namespace vendrel::test {

namespace {

QByteArray sha256(const QByteArray &data) { return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex(); }

} // namespace

void PrintTo(ReleaseDigest digest, std::ostream *out) {
    // Indexed by the enumerator's value, so the order here must follow ReleaseDigest and a new
    // enumerator needs a name at the same place.
    const char *names[] = {"digestField", "checksumFile", "bareChecksumFile", "checksumList", "noDigest", "wrongDigest"};
    *out << names[static_cast<int>(digest)];
}

void publishRelease(HttpFixtureServer &server, const FakeRelease &release) {
    // Routes the body and returns the asset entry pointing at it, so a listed URL and its content
    // cannot drift apart.
    const auto serve = [&server](const QString &name, const QByteArray &body) {
        HttpFixtureServer::Response file;
        file.body = body;
        server.route("/downloads/" + name, file);
        return Json{{"name", toStd(name)}, {"browser_download_url", toStd(server.url("/downloads/" + name).toString())}};
    };
    Json assets = Json::array();
    if (!release.otherAsset.isEmpty()) {
        // Only the entry is added, with no route behind its URL: a client that picks this asset
        // gets the server's 404 instead of an archive.
        assets.push_back(
            Json{{"name", toStd(release.otherAsset)},
                 {"browser_download_url", toStd(server.url(QStringLiteral("/downloads/windows.zip")).toString())}});
    }
    Json asset = serve(release.assetName, release.archive);
    const QByteArray digest = sha256(release.archive);
    if (release.digest == ReleaseDigest::assetField) {
        asset["digest"] = "sha256:" + digest.toStdString();
    } else if (release.digest == ReleaseDigest::wrong) {
        // Well formed but computed over different bytes, so only a comparison with the downloaded
        // archive can reject it.
        asset["digest"] = "sha256:" + sha256("other bytes").toStdString();
    }
    assets.push_back(asset);
    if (release.digest == ReleaseDigest::checksumFile) {
        assets.push_back(serve(release.assetName + ".sha256", digest + "  " + release.assetName.toUtf8() + "\n"));
    } else if (release.digest == ReleaseDigest::bareChecksumFile) {
        assets.push_back(serve(release.assetName + ".sha256", digest + "\n"));
    } else if (release.digest == ReleaseDigest::checksumList) {
        QByteArray list;
        if (!release.otherAsset.isEmpty()) {
            // The other archive's line comes first, so a reader that takes the first digest
            // instead of matching the name ends up with the wrong one.
            list += sha256("other archive") + "  " + release.otherAsset.toUtf8() + "\n";
        }
        list += digest + "  " + release.assetName.toUtf8() + "\n";
        assets.push_back(serve(release.checksumList, list));
    }
    server.route("/github/repos/" + release.repository + "/releases/latest",
                 HttpFixtureServer::json(dumpJson(Json{{"tag_name", toStd(release.tag)}, {"assets", assets}})));
}

QString tunnelClientAssetName(const QString &version, const QString &suffix) {
    // The bundle part comes from EnvironmentSetupService itself, so the name follows the machine
    // the tests run on. Version 0.4.2 gives "tunnel-client-v0.4.2-", then the bundle, then ".zip".
    return "tunnel-client-v" + version + "-" + EnvironmentSetupService::_releaseBundle() + suffix;
}

void publishFakeTunnelClientRelease(HttpFixtureServer &server, const QString &version) {
    FakeRelease release;
    release.repository = QStringLiteral("openai/tunnel-client");
    release.tag = "v" + version;
    // The tag and the asset name must carry the same version; both add the "v" themselves, so the
    // caller passes it without one.
    release.assetName = tunnelClientAssetName(version);
    release.archive = buildArchive(ArchiveFormat::zip, {ArchiveEntry::file(QStringLiteral("tunnel-client"),
                                                                          readAll(FakePeers::executable(
                                                                              QStringLiteral("tunnel-client"))))});
    publishRelease(server, release);
}

} // namespace vendrel::test
