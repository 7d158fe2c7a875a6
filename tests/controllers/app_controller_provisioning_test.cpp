// Provisioning a new MCP project through the controller over the real
// services, the fake tunnel-client and a Serena tool environment: the stage
// reports in order, warnings, a failure at each stage, and a failure after
// the tunnel started leaving nothing running.

#include "controllers/app_controller.h"

#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/fake_peers.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using Stage = ProvisionStage;
using State = ProvisionStageState;

// One progress callback reduced to plain values. The defaulted comparison covers stage, state and
// text together, so a single EXPECT_EQ against an expected Report checks all three.
struct Report {
    Stage stage;
    State state;
    QString message;
    bool operator==(const Report &) const = default;
};

// Lets gtest print a mismatching Report as readable text. The enumerators have no text form here,
// so stage and state appear as their underlying numbers ahead of the message.
std::ostream &operator<<(std::ostream &out, const Report &r) {
    return out << static_cast<int>(r.stage) << "/" << static_cast<int>(r.state) << " " << r.message.toStdString();
}

// The members are public because the case table's lambdas reach them through a ProvisioningTest
// reference. A test body belongs to a class derived from this one, and C++ does not let it use
// protected members through a reference to the base.
class ProvisioningTest : public ::testing::Test {
public:
    // The serena directory comes first on PATH, then the other fakes, then the inherited value.
    // Lookup takes the first match, so a program present in several of them is taken from the
    // earliest.
    ProvisioningTest()
        : path("PATH", serena.binDirectory() + ":" + test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        // The folder exists but stays empty, which is what the first stage warns about unless the
        // health check is scripted to succeed.
        QDir().mkpath(folder);
        // With this answer the first stage passes. A test that wants the warning for an empty
        // folder replaces the script with an empty object.
        peers.script("serena", "project-health-check", Json{{"exitCode", 0}, {"stdout", ""}});
        // This service is only needed to obtain an id. The secret goes into the store that the
        // controller is given below, so the controller can resolve the same id later.
        CredentialService credentials(secrets, AppPaths::current());
        credentialId = test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("provision"),
                                                      QStringLiteral("sk-provision-0123456789")))
                           .id();
        AppControllerOptions options;
        options.secureStore = secrets;
        options.platformApiBaseUrl = QString();
        controller = std::make_unique<AppController>(nullptr, std::move(options));
        // Insert overwrites, so the map holds the latest runtime published for each project, not a
        // history. The lambda captures this and has no context object, so it can write to the map
        // for as long as the supervisor lives.
        QObject::connect(controller->services().supervisor.get(), &ProcessSupervisor::events,
                         [this](const ProjectRuntimeEvent &event) { runtimes.insert(event.projectId(), event.runtime()); });
    }
    // The controller is shut down and destroyed here rather than by member destruction. The
    // runtimes map is declared after it and would be destroyed first, leaving the event handler
    // above writing to a dead map. The fake peers are stopped last, once nothing is using them.
    ~ProvisioningTest() override {
        test::runTask(controller->shutdown());
        controller.reset();
        peers.stopAll();
    }

    // Builds a request that is valid for every stage, and tests then spoil or vary single fields.
    // The callback appends to the shared reports list, so a test that provisions more than once
    // must clear the list in between.
    ProvisionProjectRequest request(const QString &tunnelId = QStringLiteral("tun-provision")) {
        ProvisionProjectRequest r;
        r.credentialId = credentialId;
        r.onProgress = [this](const ProvisionProgress &p) { reports.push_back({p.stage(), p.state(), p.message()}); };
        r.tunnelProfileName = profileName;
        r.languages = QStringList{QStringLiteral("python")};
        r.projectName = QStringLiteral("Demo");
        r.projectFolder = folder;
        r.tunnelId = tunnelId;
        return r;
    }
    QString profileFile() const { return peers.profilesDirectory() + "/" + profileName + ".yaml"; }
    bool provision(ProvisionProjectRequest r) { return test::runTask(controller->provisionProject(std::move(r))); }
    // Loads through a store of its own, so the tests see what was persisted and not what the
    // controller holds in memory.
    QList<ProjectProfile> stored() { return test::runTask(ProjectStore(AppPaths::current()).load()); }
    // Every runtime published ends stopped after the failed set-up.
    bool everythingStopped() const {
        for (const ProjectRuntime &runtime : runtimes) {
            if (runtime.hasActiveProcess() ||
                runtime.lastMessage() != QStringLiteral("Stopped: the new project could not be set up")) {
                return false;
            }
        }
        // An empty map counts as not stopped. Otherwise a wait on this would succeed before the
        // first runtime event had arrived.
        return !runtimes.isEmpty();
    }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::SerenaToolEnvironment serena;
    // Must stay declared after serena: members are initialised in declaration order, and the
    // constructor reads serena's directory to build this value.
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    QString credentialId;
    // The blank in the name is deliberate, as it shows whether the path survives quoting and
    // splitting of the stored arguments.
    const QString folder = appData.filePath(QStringLiteral("work/demo project"));
    // Tunnels are found machine-wide by profile name.
    const QString profileName = QStringLiteral("prov-") + QString::number(QCoreApplication::applicationPid());
    std::unique_ptr<AppController> controller;
    std::vector<Report> reports;
    QMap<QString, ProjectRuntime> runtimes;
};

