/*
 * Drives the controller's tool commands (startup preflight, environment check, install, update and
 * removal of uv, Serena and tunnel-client) against fakes and checks what they report. The fixture
 * builds a private controller through option hooks; several tunnel hooks and the controller's
 * changed signal write into one shared list, so a test can compare stops, launches and status
 * texts as a single sequence. A test arranges tools, release routes and a snapshot, runs a command
 * to its end, then reads the status text, the order and the cached environment. Table tests call
 * rebuild() for each row, so no controller state carries over.
 */
#include "controllers/app_controller.h"

#include "core/errors.h"
#include "core/json.h"
#include "platform/memory_secure_store.h"
#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"
#include "support/environment_setup_fixture.h"
#include "support/fake_peers.h"
#include "support/fake_releases.h"
#include "support/http_fixture_server.h"
#include "support/offline_tools.h"
#include "support/scoped_process_inspector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::ControllerSetup;
using test::makeProfile;
using test::makeProject;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets only the installed flag. The path stays unset, which lets a test tell this hand-made status
// from one a real scan wrote: a scanned tool has a path.
ToolStatus toolStatus(bool installed) {
    ToolStatusData data;
    data.installed = installed;
    return ToolStatus(data);
}

// The three flags stand for uv, Serena and tunnel-client, in that order; environmentWith(true,
// true, false) is a machine that lacks tunnel-client alone.
EnvironmentStatus environmentWith(bool uv, bool serena, bool tunnelClient) {
    EnvironmentStatusData data;
    data.uv = toolStatus(uv);
    data.serena = toolStatus(serena);
    data.tunnelClient = toolStatus(tunnelClient);
    return EnvironmentStatus(data);
}

// Starts from makeProfile's data and overrides just the state and the AI flag. The two are
// independent, so a stopped profile can still have an AI client connected, and the update has to
// count that one as active.
TunnelProfile profileWith(const QString &name, TunnelProfileState state, bool aiConnected = false) {
    TunnelProfileData data = makeProfile(name).data();
    data.state = state;
    data.isAiConnected = aiConnected;
    return TunnelProfile(data);
}

// A fake Serena server of another test: its environment names a control
// folder of its own. Ended when the object goes.
struct ForeignSerenaServer {
    // Declared before the process, so it is destroyed after it: the control folder is still there
    // when the server is killed.
    QTemporaryDir control;
    QProcess process;
    // Picked by the member initializer, before the constructor body passes the same number to the
    // server on its command line.
    int port = test::freeLoopbackPort();

    ForeignSerenaServer() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("VENDREL_FAKE_CONTROL"), control.path());
        process.setProcessEnvironment(environment);
        // The output goes to the null device because nobody reads it here; otherwise it would
        // collect in the process's buffers for as long as the server runs.
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(test::FakePeers::executable(QStringLiteral("serena")),
                      {QStringLiteral("start-mcp-server"), QStringLiteral("--transport"),
                       QStringLiteral("streamable-http"), QStringLiteral("--port"), QString::number(port)});
    }
    ~ForeignSerenaServer() {
        // Kill only asks for the end. The wait lets the process really finish before its QProcess
        // object is destroyed and the control folder is removed.
        process.kill();
        process.waitForFinished(10000);
    }
    // A started process is not yet a server, so the port is polled too, for up to 20 seconds. If
    // the start itself fails, the port wait is skipped.
    bool up() { return process.waitForStarted(10000) && test::waitForListening(port, 20s); }
};

// Marks both halves, Serena and the tunnel, as running. This is only the state shown to the
// controller; no process stands behind it, so a test that needs a session to stop calls adopt() as
// well.
ProjectRuntime runningRuntime() {
    ProjectRuntimeData data;
    data.serenaState = ManagedProcessState::running;
    data.tunnelState = ManagedProcessState::running;
    return ProjectRuntime(data);
}

// A controller whose tool world is private: the release documents come
// from a loopback server, the PATH folder starts empty, the program folder
// is empty, and every stop and start of a tunnel is written to `order`
// (with each status text the listeners were told).
class ToolCommandsTest : public ::testing::Test {
public:
    ToolCommandsTest() { rebuild(); }

