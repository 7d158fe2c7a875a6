// Detached tunnel runtimes against the fake tunnel-client, run for real.

#include "services/tunnels/tunnel_profile_service.h"

#include "support/http_fixture_server.h"
#include "support/qt_printers.h"
#include "support/tunnel_profile_service_fixture.h"
#include "support/url_recorder.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <gtest/gtest.h>

using namespace vendrel;
using test::TunnelServiceFixture;

namespace {

const QString kServiceSecret = QStringLiteral("sk-test-alpha-0123456789abcdef");

QString dot() { return QStringLiteral(" \u00b7 "); }

QString launchLine(const QString &name, qint64 pid) {
    return "[detached runtime] > " + test::FakePeers::executable("tunnel-client") + " run --profile " + name + dot() +
           "PID " + QString::number(pid);
}

// A profile whose tunnel answers /readyz with 503 on its first run and is
// ready on later runs.
void scriptUnhealthyFirstRun(test::FakePeers &fakes, const QString &name) {
    fakes.script("tunnel-client", "run",
                 Json{{"sequence", Json::array({Json{{"endpoints", {{"/readyz", {{"status", 503}, {"body", "warming up"}}}}}},
                                                Json::object()})}},
                 name);
}

// A loopback port another program holds; it drops every connection at once,
// so a probe of it fails without waiting.
struct BlockedPort {
    QTcpServer server;
    BlockedPort() {
        EXPECT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                socket->abort();
                socket->deleteLater();
            }
        });
    }
    int port() const { return server.serverPort(); }
};

} // namespace

TEST(TunnelProfileServiceTest, StartLaunchesADetachedTunnelWithTheRuntimeKeyAndWaitsUntilItIsReady) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    const QString id = f.saveCredential(kServiceSecret);
    const TunnelProfile profile = f.listed(f.alpha);

    const TunnelProfile result = f.run(f.service->start(profile, id));

    ASSERT_EQ(result.state(), TunnelProfileState::ready) << result.lastMessage().toStdString();
    ASSERT_TRUE(result.pid().has_value());
    EXPECT_EQ(result.lastMessage(), "Ready \u00b7 detached PID " + QString::number(*result.pid()));
    EXPECT_FALSE(result.isBusy());
    EXPECT_TRUE(test::processRuns(*result.pid()));

    const QList<test::FakeCall> runs = f.runCalls();
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].argv, QStringList({"run", "--profile", f.alpha}));
    EXPECT_EQ(runs[0].pid, *result.pid());
    EXPECT_EQ(runs[0].keySha256, test::sha256Hex(kServiceSecret));
    ASSERT_TRUE(test::waitUntil([&] { return !f.delivered.isEmpty(); }));
    EXPECT_EQ(f.lines(), QStringList{launchLine(f.alpha, *result.pid())});

    const auto registration = f.service->autoRestartRegistration(profile.path());
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->credentialId, id);
    EXPECT_EQ(registration->profile.state(), TunnelProfileState::ready);
}

TEST(TunnelProfileServiceTest, AProfileThatRunsSerenaHasSerenasDashboardSwitchedOffBeforeItsTunnelStarts) {
    TunnelServiceFixture f;
    const QString config = QDir::homePath() + QStringLiteral("/.serena/serena_config.yml");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(config).path()));
    test::writeAll(config, "language_backend: LSP\nweb_dashboard: true\nweb_dashboard_open_on_launch: true\n");
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, QStringLiteral("name: %1\ntunnel_id: tun-a\nhealth:\n  listen_addr: \"127.0.0.1:%2\"\n"
                                                 "mcp:\n  server_urls:\n    - name: serena\n      url: \"%3\"\n"
                                                 "      command: \"serena start-mcp-server --transport stdio\"\n")
                                      .arg(f.alpha)
                                      .arg(port)
                                      .arg(test::FakePeers::mcpStandInUrl()));
    const TunnelProfile result = f.run(f.service->start(f.listed(f.alpha), std::nullopt));
    ASSERT_EQ(result.state(), TunnelProfileState::ready) << result.lastMessage().toStdString();
    EXPECT_EQ(test::readAll(config),
              QByteArray("language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n"));
    ASSERT_TRUE(test::waitUntil([&] { return !f.delivered.isEmpty(); }));
    EXPECT_EQ(f.lines(), QStringList{launchLine(f.alpha, *result.pid())});
}

