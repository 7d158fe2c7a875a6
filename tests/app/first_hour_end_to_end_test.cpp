// A new user's first hour, on the window the entry routine builds over the
// real controller and services and the fake tunnel-client, Serena and uv:
// what the window shows is what runs.

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/profile_recent_log.h"
#include "features/activity/activity_page.h"
#include "features/activity/activity_profile_tab.h"
#include "features/overview/overview_page.h"
#include "features/profiles/compact_profile_card.h"
#include "features/profiles/profile_console_panel.h"
#include "features/profiles/profile_actions.h"
#include "features/profiles/profile_list_row.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/projects_page.h"
#include "features/projects/provision_progress_panel.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/environment_panels.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/setup_page.h"
#include "features/setup/tool_card.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_top_bar.h"
#include "platform/memory_secure_store.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "services/desktop/notification_service.h"
#include "services/desktop/presence_transitions.h"
#include "services/serena/serena_lifecycle_generation.h"
#include "services/serena/serena_log_index.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/tunnels/tunnel_auto_restart_policy.h"
#include "support/app_controller_test_access.h"
#include "support/console_reading.h"
#include "support/fake_peers.h"
#include "support/serena_log_fixture.h"
#include "support/live_main_window.h"
#include "support/serena_tool_environment.h"
#include "support/shifted_clock.h"
#include "support/test_support.h"
#include "ui_foundation/folder_picker.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/console_log_view.h"
#include "widgets/elided_label.h"
#include "widgets/form_field.h"
#include "widgets/metric_card.h"
#include "widgets/overlay_host.h"
#include "widgets/presence_presentation.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/safe_text.h"
#include "widgets/status_badge.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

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

    // New MCP project, opened from the Projects page; none when it did not open.
    static NewMcpProjectDialog *openNewProject(test::LiveMainWindow &app) {
        auto *page = app.open<ProjectsPage>(ShellSection::projects);
        if (page == nullptr) {
            return nullptr;
        }
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        return app.waitForDialog<NewMcpProjectDialog>();
    }

    // New MCP project on the Projects page with a name, the project folder
    // and a tunnel ID typed in; none when the dialog did not open.
    NewMcpProjectDialog *openFilledNewProject(test::LiveMainWindow &app, ProjectsPage *page) const {
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        auto *dialog = app.waitForDialog<NewMcpProjectDialog>();
        if (dialog != nullptr) {
            QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
            QTest::keyClicks(dialog->folderField()->lineEdit(), projectFolder());
            QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_f1r5t0123456789abcdef01234567890"));
        }
        return dialog;
    }

    // The program started with a runtime key stored, opened on its Projects
    // page (page is null when that did not open).
    std::unique_ptr<test::LiveMainWindow> launchWithKey(ProjectsPage *&page) {
        storeKey();
        auto app = launch();
        test::runTask(app->controller().refreshCredentials());
        page = app->open<ProjectsPage>(ShellSection::projects);
        return app;
    }

    // Cancel in New MCP project, confirmed when the window asks; gives
    // whether the dialog has closed.
    static bool cancelNewProject(test::LiveMainWindow &app, NewMcpProjectDialog *dialog) {
        QPointer<NewMcpProjectDialog> guard(dialog);
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        if (auto *question = app.waitForDialog<ConfirmationDialog>()) {
            QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
        }
        return app.waitUntilShown([&] { return guard.isNull() && app.topDialog() == nullptr; });
    }

    // Add key inside New MCP project: a key named "Personal" (or the alias
    // given) typed in and saved, after what the test does meanwhile; gives
    // whether the dialog is back on top with a key chosen.
    static bool addKeyInPlace(test::LiveMainWindow &app, NewMcpProjectDialog *dialog,
                              const QString &alias = QStringLiteral("Personal"),
                              const std::function<void()> &beforeSave = {}) {
        QPointer<NewMcpProjectDialog> guard(dialog);
        QTest::mouseClick(dialog->addKeyButton(), Qt::LeftButton);
        auto *keyDialog = app.waitForDialog<CredentialDialog>();
        if (keyDialog == nullptr) {
            return false;
        }
        QTest::keyClicks(keyDialog->aliasEdit(), alias);
        QTest::keyClicks(keyDialog->secretEdit(), QStringLiteral("sk-first-hour-added-0123456789"));
        if (beforeSave) {
            beforeSave();
        }
        QTest::mouseClick(keyDialog->saveButton(), Qt::LeftButton);
        return app.waitUntilShown([&] { return guard && app.topDialog() == dialog && dialog->values().credential; });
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
        EXPECT_TRUE(app->waitForStartup()) << app->controller().statusMessage().toStdString();
        return app;
    }

    // The same, the controller's own waits on the clock given; the
    // processes and their probes keep real time.
    std::unique_ptr<test::LiveMainWindow> launchOnClock(std::shared_ptr<Clock> clock) {
        return launch([clock](AppControllerOptions &options) {
            options.clock = clock;
            options.supervisor.clock = Clock::system();
            options.profiles.clock = Clock::system();
            options.environment.clock = Clock::system();
        });
    }

    // The stored project (not started) in a window whose own waits run on
    // shiftedClock, which the test can carry past the quiet period (the
    // processes and their probes keep real time); gives the window, and its
    // Projects page in page (none when it shows no card for the project).
    std::unique_ptr<test::LiveMainWindow> launchStoredOnShiftedClock(ProjectsPage *&page) {
        storeProject(false);
        auto app = launchOnClock(shiftedClock);
        page = app->open<ProjectsPage>(ShellSection::projects);
        if (cardOf(page) == nullptr) {
            ADD_FAILURE() << "no card for the stored project";
            page = nullptr;
        }
        return app;
    }

    // Leaves the start-up tool check's dialog, if it is up, with "Later".
    static void answerToolsDialog(test::LiveMainWindow &app) { app.answerToolsDialog(); }

    // The stored project, started on its card once the program is up;
    // gives the window, and its Projects page in page.
    std::unique_ptr<test::LiveMainWindow> launchStarted(ProjectsPage *&page) {
        storeProject(false);
        auto app = launch();
        page = app->open<ProjectsPage>(ShellSection::projects);
        if (cardOf(page) == nullptr) {
            ADD_FAILURE() << "no card for the stored project";
            page = nullptr;
            return app;
        }
        startOnCard(*app, page);
        return app;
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

    // The start-up's check of Serena's lifecycle tools is done: it restarts
    // what runs by then, once, and leaves its marker.
    static bool lifecycleCheckDone() {
        return QFileInfo::exists(serenaLifecycleGenerationMarkerPath(AppPaths::current()));
    }

    // Start on the project's card; waits until the card shows the tunnel
    // live (ready, connected or AI active) and gives that badge.
    QString startOnCard(test::LiveMainWindow &app, ProjectsPage *page) {
        // Once the window takes clicks and the project can start.
        const bool startable = app.waitUntilShown([&] {
            answerToolsDialog(app);
            ProjectCard *c = cardOf(page);
            return lifecycleCheckDone() && app.topDialog() == nullptr && c != nullptr &&
                   c->button(Button::start)->isEnabled();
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

    // The presence notices shown from the given one on, each as its title,
    // " — " and its body.
    static QStringList noticeTexts(const test::LiveMainWindow &app, qsizetype from = 0) {
        QStringList all;
        const auto &shown = app.notifications().shown;
        for (std::size_t i = static_cast<std::size_t>(from); i < shown.size(); ++i) {
            all << shown[i].title + QStringLiteral(" \u2014 ") + shown[i].body;
        }
        return all;
    }

    // The project's profile names a key file that is not there: tunnel-client
    // refuses the profile at every start. Gives whether it was rewritten.
    bool makeProfileUnloadable() {
        const QString profilePath = peers.profilesDirectory() + "/" + profileName + ".yaml";
        QString yaml = QString::fromUtf8(test::readAll(profilePath));
        if (!yaml.contains(QStringLiteral("api_key: env:CONTROL_PLANE_API_KEY"))) {
            ADD_FAILURE() << "no key line in " << yaml.toStdString();
            return false;
        }
        yaml.replace(QStringLiteral("api_key: env:CONTROL_PLANE_API_KEY"),
                     QStringLiteral("api_key: file:") + appData.filePath(QStringLiteral("missing-key")));
        peers.writeProfile(profileName, yaml);
        return true;
    }

    inline static const QString kRetry = QStringLiteral("next restart in ");

    // Waits until the card shows the supervisor's back-off: Attention, the
    // countdown and the reason after it; gives the reason (empty when it did
    // not).
    QString waitForBackOff(test::LiveMainWindow &app, ProjectsPage *page) const {
        if (!app.waitUntilShown([&] { return lineOf(page).startsWith(kRetry); }, 60000)) {
            ADD_FAILURE() << "no back-off: " << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
            return {};
        }
        EXPECT_EQ(badgeOf(page), QStringLiteral("Attention"));
        const QString line = lineOf(page);
        const qsizetype countdownEnd = line.indexOf(QStringLiteral(" s \u00B7 "));
        return countdownEnd < 0 ? QString() : line.mid(countdownEnd + 5);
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

    inline static const QStringList kLiveBadges{QStringLiteral("Ready"), QStringLiteral("Reachable"), QStringLiteral("Connected"),
                                                QStringLiteral("AI Active")};

    test::TemporaryAppData appData;
    test::FakePeers peers;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
    const QString profileName = QStringLiteral("first-") + QString::number(QCoreApplication::applicationPid());
    int adminPort = 0;
    int serenaPort = 0;
    ProjectProfile project;
    std::shared_ptr<test::ShiftedClock> shiftedClock = std::make_shared<test::ShiftedClock>();

    // The steps of ARunningTunnelReadsReachableUntilAClientsRequestIsSeen;
    // reachableLater: the control plane answers only once the Ready notice
    // has left the desktop.
    void readsReachableUntilAClientsRequestIsSeen(bool reachableLater);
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
    const bool badgeLive = m.badge == QStringLiteral("Ready") || m.badge == QStringLiteral("Reachable") ||
                           m.badge == QStringLiteral("Connected") ||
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
    const QStringList live{QStringLiteral("Ready"), QStringLiteral("Reachable"), QStringLiteral("Connected"),
                           QStringLiteral("AI Active")};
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
        // Held from here: a later process given one of their ids is not them.
        const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(tunnelPid);
        const std::unique_ptr<test::HeldProcess> serena = peers.hold(serenaPid);
        ASSERT_TRUE(tunnel && serena);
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
        EXPECT_TRUE(app->waitUntilShown([&] { return !tunnel->running() && !serena->running(); }))
            << "tunnel " << tunnel->running() << ", Serena " << serena->running();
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
    const std::unique_ptr<test::HeldProcess> serenaHeld = peers.hold(serenaPid);
    ASSERT_TRUE(serenaHeld && serenaHeld->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return !serenaHeld->running(); }));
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
    ProjectsPage *page = nullptr;
    auto app = launchWithKey(page);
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
    ASSERT_TRUE(cancelNewProject(*app, dialog));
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

TEST_F(FirstHourEndToEndTest, AFailedNewProjectNamesTheRealCauseAndItsNextStep) {
    test::SerenaToolEnvironment serena;
    ProjectsPage *page = nullptr;
    auto app = launchWithKey(page);
    ASSERT_NE(page, nullptr);
    const auto write = [](const QString &folder, const QString &name, const QByteArray &text) {
        QDir().mkpath(folder);
        test::writeAll(folder + QLatin1Char('/') + name, text);
    };
    const struct {
        const char *name;
        std::function<QString()> prepare; // gives the folder
        ProvisionStage failed;
        QString happened;
        QString next;
        QString reason; // on the failed stage's row
    } cases[] = {
        {"no language to detect",
         [&] {
             const QString folder = appData.filePath(QStringLiteral("projects/notes"));
             write(folder, QStringLiteral("notes.txt"), "to do\n");
             return folder;
         },
         ProvisionStage::prepareSerena, QStringLiteral("No programming language could be detected in the project folder."),
         QStringLiteral("Choose the project's languages"), QStringLiteral("Could not detect project languages")},
        {"a Python project without Python files",
         [&] {
             const QString folder = appData.filePath(QStringLiteral("projects/bare"));
             write(folder, QStringLiteral("pyproject.toml"), "[project]\nname = \"bare\"\n");
             return folder;
         },
         ProvisionStage::prepareSerena,
         QStringLiteral("Serena found no source files it can analyse in the project folder."),
         QStringLiteral("Add the project's source files"), QStringLiteral("No analyzable files found")},
        {"Serena takes no MCP session: the tunnel's start-up probe stays pending",
         [&] {
             const QString folder = appData.filePath(QStringLiteral("projects/shop"));
             write(folder, QStringLiteral("pyproject.toml"), "[project]\nname = \"shop\"\n");
             write(folder, QStringLiteral("main.py"), "print('shop')\n");
             peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"), Json{{"refuseSessions", true}});
             return folder;
         },
         ProvisionStage::verifyControlPlane,
         QStringLiteral("The tunnel started but never became ready: the MCP server behind it did not answer in time."),
         QStringLiteral("Wait until the project's Serena has finished starting"),
         QStringLiteral("mcp startup probe pending")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.prepare();
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
        ASSERT_NE(dialog, nullptr);
        QPointer<NewMcpProjectDialog> guard(dialog);
        QTest::keyClicks(dialog->nameField()->lineEdit(), QFileInfo(folder).fileName());
        QTest::keyClicks(dialog->folderField()->lineEdit(), folder);
        QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_f1r5t0123456789abcdef01234567890"));
        ASSERT_TRUE(dialog->mainButton()->isEnabled()) << dialog->mainButton()->toolTip().toStdString();
        QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(app->waitUntilShown([&] { return guard && !guard->values().running; }, 120000));
        ASSERT_FALSE(dialog->values().succeeded);

        // The cause and the way on, in words; the real reason on the row
        // of the stage that stopped the run, and nothing run after it.
        const QString error = dialog->progressPanel()->errorText();
        EXPECT_TRUE(error.startsWith(c.happened + QLatin1Char(' ') + c.next)) << error.toStdString();
        EXPECT_EQ(dialog->progressPanel()->shownState(c.failed), ProvisionStageState::failed);
        EXPECT_TRUE(dialog->progressPanel()->shownMessage(c.failed).contains(c.reason))
            << dialog->progressPanel()->shownMessage(c.failed).toStdString();
        if (c.failed == ProvisionStage::prepareSerena) {
            EXPECT_EQ(dialog->progressPanel()->shownState(ProvisionStage::initializeProfile),
                      ProvisionStageState::pending);
        }
        EXPECT_TRUE(app->visibleTexts().contains(error));
        // Serena's log is named by its path, not as a folder of the home
        // folder: the project has a .serena folder of its own.
        EXPECT_FALSE(error.contains(QStringLiteral("home folder"))) << error.toStdString();
        if (c.failed == ProvisionStage::verifyControlPlane) {
            EXPECT_TRUE(error.contains(QStringLiteral("~/.serena/logs"))) << error.toStdString();
        }

        ASSERT_TRUE(cancelNewProject(*app, dialog));
        ASSERT_TRUE(app->waitUntilShown([&] { return !app->controller().busy(); }, 60000));
    }
    // A run that failed leaves no project behind; the runtime log of the
    // one that had started says why it was stopped, not that the user did.
    EXPECT_TRUE(app->controller().effectiveProjects().isEmpty());
    const QStringList logs = QDir(AppPaths::current().logsDirectory()).entryList({QStringLiteral("shop-*.log")});
    ASSERT_EQ(logs.size(), 1) << logs.join(u' ').toStdString();
    const QString log = QString::fromUtf8(test::readAll(AppPaths::current().logsDirectory() + QLatin1Char('/') + logs.first()));
    EXPECT_FALSE(log.contains(QStringLiteral("Stopped by user"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped: the new project could not be set up"))) << log.toStdString();
}

TEST_F(FirstHourEndToEndTest, NewProjectChecksTheWholeTunnelIdBeforeAnythingRunsAndAFailedStepIsNotGivenAnotherCause) {
    test::SerenaToolEnvironment serena;
    ProjectsPage *page = nullptr;
    auto app = launchWithKey(page);
    ASSERT_NE(page, nullptr);
    const QString folder = appData.filePath(QStringLiteral("projects/shop"));
    QDir().mkpath(folder);
    test::writeAll(folder + QStringLiteral("/pyproject.toml"), "[project]\nname = \"shop\"\n");
    test::writeAll(folder + QStringLiteral("/main.py"), "print('shop')\n");
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);
    QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
    QTest::keyClicks(dialog->folderField()->lineEdit(), folder);
    const auto ran = [&](const QString &role, const QString &command) {
        const QList<test::FakeCall> calls = peers.calls(role);
        return std::any_of(calls.cbegin(), calls.cend(),
                           [&](const test::FakeCall &call) { return call.argv.join(u' ').startsWith(command); });
    };

    // A tunnel ID that breaks OpenAI's rule is named as such at once: no
    // stage runs, nothing is prepared or created.
    const QString digits = QStringLiteral("0123456789abcdef0123456789abcdef");
    const struct {
        const char *name;
        QString id;
        QString error;
    } faults[] = {
        {"one character too many (a typo)", QStringLiteral("tunnel_") + digits + QStringLiteral("f"),
         QStringLiteral("OpenAI tunnel ID must have exactly 32 lowercase letters or digits after tunnel_; this one has 33.")},
        {"one character short", QStringLiteral("tunnel_") + digits.left(31),
         QStringLiteral("OpenAI tunnel ID must have exactly 32 lowercase letters or digits after tunnel_; this one has 31.")},
        {"capital letters", QStringLiteral("tunnel_") + digits.toUpper(),
         QStringLiteral("OpenAI tunnel ID may have only lowercase letters and digits after tunnel_.")},
        {"another prefix", QStringLiteral("tunnel-") + digits, QStringLiteral("OpenAI tunnel ID must start with tunnel_.")},
    };
    for (const auto &fault : faults) {
        SCOPED_TRACE(fault.name);
        dialog->tunnelIdField()->lineEdit()->clear();
        QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), fault.id);
        ASSERT_TRUE(dialog->mainButton()->isEnabled()) << dialog->mainButton()->toolTip().toStdString();
        QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(app->waitUntilShown([&] { return app->visibleTexts().contains(fault.error); }))
            << dialog->progressPanel()->errorText().toStdString();
        EXPECT_FALSE(dialog->values().running);
        for (const ProvisionStage stage : provisionStagesShown()) {
            EXPECT_EQ(dialog->progressPanel()->shownState(stage), ProvisionStageState::pending);
        }
        test::pumpEvents(200ms);
        EXPECT_FALSE(ran(QStringLiteral("serena"), QStringLiteral("project")));
        EXPECT_FALSE(ran(QStringLiteral("tunnel-client"), QStringLiteral("init")));
    }

    // A valid ID with a health port out of range: the step that fails names
    // its own cause, and the words under it send the user there, not to
    // causes it did not find.
    dialog->tunnelIdField()->lineEdit()->clear();
    QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_") + digits);
    QTest::keyClicks(dialog->healthPortField()->lineEdit(), QStringLiteral("70000"));
    QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard && !guard->values().running; }, 120000));
    ASSERT_FALSE(dialog->values().succeeded);
    EXPECT_EQ(dialog->progressPanel()->shownState(ProvisionStage::initializeProfile), ProvisionStageState::failed);
    EXPECT_EQ(dialog->progressPanel()->shownMessage(ProvisionStage::initializeProfile),
              QStringLiteral("Local port must be between 1 and 65535."));
    const QString error = dialog->progressPanel()->errorText();
    EXPECT_EQ(error, QStringLiteral("The tunnel profile could not be created. Read why in the failed step above, then try again."));
    EXPECT_TRUE(app->visibleTexts().contains(error));
    EXPECT_FALSE(ran(QStringLiteral("tunnel-client"), QStringLiteral("init")));

    ASSERT_TRUE(cancelNewProject(*app, dialog));
    ASSERT_TRUE(app->waitUntilShown([&] { return !app->controller().busy(); }, 60000));
    EXPECT_TRUE(app->controller().effectiveProjects().isEmpty());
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
    test::writeAll(projectFolder() + QStringLiteral("/first.py"), "print('first')\n");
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

TEST_F(FirstHourEndToEndTest, ImportOffersOnlyProfilesThatExistAndAStartOfAMissingProfileIsRefused) {
    test::SerenaToolEnvironment serena;
    // tunnel-client's own profile, forwarding to a Serena on this machine.
    peers.writeProfile(profileName, adminPort, QStringLiteral("tun-first"), serenaUrl());
    const QString credentialId = storeKey();
    // An earlier import stored the default profile name, which no profile has.
    ProjectProfileData d = test::fakePeersProject(QStringLiteral("old-1"), QStringLiteral("Old import"),
                                                  appData.filePath(QStringLiteral("projects/old")),
                                                  test::freeLoopbackPort(), QStringLiteral("serena-local"), credentialId);
    d.autoStart = false;
    QDir().mkpath(d.projectPath);
    const ProjectProfile old(d);
    test::runTask(ProjectStore(AppPaths::current()).save({old}));
    auto app = launch();
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);

    // Start on the card of the project whose profile does not exist: refused
    // at once, in words, and nothing is launched.
    ProjectCard *oldCard = nullptr;
    ASSERT_TRUE(app->waitUntilShown([&] {
        oldCard = page->card(old.id());
        return oldCard != nullptr && oldCard->button(Button::start)->isEnabled() && app->topDialog() == nullptr;
    }));
    const qsizetype callsBefore = peers.calls(QStringLiteral("tunnel-client")).size();
    QTest::mouseClick(oldCard->button(Button::start), Qt::LeftButton);
    const QString refusal = QStringLiteral("The tunnel profile 'serena-local' of Old import does not exist: "
                                           "tunnel-client lists no profile of that name; edit the project and enter "
                                           "one of its profiles (%1), or create the project with New MCP project, "
                                           "which makes one.")
                                .arg(profileName);
    EXPECT_TRUE(app->waitUntilShown([&] { return app->controller().statusMessage() == refusal; }))
        << app->controller().statusMessage().toStdString();
    EXPECT_TRUE(app->waitUntilShown([&] { return app->visibleTexts().contains(refusal); }));
    for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client")).mid(callsBefore)) {
        EXPECT_NE(call.argv.value(0), QStringLiteral("run")) << call.argv.join(u' ').toStdString();
    }
    EXPECT_FALSE(peers.waitForCall(QStringLiteral("serena"), [](const test::FakeCall &call) {
        return call.argv.value(0) == QStringLiteral("start-mcp-server");
    }, 500ms));
    EXPECT_FALSE(app->controller().runtimeFor(old).hasActiveProcess());

    // Import folder: no made-up profile name; the profiles that exist are
    // named, and one that does not is refused before anything is stored.
    const FolderPicker previous = setFolderPicker([this](QWidget *) -> QCoro::Task<std::optional<QString>> {
        co_return projectFolder();
    });
    QTest::mouseClick(page->importButton(), Qt::LeftButton);
    auto *editor = app->waitForDialog<ProjectEditorDialog>();
    setFolderPicker(previous);
    ASSERT_NE(editor, nullptr);
    QPointer<ProjectEditorDialog> guard(editor);
    QLineEdit *profile = editor->tunnelProfileField()->lineEdit();
    EXPECT_EQ(profile->text(), QString());
    EXPECT_TRUE(app->visibleTexts().contains(QStringLiteral("Existing tunnel profiles: ") + profileName))
        << app->visibleTexts().join(u'|').toStdString();
    QTest::keyClicks(profile, QStringLiteral("serena-local"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    test::pumpEvents(200ms);
    ASSERT_TRUE(guard);
    EXPECT_EQ(editor->tunnelProfileField()->error(),
              QStringLiteral("tunnel-client has no profile named serena-local. Choose one of the existing profiles, or "
                             "create the project with New MCP project, which makes one."));
    EXPECT_EQ(test::runTask(ProjectStore(AppPaths::current()).load()).size(), 1);

    // The profile that exists: stored, and it launches the Serena the
    // profile forwards to, for the folder.
    profile->selectAll();
    QTest::keyClicks(profile, profileName);
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    const QList<ProjectProfile> stored = test::runTask(ProjectStore(AppPaths::current()).load());
    ASSERT_EQ(stored.size(), 2);
    project = stored.last();
    EXPECT_EQ(project.tunnelProfile(), profileName);
    EXPECT_TRUE(project.launchSerenaSeparately());
    EXPECT_EQ(project.serenaMcpUrl(), serenaUrl());
    ASSERT_TRUE(app->waitUntilShown([&] { return cardOf(page) != nullptr && !cardOf(page)->isDiscovered(); }));
    startOnCard(*app, page);
    EXPECT_TRUE(peers.waitForCall(QStringLiteral("serena"), [&](const test::FakeCall &call) {
        return call.argv.value(0) == QStringLiteral("start-mcp-server") && call.argv.join(u' ').contains(projectFolder());
    }));
}

TEST_F(FirstHourEndToEndTest, StartAllRefusesEveryProjectOfAMissingProfileAndStartsNoneOfThem) {
    test::SerenaToolEnvironment serena;
    peers.writeProfile(profileName, adminPort, QStringLiteral("tun-first"), serenaUrl());
    const QString credentialId = storeKey();
    QList<ProjectProfile> missing;
    for (const QString &name : {QStringLiteral("serena-local"), QStringLiteral("serena-other")}) {
        ProjectProfileData d = test::fakePeersProject(name, QStringLiteral("Import ") + name,
                                                      appData.filePath(QStringLiteral("projects/") + name),
                                                      test::freeLoopbackPort(), name, credentialId);
        d.autoStart = false;
        QDir().mkpath(d.projectPath);
        missing << ProjectProfile(d);
    }
    test::runTask(ProjectStore(AppPaths::current()).save(missing));
    auto app = launch();
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    ASSERT_TRUE(app->waitUntilShown(
        [&] { return overview->startAllButton()->isEnabled() && app->topDialog() == nullptr; }));
    const qsizetype callsBefore = peers.calls(QStringLiteral("tunnel-client")).size();
    QTest::mouseClick(overview->startAllButton(), Qt::LeftButton);
    // Both are refused, each by name, in one status.
    EXPECT_TRUE(app->waitUntilShown([&] {
        const QString status = app->controller().statusMessage();
        return status.contains(QStringLiteral("The tunnel profile 'serena-local' of Import serena-local does not exist")) &&
               status.contains(QStringLiteral("The tunnel profile 'serena-other' of Import serena-other does not exist"));
    })) << app->controller().statusMessage().toStdString();
    for (const test::FakeCall &call : peers.calls(QStringLiteral("tunnel-client")).mid(callsBefore)) {
        EXPECT_NE(call.argv.value(0), QStringLiteral("run")) << call.argv.join(u' ').toStdString();
    }
    for (const ProjectProfile &project : missing) {
        EXPECT_FALSE(app->controller().runtimeFor(project).hasActiveProcess()) << project.name().toStdString();
    }
}

TEST_F(FirstHourEndToEndTest, SerenaToolCallsShowTheProjectAiActiveOnEveryPageWithItsLastActivity) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStarted(page);
    ASSERT_NE(page, nullptr);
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
    // An active client is a connected one: the counts do not contradict.
    QString connected;
    for (MetricCard *metric : overview->metricCards()) {
        if (metric->labelView()->text() == QStringLiteral("Connected")) {
            connected = metric->valueView()->text();
        }
    }
    EXPECT_EQ(connected, QStringLiteral("1"));

    // The Profiles page: the profile's presence, and when it was last active.
    auto *profiles = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(profiles, nullptr);
    profiles->selectProfile(profileName);
    test::callSerenaTool(serenaUrl(), QStringLiteral("read_file"));
    const auto shownRow = [&]() -> ProfileListRow * {
        ProfileListRow *row = nullptr;
        for (ProfileListRow *r : profiles->findChildren<ProfileListRow *>()) {
            if (r->profileName() == profileName && r->isVisibleTo(profiles)) {
                row = r;
            }
        }
        return row;
    };
    ASSERT_TRUE(app->waitUntilShown([&] {
        ProfileListRow *row = shownRow();
        if (row == nullptr) {
            return false;
        }
        QStringList texts;
        for (ElidedLabel *label : row->findChildren<ElidedLabel *>()) {
            texts << label->text();
        }
        return texts.contains(QStringLiteral("AI Active"));
    })) << "the profile's row shows it AI active";
    // The row shows AI Active from the calls before; the page redraws on the
    // controller's coalesced notifies, so the chip tells of the last call
    // once it has drawn it.
    ProfileLastActivityChip *chip = nullptr;
    std::optional<TunnelProfile> observed;
    const bool lastActivityShown = app->waitUntilShown([&] {
        ProfileListRow *row = shownRow();
        chip = row != nullptr ? row->findChild<ProfileLastActivityChip *>() : nullptr;
        observed = app->controller().observedProfileForProject(project);
        return chip != nullptr && observed && observed->lastAiActivityAt() &&
               chip->label() ==
                   profileLastActivityTimeLabel(chip, observed->lastAiActivityAt(), QDateTime::currentDateTime());
    });
    ASSERT_NE(chip, nullptr);
    ASSERT_TRUE(observed && observed->lastAiActivityAt());
    EXPECT_TRUE(lastActivityShown) << chip->label().toStdString();
    EXPECT_TRUE(chip->highlighted());
    EXPECT_GE(*observed->lastAiActivityAt(), before);
    EXPECT_NE(chip->label(), QStringLiteral("Last --:--:--"));
}

TEST_F(FirstHourEndToEndTest, AStartWithoutAnAiClientShowsNoAiActivityAndRaisesNoAiNotice) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStarted(page);
    ASSERT_NE(page, nullptr);

    // The tunnel opened its start-up MCP session: Serena listed its tools
    // (create_text_file, replace_content, ...) in its log, as it does at
    // every start, restart and recovery.
    const std::optional<test::FakeCall> logRecord = peers.waitForCall(
        QStringLiteral("serena"), [](const test::FakeCall &) { return true; }, 10000ms, QStringLiteral("serena-log"));
    ASSERT_TRUE(logRecord);
    const QString log = jsonText(logRecord->raw["path"]);
    ASSERT_TRUE(app->waitUntilShown([&] {
        return QString::fromUtf8(test::readAll(log)).contains(QStringLiteral("Starting MCP server with 29 tools"));
    }));
    const QString written = QString::fromUtf8(test::readAll(log));
    EXPECT_TRUE(written.contains(QStringLiteral("'create_text_file'")) && written.contains(QStringLiteral("'replace_content'")));

    // Refreshes read that log: no AI activity, on the card, the Overview or
    // the Profiles page, and no notice of it.
    for (int i = 0; i < 3; ++i) {
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(100ms);
    }
    EXPECT_NE(badgeOf(page), QStringLiteral("AI Active"));
    EXPECT_NE(app->controller().projectPresence(project).state, TunnelPresenceState::aiActive);
    const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
    ASSERT_TRUE(observed);
    EXPECT_FALSE(observed->isAiActive());
    EXPECT_EQ(observed->lastAiActivityAt(), std::nullopt);
    EXPECT_EQ(app->controller().snapshot()->aiActiveCount(), 0);
    auto *profiles = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(profiles, nullptr);
    profiles->selectProfile(profileName);
    test::pumpEvents(200ms);
    const QStringList shown = app->visibleTexts();
    EXPECT_FALSE(shown.contains(QStringLiteral("AI Active"))) << shown.join(u'|').toStdString();
    EXPECT_FALSE(std::any_of(shown.cbegin(), shown.cend(),
                             [](const QString &t) { return t.contains(QStringLiteral("last activity")); }))
        << shown.join(u'|').toStdString();
    for (const auto &notice : app->notifications().shown) {
        EXPECT_FALSE(notice.title.endsWith(QStringLiteral("AI Active"))) << notice.title.toStdString();
    }

    // A real tool call still makes the project AI Active.
    page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
}

