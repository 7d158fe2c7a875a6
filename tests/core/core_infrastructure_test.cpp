#include "core/async_event.h"
#include "core/background_task.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/process_runner.h"
#include "platform/instance_lock_file.h"
#include "support/held_process.h"
#include "support/own_process.h"
#include "support/test_support.h"
// The runner's children are checked as our own through the fakes' helper.
#include "support/fake_peers.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

using namespace vendrel;
using namespace std::chrono_literals;

TEST(ErrorsTest, TextFormsAndPrefixStripping) {
    EXPECT_EQ(StateError("Credential not found.").text(), "Bad state: Credential not found.");
    EXPECT_STREQ(StateError("x").what(), "Bad state: x");
    EXPECT_EQ(ArgumentError("Credential name is required.").text(),
              "Invalid argument(s): Credential name is required.");
    EXPECT_EQ(stripBadStatePrefix("Bad state: Outer failed: Bad state: inner"), "Outer failed: Bad state: inner");
    EXPECT_EQ(stripBadStatePrefix("plain"), "plain");
    EXPECT_EQ(errorText(std::make_exception_ptr(StateError("y"))), "Bad state: y");
    EXPECT_EQ(errorText(std::make_exception_ptr(42)), "Unknown error");
}

namespace {
QCoro::Task<void> sleeper(Clock &clock, std::chrono::milliseconds d, std::vector<int> &log, int id) {
    co_await clock.sleep(d);
    log.push_back(id);
}
} // namespace

TEST(ManualClockTest, ResumesSleepersInDeadlineOrderAtTheirDeadline) {
    ManualClock clock;
    const QDateTime start = clock.now();
    std::vector<int> log;
    auto a = sleeper(clock, 3000ms, log, 3);
    auto b = sleeper(clock, 1000ms, log, 1);
    auto c = sleeper(clock, 0ms, log, 0);
    EXPECT_EQ(log, std::vector<int>{0});
    EXPECT_EQ(clock.pendingSleepers(), 2);
    clock.advance(999ms);
    EXPECT_EQ(log, std::vector<int>{0});
    clock.advance(1ms);
    EXPECT_EQ(log, (std::vector<int>{0, 1}));
    clock.advance(5000ms);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(clock.monotonicMs(), 6000);
    EXPECT_EQ(start.msecsTo(clock.now()), 6000);
    clock.setNow(start.addDays(-1));
    EXPECT_EQ(clock.monotonicMs(), 6000);
}

TEST(AsyncEventTest, WaitersResumeAfterTheSetterReturns) {
    AsyncEvent event;
    bool resumed = false;
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            co_await event.wait();
            resumed = true;
        },
        "waiter");
    event.set();
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(test::waitUntil([&] { return resumed; }));
}

TEST(AsyncEventTest, SetNowResumesEveryWaiterInsideTheCall) {
    auto event = std::make_shared<AsyncEvent>();
    int resumed = 0;
    for (int i = 0; i < 2; ++i) {
        fireAndForgetCall(
            [&]() -> QCoro::Task<void> {
                co_await event->wait();
                ++resumed;
                // A waiter may let go of the event it was woken by.
                event.reset();
            },
            "waiter");
    }
    const std::weak_ptr<AsyncEvent> weak = event;
    // The first waiter drops the last hold on the event while it is being set.
    event->setNow();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(resumed, 2);
}

TEST(BackgroundTaskTest, ExceptionsAreCaughtNotPropagated) {
    bool reached = false;
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            co_await Clock::system()->sleep(1ms);
            reached = true;
            throw StateError("boom");
        },
        "throwing task");
    EXPECT_TRUE(test::waitUntil([&] { return reached; }));
    test::pumpEvents(10ms);
}

