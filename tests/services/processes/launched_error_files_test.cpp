// The error files of launched tunnels bounded through our own descriptor:
// against the fake tunnel-client writing on while its file is removed or
// replaced by a link, or launched by an earlier run, a logs folder that is a
// link, and the cut under a writer that floods.

#include "services/processes/launched_error_files.h"

#include "core/storage/app_paths.h"
#include "services/processes/detached_process_launcher.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::FakePeers;

// A pass of our own: the first tick may find another monitor's share making
// the passes (one left by an earlier test), the next one takes over.
void pass(const LaunchedErrorFiles::Share &share) {
    LaunchedErrorFiles::instance().tick(share);
    LaunchedErrorFiles::instance().tick(share);
}

// A child of this test that waits until its pipe is closed, then exits (it
// is never signalled), made with the given pid when one is given (clone3's
// set_tid: that needs CAP_SYS_ADMIN); error is errno when it was not made.
// Nobody but the test reaps it: no one tells its end.
struct PipeWaiter {
    pid_t pid = -1;
    int error = 0;

    explicit PipeWaiter(pid_t at = 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error = errno;
            return;
        }
        pid_t tid[1] = {at};
        clone_args args{};
        args.exit_signal = SIGCHLD;
        if (at > 0) {
            args.set_tid = reinterpret_cast<quint64>(tid);
            args.set_tid_size = 1;
        }
        const long made = ::syscall(SYS_clone3, &args, sizeof(args));
        if (made == 0) {
            // The child: system calls only.
            char byte = 0;
            ::close(fds[1]);
            while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        if (made < 0) {
            error = errno;
            ::close(fds[1]);
            return;
        }
        pid = pid_t(made);
        _release = fds[1];
    }
    PipeWaiter(const PipeWaiter &) = delete;
    PipeWaiter &operator=(const PipeWaiter &) = delete;
    ~PipeWaiter() { end(); }

    // Lets it end and reaps it: its pid is free again.
    void end() {
        if (pid > 0) {
            ::close(_release);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            pid = -1;
        }
    }

private:
    int _release = -1;
};

// The fake tunnel-client of profile "chatty" writes 64 KiB of lines to its
// standard error every 2 ms until 6 MiB are out; then it serves on.
struct ChattyTunnel {
    QByteArray chunk;
    qint64 total = 0;

    explicit ChattyTunnel(FakePeers &peers) {
        peers.writeProfile("chatty", test::freeLoopbackPort());
        const QByteArray line = "level=warn msg=\"upstream slow\" attempt=7 profile=chatty\n";
        chunk = line.repeated(64 * 1024 / line.size());
        total = (6 * 1024 * 1024 + chunk.size() - 1) / chunk.size() * chunk.size();
        peers.script("tunnel-client", "run",
                     Json{{"repeatStderr", chunk.toStdString()}, {"repeatIntervalMs", 2}, {"repeatBytes", 6 * 1024 * 1024}});
    }
};

TEST(LaunchedErrorFiles, AnErrorFileGoneFromItsPlaceWhileItsTunnelWritesStaysBounded) {
    const struct {
        const char *what;
        bool link; // replaced by a link to another file, or only removed
    } cases[] = {{"removed, as a log cleaner does", false}, {"replaced by a link", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakePeers peers;
        QTemporaryDir folder;
        const QString errorLog = folder.filePath("tunnel-chatty.stderr.log");
        const QString target = folder.filePath("someone-elses.txt");
        const QByteArray kept(10 * 1024, 'k');
        test::writeAll(target, kept);
        const ChattyTunnel writes(peers);
        const qint64 pid = test::runTask(DetachedProcessLauncher::start(FakePeers::executable("tunnel-client"),
                                                                        {"run", "--profile", "chatty"},
                                                                        {{"CONTROL_PLANE_API_KEY", "sk-tunnel"}}, {}, errorLog));
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(LaunchedErrorFiles::instance().holds(pid));
        const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(pid);
        ASSERT_TRUE(tunnel) << "not our fake";

        // Gone from its place while the tunnel writes.
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > 256 * 1024; }, 30s));
        ASSERT_TRUE(QFile::remove(errorLog));
        if (c.link) {
            ASSERT_TRUE(QFile::link(target, errorLog));
        }
        // The tunnel's own file, through its descriptor: all it wrote is in
        // it once it has written all.
        ASSERT_TRUE(test::waitUntil([&] { return tunnel->descriptorFileSize(2) == writes.total; }, 60s))
            << tunnel->descriptorFileSize(2).value_or(-1);

        const LaunchedErrorFiles::Share share = LaunchedErrorFiles::instance().share();
        pass(share);
        const std::optional<qint64> bounded = tunnel->descriptorFileSize(2);
        ASSERT_TRUE(bounded) << "the tunnel ended";
        EXPECT_LE(*bounded, LaunchedErrorFiles::kKept);
        EXPECT_GT(*bounded, LaunchedErrorFiles::kKept - writes.chunk.size());
        EXPECT_EQ(test::readAll(target), kept) << "what the link points at was touched";

        // Let go of once the tunnel has ended.
        ASSERT_TRUE(tunnel->signal(SIGKILL));
        EXPECT_TRUE(test::waitUntil([&] { return !LaunchedErrorFiles::instance().holds(pid); }));
        EXPECT_TRUE(DetachedProcessLauncher::endOf(pid).has_value());
    }
}