TEST(TunnelProfileServiceTest, StartOfAReadyTunnelLaunchesAndEndsNothing) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    const qint64 running = f.fakes.startTunnel(f.alpha, port);
    ASSERT_GT(running, 0);

    const TunnelProfile result = f.run(f.service->start(f.listed(f.alpha), std::nullopt));

    EXPECT_EQ(result.state(), TunnelProfileState::ready);
    EXPECT_EQ(result.lastMessage(), "Start skipped: tunnel is already ready");
    EXPECT_TRUE(test::processRuns(running));
    EXPECT_EQ(f.runCalls().size(), 1);
    test::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.lines().isEmpty());
    EXPECT_TRUE(f.service->autoRestartRegistration(result.path()).has_value());
}

TEST(TunnelProfileServiceTest, StartReplacesAnUnhealthyTunnelOfTheProfile) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    scriptUnhealthyFirstRun(f.fakes, f.alpha);
    const QString id = f.saveCredential(kServiceSecret);
    const qint64 unhealthy = f.fakes.startTunnel(f.alpha, port);
    ASSERT_GT(unhealthy, 0);
    // Held from here: a later process given its id is not it.
    const std::unique_ptr<test::HeldProcess> unhealthyHeld = f.fakes.hold(unhealthy);
    ASSERT_TRUE(unhealthyHeld);
    const TunnelProfile profile = f.listed(f.alpha);
    ASSERT_EQ(profile.state(), TunnelProfileState::attention);

    const TunnelProfile result = f.run(f.service->start(profile, id));

    ASSERT_EQ(result.state(), TunnelProfileState::ready) << result.lastMessage().toStdString();
    EXPECT_FALSE(unhealthyHeld->running());
    EXPECT_NE(*result.pid(), unhealthy);
    ASSERT_TRUE(test::waitUntil([&] { return f.delivered.size() >= 2; }));
    EXPECT_EQ(f.lines(), QStringList({"[recovery] replacing unhealthy tunnel PID " + QString::number(unhealthy) + dot() +
                                          "verified profile " + f.alpha,
                                      launchLine(f.alpha, *result.pid())}));
}

TEST(TunnelProfileServiceTest, StartMovesABlockedAdminPortAndKeepsTheMcpUrl) {
    TunnelServiceFixture f;
    BlockedPort holder;
    const int blocked = holder.port();
    const QString mcpUrl = test::FakePeers::mcpStandInUrl();
    const QString path = f.fakes.writeProfile(f.alpha, blocked, "tun-test", mcpUrl);
    const QString id = f.saveCredential(kServiceSecret);

    const TunnelProfile result = f.run(f.service->start(f.listed(f.alpha), id));

    ASSERT_EQ(result.state(), TunnelProfileState::ready) << result.lastMessage().toStdString();
    const int moved = result.healthAddress().section(':', -1).toInt();
    EXPECT_NE(moved, blocked);
    EXPECT_GE(moved, TunnelAdminPortRepairService::firstPort);
    EXPECT_LE(moved, TunnelAdminPortRepairService::lastPort);
    const QString text = QString::fromUtf8(test::readAll(path));
    EXPECT_TRUE(text.contains("listen_addr: \"127.0.0.1:" + QString::number(moved) + "\""));
    EXPECT_TRUE(text.contains("url: \"" + mcpUrl + "\""));
    ASSERT_TRUE(test::waitUntil([&] { return f.delivered.size() >= 2; }));
    EXPECT_EQ(f.lines().first(), QString("[recovery] automatically moved Admin/Health port %1 -> %2; Serena MCP URL "
                                         "unchanged")
                                     .arg(blocked)
                                     .arg(moved));
}

