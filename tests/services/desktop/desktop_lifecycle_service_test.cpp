/*
 * Drives the desktop lifecycle service through start-up, closing, tray choices and exit, against
 * recording doubles of the window, the tray and the notification backend. A test sets any failure
 * flags or callbacks it needs, calls initialize(), then plays the user or the tray through the
 * doubles. What the service did is read back from ordered call lists, counters and the visibility
 * reports. Work that finishes on the event loop needs pumpEvents() or waitUntil() before it is
 * checked, while tray retries move only when a test advances the manual clock.
 */
#include "services/desktop/desktop_lifecycle_service.h"

#include "core/async_event.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;

namespace {

// Member order matters here: desktop is built from the window, tray, notifier and clock, so these
// are declared before it and outlive it. The notification service gets a manual clock of its own,
// so advancing the fixture's clock moves only what the lifecycle service waits for.
class DesktopLifecycleServiceTest : public ::testing::Test {
protected:
    DesktopLifecycleServiceTest()
        : notifier(std::make_shared<RecordingNotificationBackend>()),
          desktop(window, tray, std::make_unique<NotificationService>(notifier, std::make_shared<ManualClock>()),
                  QStringLiteral("/assets/app_icon.png"), [this] { quits.push_back(QStringLiteral("quit")); },
                  clock) {
        // Set before initialize() runs, so the report made during start-up is recorded too; tests
        // that look at later reports clear the list first.
        desktop.onVisibilityChanged = [this](bool visible) { reports.push_back(visible); };
    }