// The released tunnel-client long-polls its control plane all the time, so
// its poll gauge is fresh whenever the tunnel runs: that makes the tunnel
// reachable by ChatGPT, and says nothing of a client. Only a client's own
// request (here a command the tunnel forwards) shows an AI client connected.
// The Reachable notice is told at once, or in place of the last notice
// still on the desktop, or, once that has gone, when the quiet period after
// it ends.
void FirstHourEndToEndTest::readsReachableUntilAClientsRequestIsSeen(bool reachableLater) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    // The tunnel's event log as a script, so the test can change it while
    // the tunnel runs; until its first control-plane poll, when it comes
    // later, its metrics carry no poll gauge.
    const auto runScript = [&](Json endpoints) {
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("run"), Json{{"endpoints", std::move(endpoints)}},
                     profileName);
    };
    runScript(reachableLater ? Json{{"/metrics", Json{{"body", "# no control-plane poll yet\n"}}}} : Json::object());
    // The program's own waits on a clock the test can carry past the quiet
    // period; the processes and their probes keep real time.
    auto app = launchOnClock(shiftedClock);
    AppControllerTestAccess access(app->controller());
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    startOnCard(*app, page);

    const auto saysClientConnected = [](const QString &text) {
        return text.contains(QStringLiteral("AI client connected"), Qt::CaseInsensitive) ||
               text.contains(QStringLiteral("Connected \u2014"));
    };
    const auto connectedMetric = [&](OverviewPage *overview) -> std::pair<QString, QString> {
        for (MetricCard *metric : overview->metricCards()) {
            if (metric->labelView()->text() == QStringLiteral("Connected")) {
                return {metric->valueView()->text(), metric->captionView()->text()};
            }
        }
        return {};
    };
    const auto told = [&](const QString &label) {
        const QStringList all = noticeTexts(*app);
        return std::any_of(all.cbegin(), all.cend(), [&](const QString &t) {
            return t.contains(profileName + QStringLiteral(" \u00B7 ") + label + QStringLiteral(" \u2014 "));
        });
    };

    if (reachableLater) {
        // Ready is told; once its notice has left the desktop the control
        // plane answers, within the quiet period after that notice.
        ASSERT_TRUE(app->waitUntilShown([&] { return told(QStringLiteral("Ready")); }, 60000))
            << badgeOf(page).toStdString() << " / " << noticeTexts(*app).join(u'|').toStdString();
        EXPECT_EQ(badgeOf(page), QStringLiteral("Ready"));
        shiftedClock->skip(notificationLifetime(NotificationKind::ready));
        runScript(Json::object());
    }

    // The tunnel's session with its control plane is live: reachable.
    ASSERT_TRUE(app->waitUntilShown([&] { return badgeOf(page) == QStringLiteral("Reachable"); }, 60000))
        << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
    EXPECT_EQ(app->controller().projectPresence(project).state, TunnelPresenceState::connected);
    for (const QString &text : app->visibleTexts()) {
        EXPECT_FALSE(saysClientConnected(text)) << text.toStdString();
    }
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] { return connectedMetric(overview).first == QStringLiteral("1"); }));
    EXPECT_EQ(connectedMetric(overview).second, QStringLiteral("reachable by ChatGPT"));
    const QStringList overviewTexts = app->visibleTexts();
    EXPECT_TRUE(overviewTexts.contains(QStringLiteral("Reachable"))) << overviewTexts.join(u'|').toStdString();
    const auto shownStartingWith = [&](const QString &start) {
        const QStringList texts = app->visibleTexts();
        return std::any_of(texts.cbegin(), texts.cend(), [&](const QString &t) { return t.startsWith(start); });
    };
    EXPECT_TRUE(shownStartingWith(QStringLiteral("Reachable by ChatGPT \u00B7 waiting for AI client")))
        << overviewTexts.join(u'|').toStdString();
    for (const QString &text : overviewTexts) {
        EXPECT_FALSE(saysClientConnected(text)) << text.toStdString();
    }

    // Its notice, held back or not, says reachable too, never a client.
    const auto toldReachable = [&] {
        const QStringList all = noticeTexts(*app);
        return std::any_of(all.cbegin(), all.cend(), [&](const QString &t) {
            return t.contains(profileName + QStringLiteral(" \u00B7 Reachable \u2014 Reachable by ChatGPT"));
        });
    };
    // Told, or held back until the quiet period ends.
    ASSERT_TRUE(app->waitUntilShown([&] { return toldReachable() || access.presenceNoticeDueInMs(); }))
        << noticeTexts(*app).join(u'|').toStdString();
    if (reachableLater) {
        EXPECT_FALSE(toldReachable()) << noticeTexts(*app).join(u'|').toStdString();
    }
    if (const std::optional<qint64> due = access.presenceNoticeDueInMs(); due && !toldReachable()) {
        shiftedClock->skip(std::chrono::milliseconds(*due));
    }
    EXPECT_TRUE(app->waitUntilShown(toldReachable, 10000)) << noticeTexts(*app).join(u'|').toStdString();
    for (const QString &notice : noticeTexts(*app)) {
        EXPECT_FALSE(notice.contains(QStringLiteral("\u00B7 Connected"))) << notice.toStdString();
        EXPECT_FALSE(saysClientConnected(notice)) << notice.toStdString();
    }

    // A client's request: the tunnel forwarded a command 40 s ago (past the
    // activity window, within the connected one).
    const QString forwardedAt =
        QDateTime::currentDateTimeUtc().addSecs(-40).toString(Qt::ISODateWithMs);
    const Json events{{"events", Json::array({Json{{"seq", 1},
                                                   {"time", forwardedAt.toStdString()},
                                                   {"level", "INFO"},
                                                   {"message", "dispatcher forwarded command to mcp server"},
                                                   {"attrs", Json{{"component", "dispatcher"},
                                                                  {"rpc_request_id", "call-1"}}}}})}};
    runScript(Json{{"/api/logs", Json{{"body", dumpJson(events).toStdString()}}}});
    // The program reads it at its next refresh of the Overview, one refresh
    // period on (the clock's move above may just have brought one forward),
    // and the pages show it then.
    EXPECT_TRUE(app->waitUntilShown([&] {
        return connectedMetric(overview).second == QStringLiteral("AI client connected") &&
               shownStartingWith(QStringLiteral("AI client connected \u00B7 last activity "));
    }, 3 * static_cast<int>(AppControllerTestAccess::visibleRefreshPeriod().count())))
        << connectedMetric(overview).second.toStdString() << " / " << app->visibleTexts().join(u'|').toStdString();
    page = app->open<ProjectsPage>(ShellSection::projects);
    EXPECT_TRUE(app->waitUntilShown([&] { return badgeOf(page) == QStringLiteral("Connected"); }))
        << badgeOf(page).toStdString();
}

