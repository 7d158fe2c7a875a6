// A new user's first hour, on the window the entry routine builds over the
// real controller and services and the fake tunnel-client, Serena and uv:
// what the window shows is what runs.

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/profile_recent_log.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/projects_page.h"
#include "features/projects/provision_progress_panel.h"
#include "features/setup/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/required_tools_dialog.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/fake_peers.h"
#include "support/live_main_window.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"
#include "widgets/status_badge.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using Button = ProjectCard::Button;

class FirstHourEndToEndTest : public ::testing::Test {
protected:
    FirstHourEndToEndTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        QDir().mkpath(projectFolder());
        adminPort = test::freeLoopbackPort();
        serenaPort = test::freeLoopbackPort();
    }
    ~FirstHourEndToEndTest() override { peers.stopAll(); }

    QString projectFolder() const { return appData.filePath(QStringLiteral("projects/first")); }
    QString serenaUrl() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort); }

    // A stored project over the fakes, with its profile and runtime key.
    void storeProject(bool autoStart) {
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-first"), serenaUrl());
        CredentialService credentials(secrets, AppPaths::current());
        const QString credentialId =
            test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                           QStringLiteral("sk-first-hour-secret-0123456789")))
                .id();
        ProjectProfileData d = test::fakePeersProject(QStringLiteral("first-1"), QStringLiteral("First project"),
                                                      projectFolder(), serenaPort, profileName, credentialId);
        d.autoStart = autoStart;
        project = ProjectProfile(d);
        ProjectStore store(AppPaths::current());
        test::runTask(store.save({project}));
    }

    // Starts the program and waits for its first refresh, leaving the
    // start-up tool check's dialog (if any) with "Later".
    std::unique_ptr<test::LiveMainWindow> launch() {
        auto app = std::make_unique<test::LiveMainWindow>(secrets);
        app->start();
        EXPECT_TRUE(app->waitUntilShown([&] { return app->controller().snapshot().has_value(); }))
            << app->controller().statusMessage().toStdString();
        // A loaded machine scans slowly: the dialog comes when the scan ends.
        EXPECT_TRUE(app->waitUntilShown([&] { return app->shell().preflightScanned(); }, 60000));
        test::pumpEvents(200ms);
        // The dialog must be answered: Escape or a click outside leave it open.
        while (auto *tools = qobject_cast<RequiredToolsDialog *>(app->topDialog())) {
            tools->laterButton()->click();
            test::pumpEvents(50ms);
        }
        return app;
    }

    ProjectCard *cardOf(ProjectsPage *page) const { return page == nullptr ? nullptr : page->card(project.id()); }

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    const QString profileName = QStringLiteral("first-") + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
    int serenaPort = 0;
    ProjectProfile project;
};

// What a card showed at one moment.
struct CardMoment {
    QString badge;
    QString line;
};

// The badge and line disagree when the line says our processes run while
// the badge says the project is off, or the reverse.
bool disagree(const CardMoment &m) {
    const bool lineRunning = m.line.startsWith(QStringLiteral("Running - "));
    const bool lineStopped = m.line == QStringLiteral("Stopped by user") || m.line == QStringLiteral("Not started");
    const bool badgeOff = m.badge == QStringLiteral("Offline") || m.badge == QStringLiteral("Stopped");
    const bool badgeLive = m.badge == QStringLiteral("Ready") || m.badge == QStringLiteral("Connected") ||
                           m.badge == QStringLiteral("AI Active") || m.badge == QStringLiteral("Running");
    return (lineRunning && badgeOff) || (lineStopped && badgeLive);
}

