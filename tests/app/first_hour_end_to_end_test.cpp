// A new user's first hour, on the window the entry routine builds over the
// real controller and services and the fake tunnel-client, Serena and uv:
// what the window shows is what runs.

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/profile_recent_log.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profile_list_row.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/projects_page.h"
#include "features/projects/provision_progress_panel.h"
#include "features/setup/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/required_tools_dialog.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "services/desktop/presence_transitions.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/fake_peers.h"
#include "support/live_main_window.h"
#include "support/serena_tool_environment.h"
#include "support/shifted_clock.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/elided_label.h"
#include "widgets/form_field.h"
#include "widgets/metric_card.h"
#include "widgets/overlay_host.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/status_badge.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

#include <signal.h>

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

    // The runtime key of the first hour, stored as the user would; gives its id.
    QString storeKey() {
        CredentialService credentials(secrets, AppPaths::current());
        return test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                              QStringLiteral("sk-first-hour-secret-0123456789")))
            .id();
    }

    // New MCP project on the Projects page with a name, the project folder
    // and a tunnel ID typed in; none when the dialog did not open.
    NewMcpProjectDialog *openFilledNewProject(test::LiveMainWindow &app, ProjectsPage *page) const {
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        auto *dialog = app.waitForDialog<NewMcpProjectDialog>();
        if (dialog != nullptr) {
            QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
            QTest::keyClicks(dialog->folderField()->lineEdit(), projectFolder());
            QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_first0123456789"));
        }
        return dialog;
    }

    // A stored project over the fakes, with its profile and runtime key.
    void storeProject(bool autoStart) {
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-first"), serenaUrl());
        const QString credentialId = storeKey();
        ProjectProfileData d = test::fakePeersProject(QStringLiteral("first-1"), QStringLiteral("First project"),
                                                      projectFolder(), serenaPort, profileName, credentialId);
        d.autoStart = autoStart;
        project = ProjectProfile(d);
        ProjectStore store(AppPaths::current());
        test::runTask(store.save({project}));
    }

    // Starts the program and waits for its first refresh, leaving the
    // start-up tool check's dialog (if any) with "Later".
    std::unique_ptr<test::LiveMainWindow> launch(std::function<void(AppControllerOptions &)> adjust = {}) {
        auto app = std::make_unique<test::LiveMainWindow>(secrets, std::move(adjust));
        app->start();
        EXPECT_TRUE(app->waitUntilShown([&] { return app->controller().snapshot().has_value(); }))
            << app->controller().statusMessage().toStdString();
        // Its tool check answers late on a busy machine: its dialog would
        // then take the clicks meant for the window.
        EXPECT_TRUE(app->waitUntilShown([&] { return app->shell().preflightAnswered(); }, 60000));
        test::pumpEvents(200ms);
        answerToolsDialog(*app);
        return app;
    }

    // Leaves the start-up tool check's dialog, if it is up, with "Later".
    // The dialog must be answered: Escape or a click outside leave it open.
    static void answerToolsDialog(test::LiveMainWindow &app) {
        while (auto *tools = qobject_cast<RequiredToolsDialog *>(app.topDialog())) {
            tools->laterButton()->click();
            test::pumpEvents(50ms);
        }
    }

    ProjectCard *cardOf(ProjectsPage *page) const { return page == nullptr ? nullptr : page->card(project.id()); }

    // The user starts the project on its card and exits, leaving it
    // running; gives its tunnel's and its Serena's pids (0 when it failed).
    std::pair<qint64, qint64> startAndLeaveRunning() {
        auto app = launch();
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        EXPECT_NE(cardOf(page), nullptr);
        EXPECT_EQ(badgeOf(page), QStringLiteral("Stopped"));
        startOnCard(*app, page);
        const ProjectRuntime runtime = app->controller().runtimeFor(project);
        EXPECT_TRUE(bothRunning(runtime));
        app->exit();
        return {runtime.tunnelPid().value_or(0), runtime.serenaPid().value_or(0)};
    }

    // Both of the project's processes run, as the supervisor knows them.
    static bool bothRunning(const ProjectRuntime &runtime) {
        return runtime.serenaState() == ManagedProcessState::running &&
               runtime.tunnelState() == ManagedProcessState::running && runtime.tunnelPid() && runtime.serenaPid();
    }

    // Start on the project's card; waits until the card shows the tunnel
    // live (ready, connected or AI active) and gives that badge.
    QString startOnCard(test::LiveMainWindow &app, ProjectsPage *page) {
        // Once the window takes clicks and the project can start.
        const bool startable = app.waitUntilShown([&] {
            answerToolsDialog(app);
            ProjectCard *c = cardOf(page);
            return app.topDialog() == nullptr && c != nullptr && c->button(Button::start)->isEnabled();
        });
        if (!startable) {
            ADD_FAILURE() << "the project cannot be started: " << badgeOf(page).toStdString();
            return {};
        }
        QTest::mouseClick(cardOf(page)->button(Button::start), Qt::LeftButton);
        QString badge;
        const bool live = app.waitUntilShown([&] {
            ProjectCard *c = cardOf(page);
            badge = c != nullptr && c->statusBadge() != nullptr ? c->statusBadge()->label() : QString();
            return kLiveBadges.contains(badge) && bothRunning(app.controller().runtimeFor(project));
        }, 60000);
        EXPECT_TRUE(live) << badge.toStdString() << " / "
                          << app.controller().runtimeFor(project).lastMessage().toStdString();
        return badge;
    }

    // What the card's badge says, and its status line.
    QString badgeOf(ProjectsPage *page) const {
        ProjectCard *card = cardOf(page);
        return card != nullptr && card->statusBadge() != nullptr ? card->statusBadge()->label() : QString();
    }
    QString lineOf(ProjectsPage *page) const {
        ProjectCard *card = cardOf(page);
        return card != nullptr && !card->detailTexts().isEmpty() ? card->detailTexts().last() : QString();
    }

    // An AI client calls Serena tools until the card shows AI Active (one
    // call a second, as a client at work does); gives whether it did.
    bool callToolsUntilActive(test::LiveMainWindow &app, ProjectsPage *page) {
        const QStringList tools{QStringLiteral("find_symbol"), QStringLiteral("read_file"),
                                QStringLiteral("get_symbols_overview")};
        for (int i = 0; i < 60; ++i) {
            EXPECT_EQ(test::callSerenaTool(serenaUrl(), tools.at(i % tools.size())), 200);
            if (app.waitUntilShown([&] { return badgeOf(page) == QStringLiteral("AI Active"); }, 1000)) {
                return true;
            }
        }
        return false;
    }

    inline static const QStringList kLiveBadges{QStringLiteral("Ready"), QStringLiteral("Connected"),
                                                QStringLiteral("AI Active")};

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