    // A fresh controller (and data folder) for the next case.
    void rebuild() {
        // The old controller goes first, so that whatever its end writes into the order is wiped
        // by the clear that follows. The refusal flag and the supervisor's listing are reset as
        // well, because a table row may have set them. The server, the fakes and the program
        // folder are kept, so their routes, scripts and recorded calls last across rows.
        f.reset();
        order.clear();
        refuseLaunches = false;
        supervisorListing.clear();
        // The hooks capture the test object and not the controller fixture, because f is still
        // empty while this constructor runs the lambda.
        f = std::make_unique<ControllerFixture>(ControllerSetup{[this](AppControllerOptions &options) {
            // Goes first, so that the assignments below win over whatever it sets.
            test::offlineTools(server, programFolder).configure(options);
            options.environment.lifecycleAssetPath = test::assetsDirectory() + QStringLiteral("/serena/lifecycle_tools.py");
            // The uv and Serena operations see only this test's own fakes:
            // a Serena server of a test running beside this one would
            // otherwise turn an update into a staged repair.
            options.environment.processes = std::make_shared<test::ScopedProcessInspector>(fakes.controlDirectory());
            // The tunnel profile service: stops find nothing running;
            // starts launch (or are refused).
            options.profiles.peers.findTunnelPidForProfile = [this](QString, QString name)
                -> QCoro::Task<std::optional<qint64>> {
                // Both lookup hooks write the same text, so a stop that tries one and then the
                // other right after it leaves a single entry in the order.
                note("find " + name);
                co_return std::nullopt;
            };
            options.profiles.peers.findTunnelPidByProfileName = [this](QString name)
                -> QCoro::Task<std::optional<qint64>> {
                note("find " + name);
                co_return std::nullopt;
            };
            options.profiles.peers.probeHealth = [](TunnelProfile profile) -> QCoro::Task<TunnelProfile> {
                // Each probe answers stopped, whatever state the profile came in with, so no test
                // depends on a live health endpoint.
                co_return profile.copyWith({.state = TunnelProfileState::stopped});
            };
            options.profiles.peers.launchDetached = [this](QString, QStringList arguments, EnvironmentOverlay,
                                                           QString, QString) -> QCoro::Task<qint64> {
                // The third argument is the profile's name, as in "launch beta". It is noted
                // before the refusal below, so a refused launch still shows in the order. With a
                // shorter list, value(2) gives an empty string instead of failing.
                note("launch " + arguments.value(2));
                if (refuseLaunches) {
                    throw StateError(QStringLiteral("launch refused"));
                }
                co_return 0;
            };
            // The supervisor adopts the ready tunnel of a managed project.
            options.supervisor.peers.discover = [this]() -> QCoro::Task<QList<TunnelProfile>> {
                // Noted on each discovery, which makes this entry the sign that the supervisor
                // looked for a project's tunnel, whether to stop it or to start it again.
                note(QStringLiteral("supervisor lists"));
                co_return supervisorListing;
            };
            options.supervisor.peers.launchDetached = [this](QString, QStringList arguments,
                                                             std::optional<EnvironmentOverlay>, QString,
                                                             QString) -> QCoro::Task<qint64> {
                note("supervisor launches " + arguments.value(2));
                // Unlike the profile launches, this one is refused in every test; refuseLaunches
                // has no say here. A project can therefore only get a session by adopting a listed
                // tunnel.
                throw StateError(QStringLiteral("supervisor launch refused"));
                // Not reached, but needed: a co_return makes the lambda a coroutine. Without it
                // the throw would leave the call itself instead of coming out where the task is
                // awaited.
                co_return 0;
            };
            options.supervisor.peers.findTunnelPidForProfile = [](QString, QString)
                -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
            options.supervisor.peers.findTunnelPidByProfileName = [](QString)
                -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
        }});
        QObject::connect(f->controller.get(), &AppController::changed, [this] {
            const QString status = f->controller->statusMessage();
            // The signal also fires for changes that leave the status text alone, so only a text
            // that differs from the last one seen is noted.
            if (status != lastStatus) {
                note("status " + status);
                lastStatus = status;
            }
        });
        // Takes the text of the new controller as the baseline. Without it, the first change
        // signal would write the starting status, or one compared with the previous row's last
        // text, into the order.
        lastStatus = f->controller->statusMessage();
    }

    // One entry of the order; a repeat of the last one is not written again.
    void note(const QString &entry) {
        // Only neighbours are merged. "find beta", "find beta" becomes one entry, but "find beta",
        // a status and "find beta" stays three, so a stop and a later restart of the same profile
        // remain apart.
        if (order.isEmpty() || order.last() != entry) {
            order << entry;
        }
    }

    // Belongs to the current fixture. After rebuild() it is another, empty folder, so fakes have
    // to be placed again for each row.
    QString pathFolder() const { return f->emptyBin.path(); }

