/*
 * Tests the Environment page, its tool cards, credential rows, update panel and platform panel
 * against a controller whose state the tests set by hand. A typical test puts statuses,
 * credentials or a snapshot into the controller through `f.access()`, opens the page with
 * `showPage()` and compares the texts and buttons with what that state should give. A later state
 * reaches the page in one of two ways: a direct `rebuild()`, or `notify()` followed by `f.pump()`.
 * Installs and the uninstall are started by real clicks, and the tests then drive the fixture's
 * clock until the controller shows the result.
 */
#include "ui_foundation/app_localizations.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "widgets/confirmation_dialog.h"
#include "features/setup/environment_panels.h"
#include "features/setup/setup_page.h"
#include "features/setup/tool_card.h"
#include "features/setup/uninstall_report_dialog.h"
#include "features/shell/shell_top_bar.h"
#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"
#include "support/environment_setup_fixture.h"
#include "support/fake_peers.h"
#include "support/fake_releases.h"
#include "support/offline_tools.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/empty_panel.h"
#include "widgets/overlay_host.h"
#include "widgets/status_badge.h"
#include "widgets/toggle_switch.h"

#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// Builds one tool's scan result. The defaulted arguments stand for things a scan did not learn: no
// latest version, no update, no path and no message. A test names only what matters to it, so
// `tool("uv", false, "Not detected")` is a missing tool with nothing else known.
ToolStatus tool(const QString &name, bool installed, const QString &version, const QString &latest = {},
                bool update = false, const QString &path = {}, const QString &message = {}) {
    ToolStatusData data;
    data.name = name;
    data.installed = installed;
    data.version = version;
    data.latestVersion = latest;
    data.updateAvailable = update;
    data.path = path;
    data.message = message;
    return ToolStatus(data);
}

// Fixture that gives each test its own controller, offline tool sources and top-level window. The
// pages are created as children of `window`, which therefore owns and deletes them; tests hold
// plain pointers that stay good until the window goes.
class SetupPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before any widget exists, so that no animation is under way when a test reads
        // visibility or scroll position right after a change.
        setMotionEnabled(false);
        window.resize(1200, 900);
    }

    // Shows the page, waits for the scan it starts once it is on screen and
    // then puts back the state the test prepared.
    SetupPage *showPage() {
        // The prepared status is taken out first because the wait below ends as soon as a status
        // is present. Left in place, it would end the wait at once, and the page's own scan could
        // finish later and overwrite what the test prepared. Without a prepared status this is an
        // empty optional, and the page goes back to its unscanned state at the end.
        const std::optional<EnvironmentStatus> prepared = f.controller->environmentStatus();
        f.access().setEnvironmentStatus(std::nullopt);
        auto *page = new SetupPage(f.controller.get(), &window);
        page->resize(window.size());
        window.show();
        // The checks in this helper are EXPECT and not ASSERT, since a gtest ASSERT returns
        // without a value and so cannot be used in a function that returns a pointer.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_TRUE(test::driveUntil(
            *f.clock,
            [&] {
                // The scan can end in two ways: with a status, or with a message that the check
                // failed and no status. Both must end the wait, because the result is thrown away
                // here and only the end of the scan matters.
                return f.controller->environmentStatus().has_value() ||
                       f.controller->statusMessage().startsWith(QStringLiteral("Environment/version check failed"));
            },
            std::chrono::milliseconds(50)));
        // From here the controller holds the test's state again, but the page may still show what
        // the real scan found. The rebuild makes it read the prepared state, and the pump lets the
        // events this caused run before the test looks.
        f.access().setEnvironmentStatus(prepared);
        page->rebuild();
        f.pump();
        return page;
    }

    // The order of these members matters. `server` and `programFolder` are used to initialise `f`,
    // so they come before it. `window` comes last and is destroyed first, which takes the page
    // down while the controller it points to is still alive.
    test::HttpFixtureServer server;
    QTemporaryDir programFolder;
    test::ControllerFixture f{test::offlineTools(server, programFolder)};
    QWidget window;
};