TEST_F(ProvisioningTest, BringsAFolderToARunningRegisteredProjectAndReplacesItWhenProvisionedAgain) {
    // Serena's health check of the empty folder (nothing to analyse yet)
    // makes the first stage a warning; so does a control plane check that
    // answers with a warning.
    peers.script("serena", "project-health-check", Json::object());
    peers.script("tunnel-client", "health", Json{{"stdout", "WARNING: poll is older than expected"}});
    ASSERT_TRUE(provision(request())) << controller->statusMessage().toStdString();

    // Six stages with two reports each, one on entry and one with the outcome.
    ASSERT_EQ(reports.size(), 12u);
    const Stage order[] = {Stage::prepareSerena, Stage::initializeProfile, Stage::startTunnel,
                           Stage::validateProfile, Stage::verifyControlPlane, Stage::registerProject};
    const char *titles[] = {"Prepare Serena project", "Initialize tunnel profile", "Start tunnel runtime",
                            "Validate profile / doctor", "Verify OpenAI control plane", "Register managed project"};
    // Even indexes hold the entry report and odd ones the outcome. For i = 2, reports[4] is
    // "Running Start tunnel runtime..." and reports[5] is how that stage ended.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(reports[2 * i], (Report{order[i], State::running, QStringLiteral("Running %1...").arg(titles[i])}));
        EXPECT_EQ(reports[2 * i + 1].stage, order[i]);
    }
    EXPECT_EQ(reports[1].state, State::warning);
    EXPECT_TRUE(reports[1].message.startsWith(QStringLiteral("WARNING: ")));
    EXPECT_TRUE(reports[1].message.contains(QStringLiteral("The folder is empty"))) << reports[1].message.toStdString();
    EXPECT_EQ(reports[3], (Report{Stage::initializeProfile, State::passed,
                                  QStringLiteral("Profile %1 is ready for validation.").arg(profileName)}));
    EXPECT_EQ(reports[5], (Report{Stage::startTunnel, State::passed,
                                  QStringLiteral("Serena HTTP and tunnel runtime started.")}));
    EXPECT_EQ(reports[7], (Report{Stage::validateProfile, State::passed, QStringLiteral("Doctor checks passed.")}));
    EXPECT_EQ(reports[9], (Report{Stage::verifyControlPlane, State::warning,
                                  QStringLiteral("WARNING: poll is older than expected")}));
    EXPECT_EQ(reports[11], (Report{Stage::registerProject, State::passed, QStringLiteral("Managed project registered.")}));
    EXPECT_EQ(controller->statusMessage(), QStringLiteral("Demo provisioned and connected successfully"));
    EXPECT_FALSE(controller->busy());
    EXPECT_TRUE(controller->busyProfileKeys().isEmpty());

    QList<ProjectProfile> projects = stored();
    ASSERT_EQ(projects.size(), 1);
    // A copy, not a reference: the list is reassigned after the second run, and the old id and
    // address are still compared then.
    const ProjectProfile project = projects[0];
    EXPECT_EQ(project.name(), QStringLiteral("Demo"));
    EXPECT_EQ(project.tunnelProfile(), profileName);
    EXPECT_EQ(project.runtimeCredentialId(), credentialId);
    EXPECT_TRUE(project.launchSerenaSeparately());
    EXPECT_EQ(project.projectPath(), folder);
    EXPECT_EQ(project.workingDirectory(), folder);
    // The placeholder is stored unexpanded, so the profile name is kept only in the tunnelProfile
    // field.
    EXPECT_EQ(project.tunnelArguments(), QStringLiteral("run --profile {profile}"));
    // Serena and the tunnel agree on the port; the folder with its blank
    // stays one argument.
    const int port = QUrl(project.serenaMcpUrl()).port();
    // QUrl::port() gives -1 when the address names no port, so this stops the test before such a
    // value is used in the expected arguments.
    ASSERT_GT(port, 0);
    EXPECT_EQ(project.serenaArguments(),
              QStringLiteral("start-mcp-server --transport streamable-http --host 127.0.0.1 --port %1 --context chatgpt "
                             "--project \"%2\" --open-web-dashboard false --log-level INFO")
                  .arg(port)
                  .arg(folder));
    // If the option were missing, indexOf would give -1 and the lookup would read element 0, the
    // subcommand. That differs from the folder, so the check fails cleanly instead of reading out
    // of range.
    const QStringList split = ProcessSupervisor::_splitArguments(project.serenaArguments());
    EXPECT_EQ(split.value(split.indexOf(QStringLiteral("--project")) + 1), folder);
    ASSERT_TRUE(runtimes.contains(project.id()));
    EXPECT_EQ(runtimes.value(project.id()).tunnelState(), ManagedProcessState::running);
    ASSERT_TRUE(controller->snapshot());
    EXPECT_EQ(controller->snapshot()->projects().size(), 1);

    // Again over the same folder with a trailing separator: the profile is
    // re-created and the stored project replaced, not duplicated.
    peers.script("serena", "project-health-check", Json{{"exitCode", 0}, {"stdout", ""}});
    peers.script("tunnel-client", "health", Json::object());
    // Without this the second run's reports would follow the first twelve, and the indexes below
    // would still read the old ones.
    reports.clear();
    ProvisionProjectRequest again = request();
    again.projectFolder = folder + QStringLiteral("/");
    ASSERT_TRUE(provision(again)) << controller->statusMessage().toStdString();
    ASSERT_EQ(reports.size(), 12u);
    EXPECT_EQ(reports[1].state, State::passed);
    EXPECT_EQ(reports[3].message,
              QStringLiteral("Existing profile %1 was updated and is ready for validation.").arg(profileName));
    EXPECT_EQ(reports[9].state, State::passed);
    // tunnel-client's JSON health report reads as a sentence; the poll
    // gauge in it is a time, never shown as a number of polls.
    EXPECT_EQ(reports[9].message, QStringLiteral("Tunnel is ready and has reached the control plane."));
    projects = stored();
    ASSERT_EQ(projects.size(), 1);
    // The same id with a different Serena address shows that the entry was rewritten in place,
    // neither left untouched nor added anew.
    EXPECT_EQ(projects[0].id(), project.id());
    EXPECT_NE(projects[0].serenaMcpUrl(), project.serenaMcpUrl());
}

