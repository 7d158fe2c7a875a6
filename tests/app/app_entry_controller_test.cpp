// The entry routine with the real controller over the real services and the
// fake peers: start-up, the window with the root view, the tray following
// the controller, and the exit in its order.

#include "app/app_entry_controller.h"

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "platform/memory_secure_store.h"
#include "services/settings/project_store.h"
#include "support/app_controller_fixture.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

TEST(AppEntryControllerTest, StartsShowsFollowsAndExitsInOrder) {
    test::TemporaryAppData appData;
    test::ScopedEnvironment path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    // A managed project that is not running: the tray may start it.
    {
        ProjectStore store(AppPaths::current());
        test::runTask(store.save({test::makeProject(QStringLiteral("p1"), QStringLiteral("entry-e2e"))}));
    }

    QStringList journal;
    auto *tray = new test::RecordingSystemTray();
    auto backend = std::make_shared<test::RecordingNotificationBackend>();
    AppEntryController *built = nullptr;
    EntryRoutine *running = nullptr;

    QTemporaryDir instanceFolder;
    EntryOptions options;
    options.lock.folder = instanceFolder.path();
    options.makeController = [&](DesktopLifecycleService &desktop) {
        journal.push_back(QStringLiteral("controller built"));
        AppControllerOptions controllerOptions;
        controllerOptions.secureStore = std::make_shared<MemorySecureStore>();
        controllerOptions.platformApiBaseUrl = QString(); // nothing is sent anywhere
        controllerOptions.localeName = [] { return QStringLiteral("en_US"); };
        auto controller = std::make_unique<AppEntryController>(desktop, std::move(controllerOptions));
        built = controller.get();
        return controller;
    };
    options.makeNotifications = [&] { return std::make_unique<NotificationService>(backend, Clock::system()); };
    options.makeTray = [&] { return std::unique_ptr<SystemTray>(tray); };
    options.iconPath = QStringLiteral("/assets/app_icon.png");
    options.windowBuilt = [&](MainWindow &, bool hidden) {
        journal.push_back(hidden ? QStringLiteral("window built hidden") : QStringLiteral("window built"));
    };
    options.quit = [&] {
        // By the time the event loop is told to end, the controller is shut
        // down and the lock is released.
        journal.push_back(QStringLiteral("quit"));
        EXPECT_FALSE(built->controller().isActive());
        EXPECT_EQ(running->lock(), nullptr);
    };

    EntryRoutine entry(std::move(options));
    running = &entry;
    ASSERT_TRUE(test::runTask(entry.acquireLock()));
    test::runTask(entry.start({}));
    journal.push_back(QStringLiteral("started"));
    ASSERT_NE(built, nullptr);
    AppController &controller = built->controller();
    EXPECT_TRUE(controller.isActive());

    // The window shows the root view over this controller.
    MainWindow &window = *entry.window();
    EXPECT_TRUE(window.isVisible());
    auto *root = qobject_cast<VendrelApp *>(window.centralWidget());
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->shell(), nullptr);
    EXPECT_EQ(root->language(), controller.language());
    EXPECT_TRUE(controller.windowVisible());

    // The first refresh goes through the fake tunnel-client; the tray then
    // offers to start the stopped project.
    ASSERT_TRUE(test::waitUntil([&] { return controller.snapshot().has_value() && tray->enabled("start_all"); },
                                20000ms))
        << controller.statusMessage().toStdString();
    EXPECT_FALSE(tray->enabled("stop_all"));
    EXPECT_EQ(tray->menuBuilds, 1);

    // Hiding to the tray slows the refresh down.
    tray->choose(QStringLiteral("hide_window"));
    EXPECT_TRUE(test::waitUntil([&] { return !window.isVisible(); }));
    EXPECT_FALSE(controller.windowVisible());
    EXPECT_EQ(controller.refreshPeriod(), std::optional<std::chrono::milliseconds>(AppController::kHiddenRefreshPeriod));

    // Exit from the tray, twice: one shut-down, then the lock is free.
    tray->choose(QStringLiteral("exit_app"));
    tray->choose(QStringLiteral("exit_app"));
    ASSERT_TRUE(test::waitUntil([&] { return journal.contains(QStringLiteral("quit")); }, 20000ms));
    EXPECT_EQ(journal, (QStringList{"controller built", "window built", "started", "quit"}));
    EXPECT_EQ(entry.lock(), nullptr);
    EXPECT_TRUE(tray->removed);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(controller.refreshPeriod(), std::nullopt);

    // A launch after that becomes the first instance.
    EntryOptions later;
    later.lock.folder = instanceFolder.path();
    EntryRoutine next(std::move(later));
    EXPECT_TRUE(test::runTask(next.acquireLock()));
}

} // namespace
} // namespace vendrel