// Covers the three states a card can show, one for each tool: uv installed and current, Serena
// installed with an update, tunnel-client missing. The second half checks which buttons a busy
// controller turns off.
TEST_F(SetupPageTest, ToolCardsFollowTheScan) {
    // The odd spacing is deliberate input. The version "serena 0.1.4 (git sha: 1a2b3c)  " must
    // lose its bracketed part and its trailing spaces, " 0.2.0 " must be trimmed before it is put
    // into a sentence, and a latest version of blanks alone must count as none.
    EnvironmentStatusData env;
    env.uv = tool(QStringLiteral("uv"), true, QStringLiteral("uv 0.9.2"), QStringLiteral("0.9.2"), false,
                  QStringLiteral("/home/u/.local/bin/uv"));
    env.serena = tool(QStringLiteral("Serena"), true, QStringLiteral("serena 0.1.4 (git sha: 1a2b3c)  "),
                      QStringLiteral(" 0.2.0 "), true, {}, QStringLiteral("Found by uv tool list"));
    env.tunnelClient = tool(QStringLiteral("tunnel-client"), false, QStringLiteral("Not detected"), QStringLiteral("   "),
                            false, {}, {});
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    SetupPage *page = showPage();
    const QList<ToolCard *> &cards = page->toolCards();
    // Stops the test here if the number is wrong, since the loop and the checks after it index the
    // cards directly.
    ASSERT_EQ(cards.size(), 3);

    // The location column shows the order of choice: uv has a path and shows it, Serena has no
    // path and shows its message, tunnel-client has neither and shows "Not scanned". An empty
    // optional means that the button must not exist, which is different from being disabled.
    const struct {
        QString version;
        QString latest;
        QString location;
        bool ready;
        std::optional<QString> install;
        std::optional<QString> uninstall;
    } expected[] = {
        {QStringLiteral("uv 0.9.2"), QStringLiteral("Latest stable: 0.9.2"), QStringLiteral("/home/u/.local/bin/uv"), true,
         std::nullopt, QStringLiteral("Uninstall uv")},
        {QStringLiteral("serena 0.1.4"), QStringLiteral("Update available: 0.2.0"), QStringLiteral("Found by uv tool list"),
         true, QStringLiteral("Update Serena"), QStringLiteral("Uninstall Serena")},
        {QStringLiteral("Not detected"), QString(), QStringLiteral("Not scanned"), false,
         QStringLiteral("Install tunnel-client"), std::nullopt},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ToolCard *card = cards[i];
        EXPECT_EQ(card->versionText(), expected[i].version);
        EXPECT_EQ(card->latestText(), expected[i].latest);
        EXPECT_EQ(card->locationText(), expected[i].location);
        EXPECT_EQ(card->badge()->positive(), expected[i].ready);
        EXPECT_EQ(card->badge()->label(), expected[i].ready ? QStringLiteral("Ready") : QStringLiteral("Missing"));
        // Compares presence first, then the text. uv is installed without an update and so has no
        // install button, while Serena's same button reads "Update Serena" because a newer version
        // is known.
        EXPECT_EQ(card->installButton() != nullptr, expected[i].install.has_value());
        if (card->installButton() != nullptr) {
            EXPECT_EQ(card->installButton()->text(), *expected[i].install);
            EXPECT_TRUE(card->installButton()->isEnabled());
        }
        EXPECT_EQ(card->uninstallButton() != nullptr, expected[i].uninstall.has_value());
        if (card->uninstallButton() != nullptr) {
            EXPECT_EQ(card->uninstallButton()->text(), *expected[i].uninstall);
            EXPECT_TRUE(card->uninstallButton()->destructive());
        }
        // A card may have a guide link, a site link or both; the guide is preferred here, and
        // whichever is taken must be marked as leading outside the app.
        AppActionButton *link = card->guideButton() != nullptr ? card->guideButton() : card->siteButton();
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->external());
    }
    EXPECT_EQ(cards[0]->guideButton()->text(), QStringLiteral("Install docs"));
    EXPECT_EQ(cards[2]->siteButton()->text(), QStringLiteral("tunnel-client website"));
    EXPECT_EQ(ToolCard::shownVersion(QStringLiteral("1.2.3")), QStringLiteral("1.2.3"));

    // While a busy command runs only the links stay enabled.
    f.access().beginBusy(QString(), true);
    // Cards and buttons are fetched from the page again after the rebuild, so these checks do not
    // depend on whether the rebuild kept the earlier views.
    page->rebuild();
    EXPECT_FALSE(page->rescanButton()->isEnabled());
    EXPECT_FALSE(page->toolCards()[1]->installButton()->isEnabled());
    EXPECT_FALSE(page->toolCards()[1]->uninstallButton()->isEnabled());
    EXPECT_TRUE(page->toolCards()[1]->siteButton()->isEnabled());
    EXPECT_FALSE(page->credentialPanel()->addButton()->isEnabled());
    EXPECT_FALSE(page->platformPanel()->launchAtLogin()->isEnabled());
    f.access().endBusy(QString(), true);
}