TEST_F(FirstHourEndToEndTest, ProjectsLeftRunningWithoutAutoStartAreShownRunningAndStoppedByStopOrStopAll) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    // The two ways a user stops what the next start found running.
    const struct {
        const char *how;
        std::function<void(test::LiveMainWindow &, ProjectsPage *)> stop;
    } ways[] = {
        {"Stop on the card",
         [this](test::LiveMainWindow &, ProjectsPage *page) {
             QTest::mouseClick(cardOf(page)->button(Button::stop), Qt::LeftButton);
         }},
        {"Stop all in the tray",
         [](test::LiveMainWindow &app, ProjectsPage *) {
             app.tray().choose(QString::fromLatin1(DesktopLifecycleService::kStopAll));
         }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.how);
        // The user starts the project and exits, leaving it running.
        const auto [tunnelPid, serenaPid] = startAndLeaveRunning();
        ASSERT_TRUE(tunnelPid > 0 && serenaPid > 0);
        ASSERT_TRUE(test::processRuns(tunnelPid) && test::processRuns(serenaPid));
        const qsizetype runsBefore = peers.calls(QStringLiteral("tunnel-client")).size();

        // The next start shows them running, with Stop and Stop all on.
        auto app = launch();
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        ASSERT_NE(cardOf(page), nullptr);
        ASSERT_TRUE(app->waitUntilShown([&] {
            ProjectCard *card = cardOf(page);
            return kLiveBadges.contains(badgeOf(page)) && card->button(Button::stop)->isEnabled() &&
                   app->tray().enabled(QString::fromLatin1(DesktopLifecycleService::kStopAll));
        }, 60000)) << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
        ProjectCard *card = cardOf(page);
        EXPECT_FALSE(card->button(Button::start)->isEnabled());
        EXPECT_NE(lineOf(page), QStringLiteral("Not started"));
        EXPECT_FALSE(app->visibleTexts().contains(QStringLiteral("Not started")));
        const ProjectRuntime adopted = app->controller().runtimeFor(project);
        EXPECT_EQ(adopted.tunnelPid(), std::optional<qint64>(tunnelPid)) << "adopted, not launched again";
        EXPECT_EQ(adopted.serenaPid(), std::optional<qint64>(serenaPid));
        for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client")).mid(runsBefore)) {
            EXPECT_NE(call.argv.value(0), QStringLiteral("run")) << call.argv.join(u' ').toStdString();
        }

        // Stopping ends both processes, and the card says so.
        way.stop(*app, page);
        EXPECT_TRUE(app->waitUntilShown([&] {
            return !test::processRuns(tunnelPid) && !test::processRuns(serenaPid);
        })) << "tunnel " << test::processRuns(tunnelPid) << ", Serena " << test::processRuns(serenaPid);
        EXPECT_TRUE(app->waitUntilShown([&] {
            ProjectCard *c = cardOf(page);
            return badgeOf(page) == QStringLiteral("Stopped") && c->button(Button::start)->isEnabled() &&
                   !c->button(Button::stop)->isEnabled() &&
                   !app->tray().enabled(QString::fromLatin1(DesktopLifecycleService::kStopAll));
        })) << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
        EXPECT_EQ(lineOf(page), QStringLiteral("Stopped by user"));
        app->exit();
    }
}

