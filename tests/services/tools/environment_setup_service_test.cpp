#include "services/tools/environment_setup_service.h"

#include "core/errors.h"
#include "core/http_get.h"
#include "core/json.h"
#include "support/clock_driving.h"
#include "support/endless_http_server.h"
#include "support/environment_setup_fixture.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <QDir>
#include <QProcess>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

using Service = EnvironmentSetupService;

TEST(EnvironmentSetupTextTest, UsefulAndFirstLine) {
    EXPECT_EQ(Service::_useful("  out  ", "err", "fallback"), "out");
    EXPECT_EQ(Service::_useful(" \r\n", "  err\n", "fallback"), "err");
    EXPECT_EQ(Service::_useful("", " ", "fallback"), "fallback");

    EXPECT_EQ(Service::_firstLine("  first \r\n\r\nsecond"), "first");
    EXPECT_EQ(Service::_firstLine("\n\nlater"), "");
    EXPECT_EQ(Service::_firstLine("only"), "only");
}

TEST(EnvironmentSetupVersionTest, ExtractsTheFirstVersion) {
    const std::vector<std::pair<QString, QString>> cases{
        {"v0.9.5", "0.9.5"},
        {"uv 0.9.5 (a1b2c3 2025-10-01)", "0.9.5"},
        // One suffix only: build data after a pre-release tag is not kept.
        {"1.4.0-beta.2+7 windows", "1.4.0-beta.2"},
        {"serena 1.2.3+5", "1.2.3+5"},
        {"tunnel-client 10.20.30", "10.20.30"},
        {"nightly", ""},
        {"1.2", ""},
        {"", ""},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(Service::_extractVersion(text), expected) << text.toStdString();
    }
}

TEST(EnvironmentSetupVersionTest, ComparesNumbersThenPreReleases) {
    struct Case {
        const char *installed;
        const char *latest;
        bool older;
    };
    const Case cases[] = {
        {"uv 0.9.5 (a1b2c3 2025-10-01)", "0.9.7", true},
        {"0.10.0", "0.9.7", false}, // numbers, not text
        {"0.9.7", "0.10.0", true},
        {"1.2.3", "1.2.3", false},
        {"2.0.0", "1.9.9", false},
        {"1.2.3-rc.1", "1.2.3", true},
        {"1.2.3", "1.2.3-rc.1", false},
        {"1.2.3-a", "1.2.3-b", false},
        {"1.2.3+5", "1.2.3", false},
        {"1.2.3-rc.1+5", "1.2.3+6", true},
        {"Detected", "1.0.0", false},
        {"1.0.0", "", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Service::_isVersionOlder(c.installed, c.latest), c.older) << c.installed << " vs " << c.latest;
    }
}

TEST(EnvironmentSetupPathTest, NormalFormsOnBothPlatforms) {
    // Windows form: lower-cased, trailing separators dropped, even a drive's.
    EXPECT_EQ(Service::normalizedPathText("C:\\Tools\\UV\\", true), "c:\\tools\\uv");
    EXPECT_EQ(Service::normalizedPathText("C:\\", true), "c:");
    EXPECT_EQ(Service::normalizedPathText("C:\\Users\\A\\AppData\\Local\\Vendrel\\", true),
              "c:\\users\\a\\appdata\\local\\vendrel");
    // Here: case kept (file names differ by case), ".." folded away.
    EXPECT_EQ(Service::normalizedPathText("/Home/A/bin/", false), "/Home/A/bin");
    EXPECT_EQ(Service::normalizedPathText("/", false), "/");
    EXPECT_EQ(Service::normalizedPathText("/data/bin/../../etc", false), "/etc");
    EXPECT_EQ(Service::_normalizedPath("relative/x/"), QDir::currentPath() + "/relative/x");

    EXPECT_TRUE(Service::isSameOrWithin("/data/root", "/data/root/"));
    EXPECT_TRUE(Service::isSameOrWithin("/data/root/bin/tunnel-client", "/data/root"));
    EXPECT_FALSE(Service::isSameOrWithin("/data/rootless/tunnel-client", "/data/root"));
    EXPECT_FALSE(Service::isSameOrWithin("/data/root/../other/tunnel-client", "/data/root"));
}

TEST(EnvironmentSetupPathTest, UvToolLauncherRootsMustBeFollowedByASeparator) {
    QTemporaryDir dir;
    test::ScopedEnvironment home("HOME", dir.filePath("me"));
    test::ScopedEnvironment toolBin("UV_TOOL_BIN_DIR", dir.filePath("tools/bin/"));
    EXPECT_TRUE(Service::_isSafeUvToolLauncherPath(dir.filePath("me/.local/bin/serena")));
    EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(dir.filePath("me/.local/binaries/serena")));
    EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(dir.filePath("me/.local/bin")));
    EXPECT_TRUE(Service::_isSafeUvToolLauncherPath(dir.filePath("tools/bin/serena")));
    EXPECT_FALSE(Service::_isSafeUvToolLauncherPath(dir.filePath("elsewhere/serena")));

    test::ScopedEnvironment blankHome("HOME", "  ");
    test::ScopedEnvironment noProfile = test::ScopedEnvironment::unset("USERPROFILE");
    test::ScopedEnvironment noToolBin = test::ScopedEnvironment::unset("UV_TOOL_BIN_DIR");
    EXPECT_FALSE(Service::_isSafeUvToolLauncherPath("/.local/bin/serena"));
}

