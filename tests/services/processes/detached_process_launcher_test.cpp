// Detached launches of the fake tunnel-client: the working directory, the
// environment, the standard streams, inherited descriptors, the life of the
// process after its launcher, and the launch error.

#include "services/processes/detached_process_launcher.h"


#include "core/errors.h"
#include "services/processes/process_discovery_service.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::FakeCall;
using test::FakePeers;

// Names the variable that carries the path of the helper's output file. It is also the helper's
// switch: without it the helper test skips itself in an ordinary run.
constexpr const char *kHelperOutput = "VENDREL_TEST_LAUNCHER_HELPER_OUTPUT";

// The session a process runs in, from /proc/<pid>/stat.
qint64 sessionOf(qint64 pid) {
    // The second field is the program name in parentheses and may itself hold spaces or a closing
    // parenthesis, so the split starts after the last one. From "412 (a) b) S 1 412 412" remains
    // "S 1 412 412", whose item 3 is the session, 412. Empty text gives 0, which equals no
    // launched pid.
    const QByteArray stat = test::readAll(QString("/proc/%1/stat").arg(pid));
    // After ") ": state, ppid, pgrp, session.
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(3).toLongLong();
}

// Matches by pid, so that a call logged by another launch is not mistaken for this one. The result
// is optional and has to be asserted before it is read.
std::optional<FakeCall> callOf(const FakePeers &peers, qint64 pid) {
    return peers.waitForCall("tunnel-client", [pid](const FakeCall &call) { return call.pid == pid; });
}

// Sets up things a child would normally inherit, namely two variables, a listening socket and an
// open file, and then checks from the fake's own record what really reached it.
TEST(DetachedProcessLauncher, StartsWithTheGivenFolderAndEnvironmentAndNothingOfOurs) {
    FakePeers peers;
    QTemporaryDir folder;
    test::ScopedEnvironment inherited("VENDREL_TEST_INHERITED", "from-parent");
    test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", "sk-of-the-application");
    QTcpServer openSocket; // a descriptor of ours that must not leak
    ASSERT_TRUE(openSocket.listen(QHostAddress::LocalHost, 0));
    QFile openFile(folder.filePath("held.txt"));
    ASSERT_TRUE(openFile.open(QIODevice::WriteOnly));

    const int admin = test::freeLoopbackPort();
    // A profile that needs no key: the key is what this test watches.
    peers.writeProfile("alpha", QString("name: alpha\ntunnel_id: tun-test\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n").arg(admin));
    // Two usable entries and four that no environment can hold: a variable is stored as name=value
    // ended by a NUL, so an empty name, an equals sign in the name or a NUL on either side would
    // garble it. The launch still has to succeed with such entries present.
    const EnvironmentOverlay overlay{{"VENDREL_TEST_ADDED", "added"},
                                     {"VENDREL_TEST_INHERITED", "replaced"},
                                     {"", "empty key"},
                                     {"VENDREL_TEST_BAD=KEY", "x"},
                                     {QString("VENDREL_TEST_NUL") + QChar(u'\0'), "x"},
                                     {"VENDREL_TEST_NUL_VALUE", QString("a") + QChar(u'\0') + "b"}};
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(
        FakePeers::executable("tunnel-client"), {"run", "--profile", "alpha"}, overlay, folder.path()));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::waitForListening(admin));

    const auto call = callOf(peers, pid);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->argv, QStringList({"run", "--profile", "alpha"}));
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link, while the child reports the resolved path.
    EXPECT_EQ(QDir(call->cwd).canonicalPath(), QDir(folder.path()).canonicalPath());
    EXPECT_EQ(call->environment.value("VENDREL_TEST_ADDED"), "added");
    EXPECT_EQ(call->environment.value("VENDREL_TEST_INHERITED"), "replaced");
    EXPECT_FALSE(call->environment.contains("VENDREL_TEST_NUL_VALUE"));
    // Searching the joined names for BAD also catches the garbled form: passed on as it is, the
    // entry would arrive as VENDREL_TEST_BAD with the value "KEY=x".
    EXPECT_FALSE(call->environment.keys().join(',').contains("BAD"));
    // The application's key is not handed on unless the caller sets it.
    EXPECT_EQ(call->keySha256, std::nullopt);
    EXPECT_EQ(call->standardStreams, QStringList({"/dev/null", "/dev/null", "/dev/null"}));
    // The exact list matters: the listening socket or the open file above would show up as a
    // further number. An inherited socket would keep its port taken for as long as the child
    // lives.
    EXPECT_EQ(call->openFds, (QList<int>{0, 1, 2}));
    // In a session of its own: no hang-up or job-control signal of ours reaches it.
    EXPECT_EQ(sessionOf(pid), pid);
    // Ties the launch to process discovery, which has to recognise the new process by its pid and
    // profile name.
    EXPECT_TRUE(test::runTask(ProcessDiscoveryService::shared()->isTunnelClientPidForProfile(pid, "alpha")));
}