TEST_F(ProvisioningTest, AFailingStageEndsThePipelineWithItsText) {
    // Each row breaks one stage. The arrange function gets both the fixture and the request, so it
    // can script a peer, prepare the disk or change a field.
    struct Case {
        const char *what;
        std::function<void(ProvisioningTest &, ProvisionProjectRequest &)> arrange;
        Stage failing;
        QString message; // empty: only checked not to be empty
        // True for the rows that fail after startTunnel. It selects two expectations: the sentence
        // about the removed profile, and runtimes that were published and then stopped.
        bool tunnelStarted;
    } cases[] = {
        {"missing folder",
         [](ProvisioningTest &t, ProvisionProjectRequest &r) { r.projectFolder = t.folder + "-missing"; },
         Stage::prepareSerena, QString(), false},
        {"blank tunnel id", [](ProvisioningTest &, ProvisionProjectRequest &r) { r.tunnelId = QStringLiteral("  "); },
         Stage::initializeProfile, QStringLiteral("Tunnel ID is required."), false},
        {"doctor fails",
         [](ProvisioningTest &t, ProvisionProjectRequest &) {
             // Scripted for this profile name, so the reset at the end of the loop has to pass the
             // same name.
             t.peers.script("tunnel-client", "doctor", Json{{"exitCode", 1}, {"stdout", "config FAIL broken"}},
                            t.profileName);
         },
         Stage::validateProfile, QStringLiteral("config FAIL broken"), true},
        {"control plane check fails",
         [](ProvisioningTest &t, ProvisionProjectRequest &) {
             // Only the error field is expected to reach the user: this JSON becomes "Tunnel
             // control-plane probe failed: refused".
             t.peers.script("tunnel-client", "health",
                            Json{{"exitCode", 1}, {"stdout", "{\"ok\":false,\"error\":\"refused\"}"}});
         },
         Stage::verifyControlPlane, QStringLiteral("Tunnel control-plane probe failed: refused"), true},
        {"project list cannot be written",
         [](ProvisioningTest &, ProvisionProjectRequest &) {
             const AppPaths paths = AppPaths::current();
             // The order matters. The empty list is saved first, then a directory takes the
             // temporary file's name, where no file can be opened for writing. The other way
             // round, this save would be blocked too.
             test::runTask(ProjectStore(paths).save({}));
             QDir().mkpath(paths.projectsFile() + QStringLiteral(".tmp"));
         },
         Stage::registerProject, QString(), true},
    };
    // All rows share one controller, so each also shows that the failure before it left the
    // controller able to provision again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reports.clear();
        // Stopped entries left from an earlier row would satisfy everythingStopped without this
        // run having stopped anything.
        runtimes.clear();
        ProvisionProjectRequest r = request();
        // Runs after the request is built, so that its changes override the valid defaults.
        c.arrange(*this, r);
        EXPECT_FALSE(provision(r));
        ASSERT_FALSE(reports.empty());
        const Report last = reports.back();
        EXPECT_EQ(last.stage, c.failing);
        EXPECT_EQ(last.state, State::failed);
        // A failure after the profile was made takes the profile back and
        // says so.
        const QString removed = QStringLiteral("The tunnel profile %1 made for it was removed.").arg(profileName);
        if (c.message.isEmpty()) {
            EXPECT_FALSE(last.message.isEmpty());
        } else {
            // Two sentences, never run together.
            EXPECT_EQ(last.message, c.tunnelStarted ? c.message + QStringLiteral(". ") + removed : c.message);
        }
        // Also covers the rows without a fixed text: a missing folder must not claim a removal,
        // while a failed registration must mention one.
        EXPECT_EQ(last.message.endsWith(removed), c.tunnelStarted) << last.message.toStdString();
        // Holds for both kinds of row, whether the profile was never written or was written and
        // taken back.
        EXPECT_FALSE(QFileInfo::exists(profileFile()));
        if (controller->snapshot()) {
            for (const TunnelProfile &listed : controller->snapshot()->profiles()) {
                EXPECT_NE(listed.name(), profileName);
            }
        }
        EXPECT_FALSE(last.message.contains(QStringLiteral("Bad state: ")));
        EXPECT_EQ(controller->statusMessage(), last.message);
        EXPECT_FALSE(controller->busy());
        EXPECT_TRUE(controller->busyProfileKeys().isEmpty());
        EXPECT_TRUE(stored().isEmpty());
        // A project that was started but not stored is stopped, so the
        // supervisor does not keep recovering it; its runtime says why, not
        // that the user stopped it.
        if (c.tunnelStarted) {
            // Polled, because runtime events may still arrive after the provisioning call has
            // returned. The loop below repeats the message check so that a failure prints the text
            // actually found.
            EXPECT_TRUE(test::waitUntil([&] { return everythingStopped(); }, 5000ms));
            for (const ProjectRuntime &runtime : std::as_const(runtimes)) {
                EXPECT_EQ(runtime.lastMessage(), QStringLiteral("Stopped: the new project could not be set up"));
            }
        } else {
            EXPECT_TRUE(runtimes.isEmpty());
        }
        // Undoes what the row arranged. If the doctor failure stayed scripted, the control plane
        // row would already end at validateProfile. Removing the directory does nothing in rows
        // that did not create it.
        peers.script("tunnel-client", "health", Json::object());
        peers.script("tunnel-client", "doctor", Json::object(), profileName);
        QDir(AppPaths::current().projectsFile() + QStringLiteral(".tmp")).removeRecursively();
    }
}

