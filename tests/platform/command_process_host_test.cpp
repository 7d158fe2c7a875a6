#include "platform/command_process_host.h"

#include "support/held_process.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// A helper that leaves the command's group and session, as a wrapper's
// helper that runs on by itself does, recorded as "pid ticks" in $1; then
// the command goes on as the case says.
QString commandScript(const QString &then) {
    return "setsid sleep 600 & echo \"$! $(cut -d' ' -f22 /proc/$!/stat)\" > \"$1\"; " + then;
}

// The two forms of the watcher: the watcher program placed beside this test
// program, as it is beside the application, and this program run again.
QString besideThisProgram(const QString &name) {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath() + u'/' + name;
}
const QString kWatcherPrograms[] = {besideThisProgram(QStringLiteral("vendrel-command-watch")),
                                    QStringLiteral("/proc/self/exe")};

// argv of a watcher (`program`) of /bin/sh with the script.
struct WatcherArguments {
    std::vector<QByteArray> bytes;
    std::vector<char *> pointers;
    WatcherArguments(const QString &program, const QString &script, const QString &record) {
        QStringList all{program};
        all += CommandProcessHost::watchArguments(QStringLiteral("/bin/sh"), QStringLiteral("sh"),
                                                  {QStringLiteral("-c"), script, QStringLiteral("sh"), record});
        for (const QString &argument : all) {
            bytes.push_back(QFile::encodeName(argument));
        }
        for (QByteArray &argument : bytes) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
    }
};

bool recorded(const QString &file) {
    return QFileInfo(file).size() > 0 && test::readAll(file).endsWith('\n');
}

// The helper the script recorded, while it still runs as that process.
std::unique_ptr<test::HeldProcess> recordedHelper(const QString &file) {
    const QList<QByteArray> facts = test::readAll(file).trimmed().split(' ');
    if (facts.size() != 2) {
        return nullptr;
    }
    const qint64 ticks = facts[1].toLongLong();
    return test::HeldProcess::verified(facts[0].toLongLong(),
                                       [ticks](const test::ProcessStat &stat) { return stat.startTicks == ticks; });
}

} // namespace

TEST(CommandProcessHostTest, TheWatcherEndsAllTheCommandStartedWhenItEndsIsAskedToOrItsProgramIsGone) {
    enum class End { byItself, asked, programGone };
    const struct {
        const char *what;
        End end;
        QString then;
        int exitCode; // the watcher's, when it is ours to see
    } cases[] = {
        {"the command ends by itself", End::byItself, "exit 3", 3},
        {"the watcher is asked to end it", End::asked, "exec sleep 600", 128 + SIGKILL},
        {"the program that started it is gone", End::programGone, "exec sleep 600", -1},
    };
    for (const QString &program : kWatcherPrograms) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(program.toStdString());
            QTemporaryDir dir;
            const QString record = dir.filePath(QStringLiteral("helper"));
            WatcherArguments arguments(program, commandScript(c.then), record);
            char *const *argv = arguments.pointers.data();
            // For the last case the watcher's program is a process of its own
            // that the test ends: the watcher is its child, not ours.
            const pid_t forked = ::fork();
            if (forked == 0) {
                if (c.end == End::programGone) {
                    if (::fork() == 0) {
                        ::execv(argv[0], argv);
                        ::_exit(127);
                    }
                    for (;;) {
                        ::pause();
                    }
                }
                ::execv(argv[0], argv);
                ::_exit(127);
            }
            ASSERT_GT(forked, 0);
            const std::unique_ptr<test::HeldProcess> child = test::HeldProcess::child(forked);
            ASSERT_TRUE(child);
            ASSERT_TRUE(test::waitUntil([&] { return recorded(record); }));
            if (c.end == End::asked) {
                CommandProcessHost::endReadingCommand(forked);
            } else if (c.end == End::programGone) {
                child->signal(SIGKILL);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(forked, &status, 0), forked);
            if (c.exitCode >= 0) {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
                // Reaped before the watcher exits.
                EXPECT_FALSE(recordedHelper(record)) << "the helper that left the group runs on";
            } else {
                EXPECT_TRUE(test::waitUntil([&] { return !recordedHelper(record); }))
                    << "the helper that left the group runs on";
            }
            if (const auto left = recordedHelper(record)) {
                left->signal(SIGKILL);
            }
        }
    }
}