TEST(ProcessRunnerTest, CollectsOutputExitCodeAndEnvironment) {
    test::ScopedEnvironment key(kControlPlaneApiKeyVariable, "sk-secret");
    const QStringList script{"-c", "echo out; echo err >&2; printf '%s|%s' \"$VENDREL_X\" \"${CONTROL_PLANE_API_KEY-unset}\"; exit 3"};
    const ProcessResult result = test::runTask(runToCompletion("/bin/sh", script, 10s, {{"VENDREL_X", "x1"}}));
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "out\nx1|unset");
    EXPECT_EQ(result.standardError, "err\n");

    RunOptions keep;
    keep.keepControlPlaneKey = true;
    const QStringList echoKey{"-c", "printf '%s' \"$CONTROL_PLANE_API_KEY\""};
    EXPECT_EQ(test::runTask(runToCompletion("/bin/sh", echoKey, 10s, {}, keep)).standardOutput, "sk-secret");
}

TEST(ProcessRunnerTest, MissingProgramRaisesStartError) {
    EXPECT_THROW(test::runTask(runToCompletion("/nonexistent/tool", {}, 5s)), ProcessStartError);
}

namespace {

// Runs the shell script under a 12 s time-out on the options' manual clock,
// passes the time-out once ready holds, and gives what the run raised.
std::exception_ptr runPastItsTimeout(const QStringList &script, const RunOptions &options, ManualClock &clock,
                                     const std::function<bool()> &ready) {
    std::exception_ptr error;
    bool done = false;
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            try {
                co_await runToCompletion("/bin/sh", script, 12s, {}, options);
            } catch (...) {
                error = std::current_exception();
            }
            done = true;
        },
        "timeout");
    test::pumpEvents(20ms);
    EXPECT_TRUE(test::waitUntil(ready, 5s));
    clock.advance(12s);
    EXPECT_TRUE(test::waitUntil([&] { return done; }));
    return error;
}

} // namespace

TEST(ProcessRunnerTest, TimeoutOnInjectedClockLeavesTheChildRunning) {
    auto clock = std::make_shared<ManualClock>();
    RunOptions options;
    options.clock = clock;
    QTemporaryDir dir;
    const QString marker = dir.filePath("finished");
    const QStringList script{"-c", "sleep 0.3; touch \"$1\"", "sh", marker};
    const std::exception_ptr error = runPastItsTimeout(script, options, *clock, [] { return true; });
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
    // The command was not killed: it finishes its work after we gave up.
    EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, 5s));
}

TEST(ProcessRunnerTest, TimeoutHandsTheStillRunningChildToOnTimeout) {
    auto clock = std::make_shared<ManualClock>();
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    std::optional<qint64> handed;
    bool aliveWhenHanded = false;
    RunOptions options;
    options.clock = clock;
    options.onTimeout = [&](qint64 pid) {
        handed = pid;
        // Handed while it runs: still our child.
        const std::unique_ptr<test::HeldProcess> child = test::HeldProcess::child(pid);
        aliveWhenHanded = child != nullptr;
        if (child) {
            child->signal(SIGKILL);
        }
    };
    const QStringList script{"-c", "echo $$ > \"$1\"; exec sleep 30", "sh", pidFile};
    const std::exception_ptr error = runPastItsTimeout(script, options, *clock, [&] {
        return QFileInfo(pidFile).size() > 0 && test::readAll(pidFile).endsWith('\n');
    });
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, test::readAll(pidFile).trimmed().toLongLong());
    EXPECT_TRUE(aliveWhenHanded);

    // A command that finishes in time is never handed over.
    handed.reset();
    const QStringList quick{"-c", "exit 0"};
    test::runTask(runToCompletion("/bin/sh", quick, 12s, {}, options));
    EXPECT_FALSE(handed);
}

namespace {

// The run's child as the runner reported it, checked to be ours while it
// runs (its parent is this process).
struct ReportedChild {
    std::optional<test::OwnChild> child;
    bool reported = false;
    void attach(RunOptions &options) {
        options.onStarted = [this](qint64 pid) {
            reported = true;
            child = test::OwnChild::of(pid);
        };
    }
};

} // namespace