// Goes the whole way from the click to the card: the controller runs the installer, the installer
// gets the release from the local server, and a new scan result turns the card from Missing to
// Ready.
TEST_F(SetupPageTest, InstallingAMissingToolRunsTheRealInstallerAndTheCardShowsItInstalled) {
    // uv and Serena on PATH; tunnel-client only as a published release.
    test::FakePeers fakes;
    test::placeFake(QStringLiteral("uv"), f.emptyBin.path() + QStringLiteral("/uv"));
    test::placeFake(QStringLiteral("serena"), f.emptyBin.path() + QStringLiteral("/serena"));
    test::publishFakeTunnelClientRelease(server, QStringLiteral("0.4.2"));
    // The prepared state agrees with the fakes placed above: two tools installed, the third
    // missing with 0.4.2 as its latest version. That is what makes the card offer "Install
    // tunnel-client" rather than an update.
    EnvironmentStatusData env;
    env.uv = tool(QStringLiteral("uv"), true, QStringLiteral("uv 0.9.5"));
    env.serena = tool(QStringLiteral("Serena"), true, QStringLiteral("Serena 0.1.4"));
    env.tunnelClient = tool(QStringLiteral("tunnel-client"), false, QStringLiteral("Not detected"),
                            QStringLiteral("0.4.2"));
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    SetupPage *page = showPage();
    AppActionButton *install = page->toolCards()[2]->installButton();
    ASSERT_NE(install, nullptr);
    EXPECT_EQ(install->text(), QStringLiteral("Install tunnel-client"));

    QTest::mouseClick(install, Qt::LeftButton);
    ASSERT_TRUE(test::driveUntil(
        *f.clock,
        [&] {
            // Both conditions are needed. The prepared status says that the tool is not installed,
            // so the wait cannot end before a new status has arrived, and waiting for the
            // controller to be idle as well keeps the checks below from looking at buttons in the
            // middle of a command.
            const std::optional<EnvironmentStatus> &status = f.controller->environmentStatus();
            return !f.controller->busy() && status && status->tunnelClient().installed();
        },
        std::chrono::milliseconds(50)));
    f.pump();

    // The release's fake is in the managed folder and the card says so.
    const QString installed = f.appData.dataRoot() + QStringLiteral("/bin/tunnel-client");
    EXPECT_TRUE(QFileInfo(installed).isExecutable());
    // The card is read from the page again, because the pointer to its install button was taken
    // before the install and that button is no longer offered.
    ToolCard *card = page->toolCards()[2];
    EXPECT_EQ(card->badge()->label(), QStringLiteral("Ready"));
    EXPECT_TRUE(card->badge()->positive());
    // No install button together with "Latest stable: 0.4.2" below means that the card sees the
    // installed version as current. An older one would give an update button and the text "Update
    // available".
    EXPECT_EQ(card->installButton(), nullptr);
    ASSERT_NE(card->uninstallButton(), nullptr);
    EXPECT_EQ(card->uninstallButton()->text(), QStringLiteral("Uninstall tunnel-client"));
    EXPECT_EQ(card->locationText(), installed);
    EXPECT_EQ(card->latestText(), QStringLiteral("Latest stable: 0.4.2"));
}

// A failed install stays on its tool's card, with its reason and in the
// error colour, not only as a passing status line.
TEST_F(SetupPageTest, AFailedInstallIsShownOnItsToolCardWithItsReason) {
    // A release without an archive for this machine: the installer refuses.
    server.route(QStringLiteral("/github/repos/astral-sh/uv/releases/latest"),
                 test::HttpFixtureServer::json(R"({"tag_name":"0.9.7","assets":[{"name":"uv-x86_64-pc-windows-msvc.zip",)"
                                               R"("browser_download_url":"x"}]})"));
    // All three tools are missing, so all three cards could offer an install; this lets the end of
    // the test check that the failure is put on uv's card and not on its neighbours.
    EnvironmentStatusData env;
    env.uv = tool(QStringLiteral("uv"), false, QStringLiteral("Not detected"));
    env.serena = tool(QStringLiteral("Serena"), false, QStringLiteral("Not detected"));
    env.tunnelClient = tool(QStringLiteral("tunnel-client"), false, QStringLiteral("Not detected"));
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    SetupPage *page = showPage();
    // The failure view exists before anything has failed, but hidden. `isVisibleTo` asks whether
    // it would show when the card does, so the answer does not depend on the window being on
    // screen.
    EXPECT_EQ(page->toolCards()[0]->failureText(), QString());
    EXPECT_FALSE(page->toolCards()[0]->failureView()->isVisibleTo(page->toolCards()[0]));
    AppActionButton *install = page->toolCards()[0]->installButton();
    ASSERT_NE(install, nullptr);
    ASSERT_EQ(install->text(), QStringLiteral("Install uv"));

    QTest::mouseClick(install, Qt::LeftButton);
    ASSERT_TRUE(test::driveUntil(
        *f.clock,
        [&] {
            // Being idle is not enough to end the wait, since the controller may also be idle
            // before the command has begun. The start of the refusal message shows that the
            // installer has run and given up.
            return !f.controller->busy() &&
                   f.controller->statusMessage().startsWith(QStringLiteral("The latest uv release has no "));
        },
        std::chrono::milliseconds(50)));
    f.pump();

    // The card must repeat the controller's own message after a fixed introduction, so the
    // expected text is built from the message and not written out a second time.
    const QString reason = f.controller->statusMessage();
    ToolCard *card = page->toolCards()[0];
    EXPECT_EQ(card->failureText(), QStringLiteral("Install or update did not complete: ") + reason);
    QWidget *failure = card->failureView();
    ASSERT_NE(failure, nullptr);
    EXPECT_TRUE(failure->isVisibleTo(card));
    // Text and colour must belong to the same label. Two separate checks would also pass if the
    // reason stood in a plain label beside some other label marked as an error.
    bool errorLook = false;
    for (QLabel *label : failure->findChildren<QLabel *>()) {
        errorLook = errorLook || (label->text() == card->failureText() && label->property("vendrelError").toBool());
    }
    EXPECT_TRUE(errorLook) << "the reason is not shown in the error colour";
    // Only the tool that failed says so.
    EXPECT_EQ(page->toolCards()[1]->failureText(), QString());
    EXPECT_EQ(page->toolCards()[2]->failureText(), QString());
}