TEST_F(FirstHourEndToEndTest, ARunningTunnelReadsReachableUntilAClientsRequestIsSeen) {
    readsReachableUntilAClientsRequestIsSeen(false);
}

// The control plane answers only after the Ready notice has left the
// desktop, as on a busy machine: the Reachable notice waits for the end of
// the quiet period, and the refresh that the clock's move brings forward
// does not keep the client's request from being read at a later one.
TEST_F(FirstHourEndToEndTest, AReachableNoticeHeldBackForTheQuietPeriodStillLeavesTheRequestToBeRead) {
    readsReachableUntilAClientsRequestIsSeen(true);
}

// A change within the quiet period after a notice is told when the period
// ends, as it stands then: a client's work that ended meanwhile as the client
// connected with its last activity (after a Reachable notice too), a client
// still at work as AI Active.
TEST_F(FirstHourEndToEndTest, AiActiveWithinTheQuietPeriodAfterAPresenceNoticeIsToldWhenThePeriodEnds) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStoredOnShiftedClock(page);
    ASSERT_NE(page, nullptr);
    const auto notices = [&] { return noticeTexts(*app).join(u'|').toStdString(); };
    const auto toldSince = [&](qsizetype from, const QString &label) {
        const QString start = QStringLiteral("%1 \u00B7 %2 \u2014 ").arg(profileName, label);
        const QStringList all = noticeTexts(*app, from);
        return std::any_of(all.cbegin(), all.cend(), [&](const QString &t) { return t.contains(start); });
    };

    // Started: the tunnel is told ready or reachable (or, held back behind
    // an earlier notice, once that notice's quiet period is over).
    startOnCard(*app, page);
    const auto toldLive = [&] { return toldSince(0, QStringLiteral("Ready")) || toldSince(0, QStringLiteral("Reachable")); };
    if (!app->waitUntilShown(toldLive, 10000)) {
        shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    }
    ASSERT_TRUE(app->waitUntilShown(toldLive)) << notices();
    qsizetype toldBefore = noticeTexts(*app).size();

    // A client at work within the quiet period, done before it ends: the
    // card goes from AI Active back to the client connected; nothing told.
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    ASSERT_TRUE(app->waitUntilShown([&] { return badgeOf(page) == QStringLiteral("Connected"); }, 60000))
        << badgeOf(page).toStdString();
    EXPECT_EQ(noticeTexts(*app).size(), toldBefore) << notices();

    // The quiet period ends: the client is told, as it stands now.
    shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    EXPECT_TRUE(app->waitUntilShown([&] { return toldSince(toldBefore, QStringLiteral("Connected")); }, 10000))
        << notices();
    for (const QString &told : noticeTexts(*app, toldBefore)) {
        EXPECT_TRUE(told.contains(QStringLiteral(" connected \u00B7 last activity "))) << told.toStdString();
    }
    toldBefore = noticeTexts(*app).size();

    // Once that notice has left the desktop, AI Active within the new quiet
    // period: shown on the card, told not yet.
    shiftedClock->skip(std::chrono::milliseconds(notificationLifetime(NotificationKind::connected).count() + 1000));
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    test::pumpEvents(500ms);
    EXPECT_FALSE(toldSince(toldBefore, QStringLiteral("AI Active"))) << notices();

    // The quiet period ends: the latest change is told then.
    test::callSerenaTool(serenaUrl(), QStringLiteral("read_file"));
    shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    EXPECT_TRUE(app->waitUntilShown([&] { return toldSince(toldBefore, QStringLiteral("AI Active")); }, 10000))
        << notices();
}

