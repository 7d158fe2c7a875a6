// The start-up migration over the real tunnel profile service and the fake
// tunnel-client and serena: re-linking, import, the port move (a foreign
// holder against the Serena of the last run), profiles over standard input
// and output, convergence and per-profile failures; and the removal of a
// running project.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/app_controller_fixture.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QUuid>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

QString urlOn(int port) { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(port); }

// Shared ground for tests that write profiles and projects to disk, let a real controller work on
// them and then compare the stored projects and the recorded calls of the fakes. The members are
// public because the case tables reach them from lambdas through a MigrationTest reference, which
// protected access would not allow.
class LiveControllerTest : public ::testing::Test {
public:
    // The working folder is created because a profile is only imported for a folder that exists.
    // The credential goes into the store alone; no controller has loaded it yet.
    LiveControllerTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        QDir().mkpath(folder);
        CredentialService credentials(secrets, AppPaths::current());
        credentialId = test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                                      QStringLiteral("sk-migration-0123456789")))
                           .id();
    }
    ~LiveControllerTest() override {
        // A test that ends early through a failed assertion leaves its controller alive, while
        // others have already reset it. The controller is shut down before its processes are
        // stopped, so it does not see them vanish while still at work.
        if (controller) {
            test::runTask(controller->shutdown());
            controller.reset();
        }
        peers.stopAll();
    }

    // Makes a controller over the stored state without initializing it, so nothing starts by
    // itself. A previous controller has to be shut down first, as the assignment destroys it.
    void build() {
        AppControllerOptions options;
        options.secureStore = secrets;
        options.platformApiBaseUrl = QString();
        controller = std::make_unique<AppController>(nullptr, std::move(options));
        // Keeps the status text at every change, since a later one replaces it in the controller.
        // The list is not cleared between controllers.
        QObject::connect(controller.get(), &AppController::changed,
                         [this] { statuses.append(controller->statusMessage()); });
    }
    // Builds the controller, refreshes the snapshot and migrates its projects.
    AppController::MigrationOutcome migrate() {
        build();
        // The migration works from the snapshot, so the refresh must come first; without it there
        // would be no snapshot to take the projects from.
        test::runTask(controller->refreshRuntime(false));
        const QList<ProjectProfile> projects = controller->snapshot()->projects();
        // Called directly and not through initialize(), so that the test gets the outcome with its
        // failures and projects.
        return test::runTask(controller->_migrateManagedProjects(projects));
    }

    // The process id keeps test programs that run at the same time from meeting each other's
    // tunnels: "good" becomes "good-4711" in process 4711.
    QString name(const QString &base) const {
        return base + QLatin1Char('-') + QString::number(QCoreApplication::applicationPid());
    }
    // A profile over Streamable HTTP at the URL.
    void httpProfile(const QString &profile, int healthPort, const QString &url, const QString &tunnelId = "tun-m") {
        peers.writeProfile(profile, healthPort, tunnelId, url);
    }
    // A profile that runs Serena itself over standard input and output.
    void stdioProfile(const QString &profile, int healthPort, const QString &projectFolder,
                      const QString &tunnelId = QStringLiteral("tun-m")) {
        QString yaml = QStringLiteral("name: %1\n").arg(profile);
        // An empty id leaves the line out altogether, which gives a profile with no tunnel to
        // convert.
        if (!tunnelId.isEmpty()) {
            yaml += QStringLiteral("tunnel_id: %1\n").arg(tunnelId);
        }
        // The key is named by its environment variable only, so the file holds no secret. The
        // health port fills the first placeholder and the folder the second, and that --project
        // folder is what the migration has to go by, as there is no URL.
        yaml += QStringLiteral("control_plane:\n  api_key: env:CONTROL_PLANE_API_KEY\n"
                               "health:\n  listen_addr: \"127.0.0.1:%1\"\n"
                               "mcp:\n  command: \"serena start-mcp-server --project %2\"\n")
                    .arg(healthPort)
                    .arg(projectFolder);
        peers.writeProfile(profile, yaml);
    }
    // Without the flag this is a project from before the migration. With it the separate launch,
    // the executable and the arguments are already what the migration would write, so it has
    // nothing to change. The flag needs a URL with a port, because the arguments are built from
    // it.
    ProjectProfile project(const QString &id, const QString &profile, const QString &url, bool migrated = false) {
        ProjectProfileData d = test::makeProject(id, profile, url, folder).data();
        d.workingDirectory = folder;
        if (migrated) {
            d.launchSerenaSeparately = true;
            d.serenaExecutable = QStringLiteral("serena");
            d.serenaArguments = serenaHttpArguments(QUrl(url).port(), folder);
        }
        return ProjectProfile(d);
    }
    // Remembers the bytes of the file just written, against which saved() compares; each call
    // starts the comparison afresh.
    void store(const QList<ProjectProfile> &projects) {
        test::runTask(ProjectStore(AppPaths::current()).save(projects));
        storedBytes = test::readAll(AppPaths::current().projectsFile());
    }
    QList<ProjectProfile> stored() { return test::runTask(ProjectStore(AppPaths::current()).load()); }
    // Tells whether the file differs from the last remembered bytes. Writing the same content
    // again does not count as a save.
    bool saved() { return test::readAll(AppPaths::current().projectsFile()) != storedBytes; }
    // Returns the init calls recorded so far, not only those of the current case, so a looping
    // test has to compare with the count from before.
    QList<test::FakeCall> initCalls() {
        QList<test::FakeCall> calls;
        for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client"))) {
            if (call.argv.value(0) == QStringLiteral("init")) {
                calls.append(call);
            }
        }
        return calls;
    }
    // Gives the word after the option. For a missing option indexOf() is -1, so the first word
    // comes back, "init" for the calls used here; for an option at the very end the result is
    // empty.
    static QString argument(const test::FakeCall &call, const QString &option) {
        return call.argv.value(call.argv.indexOf(option) + 1);
    }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    QString credentialId;
    // Initialized from appData, so it has to stay declared after it.
    const QString folder = appData.filePath(QStringLiteral("work/migrated"));
    std::unique_ptr<AppController> controller;
    QByteArray storedBytes;
    QStringList statuses;
};