TEST_F(SetupPageTest, BeforeAnyScanOnlyTheLinksAreOffered) {
    // Looked at before it is shown: on screen the page starts a scan at
    // once, and on a busy machine that scan can end before the first look.
    auto *page = new SetupPage(f.controller.get(), &window);
    page->resize(window.size());
    f.pump();
    ASSERT_FALSE(f.controller->environmentStatus().has_value());
    for (ToolCard *card : page->toolCards()) {
        EXPECT_EQ(card->versionText(), QStringLiteral("Not scanned"));
        EXPECT_EQ(card->locationText(), QStringLiteral("Not scanned"));
        EXPECT_FALSE(card->badge()->positive());
        EXPECT_EQ(card->installButton(), nullptr);
        EXPECT_EQ(card->uninstallButton(), nullptr);
    }
    // No snapshot has been set, so there is no data directory to name, and the panel shows a dash
    // in place of an empty line.
    EXPECT_EQ(page->platformPanel()->dataDirectoryText(), QStringLiteral("—"));
    // No key at all: the empty panel and both outside links.
    EXPECT_NE(page->credentialPanel()->emptyPanel(), nullptr);
    ASSERT_EQ(page->credentialPanel()->linkButtons().size(), 2);
    for (AppActionButton *link : page->credentialPanel()->linkButtons()) {
        EXPECT_TRUE(link->isEnabled());
    }
}

// Both limits are inclusive: at 899 the tool cards are stacked and at 900 they stand side by side,
// and the panels change in the same way between 999 and 1000.
TEST_F(SetupPageTest, BreakpointsOfTheCardsAndPanels) {
    // The page must be on screen for this. Qt holds back the resize event of a hidden widget until
    // it is shown, so a row resized while hidden would not yet have changed its arrangement.
    SetupPage *page = showPage();
    for (const auto &[width, side] : {std::pair{899, false}, std::pair{900, true}}) {
        page->toolRow()->resize(width, 300);
        EXPECT_EQ(page->toolRow()->isSideBySide(), side) << width;
    }
    for (const auto &[width, side] : {std::pair{999, false}, std::pair{1000, true}}) {
        page->panelRow()->resize(width, 300);
        EXPECT_EQ(page->panelRow()->isSideBySide(), side) << width;
    }
}

TEST_F(SetupPageTest, UninstallAsksFirstAndShowsTheReport) {
    EnvironmentStatusData env;
    // Only uv is filled in, as its card is the only one used; being installed is what gives it an
    // uninstall button.
    env.uv = tool(QStringLiteral("uv"), true, QStringLiteral("uv 0.9.2"), {}, false, QStringLiteral("/bin/uv"));
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    SetupPage *page = showPage();
    OverlayHost *host = OverlayHost::of(&window);

    // Cancel, then dismissing: nothing runs, no report.
    for (const bool dismiss : {false, true}) {
        // Both ways of saying no are tried on the same page, one after the other. The second round
        // also shows that the button still opens a new question after an earlier one was
        // cancelled.
        QTest::mouseClick(page->toolCards()[0]->uninstallButton(), Qt::LeftButton);
        auto *confirm = qobject_cast<ConfirmationDialog *>(host->topDialog());
        ASSERT_NE(confirm, nullptr);
        if (dismiss) {
            EXPECT_TRUE(host->dismissTop());
        } else {
            QTest::mouseClick(confirm->cancelButton(), Qt::LeftButton);
        }
        f.pump();
        EXPECT_EQ(host->depth(), 0);
    }

    QTest::mouseClick(page->toolCards()[0]->uninstallButton(), Qt::LeftButton);
    auto *confirm = qobject_cast<ConfirmationDialog *>(host->topDialog());
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm->confirmButton(), Qt::LeftButton);
    // The removal runs over the private home folder; the controller is busy
    // meanwhile.
    f.pump();
    // `qobject_cast` gives null both when no dialog is open and when the top one is of another
    // type, so the wait lasts through the closing question and the removal until the report itself
    // is on top.
    ASSERT_TRUE(test::driveUntil(
        *f.clock, [&] { return qobject_cast<UninstallReportDialog *>(host->topDialog()) != nullptr; },
        std::chrono::milliseconds(50)));
    auto *report = qobject_cast<UninstallReportDialog *>(host->topDialog());
    EXPECT_EQ(report->report().tool(), QStringLiteral("uv"));
    // The report comes after the command has ended, so the user can go on working as soon as it is
    // closed.
    EXPECT_FALSE(f.controller->busy());
    EXPECT_EQ(report->listedSteps(), report->report().steps());
    // Keeps the comparison above from passing on two empty lists: the removal must have reported
    // at least one step.
    EXPECT_FALSE(report->report().steps().isEmpty());
    QTest::mouseClick(report->closeButton(), Qt::LeftButton);
    f.pump();
    EXPECT_EQ(host->depth(), 0);
}

