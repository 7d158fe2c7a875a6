#include "platform/command_process_host.h"

#include "support/held_process.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <signal.h>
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

// argv of this test program run as the watcher of /bin/sh with the script.
struct WatcherArguments {
    std::vector<QByteArray> bytes;
    std::vector<char *> pointers;
    WatcherArguments(const QString &script, const QString &record) {
        QStringList all{CommandProcessHost::watchProgram()};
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
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("helper"));
        WatcherArguments arguments(commandScript(c.then), record);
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