TEST_F(FirstHourEndToEndTest, AProjectLeftPartlyRunningIsShownAsItIsAndNothingStartsUntilTheUserActs) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    const auto startsOf = [this](const QString &role, const QString &command) {
        qsizetype count = 0;
        for (const test::FakeCall &call : peers.calls(role)) {
            count += call.argv.value(0) == command ? 1 : 0;
        }
        return count;
    };
    // The user starts the project and exits, leaving it running.
    const auto [tunnelPid, serenaPid] = startAndLeaveRunning();
    ASSERT_TRUE(tunnelPid > 0 && serenaPid > 0);
    // Meanwhile Serena goes down; its tunnel runs on.
    ::kill(static_cast<pid_t>(serenaPid), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return !test::processRuns(serenaPid); }));
    ASSERT_TRUE(test::processRuns(tunnelPid));
    const qsizetype serenaStarts = startsOf(QStringLiteral("serena"), QStringLiteral("start-mcp-server"));
    const qsizetype tunnelRuns = startsOf(QStringLiteral("tunnel-client"), QStringLiteral("run"));

    // The next start shows the project as it is, with the reason; the
    // supervisor's checks run on a clock the test carries on.
    auto clock = std::make_shared<test::ShiftedClock>();
    auto app = launch([clock](AppControllerOptions &options) { options.supervisor.clock = clock; });
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    const QString shown = "Adopted existing tunnel profile " + profileName + " · PID " + QString::number(tunnelPid) +
                          " · Serena MCP is not running: Serena endpoint http://127.0.0.1:" +
                          QString::number(serenaPort) + "/ is not reachable: ";
    ASSERT_TRUE(app->waitUntilShown([&] { return lineOf(page).startsWith(shown); }, 60000))
        << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
    const ProjectRuntime partly = app->controller().runtimeFor(project);
    EXPECT_EQ(partly.serenaState(), ManagedProcessState::failed);
    EXPECT_EQ(partly.tunnelState(), ManagedProcessState::running);
    EXPECT_EQ(partly.tunnelPid(), std::optional<qint64>(tunnelPid));
    // Neither live nor stopped: in attention.
    EXPECT_FALSE(kLiveBadges.contains(badgeOf(page))) << badgeOf(page).toStdString();
    EXPECT_NE(badgeOf(page), QStringLiteral("Stopped"));
    // Stop and Restart act on what runs.
    EXPECT_TRUE(cardOf(page)->button(Button::stop)->isEnabled());
    EXPECT_TRUE(cardOf(page)->button(Button::restart)->isEnabled());

    // Monitor checks come and go: nothing is started for a project the user
    // did not ask to start.
    for (int i = 0; i < 3; ++i) {
        clock->skip(ProcessSupervisor::_monitorInterval);
        test::pumpEvents(300ms);
    }
    EXPECT_EQ(startsOf(QStringLiteral("serena"), QStringLiteral("start-mcp-server")), serenaStarts);
    EXPECT_EQ(startsOf(QStringLiteral("tunnel-client"), QStringLiteral("run")), tunnelRuns);
    EXPECT_TRUE(lineOf(page).startsWith(shown)) << lineOf(page).toStdString();
    EXPECT_TRUE(test::processRuns(tunnelPid));

    // The user acts: Restart brings both up.
    QTest::mouseClick(cardOf(page)->button(Button::restart), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        const ProjectRuntime now = app->controller().runtimeFor(project);
        return bothRunning(now) && now.serenaPid() != std::optional<qint64>(serenaPid) &&
               kLiveBadges.contains(badgeOf(page));
    }, 60000)) << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
    EXPECT_EQ(startsOf(QStringLiteral("serena"), QStringLiteral("start-mcp-server")), serenaStarts + 1);
    app->exit();
}

