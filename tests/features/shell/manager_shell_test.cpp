/*
 * Exercises a manager shell over a controller fixture and checks what the window shows: layout at
 * each width, page replacement, bars and menus, the update button, the token counter, the platform
 * badge and the startup tool check. Most tests build the shell with makeShell(), whose page and
 * dialog callbacks only count, then change the controller through its test access, call notify()
 * and read the widgets. Where layout or animation is involved, events are pumped before anything
 * is read. The helper functions behind the labels are also tested directly, without a shell. The
 * last test uses the shell's default pages and watches for paints.
 */
#include "features/shell/manager_shell.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "features/shell/live_token_counter.h"
#include "features/shell/platform_badge.h"
#include "features/shell/platform_badge_text.h"
#include "features/shell/shell_navigation.h"
#include "features/shell/shell_status_bar.h"
#include "features/shell/shell_top_bar.h"
#include "support/app_controller_fixture.h"
#include "support/paint_count.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/busy_spinner.h"
#include "widgets/elided_label.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/status_badge.h"

#include <QPointer>
#include <QTest>
#include <QMenu>
#include <QToolButton>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// A light page that only knows its section, so the shell's own behaviour is
// tested without building the real pages.
class SectionPage : public QWidget {
public:
    SectionPage(ShellSection section, QWidget *parent) : QWidget(parent), _section(section) {
        setObjectName(QStringLiteral("page-") + shellSectionInfo(section).name);
    }
    // Tests reach this through a static_cast of shell->page(), which holds only for shells whose
    // page callback makes a SectionPage.
    ShellSection section() const { return _section; }

private:
    ShellSection _section;
};

// gtest builds a new instance for each test, so the controller and both counts start afresh.
// Shells are locals of the test bodies and so are destroyed before the controller they point to; a
// shell kept as a member declared above the fixture would break that.
class ManagerShellTest : public ::testing::Test {
protected:
    // Motion is switched outside the fixture object, so it would carry over from one test to the
    // next. The token counter test turns it on; the others expect values to appear at once.
    void SetUp() override { setMotionEnabled(false); }
    void TearDown() override { setMotionEnabled(false); }

    // A shell over the fixture's controller with light section pages and a
    // dialog that only counts.
    std::unique_ptr<ManagerShell> makeShell() {
        // Both callbacks capture the test object, so the shell must not outlive it.
        auto shell = std::make_unique<ManagerShell>(
            fixture.controller.get(),
            [this](ShellSection section, AppController *, QWidget *parent) -> QWidget * {
                ++pagesMade;
                return new SectionPage(section, parent);
            },
            [this](QWidget *, AppController *) -> QCoro::Task<void> {
                // Nothing is awaited here, so the dialog is over as soon as it is opened and the
                // shell can go straight on to its answer.
                ++dialogsOpened;
                co_return;
            });
        // Pins the window to English whatever the controller's language is. The menu test relies
        // on this: it switches the controller to Thai and still expects the tooltip to say "Dark".
        setLocalizationScope(shell.get(), AppLanguage::english);
        return shell;
    }

    test::ControllerFixture fixture;
    int pagesMade = 0;
    int dialogsOpened = 0;
};