TEST(ProcessRunnerTest, AChildPrintingPastItsLimitIsGivenUpOnAtOnce) {
    QTemporaryDir dir;
    const QString marker = dir.filePath("finished");
    const QString started = dir.filePath("started");
    const struct {
        const char *what;
        QString script;
        bool onlyReads;
        bool withChild = false; // it writes its child's id and start time to $2
    } cases[] = {
        {"standard output without end, a command that only reads", "exec yes out", true},
        {"standard error without end, a command that only reads", "exec yes err >&2", true},
        // What a command that only reads started is ended with it: here a
        // child that prints nothing, so no closed pipe would end it.
        {"a command that only reads, with a child of its own that hangs",
         "sleep 600 & echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" > \"$2\"; exec yes out", true, true},
        // An install ended midway could leave a tool half-installed: it goes
        // on, its output drained but no longer kept, so it never blocks on a
        // full pipe, and it is reaped when it ends.
        {"a command left to finish", "head -c 100000 /dev/zero; head -c 2000000 /dev/zero >&2; touch \"$1\"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(marker);
        QFile::remove(started);
        RunOptions options;
        options.outputLimit = 64 * 1024;
        options.onlyReads = c.onlyReads;
        ReportedChild reported;
        reported.attach(options);
        const QStringList arguments{"-c", c.script, "sh", marker, started};
        try {
            test::runTask(runToCompletion("/bin/sh", arguments, 60s, {}, options));
            ADD_FAILURE() << "the run kept all of it";
        } catch (const OutputLimitError &error) {
            EXPECT_EQ(error.text(), "sh printed more than 64 KiB, so its output was not read.");
        }
        ASSERT_TRUE(reported.reported);
        ASSERT_TRUE(reported.child) << "not a child of ours";
        if (c.onlyReads) {
            // Ended, and reaped before the caller hears of it.
            EXPECT_TRUE(reported.child->gone());
            // Its own child, by the id and start time it wrote before it
            // printed anything, is no child of ours: whoever inherits it
            // reaps it in its own time.
            if (c.withChild) {
                const QList<QByteArray> facts = test::readAll(started).trimmed().split(' ');
                ASSERT_EQ(facts.size(), 2);
                const qint64 pid = facts[0].toLongLong();
                const qint64 ticks = facts[1].toLongLong();
                EXPECT_TRUE(test::waitUntil([&] {
                    const std::optional<test::ProcessStat> stat = test::processStat(pid);
                    return !stat || stat->startTicks != ticks || stat->ended();
                })) << "its child was left";
            }
        } else {
            EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, 30s)) << "blocked or ended";
            EXPECT_TRUE(test::waitUntil([&] { return reported.child->gone(); })) << "left as a zombie";
        }
    }
}

namespace {

// The process a script recorded as "pid ticks" in the file, when it still
// runs as that process.
bool recordedStillRuns(const QString &file) {
    const QList<QByteArray> facts = test::readAll(file).trimmed().split(' ');
    if (facts.size() != 2) {
        return false;
    }
    const std::optional<test::ProcessStat> stat = test::processStat(facts[0].toLongLong());
    return stat && stat->startTicks == facts[1].toLongLong() && !stat->ended();
}

// Ends what a run left of the recorded process, verified by its start time.
void endRecorded(const QString &file) {
    const QList<QByteArray> facts = test::readAll(file).trimmed().split(' ');
    if (facts.size() != 2) {
        return;
    }
    const qint64 ticks = facts[1].toLongLong();
    if (const auto held = test::HeldProcess::verified(
            facts[0].toLongLong(), [ticks](const test::ProcessStat &stat) { return stat.startTicks == ticks; })) {
        held->signal(SIGKILL);
    }
}

} // namespace