TEST_F(FirstHourEndToEndTest, ANewProjectFailingAtALaterStepLeavesNoDiscoveredCardAndSaysSo) {
    test::SerenaToolEnvironment serena;
    peers.script(QStringLiteral("serena"), QStringLiteral("project-health-check"), Json{{"stdout", ""}});
    // tunnel-client's checks of the new profile fail, after it was made.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("doctor"),
                 Json{{"exitCode", 1}, {"stdout", "config FAIL broken"}});
    storeKey();
    auto app = launch();
    test::runTask(app->controller().refreshCredentials());
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(page->cards().isEmpty());
    auto *dialog = openFilledNewProject(*app, page);
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);
    const QString made = dialog->profileField()->lineEdit()->text().trimmed();
    ASSERT_FALSE(made.isEmpty());
    ASSERT_TRUE(dialog->mainButton()->isEnabled()) << dialog->mainButton()->toolTip().toStdString();
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard && !guard->values().running; }, 90000));
    ASSERT_FALSE(dialog->values().succeeded);

    // What happened and what to do, and that the profile made was taken back.
    const QString error = dialog->progressPanel()->errorText();
    EXPECT_TRUE(error.startsWith(QStringLiteral("The new tunnel profile did not pass tunnel-client's checks.")))
        << error.toStdString();
    const QString removed = QStringLiteral("The tunnel profile %1 made for it was removed.").arg(made);
    const QStringList shown = app->visibleTexts();
    EXPECT_TRUE(std::any_of(shown.cbegin(), shown.cend(), [&](const QString &t) { return t.contains(removed); }))
        << shown.join(u'|').toStdString();
    EXPECT_FALSE(QFileInfo::exists(peers.profilesDirectory() + QLatin1Char('/') + made + QStringLiteral(".yaml")));

    // Closed, and after the next refreshes: no card, discovered or other.
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    if (auto *question = app->waitForDialog<ConfirmationDialog>()) {
        QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    for (int i = 0; i < 2; ++i) {
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(100ms);
    }
    EXPECT_TRUE(page->cards().isEmpty());
    EXPECT_TRUE(page->showsEmptyPanel());
    EXPECT_FALSE(app->visibleTexts().contains(QStringLiteral("Discovered")));
    for (const ProjectRuntime &runtime : app->controller().runtimes()) {
        EXPECT_FALSE(runtime.hasActiveProcess()) << runtime.lastMessage().toStdString();
    }
}