// Adds nothing to the fixture; like the next one it only gives its tests a suite name of their
// own.
class MigrationTest : public LiveControllerTest {};
class LiveCommandsTest : public LiveControllerTest {};

TEST_F(MigrationTest, RelinksByTheOneProjectWithTheProfilesUrl) {
    const int port = test::freeLoopbackPort();
    const QString profile = name(QStringLiteral("relinked"));
    httpProfile(profile, test::freeLoopbackPort(), urlOn(port));
    store({project(QStringLiteral("p1"), QStringLiteral("legacy-name"), urlOn(port).toUpper() + QStringLiteral("/"))});

    const AppController::MigrationOutcome outcome = migrate();
    EXPECT_TRUE(outcome.failures.isEmpty());
    const QList<ProjectProfile> projects = stored();
    ASSERT_EQ(projects.size(), 1);
    EXPECT_EQ(projects[0].tunnelProfile(), profile);
    EXPECT_TRUE(projects[0].launchSerenaSeparately());
    // The project takes over the profile's own spelling of the URL, not the variant it was stored
    // with.
    EXPECT_EQ(projects[0].serenaMcpUrl(), urlOn(port));
    EXPECT_EQ(projects[0].serenaArguments(), serenaHttpArguments(port, folder));
    // The profile already speaks HTTP on a usable port, so only the project is changed.
    EXPECT_TRUE(initCalls().isEmpty());
    // The outcome must carry the projects as changed, the same as those on disk, for the caller to
    // go on with.
    ASSERT_EQ(outcome.projects.size(), 1);
    EXPECT_EQ(outcome.projects[0].tunnelProfile(), profile);
}

