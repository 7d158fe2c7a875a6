#include "app/main_window.h"

#include "ui_foundation/folder_picker.h"
#include "services/desktop/desktop_lifecycle_service.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace vendrel;
using namespace vendrel::test;

TEST(MainWindowTest, PreparesSizeTitleAndPositionAroundTheCentralView) {
    auto *view = new QLabel(QStringLiteral("root"));
    MainWindow window(view);
    runTask(window.prepare());
    EXPECT_EQ(window.centralWidget(), view);
    EXPECT_EQ(window.windowTitle(), "Vendrel");
    // The test platform's screen (800 x 600) is smaller than the window:
    // the window and its minimum fit its free area with the frame.
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QSize frame(MainWindow::kFrameAllowanceWidth, MainWindow::kFrameAllowanceHeight);
    EXPECT_EQ(window.size(), MainWindow::sizeWithin(available.size(), frame));
    EXPECT_EQ(window.minimumSize(), QSize(900, 620).boundedTo(window.size()));
    QRect outer(window.pos(), window.size() + frame);
    EXPECT_TRUE(available.contains(outer));
    EXPECT_LE(std::abs(outer.center().x() - available.center().x()), 1);
    EXPECT_LE(std::abs(outer.center().y() - available.center().y()), 1);
}

// The window's size in a screen's free area (logical pixels, as the scale
// factor leaves them) with a frame of 16 x 48: 1320 x 820 where it fits,
// never more than the area, and its minimum (900 x 620) only where it fits.
TEST(MainWindowTest, TheWindowsSizeFitsTheFreeAreaWithItsFrame) {
    const struct {
        QSize available;
        QSize size;
    } cases[] = {
        {{1920, 1040}, {1320, 820}},  // 1080p at 100 %, a panel of 40
        {{1280, 680}, {1264, 632}},   // 1080p at 150 %, 1440p at 200 %
        {{960, 510}, {944, 462}},     // 1080p at 200 %: below the minimum
        {{1366, 728}, {1320, 680}},
        {{900, 620}, {884, 572}},     // the minimum leaves no room for the frame
        {{10, 10}, {1, 1}},
    };
    const QSize frame(MainWindow::kFrameAllowanceWidth, MainWindow::kFrameAllowanceHeight);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.available.width());
        EXPECT_EQ(MainWindow::sizeWithin(c.available, frame), c.size);
    }
}

TEST(MainWindowTest, TheCloseGuardTurnsACloseIntoARequestAndStateChangesAreReported) {
    MainWindow window;
    QStringList heard;
    window.setListener(DesktopWindow::Listener{
        [&] { heard.push_back("close"); },
        [&] { heard.push_back("minimized"); },
        [&] { heard.push_back("restored"); },
        [&] { heard.push_back("focused"); },
    });
    runTask(window.prepare());
    window.setCloseGuard(true);
    window.showWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    heard.clear();

    window.close();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(heard, QStringList{"close"});

    window.setWindowState(Qt::WindowMinimized);
    EXPECT_TRUE(waitUntil([&] { return heard.contains("minimized"); }));
    EXPECT_TRUE(window.isMinimized());
    window.restore();
    EXPECT_TRUE(waitUntil([&] { return heard.contains("restored"); }));
    EXPECT_FALSE(window.isMinimized());

    window.setCloseGuard(false);
    window.closeWindow();
    EXPECT_FALSE(window.isVisible());
}

// Without a tray the real window never goes out of reach: a background start
// and a close leave it minimised on the taskbar, and a tray that turns up
// later takes it.
TEST(MainWindowTest, WithoutATrayTheWindowStaysOnTheTaskbarUntilATrayTakesIt) {
    MainWindow window;
    RecordingSystemTray tray;
    tray.failIcon = true;
    auto clock = std::make_shared<ManualClock>();
    DesktopLifecycleService desktop(window, tray,
                                    std::make_unique<NotificationService>(
                                        std::make_shared<RecordingNotificationBackend>(), clock),
                                    QStringLiteral("/assets/app_icon.png"), [] {}, clock);
    runTask(desktop.initialize(true));
    pumpEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMinimized());

    window.restore();
    ASSERT_TRUE(waitUntil([&] { return !window.isMinimized(); }));
    window.close();
    pumpEvents();
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(window.isMinimized());

    tray.failIcon = false;
    clock->advance(DesktopLifecycleService::kTrayRetryInterval);
    pumpEvents();
    EXPECT_TRUE(desktop.trayReady());
    EXPECT_FALSE(window.isVisible());
    runTask(desktop.exitApplication());
}

TEST(FolderPickerTest, AnInjectedPickerAnswersInsteadOfTheDialog) {
    int asked = 0;
    FolderPicker previous = setFolderPicker([&](QWidget *) -> QCoro::Task<std::optional<QString>> {
        ++asked;
        co_return std::nullopt;
    });
    EXPECT_EQ(runTask(pickFolder(nullptr)), std::nullopt);
    setFolderPicker([](QWidget *) -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/work/p"); });
    EXPECT_EQ(runTask(pickFolder(nullptr)), std::optional<QString>(QStringLiteral("/work/p")));
    setFolderPicker(std::move(previous));
    EXPECT_EQ(asked, 1);
}

TEST(MainWindowTest, AFactoryMakesTheRootViewOnceWhenTheWindowIsFirstShownOrRestored) {
    for (const bool minimized : {false, true}) {
        SCOPED_TRACE(minimized ? "shown minimised" : "shown");
        MainWindow window;
        int made = 0;
        window.setCentralViewFactory([&made]() -> QWidget * {
            ++made;
            return new QLabel(QStringLiteral("root"));
        });
        runTask(window.prepare());
        window.hideWindow();
        EXPECT_EQ(made, 0) << "nothing is made while hidden";
        if (minimized) {
            window.minimize();
            // Made at the latest when it is back from the taskbar.
            window.restore();
        } else {
            window.showWindow();
        }
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        EXPECT_EQ(made, 1);
        EXPECT_FALSE(window.centralViewPending());
        auto *root = qobject_cast<QLabel *>(window.centralWidget());
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(root->isVisible());
        window.hideWindow();
        window.showWindow();
        EXPECT_EQ(made, 1);
        EXPECT_EQ(window.centralWidget(), root);
    }
}