TEST(ProcessRunnerTest, WhatACommandThatOnlyReadsStartedIsEndedWithItEvenWhenItLeftItsGroupAndSession) {
    QTemporaryDir dir;
    const QString started = dir.filePath("started");
    // A helper that leaves the command's group and session and runs on, as
    // a wrapper's helper that goes on by itself does; the command records
    // it and then hangs, floods or ends.
    const QString helper = "setsid sleep 600 & echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" > \"$1\"; ";
    const struct {
        const char *what;
        QString then;
        bool pastItsTimeout = false;
    } cases[] = {
        {"at its time-out", "exec sleep 600", true},
        {"past its output limit", "exec yes out"},
        {"when it ended by itself", "exit 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(started);
        auto clock = std::make_shared<ManualClock>();
        RunOptions options;
        options.onlyReads = true;
        options.outputLimit = 64 * 1024;
        const QStringList script{"-c", helper + c.then, "sh", started};
        const auto recorded = [&] {
            return QFileInfo(started).size() > 0 && test::readAll(started).endsWith('\n');
        };
        if (c.pastItsTimeout) {
            options.clock = clock;
            const std::exception_ptr error = runPastItsTimeout(script, options, *clock, recorded);
            EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
        } else {
            try {
                test::runTask(runToCompletion("/bin/sh", script, 60s, {}, options));
            } catch (const OutputLimitError &) {
            }
        }
        ASSERT_TRUE(recorded());
        // Gone, and reaped, before the caller hears of the run's end.
        EXPECT_FALSE(recordedStillRuns(started)) << "the helper that left the group was left running";
        endRecorded(started);
    }
}

// A command that only reads runs under the watcher program placed beside the
// executable, which loads no library of the application: not under this
// program run again.
TEST(ProcessRunnerTest, ACommandThatOnlyReadsRunsUnderTheWatcherProgramBesideTheExecutable) {
    RunOptions options;
    options.onlyReads = true;
    const QStringList script{"-c", "readlink /proc/$PPID/exe"};
    const ProcessResult result = test::runTask(runToCompletion("/bin/sh", script, 60s, {}, options));
    ASSERT_TRUE(result.succeeded());
    const QString beside = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() +
                           QStringLiteral("/vendrel-command-watch");
    EXPECT_EQ(result.standardOutput.trimmed(), beside);
}

TEST(ProcessRunnerTest, OutputUpToItsLimitIsKeptWhole) {
    RunOptions options;
    options.outputLimit = 64 * 1024;
    options.onlyReads = true;
    const QStringList exact{"-c", "head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 /dev/zero | tr '\\0' e >&2"};
    const ProcessResult result = test::runTask(runToCompletion("/bin/sh", exact, 60s, {}, options));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, QString(65536, u'o'));
    EXPECT_EQ(result.standardError, QString(65536, u'e'));

    // Text of a megabyte, decoded a part at a time as it arrives, characters
    // of two bytes cut between the parts: it is decoded whole.
    RunOptions larger = options;
    larger.outputLimit = 4 * 1024 * 1024;
    const QStringList split{"-c", "printf a; yes \xc3\xa9 | head -n 350000"};
    const ProcessResult text = test::runTask(runToCompletion("/bin/sh", split, 60s, {}, larger));
    EXPECT_TRUE(text.succeeded());
    EXPECT_EQ(text.standardOutput, QStringLiteral("a") + QStringLiteral("\u00e9\n").repeated(350000));

    const QStringList oneMore{"-c", "head -c 65537 /dev/zero"};
    EXPECT_THROW(test::runTask(runToCompletion("/bin/sh", oneMore, 60s, {}, options)), OutputLimitError);
}

namespace {

// What the runner holds in memory of the output of the commands it keeps
// until they end (those let go of among them), read out of it here.
qint64 outputHeldByTheRunner() {
    const QObject *keeper = QCoreApplication::instance()->findChild<QObject *>(QStringLiteral("vendrel.processKeeper"),
                                                                               Qt::FindDirectChildrenOnly);
    qint64 held = 0;
    if (keeper != nullptr) {
        for (QProcess *process : keeper->findChildren<QProcess *>()) {
            held += process->readAllStandardOutput().size() + process->readAllStandardError().size();
        }
    }
    return held;
}

} // namespace