// Covers both ways a process can end. A ProcessEnd carries either an exit code or a signal, and
// the other member stays empty; the profile with config_version 3 makes the fake exit with 1
// without being told to.
TEST(DetachedProcessLauncher, IsReapedWhenItEndsAndTellsHowItEnded) {
    FakePeers peers;
    const int admin = test::freeLoopbackPort();
    peers.writeProfile("ends", QString("name: ends\ntunnel_id: tun-test\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n").arg(admin));
    peers.writeProfile("refuses", "name: refuses\nconfig_version: 3\n");
    const struct {
        const char *what;
        QString profile;
        bool kill;
        ProcessEnd end;
    } cases[] = {
        {"ended by a signal", "ends", true, ProcessEnd{.exitCode = std::nullopt, .signal = SIGKILL}},
        {"exited by itself", "refuses", false, ProcessEnd{.exitCode = 1, .signal = std::nullopt}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 pid = test::runTask(
            DetachedProcessLauncher::start(FakePeers::executable("tunnel-client"), {"run", "--profile", c.profile}));
        ASSERT_GT(pid, 0);
        // Known by its start time as well, which the fake logs: a later
        // process given its id is not taken for it.
        const auto call = callOf(peers, pid);
        ASSERT_TRUE(call);
        const std::optional<test::OwnChild> launched = test::OwnChild::ofCall(*call);
        ASSERT_TRUE(launched);
        if (c.kill) {
            // Waiting for the port makes sure the process is up before it is killed, so the check
            // that it has no end yet looks at a process that really runs.
            ASSERT_TRUE(test::waitForListening(admin));
            // No value stands for "still running" here and for "not known" at the end of the test,
            // so a caller cannot tell these two apart by endOf alone.
            EXPECT_EQ(DetachedProcessLauncher::endOf(pid), std::nullopt) << "it runs";
            ASSERT_TRUE(peers.signal(pid, SIGKILL));
        }
        // Reaped from the event loop: no zombie of ours is left.
        EXPECT_TRUE(test::waitUntil([&] { return launched->gone(); })) << "left as a zombie";
        // The end is still known after the process has been reaped, when the system itself no
        // longer has a record of the pid, so the launcher must have kept it.
        EXPECT_EQ(DetachedProcessLauncher::endOf(pid), std::optional<ProcessEnd>(c.end));
    }
    // A process this run did not launch: not known.
    EXPECT_EQ(DetachedProcessLauncher::endOf(1), std::nullopt);
}

// A message begins at a line without indentation and takes in the indented lines after it, each
// trimmed and joined by one space. lastErrorMessage returns the last such message, while
// lastErrorMessageStartingWith looks for the marker, even inside a line, and returns the text from
// there on.
TEST(DetachedProcessLauncher, TheLastErrorMessageKeepsItsIndentedLines) {
    QTemporaryDir folder;
    const QString file = folder.filePath("stderr.log");
    const struct {
        const char *what;
        QByteArray text;
        QString last;
        QString marked; // from "configure tunnel-client: " on
    } cases[] = {
        {"one line", "starting\nconfigure tunnel-client: unsupported config_version 3\n", "configure tunnel-client: unsupported config_version 3",
         "configure tunnel-client: unsupported config_version 3"},
        // The strict YAML decoder names each bad field on a line of its own.
        {"a message over several lines",
         "configure tunnel-client: load profile: yaml: unmarshal errors:\n  line 7: field bogus not found in type "
         "config.Profile\n  line 9: field extra not found in type config.Profile\n",
         "configure tunnel-client: load profile: yaml: unmarshal errors: line 7: field bogus not found in type "
         "config.Profile line 9: field extra not found in type config.Profile",
         "configure tunnel-client: load profile: yaml: unmarshal errors: line 7: field bogus not found in type "
         "config.Profile line 9: field extra not found in type config.Profile"},
        {"the marker in the middle of a line, then another message",
         "2026/01/15 error: configure tunnel-client: bad\n    detail\nshutting down\n", "shutting down",
         "configure tunnel-client: bad detail"},
        {"indented lines only", "  one\r\n  two\r\n", "two", ""},
        {"nothing", "", "", ""},
    };
    // In the third case the last message is "shutting down", while the marked one starts in the
    // middle of the first line, takes in "detail" and stops before the next unindented line. With
    // indented lines alone there is no beginning to go back to, so the last line, "two", is
    // returned without its carriage return. A missing marker gives an empty text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::writeAll(file, c.text);
        EXPECT_EQ(DetachedProcessLauncher::lastErrorMessage(file), c.last);
        EXPECT_EQ(DetachedProcessLauncher::lastErrorMessageStartingWith(file, "configure tunnel-client: "), c.marked);
    }
}