TEST(TunnelProfileServiceTest, ARefusedStartLeavesTheRunningTunnelAndItsPortAlone) {
    struct Case {
        const char *label;
        bool withTunnelClient;
        std::optional<QString> credentialId;
        QString message;
    };
    const Case cases[] = {
        {"no key chosen", true, std::nullopt, "Runtime API Key is required for %1; refusing OAuth fallback."},
        {"blank key id", true, QString("  "), "Runtime API Key is required for %1; refusing OAuth fallback."},
        {"key cannot be read", true, QString("no-such-credential"), "The selected runtime credential could not be read."},
        {"no tunnel-client", false, QString("no-such-credential"), "tunnel-client executable was not found."},
    };
    for (const Case &c : cases) {
        test::TunnelServiceSetup setup;
        QTemporaryDir empty;
        std::optional<test::ScopedEnvironment> path;
        if (!c.withTunnelClient) {
            setup.fakesOnPath = false;
            path.emplace("PATH", empty.path());
        }
        TunnelServiceFixture f(setup);
        const int port = test::freeLoopbackPort();
        const QString file = f.fakes.writeProfile(f.alpha, port);
        scriptUnhealthyFirstRun(f.fakes, f.alpha);
        const qint64 unhealthy = f.fakes.startTunnel(f.alpha, port);
        ASSERT_GT(unhealthy, 0) << c.label;
        const QString before = QString::fromUtf8(test::readAll(file));
        TunnelProfileData listed;
        listed.name = f.alpha;
        listed.path = file;
        listed.rawYaml = before;
        listed.healthAddress = "127.0.0.1:" + QString::number(port);
        const TunnelProfile profile(listed);

        EXPECT_EQ(test::errorOf([&] { f.run(f.service->start(profile, c.credentialId)); }),
                  "Bad state: " + QString(c.message).replace("%1", f.alpha))
            << c.label;
        EXPECT_TRUE(test::processRuns(unhealthy)) << c.label;
        EXPECT_EQ(f.runCalls().size(), 1) << c.label;
        EXPECT_EQ(QString::fromUtf8(test::readAll(file)), before) << c.label;
        test::pumpEvents(std::chrono::milliseconds(20));
        EXPECT_TRUE(f.lines().isEmpty()) << c.label;
        // The profile stays armed for the monitor to try again.
        EXPECT_TRUE(f.service->autoRestartRegistration(file).has_value()) << c.label;
    }
}

TEST(TunnelProfileServiceTest, ARefusedStartDoesNotMoveABlockedPort) {
    TunnelServiceFixture f;
    BlockedPort holder;
    const QString file = f.fakes.writeProfile(f.alpha, holder.port());
    const QString before = QString::fromUtf8(test::readAll(file));
    EXPECT_EQ(test::errorOf([&] { f.run(f.service->start(f.listed(f.alpha), std::nullopt)); }),
              "Bad state: Runtime API Key is required for " + f.alpha + "; refusing OAuth fallback.");
    EXPECT_EQ(QString::fromUtf8(test::readAll(file)), before);
    EXPECT_EQ(QDir(f.fakes.profilesDirectory()).entryList(QDir::Files), QStringList{f.alpha + ".yaml"});
}

TEST(TunnelProfileServiceTest, StopEndsTheVerifiedTunnelAndMarksTheProfileStoppedUntilItIsStartedAgain) {
    TunnelServiceFixture f;
    QString id;
    const TunnelProfile started = f.startedTunnel(f.alpha, kServiceSecret, &id);
    const qint64 pid = *started.pid();
    const std::unique_ptr<test::HeldProcess> tunnel = f.fakes.hold(pid);
    ASSERT_TRUE(tunnel);

    const TunnelProfile stopped = f.run(f.service->stop(started));
    EXPECT_EQ(stopped.state(), TunnelProfileState::stopped);
    EXPECT_EQ(stopped.lastMessage(), "Tunnel stopped");
    EXPECT_FALSE(stopped.pid().has_value());
    EXPECT_FALSE(stopped.isBusy());
    EXPECT_FALSE(tunnel->running());
    EXPECT_TRUE(f.service->isStoppedByUser(started.path()));
    EXPECT_FALSE(f.service->autoRestartRegistration(started.path()).has_value());
    ASSERT_TRUE(test::waitUntil([&] { return !f.delivered.isEmpty(); }));
    EXPECT_EQ(f.lines(), QStringList{"[stopping detached PID " + QString::number(pid) + dot() + "verified profile " + f.alpha + "]"});

    // Nothing left to stop.
    f.clearLines();
    const TunnelProfile again = f.run(f.service->stop(stopped));
    EXPECT_EQ(again.lastMessage(), "Tunnel is already stopped");
    test::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.lines().isEmpty());

    // A start lifts the mark.
    const TunnelProfile restarted = f.run(f.service->start(again, id));
    EXPECT_EQ(restarted.state(), TunnelProfileState::ready);
    EXPECT_FALSE(f.service->isStoppedByUser(started.path()));
    EXPECT_TRUE(f.service->autoRestartRegistration(started.path()).has_value());
}

