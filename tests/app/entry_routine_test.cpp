/*
 * Takes EntryRoutine through a hidden start, a second launch, the first frame, the exit and a
 * refused lock. optionsFor supplies a fake controller, notifications and tray; the controller and
 * the quit callback write to a Journal, whose events the tests compare with the expected order.
 * The launches share one instance folder, so two routines in this process compete for one lock
 * just as two launches would. Each test calls acquireLock first and start only after it has
 * succeeded.
 */
#include "app/entry_routine.h"

#include "app/main_window.h"
#include "core/async_event.h"
#include "support/clock_driving.h"
#include "support/recording_desktop.h"
#include "support/test_support.h"

#include "platform/instance_lock_file.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;

namespace {

// What one launch did. The controller and the callbacks hold it by reference, so a test declares
// it before the EntryRoutine that uses it and it is destroyed after that routine.
struct Journal {
    QStringList events;
    // The values given to setWindowVisible, kept out of events so that the lists of expected
    // events need not name them.
    std::vector<bool> visibility;
    int controllersBuilt = 0;
    // Not owned. When set, shutdown() waits for it, which lets a test look at the state halfway
    // through an exit; when null, the shutdown runs straight through.
    AsyncEvent *holdShutdown = nullptr;
};

class RecordingController final : public EntryController {
public:
    explicit RecordingController(Journal &journal) : _journal(journal) {}
    QCoro::Task<void> initialize() override {
        _journal.events.push_back("controller initialize");
        co_return;
    }
    QCoro::Task<void> shutdown() override {
        _journal.events.push_back("shutdown begins");
        if (_journal.holdShutdown != nullptr) {
            co_await _journal.holdShutdown->wait();
        }
        _journal.events.push_back("shutdown ends");
    }
    void setWindowVisible(bool visible) override { _journal.visibility.push_back(visible); }
    QWidget *createRootView() override {
        // Noted at each call, so a test can tell when the view is made and that it is made once.
        _journal.events.push_back("root view");
        return new QLabel(QStringLiteral("root"));
    }

private:
    Journal &_journal;
};

// The instance folder of this test program's launches: each test's
// instances end with the test, and with them their lock.
QString instanceFolder() {
    // Static, so the folder is made at the first call and stays until the program ends, and two
    // launches in a test meet at the same lock.
    static QTemporaryDir folder;
    return folder.path();
}

EntryOptions optionsFor(Journal &journal) {
    EntryOptions options;
    options.lock.folder = instanceFolder();
    options.lock.clock = std::make_shared<ManualClock>();
    options.makeController = [&journal](DesktopLifecycleService &) {
        ++journal.controllersBuilt;
        return std::make_unique<RecordingController>(journal);
    };
    options.makeNotifications = [] {
        return std::make_unique<NotificationService>(std::make_shared<RecordingNotificationBackend>(),
                                                     std::make_shared<ManualClock>());
    };
    options.makeTray = [] { return std::make_unique<RecordingSystemTray>(); };
    options.iconPath = QStringLiteral("/assets/app_icon.png");
    options.quit = [&journal] { journal.events.push_back("quit"); };
    return options;
}

// Runs the exit and notes its end (a coroutine of its own: a lambda's
// captures would not outlive the lambda).
QCoro::Task<void> exitThenMark(DesktopLifecycleService &desktop, bool &done) {
    // Both parameters are references kept in the coroutine's frame, so the service and the flag
    // must live until it ends.
    co_await desktop.exitApplication();
    done = true;
}

} // namespace

TEST(EntryRoutineTest, BackgroundArgumentIsMatchedLowerCasedAndUntrimmed) {
    EXPECT_TRUE(startsHidden({"--BACKGROUND"}));
    // The flag counts after other arguments too, whereas a leading space or an appended value
    // makes it a different argument.
    EXPECT_TRUE(startsHidden({"x", "--Background"}));
    EXPECT_FALSE(startsHidden({" --background"}));
    EXPECT_FALSE(startsHidden({"--background=1"}));
    EXPECT_FALSE(startsHidden({}));
}