TEST(DetachedProcessLauncher, KeepsTheStandardErrorOfThisLaunchInTheGivenFile) {
    FakePeers peers;
    QTemporaryDir folder;
    const QString errorLog = folder.filePath("tunnel-refused.stderr.log");
    // Old content is put there first to show that a launch starts with an empty log: a message
    // from an earlier run could otherwise be read as the reason for this failure.
    test::writeAll(errorLog, "left from an earlier run\n");
    peers.writeProfile("refused", "name: refused\nconfig_version: 3\n");
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(
        FakePeers::executable("tunnel-client"), {"run", "--profile", "refused"}, {}, {}, errorLog));
    ASSERT_GT(pid, 0);
    const auto call = callOf(peers, pid);
    ASSERT_TRUE(call);
    const std::optional<test::OwnChild> launched = test::OwnChild::ofCall(*call);
    ASSERT_TRUE(launched);
    // The log is read after the process has gone, because a message still being written could be
    // seen in part.
    ASSERT_TRUE(test::waitUntil([&] { return launched->gone(); }));
    EXPECT_EQ(DetachedProcessLauncher::lastErrorLine(errorLog),
              "configure tunnel-client: unsupported config_version 3 (this tunnel-client reads version 1)");
    EXPECT_FALSE(test::readAll(errorLog).contains("earlier run"));
    // Naming an error log redirects descriptor 2 alone; standard output still goes to /dev/null.
    EXPECT_EQ(call->standardStreams.value(2), errorLog);
    EXPECT_EQ(call->standardStreams.value(1), "/dev/null");

    // Bounded: a file within the bound is kept; one past it keeps only the
    // whole lines that fit in what is kept (here none).
    DetachedProcessLauncher::boundErrorFile(errorLog, 1 << 20);
    EXPECT_FALSE(test::readAll(errorLog).isEmpty());
    // The one message is longer than 8 bytes, so the part that would be kept holds no complete
    // line. The result is an empty file rather than the tail of a broken line.
    DetachedProcessLauncher::boundErrorFile(errorLog, 8);
    EXPECT_TRUE(test::readAll(errorLog).isEmpty());
    EXPECT_EQ(DetachedProcessLauncher::lastErrorLine(errorLog), "");
}