// Whether every whole line of the text (up to its last line break: the
// writer may be inside the next) is one of the writer's, in the order it
// wrote them (numbered by its write).
testing::AssertionResult wholeLinesInOrder(const QByteArray &text) {
    static const QRegularExpression form(
        QStringLiteral("^level=warn msg=\"upstream slow\" write=(\\d+) profile=chatty$"));
    const qsizetype end = text.lastIndexOf('\n');
    if (end < 0) {
        return testing::AssertionSuccess();
    }
    qint64 previous = 0;
    for (const QByteArray &got : text.left(end).split('\n')) {
        const QRegularExpressionMatch match = form.match(QString::fromUtf8(got));
        if (!match.hasMatch()) {
            return testing::AssertionFailure() << "not a whole line of the writer: " << got.left(200).toStdString();
        }
        const qint64 number = match.captured(1).toLongLong();
        if (number < previous) {
            return testing::AssertionFailure() << "a line written later stands before " << got.toStdString();
        }
        previous = number;
    }
    return testing::AssertionSuccess();
}

TEST(LaunchedErrorFiles, ACutUnderAFloodingWriterLeavesOnlyItsWholeLinesInTheirOrder) {
    FakePeers peers;
    QTemporaryDir folder;
    const QString errorLog = folder.filePath("tunnel-chatty.stderr.log");
    peers.writeProfile("chatty", test::freeLoopbackPort());
    // 64 KiB of lines numbered by their write, a write every millisecond
    // (up to 64 MB/s): of many cuts, some fall between writes, some inside.
    const QByteArray line = "level=warn msg=\"upstream slow\" write={n} profile=chatty\n";
    peers.script("tunnel-client", "run",
                 Json{{"repeatStderr", line.repeated(64 * 1024 / line.size()).toStdString()}, {"repeatIntervalMs", 1}});
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(FakePeers::executable("tunnel-client"),
                                                                    {"run", "--profile", "chatty"},
                                                                    {{"CONTROL_PLANE_API_KEY", "sk-tunnel"}}, {}, errorLog));
    ASSERT_GT(pid, 0);

    constexpr qint64 limit = 256 * 1024;
    constexpr qint64 keep = 64 * 1024;
    for (int cut = 0; cut < 200; ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > limit; }, 30s));
        DetachedProcessLauncher::boundErrorFile(errorLog, limit, keep);
        ASSERT_TRUE(wholeLinesInOrder(test::readAll(errorLog)));
    }
    // What it wrote after the last cut, once it is stopped between writes.
    const qint64 after = QFileInfo(errorLog).size();
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > after + keep; }, 30s));
    ASSERT_TRUE(peers.signal(pid, SIGSTOP));
    ASSERT_TRUE(test::waitUntil([&] {
        const std::optional<test::ProcessStat> stat = test::processStat(pid);
        return stat && stat->state == 'T';
    }));
    const QByteArray text = test::readAll(errorLog);
    ASSERT_TRUE(peers.signal(pid, SIGKILL));
    EXPECT_TRUE(text.endsWith('\n'));
    EXPECT_TRUE(wholeLinesInOrder(text));
}

TEST(LaunchedErrorFiles, ATunnelOfAnEarlierRunStillWritingItsFileStaysBounded) {
    test::TemporaryAppData appData;
    FakePeers peers;
    const ChattyTunnel writes(peers);
    // Launched before this run began: nothing of this run holds its file.
    const QString errorLog = TunnelClientCommands::errorLogPath("chatty");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(errorLog).path()));
    QProcess earlier;
    earlier.setProgram(FakePeers::executable("tunnel-client"));
    earlier.setArguments({"run", "--profile", "chatty"});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("CONTROL_PLANE_API_KEY", "sk-tunnel");
    earlier.setProcessEnvironment(environment);
    earlier.setStandardOutputFile(QProcess::nullDevice());
    earlier.setStandardErrorFile(errorLog, QIODevice::Append);
    qint64 pid = 0;
    ASSERT_TRUE(earlier.startDetached(&pid));
    const std::unique_ptr<test::HeldProcess> tunnel = peers.hold(pid);
    ASSERT_TRUE(tunnel) << "not our fake";
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > 0; }, 30s));
    ASSERT_FALSE(LaunchedErrorFiles::instance().holds(pid));

    TunnelClientCommands::boundLeftoverErrorLogs();
    EXPECT_TRUE(LaunchedErrorFiles::instance().holds(pid));
    ASSERT_TRUE(test::waitUntil([&] { return tunnel->descriptorFileSize(2) == writes.total; }, 60s))
        << tunnel->descriptorFileSize(2).value_or(-1);
    const LaunchedErrorFiles::Share share = LaunchedErrorFiles::instance().share();
    pass(share);
    EXPECT_LE(QFileInfo(errorLog).size(), LaunchedErrorFiles::kKept);
    EXPECT_GT(QFileInfo(errorLog).size(), LaunchedErrorFiles::kKept - writes.chunk.size());
    ASSERT_TRUE(tunnel->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return !tunnel->running(); }));
    // Let go of once it has ended, as a pass now and then finds.
    EXPECT_TRUE(test::waitUntil([&] {
        LaunchedErrorFiles::instance().tick(share);
        return !LaunchedErrorFiles::instance().holds(pid);
    }));
}