TEST(EnvironmentSetupPathTest, OnlyVendrelsOwnInstallationFolderCounts) {
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("app/current"));
    QDir().mkpath(dir.filePath("plain"));
    EXPECT_FALSE(Service::isVendrelInstallationFolder(dir.filePath("app/current")));
    test::writeAll(dir.filePath("app/sq.version"), "1.0.0");
    EXPECT_TRUE(Service::isVendrelInstallationFolder(dir.filePath("app/current"))); // marker one level up
    EXPECT_TRUE(Service::isVendrelInstallationFolder(dir.filePath("app")));         // marker beside it
    EXPECT_FALSE(Service::isVendrelInstallationFolder(dir.filePath("plain")));
    for (const char *system : {"/usr/bin", "/usr/local/bin", "/bin", "/usr/bin/"}) {
        EXPECT_FALSE(Service::isVendrelInstallationFolder(system)) << system;
    }
    EXPECT_FALSE(Service::isVendrelInstallationFolder(""));
}

TEST(EnvironmentSetupReleaseTest, ArchitectureFromTheCpuOrTheWindowsVariables) {
    EXPECT_EQ(Service::releaseArchitectureForCpu("x86_64"), "amd64");
    EXPECT_EQ(Service::releaseArchitectureForCpu("arm64"), "arm64");
    EXPECT_EQ(Service::releaseArchitectureForCpu("aarch64"), "arm64");
    EXPECT_EQ(Service::releaseArchitectureForCpu("i386"), "amd64");
    // An x64 process on an Arm machine, a 32-bit x86 machine, a plain x64 one.
    EXPECT_EQ(Service::releaseArchitectureForProcessorVariables("ARM64", "AMD64"), "arm64");
    EXPECT_EQ(Service::releaseArchitectureForProcessorVariables("", "x86"), "amd64");
    EXPECT_EQ(Service::releaseArchitectureForProcessorVariables("", "AMD64"), "amd64");
    EXPECT_TRUE(Service::_releaseBundle().startsWith("linux-"));
}