// The log of a running process has to be shortened in place: the process holds the file open, so
// putting a new file under the name would leave it writing to the old one.
TEST(DetachedProcessLauncher, AnErrorFileIsCutBackToItsLastLinesWhileItsTunnelWritesOn) {
    FakePeers peers;
    QTemporaryDir folder;
    const QString errorLog = folder.filePath("tunnel-chatty.stderr.log");
    const int admin = test::freeLoopbackPort();
    peers.writeProfile("chatty", admin);
    const QByteArray line = "level=warn msg=\"upstream slow\" attempt=7 profile=chatty\n";
    // The line has 56 bytes, so eight of them make 448 a turn. Passing 64 KiB, which is 65536
    // bytes, takes 147 turns, about three seconds at 20 ms each and well inside the 30 second
    // limit below.
    peers.script("tunnel-client", "run", Json{{"repeatStderr", line.repeated(8).toStdString()}, {"repeatIntervalMs", 20}});
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(FakePeers::executable("tunnel-client"),
                                                                    {"run", "--profile", "chatty"},
                                                                    {{"CONTROL_PLANE_API_KEY", "sk-tunnel"}}, {}, errorLog));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > 64 * 1024; }, 30s))
        << test::readAll(errorLog).left(500).toStdString();

    // The first number is the size above which the file is cut, the second how much of its end may
    // be kept. At more than 64 KiB the file is over the bound, so at most its last 8 KiB stay,
    // less the broken line at the front.
    DetachedProcessLauncher::boundErrorFile(errorLog, 32 * 1024, 8 * 1024);
    const qint64 cut = QFileInfo(errorLog).size();
    // Compared with the bound and not with the 8 KiB kept, since the process may write more
    // between the cut and the measurement.
    EXPECT_LT(cut, 32 * 1024);
    // It writes on at the new end: no hole where the cut-away bytes were.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo(errorLog).size() > cut + 4 * 1024; }, 30s));
    const QByteArray text = test::readAll(errorLog);
    // A descriptor that kept its old offset would write far behind the new end, and the gap would
    // read as NUL bytes. Writing in append mode goes to the current end each time, which is what
    // this check depends on.
    EXPECT_FALSE(text.contains('\0'));
    // Starting with one whole line shows that the cut fell on a line boundary.
    EXPECT_TRUE(text.startsWith(line)) << "cut inside a line";
    EXPECT_EQ(DetachedProcessLauncher::lastErrorLine(errorLog), line.trimmed());

    // The cut must not disturb the writer, which has to be running still when the test kills it.
    EXPECT_EQ(DetachedProcessLauncher::endOf(pid), std::nullopt) << "it runs";
    ASSERT_TRUE(peers.signal(pid, SIGKILL));
    // Polled, because the end is recorded when the child is reaped from the event loop, some time
    // after the signal was sent.
    EXPECT_TRUE(test::waitUntil([&] { return DetachedProcessLauncher::endOf(pid).has_value(); }));
}