TEST_F(FirstHourEndToEndTest, ManageOnADiscoveredProfileForwardingToALoopbackSerenaSetsTheProjectUpToLaunchIt) {
    test::SerenaToolEnvironment serena;
    // A profile of tunnel-client's own making: it forwards to a Serena on
    // this machine and names no folder.
    peers.writeProfile(profileName, adminPort, QStringLiteral("tun-first"), serenaUrl());
    // A Python project: its language is found from its files.
    QFile pyproject(projectFolder() + QStringLiteral("/pyproject.toml"));
    ASSERT_TRUE(pyproject.open(QIODevice::WriteOnly));
    pyproject.write("[project]\nname = \"first\"\n");
    pyproject.close();
    storeKey();
    auto app = launch();
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    ProjectCard *discovered = nullptr;
    ASSERT_TRUE(app->waitUntilShown([&] {
        const QList<ProjectCard *> cards = page->cards();
        discovered = cards.size() == 1 && cards.first()->isDiscovered() ? cards.first() : nullptr;
        return discovered != nullptr;
    }));
    EXPECT_NE(discovered->discoveredBadge(), nullptr);
    ASSERT_EQ(discovered->button(Button::edit)->text(), QStringLiteral("Manage"));
    QTest::mouseClick(discovered->button(Button::edit), Qt::LeftButton);
    auto *editor = app->waitForDialog<ProjectEditorDialog>();
    ASSERT_NE(editor, nullptr);
    QPointer<ProjectEditorDialog> guard(editor);
    QLineEdit *path = editor->pathField()->lineEdit();
    path->selectAll();
    QTest::keyClicks(path, projectFolder());
    ASSERT_TRUE(editor->saveButton()->isEnabled());
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }))
        << (guard && guard->values().error ? guard->values().error->toStdString() : std::string());

    // The saved project runs the Serena the profile forwards to.
    const QList<ProjectProfile> stored = test::runTask(ProjectStore(AppPaths::current()).load());
    ASSERT_EQ(stored.size(), 1);
    project = stored.first();
    EXPECT_TRUE(project.launchSerenaSeparately());
    EXPECT_EQ(project.serenaMcpUrl(), serenaUrl());
    EXPECT_TRUE(project.serenaArguments().contains(QStringLiteral("--port %1").arg(serenaPort)))
        << project.serenaArguments().toStdString();
    ASSERT_TRUE(app->waitUntilShown([&] { return cardOf(page) != nullptr && !cardOf(page)->isDiscovered(); }));
    EXPECT_EQ(badgeOf(page), QStringLiteral("Stopped"));

    // Start: Serena is launched for the folder and the tunnel gets ready.
    startOnCard(*app, page);
    const std::optional<test::FakeCall> launched = peers.waitForCall(QStringLiteral("serena"), [&](const test::FakeCall &call) {
        return call.argv.value(0) == QStringLiteral("start-mcp-server") &&
               call.argv.contains(QString::number(serenaPort));
    });
    ASSERT_TRUE(launched);
    EXPECT_TRUE(launched->argv.join(u' ').contains(projectFolder())) << launched->argv.join(u' ').toStdString();
    EXPECT_TRUE(test::processRuns(*app->controller().runtimeFor(project).serenaPid()));
    EXPECT_TRUE(kLiveBadges.contains(badgeOf(page))) << badgeOf(page).toStdString();
}