TEST(EnvironmentSetupReleaseTest, PicksTheFirstAssetOfTheBundle) {
    const Json assets = parseJson(QByteArray(R"([
        "not an object",
        {"name": "Tunnel-Client-Runtime-V0.4.2-Linux-AMD64.zip", "browser_download_url": "https://x/runtime"},
        {"name": "Tunnel-Client-V0.4.2-Linux-ARM64.zip", "browser_download_url": "https://x/arm"},
        {"name": "Tunnel-Client-V0.4.2-Linux-AMD64.ZIP", "browser_download_url": " https://x/amd ",
         "digest": "sha256:ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789"},
        {"name": "tunnel-client-v0.4.2-linux-amd64.tar.gz", "browser_download_url": "https://x/second"},
        {"name": "tunnel-client-v0.4.2-linux-arm64.tar.gz", "browser_download_url": "https://x/armtar",
         "digest": "sha512:00"}
    ])"));
    const auto amd = Service::selectTunnelClientAsset(assets, "linux-amd64");
    ASSERT_TRUE(amd);
    EXPECT_EQ(amd->name, "Tunnel-Client-V0.4.2-Linux-AMD64.ZIP");
    EXPECT_EQ(amd->downloadUrl, "https://x/amd");
    EXPECT_EQ(amd->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");

    const auto arm = Service::selectTunnelClientAsset(assets, "linux-arm64");
    ASSERT_TRUE(arm);
    EXPECT_EQ(arm->downloadUrl, "https://x/arm");
    EXPECT_EQ(arm->sha256, ""); // no digest of its own

    EXPECT_FALSE(Service::selectTunnelClientAsset(assets, "windows-amd64"));
    EXPECT_FALSE(Service::selectTunnelClientAsset(Json::object(), "linux-amd64"));
}

TEST(EnvironmentSetupReleaseTest, ReadsDigestsFromChecksumTexts) {
    const QString digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const QByteArray list = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff  other.zip\n" +
                            digest.toUpper().toUtf8() + " *dist/tunnel-client-v1.0.0-linux-amd64.zip\r\n";
    EXPECT_EQ(Service::digestFromChecksumText(list, "tunnel-client-v1.0.0-linux-amd64.zip", false), digest);
    EXPECT_EQ(Service::digestFromChecksumText(list, "missing.zip", false), "");
    EXPECT_EQ(Service::digestFromChecksumText(digest.toUtf8() + "\n", "a.zip", true), digest);
    EXPECT_EQ(Service::digestFromChecksumText(digest.toUtf8() + "\n", "a.zip", false), "");
    EXPECT_EQ(Service::digestFromChecksumText("abc  a.zip\n", "a.zip", true), "");
}

// ------------------------------------------------------------------ probes

namespace {

class ProbeTest : public test::EnvironmentSetupFixture {};

} // namespace

TEST_F(ProbeTest, ProbeOutcomes) {
    const QString repair = "Serena is not runnable. Its uv-managed Python environment may be incomplete. Use "
                           "Update Serena to stage a safe repair.";
    struct Case {
        const char *name;
        const char *role;
        const char *file; // relative to the temporary folder
        Json script;      // the fake's answer to --version
        bool installed;
        QString version;
        QString message;
    };
    const Case cases[] = {
        {"uv", "uv", "path/uv", {{"stdout", "uv 0.9.5 (a1b2c3 2025-10-01)\n"}}, true,
         "uv 0.9.5 (a1b2c3 2025-10-01)", "Ready"},
        {"uv", "uv", "path/uv", {{"stdout", ""}}, true, "Detected", "Ready"},
        {"uv", "uv", "path/uv", {{"stdout", ""}, {"exitCode", 1}}, false, "Detected", "Probe failed"},
        {"uv", "uv", "path/uv", {{"stdout", ""}, {"stderr", "first\nsecond\n"}, {"exitCode", 2}}, false, "first",
         "first\nsecond"},
        {"tunnel-client", "tunnel-client", "path/tunnel-client", {{"stdout", "out\n"}, {"stderr", "err\n"}}, true,
         "out", "Ready"},
        {"tunnel-client", "tunnel-client", "path/tunnel-client", {{"stdout", " 1.0.0 \r\n\r\nmore"}}, true, "1.0.0",
         "Ready"},
        {"tunnel-client", "tunnel-client", "path/tunnel-client", {{"crashAfterMs", 0}}, false, "Detected",
         "Probe failed"},
        {"Serena", "serena", "home/.local/bin/serena", {{"stdout", "broken"}, {"exitCode", 3}}, false, "Not detected",
         repair},
        {"Serena", "serena", "path/serena", {{"stdout", "broken"}, {"exitCode", 3}}, false, "broken", "broken"},
    };
    auto service = makeService();
    for (const Case &c : cases) {
        SCOPED_TRACE(dumpJson(c.script).toStdString());
        test::placeFake(c.role, at(c.file));
        fakes.script(c.role, "version", c.script);
        const ToolStatus status = test::runTask(service->_probe(c.name, at(c.file)));
        EXPECT_EQ(status.name(), c.name);
        EXPECT_EQ(status.installed(), c.installed);
        EXPECT_EQ(status.path(), at(c.file));
        EXPECT_EQ(status.version(), c.version);
        EXPECT_EQ(status.message(), c.message);
        EXPECT_EQ(status.latestVersion(), "");
        EXPECT_FALSE(status.updateAvailable());
        EXPECT_EQ(status.updateMessage(), "");
        QFile::remove(at(c.file));
    }
    const auto calls = fakes.calls();
    ASSERT_FALSE(calls.isEmpty());
    for (const test::FakeCall &call : calls) {
        EXPECT_EQ(call.argv, QStringList{"--version"});
    }
}

TEST_F(ProbeTest, MissingAndUnstartableTools) {
    auto service = makeService();
    QDir().mkpath(at("path/folder-not-file"));
    for (const std::optional<QString> &missing :
         {std::optional<QString>(), std::optional<QString>("  "), std::optional<QString>(at("path/none")),
          std::optional<QString>(at("path/folder-not-file"))}) {
        const ToolStatus status = test::runTask(service->_probe("uv", missing));
        EXPECT_FALSE(status.installed());
        EXPECT_EQ(status.path(), "");
        EXPECT_EQ(status.version(), "Not detected");
        EXPECT_EQ(status.message(), "Not installed or not found on PATH.");
    }

    // A file that cannot be started: its error text, or the repair text for
    // a Serena launcher in uv's tool folder.
    test::writeAll(at("path/uv"), "not a program");
    const ToolStatus uv = test::runTask(service->_probe("uv", at("path/uv")));
    EXPECT_FALSE(uv.installed());
    EXPECT_EQ(uv.version(), "Not detected");
    EXPECT_TRUE(uv.message().startsWith("Failed to start uv")) << uv.message().toStdString();

    test::writeAll(at("home/.local/bin/serena"), "not a program");
    const ToolStatus serena = test::runTask(service->_probe("Serena", at("home/.local/bin/serena")));
    EXPECT_TRUE(serena.message().startsWith("Serena is not runnable.")) << serena.message().toStdString();
}

TEST_F(ProbeTest, HangingProbesCostTwelveSecondsTogether) {
    // Two tools that never answer, probed side by side: the scan ends when
    // their shared 12 s time-out passes, not after 24 s.
    test::placeFake("uv", at("path/uv"));
    test::placeFake("tunnel-client", at("path/tunnel-client"));
    fakes.script("uv", "version", Json{{"hang", true}});
    fakes.script("tunnel-client", "version", Json{{"hang", true}});
    auto service = makeService();
    auto scan = service->scan();
    EXPECT_TRUE(test::unfinishedJustBefore(*clock, 12s, [&] { return scan.isReady(); }));
    const EnvironmentStatus status = test::runTask(std::move(scan));
    EXPECT_EQ(clock->monotonicMs(), 12000);
    for (const ToolStatus &tool : {status.uv(), status.tunnelClient()}) {
        EXPECT_FALSE(tool.installed());
        EXPECT_EQ(tool.version(), "Not detected");
        EXPECT_TRUE(tool.message().contains("did not finish within 12 s")) << tool.message().toStdString();
    }
    EXPECT_EQ(status.serena().message(), "Not installed or not found on PATH.");
}

// ------------------------------------------------------- release documents

namespace {

class ReleaseLookupTest : public test::EnvironmentSetupFixture {
protected:
    void publish(const char *uvTag, const char *serenaVersion, const char *tunnelTag) {
        serveJson("/github/repos/astral-sh/uv/releases/latest",
                    QByteArray("{\"tag_name\": \"") + uvTag + "\"}");
        serveJson("/pypi-host/pypi/serena-agent/json",
                    QByteArray("{\"info\": {\"version\": \"") + serenaVersion + "\"}}");
        serveJson("/github/repos/openai/tunnel-client/releases/latest",
                    QByteArray("{\"tag_name\": \"") + tunnelTag + "\", \"assets\": []}");
    }
    void installTools(const std::string &uvVersion, const std::string &serenaVersion,
                      const std::string &tunnelVersion) {
        test::placeFake("uv", at("path/uv"));
        // Serena counts as installed only with uv's environment of it; its
        // launcher is then put back as the fake the scripts drive.
        QProcess uv;
        uv.start(at("path/uv"), {"tool", "install", "-p", "3.13", "serena-agent"});
        ASSERT_TRUE(uv.waitForFinished(10000));
        ASSERT_EQ(uv.exitCode(), 0) << uv.readAllStandardError().toStdString();
        QFile::remove(at("home/.local/bin/serena"));
        test::placeFake("serena", at("home/.local/bin/serena"));
        test::placeFake("tunnel-client", at("path/tunnel-client"));
        fakes.script("uv", "version", Json{{"stdout", "uv " + uvVersion + "\n"}});
        fakes.script("serena", "version", Json{{"stdout", serenaVersion + "\n"}});
        fakes.script("tunnel-client", "version", Json{{"stdout", "tunnel-client " + tunnelVersion + "\n"}});
    }
};

} // namespace

TEST_F(ReleaseLookupTest, LatestVersionsAndTheirHeaders) {
    publish(" v0.9.7 ", "0.4.1", "v0.4.2");
    serveJson("/pypi-host/pypi/other/json", "{}");
    auto service = makeService();
    EXPECT_EQ(test::runTask(service->_latestGithubRelease("astral-sh", "uv")), "v0.9.7");
    EXPECT_EQ(test::runTask(service->_latestPypiVersion()), "0.4.1");
    const auto &request = server.requests().first();
    EXPECT_EQ(request.path, "/github/repos/astral-sh/uv/releases/latest");
    EXPECT_EQ(request.header("user-agent"), "Vendrel");
    EXPECT_EQ(request.header("accept"), "application/json");
    int userAgentAt = -1;
    int acceptAt = -1;
    for (int i = 0; i < request.headersInOrder.size(); ++i) {
        userAgentAt = request.headersInOrder[i].first == "user-agent" ? i : userAgentAt;
        acceptAt = request.headersInOrder[i].first == "accept" ? i : acceptAt;
    }
    EXPECT_LT(userAgentAt, acceptAt);

    // Missing or odd members read as "".
    serveJson("/github/repos/openai/tunnel-client/releases/latest", "{\"name\": \"x\"}");
    EXPECT_EQ(test::runTask(service->_latestGithubRelease("openai", "tunnel-client")), "");
    serveJson("/pypi-host/pypi/serena-agent/json", "{\"info\": [1]}");
    EXPECT_EQ(test::runTask(service->_latestPypiVersion()), "");
    serveJson("/pypi-host/pypi/serena-agent/json", "{\"info\": {\"name\": \"serena-agent\"}}");
    EXPECT_EQ(test::runTask(service->_latestPypiVersion()), "");
    serveJson("/github/repos/openai/tunnel-client/releases/latest", "{\"tag_name\": {\"v\": \"1.0.0\"}}");
    EXPECT_EQ(test::runTask(service->_latestGithubRelease("openai", "tunnel-client")), "");
    serveJson("/pypi-host/pypi/serena-agent/json", "{\"info\": {\"version\": [\"0.4.1\"]}}");
    EXPECT_EQ(test::runTask(service->_latestPypiVersion()), "");
}

TEST_F(ReleaseLookupTest, DocumentFailures) {
    auto service = makeService();
    const QUrl address = server.url("/doc");
    const auto failure = [&]() -> QString {
        try {
            test::runTask(service->_getJson(address));
        } catch (const std::exception &error) {
            return errorText(error);
        }
        return "no failure";
    };
    serveJson("/doc", "[1, 2]");
    EXPECT_EQ(failure(), "Unexpected update metadata response.");
    serveJson("/doc", "{broken");
    EXPECT_NE(failure(), "no failure");
    serveJson("/doc", "{\"tag_name\":" + QByteArray(100000, '[') + "\"1.0.0\"" + QByteArray(100000, ']') + "}");
    EXPECT_EQ(failure(), "Invalid JSON at byte 268: nested deeper than 256 levels.");
    serveJson("/doc", "\xff\xfe{}");
    EXPECT_EQ(failure(), "The update metadata is not valid UTF-8.");
    serveJson("/doc", "{}", 403);
    EXPECT_EQ(failure(), "HTTP 403 while checking 127.0.0.1");
    try {
        test::runTask(service->_getJson(address));
    } catch (const HttpStatusError &error) {
        EXPECT_EQ(error.status(), 403);
        EXPECT_EQ(error.url(), address);
    }
    server.redirect("/doc", "http://example.invalid/doc");
    EXPECT_EQ(failure(), "Refused to follow a redirect to http://example.invalid/doc: only HTTPS addresses are allowed.");
    server.redirect("/doc", "/moved");
    serveJson("/moved", "{\"tag_name\": \"1.0.0\"}");
    EXPECT_EQ(failure(), "no failure");
}

TEST_F(ReleaseLookupTest, AReleaseDocumentPastItsBoundIsRefusedAnnouncedOrNot) {
    auto service = makeService();
    const QUrl address = server.url("/doc");
    // A document of exactly `size` bytes.
    const auto document = [](qint64 size) {
        const QByteArray head = "{\"tag_name\": \"v1.2.3\", \"pad\": \"";
        return head + QByteArray(size - head.size() - 2, 'x') + "\"}";
    };
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced);
        test::HttpFixtureServer::Response full = test::HttpFixtureServer::json(document(kMaximumReleaseDocumentBytes));
        full.withoutLength = !announced;
        server.route("/doc", full);
        EXPECT_EQ(jsonMemberText(test::runTask(service->_getJson(address)), "tag_name"), "v1.2.3");

        test::HttpFixtureServer::Response over = test::HttpFixtureServer::json(document(kMaximumReleaseDocumentBytes + 1));
        over.withoutLength = !announced;
        server.route("/doc", over);
        try {
            test::runTask(service->_getJson(address));
            ADD_FAILURE() << "accepted";
        } catch (const NetworkError &error) {
            EXPECT_STREQ(error.what(), "The answer of 127.0.0.1 is larger than 4 MiB, so it was not accepted.");
        }
    }
}