// A tunnel that crashes and that the supervisor cannot bring back (its
// profile no longer loads) is retried after a back-off: the card says
// Attention with the reason and the countdown, and so do the Activity
// page's tab, the Overview and every notice, held back or not, never
// Offline.
TEST_F(FirstHourEndToEndTest, ATunnelInBackOffIsAttentionOnTheActivityTabTheOverviewAndInItsNotices) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStoredOnShiftedClock(page);
    ASSERT_NE(page, nullptr);
    startOnCard(*app, page);
    // The start's notice has gone from the desktop, its quiet period goes on.
    shiftedClock->skip(std::chrono::milliseconds(notificationLifetime(NotificationKind::ready).count() + 1000));
    test::runTask(app->controller().refreshRuntime());
    const qsizetype toldBefore = static_cast<qsizetype>(app->notifications().shown.size());

    // The profile no longer loads (a key file that is not there), and the
    // running tunnel is killed.
    ASSERT_TRUE(makeProfileUnloadable());
    const qint64 tunnelPid = app->controller().runtimeFor(project).tunnelPid().value_or(0);
    ASSERT_GT(tunnelPid, 0);
    const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(tunnelPid);
    ASSERT_TRUE(tunnel && tunnel->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel->running(); }));

    const QString &retry = kRetry;
    const QString reason = waitForBackOff(*app, page);
    ASSERT_FALSE(reason.isEmpty());
    // The observer sees the tunnel gone; the supervisor retries it.
    test::runTask(app->controller().refreshRuntime());
    ASSERT_TRUE(app->controller().observedProfileForProject(project));
    EXPECT_EQ(app->controller().observedProfileForProject(project)->presenceState(), TunnelPresenceState::offline);
    const auto inBackOff = [&] { return app->controller().runtimeFor(project).lastMessage().contains(retry); };

    // The Activity page's tab says what the card says.
    auto *activity = app->open<ActivityPage>(ShellSection::activity);
    ASSERT_NE(activity, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] {
        ActivityProfileTab *tab = activity->tabFor(profileName);
        return tab != nullptr && tab->statusText().startsWith(QStringLiteral("Attention")) && inBackOff();
    })) << (activity->tabFor(profileName) ? activity->tabFor(profileName)->statusText().toStdString() : std::string());
    EXPECT_FALSE(app->visibleTexts().contains(QStringLiteral("Offline"))) << app->visibleTexts().join(u'|').toStdString();

    // So does the Overview's presence row: Attention, with the reason.
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    const auto shownBackOff = [&](const QString &reason) {
        const QStringList texts = app->visibleTexts();
        return std::any_of(texts.cbegin(), texts.cend(),
                           [&](const QString &t) { return t.startsWith(kRetry) && t.contains(reason); });
    };
    ASSERT_TRUE(app->waitUntilShown([&] {
        return inBackOff() && app->visibleTexts().contains(QStringLiteral("Attention")) &&
               shownBackOff(reason);
    })) << app->visibleTexts().join(u'|').toStdString();
    EXPECT_FALSE(app->visibleTexts().contains(QStringLiteral("Offline"))) << app->visibleTexts().join(u'|').toStdString();

    // The change is held back by the quiet period; when it ends, the notice
    // says what the supervisor says then: attention with its reason (or the
    // retry under way), never Offline, nor the probe's "Tunnel runtime
    // stopped".
    const auto toldSinceCrash = [&] {
        std::vector<std::pair<QString, QString>> all;
        const auto &shown = app->notifications().shown;
        for (std::size_t i = static_cast<std::size_t>(toldBefore); i < shown.size(); ++i) {
            all.emplace_back(shown[i].title, shown[i].body);
        }
        return all;
    };
    const auto toldText = [&] { return noticeTexts(*app, toldBefore).join(u'|').toStdString(); };
    EXPECT_TRUE(toldSinceCrash().empty()) << toldText();
    ASSERT_TRUE(app->waitUntilShown(inBackOff));
    shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    ASSERT_TRUE(app->waitUntilShown([&] { return !toldSinceCrash().empty(); }, 20000)) << toldText();
    const auto [title, body] = toldSinceCrash().front();
    EXPECT_TRUE(title.endsWith(profileName + QStringLiteral(" \u00B7 Attention")) ||
                title.endsWith(profileName + QStringLiteral(" \u00B7 Reconnecting")))
        << toldText();
    EXPECT_NE(body, QStringLiteral("Tunnel runtime stopped"));
    // A notice is read a while after it is shown: it says when the next
    // restart comes, never a countdown that is stale by then.
    static const QRegularExpression when(QStringLiteral("next restart at (\\d\\d:\\d\\d:\\d\\d) \u00B7 "));
    bool toldWhen = false;
    for (const auto &[told, text] : toldSinceCrash()) {
        EXPECT_FALSE(told.endsWith(QStringLiteral("Offline"))) << toldText();
        EXPECT_FALSE(text.contains(kRetry)) << toldText();
        if (const QRegularExpressionMatch at = when.match(text); at.hasMatch()) {
            toldWhen = true;
            const QTime restart = QTime::fromString(at.captured(1), QStringLiteral("HH:mm:ss"));
            // Seconds from now, across midnight too.
            const int ahead = (QTime::currentTime().secsTo(restart) + 86400 + 43200) % 86400 - 43200;
            EXPECT_TRUE(ahead > -120 && ahead < 120) << toldText();
        }
    }
    if (title.endsWith(QStringLiteral(" \u00B7 Attention"))) {
        EXPECT_TRUE(toldWhen) << toldText();
    }
    // The card's line keeps the supervisor's countdown.
    page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(app->waitUntilShown([&] { return lineOf(page).startsWith(kRetry); }, 60000)) << lineOf(page).toStdString();
}

// The real clock whose wall time a test can move on (the window's "today"),
// its monotonic reading and waits real.
class WallShiftedClock final : public Clock {
public:
    QDateTime now() const override { return Clock::system()->now().addSecs(*_shift); }
    qint64 monotonicMs() const override { return Clock::system()->monotonicMs(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override { return Clock::system()->sleep(duration); }
    void shiftWallTime(std::chrono::seconds by) { *_shift += by.count(); }

private:
    std::shared_ptr<qint64> _shift = std::make_shared<qint64>(0);
};

// A client called a tool a moment ago; the user restarts the project (new
// Serena and tunnel processes): no client is claimed on the new ones until
// a request reaches them, and the last activity stays shown.
TEST_F(FirstHourEndToEndTest, ARestartClaimsNoClientUntilARequestReachesTheNewProcesses) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStarted(page);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    const auto observed = [&] { return app->controller().observedProfileForProject(project); };
    ASSERT_TRUE(observed() && observed()->lastAiActivityAt());
    const QDateTime last = *observed()->lastAiActivityAt();

    const ProjectRuntime before = app->controller().runtimeFor(project);
    ASSERT_TRUE(app->waitUntilShown([&] { return cardOf(page)->button(Button::restart)->isEnabled(); }));
    QTest::mouseClick(cardOf(page)->button(Button::restart), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        const ProjectRuntime runtime = app->controller().runtimeFor(project);
        return bothRunning(runtime) && runtime.tunnelPid() != before.tunnelPid() &&
               runtime.serenaPid() != before.serenaPid() && kLiveBadges.contains(badgeOf(page)) &&
               !app->controller().isProjectBusy(project);
    }, 60000)) << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
    for (int i = 0; i < 3; ++i) {
        test::runTask(app->controller().refreshRuntime());
        ASSERT_TRUE(observed());
        EXPECT_FALSE(observed()->isAiClientSeen() || observed()->isAiActive()) << i;
        EXPECT_EQ(observed()->lastAiActivityAt(), last) << i;
        EXPECT_TRUE(badgeOf(page) != QStringLiteral("Connected") && badgeOf(page) != QStringLiteral("AI Active"))
            << badgeOf(page).toStdString();
    }
    // A request through the new ones shows the client again.
    EXPECT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
}

// A tunnel left connected overnight: the next day, the line that tells its
// client and last activity says the day of that activity, as the chip
// does, on the Overview's row.
TEST_F(FirstHourEndToEndTest, ALastActivityOfAnotherDaySaysItsDayOnTheOverviewsRow) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    auto dayClock = std::make_shared<WallShiftedClock>();
    auto app = launchOnClock(dayClock);
    ProjectsPage *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    startOnCard(*app, page);
    ASSERT_TRUE(callToolsUntilActive(*app, page)) << badgeOf(page).toStdString();
    const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
    ASSERT_TRUE(observed && observed->lastAiActivityAt());
    const QDateTime last = *observed->lastAiActivityAt();

    // The window's clock is a day on.
    dayClock->shiftWallTime(std::chrono::hours(24));
    test::runTask(app->controller().refreshRuntime());
    const QDateTime now = app->controller().clock()->now();
    ASSERT_NE(last.toLocalTime().date(), now.toLocalTime().date());
    const QString clock = last.toLocalTime().toString(QStringLiteral("HH:mm:ss"));
    const QString moment = lastActivityMomentText(page, last, now);
    ASSERT_NE(moment, clock);
    // The chip's own label says the same moment.
    ASSERT_EQ(profileLastActivityTimeLabel(page, last, now), QStringLiteral("Last ") + moment);

    const auto tellsLast = [&](const QString &t) {
        return t.contains(QStringLiteral("last activity ")) || t.contains(QStringLiteral("MCP activity "));
    };
    const auto check = [&](const char *where) {
        bool told = false;
        for (const QString &t : app->visibleTexts()) {
            if (tellsLast(t) && !t.contains(QStringLiteral("MCP activity window"))) {
                told = true;
                EXPECT_TRUE(t.contains(moment)) << where << ": " << t.toStdString();
                EXPECT_FALSE(t.contains(clock)) << where << ": " << t.toStdString();
            }
        }
        EXPECT_TRUE(told) << where << ": " << app->visibleTexts().join(u'|').toStdString();
    };
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    test::pumpEvents(200ms);
    check("overview");
}

// A Serena that exits with code 1 at every start (it listens, drops every
// request and ends while the start waits for it): the card's back-off line
// and the notice name that reason once, not once for Serena and once more
// for the tunnel whose start it failed.
TEST_F(FirstHourEndToEndTest, ASerenaExitingAtEveryStartIsNamedOnceOnTheCardAndInTheNotice) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"),
                 Json{{"endpoints", Json{{"*", Json{{"close", true}}}}}, {"exitAfterMs", 400}, {"exitCode", 1}});
    ProjectsPage *page = nullptr;
    auto app = launchStoredOnShiftedClock(page);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] {
        answerToolsDialog(*app);
        ProjectCard *c = cardOf(page);
        return lifecycleCheckDone() && app->topDialog() == nullptr && c != nullptr &&
               c->button(Button::start)->isEnabled();
    }));
    const qsizetype toldBefore = static_cast<qsizetype>(app->notifications().shown.size());
    QTest::mouseClick(cardOf(page)->button(Button::start), Qt::LeftButton);
    const auto repeated = [](const QString &text) {
        const QStringList parts = text.split(QStringLiteral(" \u00B7 "));
        return QSet<QString>(parts.cbegin(), parts.cend()).size() != parts.size();
    };
    // Each line the card shows until the supervisor backs off after a retry.
    QStringList lines;
    ASSERT_TRUE(app->waitUntilShown([&] {
        const QString line = lineOf(page);
        if (lines.isEmpty() || lines.last() != line) {
            lines << line;
        }
        return line.startsWith(kRetry) && line.contains(QStringLiteral("Serena exited (1)")) &&
               app->controller().runtimeFor(project).restartCount() >= 1;
    }, 90000)) << lines.join(u'|').toStdString();
    for (const QString &line : std::as_const(lines)) {
        EXPECT_FALSE(repeated(line)) << line.toStdString();
    }

    // The notice, once the quiet period is over, says it once too.
    shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
    test::runTask(app->controller().refreshRuntime());
    ASSERT_TRUE(app->waitUntilShown([&] {
        const QStringList told = noticeTexts(*app, toldBefore);
        return std::any_of(told.cbegin(), told.cend(),
                           [](const QString &t) { return t.contains(QStringLiteral("Serena exited (1)")); });
    }, 30000)) << noticeTexts(*app, toldBefore).join(u'|').toStdString();
    for (const QString &told : noticeTexts(*app, toldBefore)) {
        EXPECT_FALSE(repeated(told.section(QStringLiteral(" \u2014 "), 1))) << told.toStdString();
    }
}

// Right after the running tunnel is killed, the Overview's row says
// Attention; the tiles beside it count it as the row shows it, not as its
// last probe saw it.
TEST_F(FirstHourEndToEndTest, TheOverviewTilesCountAKilledTunnelAsItsRowShowsIt) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStarted(page);
    ASSERT_NE(page, nullptr);
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    const auto tile = [&](const QString &label) -> QString {
        for (MetricCard *metric : overview->metricCards()) {
            if (metric->labelView()->text() == label) {
                return metric->valueView()->text();
            }
        }
        return QStringLiteral("no tile");
    };
    const auto rowSays = [&](const QString &word) { return app->visibleTexts().contains(word); };
    ASSERT_TRUE(app->waitUntilShown([&] { return tile(QStringLiteral("Ready")) == QStringLiteral("1"); }))
        << tile(QStringLiteral("Ready")).toStdString();

    // The tunnel is killed and cannot come back (its profile no longer loads).
    ASSERT_TRUE(makeProfileUnloadable());
    const qint64 tunnelPid = app->controller().runtimeFor(project).tunnelPid().value_or(0);
    ASSERT_GT(tunnelPid, 0);
    const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(tunnelPid);
    ASSERT_TRUE(tunnel && tunnel->signal(SIGKILL));
    ASSERT_TRUE(app->waitUntilShown([&] { return rowSays(QStringLiteral("Attention")); }, 60000))
        << app->visibleTexts().join(u'|').toStdString();
    // The moment the row says so, the tiles do.
    EXPECT_EQ(tile(QStringLiteral("Ready")), QStringLiteral("0"));
    EXPECT_EQ(tile(QStringLiteral("Connected")), QStringLiteral("0"));
    EXPECT_EQ(tile(QStringLiteral("AI Active")), QStringLiteral("0"));
    // And at every refresh after it, while the row says Attention.
    for (int i = 0; i < 3; ++i) {
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(100ms);
        if (rowSays(QStringLiteral("Attention"))) {
            EXPECT_EQ(tile(QStringLiteral("Ready")), QStringLiteral("0")) << i;
            EXPECT_EQ(tile(QStringLiteral("Connected")), QStringLiteral("0")) << i;
        }
    }
}