TEST(TunnelProfileServiceTest, StopOfAReadyTunnelWhoseOwnerCannotBeIdentifiedEndsNothing) {
    TunnelServiceFixture f;
    // Something that is not tunnel-client answers the profile's admin port.
    test::HttpFixtureServer impostor;
    impostor.route("/readyz", test::HttpFixtureServer::Response{.status = 200, .body = "ready", .headers = {}});
    const QString file = f.fakes.writeProfile(f.alpha, impostor.port());
    const TunnelProfile profile = f.listed(f.alpha);

    const TunnelProfile result = f.run(f.service->stop(profile));

    EXPECT_EQ(result.state(), TunnelProfileState::ready);
    EXPECT_EQ(result.lastMessage(), "Ready tunnel found, but its owning process could not be safely identified");
    EXPECT_TRUE(f.service->isStoppedByUser(file));
    test::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.lines().isEmpty());
}

TEST(TunnelProfileServiceTest, RestartStopsPausesAndStartsAgain) {
    TunnelServiceFixture f;
    QString id;
    const TunnelProfile started = f.startedTunnel(f.alpha, kServiceSecret, &id);
    const std::unique_ptr<test::HeldProcess> first = f.fakes.hold(started.pid().value_or(0));
    ASSERT_TRUE(first);

    const TunnelProfile result = f.run(f.service->restart(started, id));

    ASSERT_EQ(result.state(), TunnelProfileState::ready) << result.lastMessage().toStdString();
    EXPECT_NE(*result.pid(), *started.pid());
    EXPECT_FALSE(first->running());
    EXPECT_FALSE(f.service->isStoppedByUser(started.path()));
    ASSERT_TRUE(test::waitUntil([&] { return f.delivered.size() >= 2; }));
    EXPECT_EQ(f.lines(), QStringList({"[stopping detached PID " + QString::number(*started.pid()) + dot() +
                                          "verified profile " + f.alpha + "]",
                                      launchLine(f.alpha, *result.pid())}));
    EXPECT_GE(f.delivered[1].deliveredAtMs - f.delivered[0].deliveredAtMs, 500);
}


TEST(TunnelProfileServiceTest, OpensTheAdminPageAndTheProfileFile) {
    TunnelServiceFixture f;
    test::UrlRecorder recorder;
    test::HandlerScope scope(&recorder);
    struct Case {
        QString healthAddress;
        QString opened;
    };
    const Case cases[] = {
        {" 127.0.0.1:18123// ", "http://127.0.0.1:18123/ui"},
        {"HTTP://127.0.0.1:18124/", "http://127.0.0.1:18124/ui"},
    };
    for (const Case &c : cases) {
        TunnelProfileData d;
        d.name = f.alpha;
        d.healthAddress = c.healthAddress;
        recorder.opened.clear();
        test::runTask(f.service->openUi(TunnelProfile(d)));
        ASSERT_EQ(recorder.opened.size(), 1);
        EXPECT_EQ(recorder.opened[0].toString(), c.opened);
    }
    TunnelProfileData blank;
    blank.healthAddress = "  ";
    recorder.opened.clear();
    EXPECT_EQ(test::errorOf([&] { test::runTask(f.service->openUi(TunnelProfile(blank))); }),
              "Bad state: Tunnel health endpoint is not configured.");
    EXPECT_TRUE(recorder.opened.isEmpty());

    TunnelProfileData file;
    file.path = f.appData.filePath("my profiles/alpha.yaml");
    test::runTask(f.service->openProfileFile(TunnelProfile(file)));
    ASSERT_EQ(recorder.opened.size(), 1);
    EXPECT_EQ(recorder.opened[0], QUrl::fromLocalFile(file.path));
}