// Each breakpoint is tested with the last width below it and the first width on it: 860 gives the
// update button its label, 1000 shows the counter, 1120 extends the rail and raises the margin
// from 18 to 24. The rows are not sorted, so the one shell crosses breakpoints both growing and
// shrinking.
TEST_F(ManagerShellTest, BreakpointsFollowTheWidth) {
    AppControllerTestAccess access = fixture.access();
    // Set before the shell exists, so the top bar has to pick the status up when it is built; no
    // notify() follows.
    access.setUpdateStatus(
        UpdateStatus(UpdatePhase::available, QStringLiteral("https://feed"), QStringLiteral("2.0.0"), QStringLiteral("Update available: 2.0.0")));
    auto shell = makeShell();
    shell->show();
    const struct {
        int width;
        bool extended;
        int margin;
        bool counter;
        bool labelledUpdate;
    } cases[] = {
        {1119, false, 18, true, true},  {1120, true, 24, true, true},   {999, false, 18, false, true},
        {1000, false, 18, true, true},  {859, false, 18, false, false}, {860, false, 18, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        shell->resize(c.width, 700);
        // Lets the layout work caused by the resize run, so that the geometry read below belongs
        // to this row and not to the one before.
        test::pumpEvents();
        EXPECT_EQ(shell->isWide(), c.extended);
        EXPECT_EQ(shell->navigation()->isExtended(), c.extended);
        EXPECT_EQ(shell->navigation()->width(), c.extended ? ShellNavigation::kExtendedWidth : ShellNavigation::kCompactWidth);
        EXPECT_EQ(shell->navigation()->extendedBrand()->isVisible(), c.extended);
        EXPECT_EQ(shell->navigation()->compactBrand()->isVisible(), !c.extended);
        // Compact: the badge's text is the icon's tooltip.
        EXPECT_EQ(shell->navigation()->platformBadge()->isVisible(), c.extended);
        EXPECT_EQ(shell->navigation()->platformIcon()->isVisible(), !c.extended);
        // Checked at every width, so the tooltip has to be kept up to date even while the icon is
        // hidden.
        EXPECT_TRUE(shell->navigation()->platformIcon()->toolTip().contains(QStringLiteral("Cross-platform · ")));
        EXPECT_EQ(shell->pageMargin(), c.margin);
        EXPECT_EQ(shell->page()->geometry().left(), c.margin);
        EXPECT_EQ(shell->topBar()->counter()->isVisible(), c.counter);
        AppActionButton *update = shell->topBar()->updateButton();
        ASSERT_NE(update, nullptr);
        // A filled button without text is the icon-only form, and only for that form is the left
        // side false. Of the widths tested, 859 alone expects it.
        EXPECT_EQ(update->variant() != AppActionButton::Variant::filled || !update->text().isEmpty(), c.labelledUpdate);
        // The tooltip adds what the button does not say itself. Beside a label it gives the status
        // message, "Update available: 2.0.0"; on the bare icon it gives the missing label, "Update
        // 2.0.0". Neither text contains the other, so the two checks cannot both match by
        // accident.
        EXPECT_EQ(update->toolTip().contains(QStringLiteral("Update available: 2.0.0")), c.labelledUpdate);
        EXPECT_EQ(update->toolTip().contains(QStringLiteral("Update 2.0.0")), !c.labelledUpdate);
    }
}

TEST_F(ManagerShellTest, SectionChangesReplaceThePageAndTellTheController) {
    AppController &controller = *fixture.controller;
    {
        // The inner block ends the shell's life before the last three checks, which read the
        // controller after the shell's destructor has run.
        auto shell = makeShell();
        shell->show();
        EXPECT_EQ(shell->section(), ShellSection::overview);
        EXPECT_EQ(pagesMade, 1);
        EXPECT_TRUE(controller.windowVisible());
        EXPECT_FALSE(controller.activityPageVisible());
        EXPECT_FALSE(controller.profilesPageVisible());

        // Every step differs from the section before it, starting from overview, so each select()
        // must build exactly one page. The last three rows also show that leaving activity clears
        // its flag.
        const struct {
            ShellSection section;
            bool activity;
            bool profiles;
        } steps[] = {
            {ShellSection::profiles, false, true}, {ShellSection::activity, true, false},
            {ShellSection::projects, false, false}, {ShellSection::setup, false, false},
            {ShellSection::overview, false, false},
        };
        for (const auto &step : steps) {
            // A QPointer turns null when its object is destroyed. No events are pumped between
            // select() and the check, so the old page has to be deleted within the call; a
            // deleteLater() would fail here.
            QPointer<QWidget> before = shell->page();
            const int made = pagesMade;
            shell->select(step.section);
            EXPECT_TRUE(before.isNull()) << "the page of the section left is destroyed";
            EXPECT_EQ(pagesMade, made + 1);
            EXPECT_EQ(static_cast<SectionPage *>(shell->page())->section(), step.section);
            EXPECT_TRUE(shell->navigation()->destination(step.section)->isSelected());
            EXPECT_TRUE(controller.windowVisible());
            EXPECT_EQ(controller.activityPageVisible(), step.activity);
            EXPECT_EQ(controller.profilesPageVisible(), step.profiles);
        }

        // The selected section again: no new page, no new mode.
        shell->select(ShellSection::profiles);
        const int made = pagesMade;
        QWidget *page = shell->page();
        // Puts the controller in a mode the profiles section would never report, with the activity
        // page visible as well. If selecting the same section again told the controller its mode,
        // that flag would fall back to false and the check below would notice.
        fixture.controller->setUiMode(true, true, true);
        shell->select(ShellSection::profiles);
        EXPECT_EQ(pagesMade, made);
        EXPECT_EQ(shell->page(), page);
        EXPECT_TRUE(controller.activityPageVisible());

        // A click on a destination selects it.
        QTest::mouseClick(shell->navigation()->destination(ShellSection::activity), Qt::LeftButton);
        EXPECT_EQ(shell->section(), ShellSection::activity);
    }
    // Disposal: the window counts as hidden.
    EXPECT_FALSE(controller.windowVisible());
    // Both were true just before the shell went or earlier in the block, so destruction has to
    // clear the page flags along with the window flag.
    EXPECT_FALSE(controller.activityPageVisible());
    EXPECT_FALSE(controller.profilesPageVisible());
}

TEST_F(ManagerShellTest, BarsFollowTheControllerNotifications) {
    AppControllerTestAccess access = fixture.access();
    auto shell = makeShell();
    shell->resize(1320, 800);
    shell->show();
    test::pumpEvents();
    // No snapshot yet: the counter shows 0.
    EXPECT_EQ(shell->topBar()->counter()->shownText(), QStringLiteral("≈0"));
    EXPECT_FALSE(shell->topBar()->spinner()->isVisible());
    EXPECT_EQ(shell->topBar()->updateButton(), nullptr);

    // The message contains tags to show that the label keeps them exactly as given, neither
    // stripped nor escaped.
    access.setStatusMessage(QStringLiteral("Refreshing <b>profiles</b>"));
    access.setVersion(QStringLiteral("3.1.4"));
    // Matched by endBusy() with the same arguments further down; between the two the spinner shows
    // and the status icon is the circling arrows.
    access.beginBusy(QString(), true);
    // Without a version the label falls back to "Install update" instead of naming one.
    access.setUpdateStatus(UpdateStatus(UpdatePhase::ready, QStringLiteral("https://feed"), std::nullopt,
                                        QStringLiteral("Ready to install")));
    // One notification covers all four changes above, so both bars must refresh every part they
    // show and not just one.
    access.notify();
    EXPECT_TRUE(shell->topBar()->spinner()->isVisible());
    EXPECT_EQ(shell->statusBar()->message()->text(), QStringLiteral("Refreshing <b>profiles</b>"));
    EXPECT_EQ(shell->statusBar()->version()->text(), QStringLiteral("v3.1.4"));
    EXPECT_EQ(shell->topBar()->versionLabel()->text(), QStringLiteral("v3.1.4"));
    EXPECT_EQ(shell->statusBar()->icon()->glyph(), icons::circlingArrows);
    // updateButton() is null whenever there is nothing to offer, so it is asserted before it is
    // used.
    ASSERT_NE(shell->topBar()->updateButton(), nullptr);
    EXPECT_EQ(shell->topBar()->updateButton()->text(), QStringLiteral("Install update"));
    EXPECT_TRUE(shell->topBar()->updateButton()->isEnabled());

    access.endBusy(QString(), true);
    // A default status offers no control. The button is removed and not merely hidden, so a
    // pointer to it must not be kept across a notification.
    access.setUpdateStatus(UpdateStatus());
    access.notify();
    EXPECT_FALSE(shell->topBar()->spinner()->isVisible());
    EXPECT_EQ(shell->statusBar()->icon()->glyph(), icons::info);
    EXPECT_EQ(shell->topBar()->updateButton(), nullptr);

    // The menus: tooltips name the current choice, the current item is checked.
    QToolButton *language = shell->topBar()->languageButton();
    EXPECT_TRUE(language->toolTip().contains(QStringLiteral("Language: English")));
    access.setLanguage(AppLanguage::thai);
    access.setThemePreference(ThemePreference::dark);
    access.notify();
    // Gathers every checked item instead of testing the Thai one, so a language left checked by
    // mistake would also fail the comparison.
    QStringList checked;
    for (QAction *action : language->menu()->actions()) {
        if (action->isChecked()) {
            checked << action->text();
        }
    }
    EXPECT_EQ(checked, QStringList{QStringLiteral("ไทย")});
    EXPECT_TRUE(shell->topBar()->appearanceButton()->toolTip().contains(QStringLiteral("Dark")));
    // The theme items show their icons, so the current one shows its check
    // mark at the right of its name.
    QStringList themes;
    for (QAction *action : shell->topBar()->appearanceButton()->menu()->actions()) {
        // The star stands for isChecked(), while the tab and check mark belong to the action's own
        // text. "Dark\t✓*" therefore proves both ways of marking the current theme, and the two
        // plain names prove that the others carry neither.
        themes << action->text() + (action->isChecked() ? QStringLiteral("*") : QString());
        EXPECT_FALSE(action->icon().isNull());
    }
    EXPECT_EQ(themes, (QStringList{QStringLiteral("System"), QStringLiteral("Light"),
                                   QStringLiteral("Dark\t\u2713*")}));
}

// The update button follows the window's language when it changes, with the
// version kept in the label and the blocked tooltip naming the button as the
// page does.
TEST_F(ManagerShellTest, UpdateControlFollowsTheLanguage) {
    AppControllerTestAccess access = fixture.access();
    access.setUpdateStatus(UpdateStatus(UpdatePhase::ready, QStringLiteral("https://feed"), QStringLiteral("2.0.0"),
                                        QStringLiteral("Ready to install")));
    auto shell = makeShell();
    shell->resize(1320, 800);
    shell->show();
    test::pumpEvents();
    ASSERT_NE(shell->topBar()->updateButton(), nullptr);
    EXPECT_EQ(shell->topBar()->updateButton()->text(), QStringLiteral("Install 2.0.0"));
    // The window starts in English, so the last row is a return trip: the label must come back
    // after two other languages. The Thai and Chinese rows include the quotation marks that
    // surround the button's name in the tooltip.
    const struct {
        AppLanguage language;
        QString label;
        QString button;
    } cases[] = {
        {AppLanguage::thai, QStringLiteral("ติดตั้ง 2.0.0"), QStringLiteral("“รีสตาร์ทและอัปเดต”")},
        {AppLanguage::chinese, QStringLiteral("安装 2.0.0"), QStringLiteral("“重启并更新”")},
        {AppLanguage::english, QStringLiteral("Install 2.0.0"), QStringLiteral("Restart & Update")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        setLocalizationScope(shell.get(), c.language);
        // Changing the scope is followed by a LanguageChange sent by hand to the top bar.
        // sendEvent() delivers it before returning, so the label can be read without pumping
        // events.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(shell->topBar(), &change);
        ASSERT_NE(shell->topBar()->updateButton(), nullptr);
        EXPECT_EQ(shell->topBar()->updateButton()->text(), c.label);
        // Asks for the blocked look directly, since the fixture's controller offers the update
        // unblocked. The top bar is passed as the widget whose language the tooltip follows.
        const std::optional<UpdateControlLook> look = updateControlLook(
            shell->topBar(), UpdateStatus(UpdatePhase::ready, QStringLiteral("https://feed"), QStringLiteral("2.0.0"),
                                          QStringLiteral("Ready to install")),
            true, true);
        ASSERT_TRUE(look);
        EXPECT_TRUE(look->tooltip.contains(c.button)) << look->tooltip.toStdString();
    }
}

// Tests the rule behind the button without building a shell; with a null widget the texts come out
// in English. The version is trimmed, so " 2.0.0 " gives "Update 2.0.0", and a blank one counts as
// none. A wide bar has the message as tooltip and a narrow one the label, but a blocked install
// shows the reason at both widths.
TEST_F(ManagerShellTest, UpdateControlTable) {
    const QString blocked = QStringLiteral(
        "AI is active on at least one tunnel. Restart & Update will be available when AI activity becomes idle.");
    const auto status = [](UpdatePhase phase, std::optional<QString> version) {
        return UpdateStatus(phase, QStringLiteral("https://feed"), std::move(version), QStringLiteral("the message"));
    };
    using Action = UpdateControlLook::Action;
    // A blocked install keeps Action::apply and is only disabled, whereas downloading and applying
    // have no action at all.
    const struct {
        UpdatePhase phase;
        std::optional<QString> version;
        bool blocked;
        bool wide;
        QString label;
        Action action;
        bool enabled;
        QString tooltip;
    } cases[] = {
        {UpdatePhase::available, QStringLiteral(" 2.0.0 "), false, true, QStringLiteral("Update 2.0.0"), Action::download, true, QStringLiteral("the message")},
        {UpdatePhase::available, std::nullopt, false, false, QStringLiteral("Update"), Action::download, true, QStringLiteral("Update")},
        {UpdatePhase::downloading, QStringLiteral("2.0.0"), false, true, QStringLiteral("Downloading update…"), Action::none, false, QStringLiteral("the message")},
        {UpdatePhase::ready, QStringLiteral("2.0.0"), false, true, QStringLiteral("Install 2.0.0"), Action::apply, true, QStringLiteral("the message")},
        {UpdatePhase::ready, QStringLiteral("  "), false, false, QStringLiteral("Install update"), Action::apply, true, QStringLiteral("Install update")},
        {UpdatePhase::ready, QStringLiteral("2.0.0"), true, true, QStringLiteral("Install 2.0.0"), Action::apply, false, blocked},
        {UpdatePhase::ready, QStringLiteral("2.0.0"), true, false, QStringLiteral("Install 2.0.0"), Action::apply, false, blocked},
        {UpdatePhase::applying, std::nullopt, false, false, QStringLiteral("Updating…"), Action::none, false, QStringLiteral("Updating…")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        const std::optional<UpdateControlLook> look = updateControlLook(nullptr, status(c.phase, c.version), c.blocked, c.wide);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->label, c.label);
        EXPECT_EQ(look->action, c.action);
        EXPECT_EQ(look->enabled, c.enabled);
        EXPECT_EQ(look->tooltip, c.tooltip);
    }
    // These phases give no control even though a version is passed, so the phase alone decides
    // whether the button exists.
    for (const UpdatePhase phase : {UpdatePhase::disabled, UpdatePhase::idle, UpdatePhase::checking,
                                    UpdatePhase::upToDate, UpdatePhase::error}) {
        EXPECT_FALSE(updateControlLook(nullptr, status(phase, QStringLiteral("2.0.0")), false, true));
    }
}

TEST_F(ManagerShellTest, TokenCounterCountsToANewTotalOverHalfASecond) {
    setMotionEnabled(true);
    // Time moves only when the test advances this clock, so the count can be stopped and read part
    // of the way through.
    auto clock = std::make_shared<ManualClock>();
    LiveTokenCounter counter(clock);
    EXPECT_EQ(counter.shownText(), QStringLiteral("≈0"));
    counter.setTokens(1000);
    // The first value is shown at once.
    EXPECT_EQ(counter.shownTokens(), 1000);
    EXPECT_FALSE(counter.isAnimating());

    counter.setTokens(2000);
    // The new total is only a target at first; the shown value stays until the clock moves.
    EXPECT_EQ(counter.shownTokens(), 1000);
    test::advanceAndPump(*clock, 250ms, 16ms);
    // Ease-out cubic at about half time: 87.5 % of the way.
    const std::int64_t halfway = counter.shownTokens();
    // The clock advances in 16 ms steps, so the last frame may lie a little off 250 ms; the bounds
    // allow 10 ms either way. Ease-out cubic is 1 - (1 - t)³: at t = 0.48 it gives about 0.859, so
    // 1859, and at 0.52 about 0.889, so 1889.
    EXPECT_GE(halfway, LiveTokenCounter::interpolate(1000, 2000, 240.0 / 500));
    EXPECT_LE(halfway, LiveTokenCounter::interpolate(1000, 2000, 260.0 / 500));
    // Rules out a linear count, which would stand near 1500 by now.
    EXPECT_GT(halfway, 1800);
    // Brings the total to 550 ms, past the 500 ms the count takes.
    test::advanceAndPump(*clock, 300ms, 16ms);
    EXPECT_EQ(counter.shownTokens(), 2000);
    EXPECT_EQ(counter.shownText(), QStringLiteral("≈2.000K"));
    EXPECT_FALSE(counter.isAnimating());

    // A new total mid-way counts on from the value shown.
    counter.setTokens(0);
    test::advanceAndPump(*clock, 100ms, 16ms);
    // About 100 ms into the fall from 2000 to 0 the curve has covered roughly 49 %, leaving a
    // value a little above 1000.
    const std::int64_t shown = counter.shownTokens();
    counter.setTokens(500);
    test::advanceAndPump(*clock, 16ms, 16ms);
    // One frame towards 500 moves the value by only about 50. Starting over from 2000, or jumping
    // to 0 or 500, would miss by far more than 200.
    EXPECT_LT(std::abs(counter.shownTokens() - shown), 200);
    test::advanceAndPump(*clock, 600ms, 16ms);
    EXPECT_EQ(counter.shownTokens(), 500);

    EXPECT_EQ(LiveTokenCounter::interpolate(0, 1000, 0.0), 0);
    // 1 - 0.5³ is 0.875, hence 875 of 1000.
    EXPECT_EQ(LiveTokenCounter::interpolate(0, 1000, 0.5), 875);
    EXPECT_EQ(LiveTokenCounter::interpolate(0, 3, 0.1), 1); // 0.813 rounds to 1
    EXPECT_EQ(LiveTokenCounter::interpolate(0, 1000, 1.0), 1000);

    // Without motion the total is shown at once.
    setMotionEnabled(false);
    // The counter was created with motion on, so the switch has to be looked up when a total is
    // set, not remembered from construction.
    counter.setTokens(42);
    EXPECT_EQ(counter.shownTokens(), 42);
}

// The label is the first dotted number in the text, cut to four parts: "11.0.22631.3007.12"
// becomes "11.0.22631.3007", and the later "26100.1742" in the first row is ignored. A lone number
// such as the 12 in "Version 12 (bookworm)" does not qualify, so the whole text stays, only
// trimmed.
TEST_F(ManagerShellTest, OsVersionLabel) {
    const struct {
        QString text;
        QString label;
    } cases[] = {
        {QStringLiteral("10.0.26100 Build 26100.1742 Pro"), QStringLiteral("10.0.26100")},
        {QStringLiteral("  Microsoft Windows 11.0.22631.3007.12 "), QStringLiteral("11.0.22631.3007")},
        {QStringLiteral("  rolling release  "), QStringLiteral("rolling release")},
        {QStringLiteral("Version 12 (bookworm)"), QStringLiteral("Version 12 (bookworm)")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(osVersionLabel(c.text), c.label) << c.text.toStdString();
    }
    // Holds only when the tests run on Linux.
    EXPECT_TRUE(currentOsName().startsWith(QStringLiteral("Linux")));
}

TEST_F(ManagerShellTest, PlatformBadgeShowsItsWholeTextInTheExtendedRail) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(static_cast<int>(language));
        // The shell takes its language from the window it is built in.
        QWidget window;
        setLocalizationScope(&window, language);
        // The window owns this shell and deletes it at the end of each pass, which is why it is a
        // bare pointer and makeShell() is not used.
        auto *shell = new ManagerShell(
            fixture.controller.get(),
            [](ShellSection section, AppController *, QWidget *parent) -> QWidget * {
                return new SectionPage(section, parent);
            },
            [](QWidget *, AppController *) -> QCoro::Task<void> { co_return; }, &window);
        window.resize(1320, 800);
        // The window has no layout, so resizing it leaves the child's size alone.
        shell->resize(window.size());
        window.show();
        test::pumpEvents();
        PlatformBadge *badge = shell->navigation()->platformBadge();
        ASSERT_NE(badge, nullptr);
        ASSERT_TRUE(badge->isVisible());
        // Every word is there, none cut with an ellipsis.
        EXPECT_EQ(badge->lines().join(QLatin1Char(' ')), platformBadgeText(badge));
        // The badge's rectangle is moved into the rail's coordinates so that the check covers its
        // position as well as its width.
        const QRect inRail(badge->mapTo(shell->navigation(), QPoint(0, 0)), badge->size());
        EXPECT_TRUE(shell->navigation()->rect().contains(inRail)) << inRail.width();
        // The layout must neither squeeze nor stretch the badge, since its lines are broken to
        // suit its own size.
        EXPECT_EQ(badge->size(), badge->sizeHint());
    }
}

TEST_F(ManagerShellTest, PlatformBadgeLinesBreakAtBlanks) {
    const QFont font = AppTheme::font(TextStyle::label);
    // Widths are measured in the label font instead of written as pixels, so the cases hold for
    // whatever font the machine supplies.
    const int word = textAdvance(font, QStringLiteral("Cross-platform ·"));
    // In the third row the width has room for "Cross-platform · Linux", so filling lines greedily
    // would strand "Debian" on the second. The break after the dot is preferred because the
    // system's name then stays together.
    const struct {
        QString text;
        int width;
        QStringList lines;
    } cases[] = {
        {QStringLiteral("Cross-platform · Linux"), 1000, {QStringLiteral("Cross-platform · Linux")}},
        {QStringLiteral("Cross-platform · Linux Debian 12"), word + 2,
         {QStringLiteral("Cross-platform ·"), QStringLiteral("Linux Debian 12")}},
        // The system's name stays whole on its own line when it fits one.
        {QStringLiteral("Cross-platform · Linux Debian"), textAdvance(font, QStringLiteral("Cross-platform · Linux")),
         {QStringLiteral("Cross-platform ·"), QStringLiteral("Linux Debian")}},
        // Else at blanks; runs of blanks make no empty lines.
        {QStringLiteral("Cross-platform   Linux   Debian 12"),
         std::max(textAdvance(font, QStringLiteral("Cross-platform")), textAdvance(font, QStringLiteral("Linux Debian 12"))),
         {QStringLiteral("Cross-platform"), QStringLiteral("Linux Debian 12")}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PlatformBadge::breakLines(font, c.text, c.width), c.lines) << c.text.toStdString();
    }
    // A word wider than the line is cut, never spilt over the edge.
    const QStringList narrow = PlatformBadge::breakLines(font, QStringLiteral("Cross-platform · Linux"), 40);
    // Stops here on an empty list, since first() below needs at least one line.
    ASSERT_FALSE(narrow.isEmpty());
    for (const QString &line : narrow) {
        // One pixel more than the 40 asked for is tolerated.
        EXPECT_LE(textAdvance(font, line), 41) << line.toStdString();
    }
    // The first word alone is wider than 40 pixels, so the first line must end with the ellipsis
    // character, U+2026.
    EXPECT_TRUE(narrow.first().endsWith(QChar(0x2026)));
}

TEST_F(ManagerShellTest, NoPageIsBuiltUntilTheShellIsFirstShown) {
    auto shell = makeShell();
    EXPECT_EQ(shell->page(), nullptr);
    // A section chosen while hidden (a tray menu entry) builds nothing yet.
    shell->select(ShellSection::projects);
    EXPECT_EQ(shell->page(), nullptr);
    EXPECT_EQ(pagesMade, 0);

    // The first show builds the selected section's page before the frame.
    shell->show();
    // Read straight after show() with no events pumped, so the page has to be built within the
    // call.
    ASSERT_NE(shell->page(), nullptr);
    EXPECT_EQ(static_cast<SectionPage *>(shell->page())->section(), ShellSection::projects);
    EXPECT_TRUE(shell->page()->isVisible());
    EXPECT_EQ(pagesMade, 1);

    // Hidden and shown again (the tray): the same page, nothing rebuilt.
    QWidget *page = shell->page();
    shell->hide();
    shell->show();
    EXPECT_EQ(shell->page(), page);
    EXPECT_EQ(pagesMade, 1);

    // Another section while hidden: the old page goes at once, the new one
    // comes with the next show.
    shell->hide();
    // Watches the page so that its destruction shows, as nothing replaces it until the next show.
    QPointer<QWidget> old = shell->page();
    shell->select(ShellSection::setup);
    EXPECT_TRUE(old.isNull());
    EXPECT_EQ(pagesMade, 1);
    shell->show();
    EXPECT_EQ(static_cast<SectionPage *>(shell->page())->section(), ShellSection::setup);
    EXPECT_EQ(pagesMade, 2);
}

TEST_F(ManagerShellTest, StartupToolCheckOpensTheDialogOnceAfterTheFirstFrame) {
    // No tool is on PATH: the check reports them missing.
    auto shell = makeShell();
    // Gives a check that started too early the time to show itself.
    test::pumpEvents(50ms);
    EXPECT_FALSE(shell->preflightStarted()) << "nothing before the first frame";
    shell->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell.get()));
    // Answered once the dialog is up, not before.
    ASSERT_TRUE(test::waitUntil([&] { return shell->preflightAnswered(); }));
    // The count is read only after the answer has arrived, so a dialog opened by the check is
    // already included.
    EXPECT_EQ(dialogsOpened, 1);
    EXPECT_TRUE(fixture.controller->preflightDone());
    // Paints further frames, because the check is tied to the first one and must not start again
    // with later ones.
    for (int i = 0; i < 3; ++i) {
        shell->repaint();
        test::pumpEvents(20ms);
    }
    EXPECT_EQ(dialogsOpened, 1);

    // A second shell of the same run: the controller answers false now.
    auto again = makeShell();
    again->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(again.get()));
    ASSERT_TRUE(test::waitUntil([&] { return again->preflightAnswered(); }));
    // That no dialog opens cannot be waited for, so a late one gets 100 ms to appear before the
    // count is read.
    test::pumpEvents(100ms);
    EXPECT_EQ(dialogsOpened, 1);
}