// The program that starts a watcher is gone before the watcher runs (it was
// killed while the watcher still started up): the watcher must not run its
// command on and on with nobody to end it.
TEST(CommandProcessHostTest, AWatcherWhoseProgramIsGoneBeforeItRunsStartsNothing) {
    for (const QString &watcherProgram : kWatcherPrograms) {
        SCOPED_TRACE(watcherProgram.toStdString());
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("helper"));
        WatcherArguments arguments(watcherProgram, commandScript(QStringLiteral("exec sleep 600")), record);
        char *const *argv = arguments.pointers.data();
        // The watcher's fork comes to this process once its program is gone, so
        // that its end can be seen.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L), 0);
        int ids[2];
        ASSERT_EQ(::pipe(ids), 0);
        const pid_t program = ::fork();
        if (program == 0) {
            const pid_t self = ::getpid();
            const pid_t watcher = ::fork();
            if (watcher == 0) {
                // Its program's end is its own sign: its parent is another then.
                while (::getppid() == self) {
                    ::sched_yield();
                }
                CommandProcessHost::tieWatcherToParent(self);
                ::execv(argv[0], argv);
                ::_exit(127);
            }
            [[maybe_unused]] const ssize_t written = ::write(ids[1], &watcher, sizeof watcher);
            ::_exit(0);
        }
        ::close(ids[1]);
        ASSERT_GT(program, 0);
        pid_t watcher = -1;
        ASSERT_EQ(::read(ids[0], &watcher, sizeof watcher), static_cast<ssize_t>(sizeof watcher));
        ::close(ids[0]);
        ASSERT_EQ(::waitpid(program, nullptr, 0), program);
        ASSERT_GT(watcher, 0);
        int status = 0;
        const bool ended = test::waitUntil([&] { return ::waitpid(watcher, &status, WNOHANG) == watcher; });
        EXPECT_TRUE(ended) << "the watcher runs its command on";
        if (!ended) {
            const std::unique_ptr<test::HeldProcess> held = test::HeldProcess::child(watcher);
            ASSERT_TRUE(held);
            if (test::waitUntil([&] { return recorded(record); })) {
                if (const auto left = recordedHelper(record)) {
                    left->signal(SIGKILL);
                }
            }
            held->signal(SIGTERM);
            ::waitpid(watcher, &status, 0);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
        EXPECT_FALSE(recorded(record)) << "the command was started";
        ::prctl(PR_SET_CHILD_SUBREAPER, 0L, 0L, 0L, 0L);
    }
}

// The runner reads the command's end from its watcher's: an exit code as it
// stands, a signal as the same signal, and that echo leaves no core of the
// watcher (the command has left its own, if any).
TEST(CommandProcessHostTest, TheWatcherEndsAsItsCommandEnded) {
    const struct {
        const char *what;
        const char *script;
        int exitCode;
        int signal;
    } cases[] = {
        {"an exit code", "exit 7", 7, 0},
        {"a signal", "kill -TERM $$", -1, SIGTERM},
        {"a signal that leaves a core", "ulimit -c 0; kill -SEGV $$", -1, SIGSEGV},
    };
    for (const QString &program : kWatcherPrograms) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(program.toStdString());
            QStringList all{program};
            all += CommandProcessHost::watchArguments(QStringLiteral("/bin/sh"), QStringLiteral("sh"),
                                                      {QStringLiteral("-c"), QString::fromLatin1(c.script)});
            std::vector<QByteArray> bytes;
            for (const QString &argument : all) {
                bytes.push_back(QFile::encodeName(argument));
            }
            std::vector<char *> argv;
            for (QByteArray &argument : bytes) {
                argv.push_back(argument.data());
            }
            argv.push_back(nullptr);
            const pid_t watcher = ::fork();
            if (watcher == 0) {
                // The watcher may leave a core: only its own echo would.
                struct rlimit core {};
                ::getrlimit(RLIMIT_CORE, &core);
                core.rlim_cur = core.rlim_max;
                ::setrlimit(RLIMIT_CORE, &core);
                ::execv(argv[0], argv.data());
                ::_exit(127);
            }
            ASSERT_GT(watcher, 0);
            int status = 0;
            ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
            if (c.exitCode >= 0) {
                ASSERT_TRUE(WIFEXITED(status));
                EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
            } else {
                ASSERT_TRUE(WIFSIGNALED(status));
                EXPECT_EQ(WTERMSIG(status), c.signal);
                EXPECT_FALSE(WCOREDUMP(status)) << "the watcher left a core of its own";
            }
        }
    }
}

// The watcher program beside the executable is run in place of the whole
// application, which would load all its libraries only to watch: when it is
// there and safe to run. One that another user could have changed is not run.
TEST(CommandProcessHostTest, TheWatcherIsTheProgramBesideTheExecutableWhenItIsSafeToRun) {
    const QString beside = kWatcherPrograms[0];
    ASSERT_TRUE(QFileInfo(beside).isExecutable()) << "the build places no watcher program beside the tests";
    EXPECT_EQ(CommandProcessHost::watchProgram(), beside);

    QTemporaryDir dir;
    const struct {
        const char *what;
        bool directory;
        QFile::Permissions permissions;
        bool usable;
    } cases[] = {
        {"owned by this user, writable by it alone", false,
         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther, true},
        {"writable by its group too", false,
         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteGroup | QFile::ExeGroup, true},
        {"writable by others", false,
         QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::WriteOther | QFile::ExeOther, false},
        {"not executable", false, QFile::ReadOwner | QFile::WriteOwner, false},
        {"a folder", true, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner, false},
    };
    int index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(QStringLiteral("watch-%1").arg(index++));
        if (c.directory) {
            ASSERT_TRUE(QDir().mkdir(path));
        } else {
            ASSERT_TRUE(QFile::copy(beside, path));
        }
        ASSERT_TRUE(QFile::setPermissions(path, c.permissions));
        EXPECT_EQ(CommandProcessHost::usableWatchProgram(path), c.usable);
    }
    EXPECT_FALSE(CommandProcessHost::usableWatchProgram(dir.filePath(QStringLiteral("missing"))));
}