// Following the link would empty or overwrite a file that has nothing to do with the launch. The
// target is therefore compared in full after the launch, and again after the log has been read and
// bounded.
TEST(DetachedProcessLauncher, AStandardErrorFileReplacedByALinkNeverTouchesWhatItPointsAt) {
    FakePeers peers;
    QTemporaryDir folder;
    const QString target = folder.filePath("someone-elses.txt");
    // At 10240 bytes the target is far above the bound of 8 used at the end, so a cut that
    // followed the link would be seen.
    const QByteArray kept(10 * 1024, 'k');
    test::writeAll(target, kept);
    const QString errorLog = folder.filePath("tunnel-refused.stderr.log");
    ASSERT_TRUE(QFile::link(target, errorLog));
    peers.writeProfile("refused", "name: refused\nconfig_version: 3\n");
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(
        FakePeers::executable("tunnel-client"), {"run", "--profile", "refused"}, {}, {}, errorLog));
    ASSERT_GT(pid, 0);
    const auto call = callOf(peers, pid);
    ASSERT_TRUE(call);
    const std::optional<test::OwnChild> launched = test::OwnChild::ofCall(*call);
    ASSERT_TRUE(launched);
    ASSERT_TRUE(test::waitUntil([&] { return launched->gone(); }));
    // The launch's own file took the link's place; the target is as it was.
    EXPECT_FALSE(QFileInfo(errorLog).isSymLink());
    EXPECT_EQ(DetachedProcessLauncher::lastErrorLine(errorLog),
              "configure tunnel-client: unsupported config_version 3 (this tunnel-client reads version 1)");
    EXPECT_EQ(test::readAll(target), kept);
    // The new log must be readable neither by the group nor by others, whatever the umask of the
    // test run allows.
    EXPECT_EQ(QFileInfo(errorLog).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);

    // A link planted later is neither read nor cut.
    ASSERT_TRUE(QFile::remove(errorLog));
    ASSERT_TRUE(QFile::link(target, errorLog));
    // The target is full of text, so an empty answer shows that the link was not followed.
    EXPECT_EQ(DetachedProcessLauncher::lastErrorLine(errorLog), "");
    DetachedProcessLauncher::boundErrorFile(errorLog, 8);
    EXPECT_EQ(test::readAll(target), kept);
}

// The counterpart of the first test, in which a key in the application's own environment stayed
// behind: a key named in the overlay does arrive. The fake records a hash rather than the key, so
// the hashes are compared.
TEST(DetachedProcessLauncher, HandsTheKeyOnlyThroughTheOverlay) {
    FakePeers peers;
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(
        FakePeers::executable("tunnel-client"), {"doctor", "--profile", "x"}, {{"CONTROL_PLANE_API_KEY", "sk-tunnel"}}));
    const auto call = callOf(peers, pid);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->keySha256, test::sha256Hex("sk-tunnel"));
}

TEST(DetachedProcessLauncher, BlankWorkingDirectoryKeepsOursAndABareNameIsFoundOnPath) {
    FakePeers peers;
    QTemporaryDir ours;
    const QString previous = QDir::currentPath();
    // The current directory belongs to the whole test process. It is put back right after the
    // launch and before the assertions, because a failing ASSERT_TRUE leaves the function at once
    // and later tests would run in a deleted folder.
    QDir::setCurrent(ours.path());
    // section drops the part after the last slash, so "/x/bin/tunnel-client" gives "/x/bin". Put
    // in front of PATH, that folder wins over a tunnel-client installed on the machine.
    test::ScopedEnvironment path("PATH", FakePeers::executable("tunnel-client").section('/', 0, -2) + ":" +
                                             qEnvironmentVariable("PATH"));
    const qint64 pid =
        test::runTask(DetachedProcessLauncher::start("tunnel-client", {"--version"}, {}, QStringLiteral("   ")));
    QDir::setCurrent(previous);
    const auto call = callOf(peers, pid);
    ASSERT_TRUE(call);
    EXPECT_EQ(QDir(call->cwd).canonicalPath(), QDir(ours.path()).canonicalPath());
    EXPECT_EQ(call->exe, FakePeers::executable("tunnel-client"));
}