TEST(ProcessRunnerTest, AtItsTimeOutACommandThatOnlyReadsIsEndedAndAnotherLeftToFinishUnread) {
    QTemporaryDir dir;
    const QString go = dir.filePath("go");
    const QString marker = dir.filePath("finished");
    const QString printed = dir.filePath("printed");
    const QString release = dir.filePath("release");
    for (const bool onlyReads : {true, false}) {
        SCOPED_TRACE(onlyReads ? "only reads" : "left to finish");
        auto clock = std::make_shared<ManualClock>();
        RunOptions options;
        options.clock = clock;
        options.onlyReads = onlyReads;
        options.outputLimit = 64 * 1024;
        ReportedChild reported;
        reported.attach(options);
        // It prints a line now and then until let go, then far more than the
        // limit on both streams, then marks that and waits to be released
        // before it marks its end.
        const QStringList script{"-c",
                                 "while [ ! -e \"$1\" ]; do echo line; sleep 0.05; done; "
                                 "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; touch \"$3\"; "
                                 "while [ ! -e \"$4\" ]; do sleep 0.05; done; touch \"$2\"",
                                 "sh", go, marker, printed, release};
        const std::exception_ptr error = runPastItsTimeout(script, options, *clock, [&] { return reported.reported; });
        EXPECT_THROW(std::rethrow_exception(error), TimeoutError);
        ASSERT_TRUE(reported.child) << "not a child of ours";
        if (onlyReads) {
            EXPECT_TRUE(reported.child->gone());
        } else {
            EXPECT_FALSE(reported.child->gone());
            test::writeAll(go, "");
            EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(printed); }, 30s)) << "blocked on its output";
            // The pipes hold at most a few dozen KiB: the rest of the 4 MB has
            // been read, and none of it is kept.
            EXPECT_EQ(outputHeldByTheRunner(), 0);
            test::writeAll(release, "");
            EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(marker); }, 30s));
            EXPECT_TRUE(test::waitUntil([&] { return reported.child->gone(); })) << "left as a zombie";
        }
        for (const QString &file : {go, marker, printed, release}) {
            QFile::remove(file);
        }
    }
}