TEST_F(ManagerShellTest, StartupToolCheckOpensNoDialogForAShellThatIsGone) {
    auto shell = makeShell();
    shell->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(shell.get()));
    // The check has begun; its scan runs the tools on PATH, and the shell
    // goes meanwhile.
    ASSERT_TRUE(test::waitUntil([&] { return fixture.controller->preflightDone(); }));
    // Makes sure the scan is still running. preflightDone() is set when the check begins, not when
    // it ends, so it can be true while there is no status yet; with the scan already over, the
    // test would prove nothing.
    ASSERT_FALSE(fixture.controller->environmentStatus());
    shell.reset();
    // The scan belongs to the controller and finishes without the shell. Its result marks the
    // moment at which a dialog would have opened.
    ASSERT_TRUE(test::waitUntil([&] { return fixture.controller->environmentStatus().has_value(); }));
    test::pumpEvents(100ms);
    EXPECT_EQ(dialogsOpened, 0);
}

} // namespace
} // namespace vendrel

namespace vendrel {

TEST_F(ManagerShellTest, ANotificationThatChangesNothingShownRepaintsNothingOnAnyPage) {
    // Projects, their tunnels and a token history, as after a refresh.
    ManagerSnapshotData data;
    data.projects = {test::makeProject(QStringLiteral("alpha"), QStringLiteral("alpha-mcp")),
                     test::makeProject(QStringLiteral("beta"), QStringLiteral("beta-mcp"))};
    // The names match the second argument given to each project above, so every project has its
    // tunnel profile.
    for (const char *name : {"alpha-mcp", "beta-mcp"}) {
        TunnelProfileData profile;
        profile.name = QString::fromLatin1(name);
        profile.path = QStringLiteral("/profiles/") + profile.name + QStringLiteral(".yaml");
        profile.state = TunnelProfileState::ready;
        profile.lastMessage = QStringLiteral("Healthy");
        data.profiles.append(TunnelProfile(profile));
    }
    data.totalEstimatedTokens = 12345;
    fixture.access().setSnapshot(ManagerSnapshot(data));
    // Built from the controller alone, so the shell uses its default pages and not SectionPage;
    // page() must not be cast to it here.
    ManagerShell shell(fixture.controller.get());
    setLocalizationScope(&shell, AppLanguage::english);
    shell.resize(1320, 820);
    shell.show();
    for (const ShellSection section : {ShellSection::overview, ShellSection::projects, ShellSection::profiles,
                                       ShellSection::activity, ShellSection::setup}) {
        SCOPED_TRACE(shellSectionInfo(section).name.toStdString());
        shell.select(section);
        // Twenty rounds of 20 ms let the new page finish its first paints and any work it put off,
        // which would otherwise count as repaints below.
        for (int i = 0; i < 20; ++i) {
            fixture.access().notify();
            test::pumpEvents(20ms);
        }
        // At rest the controller keeps telling the window about refreshes
        // that found what it already shows.
        test::PaintCount paints;
        // The count is created after the page has settled and anew for each section, so only
        // paints from these five notifications are in it.
        for (int i = 0; i < 5; ++i) {
            fixture.access().notify();
            test::pumpEvents(50ms);
        }
        // On failure the message lists what was painted, which leads to the widget that updates
        // without need.
        EXPECT_TRUE(paints.painted.isEmpty()) << paints.painted.join(QStringLiteral(", ")).toStdString();
    }
}

} // namespace vendrel