// Follows the credential rows through their sources and states. The last two flags of a credential
// decide the row: the first marks it as coming from the environment, the second tells whether its
// secret can be read.
TEST_F(SetupPageTest, CredentialRows) {
    f.access().setCredentials({RuntimeCredential(QStringLiteral("env"), QStringLiteral("OpenAI"),
                                                 QStringLiteral("OPENAI_API_KEY"), QStringLiteral("sk-…1234"), true,
                                                 true)});
    SetupPage *page = showPage();
    CredentialPanel *panel = page->credentialPanel();
    EXPECT_EQ(panel->emptyPanel(), nullptr);
    ASSERT_EQ(panel->deleteButtons().size(), 1);
    // The list of delete buttons has an entry for each row, null where the row offers none. The
    // key from the environment thus keeps its place in the list, and an index means the same row
    // in all of the panel's lists.
    EXPECT_EQ(panel->deleteButtons()[0], nullptr);
    ASSERT_EQ(panel->externalBadges().size(), 1);
    EXPECT_EQ(panel->externalBadges()[0]->label(), QStringLiteral("External"));
    EXPECT_EQ(panel->rowSubtitles(), QStringList{QStringLiteral("sk-…1234 · Provided by environment")});

    f.access().setCredentials({
        RuntimeCredential(QStringLiteral("1"), QStringLiteral("Claude"), QStringLiteral("Team"), QStringLiteral("sk-…9"), false, true),
        RuntimeCredential(QStringLiteral("2"), QStringLiteral("Grok"), QStringLiteral("Old"), QStringLiteral("xa…0"), false, false),
    });
    page->rebuild();
    panel = page->credentialPanel();
    // Neither key is external now, so the secret flag alone decides the text: the first has its
    // secret and is "Stored securely", the second has not and asks to be saved again.
    EXPECT_EQ(panel->rowSubtitles(), (QStringList{QStringLiteral("sk-…9 · Stored securely"),
                                                 QStringLiteral("xa…0 · Secret unavailable — save this alias again")}));
    // A locked secure store says so, instead of asking for the key again.
    f.access().setCredentialStoreLocked(true);
    page->rebuild();
    EXPECT_EQ(page->credentialPanel()->rowSubtitles(),
              (QStringList{QStringLiteral("sk-…9 · Stored securely"),
                           QStringLiteral("xa…0 · Secure store locked — choose Re-scan to unlock it")}));
    f.access().setCredentialStoreLocked(false);
    page->rebuild();
    panel = page->credentialPanel();
    // Unlike the row from the environment, stored keys can be deleted, including the second one,
    // whose secret is unavailable.
    ASSERT_EQ(panel->deleteButtons().size(), 2);
    ASSERT_NE(panel->deleteButtons()[0], nullptr);
    EXPECT_TRUE(panel->deleteButtons()[0]->isEnabled());

    // Removal asks first; Cancel removes nothing.
    OverlayHost *host = OverlayHost::of(&window);
    QTest::mouseClick(panel->deleteButtons()[0], Qt::LeftButton);
    auto *confirm = qobject_cast<ConfirmationDialog *>(host->topDialog());
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm->cancelButton(), Qt::LeftButton);
    f.pump();
    EXPECT_EQ(f.controller->credentials().size(), 2u);
}

// Re-scan and a saved key rebuild the panels under the reader: the page
// stays where it was scrolled to, also when a button in a replaced panel
// had the focus.
TEST_F(SetupPageTest, ARebuildKeepsTheScrollPosition) {
    f.access().setCredentials({RuntimeCredential(QStringLiteral("1"), QStringLiteral("Claude"), QStringLiteral("Team"),
                                                 QStringLiteral("sk-…9"), false, true)});
    // A window this low makes the page taller than its view. The size is set before the page is
    // shown, and the check of the scroll range below stops the test if the page should ever fit,
    // as nothing could move then.
    window.resize(1000, 420);
    SetupPage *page = showPage();
    page->resize(window.size());
    f.pump();
    QScrollBar *bar = page->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 200) << "the page must scroll for this test";
    for (const bool scheduled : {false, true}) {
        SCOPED_TRACE(scheduled ? "on a change" : "at once");
        // Halfway down, so that a jump in either direction is noticed. With a maximum of 600 the
        // page is put at 300, and both a reset to 0 and a clamp to the end would differ from it.
        const int at = bar->maximum() / 2;
        bar->setValue(at);
        QWidget *focused = page->credentialPanel()->deleteButtons().constFirst();
        ASSERT_NE(focused, nullptr);
        // Puts the focus into a panel that the rebuild touches. When a focused widget goes away Qt
        // moves the focus elsewhere, and a scroll area may follow it, which would shift the page.
        focused->setFocus(Qt::MouseFocusReason);
        if (scheduled) {
            f.access().notify();
        } else {
            page->rebuild();
        }
        f.pump();
        // Once the new panels have their height, the page is where it was.
        test::waitUntil([&] { return bar->value() == at; }, std::chrono::milliseconds(3000));
        // The wait above may run out without failing the test; this line then reports the position
        // that was reached beside the one expected.
        EXPECT_EQ(bar->value(), at);
    }
}