TEST(LaunchedErrorFiles, TheFileOfAProcessWhoseEndNobodyTellsIsLetGoOfWhenAStrangerHasTakenItsId) {
    QTemporaryDir dir;
    LaunchedErrorFiles &files = LaunchedErrorFiles::instance();
    const LaunchedErrorFiles::Share share = files.share();
    pass(share);
    // Another process may take the freed id before the stranger: then again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        PipeWaiter writer;
        ASSERT_GT(writer.pid, 0) << std::strerror(writer.error);
        const pid_t pid = writer.pid;
        const int fd = ::open(QFile::encodeName(dir.filePath("tunnel-stranger.stderr.log")).constData(),
                              O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        files.keep(pid, fd, false);
        ASSERT_TRUE(files.holds(pid));
        writer.end();
        PipeWaiter stranger(pid);
        if (stranger.error == EPERM) {
            GTEST_SKIP() << "placing a process on a chosen id needs CAP_SYS_ADMIN";
        }
        // Within the passes that look for ends, the file is let go of,
        // though some process has the id.
        const bool strangerThere = stranger.pid == pid && ::kill(pid, 0) == 0;
        for (int tick = 0; tick < 30 && files.holds(pid); ++tick) {
            files.tick(share);
        }
        if (!strangerThere) {
            continue;
        }
        EXPECT_FALSE(files.holds(pid)) << "the file stays held for the stranger with the id " << pid;
        return;
    }
    FAIL() << "no stranger could be put on a freed id";
}

TEST(LaunchedErrorFiles, ALogsFolderThatIsALinkIsNotFollowed) {
    test::TemporaryAppData appData;
    FakePeers peers;
    QTemporaryDir elsewhere;
    const QString logs = AppPaths::current().logsDirectory();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(logs).path()));
    ASSERT_TRUE(QFile::link(elsewhere.path(), logs));
    // Files of that other folder with the names of tunnel error files.
    const QByteArray large = test::numberedLines(LaunchedErrorFiles::kLimit + 1);
    const QString leftover = elsewhere.filePath("tunnel-old.stderr.log");
    const QString named = elsewhere.filePath("tunnel-refused.stderr.log");
    test::writeAll(leftover, large);
    test::writeAll(named, large);

    TunnelClientCommands::boundLeftoverErrorLogs();
    DetachedProcessLauncher::boundErrorFile(TunnelClientCommands::errorLogFile("old"));
    // A launch keeps no error file there: neither emptied nor written to.
    peers.writeProfile("refused", "name: refused\nconfig_version: 3\n");
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(FakePeers::executable("tunnel-client"),
                                                                    {"run", "--profile", "refused"}, {}, {},
                                                                    TunnelClientCommands::errorLogPath("refused")));
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(LaunchedErrorFiles::instance().holds(pid));
    ASSERT_TRUE(test::waitUntil([&] { return DetachedProcessLauncher::endOf(pid).has_value(); }));

    EXPECT_TRUE(QFileInfo(logs).isSymLink());
    EXPECT_EQ(test::readAll(leftover), large);
    EXPECT_EQ(test::readAll(named), large);
}

TEST(LaunchedErrorFiles, TheMonitorsShareOnePassATick) {
    LaunchedErrorFiles &files = LaunchedErrorFiles::instance();
    LaunchedErrorFiles::Share supervisor = files.share();
    const LaunchedErrorFiles::Share profiles = files.share();
    pass(supervisor);
    // The two monitors tick about a second apart: one pass a period.
    const quint64 before = files.passes();
    for (int period = 0; period < 3; ++period) {
        files.tick(profiles);
        files.tick(supervisor);
    }
    EXPECT_EQ(files.passes(), before + 3);
    // The other monitor takes over from one let go of at its next tick...
    supervisor.reset();
    files.tick(profiles);
    EXPECT_EQ(files.passes(), before + 4);
    // ...and from one that stops ticking, at its second.
    const LaunchedErrorFiles::Share stuck = files.share();
    pass(stuck);
    const quint64 stuckFrom = files.passes();
    files.tick(profiles);
    EXPECT_EQ(files.passes(), stuckFrom);
    files.tick(profiles);
    EXPECT_EQ(files.passes(), stuckFrom + 1);
}

} // namespace
} // namespace vendrel