    // A secret without metadata is recovered into runtime-credentials.json
    // at each scan; a folder in the way of that file's replacement fails
    // the credential list and with it the scan.
    void breakTheScan() {
        test::runTask(f->secrets->write(QStringLiteral("vendrel.runtime.orphan"), QStringLiteral("sk-orphan-value")));
        // Creates the folder under the temporary file's name and one more inside it, so the
        // obstacle is not even an empty folder.
        QDir().mkpath(blockedCredentials() + QStringLiteral("/blocked"));
    }
    // Clears only the folder. The orphan secret stays in the store, so the next scan goes through
    // the same recovery, this time with success.
    void mendTheScan() { QDir(blockedCredentials()).removeRecursively(); }
    QString blockedCredentials() const { return f->appData.dataRoot() + QStringLiteral("/runtime-credentials.json.tmp"); }
    QString managedTunnelClient() const { return f->appData.dataRoot() + QStringLiteral("/bin/tunnel-client"); }

    // Puts the fake uv and serena on PATH, so both scan as installed.
    void installUvAndSerena() {
        test::placeFake(QStringLiteral("uv"), pathFolder() + QStringLiteral("/uv"));
        test::placeFake(QStringLiteral("serena"), pathFolder() + QStringLiteral("/serena"));
    }

    // Has the fake uv install Serena as its "serena-agent" tool.
    void installSerenaAgentTool() {
        QProcess uv;
        // Needs the fake uv on PATH already, so installUvAndSerena() has to run first. It also
        // counts as a uv call with "install" in its arguments, which a test that looks for
        // installs must leave out.
        uv.start(pathFolder() + QStringLiteral("/uv"), {"tool", "install", "-p", "3.13", "serena-agent"});
        // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes
        // on with its next line.
        ASSERT_TRUE(uv.waitForFinished(10000));
        ASSERT_EQ(uv.exitCode(), 0) << uv.readAllStandardError().toStdString();
    }

    // A snapshot with one managed project and the listed profiles; the
    // project's runtime is running when asked.
    void snapshotWith(const QList<ProjectProfile> &projects, const QList<TunnelProfile> &profiles) {
        ManagerSnapshotData data;
        data.projects = projects;
        data.profiles = profiles;
        // The same lists go to three places: the written projects, the fixture's profile listing
        // and the snapshot. They have to agree, or a refresh in the middle of a command would swap
        // the arranged profiles for others.
        f->writeProjects(projects);
        f->listed = profiles;
        f->access().setSnapshot(ManagerSnapshot(data));
    }

    // Has the supervisor adopt the project's ready tunnel, so that it holds
    // a session to stop.
    void adopt(const ProjectProfile &project) {
        // The listing must already hold the project's ready tunnel: with nothing to adopt, the
        // supervisor would try a launch, and that is always refused.
        f->run(f->controller->services().supervisor->start(project));
        f->access().setRuntime(project.id(), runningRuntime());
        // Drops the entries of the adoption itself. It also keeps the next "supervisor lists"
        // visible, which note() would otherwise merge with the one written here.
        order.clear();
    }

    // These members are public because the table rows reach them through a plain ToolCommandsTest
    // reference, which protected access does not allow from a derived test class.
    test::HttpFixtureServer server;
    test::FakePeers fakes;
    QTemporaryDir programFolder;
    QList<TunnelProfile> supervisorListing;
    // Affects the profile service's launches only and is read at the moment of the launch, so it
    // can be set after the controller is built.
    bool refuseLaunches = false;
    QStringList order;
    QString lastStatus;
    // Declared last and so destroyed first: the hooks inside the controller use the order, the
    // listing and the server's surroundings, which must outlive it.
    std::unique_ptr<ControllerFixture> f;
};

// ---------------------------------------------------------------- preflight

TEST_F(ToolCommandsTest, PreflightRunsOnceAndScansOnlyWithoutACompleteStatus) {
    // A complete cached status: no scan (the empty PATH would show no tool).
    f->access().setEnvironmentStatus(environmentWith(true, true, true));
    // The result says whether the tool setup should open; with all three tools cached as installed
    // it should not.
    EXPECT_FALSE(f->run(f->controller->runStartupToolPreflight()));
    EXPECT_TRUE(f->controller->environmentStatus()->uv().installed());
    EXPECT_TRUE(f->controller->preflightDone());
    // Never twice, even once the tools are gone.
    f->access().setEnvironmentStatus(std::nullopt);
    // With no status and an empty PATH a first run would answer true, as the table below shows.
    // False, together with the status still missing, proves that the second run did nothing at
    // all.
    EXPECT_FALSE(f->run(f->controller->runStartupToolPreflight()));
    EXPECT_FALSE(f->controller->environmentStatus());
}