namespace {

// Where the test's own process and this one share what they know of the
// commands: a folder named in the environment of both.
constexpr const char *kQuitFolderVariable = "VENDREL_TEST_QUIT_FOLDER";

// The id and start time, "pid ticks", written to <folder>/<name>.pid.
std::optional<std::pair<qint64, qint64>> recordedProcess(const QString &folder, const QString &name) {
    const QString file = folder + "/" + name + ".pid";
    if (!QFileInfo::exists(file)) {
        return std::nullopt;
    }
    const QList<QByteArray> facts = test::readAll(file).trimmed().split(' ');
    if (facts.size() != 2) {
        return std::nullopt;
    }
    return std::make_pair(facts[0].toLongLong(), facts[1].toLongLong());
}

bool stillRuns(const std::optional<std::pair<qint64, qint64>> &process) {
    const std::optional<test::ProcessStat> stat = process ? test::processStat(process->first) : std::nullopt;
    return stat && stat->startTicks == process->second && !stat->ended();
}

// In the test's own process: an install let go of at its time-out, one
// still within it, and a listing whose child hangs, all running when the
// application ends.
void runCommandsUntilTheApplicationEnds(const QString &folder) {
    const auto record = [folder](const QString &name) {
        return [folder, name](qint64 pid) {
            if (const std::optional<test::OwnChild> child = test::OwnChild::of(pid)) {
                test::writeAll(folder + "/" + name + ".pid",
                               QByteArray::number(child->pid) + ' ' + QByteArray::number(child->startTicks));
            }
        };
    };
    // It waits to be let go on, then prints far more than a pipe holds on
    // both streams, then marks its end: unless a write failed, as an install
    // stops at a failure.
    const QString install = "while [ ! -e \"$1/go\" ]; do sleep 0.05; done; "
                            "head -c 4000000 /dev/zero && head -c 4000000 /dev/zero >&2 && touch \"$1/$2.done\"";
    auto clock = std::make_shared<ManualClock>();
    RunOptions timedOut;
    timedOut.clock = clock;
    timedOut.onStarted = record("timed-out");
    const std::exception_ptr error =
        runPastItsTimeout({"-c", install, "sh", folder, "timed-out"}, timedOut, *clock,
                          [&] { return recordedProcess(folder, "timed-out").has_value(); });
    EXPECT_THROW(std::rethrow_exception(error), TimeoutError);

    RunOptions running;
    running.onStarted = record("running");
    // It holds a lock of ours, as an install holds its tool's: the lock
    // stays held by the install once the application has ended.
    static std::unique_ptr<InstanceLockFile> lock;
    lock = InstanceLockFile::take(folder + "/tool.lock").lock;
    ASSERT_TRUE(lock);
    running.heldDescriptors = {lock->descriptor()};
    fireAndForgetCall(
        [=]() -> QCoro::Task<void> {
            const QStringList arguments{"-c", install, "sh", folder, "running"};
            co_await runToCompletion("/bin/sh", arguments, 600s, EnvironmentOverlay(), running);
        },
        "running");
    RunOptions reading;
    reading.onlyReads = true;
    reading.onStarted = record("reading");
    const QString listing = "sleep 600 & echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" > \"$1/reading-child.pid\"; wait";
    fireAndForgetCall(
        [=]() -> QCoro::Task<void> {
            const QStringList arguments{"-c", listing, "sh", folder};
            co_await runToCompletion("/bin/sh", arguments, 600s, EnvironmentOverlay(), reading);
        },
        "reading");
    EXPECT_TRUE(test::waitUntil([&] {
        for (const char *name : {"running", "reading", "reading-child"}) {
            if (!recordedProcess(folder, name)) {
                return false;
            }
        }
        return true;
    }));
}

} // namespace