    void initialize(bool startHidden) {
        runTask(desktop.initialize(startHidden));
        pumpEvents();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RecordingDesktopWindow window;
    RecordingSystemTray tray;
    std::shared_ptr<RecordingNotificationBackend> notifier;
    QStringList quits;
    DesktopLifecycleService desktop;
    std::vector<bool> reports;
};

// A coroutine of its own: a lambda's captures would not outlive the lambda.
QCoro::Task<void> exitThenMark(DesktopLifecycleService &desktop, bool &done) {
    // Both parameters are references held across this suspension, so the caller's service and flag
    // must live until the task ends.
    co_await desktop.exitApplication();
    done = true;
}

} // namespace

TEST_F(DesktopLifecycleServiceTest, InitialisationShowsOrHidesThenSetsUpTrayAndNotifier) {
    initialize(false);
    EXPECT_EQ(window.calls, (QStringList{"prepare", "guard on", "show", "focus"}));
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(tray.iconPath, "/assets/app_icon.png");
    EXPECT_EQ(tray.toolTip, "Vendrel");
    EXPECT_EQ(tray.menuBuilds, 1);
    // The notifier is waited for separately: initialize() returning does not promise that its
    // set-up has already run.
    EXPECT_TRUE(waitUntil([&] { return notifier->initializations == 1; }));

    std::vector<std::pair<QString, QString>> menu;
    for (const TrayMenuItem &item : tray.items) {
        menu.emplace_back(item.key, item.label);
    }
    // Separators appear as items with an empty key and an empty label, so the order and grouping
    // of the whole menu are checked in one comparison.
    const std::vector<std::pair<QString, QString>> expected = {
        {"show_window", "Open Vendrel"}, {"hide_window", "Hide to tray"},    {"", ""},
        {"start_all", "Start all projects"}, {"stop_all", "Stop all projects"}, {"", ""},
        {"exit_app", "Exit application"},
    };
    EXPECT_EQ(menu, expected);
    // Both process flags start out false, so these two items stay disabled until
    // updateProcessActionAvailability() says otherwise.
    EXPECT_FALSE(tray.enabled("start_all"));
    EXPECT_FALSE(tray.enabled("stop_all"));
    EXPECT_TRUE(tray.enabled("exit_app"));
}

TEST_F(DesktopLifecycleServiceTest, StartingHiddenReportsHiddenAndATrayFailureStillSetsUpTheNotifier) {
    tray.failIcon = true;
    notifier->failInitialize = true;
    initialize(true);
    // With no tray to come back from, the hidden start shows the window minimised.
    EXPECT_EQ(window.calls, (QStringList{"prepare", "guard on", "hide", "minimize"}));
    // Hiding and then minimising are two window calls but give a single hidden report.
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(tray.menuBuilds, 0);
    EXPECT_TRUE(waitUntil([&] { return notifier->initializations == 1; }));
    // Without a tray the flags are still kept.
    runTask(desktop.updateProcessActionAvailability(true, false));
    EXPECT_TRUE(desktop.canStartAll());
}

TEST_F(DesktopLifecycleServiceTest, CloseHidesMinimiseReportsHiddenRestoreAndFocusReportVisible) {
    initialize(false);
    reports.clear();
    window.userCloses();
    pumpEvents();
    EXPECT_FALSE(window.visible);
    EXPECT_FALSE(window.closed);
    window.userMinimizes();
    window.userRestores();
    window.userFocuses();
    // One report per event, in order: close and minimise give false, restore and focus give true.
    // Equal reports in a row are not merged.
    EXPECT_EQ(reports, (std::vector<bool>{false, false, true, true}));
}

TEST_F(DesktopLifecycleServiceTest, OpenRestoresAMinimisedWindowAndTrayItemsRunTheirActions) {
    int startAll = 0;
    int stopAll = 0;
    desktop.onStartAll = [&]() -> QCoro::Task<void> {
        ++startAll;
        co_return;
    };
    // With no co_await or co_return in its body, this lambda is an ordinary function, not a
    // coroutine: it throws during the call itself, before any task exists. The service therefore
    // has to catch around the call as well as around the await.
    desktop.onStopAll = [&]() -> QCoro::Task<void> {
        ++stopAll;
        throw std::runtime_error("a failure of the command is logged, not raised");
    };
    initialize(false);
    window.userMinimizes();
    window.calls.clear();
    reports.clear();
    tray.choose("show_window");
    pumpEvents();
    // A minimised window needs the extra restore between show and focus; the merely hidden one
    // further down gets only show and focus.
    EXPECT_EQ(window.calls, (QStringList{"show", "restore", "focus"}));
    EXPECT_EQ(reports, std::vector<bool>{true});
    tray.choose("hide_window");
    pumpEvents();
    EXPECT_FALSE(window.visible);
    tray.choose("start_all");
    tray.choose("stop_all");
    // An unknown key must be ignored, which leaves both counters at 1.
    tray.choose("no_such_item");
    pumpEvents();
    EXPECT_EQ(startAll, 1);
    EXPECT_EQ(stopAll, 1);
    // A click on the icon opens the window; the menu is the context
    // button's.
    ASSERT_FALSE(window.visible);
    window.calls.clear();
    tray.press();
    pumpEvents();
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(window.calls, (QStringList{"show", "focus"}));
    EXPECT_EQ(tray.popUps, 0);
    desktop.onTrayIconRightMouseDown();
    EXPECT_EQ(tray.popUps, 1);

    // The tooltip names the program and, below it, the projects' state.
    desktop.setStatusSummary(QStringLiteral("1 of 2 projects running"));
    EXPECT_EQ(tray.toolTip, QStringLiteral("Vendrel\n1 of 2 projects running"));
    desktop.setStatusSummary(QString());
    EXPECT_EQ(tray.toolTip, QStringLiteral("Vendrel"));
}

TEST_F(DesktopLifecycleServiceTest, TheMenuIsBuiltOnceAndOnlyChangedItemsFollowTheFlags) {
    initialize(false);
    for (int i = 0; i < 100; ++i) {
        runTask(desktop.updateProcessActionAvailability(false, false));
    }
    EXPECT_EQ(tray.menuBuilds, 1);
    EXPECT_EQ(tray.itemChanges, 0);
    runTask(desktop.updateProcessActionAvailability(true, false));
    EXPECT_TRUE(tray.enabled("start_all"));
    EXPECT_FALSE(tray.enabled("stop_all"));
    EXPECT_EQ(tray.itemChanges, 1);
    for (int i = 0; i < 100; ++i) {
        runTask(desktop.updateProcessActionAvailability(true, false));
    }
    runTask(desktop.updateProcessActionAvailability(false, true));
    EXPECT_FALSE(tray.enabled("start_all"));
    EXPECT_TRUE(tray.enabled("stop_all"));
    // The count is per item whose state really changed: the first true/false call changed one, its
    // 100 repeats none, and going from true/false to false/true flips both, so 1 + 2 = 3.
    EXPECT_EQ(tray.itemChanges, 3);
    EXPECT_EQ(tray.menuBuilds, 1);
}

TEST_F(DesktopLifecycleServiceTest, ExitRunsOnceAndShutsDownBeforeTheWindowCloses) {
    QStringList order;
    int exits = 0;
    // Holds the first exit inside onExit until the test sets it, so the state in the middle of a
    // shutdown can be examined.
    AsyncEvent released;
    desktop.onExit = [&]() -> QCoro::Task<void> {
        ++exits;
        order.push_back("shutdown begins");
        co_await released.wait();
        order.push_back("shutdown ends");
    };
    initialize(false);
    tray.choose("exit_app");
    pumpEvents();
    // A second request (the update path) while the first is still running.
    bool secondDone = false;
    auto second = exitThenMark(desktop, secondDone);
    pumpEvents();
    // The second request returns at once instead of waiting for the first, and the tray, the
    // window and the quit callback stay untouched until the shutdown has ended.
    EXPECT_TRUE(secondDone);
    EXPECT_TRUE(desktop.exiting());
    EXPECT_FALSE(tray.removed);
    EXPECT_FALSE(window.closed);
    EXPECT_TRUE(quits.isEmpty());
    // While exiting, a close request no longer hides.
    window.calls.clear();
    window.userCloses();
    pumpEvents();
    EXPECT_TRUE(window.calls.isEmpty());

    released.set();
    EXPECT_TRUE(waitUntil([&] { return !quits.isEmpty(); }));
    EXPECT_EQ(order, (QStringList{"shutdown begins", "shutdown ends"}));
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(tray.removed);
    EXPECT_TRUE(window.closed);
    EXPECT_FALSE(window.listening());
    // The close guard comes off before the close; while it is on, a close request is turned into
    // hiding or minimising.
    EXPECT_EQ(window.calls, (QStringList{"guard off", "close"}));
    runTask(desktop.exitApplication());
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(quits.size(), 1);
}

TEST_F(DesktopLifecycleServiceTest, WithoutATrayTheWindowMinimisesAndALateTrayHostStillGetsTheIcon) {
    using namespace std::chrono_literals;
    tray.failIcon = true;
    initialize(true);
    EXPECT_EQ(tray.iconAttempts, 1);
    EXPECT_TRUE(desktop.retryingTray());
    // The retry is due at exactly one interval: 1 ms short of it the count is still 1, and the
    // last millisecond makes it 2.
    clock->advance(DesktopLifecycleService::kTrayRetryInterval - 1ms);
    EXPECT_EQ(tray.iconAttempts, 1);
    clock->advance(1ms);
    EXPECT_EQ(tray.iconAttempts, 2);
    EXPECT_FALSE(desktop.trayReady());

    // Closing while there is no tray minimises instead of hiding.
    window.userRestores();
    window.calls.clear();
    reports.clear();
    window.userCloses();
    pumpEvents();
    EXPECT_EQ(window.calls, QStringList{"minimize"});
    // A minimised window still counts as visible to the double, although the service reports it as
    // hidden.
    EXPECT_TRUE(window.visible);
    EXPECT_EQ(reports, std::vector<bool>{false});
    runTask(desktop.updateProcessActionAvailability(true, false));

    // The tray host turns up: the next attempt builds the menu with the
    // current flags and the window, minimised only for want of a tray, goes
    // to it.
    tray.failIcon = false;
    window.calls.clear();
    clock->advance(DesktopLifecycleService::kTrayRetryInterval);
    EXPECT_TRUE(desktop.trayReady());
    EXPECT_FALSE(desktop.retryingTray());
    EXPECT_EQ(tray.iconPath, "/assets/app_icon.png");
    EXPECT_EQ(tray.toolTip, "Vendrel");
    EXPECT_EQ(tray.menuBuilds, 1);
    // The flag was set while there was no menu, so this shows that a late menu is built from the
    // kept flags rather than from the defaults.
    EXPECT_TRUE(tray.enabled("start_all"));
    EXPECT_EQ(window.calls, QStringList{"hide"});
    const int attempts = tray.iconAttempts;
    clock->advance(std::chrono::minutes(5));
    // Once an attempt succeeds the retrying ends, so five more minutes add none.
    EXPECT_EQ(tray.iconAttempts, attempts);

    // From now on closing hides to the tray as usual.
    tray.choose("show_window");
    pumpEvents();
    window.calls.clear();
    window.userCloses();
    pumpEvents();
    EXPECT_EQ(window.calls, QStringList{"hide"});
    EXPECT_FALSE(window.visible);
}

TEST_F(DesktopLifecycleServiceTest, ALateTrayLeavesAWindowTheUserBroughtBack) {
    tray.failIcon = true;
    initialize(false);
    EXPECT_EQ(window.calls, (QStringList{"prepare", "guard on", "show", "focus"}));
    window.userCloses();
    pumpEvents();
    EXPECT_TRUE(window.minimized);
    // Back from the taskbar before the tray appears: it stays in use.
    window.userRestores();
    tray.failIcon = false;
    window.calls.clear();
    clock->advance(DesktopLifecycleService::kTrayRetryInterval);
    EXPECT_TRUE(desktop.trayReady());
    // The close had minimised the window for want of a tray, but the user's restore cancels that,
    // so the tray's arrival must not hide it.
    EXPECT_TRUE(window.calls.isEmpty());
    EXPECT_TRUE(window.visible);
}

TEST_F(DesktopLifecycleServiceTest, ATrayThatNeverComesIsRetriedUntilTheExit) {
    tray.failIcon = true;
    initialize(false);
    clock->advance(DesktopLifecycleService::kTrayRetryInterval * 3);
    // One attempt at start-up plus one for each of the three intervals passed in a single advance.
    EXPECT_EQ(tray.iconAttempts, 4);
    runTask(desktop.exitApplication());
    clock->advance(DesktopLifecycleService::kTrayRetryInterval);
    EXPECT_FALSE(desktop.retryingTray());
    // No sleeper may be left on the clock after the exit, or a later advance would wake the retry
    // again and raise the count above 4.
    EXPECT_EQ(clock->pendingSleepers(), 0);
    clock->advance(std::chrono::minutes(5));
    EXPECT_EQ(tray.iconAttempts, 4);
}