TEST_F(ReleaseLookupTest, AnEndlessReleaseDocumentIsCutAtItsBoundAndTheUserToldWhy) {
    // Chunked without end while the event loop is busy: the lookup takes in
    // little meanwhile, stops at the bound and the tool card says why.
    test::EndlessHttpServer endless({200, test::EndlessHttpServer::Framing::chunked});
    EnvironmentSetupOptions endlessOptions = options();
    endlessOptions.gitHubApiUrl = endless.url(QString()).toString();
    EnvironmentSetupService service(credentials, AppPaths::current(), endlessOptions);
    ToolStatusData data;
    data.name = "uv";
    data.installed = true;
    data.version = "0.9.5";
    std::optional<ToolStatus> status;
    const auto lookUp = [](EnvironmentSetupService &setup, ToolStatus probed,
                           std::optional<ToolStatus> &result) -> QCoro::Task<void> {
        result = co_await setup._withUpdateInfo("uv", std::move(probed));
    };
    const std::exception_ptr error = test::failureWithLoopHeld(lookUp(service, ToolStatus(data), status), endless,
                                                               kMaximumReleaseDocumentBytes + 64 * 1024 * 1024);
    ASSERT_FALSE(error);
    EXPECT_EQ(status->updateMessage(),
              "Update check unavailable: The answer of 127.0.0.1 is larger than 4 MiB, so it was not accepted.");
    EXPECT_LT(endless.bytesSent(), kMaximumReleaseDocumentBytes + 32 * 1024 * 1024);
}