// Walks the update panel through its phases with the same feed, then through the cases where
// something besides the phase decides: no feed, a busy controller and a profile with AI at work.
// Apart from the page tests, it builds bare panels, since the panel needs only the controller.
TEST_F(SetupPageTest, UpdatePanelPhaseTableAndButtons) {
    const QString feed = QStringLiteral("https://updates.example/releases/windows");
    // The columns after the label are the badge's positive look, whether Check now is enabled, and
    // whether the download button, the restart button and the progress bar exist. Check now is off
    // in the three phases where work is under way: checking, downloading and applying.
    const struct {
        UpdatePhase phase;
        QString label;
        bool positive;
        bool checkEnabled;
        bool download;
        bool restart;
        bool progress;
    } cases[] = {
        {UpdatePhase::disabled, QStringLiteral("Disabled"), false, true, false, false, false},
        {UpdatePhase::idle, QStringLiteral("Idle"), false, true, false, false, false},
        {UpdatePhase::checking, QStringLiteral("Checking"), false, false, false, false, true},
        {UpdatePhase::upToDate, QStringLiteral("Up to date"), true, true, false, false, false},
        {UpdatePhase::available, QStringLiteral("Available"), false, true, true, false, false},
        {UpdatePhase::downloading, QStringLiteral("Downloading"), false, false, false, false, true},
        {UpdatePhase::ready, QStringLiteral("Ready"), true, true, false, true, false},
        {UpdatePhase::applying, QStringLiteral("Applying"), false, false, false, false, false},
        {UpdatePhase::error, QStringLiteral("Attention"), false, true, false, false, false},
    };
    f.access().setVersion(QStringLiteral("0.1.0.70"));
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.label));
        // The message is left empty on purpose, so that the panel has to supply its own sentence.
        // A new panel is built for each row and reads the status as it is created.
        f.access().setUpdateStatus(UpdateStatus(c.phase, feed, std::nullopt, QString()));
        UpdatePanel panel(f.controller.get());
        EXPECT_EQ(panel.phaseBadge()->label(), c.label);
        EXPECT_EQ(panel.phaseBadge()->icon(), UpdatePanel::phaseIcon(c.phase));
        EXPECT_EQ(panel.phaseBadge()->positive(), c.positive);
        EXPECT_EQ(panel.checkButton()->isEnabled(), c.checkEnabled);
        EXPECT_EQ(panel.downloadButton() != nullptr, c.download);
        EXPECT_EQ(panel.restartButton() != nullptr, c.restart);
        EXPECT_EQ(panel.progress() != nullptr, c.progress);
        EXPECT_EQ(panel.feedText(), QStringLiteral("Feed: ") + feed);
        if (c.phase == UpdatePhase::disabled) {
            // No updater in this build: one neutral sentence on how updates
            // come (a build made from the source by building it again, a
            // packaged one by its package), and no promise of checks or
            // installs.
            EXPECT_EQ(panel.messageText(),
                      QStringLiteral("This build was made from its source code and does not update itself: build a "
                                     "newer version from the source to update it."));
            EXPECT_EQ(panel.policyText(), QStringLiteral("Current app: v0.1.0.70"));
            // The flag is put back after this block, so that the panels built later in the loop
            // see the same build as the first one.
            f.access().setInstalledFromPackage(true);
            UpdatePanel packaged(f.controller.get());
            EXPECT_EQ(packaged.messageText(),
                      QStringLiteral("This build updates with the package it was installed from: your system's "
                                     "software updates bring new versions."));
            f.access().setInstalledFromPackage(false);
        } else {
            EXPECT_EQ(panel.messageText(), QStringLiteral("Velopack updater is ready."));
            EXPECT_TRUE(panel.policyText().startsWith(QStringLiteral("Current app: v0.1.0.70 · ")));
        }
    }
    // The first status: idle, no feed, Check now disabled.
    f.access().setUpdateStatus(UpdateStatus());
    {
        // The phase is idle as in the table above, where Check now was enabled; the missing feed
        // alone turns the button off.
        UpdatePanel panel(f.controller.get());
        EXPECT_EQ(panel.phaseBadge()->label(), QStringLiteral("Idle"));
        EXPECT_FALSE(panel.checkButton()->isEnabled());
        EXPECT_TRUE(panel.feedText().startsWith(QStringLiteral("Update feed is disabled.")));
    }
    // Available while busy: Download disabled, Check now enabled.
    f.access().setUpdateStatus(UpdateStatus(UpdatePhase::available, feed, QStringLiteral("0.2.0"), QStringLiteral("0.2.0 is available")));
    f.access().beginBusy(QString(), true);
    {
        UpdatePanel panel(f.controller.get());
        EXPECT_FALSE(panel.downloadButton()->isEnabled());
        EXPECT_TRUE(panel.checkButton()->isEnabled());
        // A message that comes with the status is shown as it is; the panel's own sentence is used
        // only when there is none, as in the table.
        EXPECT_EQ(panel.messageText(), QStringLiteral("0.2.0 is available"));
    }
    f.access().endBusy(QString(), true);

    // Ready while a profile is AI active: the block sentence and a disabled
    // Restart & Update that explains it; both go once AI is idle.
    f.access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral("0.2.0"), QString()));
    TunnelProfileData active = test::makeProfile(QStringLiteral("alpha")).data();
    // One active profile is enough to block the restart. The update status stays at ready
    // throughout, so the changes below come from the snapshot alone.
    active.isAiActive = true;
    ManagerSnapshotData data;
    data.profiles = {TunnelProfile(active)};
    f.access().setSnapshot(ManagerSnapshot(data));
    {
        UpdatePanel panel(f.controller.get());
        EXPECT_EQ(panel.blockText(), f.controller->updateApplyBlockReason());
        EXPECT_FALSE(panel.blockText().isEmpty());
        ASSERT_NE(panel.restartButton(), nullptr);
        EXPECT_FALSE(panel.restartButton()->isEnabled());
        // The tooltip is rich text, so the ampersand of the button's name must appear escaped; a
        // bare one would be read as the start of an entity.
        EXPECT_TRUE(panel.restartButton()->toolTip().contains(QStringLiteral("Restart &amp; Update will be available")));
    }
    // In Thai and Chinese the panel says it in the same words as the top
    // bar's update button, not in the controller's English.
    for (const AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        // `scope` carries the language and is the panel's parent, so the panel takes its language
        // from there. It is declared first, which means that the panel is destroyed before its
        // parent and the parent does not try to delete an object on the stack.
        QWidget scope;
        setLocalizationScope(&scope, language);
        UpdatePanel panel(f.controller.get(), &scope);
        const QString localized = AppLocalizations(language).t(QStringLiteral("updateBlockedByAiActivity"));
        EXPECT_EQ(panel.blockText(), localized);
        EXPECT_EQ(updateControlLook(&scope, f.controller->updateStatus(), true, true)->tooltip, localized);
        // Looks only for the first eight characters of the sentence, so the check does not depend
        // on how the tooltip lays out or marks up the rest.
        EXPECT_TRUE(panel.restartButton()->toolTip().contains(localized.left(8))) << panel.restartButton()->toolTip().toStdString();
    }
    // The same profile without the activity flag: the block sentence goes and the button is
    // enabled, with no change to the update status.
    data.profiles = {test::makeProfile(QStringLiteral("alpha"))};
    f.access().setSnapshot(ManagerSnapshot(data));
    {
        UpdatePanel panel(f.controller.get());
        EXPECT_TRUE(panel.blockText().isEmpty());
        EXPECT_TRUE(panel.restartButton()->isEnabled());
    }
}