TEST_F(FirstHourEndToEndTest, StartShowsStartingUntilRunningAndStopShowsStoppedAtOnce) {
    storeProject(false);
    auto app = launch();
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    ProjectCard *card = cardOf(page);
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->statusBadge(), nullptr);
    EXPECT_EQ(card->statusBadge()->label(), QStringLiteral("Stopped"));
    EXPECT_EQ(card->detailTexts().last(), QStringLiteral("Not started"));

    // Every moment from Start until the tunnel is ready.
    QList<CardMoment> moments;
    const auto sample = [&] {
        ProjectCard *c = cardOf(page);
        if (c != nullptr && c->statusBadge() != nullptr) {
            const CardMoment m{c->statusBadge()->label(), c->detailTexts().last()};
            if (moments.isEmpty() || moments.last().badge != m.badge || moments.last().line != m.line) {
                moments.append(m);
            }
        }
    };
    QTest::mouseClick(card->button(Button::start), Qt::LeftButton);
    const QStringList live{QStringLiteral("Ready"), QStringLiteral("Connected"), QStringLiteral("AI Active")};
    ASSERT_TRUE(app->waitUntilShown([&] {
        sample();
        return !moments.isEmpty() && live.contains(moments.last().badge);
    }, 60000))
        << (moments.isEmpty() ? std::string() : moments.last().badge.toStdString() + " / " +
                                                    moments.last().line.toStdString());
    bool starting = false;
    for (const CardMoment &m : moments) {
        SCOPED_TRACE((m.badge + " / " + m.line).toStdString());
        EXPECT_FALSE(disagree(m));
        starting = starting || m.badge == QStringLiteral("Starting…");
    }
    EXPECT_TRUE(starting) << "a start shows its starting state";
    card = cardOf(page);
    EXPECT_FALSE(card->button(Button::start)->isEnabled());
    EXPECT_TRUE(card->button(Button::stop)->isEnabled());

    // Stop: the card says so at once, never "Connected" beside it.
    moments.clear();
    QTest::mouseClick(card->button(Button::stop), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        sample();
        return !app->controller().runtimeFor(project).hasActiveProcess() && !app->controller().busy();
    }));
    for (int i = 0; i < 20; ++i) { // a few refreshes' worth of moments
        test::pumpEvents(50ms);
        sample();
    }
    card = cardOf(page);
    EXPECT_EQ(card->statusBadge()->label(), QStringLiteral("Stopped"));
    EXPECT_EQ(card->detailTexts().last(), QStringLiteral("Stopped by user"));
    EXPECT_TRUE(card->button(Button::start)->isEnabled());
    bool seenStopped = false;
    for (const CardMoment &m : moments) {
        SCOPED_TRACE((m.badge + " / " + m.line).toStdString());
        EXPECT_FALSE(disagree(m));
        seenStopped = seenStopped || m.badge == QStringLiteral("Stopped");
        if (seenStopped) {
            EXPECT_EQ(m.badge, QStringLiteral("Stopped"));
        }
    }
}

TEST_F(FirstHourEndToEndTest, NewProjectDialogSaysWhatIsMissingAddsAKeyInPlaceAndAsksBeforeDiscarding) {
    test::SerenaToolEnvironment serena;
    auto app = launch();
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);

    // No key stored: the button is disabled and the dialog says why.
    const QString needsKey = QStringLiteral("Add a runtime API key to continue: the tunnel needs one to connect.");
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    EXPECT_TRUE(dialog->mainButton()->toolTip().contains(needsKey));
    EXPECT_EQ(dialog->progressPanel()->summary(), needsKey);
    EXPECT_TRUE(app->visibleTexts().contains(needsKey));

    // Typed input, then Escape: the window asks; Keep editing keeps it.
    dialog->nameField()->lineEdit()->setFocus();
    QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
    QTest::keyClick(dialog->nameField()->lineEdit(), Qt::Key_Escape);
    auto *question = app->waitForDialog<ConfirmationDialog>();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(app->visibleTexts().contains(QStringLiteral("Discard this new project?")));
    QTest::mouseClick(question->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return app->topDialog() == dialog; }));
    EXPECT_EQ(dialog->nameField()->lineEdit()->text(), QStringLiteral("Shop"));

    // Add key, in place: the new key is chosen and the next thing missing named.
    QTest::mouseClick(dialog->addKeyButton(), Qt::LeftButton);
    auto *keyDialog = app->waitForDialog<CredentialDialog>();
    ASSERT_NE(keyDialog, nullptr);
    QTest::keyClicks(keyDialog->aliasEdit(), QStringLiteral("Personal"));
    QTest::keyClicks(keyDialog->secretEdit(), QStringLiteral("sk-first-hour-added-0123456789"));
    QTest::mouseClick(keyDialog->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard && app->topDialog() == dialog && dialog->values().credential; }));
    EXPECT_EQ(dialog->credentialBox()->count(), 1);
    EXPECT_TRUE(dialog->credentialBox()->currentText().contains(QStringLiteral("Personal")));
    EXPECT_TRUE(dialog->mainButton()->toolTip().contains(QStringLiteral("Choose the project folder to continue.")));
    EXPECT_EQ(dialog->nameField()->lineEdit()->text(), QStringLiteral("Shop"));

    QTest::keyClicks(dialog->folderField()->lineEdit(), projectFolder());
    QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_first0123456789"));
    EXPECT_TRUE(dialog->mainButton()->isEnabled());
    EXPECT_TRUE(dialog->mainButton()->toolTip().isEmpty());

    // Cancel asks too; Discard closes the dialog and nothing was created.
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    question = app->waitForDialog<ConfirmationDialog>();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    EXPECT_TRUE(app->controller().effectiveProjects().isEmpty());
}