TEST_F(ReleaseLookupTest, PlainHttpOnlyForLoopbackBases) {
    EnvironmentSetupOptions remote = options();
    remote.gitHubApiUrl = "http://example.invalid";
    EnvironmentSetupService service(nullptr, AppPaths::current(), remote);
    EXPECT_EQ(service.gitHubApiUrl("/repos/a/b/releases/latest").toString(),
              "http://example.invalid/repos/a/b/releases/latest");
    try {
        test::runTask(service._latestGithubRelease("a", "b"));
        FAIL() << "fetched over plain http";
    } catch (const NetworkError &error) {
        EXPECT_EQ(errorText(error), "Refused to fetch http://example.invalid/repos/a/b/releases/latest: only HTTPS "
                                    "addresses are allowed.");
    }
    EXPECT_TRUE(isAllowedTransferUrl(QUrl("https://api.github.com/x")));
    EXPECT_TRUE(isAllowedTransferUrl(QUrl("http://127.0.0.1:8/x")));
    EXPECT_TRUE(isAllowedTransferUrl(QUrl("http://[::1]:8/x")));
    EXPECT_TRUE(isAllowedTransferUrl(QUrl("http://localhost/x")));
    EXPECT_FALSE(isAllowedTransferUrl(QUrl("http://10.0.0.1/x")));
    EXPECT_FALSE(isAllowedTransferUrl(QUrl("ftp://127.0.0.1/x")));
    EXPECT_FALSE(isAllowedTransferUrl(QUrl("file:///etc/passwd")));
    EXPECT_FALSE(isAllowedTransferUrl(QUrl("http://example.com%5C@127.0.0.1:8/x")));
    EXPECT_FALSE(isAllowedTransferUrl(QUrl("https://me:secret@api.github.com/x")));

    // The defaults, and the environment variables that replace them.
    EnvironmentSetupService defaults(nullptr, AppPaths::current());
    EXPECT_EQ(defaults.gitHubApiUrl("/x").toString(), "https://api.github.com/x");
    EXPECT_EQ(defaults.pypiUrl("/y").toString(), "https://pypi.org/y");
    test::ScopedEnvironment github(kGitHubApiUrlVariable, "http://127.0.0.1:9/gh/");
    test::ScopedEnvironment pypi(kPypiUrlVariable, "https://mirror.example/pypi");
    EnvironmentSetupService replaced(nullptr, AppPaths::current());
    EXPECT_EQ(replaced.gitHubApiUrl("/x").toString(), "http://127.0.0.1:9/gh/x");
    EXPECT_EQ(replaced.pypiUrl("/y").toString(), "https://mirror.example/pypi/y");
}

