// The Projects page over the real controller, the real services and the
// fake tunnel-client and Serena: a project created through the New MCP
// project dialog gets a card that reaches running.

#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/projects_page.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "features/projects/provision_progress_panel.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_status_bar.h"
#include "features/shell/shell_section.h"
#include "features/overview/overview_page.h"
#include "support/fake_peers.h"
#include "support/full_disk.h"
#include "support/live_main_window.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"
#include "widgets/status_badge.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// A projects.json of count small projects (auto start, as the stored
// default is), each naming its own tunnel profile "p<i>-mcp", as a
// generated file holds.
void writeManyProjects(const test::TemporaryAppData &appData, int count) {
    QByteArray file = "[";
    for (int i = 0; i < count; ++i) {
        file += (i > 0 ? "," : "") + QStringLiteral("{\"Id\":\"p%1\",\"Name\":\"P%1\",\"TunnelProfile\":\"p%1-mcp\"}").arg(i).toUtf8();
    }
    file += "]";
    QDir().mkpath(appData.dataRoot());
    test::writeAll(appData.dataRoot() + QStringLiteral("/projects.json"), file);
}

TEST(ProjectsEndToEndTest, ANewProjectCreatedThroughTheDialogReachesRunning) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    // Serena's uv environment, as the tool installation leaves it.
    test::SerenaToolEnvironment serena;
    const QString folder = appData.filePath(QStringLiteral("projects/shop"));
    QDir().mkpath(folder);
    auto secrets = std::make_shared<MemorySecureStore>();
    CredentialService credentials(secrets, AppPaths::current());
    test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("e2e"),
                                   QStringLiteral("sk-e2e-dialog-secret-0123456789")));

    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    options.localeName = [] { return QStringLiteral("en_US"); };
    options.environment.lifecycleAssetPath = test::assetsDirectory() + QStringLiteral("/serena/lifecycle_tools.py");
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    test::runTask(controller->initialize());
    test::runTask(controller->refreshCredentials());
    ASSERT_FALSE(controller->credentials().empty());

    QWidget window;
    window.resize(1200, 900);
    setLocalizationScope(&window, AppLanguage::english);
    auto *page = new ProjectsPage(controller.get(), &window);
    page->resize(1200, 900);
    window.show();
    test::pumpEvents();

    auto *dialog = new NewMcpProjectDialog(controller.get(), page);
    OverlayHost::of(page)->open(dialog);
    const QString profile = QStringLiteral("shop-") + QString::number(QCoreApplication::applicationPid()) +
                            QStringLiteral("-mcp");
    dialog->nameField()->lineEdit()->setText(QStringLiteral("Shop ") +
                                             QString::number(QCoreApplication::applicationPid()));
    ASSERT_EQ(dialog->profileField()->text(), profile);
    dialog->folderField()->lineEdit()->setText(folder);
    dialog->tunnelIdField()->lineEdit()->setText(QStringLiteral("tunnel_e2e00123456789abcdef0123456789ab"));
    ASSERT_TRUE(dialog->mainButton()->isEnabled());
    dialog->mainButton()->click();
    QPointer<NewMcpProjectDialog> guard(dialog);
    ASSERT_TRUE(test::waitUntil([&] { return guard && !guard->values().running; }, 60000ms));
    ASSERT_TRUE(guard) << "the dialog stays open on its last step";
    ASSERT_TRUE(guard->values().succeeded) << guard->progressPanel()->summary().toStdString() << " / "
                                           << controller->statusMessage().toStdString();
    guard->mainButton()->click(); // Done
    test::pumpEvents();

    // The card of the new project reaches running.
    ProjectCard *card = nullptr;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (ProjectCard *c : page->cards()) {
                if (c->project().tunnelProfile().compare(profile, Qt::CaseInsensitive) == 0 && !c->isDiscovered()) {
                    card = c;
                    const ProjectRuntime runtime = controller->runtimeFor(c->project());
                    return runtime.serenaState() == ManagedProcessState::running &&
                           runtime.tunnelState() == ManagedProcessState::running;
                }
            }
            return false;
        },
        60000ms))
        << controller->statusMessage().toStdString();
    test::runTask(controller->refreshRuntime());
    ASSERT_NE(card, nullptr);
    EXPECT_NE(card->statusBadge()->label(), QStringLiteral("Stopped"));
    EXPECT_FALSE(card->button(ProjectCard::Button::start)->isEnabled());

    test::runTask(controller->shutdown());
    peers.stopAll();
}