TEST_F(FirstHourEndToEndTest, SerenaUnusableForNewProjectsIsOfferedForInstallInTheDialog) {
    // uv's tool folder has no Serena environment, though `serena` is on PATH.
    QTemporaryDir emptyTools;
    test::ScopedEnvironment toolDir("UV_TOOL_DIR", emptyTools.path());
    CredentialService credentials(secrets, AppPaths::current());
    test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                   QStringLiteral("sk-first-hour-secret-0123456789")));
    auto app = launch();
    test::runTask(app->controller().refreshCredentials());
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);
    QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
    QTest::keyClicks(dialog->folderField()->lineEdit(), projectFolder());
    QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_first0123456789"));
    ASSERT_TRUE(dialog->mainButton()->isEnabled()) << dialog->mainButton()->toolTip().toStdString();
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard && !guard->values().running; }, 60000));
    ASSERT_FALSE(dialog->values().succeeded);

    // In words, with the way on, and the install offered right there.
    const QString error = dialog->progressPanel()->errorText();
    EXPECT_TRUE(error.startsWith(QStringLiteral("Serena is not installed where new projects need it."))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("serena-agent")));
    ASSERT_TRUE(dialog->serenaNotice()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->serenaButton()->isEnabled());
    QTest::mouseClick(dialog->serenaButton(), Qt::LeftButton);
    EXPECT_TRUE(peers.waitForCall(QStringLiteral("uv"), [](const test::FakeCall &call) {
        return call.argv.contains(QStringLiteral("install")) && call.argv.join(' ').contains(QStringLiteral("serena"));
    }, 30000ms));
    ASSERT_TRUE(app->waitUntilShown([&] { return !app->controller().busy(); }, 60000));
}

TEST_F(FirstHourEndToEndTest, ProfilesPageShowsTheSupervisorsPidAUsefulConsoleAndAnAdoptedTunnelsEvents) {
    storeProject(true);
    qint64 tunnelPid = 0;
    {
        auto app = launch();
        ASSERT_TRUE(app->waitUntilShown([&] {
            const ProjectRuntime runtime = app->controller().runtimeFor(project);
            return runtime.tunnelState() == ManagedProcessState::running &&
                   runtime.serenaState() == ManagedProcessState::running && runtime.tunnelPid();
        }, 60000));
        tunnelPid = *app->controller().runtimeFor(project).tunnelPid();
        auto *page = app->open<ProfilesPage>(ShellSection::profiles);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->isWide());
        page->selectProfile(profileName);
        test::pumpEvents(100ms);
        EXPECT_TRUE(app->waitUntilShown([&] {
            return app->visibleTexts().contains(QString::number(tunnelPid));
        })) << "the PID the supervisor knows";
        ProfileConsolePanel *console = page->consolePanel();
        ASSERT_NE(console, nullptr);
        ASSERT_TRUE(console->isVisible());
        // At the default window size the console shows a good part of a
        // log, not a couple of lines.
        auto *log = console->findChild<ConsoleLogView *>();
        ASSERT_NE(log, nullptr);
        const int lineHeight = QFontMetrics(log->font()).lineSpacing();
        EXPECT_GE(log->height(), 8 * lineHeight) << log->height() << " px for lines of " << lineHeight;
        EXPECT_LE(console->mapTo(&app->window(), QPoint(0, console->height())).y(), app->window().height());
        app->exit();
    }

    // The next start adopts the running tunnel: its console shows what its
    // log says, not only that it waits for output.
    auto app = launch();
    ASSERT_TRUE(app->waitUntilShown([&] {
        return app->controller().runtimeFor(project).tunnelPid() == std::optional<qint64>(tunnelPid);
    }, 60000));
    auto *page = app->open<ProfilesPage>(ShellSection::profiles);
    page->selectProfile(profileName);
    // What the last run wrote about the tunnel is there to read.
    const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
    ASSERT_TRUE(observed);
    const QString recent = profileRecentLog(app->controller(), *observed);
    EXPECT_TRUE(recent.contains(QStringLiteral("[MANAGER]"))) << recent.toStdString();
    EXPECT_TRUE(recent.contains(QStringLiteral("tunnel"), Qt::CaseInsensitive)) << recent.toStdString();
    ProfileConsolePanel *console = page->consolePanel();
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] { return !console->consoleText().trimmed().isEmpty(); }))
        << "an adopted tunnel's console shows its recent events";
    EXPECT_FALSE(console->consoleText().contains(QStringLiteral("Waiting for runtime output")));
    EXPECT_TRUE(app->waitUntilShown([&] { return app->visibleTexts().contains(QString::number(tunnelPid)); }))
        << "the adopted tunnel's PID";
}

} // namespace
} // namespace vendrel