TEST_F(ReleaseLookupTest, ASilentServerTimesOutOnTheClock) {
    test::HttpFixtureServer::Response silent;
    silent.hang = true;
    server.route("/doc", silent);
    auto service = makeService();
    auto lookup = service->_getJson(server.url("/doc"));
    ASSERT_TRUE(test::waitUntil([&] { return server.requestCount("/doc") == 1; }));
    EXPECT_TRUE(test::unfinishedJustBefore(*clock, 5s, [&] { return lookup.isReady(); }));
    try {
        test::runTask(std::move(lookup));
        FAIL() << "no time-out";
    } catch (const TimeoutError &error) {
        EXPECT_EQ(errorText(error), "127.0.0.1 did not answer within 5 s.");
    }
}

TEST_F(ReleaseLookupTest, UpdateInformationPerTool) {
    publish("0.9.7", "0.4.1", "nightly");
    auto service = makeService();
    const auto probe = [&](const char *name, const char *version, bool installed) {
        ToolStatusData data;
        data.name = name;
        data.installed = installed;
        data.version = version;
        data.latestVersion = "old";
        return ToolStatus(data);
    };
    struct Case {
        const char *key;
        ToolStatus status;
        QString latest;
        bool available;
        QString message;
    };
    const Case cases[] = {
        {"uv", probe("uv", "uv 0.9.5 (a1b2c3 2025-10-01)", true), "0.9.7", true, "Update available: 0.9.7"},
        {"uv", probe("uv", "0.10.0", true), "0.9.7", false, "Latest stable: 0.9.7"},
        {"uv", probe("uv", "Not detected", false), "0.9.7", false, "Latest stable: 0.9.7"},
        {"serena", probe("Serena", "serena 0.4.1", true), "0.4.1", false, "Latest stable: 0.4.1"},
        {"tunnel-client", probe("tunnel-client", "1.0.0", true), "", false, "Latest version unavailable."},
        {"other", probe("x", "1.0.0", true), "", false, "Latest version unavailable."},
    };
    for (const Case &c : cases) {
        const ToolStatus result = test::runTask(service->_withUpdateInfo(c.key, c.status));
        EXPECT_EQ(result.latestVersion(), c.latest) << c.key;
        EXPECT_EQ(result.updateAvailable(), c.available) << c.key;
        EXPECT_EQ(result.updateMessage(), c.message) << c.key;
        EXPECT_EQ(result.version(), c.status.version());
        EXPECT_EQ(result.name(), c.status.name());
    }

    // A failed lookup keeps the earlier latest version and says why.
    serveJson("/github/repos/astral-sh/uv/releases/latest", "{}", 403);
    const ToolStatus failed = test::runTask(service->_withUpdateInfo("uv", probe("uv", "0.9.5", true)));
    EXPECT_EQ(failed.latestVersion(), "old");
    EXPECT_FALSE(failed.updateAvailable());
    EXPECT_EQ(failed.updateMessage(), "Update check unavailable: HTTP 403 while checking 127.0.0.1");
}