TEST_F(FirstHourEndToEndTest, SerenaToolCallsShowTheProjectAiActiveOnEveryPageWithItsLastActivity) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    auto app = launch();
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    startOnCard(*app, page);
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    const auto aiActiveCount = [&]() -> QString {
        for (MetricCard *metric : overview->metricCards()) {
            if (metric->labelView()->text() == QStringLiteral("AI Active")) {
                return metric->valueView()->text();
            }
        }
        return QStringLiteral("no metric");
    };
    EXPECT_EQ(aiActiveCount(), QStringLiteral("0"));

    // Only Serena's own log tells of these calls: the tunnel forwards nothing.
    page = app->open<ProjectsPage>(ShellSection::projects);
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    EXPECT_EQ(app->controller().projectPresence(project).state, TunnelPresenceState::aiActive);

    overview = app->open<OverviewPage>(ShellSection::overview);
    EXPECT_TRUE(app->waitUntilShown([&] { return aiActiveCount() == QStringLiteral("1"); })) << aiActiveCount().toStdString();

    // The Profiles page: the profile's presence, and when it was last active.
    auto *profiles = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(profiles, nullptr);
    profiles->selectProfile(profileName);
    test::callSerenaTool(serenaUrl(), QStringLiteral("read_file"));
    ProfileListRow *row = nullptr;
    ASSERT_TRUE(app->waitUntilShown([&] {
        row = nullptr;
        for (ProfileListRow *r : profiles->findChildren<ProfileListRow *>()) {
            if (r->profileName() == profileName && r->isVisibleTo(profiles)) {
                row = r;
            }
        }
        if (row == nullptr) {
            return false;
        }
        QStringList texts;
        for (ElidedLabel *label : row->findChildren<ElidedLabel *>()) {
            texts << label->text();
        }
        return texts.contains(QStringLiteral("AI Active"));
    })) << "the profile's row shows it AI active";
    auto *chip = row->findChild<ProfileLastActivityChip *>();
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->highlighted());
    const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
    ASSERT_TRUE(observed && observed->lastAiActivityAt());
    EXPECT_GE(*observed->lastAiActivityAt(), before);
    EXPECT_EQ(chip->label(), profileLastActivityTimeLabel(chip, observed->lastAiActivityAt(), QDateTime::currentDateTime()));
    EXPECT_NE(chip->label(), QStringLiteral("Last --:--:--"));
}

TEST_F(FirstHourEndToEndTest, AiActiveWithinTheQuietPeriodAfterAPresenceNoticeIsToldWhenThePeriodEnds) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    // The program's own waits on a clock the test can carry past the quiet
    // period; the processes and their probes keep real time.
    auto clock = std::make_shared<test::ShiftedClock>();
    auto app = launch([clock](AppControllerOptions &options) {
        options.clock = clock;
        options.supervisor.clock = Clock::system();
        options.profiles.clock = Clock::system();
        options.environment.clock = Clock::system();
    });
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    const auto titles = [&] {
        QStringList all;
        for (const auto &notice : app->notifications().shown) {
            all << notice.title;
        }
        return all;
    };
    const auto told = [&](const QString &label) {
        const QString ending = QStringLiteral("%1 \u00B7 %2").arg(profileName, label);
        const QStringList all = titles();
        return std::any_of(all.cbegin(), all.cend(), [&](const QString &t) { return t.endsWith(ending); });
    };

    // Started: the tunnel is told ready (or, held back behind an earlier
    // notice, once that notice's quiet period is over).
    startOnCard(*app, page);
    if (!app->waitUntilShown([&] { return told(QStringLiteral("Ready")) || told(QStringLiteral("Connected")); }, 10000)) {
        clock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    }
    ASSERT_TRUE(app->waitUntilShown([&] { return told(QStringLiteral("Ready")) || told(QStringLiteral("Connected")); }))
        << titles().join(u'|').toStdString();
    const qsizetype toldBefore = app->notifications().shown.size();

    // AI Active within the quiet period: shown on the card, told not yet.
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    test::pumpEvents(500ms);
    EXPECT_FALSE(told(QStringLiteral("AI Active"))) << titles().join(u'|').toStdString();

    // The quiet period ends: the latest change is told then.
    test::callSerenaTool(serenaUrl(), QStringLiteral("read_file"));
    clock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    EXPECT_TRUE(app->waitUntilShown([&] { return told(QStringLiteral("AI Active")); }, 10000))
        << titles().join(u'|').toStdString();
    EXPECT_GT(app->notifications().shown.size(), static_cast<std::size_t>(toldBefore));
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
    storeKey();
    auto app = launch();
    test::runTask(app->controller().refreshCredentials());
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    auto *dialog = openFilledNewProject(*app, page);
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);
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