// A projects.json of many small projects, each naming its own tunnel
// profile (projects sharing one are one card), as a generated file holds: the
// window the entry routine builds opens on them and its Projects page shows
// the first ones with a note and Show more.
TEST(ProjectsEndToEndTest, AThousandStoredProjectsOpenInTheWindowAPageAtATime) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    const int count = 1000;
    writeManyProjects(appData, count);

    test::LiveMainWindow app(std::make_shared<MemorySecureStore>());
    app.start();
    ASSERT_TRUE(app.waitForStartup()) << app.controller().statusMessage().toStdString();
    auto *page = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(app.waitUntilShown([&] {
        return page->projectCount() == count && page->cards().size() == ProjectsPage::kCardsPerPage;
    }));
    EXPECT_EQ(page->cards().size(), ProjectsPage::kCardsPerPage);
    EXPECT_EQ(page->cards().first()->project().name(), QStringLiteral("P0"));
    EXPECT_TRUE(page->moreRow()->isVisible());
    EXPECT_EQ(page->shownNote()->text(), QStringLiteral("Showing 50 of 1,000 projects."));
    EXPECT_TRUE(app.visibleTexts().contains(QStringLiteral("Show 50 more")));

    QTest::mouseClick(page->showMoreButton(), Qt::LeftButton);
    ASSERT_TRUE(app.waitUntilShown([&] { return page->cards().size() == 2 * ProjectsPage::kCardsPerPage; }));
    EXPECT_EQ(page->cards().last()->project().name(), QStringLiteral("P99"));
    EXPECT_EQ(page->shownNote()->text(), QStringLiteral("Showing 100 of 1,000 projects."));
    app.exit();
}

// Many auto-start projects whose tunnel profiles tunnel-client does not
// list: none of them starts, and the Overview the window opens on says why
// in a few sentences however many there are, naming a few of the profiles
// that do exist.
TEST(ProjectsEndToEndTest, ManyAutoStartProjectsOfUnlistedProfilesAreRefusedInAShortStatus) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    test::SerenaToolEnvironment serena;
    for (const char *name : {"grape", "apple", "kiwi", "fig", "date", "banana", "cherry"}) {
        peers.writeProfile(QString::fromLatin1(name), test::freeLoopbackPort());
    }
    const int count = 1000;
    writeManyProjects(appData, count);

    test::LiveMainWindow app(std::make_shared<MemorySecureStore>());
    app.start();
    ASSERT_TRUE(app.waitForStartup()) << app.controller().statusMessage().toStdString();
    ASSERT_EQ(app.shell().section(), ShellSection::overview);
    ASSERT_TRUE(app.waitUntilShown([&] { return app.controller().startupSettled(); }));
    const auto refusal = [](int i) {
        return QStringLiteral("The tunnel profile 'p%1-mcp' of P%1 does not exist: tunnel-client lists no profile of "
                              "that name; edit the project and enter one of its profiles (apple, banana, cherry, "
                              "date, fig and 2 more), or create the project with New MCP project, which makes one.")
            .arg(i);
    };
    const QString status = refusal(0) + u' ' + refusal(1) + u' ' + refusal(2) +
                           QStringLiteral(" 997 more projects were not started: their tunnel profiles do not exist "
                                          "either.");
    EXPECT_EQ(app.controller().statusMessage().left(4000), status);
    // The Overview draws the status at its next rebuild.
    EXPECT_TRUE(app.waitUntilShown([&] { return app.visibleTexts().contains(status); }));
    for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client"))) {
        EXPECT_NE(call.argv.value(0), QStringLiteral("run")) << call.argv.join(u' ').toStdString();
    }
    app.exit();
}