// ------------------------------------------------------- scan and its cache

TEST_F(ReleaseLookupTest, ScanWithAndWithoutTheVersionCheck) {
    installTools("0.9.5", "serena 0.4.0", "0.4.2");
    publish("0.9.7", "0.4.1", "v0.4.2");
    auto service = makeService();

    // No cache yet and no version check: no update fields at all.
    const EnvironmentStatus first = test::runTask(service->scan());
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_EQ(first.uv().version(), "uv 0.9.5");
    EXPECT_EQ(first.serena().path(), at("home/.local/bin/serena"));
    EXPECT_EQ(first.tunnelClient().message(), "Ready");
    for (const ToolStatus &tool : {first.uv(), first.serena(), first.tunnelClient()}) {
        EXPECT_TRUE(tool.installed());
        EXPECT_EQ(tool.latestVersion(), "");
        EXPECT_FALSE(tool.updateAvailable());
        EXPECT_EQ(tool.updateMessage(), "");
    }
    EXPECT_EQ(first.message(), "");
    EXPECT_FALSE(first.codexPluginInstalled());

    const EnvironmentStatus checked = test::runTask(service->scan({.checkUpdates = true}));
    EXPECT_EQ(checked.uv().updateMessage(), "Update available: 0.9.7");
    EXPECT_TRUE(checked.uv().updateAvailable());
    EXPECT_EQ(checked.serena().updateMessage(), "Update available: 0.4.1");
    EXPECT_EQ(checked.tunnelClient().updateMessage(), "Latest stable: 0.4.2");
    EXPECT_FALSE(checked.tunnelClient().updateAvailable());

    // uv is updated meanwhile; a scan without the check still shows the last
    // known update fields, and the fresh probe.
    installTools("0.9.7", "serena 0.4.0", "0.4.2");
    const EnvironmentStatus carried = test::runTask(service->scan());
    EXPECT_EQ(carried.uv().version(), "uv 0.9.7");
    EXPECT_EQ(carried.uv().latestVersion(), "0.9.7");
    EXPECT_TRUE(carried.uv().updateAvailable());
    EXPECT_EQ(carried.uv().updateMessage(), "Update available: 0.9.7");
    EXPECT_EQ(server.requests().size(), 3);

    // The cache holds the last scan, compactly, and reads back the same.
    const QByteArray saved = test::readAll(appData.dataRoot() + "/environment-status.json");
    EXPECT_EQ(saved, dumpJson(carried.toJson()));
    EXPECT_FALSE(saved.contains('\n'));
    EXPECT_FALSE(QFileInfo::exists(appData.dataRoot() + "/environment-status.json.tmp"));
    const auto loaded = service->loadCachedStatusSync();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dumpJson(loaded->toJson()), saved);
}

TEST_F(ReleaseLookupTest, OneFailedLookupLeavesTheOthers) {
    installTools("0.9.5", "serena 0.4.1", "0.4.1");
    publish("0.9.7", "0.4.1", "v0.4.2");
    serveJson("/github/repos/astral-sh/uv/releases/latest", "{}", 403);
    auto service = makeService();
    const EnvironmentStatus status = test::runTask(service->scan({.checkUpdates = true}));
    EXPECT_EQ(status.uv().updateMessage(), "Update check unavailable: HTTP 403 while checking 127.0.0.1");
    EXPECT_EQ(status.uv().latestVersion(), "");
    EXPECT_EQ(status.serena().updateMessage(), "Latest stable: 0.4.1");
    EXPECT_EQ(status.tunnelClient().updateMessage(), "Update available: 0.4.2");
}

TEST_F(ReleaseLookupTest, CountsTheRuntimeCredentials) {
    test::runTask(credentials->save("OpenAI", "first", "sk-first-secret-value"));
    test::runTask(credentials->save("OpenAI", "second", "sk-second-secret-value"));
    test::ScopedEnvironment key(kControlPlaneApiKeyVariable, "sk-from-the-environment");
    auto service = makeService();
    const EnvironmentStatus status = test::runTask(service->scan());
    EXPECT_EQ(status.runtimeCredentialCount(), 3);
    const QByteArray saved = test::readAll(appData.dataRoot() + "/environment-status.json");
    EXPECT_TRUE(saved.contains("\"runtimeCredentialCount\":3"));
    EXPECT_FALSE(saved.contains("secret")) << saved.toStdString();
    EXPECT_FALSE(saved.contains("sk-from"));
}

