#include "platform/process_end_watcher.h"

#include "support/held_process.h"
#include "support/test_support.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// A child that is not reaped by Qt: its end shows as a zombie until the
// test reaps it, as a detached process's does for its own parent.
pid_t spawnSleeper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    return pid;
}

} // namespace

TEST(ProcessEndWatcherTest, AnEndIsReportedOnceFromTheEventLoopWhateverEndsTheProcess) {
    for (const int signal : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t pid = spawnSleeper();
        ASSERT_GT(pid, 0);
        const std::unique_ptr<test::HeldProcess> sleeper = test::HeldProcess::child(pid);
        ASSERT_TRUE(sleeper);
        std::unique_ptr<ProcessEndWatcher> watcher = ProcessEndWatcher::watch(pid);
        ASSERT_TRUE(watcher);
        EXPECT_EQ(watcher->pid(), pid);
        QList<qint64> ended;
        QObject::connect(watcher.get(), &ProcessEndWatcher::ended, [&](qint64 which) { ended.append(which); });
        test::pumpEvents(100ms);
        EXPECT_TRUE(ended.isEmpty()); // alive: nothing reported

        ASSERT_TRUE(sleeper->signal(signal));
        // Not reaped yet: a zombie has ended all the same.
        ASSERT_TRUE(test::waitUntil([&] { return !ended.isEmpty(); }, 5s));
        test::pumpEvents(100ms);
        EXPECT_EQ(ended, QList<qint64>{pid});
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

TEST(ProcessEndWatcherTest, AProcessThatIsNotThereCannotBeWatched) {
    const pid_t pid = spawnSleeper();
    const std::unique_ptr<test::HeldProcess> sleeper = test::HeldProcess::child(pid);
    ASSERT_TRUE(sleeper && sleeper->signal(SIGKILL));
    int status = 0;
    ::waitpid(pid, &status, 0); // reaped: the id names no process now
    EXPECT_FALSE(ProcessEndWatcher::watch(pid));
    EXPECT_FALSE(ProcessEndWatcher::watch(0));
    EXPECT_FALSE(ProcessEndWatcher::watch(-1));
}