TEST(TunnelProfileServiceTest, LinesArePublishedAfterTheStepAndDroppedAfterDispose) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    const qint64 running = f.fakes.startTunnel(f.alpha, port);
    ASSERT_GT(running, 0);
    TunnelProfile profile = f.listed(f.alpha);

    // The line of a stop reaches a listener only once the loop runs again.
    test::PendingTask<TunnelProfile> stopping(f.service->stop(profile));
    EXPECT_TRUE(f.lines().isEmpty());
    ASSERT_TRUE(test::driveUntil(*f.clock, [&] { return stopping.done(); }));
    test::runTask(f.service->dispose());
    EXPECT_EQ(f.lines().size(), 1);

    // After dispose the operations still work, but say nothing.
    const qint64 second = f.fakes.startTunnel(f.alpha, port);
    ASSERT_GT(second, 0);
    f.clearLines();
    const TunnelProfile stopped = f.run(f.service->stop(f.listed(f.alpha)));
    EXPECT_EQ(stopped.lastMessage(), "Tunnel stopped");
    test::pumpEvents(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.lines().isEmpty());
}


TEST(TunnelProfileServiceTest, AProfileTunnelClientRefusesFailsTheStartWithItsReason) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, QString("name: %1\n"
                                          "config_version: 2\n"
                                          "tunnel_id: tun-test\n"
                                          "control_plane:\n"
                                          "  api_key: env:CONTROL_PLANE_API_KEY\n"
                                          "health:\n"
                                          "  listen_addr: \"127.0.0.1:%2\"\n"
                                          "mcp:\n"
                                          "  server_urls:\n"
                                          "    - name: serena\n"
                                          "      url: \"%3\"\n")
                                      .arg(f.alpha)
                                      .arg(port)
                                      .arg(test::FakePeers::mcpStandInUrl()));
    const QString id = f.saveCredential(kServiceSecret);

    // The clock holds while the refused tunnel still runs, so no round is
    // spent before it could have read its profile.
    const TunnelProfile result = test::runDriven(f.service->start(f.listed(f.alpha), id), *f.clock,
                                                 std::chrono::milliseconds(100),
                                                 [&] { return f.fakes.runningPids().isEmpty(); });

    const QString reason = "Detached tunnel exited during start: configure tunnel-client: unsupported config_version 2 "
                           "(this tunnel-client reads version 1)";
    EXPECT_EQ(result.state(), TunnelProfileState::attention);
    EXPECT_EQ(result.lastMessage(), reason);
    EXPECT_FALSE(result.pid().has_value());
    ASSERT_EQ(f.runCalls().size(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return f.lines().contains(reason); })) << f.lines().join("\n").toStdString();
}

TEST(TunnelProfileServiceTest, DoctorOfARunningProfilePassesWithItsKeyAndAnotherHealthAddress) {
    TunnelServiceFixture f;
    const TunnelProfile running = f.startedTunnel(f.alpha, kServiceSecret);
    ASSERT_TRUE(running.pid().has_value());

    const QString report = f.run(f.service->doctor(f.listed(f.alpha)));

    EXPECT_TRUE(report.contains("health_listener OK")) << report.toStdString();
    EXPECT_TRUE(report.contains("control_plane_api_key OK")) << report.toStdString();
    EXPECT_FALSE(report.contains("FAIL")) << report.toStdString();
    QList<test::FakeCall> doctors;
    for (const test::FakeCall &call : f.fakes.calls("tunnel-client")) {
        if (call.argv.value(0) == "doctor") {
            doctors << call;
        }
    }
    ASSERT_EQ(doctors.size(), 1);
    EXPECT_EQ(doctors[0].argv,
              QStringList({"doctor", "--profile", f.alpha, "--explain", "--health.listen-addr", "127.0.0.1:0"}));
    EXPECT_EQ(doctors[0].keySha256, test::sha256Hex(kServiceSecret));
    EXPECT_TRUE(test::processRuns(*running.pid()));
}