// The user's own Restart, Stop and Start on the card, each when a change
// would be told at once (the last notice's quiet period over): none raises
// a warning about the processes it ends and starts; a start is told by
// what it came to.
TEST_F(FirstHourEndToEndTest, TheUsersRestartStopAndStartRaiseNoWarningNotice) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStoredOnShiftedClock(page);
    ASSERT_NE(page, nullptr);
    startOnCard(*app, page);
    // The last notice's quiet period over, and what was held back told.
    const auto quiet = [&] {
        shiftedClock->skip(std::chrono::milliseconds(PresenceTransitions::kQuietPeriodMs));
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(300ms);
    };
    const auto warnings = [&](qsizetype from) {
        QStringList found;
        const auto &shown = app->notifications().shown;
        for (std::size_t i = static_cast<std::size_t>(from); i < shown.size(); ++i) {
            if (shown[i].title.startsWith(QStringLiteral("\u26A0\uFE0F"))) {
                found << shown[i].title + QStringLiteral(" \u2014 ") + shown[i].body;
            }
        }
        return found;
    };
    quiet();
    const qsizetype before = static_cast<qsizetype>(app->notifications().shown.size());

    // Restart: Serena and the tunnel end and start again.
    ASSERT_TRUE(app->waitUntilShown([&] { return cardOf(page)->button(Button::restart)->isEnabled(); }));
    const std::optional<qint64> oldSerena = app->controller().runtimeFor(project).serenaPid();
    QTest::mouseClick(cardOf(page)->button(Button::restart), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        const ProjectRuntime runtime = app->controller().runtimeFor(project);
        return bothRunning(runtime) && runtime.serenaPid() != oldSerena && kLiveBadges.contains(badgeOf(page)) &&
               !app->controller().isProjectBusy(project);
    }, 60000)) << badgeOf(page).toStdString() << " / " << lineOf(page).toStdString();
    quiet();
    EXPECT_TRUE(warnings(before).isEmpty()) << warnings(before).join(u'|').toStdString();

    // Stop, then Start.
    QTest::mouseClick(cardOf(page)->button(Button::stop), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        return badgeOf(page) == QStringLiteral("Stopped") && !app->controller().isProjectBusy(project);
    }, 60000)) << badgeOf(page).toStdString();
    quiet();
    const qsizetype beforeStart = static_cast<qsizetype>(app->notifications().shown.size());
    startOnCard(*app, page);
    quiet();
    EXPECT_TRUE(warnings(before).isEmpty()) << warnings(before).join(u'|').toStdString();
    const QStringList told = noticeTexts(*app, beforeStart);
    EXPECT_TRUE(std::any_of(told.cbegin(), told.cend(), [&](const QString &t) {
        return t.contains(profileName + QStringLiteral(" \u00B7 Ready \u2014 ")) ||
               t.contains(profileName + QStringLiteral(" \u00B7 Reachable \u2014 "));
    })) << told.join(u'|').toStdString();
}

// An AI client's tool calls, the last at T; then the sessions of a day,
// whose lines fill the end of Serena's log past what its console reads and
// an older log of the project that tells of an earlier call. Stop all and
// Start all keep T on the Profiles page, in the controller and in the
// notices; a restart of the program that takes on what runs finds T again
// in Serena's logs.
TEST_F(FirstHourEndToEndTest, TheLastActivityOutlivesStopAllStartAllAndARestartOfTheProgram) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    ProjectsPage *page = nullptr;
    auto app = launchStarted(page);
    ASSERT_NE(page, nullptr);
    // An earlier Serena of the project served a call; its log stays behind.
    ASSERT_EQ(test::callSerenaTool(serenaUrl(), QStringLiteral("find_symbol")), 200);
    const std::optional<qint64> firstSerena = app->controller().runtimeFor(project).serenaPid();
    ASSERT_TRUE(app->waitUntilShown([&] { return cardOf(page)->button(Button::restart)->isEnabled(); }));
    QTest::mouseClick(cardOf(page)->button(Button::restart), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] {
        const ProjectRuntime runtime = app->controller().runtimeFor(project);
        return bothRunning(runtime) && runtime.serenaPid() != firstSerena && !app->controller().isProjectBusy(project);
    }, 60000)) << lineOf(page).toStdString();

    const QStringList tools{QStringLiteral("find_symbol"), QStringLiteral("get_symbols_overview"),
                            QStringLiteral("find_symbol"), QStringLiteral("search_for_pattern"),
                            QStringLiteral("read_file")};
    for (const QString &tool : tools) {
        ASSERT_EQ(test::callSerenaTool(serenaUrl(), tool), 200) << tool.toStdString();
    }
    // What Serena's log says of the last call: its result line, and the end
    // of its task (the latest activity the window shows).
    const std::optional<test::FakeCall> logRecord = peers.waitForCall(
        QStringLiteral("serena"),
        [&](const test::FakeCall &call) {
            return call.raw.value("pid", qint64(0)) == app->controller().runtimeFor(project).serenaPid().value_or(0);
        },
        10000ms, QStringLiteral("serena-log"));
    ASSERT_TRUE(logRecord);
    const QString log = jsonText(logRecord->raw["path"]);
    const auto lastStampOf = [&](const QString &marker) {
        static const QRegularExpression stamp(QStringLiteral("^\\w+\\s+(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3})"));
        QDateTime found;
        for (const QString &line : QString::fromUtf8(test::readAll(log)).split(u'\n')) {
            if (const QRegularExpressionMatch at = stamp.match(line); at.hasMatch() && line.contains(marker)) {
                found = QDateTime::fromString(at.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")).toUTC();
            }
        }
        return found;
    };
    const QDateTime lastResult = lastStampOf(QStringLiteral(" - Result:"));
    const QDateTime last = lastStampOf(QStringLiteral("ReadFileTool completed in"));
    ASSERT_TRUE(lastResult.isValid() && last.isValid() && lastResult <= last);
    const auto observedLast = [&] {
        const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
        return observed ? observed->lastAiActivityAt() : std::nullopt;
    };
    ASSERT_TRUE(app->waitUntilShown([&] { return observedLast() == last; }, 60000));
    const QString lastLabel = profileLastActivityTimeLabel(page, last, QDateTime::currentDateTime());

    // The day's sessions: more of Serena's lines after the last call than
    // the end of its log that the console and the recovery used to read.
    const qint64 sizeAtLastCall = QFileInfo(log).size();
    while (QFileInfo(log).size() - sizeAtLastCall < 300000) {
        ASSERT_EQ(test::openSerenaSession(serenaUrl()), 200);
    }
    const QByteArray end = test::readAll(log).right(262144);
    ASSERT_FALSE(end.contains("serena.tools.tools_base") || end.contains("Task-"));

    // The Profiles page's chip of the profile.
    auto *profiles = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(profiles, nullptr);
    profiles->selectProfile(profileName);
    const auto chipLabel = [&]() -> QString {
        for (ProfileListRow *row : profiles->findChildren<ProfileListRow *>()) {
            if (row->profileName() == profileName && row->isVisibleTo(profiles)) {
                if (auto *chip = row->findChild<ProfileLastActivityChip *>()) {
                    return chip->label();
                }
            }
        }
        return QStringLiteral("no chip");
    };
    ASSERT_TRUE(app->waitUntilShown([&] { return chipLabel() == lastLabel; })) << chipLabel().toStdString();

    // Stop all and Start all, from the tray.
    const qsizetype toldBefore = static_cast<qsizetype>(app->notifications().shown.size());
    app->tray().choose(QString::fromLatin1(DesktopLifecycleService::kStopAll));
    ASSERT_TRUE(app->waitUntilShown([&] {
        return !app->controller().runtimeFor(project).hasActiveProcess() && !app->controller().busy();
    }, 60000));
    test::runTask(app->controller().refreshRuntime());
    EXPECT_EQ(observedLast(), last);
    app->tray().choose(QString::fromLatin1(DesktopLifecycleService::kStartAll));
    ASSERT_TRUE(app->waitUntilShown([&] {
        return bothRunning(app->controller().runtimeFor(project)) && !app->controller().busy();
    }, 60000));
    // No client has reached the new processes: none is claimed, on the
    // card, the Overview's row or in a notice, though the last call was a
    // moment ago.
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    for (int i = 0; i < 3; ++i) {
        test::runTask(app->controller().refreshRuntime());
        EXPECT_EQ(observedLast(), last);
        const std::optional<TunnelProfile> observed = app->controller().observedProfileForProject(project);
        ASSERT_TRUE(observed);
        EXPECT_FALSE(observed->isAiClientSeen() || observed->isAiActive()) << i;
        test::pumpEvents(100ms);
        const QStringList texts = app->visibleTexts();
        // (the row's line, its badge, the Connected tile's caption)
        EXPECT_FALSE(std::any_of(texts.cbegin(), texts.cend(), [](const QString &t) {
            return t.contains(QStringLiteral("AI client connected"), Qt::CaseInsensitive) ||
                   t.contains(QStringLiteral("\u00B7 MCP activity "));
        })) << texts.join(u'|').toStdString();
    }
    page = app->open<ProjectsPage>(ShellSection::projects);
    EXPECT_TRUE(badgeOf(page) != QStringLiteral("Connected") && badgeOf(page) != QStringLiteral("AI Active"))
        << badgeOf(page).toStdString();
    profiles = app->open<ProfilesPage>(ShellSection::profiles);
    profiles->selectProfile(profileName);
    EXPECT_TRUE(app->waitUntilShown([&] { return chipLabel() == lastLabel; })) << chipLabel().toStdString();
    for (const QString &told : noticeTexts(*app, toldBefore)) {
        EXPECT_FALSE(told.contains(QStringLiteral(" \u00B7 Connected \u2014")) ||
                     told.contains(QStringLiteral("AI client connected")))
            << told.toStdString();
        if (told.contains(QStringLiteral("last activity "))) {
            EXPECT_TRUE(told.contains(QStringLiteral("last activity ") + last.toLocalTime().toString(QStringLiteral("HH:mm:ss"))))
                << told.toStdString();
        }
    }

    // The program ends and starts again, taking on what runs: the last
    // call, from Serena's logs.
    app->exit();
    app.reset();
    app = launch();
    page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_TRUE(app->waitUntilShown([&] {
        return bothRunning(app->controller().runtimeFor(project)) && kLiveBadges.contains(badgeOf(page));
    }, 60000)) << badgeOf(page).toStdString();
    ASSERT_TRUE(app->waitUntilShown([&] { return observedLast().has_value(); }))
        << "the last activity is not recovered after the restart";
    const QDateTime recovered = *observedLast();
    EXPECT_EQ(recovered, lastResult);
    profiles = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(profiles, nullptr);
    profiles->selectProfile(profileName);
    const QString recoveredLabel = profileLastActivityTimeLabel(profiles, recovered, QDateTime::currentDateTime());
    EXPECT_TRUE(app->waitUntilShown([&] { return chipLabel() == recoveredLabel; })) << chipLabel().toStdString();
}

TEST_F(FirstHourEndToEndTest, NewProjectDialogSaysWhatIsMissingAddsAKeyInPlaceAndAsksBeforeDiscarding) {
    test::SerenaToolEnvironment serena;
    auto app = launch();
    auto *dialog = openNewProject(*app);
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
    ASSERT_TRUE(addKeyInPlace(*app, dialog));
    EXPECT_EQ(dialog->credentialBox()->count(), 1);
    EXPECT_TRUE(dialog->credentialBox()->currentText().contains(QStringLiteral("Personal")));
    EXPECT_TRUE(dialog->mainButton()->toolTip().contains(QStringLiteral("Choose the project folder to continue.")));
    EXPECT_EQ(dialog->nameField()->lineEdit()->text(), QStringLiteral("Shop"));

    QTest::keyClicks(dialog->folderField()->lineEdit(), projectFolder());
    QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), QStringLiteral("tunnel_f1r5t0123456789abcdef01234567890"));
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

TEST_F(FirstHourEndToEndTest, TheKeyAddedInPlaceIsChosenThoughTheStoreGainedAnotherMeanwhile) {
    test::SerenaToolEnvironment serena;
    auto app = launch();
    auto *dialog = openNewProject(*app);
    ASSERT_NE(dialog, nullptr);

    // While the key dialog is open, a key without its details comes into the
    // store (from another window of ours, say). The list after Save has it
    // as "Recovered …", which sorts before the key the user added.
    ASSERT_TRUE(addKeyInPlace(*app, dialog, QStringLiteral("Team"), [&] {
        test::runTask(secrets->write(CredentialService::storeKeyPrefix + QStringLiteral("0123abcd-found-meanwhile"),
                                     QStringLiteral("sk-found-meanwhile-0123456789")));
    }));
    EXPECT_EQ(dialog->credentialBox()->count(), 2);
    EXPECT_TRUE(dialog->credentialBox()->currentText().contains(QStringLiteral("Team")))
        << dialog->credentialBox()->currentText().toStdString();
    ASSERT_TRUE(dialog->values().credential);
    EXPECT_EQ(dialog->values().credential->name(), QStringLiteral("Team"));
}

// The dialogs that take typed input, as the window opens them: what opens
// each, and the field the keyboard starts in.
struct InputDialogCase {
    const char *name;
    std::function<void(test::LiveMainWindow &)> open;
    std::function<QWidget *(QWidget *dialog)> firstField;
};

QWidget *namedChild(QWidget *dialog, const char *name) { return dialog->findChild<QWidget *>(QString::fromLatin1(name)); }