// A project whose name in projects.json is far longer than a window holds,
// refused at start-up because its profile is not listed: the status bar
// shows that status on its line and the start of it, cut, in its tooltip,
// rather than laying all of it out; the Overview's readiness card holds
// the tools and keys only, not the status.
TEST(ProjectsEndToEndTest, AStatusOfOutsideLengthIsShownCutInTheStatusBarNotOnTheOverview) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    test::SerenaToolEnvironment serena;
    const QString name = QStringLiteral("Shop ").repeated(40000);
    QDir().mkpath(appData.dataRoot());
    test::writeAll(appData.dataRoot() + QStringLiteral("/projects.json"),
                   QStringLiteral("[{\"Id\":\"p0\",\"Name\":\"%1\",\"TunnelProfile\":\"p0-mcp\"}]").arg(name).toUtf8());

    test::LiveMainWindow app(std::make_shared<MemorySecureStore>());
    app.start();
    ASSERT_TRUE(app.waitForStartup()) << app.controller().statusMessage().left(200).toStdString();
    ASSERT_EQ(app.shell().section(), ShellSection::overview);
    ASSERT_TRUE(app.waitUntilShown([&] { return app.controller().startupSettled(); }));
    const QString status = app.controller().statusMessage();
    ASSERT_TRUE(status.startsWith(QStringLiteral("The tunnel profile 'p0-mcp' of Shop Shop "))) << status.left(200).toStdString();
    EXPECT_GT(status.size(), name.size());
    ElidedLabel *line = app.shell().statusBar()->message();
    EXPECT_TRUE(app.waitUntilShown([&] { return line->text() == status; }));
    EXPECT_EQ(line->toolTip(), plainToolTip(status.left(2000) + QStringLiteral("…")));
    QWidget *overview = app.shell().page();
    ASSERT_NE(overview, nullptr);
    for (QLabel *label : overview->findChildren<QLabel *>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("Shop Shop"))) << label->text().left(200).toStdString();
    }
    for (ElidedLabel *label : overview->findChildren<ElidedLabel *>()) {
        EXPECT_FALSE(label->text().contains(QStringLiteral("Shop Shop"))) << label->text().left(200).toStdString();
    }
    app.exit();
}

// A project whose profile tunnel-client now lists under another name while
// the disk is full: the user's refresh shows the card with the new name,
// and the status bar says that the project list could not be saved and
// why, not "Manager state refreshed"; projects.json keeps its bytes. With
// space again, the next refresh saves the new name.
TEST(ProjectsEndToEndTest, AProfileRenamedWhileTheDiskIsFullIsShownAndTheStatusBarSaysTheListWasNotSaved) {
    setMotionEnabled(false);
    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    test::SerenaToolEnvironment serena;
    const int adminPort = test::freeLoopbackPort();
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(test::freeLoopbackPort());
    const QString oldProfile =
        peers.writeProfile(QStringLiteral("shop-mcp"), adminPort, QStringLiteral("tun-shop"), url);
    QDir().mkpath(appData.dataRoot());
    const QString file = appData.dataRoot() + QStringLiteral("/projects.json");
    test::writeAll(file, QStringLiteral("[{\"Id\":\"p0\",\"Name\":\"Shop\",\"TunnelProfile\":\"shop-mcp\","
                                        "\"SerenaMcpUrl\":\"%1\",\"AutoStart\":false}]")
                             .arg(url)
                             .toUtf8());
    const QByteArray before = test::readAll(file);

    test::LiveMainWindow app(std::make_shared<MemorySecureStore>());
    app.start();
    ASSERT_TRUE(app.waitForStartup()) << app.controller().statusMessage().toStdString();
    const auto cardShows = [&](ProjectsPage *page, const QString &profile) {
        return !page->cards().isEmpty() &&
               page->cards().first()->detailTexts().join(u'\n').contains(profile);
    };
    auto *projects = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(projects, nullptr);
    ASSERT_TRUE(app.waitUntilShown([&] { return cardShows(projects, QStringLiteral("shop-mcp")); }));

    ASSERT_TRUE(QFile::remove(oldProfile));
    peers.writeProfile(QStringLiteral("shop-renamed-mcp"), adminPort, QStringLiteral("tun-shop"), url);
    auto *overview = app.open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    ElidedLabel *line = app.shell().statusBar()->message();
    const QString unsaved = QStringLiteral("The project list could not be saved: Cannot write ");
    {
        test::FullDisk full;
        QTest::mouseClick(overview->refreshButton(), Qt::LeftButton);
        EXPECT_TRUE(app.waitUntilShown([&] { return !app.controller().busy() && line->text().startsWith(unsaved); }))
            << line->text().toStdString();
    }
    EXPECT_TRUE(line->text().contains(QDir::toNativeSeparators(file + QStringLiteral(".tmp"))))
        << line->text().toStdString();
    EXPECT_EQ(test::readAll(file), before);
    EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".tmp")));
    projects = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(projects, nullptr);
    EXPECT_TRUE(app.waitUntilShown([&] { return cardShows(projects, QStringLiteral("shop-renamed-mcp")); }));

    // Space again: the user's next refresh saves the new name.
    overview = app.open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    QTest::mouseClick(overview->refreshButton(), Qt::LeftButton);
    EXPECT_TRUE(app.waitUntilShown([&] {
        return !app.controller().busy() && line->text() == QStringLiteral("Manager state refreshed");
    })) << line->text().toStdString();
    EXPECT_TRUE(test::readAll(file).contains("\"TunnelProfile\": \"shop-renamed-mcp\""));
    app.exit();
}

} // namespace
} // namespace vendrel