TEST_F(MigrationTest, LeavesProfilesAloneThatItCannotPlace) {
    // Each case sets up its profiles and projects through the fixture it is handed. All of them
    // must end the same way: no failure, no save and no init.
    struct Case {
        const char *what;
        std::function<void(MigrationTest &)> arrange;
    } cases[] = {
        {"two projects share the profile's URL and the profile names no folder",
         [](MigrationTest &t) {
             // Both projects fit equally well, and an HTTP profile names no folder that could
             // decide between them, so neither is linked.
             const int port = test::freeLoopbackPort();
             t.httpProfile(t.name(QStringLiteral("shared")), test::freeLoopbackPort(), urlOn(port));
             t.store({t.project(QStringLiteral("a"), QStringLiteral("x"), urlOn(port)),
                      t.project(QStringLiteral("b"), QStringLiteral("y"), urlOn(port))});
         }},
        {"the profile's folder does not exist",
         [](MigrationTest &t) {
             // This folder is never created, so there is no project to import for the profile.
             t.stdioProfile(t.name(QStringLiteral("nowhere")), test::freeLoopbackPort(),
                            t.appData.filePath(QStringLiteral("missing")));
             t.store({});
         }},
        {"no MCP URL and no tunnel id",
         [](MigrationTest &t) {
             // The project does link this profile, but without a tunnel id a new profile could not
             // be written for it.
             const QString profile = t.name(QStringLiteral("bare"));
             t.stdioProfile(profile, test::freeLoopbackPort(), t.folder, QString());
             t.store({t.project(QStringLiteral("a"), profile, QString())});
         }},
        {"already migrated",
         [](MigrationTest &t) {
             const int port = test::freeLoopbackPort();
             const QString profile = t.name(QStringLiteral("done"));
             t.httpProfile(profile, test::freeLoopbackPort(), urlOn(port));
             t.store({t.project(QStringLiteral("a"), profile, urlOn(port), true)});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The profiles folder is shared by all cases, so a profile left from the last one would
        // take part in the next. The projects need no such clearing, because store() replaces the
        // whole list.
        for (const QString &file : QDir(peers.profilesDirectory()).entryList(QDir::Files)) {
            QFile::remove(peers.profilesDirectory() + QLatin1Char('/') + file);
        }
        c.arrange(*this);
        const AppController::MigrationOutcome outcome = migrate();
        // Leaving a profile alone is a normal result and must not be reported to the user as a
        // failure.
        EXPECT_TRUE(outcome.failures.isEmpty());
        EXPECT_FALSE(saved());
        EXPECT_TRUE(initCalls().isEmpty());
        test::runTask(controller->shutdown());
        controller.reset();
    }
}

TEST_F(MigrationTest, ImportsAProfileOverStandardInputAndOutputAsAnHttpProject) {
    const QString profile = name(QStringLiteral("imported"));
    const int healthPort = test::freeLoopbackPort();
    stdioProfile(profile, healthPort, folder);
    store({});

    // The credentials have not been loaded yet: the import still gets the
    // first one.
    const AppController::MigrationOutcome outcome = migrate();
    EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join("; ").toStdString();
    const QList<test::FakeCall> inits = initCalls();
    // One call turns the profile into an HTTP one in place: it has to overwrite the existing
    // profile, hence --force, and must keep the health address it had.
    ASSERT_EQ(inits.size(), 1);
    EXPECT_TRUE(inits[0].argv.contains(QStringLiteral("--force")));
    EXPECT_EQ(argument(inits[0], QStringLiteral("--health-listen-addr")),
              QStringLiteral("127.0.0.1:%1").arg(healthPort));
    // The migration picks the port itself, so the test cannot know it beforehand. It takes the URL
    // from the call and expects the project to agree with it.
    const QString newUrl = argument(inits[0], QStringLiteral("--mcp-server-url"));

    const QList<ProjectProfile> projects = stored();
    ASSERT_EQ(projects.size(), 1);
    const ProjectProfile &imported = projects[0];
    // The id is made up on import; fromString() gives a null UUID for text that is not one.
    EXPECT_FALSE(QUuid::fromString(imported.id()).isNull());
    // Named after the last part of its folder: work/migrated gives "migrated".
    EXPECT_EQ(imported.name(), QStringLiteral("migrated"));
    EXPECT_EQ(imported.tunnelProfile(), profile);
    // The placeholder is stored as it stands and not replaced by the profile's name.
    EXPECT_EQ(imported.tunnelArguments(), QStringLiteral("run --profile {profile}"));
    EXPECT_EQ(imported.tunnelExecutable(), controller->snapshot()->tunnelClientPath().value_or(QString()));
    EXPECT_EQ(imported.runtimeCredentialId(), credentialId);
    EXPECT_EQ(imported.aiClient(), QStringLiteral("ChatGPT"));
    EXPECT_TRUE(imported.autoStart());
    EXPECT_EQ(imported.startupDelaySeconds(), 2);
    EXPECT_TRUE(imported.launchSerenaSeparately());
    EXPECT_EQ(imported.serenaMcpUrl(), newUrl);
    EXPECT_EQ(imported.serenaArguments(), serenaHttpArguments(QUrl(newUrl).port(), folder));
    EXPECT_EQ(imported.projectPath(), folder);
    EXPECT_EQ(imported.workingDirectory(), folder);

    // A second run over its own output changes nothing.
    storedBytes = test::readAll(AppPaths::current().projectsFile());
    test::runTask(controller->shutdown());
    controller.reset();
    const AppController::MigrationOutcome second = migrate();
    EXPECT_TRUE(second.failures.isEmpty());
    EXPECT_FALSE(saved());
    // Still the one call of the first run, as the record goes on across controllers.
    EXPECT_EQ(initCalls().size(), 1);
}

TEST_F(MigrationTest, MovesAPortHeldByAnotherProgramButNotByTheProjectsOwnSerena) {
    struct Case {
        const char *what;
        bool ownSerena;
    } cases[] = {{"a foreign program holds the port", false}, {"the last run's Serena still serves it", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int port = test::freeLoopbackPort();
        const int healthPort = test::freeLoopbackPort();
        // Each case gets a profile name of its own, so the calls and projects of the two can be
        // told apart.
        const QString profile = name(c.ownSerena ? QStringLiteral("own") : QStringLiteral("foreign"));
        httpProfile(profile, healthPort, urlOn(port));
        store({project(QStringLiteral("p-") + profile, profile, urlOn(port), true)});
        // Lives for one round of the loop, so the port is released when the round ends. It stays
        // unused in the case with the project's own Serena.
        QTcpServer foreign;
        if (c.ownSerena) {
            // Started with the project's port and folder on its command line, like the Serena an
            // earlier run would have left behind.
            peers.start(QStringLiteral("serena"),
                        {QStringLiteral("start-mcp-server"), QStringLiteral("--transport"),
                         QStringLiteral("streamable-http"), QStringLiteral("--port"), QString::number(port),
                         QStringLiteral("--project"), folder});
            // The port must really be taken before the migration looks at it, or the case would
            // pass just because the port seemed free.
            ASSERT_TRUE(test::waitForListening(port));
        } else {
            ASSERT_TRUE(foreign.listen(QHostAddress::LocalHost, port));
        }
        // The second round also sees the calls of the first, so only the difference counts.
        const int initsBefore = initCalls().size();

        const AppController::MigrationOutcome outcome = migrate();
        EXPECT_TRUE(outcome.failures.isEmpty()) << outcome.failures.join("; ").toStdString();
        if (c.ownSerena) {
            // The program on the port is the project's own, to be used again, so neither the
            // profile nor the project may be touched.
            EXPECT_EQ(initCalls().size(), initsBefore);
            EXPECT_FALSE(saved());
        } else {
            const QList<test::FakeCall> inits = initCalls();
            ASSERT_EQ(inits.size(), initsBefore + 1);
            const test::FakeCall &init = inits.last();
            EXPECT_EQ(argument(init, QStringLiteral("--profile")), profile);
            EXPECT_TRUE(init.argv.contains(QStringLiteral("--force")));
            EXPECT_EQ(argument(init, QStringLiteral("--health-listen-addr")),
                      QStringLiteral("127.0.0.1:%1").arg(healthPort));
            // Profile and project have to move together: the URL given to init, the stored URL and
            // the port in Serena's arguments must all be the same, or the tunnel would forward to
            // a port nobody serves.
            const QString moved = argument(init, QStringLiteral("--mcp-server-url"));
            EXPECT_NE(QUrl(moved).port(), port);
            const QList<ProjectProfile> projects = stored();
            ASSERT_EQ(projects.size(), 1);
            EXPECT_EQ(projects[0].serenaMcpUrl(), moved);
            EXPECT_EQ(projects[0].serenaArguments(), serenaHttpArguments(QUrl(moved).port(), folder));
        }
        test::runTask(controller->shutdown());
        controller.reset();
        // Ends the fake Serena of this round before the next one chooses its ports.
        peers.stopAll();
    }
}

TEST_F(MigrationTest, AFailingProfileIsSkippedAndReportedAfterTheAutoStart) {
    const QString good = name(QStringLiteral("good"));
    const QString bad = name(QStringLiteral("bad"));
    // The two profiles serve different folders, so neither can be taken for the other's project.
    const QString otherFolder = appData.filePath(QStringLiteral("work/other"));
    QDir().mkpath(otherFolder);
    stdioProfile(bad, test::freeLoopbackPort(), otherFolder);
    stdioProfile(good, test::freeLoopbackPort(), folder);
    // The script applies only to calls for the bad profile, so the good one's init runs as usual
    // in the same migration.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("init"),
                 Json{{"exitCode", 1}, {"stderr", "init exploded"}, {"skipAction", true}}, bad);
    store({});

    // At start-up: the good profile is imported and saved, the bad one is
    // reported by name once the rest has run, and the refresh, which went
    // through, is not reported as failed.
    build();
    // This time the whole start-up runs, as the test is about what it reports and in which order.
    test::runTask(controller->initialize());
    const QString expected = QStringLiteral("A profile could not be converted to Serena Streamable HTTP: ") + bad +
                             QStringLiteral(": init exploded");
    // The list is searched and not the current status, because a later message may already have
    // replaced this one.
    ASSERT_TRUE(test::waitUntil([&] { return statuses.contains(expected); }, 20000ms)) << statuses.join(" | ").toStdString();
    EXPECT_TRUE(statuses.contains(QStringLiteral("Manager state refreshed")));
    for (const QString &status : std::as_const(statuses)) {
        EXPECT_FALSE(status.startsWith(QStringLiteral("Manager state refresh failed"))) << status.toStdString();
    }
    const QList<ProjectProfile> projects = stored();
    // The good profile is stored in spite of the other's failure, and nothing of the bad one is
    // kept.
    ASSERT_EQ(projects.size(), 1);
    EXPECT_EQ(projects[0].tunnelProfile(), good);
    EXPECT_TRUE(projects[0].launchSerenaSeparately());
}

// A running project that is removed is stopped first, as by the user, so
// the supervisor never recovers it unstored.
TEST_F(LiveCommandsTest, RemovingARunningProjectStopsItFirst) {
    const int adminPort = test::freeLoopbackPort();
    const int serenaPort = test::freeLoopbackPort();
    const QString profile = name(QStringLiteral("removed"));
    httpProfile(profile, adminPort, urlOn(serenaPort), QStringLiteral("tun-removed"));
    // Begins with a project from before the migration and fills in by hand what a start needs, as
    // no migration runs in this test.
    ProjectProfileData d = project(QStringLiteral("p-removed"), profile, urlOn(serenaPort)).data();
    d.launchSerenaSeparately = true;
    d.serenaExecutable = test::FakePeers::executable(QStringLiteral("serena"));
    d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                            .arg(serenaPort)
                            .arg(folder);
    d.tunnelExecutable = test::FakePeers::executable(QStringLiteral("tunnel-client"));
    // No pause between the starts, so the test does not wait for one.
    d.startupDelaySeconds = 0;
    d.runtimeCredentialId = credentialId;
    const ProjectProfile running(d);
    store({running});
    build();
    test::runTask(controller->refreshRuntime(false));
    // Started through the supervisor itself, so that the state can be checked as soon as the call
    // returns.
    test::runTask(controller->services().supervisor->start(running));
    ProjectRuntime runtime = controller->services().supervisor->runtimeOf(running.id());
    ASSERT_EQ(runtime.tunnelState(), ManagedProcessState::running) << runtime.lastMessage().toStdString();
    ASSERT_TRUE(runtime.serenaPid() && runtime.tunnelPid());
    // Copied out now, as the runtime is read again after the removal and then no longer has active
    // processes.
    const qint64 tunnelPid = *runtime.tunnelPid();
    const qint64 serenaPid = *runtime.serenaPid();

    test::runTask(controller->removeProject(running));
    EXPECT_EQ(controller->statusMessage(), QStringLiteral("Removed project 'p-removed'"));
    EXPECT_TRUE(stored().isEmpty());
    runtime = controller->services().supervisor->runtimeOf(running.id());
    // The supervisor still answers for the removed project. This message shows that the stop was
    // taken as the user's wish and not as a crash to recover from.
    EXPECT_EQ(runtime.lastMessage(), QStringLiteral("Stopped by user"));
    EXPECT_FALSE(runtime.hasActiveProcess());
    // The end of a process may be seen a little later than the call returns, so both pids are
    // polled for up to 5 seconds.
    EXPECT_TRUE(test::waitUntil([&] { return !peers.runningPids().contains(tunnelPid); }, 5000ms));
    EXPECT_TRUE(test::waitUntil([&] { return !peers.runningPids().contains(serenaPid); }, 5000ms));
}

// The runtime key a profile start hands to tunnel-client: the linked
// project's, else the only one listed, the environment's included.
TEST_F(LiveCommandsTest, StartingAProfileUsesTheKeyItCanChoose) {
    struct Case {
        const char *what;
        bool environmentOnly;
        bool linkedWithSecondKey;
    } cases[] = {
        {"the only stored key", false, false},
        {"only the environment's key", true, false},
        {"the linked project's key among two", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CredentialService credentials(secrets, AppPaths::current());
        // Clears the credential saved by the fixture and those of the previous case, so that each
        // case begins without a stored key and "the only one" is true.
        for (const RuntimeCredential &stale : test::runTask(credentials.list())) {
            test::runTask(credentials.deleteCredential(stale.id()));
        }
        // The loop variable refers to the array element itself, so the difference of the addresses
        // is the index: the second case gets keyed-1 and the process id.
        const QString profile = name(QStringLiteral("keyed-%1").arg(static_cast<int>(&c - cases)));
        httpProfile(profile, test::freeLoopbackPort(), QString());
        QString expectedSecret = QStringLiteral("sk-environment-0123456789");
        // Lives to the end of the round, so the variable is still set when the tunnel is started
        // below.
        std::optional<test::ScopedEnvironment> environmentKey;
        store({});
        if (c.environmentOnly) {
            environmentKey.emplace("CONTROL_PLANE_API_KEY", expectedSecret);
        } else {
            expectedSecret = QStringLiteral("sk-first-0123456789");
            test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"), expectedSecret));
        }
        // Now two keys are stored and neither is the only one, so the link alone decides.
        // Expecting the second also rules out a choice of simply the first.
        if (c.linkedWithSecondKey) {
            expectedSecret = QStringLiteral("sk-second-0123456789");
            const QString second =
                test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("second"), expectedSecret)).id();
            ProjectProfileData d = project(QStringLiteral("linked"), profile, QString()).data();
            d.runtimeCredentialId = second;
            store({ProjectProfile(d)});
        }
        build();
        // The key is chosen among the credentials the controller has loaded, so this has to come
        // before the start.
        test::runTask(controller->refreshCredentials());
        test::runTask(controller->refreshRuntime(false));
        std::optional<TunnelProfile> listed;
        for (const TunnelProfile &candidate : controller->snapshot()->profiles()) {
            if (candidate.name() == profile) {
                // As the observer shows a tunnel that does not answer.
                listed = candidate.copyWith({.state = TunnelProfileState::stopped});
            }
        }
        ASSERT_TRUE(listed);
        ASSERT_TRUE(controller->canStartProfile(*listed)) << static_cast<int>(listed->state());
        test::runTask(controller->startProfile(*listed));
        EXPECT_EQ(controller->statusMessage(), QStringLiteral("Start requested for ") + profile);
        // The status only says that the start was requested, so the test waits for the fake to
        // record the run. Looking for the profile's name keeps calls of earlier cases out.
        const std::optional<test::FakeCall> run = peers.waitForCall(QStringLiteral("tunnel-client"), [&](const test::FakeCall &call) {
            return call.argv.value(0) == QStringLiteral("run") && call.argv.contains(profile);
        });
        ASSERT_TRUE(run);
        EXPECT_EQ(run->keySha256, std::optional<QString>(test::sha256Hex(expectedSecret)));
        // Shut down and stopped before the next round, which changes the stored keys and builds
        // another controller.
        test::runTask(controller->shutdown());
        controller.reset();
        peers.stopAll();
    }
}

} // namespace
} // namespace vendrel