TEST_F(ProvisioningTest, AFailureAfterAdoptingAnExistingProfilePutsItBackAsItWas) {
    const int adminPort = test::freeLoopbackPort();
    // The tunnel id and Serena address differ from those the request leads to, so adopting the
    // profile has to change the file. The local name hides the fixture's PATH member.
    const QString path = peers.writeProfile(profileName, adminPort, QStringLiteral("tun-before"),
                                            QStringLiteral("http://127.0.0.1:1/mcp"));
    // Kept as raw bytes, so the later comparison demands the identical file and not merely
    // equivalent settings.
    const QByteArray before = test::readAll(path);
    peers.script("tunnel-client", "doctor", Json{{"exitCode", 1}, {"stdout", "config FAIL broken"}}, profileName);

    EXPECT_FALSE(provision(request()));
    ASSERT_FALSE(reports.empty());
    // The doctor's text has no full stop of its own, so one is added before the second sentence,
    // which speaks of putting back where a newly made profile would be removed.
    const QString expected = QStringLiteral("config FAIL broken. The existing tunnel profile %1 was put back as it was.")
                                 .arg(profileName);
    EXPECT_EQ(reports.back(), (Report{Stage::validateProfile, State::failed, expected}));
    EXPECT_EQ(controller->statusMessage(), expected);
    EXPECT_EQ(test::readAll(path), before);
    EXPECT_TRUE(stored().isEmpty());
    // Still listed, as it was before.
    ASSERT_TRUE(controller->snapshot());
    // Stays true once any entry matches, so the position in the list does not matter.
    bool listed = false;
    for (const TunnelProfile &profile : controller->snapshot()->profiles()) {
        listed = listed || profile.name() == profileName;
    }
    EXPECT_TRUE(listed);
}

} // namespace
} // namespace vendrel
