#include "services/tools/environment_setup_service.h"

#include "core/errors.h"
#include "core/http_get.h"
#include "core/json.h"
#include "support/archive_builder.h"
#include "support/clock_driving.h"
#include "support/environment_setup_fixture.h"
#include "support/fake_releases.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

using namespace vendrel;
using namespace std::chrono_literals;

using Service = EnvironmentSetupService;

namespace {

QByteArray sha256(const QByteArray &data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray binaryScript(const QByteArray &version) {
    return "#!/bin/sh\necho 'tunnel-client " + version + "'\n";
}

ino_t inodeOf(const QString &path) {
    struct stat info {};
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_ino;
}

using test::ReleaseDigest;

// The program's HTTP answers as its client reads them: every reply of the
// main thread that an event reaches is remembered (the network thread hands
// a reply its head in one), and it carries its status once it has read the
// head.
class ReadHeads final : public QObject {
public:
    ReadHeads() { QCoreApplication::instance()->installEventFilter(this); }
    ~ReadHeads() override { QCoreApplication::instance()->removeEventFilter(this); }

    // Whether the client has read the head of an answer to the path.
    bool readFor(const QString &path) const {
        return std::any_of(_replies.cbegin(), _replies.cend(), [&](const QPointer<QNetworkReply> &reply) {
            return reply && reply->url().path() == path &&
                   reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 0;
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *) override {
        if (auto *reply = qobject_cast<QNetworkReply *>(watched); reply != nullptr && !_replies.contains(reply)) {
            _replies.append(reply);
        }
        return false;
    }

private:
    QList<QPointer<QNetworkReply>> _replies;
};

class TunnelClientInstallTest : public test::EnvironmentSetupFixture {
protected:
    static QString assetName(const QString &suffix = ".zip", const QString &version = "0.4.2") {
        return test::tunnelClientAssetName(version, suffix);
    }

    // Publishes a release whose one asset for this machine is archive,
    // listed after one for another machine.
    void publish(const QByteArray &archive, ReleaseDigest digest = ReleaseDigest::assetField,
                 const QString &name = assetName(), const QString &tag = "v0.4.2") {
        test::FakeRelease release;
        release.repository = "openai/tunnel-client";
        release.tag = tag;
        release.assetName = name;
        release.archive = archive;
        release.digest = digest;
        release.otherAsset = "tunnel-client-v0.4.2-windows-amd64.zip";
        release.checksumList = "tunnel-client_0.4.2_checksums.txt";
        test::publishRelease(server, release);
    }

    static QString releasePath() { return "/github/repos/openai/tunnel-client/releases/latest"; }

    static QByteArray goodZip(const QByteArray &version = "0.4.2") {
        return test::buildArchive(test::ArchiveFormat::zip,
                                  {test::ArchiveEntry::file("README.md", "read me", 0644),
                                   test::ArchiveEntry::file("tunnel-client", binaryScript(version))});
    }

    BeforeReplace countingBeforeReplace() {
        return [this]() -> QCoro::Task<void> {
            ++beforeReplaceCalls;
            co_return;
        };
    }

    QString install(BeforeReplace beforeReplace) {
        return test::runTask(service->installOrUpdateTunnelClient(std::move(beforeReplace)));
    }

    QString installFailure(BeforeReplace beforeReplace) {
        try {
            install(std::move(beforeReplace));
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return "no failure";
    }

    // A service that refuses archives above these sizes (0: the default).
    void limitArchives(qint64 downloadBytes, qint64 extractedBytes) {
        EnvironmentSetupOptions limited = options();
        limited.maximumArchiveBytes = downloadBytes;
        limited.maximumExtractedBytes = extractedBytes;
        service = std::make_unique<Service>(credentials, AppPaths::current(), limited);
    }

    bool workAreasLeft() const {
        return !QDir(temporaryFolder())
                    .entryList({"mcp-tunnel-client-*"}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty();
    }

    std::unique_ptr<Service> service = makeService();
    int beforeReplaceCalls = 0;
};

} // namespace

TEST_F(TunnelClientInstallTest, InstallsAVerifiedReleaseOnAFreshMachine) {
    // The release carries the fake tunnel-client, which answers --version.
    const QByteArray program = test::readAll(test::FakePeers::executable("tunnel-client"));
    publish(test::buildArchive(test::ArchiveFormat::zip, {test::ArchiveEntry::file("README.md", "read me", 0644),
                                                          test::ArchiveEntry::file("tunnel-client", program)}));
    const QString target = dataBin() + "/tunnel-client";
    EXPECT_FALSE(test::runTask(service->resolver().resolveTunnelClient()));

    const QString message = install(countingBeforeReplace());

    EXPECT_EQ(message, "Installed tunnel-client 0.4.2: " + target);
    EXPECT_EQ(beforeReplaceCalls, 1);
    EXPECT_EQ(test::readAll(target), program);
    EXPECT_TRUE(QFileInfo(target).isExecutable());
    EXPECT_FALSE(workAreasLeft());
    EXPECT_EQ(QDir(dataBin()).entryList(QDir::Files | QDir::Hidden), QStringList{"tunnel-client"});
    EXPECT_EQ(server.requests().last().header("user-agent"), "Vendrel");
    EXPECT_EQ(server.requestCount("/downloads/windows.zip"), 0);

    // The next scan reports it installed and current.
    const EnvironmentStatus status = test::runTask(service->scan({.checkUpdates = true}));
    EXPECT_TRUE(status.tunnelClient().installed());
    EXPECT_EQ(status.tunnelClient().path(), target);
    EXPECT_EQ(status.tunnelClient().version(), "tunnel-client 0.4.2");
    EXPECT_FALSE(status.tunnelClient().updateAvailable());
    EXPECT_EQ(status.tunnelClient().updateMessage(), "Latest stable: 0.4.2");
    EXPECT_EQ(fakes.calls("tunnel-client").value(0).exe, target);
}

TEST_F(TunnelClientInstallTest, UpdatesAManagedCopyInPlace) {
    // A managed copy under LOCALAPPDATA is overwritten where it is; the
    // binary sits in a sub-folder of a .tar.gz; the digest comes from the
    // asset's own .sha256 file; the download is redirected once.
    const QString managed = localAppDataBin() + "/tunnel-client";
    test::writeScript(managed, "echo 'tunnel-client 0.4.1'");
    const ino_t before = inodeOf(managed);
    const QByteArray archive = test::buildArchive(
        test::ArchiveFormat::tarGz, {test::ArchiveEntry::directory("dist"), test::ArchiveEntry::directory("dist/bin"),
                                     test::ArchiveEntry::file("dist/bin/tunnel-client", binaryScript("0.5.0"))});
    publish(archive, ReleaseDigest::bareChecksumFile, assetName(".tar.gz", "0.5.0"), "v0.5.0");
    test::HttpFixtureServer::Response moved;
    moved.body = archive;
    server.route("/cdn/archive", moved);
    server.redirect("/downloads/" + assetName(".tar.gz", "0.5.0"), serverUrl("/cdn/archive"));

    bool oldCopyStillThere = false;
    const QString message = install([&]() -> QCoro::Task<void> {
        ++beforeReplaceCalls;
        oldCopyStillThere = test::readAll(managed).contains("0.4.1");
        co_return;
    });

    EXPECT_EQ(message, "Installed tunnel-client 0.5.0: " + managed);
    EXPECT_EQ(beforeReplaceCalls, 1);
    EXPECT_TRUE(oldCopyStillThere);
    EXPECT_EQ(test::readAll(managed), binaryScript("0.5.0"));
    EXPECT_NE(inodeOf(managed), before); // renamed over, not written in place
    EXPECT_TRUE(QFileInfo(managed).isExecutable());
    EXPECT_FALSE(QFileInfo::exists(dataBin()));
    EXPECT_EQ(QDir(localAppDataBin()).entryList(QDir::Files | QDir::Hidden), QStringList{"tunnel-client"});
    EXPECT_EQ(server.requestCount("/cdn/archive"), 1);
}

TEST_F(TunnelClientInstallTest, LeavesACopyOfTheUsersOwnAlone) {
    const QString own = pathFolder() + "/tunnel-client";
    test::writeScript(own, "echo 'tunnel-client 0.3.0'");
    publish(goodZip(), ReleaseDigest::checksumList);

    const QString message = install({});

    const QString target = dataBin() + "/tunnel-client";
    EXPECT_EQ(message, "Installed tunnel-client 0.4.2: " + target);
    EXPECT_TRUE(test::readAll(own).contains("0.3.0"));
    EXPECT_EQ(test::runTask(service->resolver().resolveTunnelClient()), target);
}

TEST_F(TunnelClientInstallTest, ATagWithoutAVersion) {
    publish(goodZip(), ReleaseDigest::assetField, assetName(".zip", "0.4.2"), "nightly");
    EXPECT_EQ(install({}), "Installed latest tunnel-client: " + dataBin() + "/tunnel-client");
}

TEST_F(TunnelClientInstallTest, ReplacesARunningExecutable) {
    // A native program that is running cannot be opened for writing
    // ("text file busy"); renaming a new file over it works.
    const QString managed = dataBin() + "/tunnel-client";
    QDir().mkpath(dataBin());
    ASSERT_TRUE(QFile::copy("/bin/sleep", managed));
    QProcess running;
    running.start(managed, {"5"});
    ASSERT_TRUE(running.waitForStarted());
    publish(goodZip());

    EXPECT_EQ(install({}), "Installed tunnel-client 0.4.2: " + managed);
    EXPECT_EQ(test::readAll(managed), binaryScript("0.4.2"));
    running.kill();
    running.waitForFinished();
}

TEST_F(TunnelClientInstallTest, RefusalsChangeNothing) {
    const QString managed = dataBin() + "/tunnel-client";
    const QByteArray old = binaryScript("0.4.1");
    struct Case {
        const char *label;
        std::function<void()> arrange;
        QString expected; // the start of the error text
    };
    const QString bundle = Service::_releaseBundle();
    const auto archiveOf = [](QList<test::ArchiveEntry> entries) {
        return test::buildArchive(test::ArchiveFormat::zip, entries);
    };
    // A release whose asset is to be downloaded from that address.
    const auto releaseWithAssetAt = [&](const char *address) {
        const Json asset{{"name", toStd(assetName())},
                         {"browser_download_url", address},
                         {"digest", "sha256:" + sha256("x").toStdString()}};
        serveJson(releasePath(), dumpJson(Json{{"assets", Json::array({asset})}}));
    };
    const Case cases[] = {
        {"wrong digest", [&] { publish(goodZip(), ReleaseDigest::wrong); },
         "Bad state: The downloaded " + assetName() +
             " does not match the SHA-256 digest that its release publishes, so it was not installed."},
        {"no digest", [&] { publish(goodZip(), ReleaseDigest::none); },
         "Bad state: The tunnel-client release publishes no SHA-256 digest for " + assetName() +
             ", so it was not installed."},
        {"no executable",
         [&] { publish(archiveOf({test::ArchiveEntry::file("tunnel-client.exe", "MZ"),
                                  test::ArchiveEntry::file("tunnel-client-helper", "x")})); },
         "Bad state: Downloaded tunnel-client archive did not contain the expected executable."},
        {"executable is a link",
         [&] { publish(archiveOf({test::ArchiveEntry::symlink("tunnel-client", "/bin/sh")})); },
         "Bad state: Downloaded tunnel-client archive did not contain the expected executable."},
        {"executable is a hard link",
         [&] {
             publish(test::buildArchive(test::ArchiveFormat::tarGz,
                                        {test::ArchiveEntry::file("data", binaryScript("9.9.9")),
                                         test::ArchiveEntry::hardlink("tunnel-client", "data")}),
                     ReleaseDigest::assetField, assetName(".tar.gz"));
         },
         "Bad state: Downloaded tunnel-client archive did not contain the expected executable."},
        {"zip-slip entry",
         [&] { publish(archiveOf({test::ArchiveEntry::file("../../escaped", "x"),
                                  test::ArchiveEntry::file("tunnel-client", binaryScript("9.9.9"))})); },
         "Bad state: Could not extract tunnel-client release: the entry ../../escaped would land outside its folder."},
        {"absolute entry",
         [&] { publish(archiveOf({test::ArchiveEntry::file(temporaryFolder() + "/absolute", "x"),
                                  test::ArchiveEntry::file("tunnel-client", binaryScript("9.9.9"))})); },
         "Bad state: Could not extract tunnel-client release: the entry "},
        {"not an archive", [&] { publish("these bytes are no archive"); },
         "Bad state: Could not extract tunnel-client release: "},
        {"download forbidden",
         [&] {
             publish(goodZip());
             serveJson("/downloads/" + assetName(), "denied", 403);
         },
         "HTTP 403 while downloading tunnel-client"},
        {"release forbidden", [&] { serveJson(releasePath(), "{}", 403); }, "HTTP 403 while checking 127.0.0.1"},
        {"release is a list", [&] { serveJson(releasePath(), "[]"); }, "Unexpected update metadata response."},
        {"release nested 100,000 deep",
         [&] { serveJson(releasePath(), "{\"tag_name\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"); },
         "Invalid JSON at byte 268: nested deeper than 256 levels."},
        {"asset names that are no text",
         [&] {
             serveJson(releasePath(), R"({"tag_name": ["v1.0.0"], "assets": [{"name": {"n": 1}}, {"name": [1]}]})");
         },
         "Bad state: No tunnel-client release asset matches the primary " + bundle +
             " bundle. Use Install / Replace to select a binary manually."},
        {"no assets", [&] { serveJson(releasePath(), R"({"tag_name": "v1.0.0", "assets": {}})"); },
         "Bad state: The tunnel-client release does not contain downloadable assets."},
        {"no asset for this machine",
         [&] {
             serveJson(releasePath(),
                         R"({"tag_name": "v1.0.0", "assets": [{"name": "tunnel-client-v1.0.0-darwin-arm64.zip"}]})");
         },
         "Bad state: No tunnel-client release asset matches the primary " + bundle +
             " bundle. Use Install / Replace to select a binary manually."},
        {"no download address",
         [&] {
             serveJson(releasePath(), dumpJson(Json{{"assets", Json::array({Json{{"name", toStd(assetName())},
                                                                                   {"browser_download_url", " "}}})}}));
         },
         "Bad state: The tunnel-client release asset has no download URL."},
        {"plain http download", [&] { releaseWithAssetAt("http://example.invalid/a"); },
         "Refused to fetch http://example.invalid/a: only HTTPS addresses are allowed."},
        // The user name and password never reach the message.
        {"download address with a user name", [&] { releaseWithAssetAt("https://user@example.invalid/a"); },
         "Refused to fetch https://example.invalid/a: addresses with a user name or password are not allowed."},
        {"download address with a user name and password",
         [&] { releaseWithAssetAt("https://user:pw1@example.invalid/a"); },
         "Refused to fetch https://example.invalid/a: addresses with a user name or password are not allowed."},
        {"redirect to plain http",
         [&] {
             publish(goodZip());
             server.redirect("/downloads/" + assetName(), "http://example.invalid/tunnel-client.zip");
         },
         "Refused to follow a redirect to http://example.invalid/tunnel-client.zip"},
        {"redirect to an address with a user name",
         [&] {
             publish(goodZip());
             server.redirect("/downloads/" + assetName(), "https://user@example.invalid/tunnel-client.zip");
         },
         "Refused to follow a redirect to https://example.invalid/tunnel-client.zip: addresses with a user name or "
         "password are not allowed."},
        {"download larger than allowed",
         [&] {
             const QByteArray archive = goodZip();
             publish(archive);
             limitArchives(archive.size() - 1, 0);
         },
         "The answer of 127.0.0.1 is larger than "},
        {"download larger than allowed, without a length",
         [&] {
             const QByteArray archive = goodZip();
             publish(archive);
             test::HttpFixtureServer::Response unframed;
             unframed.body = archive;
             unframed.withoutLength = true;
             server.route("/downloads/" + assetName(), unframed);
             limitArchives(archive.size() - 1, 0);
         },
         "The answer of 127.0.0.1 is larger than "},
        {"unpacks to more than allowed",
         [&] {
             // Three entries, each below the limit, that are above it together.
             const QByteArray zeros(8 * 1024, '\0');
             publish(archiveOf({test::ArchiveEntry::file("a", zeros), test::ArchiveEntry::file("b", zeros),
                                test::ArchiveEntry::file("tunnel-client", zeros + binaryScript("9.9.9"))}));
             limitArchives(0, 20 * 1024);
         },
         "Bad state: Could not extract tunnel-client release: it unpacks to more than 20 KiB."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        service = makeService();
        test::writeScript(managed, "echo 'tunnel-client 0.4.1'");
        test::writeAll(managed, old);
        c.arrange();
        beforeReplaceCalls = 0;
        const QString failure = installFailure(countingBeforeReplace());
        EXPECT_TRUE(failure.startsWith(c.expected)) << failure.toStdString();
        EXPECT_EQ(beforeReplaceCalls, 0);
        EXPECT_EQ(test::readAll(managed), old);
        EXPECT_EQ(QDir(dataBin()).entryList(QDir::Files | QDir::Hidden), QStringList{"tunnel-client"});
        EXPECT_FALSE(workAreasLeft());
        EXPECT_FALSE(QFileInfo::exists(temporaryFolder() + "/escaped"));
    }
}

TEST_F(TunnelClientInstallTest, TheDefaultDownloadCapIsTheOneTheReadmeGives) {
    // An archive announced one byte above the cap is refused by its length,
    // before anything is written, in the figure that the README gives.
    const QString cap = byteSizeText(kMaximumArchiveBytes);
    EXPECT_EQ(cap, "512 MiB");
    publish(goodZip());
    test::HttpFixtureServer::Response announced;
    announced.headers = {{"Content-Length", QByteArray::number(kMaximumArchiveBytes + 1)}};
    announced.withoutLength = true;
    announced.body = "PK";
    server.route("/downloads/" + assetName(), announced);
    EXPECT_EQ(installFailure({}), "The answer of 127.0.0.1 is larger than " + cap + ", so it was not accepted.");
    EXPECT_FALSE(workAreasLeft());
    const QString readme = QString::fromUtf8(test::readAll(test::sourceDirectory() + "/README.md")).simplified();
    EXPECT_TRUE(readme.contains("Downloads are HTTPS only, at most " + cap));
}

TEST_F(TunnelClientInstallTest, LinksInTheArchiveAreNeverFollowed) {
    // A link to a folder outside, then a file "through" it: the link is not
    // made, so the file lands in a real folder inside the extraction area.
    const QString outside = at("outside");
    QDir().mkpath(outside);
    publish(test::buildArchive(test::ArchiveFormat::tarGz,
                               {test::ArchiveEntry::symlink("dist", outside),
                                test::ArchiveEntry::file("dist/tunnel-client", binaryScript("0.4.2")),
                                test::ArchiveEntry::symlink("dist/escape", outside),
                                test::ArchiveEntry::file("dist/escape/planted", "x")}),
            ReleaseDigest::assetField, assetName(".tar.gz"));

    bool plantedWhileExtracted = true;
    const QString message = install([&]() -> QCoro::Task<void> {
        plantedWhileExtracted = !QDir(outside).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        co_return;
    });

    EXPECT_EQ(message, "Installed tunnel-client 0.4.2: " + dataBin() + "/tunnel-client");
    EXPECT_EQ(test::readAll(dataBin() + "/tunnel-client"), binaryScript("0.4.2"));
    EXPECT_FALSE(plantedWhileExtracted);
    EXPECT_TRUE(QDir(outside).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

TEST_F(TunnelClientInstallTest, AStalledDownloadTimesOutOnTheClock) {
    const QString managed = dataBin() + "/tunnel-client";
    test::writeScript(managed, "echo 'tunnel-client 0.4.1'");
    const QByteArray old = test::readAll(managed);
    publish(goodZip());
    test::HttpFixtureServer::Response stalled;
    stalled.body = goodZip();
    stalled.stallAfterHead = true;
    server.route("/downloads/" + assetName(), stalled);

    // The clock moves once the client has read the head: before that the
    // head's own 10 s would end the wait.
    const ReadHeads heads;
    auto installation = service->installOrUpdateTunnelClient(countingBeforeReplace());
    ASSERT_TRUE(test::waitUntil([&] { return heads.readFor("/downloads/" + assetName()); }));
    EXPECT_EQ(server.requestCount("/downloads/" + assetName()), 1);
    EXPECT_TRUE(test::unfinishedJustBefore(*clock, 180s, [&] { return installation.isReady(); }));
    try {
        test::runTask(std::move(installation));
        FAIL() << "no time-out";
    } catch (const TimeoutError &error) {
        EXPECT_EQ(errorText(error), "The answer of 127.0.0.1 did not arrive in full within 180 s.");
    }
    EXPECT_EQ(beforeReplaceCalls, 0);
    EXPECT_EQ(test::readAll(managed), old);
    EXPECT_FALSE(workAreasLeft());
}

TEST_F(TunnelClientInstallTest, AFailingBeforeReplaceCancelsTheReplacement) {
    const QString managed = dataBin() + "/tunnel-client";
    test::writeScript(managed, "echo 'tunnel-client 0.4.1'");
    const QByteArray old = test::readAll(managed);
    publish(goodZip());
    const QString failure = installFailure([this]() -> QCoro::Task<void> {
        ++beforeReplaceCalls;
        throw StateError("Could not stop tunnel alpha.");
        co_return;
    });
    EXPECT_EQ(failure, "Bad state: Could not stop tunnel alpha.");
    EXPECT_EQ(beforeReplaceCalls, 1);
    EXPECT_EQ(test::readAll(managed), old);
    EXPECT_FALSE(workAreasLeft());
}

TEST_F(TunnelClientInstallTest, ManagedInstallFromAChosenFile) {
    for (const QString &bad : {QString(), QString("  "), at("nothing-here"), at("path")}) {
        try {
            test::runTask(service->installManagedTunnelClientFrom(bad));
            FAIL() << bad.toStdString();
        } catch (const StateError &error) {
            EXPECT_EQ(error.text(), "Bad state: Select a valid tunnel-client executable first.");
        }
    }
    EXPECT_FALSE(QFileInfo::exists(dataBin()));

    test::writeAll(at("chosen/tunnel-client-linux"), binaryScript("1.0.0"));
    const QString installed = test::runTask(service->installManagedTunnelClientFrom(at("chosen/tunnel-client-linux")));
    EXPECT_EQ(installed, dataBin() + "/tunnel-client");
    EXPECT_EQ(test::readAll(installed), binaryScript("1.0.0"));
    EXPECT_TRUE(QFileInfo(installed).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(appData.dataRoot() + "/logs"));
    EXPECT_EQ(QDir(dataBin()).entryList(QDir::Files | QDir::Hidden), QStringList{"tunnel-client"});
}

// ------------------------------------------------------------------ removal

namespace {

class TunnelClientRemovalTest : public TunnelClientInstallTest {
protected:
    QString uninstall() { return test::runTask(service->uninstallTunnelClient([this](const QString &s) { steps << s; })); }
    QString uninstallFailure() {
        try {
            uninstall();
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return "no failure";
    }
    // A tunnel-client that records its arguments and ends with the given code.
    void writeRecordingClient(const QString &path, int exitCode) {
        test::writeScript(path, "echo \"$@\" >> '" + at("calls.txt").toUtf8() + "'\nexit " +
                                    QByteArray::number(exitCode));
    }
    QStringList steps;
};

} // namespace

TEST_F(TunnelClientRemovalTest, RemovesTheManagedCopies) {
    const QString bin = dataBin() + "/tunnel-client";
    const QString local = localAppDataBin() + "/tunnel-client";
    writeRecordingClient(bin, 0);
    writeRecordingClient(local, 0);

    const QString message = uninstall();

    EXPECT_EQ(message, "Uninstalled tunnel-client. Profiles, runtime state, and API keys were kept.");
    EXPECT_EQ(steps, (QStringList{"Resolved app/user-managed tunnel-client at " + bin + ".",
                                  "No Codex tunnel plugin was installed.",
                                  "Removed managed tunnel-client binary: " + bin,
                                  "Removed managed tunnel-client binary: " + local,
                                  "Verified that tunnel-client is no longer available to the manager.",
                                  "Profiles, runtime state, and API keys were kept."}));
    EXPECT_FALSE(QFileInfo::exists(bin));
    EXPECT_FALSE(QFileInfo::exists(local));
    EXPECT_FALSE(QFileInfo::exists(at("calls.txt")));

    steps.clear();
    EXPECT_EQ(uninstall(), "tunnel-client is already uninstalled.");
    EXPECT_EQ(steps, QStringList{"tunnel-client was already uninstalled."});
}

TEST_F(TunnelClientRemovalTest, RemovesTheCodexPluginFirst) {
    const QString bin = dataBin() + "/tunnel-client";
    const QString plugin = at("home/.codex/plugins/openai/tunnel-mcp");
    struct Case {
        Json script; // the fake's answer to codex plugin uninstall
        QString step;
        QString note;
        bool pluginRemoved;
    };
    const Case cases[] = {
        {Json::object(), "Codex tunnel plugin removed successfully.", " Codex tunnel plugin was removed first.", true},
        {Json{{"exitCode", 4}, {"skipAction", true}, {"stderr", "plugin is busy\n"}},
         "Codex tunnel plugin uninstall reported an error; continuing with the managed binary removal.",
         " Codex tunnel plugin uninstall reported an error; the tunnel-client binary was still removed.", false},
    };
    for (const Case &c : cases) {
        steps.clear();
        QDir().mkpath(plugin);
        test::placeFake("tunnel-client", bin);
        fakes.script("tunnel-client", "codex-plugin-uninstall", c.script);
        const int callsBefore = fakes.calls("tunnel-client").size();
        EXPECT_EQ(uninstall(),
                  "Uninstalled tunnel-client." + c.note + " Profiles, runtime state, and API keys were kept.");
        ASSERT_EQ(steps.size(), 6);
        EXPECT_EQ(steps[1], "Detected Codex tunnel plugin; removing it before the binary.");
        EXPECT_EQ(steps[2], c.step);
        EXPECT_EQ(steps[3], "Removed managed tunnel-client binary: " + bin);
        const auto calls = fakes.calls("tunnel-client");
        ASSERT_EQ(calls.size(), callsBefore + 1);
        EXPECT_EQ(calls.last().argv, (QStringList{"codex", "plugin", "uninstall"}));
        EXPECT_EQ(calls.last().exe, bin);
        EXPECT_EQ(QFileInfo::exists(plugin), !c.pluginRemoved);
        EXPECT_FALSE(QFileInfo::exists(bin));
    }
}

TEST_F(TunnelClientRemovalTest, AHangingPluginUninstallGivesUpAfterNinetySeconds) {
    const QString bin = dataBin() + "/tunnel-client";
    QDir().mkpath(at("home/.codex/plugins/tunnel-mcp"));
    test::placeFake("tunnel-client", bin);
    fakes.script("tunnel-client", "codex-plugin-uninstall", Json{{"hang", true}});
    auto removal = service->uninstallTunnelClient([this](const QString &s) { steps << s; });
    ASSERT_TRUE(fakes.waitForCall("tunnel-client", [](const test::FakeCall &) { return true; }));
    EXPECT_TRUE(test::unfinishedJustBefore(*clock, 90s, [&] { return removal.isReady(); }));
    const QString message = test::runTask(std::move(removal));
    EXPECT_EQ(message, "Uninstalled tunnel-client. Codex tunnel plugin uninstall could not be completed; the "
                       "tunnel-client binary was still removed. Profiles, runtime state, and API keys were kept.");
    EXPECT_EQ(steps.value(2),
              "Codex tunnel plugin uninstall could not complete; continuing with the managed binary removal.");
    EXPECT_FALSE(QFileInfo::exists(bin));
}

TEST_F(TunnelClientRemovalTest, RefusesACopyOutsideTheManagedFolders) {
    const QString own = pathFolder() + "/tunnel-client";
    const QString home = homeLocalBin() + "/tunnel-client";
    for (const QString &outside : {own, home}) {
        steps.clear();
        writeRecordingClient(outside, 0);
        QDir().mkpath(at("home/.codex/plugins/tunnel-mcp"));
        EXPECT_EQ(uninstallFailure(), "Bad state: tunnel-client was detected at " + outside +
                                          ", which is outside the app/user-managed locations. It was not deleted "
                                          "automatically. Remove that binary using the method that originally "
                                          "installed it.");
        EXPECT_TRUE(steps.isEmpty());
        EXPECT_TRUE(QFileInfo::exists(outside));
        EXPECT_FALSE(QFileInfo::exists(at("calls.txt"))); // not even the plugin uninstall ran
        QFile::remove(outside);
    }
}

TEST_F(TunnelClientRemovalTest, ReportsACopyThatRemains) {
    const QString bin = dataBin() + "/tunnel-client";
    const QString own = pathFolder() + "/tunnel-client";
    writeRecordingClient(bin, 1);
    writeRecordingClient(own, 0);
    QDir().mkpath(at("home/.codex/plugins/tunnel-mcp"));
    EXPECT_EQ(uninstallFailure(),
              "Bad state: Removed the app/user-managed tunnel-client binary, but another installation is still "
              "available at " +
                  own +
                  ". Remove that external copy with its original installation method. Codex tunnel plugin uninstall "
                  "reported an error; the tunnel-client binary was still removed.");
    EXPECT_FALSE(QFileInfo::exists(bin));
    EXPECT_TRUE(QFileInfo::exists(own));
    EXPECT_EQ(steps.last(), "Removed managed tunnel-client binary: " + bin);
}

TEST_F(TunnelClientRemovalTest, TheProgramFolderIsManagedOnlyAsVendrelsInstallation) {
    const QString beside = programFolder() + "/tunnel-client";
    writeRecordingClient(beside, 0);
    EXPECT_FALSE(service->_isSafeTunnelClientRemovalPath(beside));
    // Outside Vendrel's installation the copy beside the program is not ours:
    // it is neither resolved nor removed.
    try {
        uninstall();
    } catch (const std::exception &) {
    }
    EXPECT_TRUE(QFileInfo::exists(beside));

    test::writeAll(programFolder() + "/sq.version", "1.0.0");
    EXPECT_TRUE(service->_isSafeTunnelClientRemovalPath(beside));
    steps.clear();
    EXPECT_EQ(uninstall(), "Uninstalled tunnel-client. Profiles, runtime state, and API keys were kept.");
    EXPECT_FALSE(QFileInfo::exists(beside));

    EXPECT_TRUE(service->_isSafeTunnelClientRemovalPath(appData.dataRoot()));
    EXPECT_TRUE(service->_isSafeTunnelClientRemovalPath(at("local/Vendrel/tunnel-client")));
    EXPECT_FALSE(service->_isSafeTunnelClientRemovalPath(at("local/VendrelOther/tunnel-client")));
    EXPECT_FALSE(service->_isSafeTunnelClientRemovalPath(dataBin() + "/../../home/.local/bin/tunnel-client"));
    EXPECT_FALSE(service->_isSafeTunnelClientRemovalPath(""));
}