// The in-window dialog on top, once one other than the required tools
// dialog is up.
OverlayDialog *waitForInputDialog(test::LiveMainWindow &app) {
    OverlayDialog *found = nullptr;
    app.waitUntilShown([&] {
        found = qobject_cast<OverlayDialog *>(app.topDialog());
        return found != nullptr && qobject_cast<RequiredToolsDialog *>(found) == nullptr;
    });
    return found;
}

// The scrim around a dialog, clicked where no dialog is.
void clickOutside(OverlayDialog *dialog) {
    QWidget *scrim = dialog->parentWidget();
    ASSERT_NE(scrim, nullptr);
    QTest::mouseClick(scrim, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
}

// Tab and Shift+Tab from the focused control, many times: every control
// reached lies in the dialog.
void expectTabStaysInside(OverlayDialog *dialog) {
    for (const bool forward : {true, false}) {
        for (int i = 0; i < 30; ++i) {
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
            QWidget *now = QApplication::focusWidget();
            ASSERT_TRUE(now != nullptr && dialog->isAncestorOf(now))
                << (forward ? "Tab" : "Shift+Tab") << " left the dialog for "
                << (now ? now->metaObject()->className() : "nothing");
        }
    }
}

TEST_F(FirstHourEndToEndTest, DialogsOpenWithTheKeyboardInsideAndAskBeforeTypedInputIsDiscarded) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    storeProject(false);
    const QString profileFile = peers.profilesDirectory() + QLatin1Char('/') + profileName + QStringLiteral(".yaml");
    // What a save of any of them would change.
    const auto stored = [&] {
        return test::readAll(AppPaths::current().projectsFile()) + test::readAll(profileFile) +
               QByteArray::number(static_cast<qsizetype>(secrets->entries().size()));
    };
    auto app = launch();
    const auto profileAction = [this](ProfileAction action) {
        return [this, action](test::LiveMainWindow &a) {
            auto *profiles = a.open<ProfilesPage>(ShellSection::profiles);
            ASSERT_NE(profiles, nullptr);
            profiles->selectProfile(profileName);
            test::pumpEvents(100ms);
            AppActionButton *button = profiles->actionButtons().button(profileName, action);
            ASSERT_TRUE(button != nullptr && button->isEnabled());
            QTest::mouseClick(button, Qt::LeftButton);
        };
    };
    const QList<InputDialogCase> cases = {
        {"Add API key",
         [](test::LiveMainWindow &a) {
             auto *setup = a.open<SetupPage>(ShellSection::setup);
             ASSERT_NE(setup, nullptr);
             ASSERT_TRUE(a.waitUntilShown([&] { return setup->credentialPanel()->addButton()->isEnabled(); }, 60000));
             QTest::mouseClick(setup->credentialPanel()->addButton(), Qt::LeftButton);
         },
         [](QWidget *d) -> QWidget * { return static_cast<CredentialDialog *>(d)->aliasEdit(); }},
        {"Edit project",
         [this](test::LiveMainWindow &a) {
             auto *page = a.open<ProjectsPage>(ShellSection::projects);
             ASSERT_NE(cardOf(page), nullptr);
             QTest::mouseClick(cardOf(page)->button(Button::edit), Qt::LeftButton);
         },
         [](QWidget *d) -> QWidget * { return static_cast<ProjectEditorDialog *>(d)->nameField()->lineEdit(); }},
        {"Profile configuration", profileAction(ProfileAction::editConfig),
         [](QWidget *d) { return namedChild(d, "profileNameField"); }},
        {"Edit YAML", profileAction(ProfileAction::editYaml), [](QWidget *d) { return namedChild(d, "yamlEditor"); }},
        {"New MCP project",
         [](test::LiveMainWindow &a) {
             auto *page = a.open<ProjectsPage>(ShellSection::projects);
             ASSERT_NE(page, nullptr);
             QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
         },
         [](QWidget *d) -> QWidget * { return static_cast<NewMcpProjectDialog *>(d)->nameField()->lineEdit(); }},
    };
    const QByteArray before = stored();
    for (const InputDialogCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Opened: the keyboard is in its first field, and Tab goes round it.
        c.open(*app);
        OverlayDialog *dialog = waitForInputDialog(*app);
        ASSERT_NE(dialog, nullptr);
        QPointer<OverlayDialog> guard(dialog);
        QWidget *field = c.firstField(dialog);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), field)
            << "focus starts on " << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                                 : "nothing");
        expectTabStaysInside(dialog);

        // Nothing typed: Escape closes it at once.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }))
            << "an untouched dialog asked before closing";

        // Typed into: Escape asks, with Keep editing focused; Enter keeps it.
        c.open(*app);
        dialog = waitForInputDialog(*app);
        ASSERT_NE(dialog, nullptr);
        guard = dialog;
        field = c.firstField(dialog);
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("Typed"));
        QTest::keyClick(field, Qt::Key_Escape);
        auto *question = app->waitForDialog<ConfirmationDialog>();
        ASSERT_NE(question, nullptr) << "Escape threw the typed input away";
        EXPECT_TRUE(app->visibleTexts().contains(std::string(c.name) == "New MCP project"
                                                     ? QStringLiteral("Discard this new project?")
                                                     : QStringLiteral("Discard your changes?")));
        EXPECT_EQ(QApplication::focusWidget(), question->cancelButton());
        EXPECT_EQ(question->cancelButton()->text(), QStringLiteral("Keep editing"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        ASSERT_TRUE(app->waitUntilShown([&] { return app->topDialog() == dialog; }));
        EXPECT_TRUE(QApplication::focusWidget() == field) << "the keyboard goes back where it was";
        const auto fieldText = [&] {
            if (auto *line = qobject_cast<QLineEdit *>(field)) {
                return line->text();
            }
            return qobject_cast<QPlainTextEdit *>(field)->toPlainText();
        };
        EXPECT_TRUE(fieldText().contains(QStringLiteral("Typed")));

        // A click on the dimmed background asks too; Discard closes it.
        clickOutside(dialog);
        question = app->waitForDialog<ConfirmationDialog>();
        ASSERT_NE(question, nullptr) << "a click outside threw the typed input away";
        QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
        ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
        EXPECT_EQ(stored(), before) << "a discarded dialog saved something";
    }
}

TEST_F(FirstHourEndToEndTest, QuestionsHaveAFocusedButtonAndAClickOutsideKeepsTheKeyboardInTheDialog) {
    storeProject(false);
    // No tool installed: the start-up check opens the required tools dialog.
    auto app = std::make_unique<test::LiveMainWindow>(secrets);
    app->start();
    ASSERT_TRUE(app->waitForStartup(false));
    auto *tools = app->waitForDialog<RequiredToolsDialog>();
    ASSERT_NE(tools, nullptr);
    test::pumpEvents(100ms);
    ASSERT_TRUE(tools->isAncestorOf(QApplication::focusWidget()));
    // It must be answered: a click outside leaves it open, the keyboard in it.
    clickOutside(tools);
    test::pumpEvents(100ms);
    EXPECT_EQ(app->topDialog(), tools);
    QWidget *focus = QApplication::focusWidget();
    EXPECT_TRUE(focus != nullptr && tools->isAncestorOf(focus))
        << "the keyboard went to " << (focus ? focus->metaObject()->className() : "nothing");
    expectTabStaysInside(tools);
    app->answerToolsDialog();

    // Remove on the card: the question opens on Cancel, so Enter answers no.
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    QTest::mouseClick(cardOf(page)->button(Button::remove), Qt::LeftButton);
    OverlayDialog *question = waitForInputDialog(*app);
    ASSERT_NE(question, nullptr);
    ASSERT_EQ(question->objectName(), QStringLiteral("removeProjectDialog"));
    QPointer<OverlayDialog> guard(question);
    ASSERT_NE(QApplication::focusWidget(), nullptr) << "no button has the keyboard";
    EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("cancel"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    test::pumpEvents(200ms);
    EXPECT_EQ(test::runTask(ProjectStore(AppPaths::current()).load()).size(), 1) << "Enter removed the project";
}

TEST_F(FirstHourEndToEndTest, AKeyAddedInNewMcpProjectCountsOnTheOverviewAtOnce) {
    test::SerenaToolEnvironment serena;
    auto app = launch();
    // Both start-up scans (the window's tool check and the deferred one)
    // are done: only the new key can change the count from here.
    ASSERT_TRUE(app->waitUntilShown([&] {
        qsizetype versions = 0;
        for (const test::FakeCall &call : peers.calls(QStringLiteral("uv"))) {
            versions += call.argv == QStringList{QStringLiteral("--version")} ? 1 : 0;
        }
        return versions >= 2 && app->controller().environmentStatus().has_value();
    }, 60000));
    test::pumpEvents(500ms);
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    const auto keysLine = [&] {
        QString detail;
        for (QWidget *row : overview->findChildren<QWidget *>()) {
            auto *title = row->findChild<ElidedLabel *>();
            auto *line = row->findChild<ElidedLabel *>(QStringLiteral("readinessDetail"), Qt::FindDirectChildrenOnly);
            if (title != nullptr && line != nullptr && title->text() == QStringLiteral("Runtime API keys")) {
                detail = line->text() + (row->property("ok").toBool() ? QStringLiteral(" ok") : QStringLiteral(" not ok"));
            }
        }
        return detail;
    };
    ASSERT_EQ(keysLine(), QStringLiteral("0 available not ok"));

    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QPointer<NewMcpProjectDialog> guard(dialog);
    ASSERT_TRUE(addKeyInPlace(*app, dialog));
    // Closed; a key alone is no typed input, so it may close without asking.
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown(
        [&] { return guard.isNull() || qobject_cast<ConfirmationDialog *>(app->topDialog()) != nullptr; }));
    if (auto *question = qobject_cast<ConfirmationDialog *>(app->topDialog())) {
        QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
    }
    ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));

    // Without a visit to the Environment page.
    overview = app->open<OverviewPage>(ShellSection::overview);
    EXPECT_TRUE(app->waitUntilShown([&] { return keysLine() == QStringLiteral("1 available ok"); }, 5000))
        << keysLine().toStdString();
}

TEST_F(FirstHourEndToEndTest, TheCardFollowsTheSupervisorsRunningStateWithoutWaitingForTheNextRefresh) {
    test::SerenaToolEnvironment serena;
    storeProject(false);
    // The controller's periodic refresh never comes in this test: what the
    // card shows after Start comes from the supervisor's own news.
    auto clock = std::make_shared<test::ShiftedClock>();
    auto app = launchOnClock(clock);
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] {
        return lifecycleCheckDone() && app->topDialog() == nullptr && cardOf(page)->button(Button::start)->isEnabled();
    }));
    clock->holdSleepsOfAtLeast(std::chrono::milliseconds(AppController::kLiveRefreshPeriod));
    QTest::mouseClick(cardOf(page)->button(Button::start), Qt::LeftButton);
    ASSERT_TRUE(app->waitUntilShown([&] { return bothRunning(app->controller().runtimeFor(project)); }, 60000))
        << app->controller().runtimeFor(project).lastMessage().toStdString();
    EXPECT_TRUE(app->waitUntilShown([&] { return kLiveBadges.contains(badgeOf(page)); }, 20000))
        << badgeOf(page).toStdString() << " · " << lineOf(page).toStdString();
    EXPECT_NE(lineOf(page), QStringLiteral("Waiting for the tunnel to report ready"));
    // The Overview counts it ready too.
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    QString ready;
    for (MetricCard *metric : overview->metricCards()) {
        if (metric->labelView()->text() == QStringLiteral("Ready")) {
            ready = metric->valueView()->text();
        }
    }
    EXPECT_EQ(ready, QStringLiteral("1"));
    clock->holdSleepsOfAtLeast(std::chrono::milliseconds(0));
}

TEST_F(FirstHourEndToEndTest, ARemovedProjectStaysOffThePageUntilItsProfileChangesAndADiscoveredCardCanBeRemoved) {
    test::SerenaToolEnvironment serena;
    storeProject(false);
    const QString profileFile = peers.profilesDirectory() + QLatin1Char('/') + profileName + QStringLiteral(".yaml");
    {
        auto app = launch();
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        ASSERT_NE(cardOf(page), nullptr);
        QTest::mouseClick(cardOf(page)->button(Button::remove), Qt::LeftButton);
        OverlayDialog *question = waitForInputDialog(*app);
        ASSERT_NE(question, nullptr);
        QTest::mouseClick(question->findChild<AppActionButton *>(QStringLiteral("remove")), Qt::LeftButton);
        ASSERT_TRUE(app->waitUntilShown([&] { return !app->controller().busy() && cardOf(page) == nullptr; }));
        // The profile is still listed; it does not come back as a card.
        for (int i = 0; i < 2; ++i) {
            test::runTask(app->controller().refreshRuntime());
            test::pumpEvents(100ms);
        }
        EXPECT_TRUE(page->cards().isEmpty());
        EXPECT_FALSE(app->visibleTexts().contains(QStringLiteral("Discovered")));
        EXPECT_TRUE(QFileInfo::exists(profileFile)) << "the profile itself is left";
        app->exit();
    }
    // Nor at the next start, which imports unused profiles.
    {
        auto app = launch();
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(100ms);
        EXPECT_TRUE(page->cards().isEmpty());
        EXPECT_TRUE(test::runTask(ProjectStore(AppPaths::current()).load()).isEmpty()) << "imported again";

        // Once the profile changes it is offered again, as discovered; its
        // Remove takes the card away.
        peers.writeProfile(profileName, adminPort, QStringLiteral("tun-changed"), serenaUrl());
        test::runTask(app->controller().refreshRuntime());
        ProjectCard *discovered = nullptr;
        ASSERT_TRUE(app->waitUntilShown([&] {
            const QList<ProjectCard *> cards = page->cards();
            discovered = cards.size() == 1 && cards.first()->isDiscovered() ? cards.first() : nullptr;
            return discovered != nullptr;
        }));
        AppActionButton *remove = discovered->button(Button::remove);
        ASSERT_TRUE(remove->isEnabled()) << remove->toolTip().toStdString();
        QTest::mouseClick(remove, Qt::LeftButton);
        OverlayDialog *question = waitForInputDialog(*app);
        ASSERT_NE(question, nullptr);
        QTest::mouseClick(question->findChild<AppActionButton *>(QStringLiteral("remove")), Qt::LeftButton);
        EXPECT_TRUE(app->waitUntilShown([&] { return !app->controller().busy() && page->cards().isEmpty(); }));
        test::runTask(app->controller().refreshRuntime());
        test::pumpEvents(100ms);
        EXPECT_TRUE(page->cards().isEmpty());
        EXPECT_TRUE(QFileInfo::exists(profileFile));
    }
}