TEST(ProcessRunnerTest, WhenTheApplicationEndsACommandLeftToFinishGoesOnAndOneThatOnlyReadsEndsWithItsGroup) {
    QTemporaryDir made;
    const QString folder = qEnvironmentVariableIsSet(kQuitFolderVariable) ? qEnvironmentVariable(kQuitFolderVariable)
                                                                          : made.path();
    const test::ScopedEnvironment shared(kQuitFolderVariable, folder);
    if (test::inOwnProcess()) {
        runCommandsUntilTheApplicationEnds(folder);
        return;
    }
    // The test's own process, and its application, have ended.
    for (const char *name : {"timed-out", "running"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(stillRuns(recordedProcess(folder, name))) << "ended with the application";
    }
    EXPECT_TRUE(test::waitUntil([&] { return !stillRuns(recordedProcess(folder, "reading-child")); }))
        << "the listing's child was left";
    EXPECT_FALSE(stillRuns(recordedProcess(folder, "reading")));

    // The install still holds the lock it was handed: the next launch
    // finds it taken.
    EXPECT_FALSE(InstanceLockFile::take(folder + "/tool.lock").lock) << "the lock went with the application";

    // Let go on, they print 8 MB each with nobody of ours left to read it.
    test::writeAll(folder + "/go", "");
    for (const char *name : {"timed-out", "running"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(test::waitUntil([&] { return QFileInfo::exists(folder + "/" + name + ".done"); }, 30s))
            << "blocked, or ended by a pipe nobody reads";
    }
    // Nothing the commands started, nor what read their output after us, is
    // left: the processes holding the folder in their environment.
    const QByteArray entry = QByteArray(kQuitFolderVariable) + '=' + QFile::encodeName(folder);
    const auto left = [&] {
        QList<qint64> found;
        for (const qint64 pid : test::otherProcessIds()) {
            const std::optional<test::ProcessStat> stat = test::processStat(pid);
            if (stat && !stat->ended() && test::environmentHolds(pid, entry)) {
                found.append(pid);
            }
        }
        return found;
    };
    EXPECT_TRUE(test::waitUntil([&] { return left().isEmpty(); })) << left().size() << " left";
    // Once it has ended, the lock is free.
    EXPECT_TRUE(InstanceLockFile::take(folder + "/tool.lock").lock);
    for (const qint64 pid : left()) {
        if (const auto held = test::HeldProcess::verified(
                pid, [&](const test::ProcessStat &) { return test::environmentHolds(pid, entry); })) {
            held->signal(SIGKILL);
        }
    }
}

TEST(JsonTest, KeepsOrderIntegersAndTwoSpaceLayout) {
    Json value = Json::object();
    value["Zeta"] = 1;
    value["Alpha"] = "é";
    value["List"] = Json::array({Json::object({{"a", true}})});
    value["Empty"] = Json::array();
    EXPECT_EQ(dumpJson(value, 2),
              QByteArray("{\n  \"Zeta\": 1,\n  \"Alpha\": \"\xC3\xA9\",\n  \"List\": [\n    {\n      \"a\": true\n    }\n  ],\n"
                         "  \"Empty\": []\n}"));
    EXPECT_EQ(dumpJson(Json::object({{"themeMode", "dark"}})), QByteArray("{\"themeMode\":\"dark\"}"));

    const Json parsed = parseJson(QByteArray(R"({"i":2,"f":2.0,"e":1e2,"s":"5","b":true,"n":null})"));
    EXPECT_EQ(jsonInteger(parsed, "i"), 2);
    EXPECT_FALSE(jsonInteger(parsed, "f"));
    EXPECT_FALSE(jsonInteger(parsed, "e"));
    EXPECT_FALSE(jsonInteger(parsed, "s"));
    EXPECT_EQ(jsonString(parsed, "s"), QString("5"));
    EXPECT_EQ(jsonBool(parsed, "b"), true);
    EXPECT_FALSE(jsonString(parsed, "n"));
    EXPECT_EQ(jsonText(parsed["f"]), "2.0");
    EXPECT_THROW(parseJson(QByteArray("{oops")), JsonFormatError);
    EXPECT_THROW(parseJson(QByteArray("[1e400]")), JsonFormatError);
    EXPECT_FALSE(tryParseJson("[1e400]"));
    EXPECT_FALSE(tryParseJson("[1,"));
}

TEST(JsonTest, ObjectsOfAnySizeKeepOrderAndTheLastOfRepeatedKeys) {
    // Objects below and above the size from which keys are indexed; repeated
    // keys early, late, and across that size; nested objects inside arrays.
    const auto wide = [](int keys, int repeatEvery) {
        QByteArray text = "{";
        for (int i = 0; i < keys; ++i) {
            const int name = repeatEvery > 0 && i % repeatEvery == repeatEvery - 1 ? i / 2 : i;
            text += (i == 0 ? "" : ",") + QByteArray("\"k") + QByteArray::number(name) + "\":" +
                    QByteArray::number(i);
        }
        return text + "}";
    };
    const QList<QByteArray> documents = {
        R"({"b":1,"a":2,"b":3})",
        R"({"z":{"y":1,"x":[{"q":1,"p":2,"q":3}]},"a":null,"z":{"w":true}})",
        R"([{"a":1},{"a":2,"a":{"b":[1,2,{"c":"d"}]}},[],{}])",
        R"("just a string")",
        R"(-12.5e3)",
        wide(15, 0),
        wide(16, 0),
        wide(17, 4),
        wide(40, 3),
        wide(2000, 7),
        "[" + wide(30, 5) + "," + wide(30, 0) + "]",
    };
    for (const QByteArray &document : documents) {
        SCOPED_TRACE(document.left(80).toStdString());
        // The library's own ordered reading is the reference for order and
        // for which of repeated keys wins.
        const Json expected = Json::parse(document.cbegin(), document.cend());
        const Json parsed = parseJson(document);
        EXPECT_EQ(dumpJson(parsed), dumpJson(expected));
        EXPECT_EQ(tryParseJson(document), expected);
    }
    const Json repeated = parseJson(QByteArray(R"({"b":1,"a":2,"b":{"c":3}})"));
    EXPECT_EQ(dumpJson(repeated), QByteArray(R"({"b":{"c":3},"a":2})"));
    const Json big = parseJson(wide(40, 3));
    // k4 is written again while the object is small, k19 once it is indexed.
    EXPECT_EQ(jsonInteger(big, "k4"), 8);
    EXPECT_EQ(jsonInteger(big, "k19"), 38);
    EXPECT_EQ(big.begin().key(), "k0");
}

TEST(JsonTest, ErrorsNameTheirByte) {
    const struct {
        QByteArray text;
        const char *error;
    } cases[] = {
        {"{oops", "Invalid JSON at byte 2."},
        {"[1,2", "Invalid JSON at byte 5."},
        {"{\"a\":1} x", "Invalid JSON at byte 9."},
        {"[1e400]", "Invalid JSON: a number is too large to read."},
        {"", "Invalid JSON at byte 1."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            parseJson(c.text);
            ADD_FAILURE() << "no error";
        } catch (const JsonFormatError &error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_FALSE(tryParseJson(c.text));
    }
}

TEST(JsonTest, NestingDeeperThanTheLimitIsAFormatError) {
    const auto nested = [](int depth, const QByteArray &inner = "1") {
        QByteArray text;
        for (int i = 0; i < depth; ++i) {
            text += i % 2 == 0 ? "[" : "{\"k\":";
        }
        text += inner;
        for (int i = depth - 1; i >= 0; --i) {
            text += i % 2 == 0 ? "]" : "}";
        }
        return text;
    };
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth)));
    EXPECT_TRUE(tryParseJson(nested(kMaxJsonDepth)));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_NO_THROW(parseJson(nested(kMaxJsonDepth, "\"[[{\\\"[{\"")));
    for (const int depth : {kMaxJsonDepth + 1, 100000}) {
        SCOPED_TRACE(depth);
        try {
            parseJson(QByteArray(depth, '[') + QByteArray(depth, ']'));
            ADD_FAILURE() << "no error";
        } catch (const JsonFormatError &error) {
            EXPECT_STREQ(error.what(), "Invalid JSON at byte 257: nested deeper than 256 levels.");
        }
        EXPECT_FALSE(tryParseJson(nested(depth)));
        EXPECT_THROW(parseJson(QString::fromLatin1(nested(depth))), JsonFormatError);
    }
}

TEST(JsonTest, TextFormsOfSingleValuesOnly) {
    const Json parsed = parseJson(QByteArray(R"({"s":" a ","n":null,"i":-3,"b":false,"o":{"x":1},"l":[1]})"));
    EXPECT_EQ(jsonText(parsed["s"]), " a ");
    EXPECT_EQ(jsonText(parsed["n"]), "");
    EXPECT_EQ(jsonText(parsed["i"]), "-3");
    EXPECT_EQ(jsonText(parsed["b"]), "false");
    EXPECT_THROW(jsonText(parsed["o"]), JsonFormatError);
    EXPECT_THROW(jsonText(parsed["l"]), JsonFormatError);
    EXPECT_EQ(jsonMemberText(parsed, "i"), "-3");
    EXPECT_EQ(jsonMemberText(parsed, "o"), "");
    EXPECT_EQ(jsonMemberText(parsed, "l"), "");
    EXPECT_EQ(jsonMemberText(parsed, "missing"), "");
    EXPECT_EQ(jsonMemberText(Json::array({1}), "s"), "");
}