TEST_F(ReleaseLookupTest, AFailedCredentialListFailsTheScanAndSavesNothing) {
    // A secret without metadata is recovered into runtime-credentials.json;
    // a folder in the way of that file's replacement fails the list.
    installTools("0.9.5", "serena 0.4.1", "0.4.1");
    test::runTask(store->write("vendrel.runtime.orphan", "sk-orphan-secret-value"));
    QDir().mkpath(appData.dataRoot() + "/runtime-credentials.json.tmp/blocked");
    auto service = makeService();
    EXPECT_THROW(test::runTask(service->scan()), std::exception);
    EXPECT_FALSE(QFileInfo::exists(appData.dataRoot() + "/environment-status.json"));
}

TEST_F(ReleaseLookupTest, UnusableCacheReadsAsNoneAndIsReplaced) {
    auto service = makeService();
    const QString cache = appData.dataRoot() + "/environment-status.json";
    EXPECT_FALSE(service->loadCachedStatusSync());
    for (const QByteArray &content : {QByteArray("[1]"), QByteArray("{broken"), QByteArray("\"text\""),
                                      QByteArray("{\"uv\": {\"installed\": \"true\"}}"),
                                      QByteArray("{\"runtimeCredentialCount\": 1.5}")}) {
        test::writeAll(cache, content);
        EXPECT_FALSE(service->loadCachedStatusSync()) << content.toStdString();
    }
    test::runTask(service->scan());
    const auto replaced = service->loadCachedStatusSync();
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->uv().message(), "Not installed or not found on PATH.");

    // A replacement cut short before its rename is picked up.
    QFile::rename(cache, cache + ".tmp");
    EXPECT_TRUE(service->loadCachedStatusSync());
}

TEST_F(ReleaseLookupTest, CodexTunnelPluginFolder) {
    auto service = makeService();
    EXPECT_FALSE(test::runTask(service->_isCodexPluginInstalled()));
    QDir().mkpath(at("home/.codex/plugins/market/other"));
    test::writeAll(at("home/.codex/plugins/market/tunnel-mcp"), "a file, not a folder");
    EXPECT_FALSE(test::runTask(service->_isCodexPluginInstalled()));
    QDir().mkpath(at("outside/Tunnel-MCP"));
    QFile::link(at("outside"), at("home/.codex/plugins/linked"));
    EXPECT_FALSE(test::runTask(service->_isCodexPluginInstalled())); // links are not followed
    QDir().mkpath(at("home/.codex/plugins/cache/deep/Tunnel-MCP"));
    EXPECT_TRUE(test::runTask(service->_isCodexPluginInstalled()));
    EXPECT_TRUE(test::runTask(service->scan()).codexPluginInstalled());

    test::ScopedEnvironment blankHome("HOME", " ");
    test::ScopedEnvironment noProfile = test::ScopedEnvironment::unset("USERPROFILE");
    EXPECT_FALSE(test::runTask(service->_isCodexPluginInstalled()));
}

// ----------------------------------------------------------------- deletion

TEST_F(ReleaseLookupTest, DeletionRetriesFourTimesOnTheClock) {
    auto service = makeService();
    test::writeAll(at("gone/tunnel-client"), "x");
    test::runTask(service->_deleteFileWithRetries(at("gone/tunnel-client")));
    EXPECT_FALSE(QFileInfo::exists(at("gone/tunnel-client")));
    test::runTask(service->_deleteFileWithRetries(at("gone/never-there")));
    EXPECT_EQ(clock->monotonicMs(), 0);

    // A folder in the file's place cannot be unlinked: every attempt fails.
    QDir().mkpath(at("stuck/tunnel-client/inside"));
    auto removal = service->_deleteFileWithRetries(at("stuck/tunnel-client"));
    for (const int wait : {200, 400, 600}) {
        clock->advance(std::chrono::milliseconds(wait));
        EXPECT_FALSE(removal.isReady()) << wait;
    }
    clock->advance(799ms);
    EXPECT_FALSE(removal.isReady());
    clock->advance(1ms);
    try {
        test::runTask(std::move(removal));
        FAIL() << "no error";
    } catch (const FileSystemError &error) {
        EXPECT_TRUE(errorText(error).startsWith("Could not remove executable after stopping related processes."));
        EXPECT_TRUE(errorText(error).contains(at("stuck/tunnel-client")));
        EXPECT_EQ(error.path(), at("stuck/tunnel-client"));
    }
    EXPECT_EQ(clock->monotonicMs(), 2000);
}