// Every text assistive technology reads out in the window, from its
// accessibility tree.
void collectSpokenTexts(QAccessibleInterface *face, QStringList &texts, int depth = 0) {
    if (face == nullptr || !face->isValid() || depth > 60) {
        return;
    }
    if (!face->state().invisible) {
        for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value}) {
            const QString text = face->text(kind);
            if (!text.isEmpty()) {
                texts << text;
            }
        }
    }
    for (int i = 0; i < face->childCount(); ++i) {
        collectSpokenTexts(face->child(i), texts, depth + 1);
    }
}

bool holdsPrivateUseCharacter(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF; });
}

TEST_F(FirstHourEndToEndTest, ActivitySearchMissSaysSoOnceAndEveryControlReadsAsWords) {
    test::SerenaToolEnvironment serena;
    storeProject(false);
    auto app = launch();
    auto *activity = app->open<ActivityPage>(ShellSection::activity);
    ASSERT_NE(activity, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] { return activity->tabNames() == QStringList{profileName}; }));
    test::pumpEvents(200ms);
    // One tab fits: no scroll bar under it.
    EXPECT_FALSE(activity->tabsScrollBar()->isVisible());

    QTest::keyClicks(activity->searchField(), QStringLiteral("zz"));
    test::pumpEvents(200ms);
    const QStringList shown = app->visibleTexts();
    EXPECT_EQ(shown.count(QStringLiteral("No projects match “zz”.")), 1) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("Clear the search to see a profile’s live log.")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Create or discover a tunnel profile before opening its live log.")))
        << "a profile exists";
    // The search field's own buttons have names.
    for (QToolButton *button : activity->searchField()->findChildren<QToolButton *>()) {
        if (button->isVisible()) {
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(button);
            ASSERT_NE(face, nullptr);
            EXPECT_FALSE(face->text(QAccessible::Name).trimmed().isEmpty()) << "an unnamed button in the search field";
        }
    }
    QStringList spoken;
    collectSpokenTexts(QAccessible::queryAccessibleInterface(&app->window()), spoken);
    for (const QString &text : std::as_const(spoken)) {
        EXPECT_FALSE(holdsPrivateUseCharacter(text)) << "read out as a glyph: " << text.toStdString();
    }

    // The project editor with its languages field.
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(cardOf(page), nullptr);
    QTest::mouseClick(cardOf(page)->button(Button::edit), Qt::LeftButton);
    auto *editor = app->waitForDialog<ProjectEditorDialog>();
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(editor->languageField(), nullptr);
    spoken.clear();
    collectSpokenTexts(QAccessible::queryAccessibleInterface(&app->window()), spoken);
    EXPECT_FALSE(spoken.isEmpty());
    for (const QString &text : std::as_const(spoken)) {
        EXPECT_FALSE(holdsPrivateUseCharacter(text)) << "read out as a glyph: " << text.toStdString();
    }
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
}

TEST_F(FirstHourEndToEndTest, SerenaUnusableForNewProjectsIsOfferedForInstallInTheDialog) {
    // uv's tool folder has no Serena environment, though `serena` is on PATH.
    QTemporaryDir emptyTools;
    test::ScopedEnvironment toolDir("UV_TOOL_DIR", emptyTools.path());
    storeKey();
    auto app = launch();
    test::runTask(app->controller().refreshCredentials());

    // The Environment page: Serena is found, but cannot serve new projects;
    // the card says so and why, beside where it was found.
    auto *setup = app->open<SetupPage>(ShellSection::setup);
    ASSERT_NE(setup, nullptr);
    ToolCard *serenaCard = nullptr;
    ASSERT_TRUE(app->waitUntilShown([&] {
        for (ToolCard *card : setup->toolCards()) {
            if (card->content().title == QStringLiteral("Serena Agent") && card->content().status &&
                !card->content().status->path().isEmpty()) {
                serenaCard = card;
            }
        }
        return serenaCard != nullptr;
    }));
    EXPECT_EQ(serenaCard->badge()->label(), QStringLiteral("Attention"));
    EXPECT_TRUE(serenaCard->versionText().startsWith(QStringLiteral("Serena")));
    EXPECT_TRUE(serenaCard->locationText().startsWith(QStringLiteral("The Serena uv environment was not found at ")))
        << serenaCard->locationText().toStdString();
    EXPECT_TRUE(serenaCard->locationText().endsWith(QStringLiteral("\n") + test::fakesDirectory() +
                                                    QStringLiteral("/serena")))
        << serenaCard->locationText().toStdString();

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

// The newest Serena log under the test's Serena home; "" when none.
QString newestSerenaLog() {
    QString newest;
    QDateTime newestTime;
    QDirIterator logs(SerenaLogIndex::defaultLogRoot().value_or(QString()), {QStringLiteral("mcp_*.txt")},
                      QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        const QString path = logs.next();
        const QDateTime modified = QFileInfo(path).lastModified();
        if (newest.isEmpty() || modified > newestTime) {
            newest = path;
            newestTime = modified;
        }
    }
    return newest;
}

TEST_F(FirstHourEndToEndTest, ATenMebibyteAppendToTheSerenaLogIsShownOrCountedLineByLineInBothConsoles) {
    storeProject(true);
    auto app = launch();
    ASSERT_TRUE(app->waitUntilShown([&] { return bothRunning(app->controller().runtimeFor(project)); }, 60000));
    const QString log = newestSerenaLog();
    ASSERT_FALSE(log.isEmpty());
    // Each console in turn follows the log, then 10 MiB of numbered Serena
    // lines land in it at once, as a tool's huge output would.
    const QRegularExpression numbered(QStringLiteral("flood line ([0-9]+) of a huge tool output$"));
    qint64 first = 0;
    const struct {
        const char *console;
        std::function<QString()> open;  // opens it; gives its text
        // Whether it shows what the log held before the flood: its first
        // read is in, the flood will stream.
        std::function<bool(const QString &text)> caughtUp;
    } consoles[] = {
        {"Activity",
         [&]() -> QString {
             auto *page = app->open<ActivityPage>(ShellSection::activity);
             return page != nullptr && page->tailPrimed() ? page->consoleText() : QString();
         },
         [](const QString &text) { return text.contains(QStringLiteral("Activating")); }},
        {"Profiles",
         [&]() -> QString {
             auto *page = app->open<ProfilesPage>(ShellSection::profiles);
             if (page == nullptr) {
                 return QString();
             }
             page->selectProfile(profileName);
             ProfileConsolePanel *panel = page->consolePanel();
             return panel != nullptr && panel->tailPrimed() ? panel->consoleText() : QString();
         },
         [&](const QString &text) {
             const test::ShownLines before = test::readShownLines(text, numbered);
             return !before.numbers.isEmpty() && before.numbers.last() == first - 1;
         }},
    };
    for (const auto &console : consoles) {
        SCOPED_TRACE(console.console);
        ASSERT_TRUE(app->waitUntilShown([&] { return console.caughtUp(console.open()); }, 60000))
            << console.open().right(2000).toStdString();
        QByteArray flood;
        flood.reserve(10 * 1024 * 1024 + 256);
        qint64 next = first;
        while (flood.size() < 10 * 1024 * 1024) {
            flood += QStringLiteral("INFO  2026-01-15 12:00:00,123 [SerenaAgentExecutor] serena.tools.tools_base:task:214 "
                                    "- Result: flood line %1 of a huge tool output\n")
                         .arg(next++)
                         .toUtf8();
        }
        const qint64 last = next - 1;
        test::SerenaLogTree::append(log, flood);
        QList<qint64> shown;
        test::ShownLines read;
        EXPECT_TRUE(app->waitUntilShown([&] {
            read = test::readShownLines(console.open(), numbered);
            return !read.numbers.isEmpty() && read.numbers.last() == last;
        }, 60000)) << "the newest line is on screen";
        for (const qint64 number : read.numbers) {
            if (number >= first) {
                shown.append(number);
            }
        }
        // Every line appended is on screen, in order, or counted by a note:
        // exactly.
        EXPECT_GE(read.notes, 1);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
        EXPECT_EQ(read.noted + shown.size(), last - first + 1)
            << read.noted << " counted, " << shown.size() << " shown";
        first = next;
    }
}

TEST_F(FirstHourEndToEndTest, AnAppendAfterSerenaWasSilentPastTheFallbackIsShownOrCountedLineByLineOnActivity) {
    storeProject(true);
    // The page's wait for Serena's silence runs on the controller's clock,
    // which the test carries on; the processes keep real time.
    auto clock = std::make_shared<test::ShiftedClock>();
    auto app = launchOnClock(clock);
    ASSERT_TRUE(app->waitUntilShown([&] { return bothRunning(app->controller().runtimeFor(project)); }, 60000));
    const QString log = newestSerenaLog();
    ASSERT_FALSE(log.isEmpty());
    auto *page = app->open<ActivityPage>(ShellSection::activity);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(app->waitUntilShown([&] {
        return page->tailPrimed() && page->consoleText().contains(QStringLiteral("Activating"));
    }, 60000)) << page->consoleText().right(2000).toStdString();

    // Serena says nothing for longer than the page waits before it falls
    // back to the tunnel's text.
    clock->skip(std::chrono::milliseconds(ActivityPage::kSerenaSilenceMs + 1000));
    // With the window in the tray, a tool's huge output lands in the log,
    // and the tunnel's text moves on with it: the page falls back.
    app->tray().choose(QString::fromLatin1(DesktopLifecycleService::kHideWindow));
    ASSERT_TRUE(app->waitUntilShown([&] { return !app->controller().windowVisible(); }));
    const QRegularExpression numbered(QStringLiteral("flood line ([0-9]+) of a huge tool output$"));
    QByteArray flood;
    flood.reserve(10 * 1024 * 1024 + 256);
    qint64 next = 0;
    while (flood.size() < 10 * 1024 * 1024) {
        flood += QStringLiteral("INFO  2026-01-15 12:00:00,123 [SerenaAgentExecutor] serena.tools.tools_base:task:214 "
                                "- Result: flood line %1 of a huge tool output\n")
                     .arg(next++)
                     .toUtf8();
    }
    const qint64 last = next - 1;
    test::SerenaLogTree::append(log, flood);
    test::runTask(app->controller().refreshRuntime());
    ASSERT_TRUE(app->waitUntilShown([&] { return !page->tailPrimed(); })) << "back to the tunnel's text";
    test::pumpEvents(500ms);  // what streamed meanwhile is dropped off screen

    // Shown again, the page follows Serena's log again: every line of the
    // append is on screen, in order, or counted by a note.
    app->tray().choose(QString::fromLatin1(DesktopLifecycleService::kShowWindow));
    test::ShownLines read;
    EXPECT_TRUE(app->waitUntilShown([&] {
        read = test::readShownLines(page->consoleText(), numbered);
        return page->tailPrimed() && !read.numbers.isEmpty() && read.numbers.last() == last;
    }, 60000)) << "the newest line is on screen";
    EXPECT_GE(read.notes, 1);
    EXPECT_TRUE(read.ordered);
    EXPECT_EQ(read.noted + read.numbers.size(), last + 1)
        << read.noted << " counted, " << read.numbers.size() << " shown";
}

// A managed tunnel that keeps failing: the card and the Profiles page show
// the back-off alike, the countdown first so that no reason cuts it off,
// and the Profiles page's Stop and Restart act on the project as the card's
// do: Stop ends the retries, Restart starts the project again.
TEST_F(FirstHourEndToEndTest, ProfilesPageShowsAManagedTunnelInBackOffAsItsCardDoesAndCanEndIt) {
    const auto startsOf = [this](const QString &role, const QString &command) {
        qsizetype count = 0;
        for (const test::FakeCall &call : peers.calls(role)) {
            count += call.argv.value(0) == command ? 1 : 0;
        }
        return count;
    };
    const struct {
        const char *name;
        ProfileAction action;
    } cases[] = {{"Stop", ProfileAction::stop}, {"Restart", ProfileAction::restart}};
    storeProject(true);
    // A key the tunnel cannot read: tunnel-client refuses the profile at
    // every start, and the supervisor retries it after its back-off.
    ASSERT_TRUE(makeProfileUnloadable());
    const QString &retry = kRetry;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The supervisor's back-off runs on a clock the test can move on.
        auto clock = std::make_shared<test::ShiftedClock>();
        auto app = launch([clock](AppControllerOptions &options) { options.supervisor.clock = clock; });
        auto *projects = app->open<ProjectsPage>(ShellSection::projects);
        const QString reason = waitForBackOff(*app, projects);
        ASSERT_FALSE(reason.isEmpty());
        // However long the reason, the countdown is on screen.
        EXPECT_TRUE(app->waitUntilShown([&] {
            ElidedLabel *shownLine = cardOf(projects)->detailViews().last();
            return shownLine->width() > 0 && shownLine->displayedText().startsWith(retry);
        })) << cardOf(projects)->detailViews().last()->displayedText().toStdString();
        ASSERT_TRUE(app->controller().runtimeFor(project).hasActiveProcess()) << "Serena runs on; the tunnel is retried";
        EXPECT_TRUE(cardOf(projects)->button(Button::stop)->isEnabled());
        EXPECT_TRUE(cardOf(projects)->button(Button::restart)->isEnabled());

        // The profile's row and detail say what the card says, countdown
        // and all, and offer no Start of their own beside the supervisor's
        // retry.
        auto *page = app->open<ProfilesPage>(ShellSection::profiles);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(page->isWide());
        page->selectProfile(profileName);
        ASSERT_TRUE(app->waitUntilShown([&] {
            return page->detailBadge() != nullptr && page->detailBadge()->label() == QStringLiteral("Attention") &&
                   page->detailPresence()->text().startsWith(retry);
        })) << (page->detailBadge() ? page->detailBadge()->label().toStdString() : std::string());
        EXPECT_TRUE(page->detailPresence()->text().endsWith(reason)) << page->detailPresence()->text().toStdString();
        // Drawn at the header's width, the countdown is on screen.
        EXPECT_TRUE(app->waitUntilShown([&] {
            ElidedLabel *presence = page->detailPresence();
            return presence->width() > 0 && presence->displayedText().startsWith(retry);
        })) << page->detailPresence()->width() << " " << page->detailPresence()->displayedText().toStdString();
        ASSERT_EQ(page->listRows().size(), 1);
        EXPECT_EQ(page->listRows().first()->presenceText(), QStringLiteral("Attention"));
        AppActionButton *start = page->actionButtons().button(profileName, ProfileAction::start);
        ASSERT_NE(start, nullptr);
        EXPECT_FALSE(start->isEnabled());
        EXPECT_EQ(start->toolTip(), plainToolTip(QStringLiteral("This tunnel runs with its managed project, which "
                                                                "restarts it by itself. Use the project\u2019s card on "
                                                                "the Projects page.")));
        // The countdown moves on as the card's does.
        const QString shown = page->detailPresence()->text();
        ASSERT_TRUE(app->waitUntilShown([&] { return page->detailPresence()->text() != shown; }, 20000));
        EXPECT_TRUE(page->detailPresence()->text().startsWith(retry) ||
                    page->detailBadge()->label() != QStringLiteral("Attention"))
            << page->detailPresence()->text().toStdString();

        // Stop and Restart are offered as on the card, and do what the
        // card's do.
        for (const ProfileAction action : {ProfileAction::stop, ProfileAction::restart}) {
            AppActionButton *button = page->actionButtons().button(profileName, action);
            ASSERT_NE(button, nullptr);
            EXPECT_TRUE(button->isEnabled()) << button->toolTip().toStdString();
        }
        const qsizetype serenaStarts = startsOf(QStringLiteral("serena"), QStringLiteral("start-mcp-server"));
        QTest::mouseClick(page->actionButtons().button(profileName, c.action), Qt::LeftButton);
        if (c.action == ProfileAction::stop) {
            ASSERT_TRUE(app->waitUntilShown([&] {
                const ProjectRuntime runtime = app->controller().runtimeFor(project);
                return !runtime.hasActiveProcess() && !runtime.stopping() && !app->controller().isProjectBusy(project);
            }, 30000)) << app->controller().runtimeFor(project).lastMessage().toStdString();
            // No retry comes after the back-off's time.
            const qsizetype tunnelRuns = startsOf(QStringLiteral("tunnel-client"), QStringLiteral("run"));
            clock->skip(std::chrono::minutes(2));
            for (int i = 0; i < 3; ++i) {
                clock->skip(ProcessSupervisor::_monitorInterval);
                test::pumpEvents(300ms);
            }
            EXPECT_EQ(startsOf(QStringLiteral("tunnel-client"), QStringLiteral("run")), tunnelRuns);
            EXPECT_FALSE(app->controller().runtimeFor(project).hasActiveProcess());
            auto *again = app->open<ProjectsPage>(ShellSection::projects);
            EXPECT_TRUE(app->waitUntilShown([&] { return badgeOf(again) == QStringLiteral("Stopped"); }))
                << badgeOf(again).toStdString();
        } else {
            // Serena and the tunnel start again; the tunnel is still refused.
            ASSERT_TRUE(app->waitUntilShown([&] {
                return startsOf(QStringLiteral("serena"), QStringLiteral("start-mcp-server")) > serenaStarts &&
                       !app->controller().isProjectBusy(project);
            }, 60000)) << app->controller().runtimeFor(project).lastMessage().toStdString();
            EXPECT_TRUE(app->controller().runtimeFor(project).hasActiveProcess());
        }
        app->exit();
    }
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

// A listed profile that no project manages and that was not running (one
// made in a terminal) is started by the program: its console and its card
// say why, and no warning notice comes. Another whose runtime key is missing
// says once what to do, not at every retry.
TEST_F(FirstHourEndToEndTest, AProfileNoProjectManagesIsStartedWithItsReasonAndAMissingKeyIsToldOnce) {
    test::SerenaToolEnvironment serena; // every tool in place: no start-up tool dialog
    const QString kept = QStringLiteral("terminal-") + QString::number(QCoreApplication::applicationPid());
    const QString keyless = QStringLiteral("removed-") + QString::number(QCoreApplication::applicationPid());
    // Its key in a file, as a terminal's init leaves it: it needs none of ours.
    const QString keyFile = appData.filePath(QStringLiteral("terminal-key"));
    test::writeAll(keyFile, QByteArrayLiteral("sk-terminal-0123456789"));
    peers.writeProfile(kept, adminPort, QStringLiteral("tun-terminal"), QString());
    QString yaml = QString::fromUtf8(test::readAll(peers.profilesDirectory() + "/" + kept + ".yaml"));
    yaml.replace(QStringLiteral("api_key: env:CONTROL_PLANE_API_KEY"), QStringLiteral("api_key: file:") + keyFile);
    peers.writeProfile(kept, yaml);
    const QString keylessPath = peers.writeProfile(keyless, test::freeLoopbackPort(), QStringLiteral("tun-removed"), QString());

    auto app = launch([clock = shiftedClock](AppControllerOptions &options) {
        options.clock = clock;
        options.profiles.clock = clock;
        options.supervisor.clock = Clock::system();
        options.environment.clock = Clock::system();
    });
    const auto console = [&](const QString &name) { return app->controller().consoleBuffers().value(name); };
    const auto linesOf = [&](const QString &name, const QString &part) {
        QStringList found;
        for (const QString &line : console(name).split(u'\n')) {
            if (line.contains(part)) {
                found << line;
            }
        }
        return found;
    };
    const QString why = QStringLiteral("Started: tunnel profiles that no project manages are kept running; Stop "
                                       "keeps it stopped until Vendrel restarts");
    // The monitor's checks, 5 s apart, until the first start has begun;
    // then real time for the start itself.
    for (int check = 0; check < 30 && linesOf(kept, why).isEmpty(); ++check) {
        shiftedClock->skip(TunnelAutoRestartPolicy::monitorInterval);
        (void)app->waitUntilShown([&] { return !linesOf(kept, why).isEmpty(); }, 600);
    }
    ASSERT_EQ(linesOf(kept, why).size(), 1) << console(kept).toStdString();
    ASSERT_TRUE(app->waitUntilShown([&] { return !linesOf(kept, QStringLiteral("[auto-restart] ready")).isEmpty(); },
                                    60000))
        << console(kept).toStdString();
    EXPECT_TRUE(linesOf(kept, QStringLiteral("hard local failure")).isEmpty()) << console(kept).toStdString();

    // Its card says why it runs.
    auto *page = app->open<ProfilesPage>(ShellSection::profiles);
    ASSERT_NE(page, nullptr);
    page->selectProfile(kept);
    const auto shownWhy = [&] {
        QStringList shown;
        if (page->isWide()) {
            shown << page->detailPresence()->text();
        }
        for (const CompactProfileCard *card : page->compactCards()) {
            shown << card->detailText();
        }
        return shown;
    };
    EXPECT_TRUE(app->waitUntilShown([&] { return shownWhy().contains(why); }, 20000))
        << page->isWide() << " " << page->selectedProfileName().value_or(QString()).toStdString() << ": "
        << shownWhy().join(u'|').toStdString();

    // The key of the other is missing: retried after 2, 5, 10 and 30 s, and
    // told once.
    const QString refusal = QStringLiteral("Runtime API Key is required for ") + keyless;
    const auto refusedStarts = [&] {
        const std::optional<AutoRestartRegistration> registration =
            app->controller().services().profiles->autoRestartRegistration(keylessPath);
        return registration ? registration->restartFailures : 0;
    };
    for (int check = 0; check < 60 && refusedStarts() < 4; ++check) {
        shiftedClock->skip(TunnelAutoRestartPolicy::monitorInterval);
        test::pumpEvents(150ms);
    }
    ASSERT_GE(refusedStarts(), 4) << console(keyless).toStdString();
    test::runTask(app->controller().refreshRuntime());
    test::pumpEvents(300ms);
    EXPECT_EQ(linesOf(keyless, refusal).size(), 1) << console(keyless).toStdString();
    EXPECT_EQ(linesOf(keyless, QStringLiteral("cannot start without a Runtime API Key: add one and choose Start, or "
                                              "choose Stop"))
                  .size(),
              1)
        << console(keyless).toStdString();

    // No warning notice for the profile the program started.
    QStringList warnings;
    for (const auto &notice : app->notifications().shown) {
        if (notice.title.startsWith(QStringLiteral("\u26A0\uFE0F")) && notice.title.contains(kept)) {
            warnings << notice.title + QStringLiteral(" \u2014 ") + notice.body;
        }
    }
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'|').toStdString();
}