// The switch mirrors the controller and does not keep a state of its own. A click is a request,
// and what the switch shows afterwards must match what the controller holds.
TEST_F(SetupPageTest, LaunchAtLoginShowsOnlyTheControllersState) {
    ManagerSnapshotData data;
    data.dataDirectoryPath = QStringLiteral("/home/u/.local/share/Vendrel");
    f.access().setSnapshot(ManagerSnapshot(data));
    SetupPage *page = showPage();
    EXPECT_EQ(page->platformPanel()->dataDirectoryText(), QStringLiteral("/home/u/.local/share/Vendrel"));
    ToggleSwitch *toggle = page->platformPanel()->launchAtLogin();
    EXPECT_FALSE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    f.pump();
    // Not stored (yet): the switch stays where the controller is.
    EXPECT_EQ(page->platformPanel()->launchAtLogin()->isChecked(), f.controller->startupEnabled());
    // Changes the controller without touching the switch, to show that the state also travels in
    // this direction once the page is rebuilt.
    f.access().setStartupEnabled(true);
    page->rebuild();
    EXPECT_TRUE(page->platformPanel()->launchAtLogin()->isChecked());
}

// A change from the controller with the same keys and tools only updates
// what is shown: every view stays (and keeps the focus); a key added or
// removed adds or removes its row alone.
TEST_F(SetupPageTest, ChangesUpdateTheViewsInPlaceAndOnlyKeysAddOrRemoveRows) {
    // Makes stored keys that differ in id, preview and secret. The id is what tells the rows apart
    // below: the same id with other values must keep its row, a new id must get a new one.
    const auto key = [](const QString &id, const QString &preview, bool secret) {
        return RuntimeCredential(id, QStringLiteral("OpenAI"), QStringLiteral("Key ") + id, preview, false, secret);
    };
    f.access().setCredentials({key(QStringLiteral("1"), QStringLiteral("sk-…1"), true)});
    EnvironmentStatusData env;
    env.serena = tool(QStringLiteral("Serena"), true, QStringLiteral("serena 0.1.4"));
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    SetupPage *page = showPage();
    CredentialPanel *credentials = page->credentialPanel();
    ToolCard *serena = page->toolCards()[1];
    // The row and button addresses are kept to check later that the same objects are still in use,
    // not merely equal ones in the same place.
    QWidget *firstRow = credentials->rowViews().value(0);
    AppActionButton *remove = credentials->deleteButtons().value(0);
    ASSERT_NE(remove, nullptr);
    remove->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(serena->installButton(), nullptr);
    EXPECT_EQ(page->updatePanel()->downloadButton(), nullptr);
    // A `QPointer` turns null when its widget is destroyed. Plain pointers would not do, as a new
    // widget can be given the address of a deleted one and pass for it.
    QList<QPointer<QWidget>> before;
    for (QWidget *widget : page->findChildren<QWidget *>()) {
        before.append(widget);
    }
    const auto allAlive = [&] {
        return std::all_of(before.begin(), before.end(), [](const QPointer<QWidget> &w) { return !w.isNull(); });
    };

    // New values for every panel, the same keys and tools.
    env.serena = tool(QStringLiteral("Serena"), true, QStringLiteral("serena 0.1.5"), QStringLiteral("0.2.0"), true);
    f.access().setEnvironmentStatus(EnvironmentStatus(env));
    f.access().setCredentials({key(QStringLiteral("1"), QStringLiteral("sk-…1"), false)});
    f.access().setUpdateStatus(UpdateStatus(UpdatePhase::available, QStringLiteral("https://updates.example/feed"),
                                            QStringLiteral("0.2.0"), QStringLiteral("0.2.0 is available")));
    ManagerSnapshotData data;
    data.dataDirectoryPath = QStringLiteral("/home/u/.local/share/Vendrel");
    f.access().setSnapshot(ManagerSnapshot(data));
    f.access().notify();
    f.pump();
    // Widgets released with `deleteLater` live on until a deferred delete event is handled.
    // Sending these events now makes such a widget disappear before the count, where it would
    // otherwise still look alive.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    EXPECT_TRUE(allAlive());
    // With all the old widgets alive and the total unchanged, nothing was created either. The
    // install and download buttons that appear below were therefore there from the start, hidden,
    // while their accessors returned null.
    EXPECT_EQ(page->findChildren<QWidget *>().size(), before.size());
    EXPECT_EQ(page->credentialPanel(), credentials);
    EXPECT_EQ(page->toolCards()[1], serena);
    EXPECT_EQ(serena->versionText(), QStringLiteral("serena 0.1.5"));
    EXPECT_EQ(serena->latestText(), QStringLiteral("Update available: 0.2.0"));
    ASSERT_NE(serena->installButton(), nullptr);
    EXPECT_TRUE(serena->installButton()->isVisibleTo(page));
    EXPECT_EQ(serena->installButton()->text(), QStringLiteral("Update Serena"));
    EXPECT_EQ(credentials->rowViews().value(0), firstRow);
    EXPECT_EQ(credentials->deleteButtons().value(0), remove);
    EXPECT_EQ(credentials->rowSubtitles(),
              QStringList{QStringLiteral("sk-…1 · Secret unavailable — save this alias again")});
    // Asks the window and not the application, since the window remembers its focus widget even
    // when it is not the active one on the desktop.
    EXPECT_EQ(window.focusWidget(), remove) << "the focus stays where it was";
    ASSERT_NE(page->updatePanel()->downloadButton(), nullptr);
    EXPECT_TRUE(page->updatePanel()->downloadButton()->isVisibleTo(page));
    EXPECT_EQ(page->updatePanel()->messageText(), QStringLiteral("0.2.0 is available"));
    EXPECT_EQ(page->platformPanel()->dataDirectoryText(), QStringLiteral("/home/u/.local/share/Vendrel"));

    // A key more: one row more, the first kept; the first removed: the
    // second row stays the same view.
    f.access().setCredentials({key(QStringLiteral("1"), QStringLiteral("sk-…1"), false),
                               key(QStringLiteral("2"), QStringLiteral("sk-…2"), true)});
    f.access().notify();
    f.pump();
    ASSERT_EQ(credentials->rowViews().size(), 2);
    EXPECT_EQ(credentials->rowViews()[0], firstRow);
    QWidget *secondRow = credentials->rowViews()[1];
    EXPECT_TRUE(secondRow->isVisibleTo(page));
    EXPECT_GT(page->findChildren<QWidget *>().size(), before.size());
    f.access().setCredentials({key(QStringLiteral("2"), QStringLiteral("sk-…2"), true)});
    f.access().notify();
    f.pump();
    // Removing the first key must take away its row and leave the second as the same object.
    // Refilling the first row with the second key's values would look right on screen but fail
    // here.
    EXPECT_EQ(credentials->rowViews(), QList<QWidget *>{secondRow});
    EXPECT_EQ(credentials->rowSubtitles(), QStringList{QStringLiteral("sk-…2 · Stored securely")});
    EXPECT_EQ(credentials->emptyPanel(), nullptr);
    // With the last key gone the empty panel must come back in the same credential panel, the one
    // that has been kept since the start of the test.
    f.access().setCredentials({});
    f.access().notify();
    f.pump();
    EXPECT_TRUE(credentials->rowViews().isEmpty());
    ASSERT_NE(credentials->emptyPanel(), nullptr);
    EXPECT_TRUE(credentials->emptyPanel()->isVisibleTo(page));
}

} // namespace
} // namespace vendrel
