#include "support/fake_releases.h"

#include "core/json.h"
#include "services/tools/environment_setup_service.h"
#include "support/archive_builder.h"
#include "support/fake_peers.h"
#include "support/http_fixture_server.h"
#include "support/test_support.h"

#include <QCryptographicHash>

namespace vendrel::test {

void publishFakeTunnelClientRelease(HttpFixtureServer &server, const QString &version) {
    const QByteArray archive = buildArchive(
        ArchiveFormat::zip,
        {ArchiveEntry::file(QStringLiteral("tunnel-client"), readAll(FakePeers::executable(QStringLiteral("tunnel-client"))))});
    const QString name = "tunnel-client-v" + version + "-" + EnvironmentSetupService::_releaseBundle() + ".zip";
    HttpFixtureServer::Response file;
    file.body = archive;
    server.route(QStringLiteral("/downloads/") + name, file);
    const Json release = {
        {"tag_name", toStd("v" + version)},
        {"assets",
         Json::array({Json{{"name", toStd(name)},
                           {"browser_download_url", toStd(server.url(QStringLiteral("/downloads/") + name).toString())},
                           {"digest", "sha256:" + QCryptographicHash::hash(archive, QCryptographicHash::Sha256)
                                                      .toHex()
                                                      .toStdString()}}})}};
    server.route(QStringLiteral("/github/repos/openai/tunnel-client/releases/latest"),
                 HttpFixtureServer::json(dumpJson(release)));
}

} // namespace vendrel::test