TEST(EntryRoutineTest, ASecondLaunchActivatesTheFirstAndBuildsNothing) {
    Journal first;
    EntryRoutine running(optionsFor(first));
    ASSERT_TRUE(runTask(running.acquireLock()));
    runTask(running.start({"--BackGround"}));
    ASSERT_NE(running.window(), nullptr);
    EXPECT_FALSE(running.window()->isVisible());
    // In the tray nothing of the window is made: no root view yet.
    EXPECT_EQ(first.events, (QStringList{"controller initialize"}));
    EXPECT_EQ(running.window()->centralWidget(), nullptr);
    EXPECT_TRUE(running.window()->centralViewPending());
    // The controller is told that the window is hidden, not left to assume it.
    EXPECT_EQ(first.visibility, std::vector<bool>{false});

    Journal second;
    {
        // The scope ends the second launch before its journal is checked, so whatever its
        // destruction does would be noted as well.
        EntryRoutine later(optionsFor(second));
        EXPECT_FALSE(runTask(later.acquireLock()));
        EXPECT_EQ(later.window(), nullptr);
        EXPECT_EQ(later.desktop(), nullptr);
    }
    EXPECT_EQ(second.controllersBuilt, 0);
    EXPECT_TRUE(second.events.isEmpty());

    // The running instance shows its window, with the root view made for
    // it once, and tells the controller.
    EXPECT_TRUE(waitUntil([&] { return running.window()->isVisible(); }));
    EXPECT_EQ(first.visibility.back(), true);
    EXPECT_EQ(first.events, (QStringList{"controller initialize", "root view"}));
    auto *root = qobject_cast<QLabel *>(running.window()->centralWidget());
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isVisible());
    EXPECT_FALSE(running.window()->centralViewPending());
    // Hiding and showing once more must keep the view: the same pointer, and still one "root view"
    // in the journal.
    running.window()->hide();
    running.window()->show();
    EXPECT_EQ(running.window()->centralWidget(), root);
    EXPECT_EQ(first.events.count(QStringLiteral("root view")), 1);
}