// By keyboard alone: Start and Stop pressed with Space on a card leave the
// keyboard on that card (on the button the command made usable, where Tab
// goes on from), not on the navigation rail; a key saved from the
// Environment page gives the keyboard back to "Add API key"; Return opens
// the Language and Appearance menus as Space does.
TEST_F(FirstHourEndToEndTest, TheKeyboardStaysWhereTheUserWasAfterACommandOrADialog) {
    storeProject(false);
    auto app = launch();
    app->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app->window()));
    auto *page = app->open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    ProjectCard *card = cardOf(page);
    ASSERT_NE(card, nullptr);
    const auto onCard = [&] {
        ProjectCard *now = cardOf(page);
        QWidget *focus = QApplication::focusWidget();
        return now != nullptr && focus != nullptr && now->isAncestorOf(focus) && focus->isEnabled() &&
               (focus->focusPolicy() & Qt::TabFocus) == Qt::TabFocus;
    };
    const struct {
        const char *name;
        Button press;
        std::function<bool()> settled;
        Button after;
    } commands[] = {
        {"Start", Button::start,
         [&] { return !app->controller().busy() && cardOf(page)->button(Button::stop)->isEnabled(); }, Button::stop},
        {"Stop", Button::stop,
         [&] { return !app->controller().busy() && cardOf(page)->button(Button::start)->isEnabled(); }, Button::start},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.name);
        QAbstractButton *pressed = cardOf(page)->button(c.press);
        ASSERT_TRUE(app->waitUntilShown([&] { return pressed->isEnabled(); }, 60000));
        pressed->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(app->waitUntilShown([&] { return pressed->hasFocus(); }));
        QTest::keyClick(pressed, Qt::Key_Space);
        ASSERT_TRUE(app->waitUntilShown(c.settled, 60000));
        test::pumpEvents(50ms);
        QWidget *focus = QApplication::focusWidget();
        EXPECT_TRUE(onCard()) << "the keyboard left the card for "
                              << (focus != nullptr ? focus->metaObject()->className() + std::string(" ") +
                                                         focus->accessibleName().toStdString()
                                                   : std::string("nothing"));
        EXPECT_EQ(focus, cardOf(page)->button(c.after));
    }

    auto *setup = app->open<SetupPage>(ShellSection::setup);
    ASSERT_NE(setup, nullptr);
    AppActionButton *add = setup->credentialPanel()->addButton();
    ASSERT_TRUE(app->waitUntilShown([&] { return add->isEnabled(); }, 60000));
    add->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(app->waitUntilShown([&] { return add->hasFocus(); }));
    QTest::keyClick(add, Qt::Key_Space);
    auto *keyDialog = app->waitForDialog<CredentialDialog>();
    ASSERT_NE(keyDialog, nullptr);
    QTest::keyClicks(keyDialog->aliasEdit(), QStringLiteral("Work"));
    QTest::keyClicks(keyDialog->secretEdit(), QStringLiteral("sk-first-hour-keyboard-0123456789"));
    keyDialog->saveButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(keyDialog->saveButton(), Qt::Key_Return);
    ASSERT_TRUE(app->waitUntilShown([&] { return app->topDialog() == nullptr; }));
    ASSERT_TRUE(app->waitUntilShown([&] { return add->isEnabled() && !app->controller().busy(); }));
    test::pumpEvents(50ms);
    EXPECT_EQ(QApplication::focusWidget(), add)
        << (QApplication::focusWidget() != nullptr
                ? QApplication::focusWidget()->metaObject()->className() + std::string(" ") +
                      QApplication::focusWidget()->accessibleName().toStdString()
                : std::string("nothing"))
        << " active " << (QApplication::activeWindow() != nullptr);

    ShellTopBar *bar = app->shell().topBar();
    for (QToolButton *menuButton : {bar->languageButton(), bar->appearanceButton()}) {
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            SCOPED_TRACE(menuButton->objectName().toStdString() + " " + std::to_string(int(key)));
            // The offscreen platform leaves the closed menu the active window.
            app->window().activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&app->window()));
            ASSERT_TRUE(app->waitUntilShown([&] {
                menuButton->setFocus(Qt::TabFocusReason);
                return menuButton->hasFocus();
            }))
                << (QApplication::focusWidget() != nullptr ? QApplication::focusWidget()->metaObject()->className()
                                                           : "nothing")
                << " active " << (QApplication::activeWindow() != nullptr ? QApplication::activeWindow()->metaObject()->className() : "none")
                << " shown " << menuButton->isVisible() << menuButton->isEnabled() << " popup "
                << (QApplication::activePopupWidget() != nullptr);
            bool opened = false;
            // The menu runs a loop of its own while it is open: it is
            // looked at, and closed, from inside that loop.
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, [&] {
                if (menuButton->menu()->isVisible()) {
                    opened = true;
                    menuButton->menu()->close();
                }
            });
            watch.start(10);
            QTest::keyClick(menuButton, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
            app->waitUntilShown([&] { return opened; }, 3000);
            watch.stop();
            EXPECT_TRUE(opened) << "the key did not open the menu";
            EXPECT_FALSE(menuButton->menu()->isVisible());
        }
    }
}

} // namespace
} // namespace vendrel