TEST_F(ToolCommandsTest, PreflightScanOutcomes) {
    const struct {
        const char *what;
        std::optional<EnvironmentStatus> before;
        bool tools;
        bool scanFails;
        // The expected result of the preflight: true when tools are still missing or unknown
        // afterwards.
        bool opens;
    } cases[] = {
        {"nothing known, nothing found", std::nullopt, false, false, true},
        {"a tool missing before, all found now", environmentWith(true, true, false), true, false, false},
        {"nothing known, the scan fails", std::nullopt, false, true, true},
        {"a tool missing before, the scan fails", environmentWith(true, false, true), true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The preflight runs once per controller, so a row on a used controller would get false
        // without any scan.
        rebuild();
        if (c.tools) {
            // All found: Serena in uv's tool environment, where a new
            // project can use it.
            installUvAndSerena();
            installSerenaAgentTool();
            test::placeFake(QStringLiteral("tunnel-client"), pathFolder() + QStringLiteral("/tunnel-client"));
        }
        f->access().setEnvironmentStatus(c.before);
        f->access().setStatusMessage(QStringLiteral("before"));
        // Broken only after the tools are in place, so the last row shows that installed tools do
        // not help when the scan cannot finish: the incomplete status from before decides.
        if (c.scanFails) {
            breakTheScan();
        }
        EXPECT_EQ(f->run(f->controller->runStartupToolPreflight()), c.opens);
        if (c.scanFails) {
            EXPECT_THAT(f->controller->statusMessage().toStdString(), StartsWith("Required tool scan failed: "));
            // A failed scan leaves the cached status as it was: still absent in the row that knew
            // nothing, still present in the row that started with a missing tool.
            EXPECT_EQ(f->controller->environmentStatus().has_value(), c.before.has_value());
        } else {
            // A scan that works leaves the status text alone, even when it finds tools missing.
            EXPECT_EQ(f->controller->statusMessage(), "before");
            ASSERT_TRUE(f->controller->environmentStatus());
            // In the second row this goes from false before to true after, so the value can only
            // come from the scan.
            EXPECT_EQ(f->controller->environmentStatus()->tunnelClient().installed(), c.tools);
        }
    }
}

TEST_F(ToolCommandsTest, TheEnvironmentCheckSkipsWhileBusyAndReportsAFailedScan) {
    f->access().beginBusy(QString(), true);
    // While busy the check returns without a scan. An empty PATH would still have produced a
    // status, so its absence shows the skip.
    f->run(f->controller->refreshEnvironmentWithUpdates());
    EXPECT_FALSE(f->controller->environmentStatus());
    // Takes the same arguments as beginBusy above; the controller has to be idle again for the two
    // checks that follow.
    f->access().endBusy(QString(), true);

    breakTheScan();
    f->run(f->controller->refreshEnvironmentWithUpdates());
    EXPECT_THAT(f->controller->statusMessage().toStdString(), StartsWith("Environment/version check failed: "));
    EXPECT_FALSE(f->controller->environmentStatus());

    mendTheScan();
    f->run(f->controller->refreshEnvironmentWithUpdates());
    ASSERT_TRUE(f->controller->environmentStatus());
    // The scan itself worked and found nothing, which is a status with uv not installed and not a
    // missing status.
    EXPECT_FALSE(f->controller->environmentStatus()->uv().installed());
}

// ------------------------------------------------------------ installations

TEST_F(ToolCommandsTest, InstallingOnlyTheMissingTunnelClientUsesNoStopsAndRescansWithUpdates) {
    installUvAndSerena();
    installSerenaAgentTool();
    test::publishFakeTunnelClientRelease(server);
    f->access().setEnvironmentStatus(environmentWith(true, true, false));
    // A ready tunnel is there on purpose: an update would stop it first, and "find alpha" would
    // then show up in the order below.
    snapshotWith({}, {profileWith(QStringLiteral("alpha"), TunnelProfileState::ready)});
    // Counted after the arrangement, because installSerenaAgentTool() has itself called uv with
    // "install"; the check at the end looks only at calls from here on.
    const qsizetype uvCallsBefore = fakes.calls(QStringLiteral("uv")).size();

    const bool done = f->run(f->controller->installMissingRequiredTools());

    EXPECT_TRUE(done);
    EXPECT_EQ(f->controller->statusMessage(), "Required tools are installed and ready.");
    EXPECT_EQ(order, (QStringList{"status Install required tools", "status Required tools are installed and ready."}));
    ASSERT_TRUE(f->controller->environmentStatus());
    // The hand-made status has no path, so this one comes from the scan after the installation.
    EXPECT_EQ(f->controller->environmentStatus()->tunnelClient().path(), managedTunnelClient());
    // The version text needs the release lookup, so the closing scan was the one that also checks
    // for updates.
    EXPECT_EQ(f->controller->environmentStatus()->tunnelClient().updateMessage(), "Latest stable: 0.4.2");
    // Neither uv nor Serena was installed again.
    for (const test::FakeCall &call : fakes.calls(QStringLiteral("uv")).mid(uvCallsBefore)) {
        EXPECT_FALSE(call.argv.contains(QStringLiteral("install"))) << call.argv.join(' ').toStdString();
    }
    EXPECT_FALSE(f->controller->busy());
}

TEST_F(ToolCommandsTest, AFailedInstallerEndsTheSequenceAndKeepsTheStatus) {
    installUvAndSerena();
    // The release has a tag but no assets, so the installer gets as far as the release document
    // and fails there.
    server.route(QStringLiteral("/github/repos/openai/tunnel-client/releases/latest"),
                 test::HttpFixtureServer::json(R"({"tag_name": "v0.4.2"})"));
    f->access().setEnvironmentStatus(environmentWith(true, true, false));

    EXPECT_FALSE(f->run(f->controller->installMissingRequiredTools()));
    EXPECT_EQ(f->controller->statusMessage(), "The tunnel-client release does not contain downloadable assets.");
    EXPECT_FALSE(f->controller->environmentStatus()->tunnelClient().installed());
    // The fake uv is on PATH, so a new scan would have filled in its path.
    EXPECT_TRUE(f->controller->environmentStatus()->uv().path().isEmpty()); // the status from before
    EXPECT_FALSE(f->controller->busy());
}

TEST_F(ToolCommandsTest, UvAndSerenaUpdatesShowTheInstallersTextRescanAndLeaveRunningProjectsAlone) {
    const struct {
        const char *what;
        QString command;
        Json script;
        std::function<QCoro::Task<void>(AppController &)> run;
        QString status;
        // False where the command fails: rebuild() leaves no cached status, and a failure must not
        // produce one.
        bool rescanned;
        // A Serena server of another test runs on the machine meanwhile.
        bool foreignServer = false;
    } cases[] = {
        {"uv", QStringLiteral("self-update"), Json{{"stdout", "success: Upgraded uv to v0.9.9\n"}},
         [](AppController &c) { return c.installOrUpdateUv(); }, QStringLiteral("success: Upgraded uv to v0.9.9"),
         true},
        {"uv, already current", QStringLiteral("self-update"), Json{{"stdout", ""}},
         [](AppController &c) { return c.installOrUpdateUv(); }, QStringLiteral("uv is already up to date."), true},
        // The fake Serena environment holds no Python that loads the lifecycle
        // tools, so the update fails there: the failure shows, nothing is
        // rescanned.
        {"Serena, failing", QStringLiteral("tool-upgrade"), Json{{"stdout", "Updated serena-agent v0.1.4 -> v0.1.5\n"}},
         [](AppController &c) { return c.installOrUpdateSerena(); },
         QStringLiteral("Serena loaded, but one or more lifecycle tools were not registered."), false},
        // Another test's server is not one of this controller's: the update
        // is not turned into a staged repair by it.
        {"Serena, failing, beside another test's Serena server", QStringLiteral("tool-upgrade"),
         Json{{"stdout", "Updated serena-agent v0.1.4 -> v0.1.5\n"}},
         [](AppController &c) { return c.installOrUpdateSerena(); },
         QStringLiteral("Serena loaded, but one or more lifecycle tools were not registered."), false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rebuild();
        installUvAndSerena();
        installSerenaAgentTool();
        fakes.script(QStringLiteral("uv"), c.command, c.script);
        const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
        snapshotWith({project}, {profileWith(QStringLiteral("alpha"), TunnelProfileState::ready)});
        // Shows the project as running, to give the update something it could wrongly stop.
        f->access().setRuntime(project.id(), runningRuntime());
        // Lives for one row only; its destructor ends the server before the next row starts.
        std::optional<ForeignSerenaServer> foreign;
        if (c.foreignServer) {
            foreign.emplace();
            // Without a listening server the row would pass for the wrong reason, so the test
            // stops here if it is not up.
            ASSERT_TRUE(foreign->up());
            // The machine sees it; only this test's view leaves it out.
            ASSERT_TRUE(ProcessInspector::system()
                            ->processIdsNamed(QStringLiteral("serena"))
                            .contains(foreign->process.processId()));
        }

        f->run(c.run(*f->controller));

        EXPECT_EQ(f->controller->statusMessage(), c.status);
        // Ends the test on a mismatch, because the lines below read through the optional.
        ASSERT_EQ(f->controller->environmentStatus().has_value(), c.rescanned);
        if (c.rescanned) {
            EXPECT_TRUE(f->controller->environmentStatus()->uv().installed());
            EXPECT_TRUE(f->controller->environmentStatus()->serena().installed());
        }
        // A stop of the project would make the supervisor list its tunnels, and a stop of the
        // profile would look up alpha. Neither entry may appear.
        EXPECT_FALSE(order.contains(QStringLiteral("supervisor lists"))) << order.join('\n').toStdString();
        EXPECT_FALSE(order.contains(QStringLiteral("find alpha")));
        EXPECT_FALSE(f->controller->busy());
        if (foreign) {
            EXPECT_EQ(foreign->process.state(), QProcess::Running) << "another test's server is left alone";
        }
    }
}

TEST_F(ToolCommandsTest, TunnelClientUpdateStopsEverythingBeforeTheReplaceAndRestartsItAfter) {
    test::publishFakeTunnelClientRelease(server);
    // Makes the restart of beta fail, so the test also covers an update that works while a tunnel
    // does not come back.
    refuseLaunches = true;
    const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    const TunnelProfile alpha = profileWith(QStringLiteral("alpha"), TunnelProfileState::ready);
    // Only an AI client on it: still active.
    const TunnelProfile beta = profileWith(QStringLiteral("beta"), TunnelProfileState::stopped, true);
    const TunnelProfile gamma = profileWith(QStringLiteral("gamma"), TunnelProfileState::stopped);
    // Must be filled before adopt(), which finds the project's tunnel through it.
    supervisorListing = {alpha};
    snapshotWith({project}, {alpha, beta, gamma});
    adopt(project);

    f->run(f->controller->installOrUpdateTunnelClient());

    // Only beta is named, with the text thrown by the profile launch hook; the refused launch
    // through the supervisor is not part of this message.
    const QString failure = "tunnel-client was updated, but some tunnels could not be restarted: beta: "
                            "launch refused";
    // Gamma has no entry at all: it is stopped and has no AI client, so it is neither stopped nor
    // started.
    EXPECT_EQ(order, (QStringList{
                         "status Install/update tunnel-client",
                         "status Stopping active tunnel-client processes before update...",
                         // The managed project first (its supervisor looks its tunnel up)...
                         "supervisor lists",
                         // ...then every active profile, its own included.
                         "find alpha",
                         "find beta",
                         "status Restarting tunnels after tunnel-client update...",
                         // Alpha comes back through its project, not as a profile.
                         "supervisor lists",
                         "supervisor launches Alpha",
                         "find beta",
                         "launch beta",
                         "status " + failure,
                     }))
        << order.join('\n').toStdString();
    EXPECT_EQ(f->controller->statusMessage(), failure);
    // The new program stays in place even though a restart failed.
    EXPECT_TRUE(QFileInfo(managedTunnelClient()).isExecutable());
    EXPECT_FALSE(f->controller->busy());
}

TEST_F(ToolCommandsTest, TunnelClientUpdateOutcomes) {
    const struct {
        const char *what;
        std::function<void(ToolCommandsTest &)> prepare;
        // The full expected sequence. The data folder is new for each row, so its path is left
        // open here and filled in before the comparison.
        QStringList order;
    } cases[] = {
        {"nothing runs",
         [](ToolCommandsTest &t) { test::publishFakeTunnelClientRelease(t.server); },
         {"status Install/update tunnel-client", "status Replacing tunnel-client...",
          "status Restarting tunnels after tunnel-client update...",
          "status Installed tunnel-client 0.4.2: {bin}/tunnel-client"}},
        {"a running profile is stopped and started again: the update's text closes",
         [](ToolCommandsTest &t) {
             test::publishFakeTunnelClientRelease(t.server);
             t.snapshotWith({}, {profileWith(QStringLiteral("beta"), TunnelProfileState::ready)});
         },
         {"status Install/update tunnel-client", "status Stopping active tunnel-client processes before update...",
          "find beta", "status Restarting tunnels after tunnel-client update...", "find beta", "launch beta",
          "status Installed tunnel-client 0.4.2: {bin}/tunnel-client; active tunnels restarted."}},
        {"the release is unusable: nothing is stopped",
         [](ToolCommandsTest &t) {
             // The release is checked before any tunnel is touched, so beta, though ready, is
             // never looked up.
             t.server.route(QStringLiteral("/github/repos/openai/tunnel-client/releases/latest"),
                            test::HttpFixtureServer::json(R"({"tag_name": "v0.4.2"})"));
             t.snapshotWith({}, {profileWith(QStringLiteral("beta"), TunnelProfileState::ready)});
         },
         {"status Install/update tunnel-client",
          "status The tunnel-client release does not contain downloadable assets."}},
        {"the replace fails after the stops: they are restarted, the install failure shows",
         [](ToolCommandsTest &t) {
             test::publishFakeTunnelClientRelease(t.server);
             t.refuseLaunches = true;
             // A file where the managed copy's folder belongs.
             QDir().mkpath(t.f->appData.dataRoot());
             // A plain file under the folder's name makes creating that folder fail. The release
             // itself is good, so the failure comes only after the stops. The data folder is made
             // first so that there is a place to write the file.
             test::writeAll(t.f->appData.dataRoot() + QStringLiteral("/bin"), "not a folder");
             t.snapshotWith({}, {profileWith(QStringLiteral("beta"), TunnelProfileState::ready)});
         },
         {"status Install/update tunnel-client", "status Stopping active tunnel-client processes before update...",
          "find beta", "status Restarting tunnels after tunnel-client update...",
          "status Cannot create the folder for tunnel-client. (" + QString() + ")"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rebuild();
        c.prepare(*this);
        f->run(f->controller->installOrUpdateTunnelClient());
        // The folder in a failure is this case's own data folder.
        QStringList expected = c.order;
        // Can only run after rebuild(), which decides the data folder. Both replacements work on a
        // copy, since the table is constant.
        expected.replaceInStrings(QStringLiteral("()"), "(" + f->appData.dataRoot() + "/bin)");
        expected.replaceInStrings(QStringLiteral("{bin}"), f->appData.dataRoot() + "/bin");
        EXPECT_EQ(order, expected) << order.join('\n').toStdString();
        EXPECT_FALSE(f->controller->busy());
    }
}

// ----------------------------------------------------------------- removal

TEST_F(ToolCommandsTest, RemovingTunnelClientStopsWhatRunsAndLogsEveryStep) {
    const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    const TunnelProfile alpha = profileWith(QStringLiteral("alpha"), TunnelProfileState::ready);
    supervisorListing = {alpha};
    snapshotWith({project}, {alpha, profileWith(QStringLiteral("gamma"), TunnelProfileState::stopped)});
    adopt(project);
    // Placed in the controller's own data folder, so the removal has a managed copy to delete.
    test::placeFake(QStringLiteral("tunnel-client"), managedTunnelClient());

    const ToolUninstallReport report = f->run(f->controller->uninstallTunnelClient());

    EXPECT_TRUE(report.succeeded());
    EXPECT_EQ(report.tool(), "tunnel-client");
    // Guards the fixed positions read below: two stops and the closing refresh are the least a
    // report can hold here.
    ASSERT_GE(report.steps().size(), 3);
    EXPECT_EQ(report.steps().at(0), "Stopped managed project tunnel: p1.");
    // Alpha is reported twice, once as the project's tunnel and once as a profile of its own,
    // because the project is stopped first and then every active profile.
    EXPECT_EQ(report.steps().at(1), "Stopped observed tunnel profile: alpha.");
    EXPECT_EQ(report.steps().last(), "Environment and runtime status were refreshed after uninstall.");
    EXPECT_THAT(report.summary().toStdString(), StartsWith("Uninstalled tunnel-client."));
    EXPECT_FALSE(QFileInfo::exists(managedTunnelClient()));
    EXPECT_EQ(f->controller->statusMessage(), report.summary());
    // Only the start is compared: it shows that the stop comes before the removal.
    EXPECT_EQ(order.mid(0, 3), (QStringList{"status Uninstall tunnel-client",
                                            "status Stopping active tunnels before removing tunnel-client...",
                                            "supervisor lists"}));
    EXPECT_FALSE(f->controller->environmentStatus()->tunnelClient().installed());
    EXPECT_FALSE(f->controller->busy());
}

TEST_F(ToolCommandsTest, RemovingSerenaStopsEveryRunningManagedProject) {
    // p1's Serena runs inside its tunnel profile; p2 is not running.
    const ProjectProfile running = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    const ProjectProfile idle = makeProject(QStringLiteral("p2"), QStringLiteral("Beta"));
    // One list serves as the supervisor's listing and as the snapshot's profiles, so both describe
    // the same ready tunnel.
    supervisorListing = {profileWith(QStringLiteral("alpha"), TunnelProfileState::ready)};
    snapshotWith({running, idle}, supervisorListing);
    adopt(running);

    const ToolUninstallReport report = f->run(f->controller->uninstallSerena());

    EXPECT_TRUE(report.succeeded()) << report.copyText().toStdString();
    EXPECT_EQ(report.tool(), "Serena Agent");
    EXPECT_EQ(report.steps().first(), "Stopped managed runtime: p1.");
    // Only p1 was adopted and marked as running, so the idle project must not be reported as
    // stopped.
    EXPECT_EQ(report.steps().count("Stopped managed runtime: p2."), 0);
    EXPECT_EQ(report.steps().last(), "Environment and runtime status were refreshed after uninstall.");
    EXPECT_EQ(order.mid(0, 3), (QStringList{"status Uninstall Serena Agent",
                                            "status Stopping managed project runtimes before removing Serena...",
                                            "supervisor lists"}));
}

TEST_F(ToolCommandsTest, RemovalReports) {
    const struct {
        const char *what;
        std::function<void(ToolCommandsTest &)> prepare;
        std::function<QCoro::Task<ToolUninstallReport>(AppController &)> command;
        bool succeeded;
        // Empty means that the first step is not checked. The last step is compared only in rows
        // that succeed.
        QString firstStep;
        QString lastStep;
    } cases[] = {
        {"tunnel-client with nothing running", [](ToolCommandsTest &) {},
         [](AppController &c) { return c.uninstallTunnelClient(); }, true,
         "No active tunnel process needed to be stopped.",
         "Environment and runtime status were refreshed after uninstall."},
        {"Serena with nothing running", [](ToolCommandsTest &) {},
         [](AppController &c) { return c.uninstallSerena(); }, true,
         "No active managed Serena runtime needed to be stopped.",
         "Environment and runtime status were refreshed after uninstall."},
        {"uv while Serena is installed",
         [](ToolCommandsTest &t) {
             t.installUvAndSerena();
             // Serena as the uv tool it is.
             t.installSerenaAgentTool();
         },
         [](AppController &c) { return c.uninstallUv(); }, false, {}, {}},
        {"uv with nothing installed", [](ToolCommandsTest &) {},
         [](AppController &c) { return c.uninstallUv(); }, true, {},
         "Environment status was re-scanned after uninstall."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rebuild();
        c.prepare(*this);
        // Once true it stays true: the busy state is over when the command returns, so it has to
        // be caught from the change signals in between.
        bool busyDuring = false;
        QObject::connect(f->controller.get(), &AppController::changed,
                         [&] { busyDuring = busyDuring || f->controller->busy(); });
        const ToolUninstallReport report = f->run(c.command(*f->controller));
        EXPECT_EQ(report.succeeded(), c.succeeded) << report.copyText().toStdString();
        // A refused removal must leave a log too, and first() and last() below need at least one
        // step.
        ASSERT_FALSE(report.steps().isEmpty());
        if (!c.firstStep.isEmpty()) {
            EXPECT_EQ(report.steps().first(), c.firstStep);
        }
        if (c.succeeded) {
            EXPECT_EQ(report.steps().last(), c.lastStep);
        } else {
            EXPECT_THAT(report.summary().toStdString(), HasSubstr("Uninstall Serena Agent before removing uv."));
            // The error's type prefix must not reach the user; the summary begins with the message
            // itself.
            EXPECT_FALSE(report.summary().startsWith("Bad state: "));
            // The refusal closes the log, and its text is the same one the summary shows.
            EXPECT_EQ(report.steps().last(), "Uninstall stopped with an error: " + report.summary());
            // Nothing was removed, so no step may claim a new scan.
            EXPECT_EQ(std::count_if(report.steps().cbegin(), report.steps().cend(),
                                    [](const QString &step) { return step.contains("re-scanned"); }),
                      0);
        }
        EXPECT_EQ(f->controller->statusMessage(), report.summary());
        EXPECT_TRUE(busyDuring);
        EXPECT_FALSE(f->controller->busy());
    }
}

} // namespace
} // namespace vendrel