// Notes the window's first paint in the journal.
class PaintNote final : public QObject {
public:
    explicit PaintNote(Journal &journal) : _journal(journal) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        // Only the first paint is noted: further ones would add entries and break the comparison
        // of the whole list.
        if (event->type() == QEvent::Paint && !_journal.events.contains(QStringLiteral("window painted"))) {
            _journal.events.push_back("window painted");
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Journal &_journal;
};

TEST(EntryRoutineTest, AShownWindowDrawsItsFirstFrameBeforeTheControllerStarts) {
    Journal journal;
    EntryOptions options = optionsFor(journal);
    PaintNote note(journal);
    // The filter goes in as soon as the window is built; once start() has returned, the first
    // paint is already past.
    options.windowBuilt = [&note](MainWindow &window, bool) { window.installEventFilter(&note); };
    EntryRoutine routine(std::move(options));
    ASSERT_TRUE(runTask(routine.acquireLock()));
    runTask(routine.start({}));
    EXPECT_TRUE(routine.window()->isVisible());
    // The controller's initialize comes last, so a slow one would not keep the window blank.
    EXPECT_EQ(journal.events, (QStringList{"root view", "window painted", "controller initialize"}));
}

TEST(EntryRoutineTest, ExitShutsTheControllerDownBeforeTheLockIsReleasedAndOnlyOnce) {
    Journal journal;
    AsyncEvent hold;
    journal.holdShutdown = &hold;
    EntryRoutine routine(optionsFor(journal));
    ASSERT_TRUE(runTask(routine.acquireLock()));
    runTask(routine.start({}));
    EXPECT_TRUE(routine.window()->isVisible());
    EXPECT_EQ(journal.visibility.front(), true);

    DesktopLifecycleService &desktop = *routine.desktop();
    bool firstDone = false;
    // A QCoro task starts running at the call, so the first exit has begun before the second is
    // asked for.
    auto first = exitThenMark(desktop, firstDone);
    // This one returns although the hold is not set: a second exit does not wait for the shutdown
    // under way. The journal below shows that it starts no other either, with one "shutdown
    // begins" and one "quit".
    runTask(desktop.exitApplication());
    pumpEvents();
    EXPECT_FALSE(firstDone);
    // While the controller shuts down, the lock is still held.
    Journal probe;
    {
        // The refusal of another launch shows that the lock is held. It writes to a journal of its
        // own, so the one under test stays as it was.
        EntryRoutine meanwhile(optionsFor(probe));
        EXPECT_FALSE(runTask(meanwhile.acquireLock()));
    }
    // Lets the waiting shutdown() go on, and with it the first exit.
    hold.set();
    EXPECT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_EQ(journal.events, (QStringList{"root view", "controller initialize", "shutdown begins", "shutdown ends",
                                           "quit"}));
    EXPECT_EQ(routine.lock(), nullptr);
    EXPECT_FALSE(routine.window()->isVisible());

    // A launch after that becomes the first instance.
    Journal next;
    EntryRoutine after(optionsFor(next));
    EXPECT_TRUE(runTask(after.acquireLock()));
}

TEST(EntryRoutineTest, ALockHeldByAnotherProgramIsToldOnTheDesktopAndBuildsNothing) {
    // Something that holds the lock and never answers: here this very test
    // process, which is no running instance of the program.
    const QString lockPath = instanceFolder() + QStringLiteral("/vendrel-instance.lock");
    // Takes the lock file directly, without an EntryRoutine, so there is nothing behind it to
    // answer a later launch.
    InstanceLockFile::Taken stranger = InstanceLockFile::take(lockPath);
    ASSERT_NE(stranger.lock, nullptr);
    Journal journal;
    EntryOptions options = optionsFor(journal);
    auto clock = std::make_shared<ManualClock>();
    // Replaces the clock from optionsFor with one the test keeps a pointer to, since runDriven
    // below needs it.
    options.lock.clock = clock;
    auto backend = std::make_shared<RecordingNotificationBackend>();
    options.makeNotifications = [backend] {
        return std::make_unique<NotificationService>(backend, std::make_shared<ManualClock>());
    };
    EntryRoutine routine(std::move(options));
    // runDriven gets the lock's clock to drive while acquireLock waits for an answer that nobody
    // gives.
    EXPECT_FALSE(runDriven(routine.acquireLock(), *clock, std::chrono::milliseconds(100)));

    // The holder is this process, so the text must name its own process number and the executable
    // behind /proc/self/exe.
    const QString expected =
        QStringLiteral("Vendrel cannot start: its instance lock %1, which keeps Vendrel to one instance per user, is "
                       "held by another program (process %2, %3). Close that program and start Vendrel again.")
            .arg(lockPath)
            .arg(QCoreApplication::applicationPid())
            .arg(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    EXPECT_EQ(routine.lockRefusal(), expected);
    ASSERT_EQ(backend->shown.size(), 1u);
    // Only the end of the title is compared, which leaves room for words before it; the body must
    // equal the refusal exactly.
    EXPECT_TRUE(backend->shown[0].title.endsWith(QStringLiteral("Vendrel cannot start")))
        << backend->shown[0].title.toStdString();
    EXPECT_EQ(backend->shown[0].body, expected);
    EXPECT_EQ(routine.window(), nullptr);
    EXPECT_EQ(routine.desktop(), nullptr);
    EXPECT_EQ(journal.controllersBuilt, 0);
    // Frees the lock, or the next launch in the same folder would be refused too.
    stranger.lock.reset();

    // A running instance is no stranger: the later launch is told nothing.
    Journal first;
    EntryRoutine running(optionsFor(first));
    ASSERT_TRUE(runTask(running.acquireLock()));
    Journal second;
    EntryRoutine later(optionsFor(second));
    EXPECT_FALSE(runTask(later.acquireLock()));
    // Refused like the launch before, but by an instance that answers, so there is no refusal
    // text.
    EXPECT_TRUE(later.lockRefusal().isEmpty());
}