// A launch that cannot happen must reach the caller as a ProcessLaunchError, not as a pid that
// ends at once.
TEST(DetachedProcessLauncher, FailsWithTheMessageAndTheCommand) {
    struct Case {
        QString executable;
        QString workingDirectory;
        QString message;
    };
    // A missing program and a missing working directory give the same system error text, so the
    // message for the folder has to name it; otherwise the reader would look for the wrong thing.
    const QList<Case> cases = {
        {"/nonexistent/vendrel/tunnel-client", {}, "Process launch failed: No such file or directory."},
        {"no-such-vendrel-program", {}, "Process launch failed: No such file or directory."},
        {FakePeers::executable("tunnel-client"), "/nonexistent/folder",
         "Process launch failed: working directory /nonexistent/folder cannot be used: No such file or directory."},
    };
    for (const Case &c : cases) {
        try {
            test::runTask(DetachedProcessLauncher::start(c.executable, {"run", "--profile", "My Tunnel"}, {},
                                                          c.workingDirectory));
            // ADD_FAILURE records the failure and goes on, whereas FAIL would return and leave the
            // remaining cases untried.
            ADD_FAILURE() << "launched " << c.executable.toStdString();
        } catch (const ProcessLaunchError &error) {
            EXPECT_EQ(error.executable(), c.executable);
            EXPECT_EQ(error.arguments(), QStringList({"run", "--profile", "My Tunnel"}));
            EXPECT_EQ(error.message(), c.message);
            // The command is joined with plain spaces for reading: "My Tunnel" is one item in
            // arguments(), yet appears here without quotes, so this text cannot be split back into
            // arguments.
            EXPECT_EQ(errorText(error), error.message() + "\n" + c.executable + " run --profile My Tunnel");
        }
    }
}

// Run in a process of its own by the test below: launches and exits at once.
TEST(DetachedProcessLauncherHelper, LaunchesAndExits) {
    const QString output = qEnvironmentVariable(kHelperOutput);
    if (output.isEmpty()) {
        GTEST_SKIP() << "only run as the launching process of OutlivesTheProcessThatLaunchedIt";
    }
    const qint64 pid = test::runTask(DetachedProcessLauncher::start(
        FakePeers::executable("tunnel-client"), {"run", "--profile", qEnvironmentVariable("VENDREL_TEST_PROFILE")}));
    // The pid goes through a file because standard output already carries the report of the test
    // framework.
    test::writeAll(output, QByteArray::number(pid));
}

TEST(DetachedProcessLauncher, OutlivesTheProcessThatLaunchedIt) {
    FakePeers peers;
    QTemporaryDir folder;
    const int admin = test::freeLoopbackPort();
    peers.writeProfile("survivor", QString("name: survivor\ntunnel_id: tun-test\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n").arg(admin));
    const QString output = folder.filePath("pid.txt");
    RunOptions options;
    // Starts this same test program again with a filter that selects the helper alone, so the
    // launching process is a real one that ends. runToCompletion returns after that end, so what
    // is checked next happens without the launcher.
    const ProcessResult helper = test::runTask(runToCompletion(
        QCoreApplication::applicationFilePath(), {"--gtest_filter=DetachedProcessLauncherHelper.LaunchesAndExits"}, 60s,
        {{kHelperOutput, output}, {"VENDREL_TEST_PROFILE", "survivor"}}, options));
    ASSERT_TRUE(helper.succeeded()) << helper.standardOutput.toStdString();
    const qint64 pid = test::readAll(output).toLongLong();
    // A helper that skipped its work would also end successfully, but it leaves no pid behind: a
    // missing number reads as 0 and is caught here.
    ASSERT_GT(pid, 0);
    // The launcher's process has ended; the tunnel still runs and serves.
    EXPECT_TRUE(test::waitForListening(admin));
    EXPECT_TRUE(test::runTask(ProcessDiscoveryService::shared()->pidExists(pid)));
    // Finding the same pid by address and profile shows that the survivor is the launched process
    // and not another one listening on that port.
    EXPECT_EQ(test::runTask(ProcessDiscoveryService::shared()->findTunnelPidForProfile(
                  QString("127.0.0.1:%1").arg(admin), "survivor")),
              pid);
}

} // namespace
} // namespace vendrel
