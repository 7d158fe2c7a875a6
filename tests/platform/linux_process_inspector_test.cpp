// The /proc reader over fixture trees laid out like /proc.

#include "platform/linux_process_inspector.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vendrel {
namespace {

// A fake /proc: one folder per process with stat, status, comm, cmdline, an
// exe link and fd links, and the two TCP socket tables.
class ProcFixture {
public:
    // The defaults describe a sleeping child of process 1, so a test names just the fields it is
    // about. Designated initializers must follow the order of declaration, so moving a field here
    // can break the tests' add() calls.
    struct Process {
        qint64 pid = 0;
        qint64 parent = 1;
        char state = 'S';
        QString comm = QStringLiteral("proc");
        QStringList argv = {};
        QString exe = {};        // link target; empty: no link
        QList<quint64> sockets = {}; // socket inodes among its fds
        // A value other than the pid makes the entry a thread of that process: pid 105 with tgid
        // 100 is a thread of 100.
        qint64 tgid = 0;         // 0: the pid itself
    };

    // table() writes its files into this folder and does not create it.
    ProcFixture() { QDir().mkpath(root() + "/net"); }
    QString root() const { return _dir.path(); }

    // Writes the entry in the layout of the kernel's text files. A pid without an exe gets no such
    // link, and sockets appear as links in the fd folder, which ties a process to the inodes in
    // the socket tables.
    void add(const Process &p) {
        const QString folder = root() + "/" + QString::number(p.pid);
        QDir().mkpath(folder + "/fd");
        // The pid fills three places: the pid itself, the process group and the session. Each
        // arg() call replaces the lowest marker left, so the order of the calls must follow the
        // numbers, and a name holding a marker such as %3 would spoil the line.
        test::writeAll(folder + "/stat", QStringLiteral("%1 (%2) %3 %4 %1 %1 0 -1 4194560 0 0\n")
                                             .arg(p.pid)
                                             .arg(p.comm)
                                             .arg(QChar::fromLatin1(p.state))
                                             .arg(p.parent)
                                             .toUtf8());
        test::writeAll(folder + "/status",
                       QStringLiteral("Name:\t%1\nUmask:\t0022\nState:\t%2\nTgid:\t%3\nPid:\t%4\n")
                           .arg(p.comm)
                           .arg(QChar::fromLatin1(p.state))
                           .arg(p.tgid ? p.tgid : p.pid)
                           .arg(p.pid)
                           .toUtf8());
        test::writeAll(folder + "/comm", (p.comm + "\n").toUtf8());
        QByteArray cmdline;
        for (const QString &argument : p.argv) {
            // Each argument ends with a NUL, the last one too, as in the kernel's file. An empty
            // argument is thus a lone NUL, and an empty list leaves the file empty.
            cmdline += argument.toUtf8() + '\0';
        }
        test::writeAll(folder + "/cmdline", cmdline);
        if (!p.exe.isEmpty()) {
            // The target need not exist: a symbolic link can dangle, and its text can still be
            // read.
            QFile::link(p.exe, folder + "/exe");
        }
        int fd = 3;
        // A descriptor that is no socket, which a search for sockets has to pass over. The sockets
        // are numbered from 3 upwards, and a later test relies on that when it removes fd/3.
        QFile::link("/dev/null", folder + "/fd/0");
        for (quint64 inode : p.sockets) {
            QFile::link(QStringLiteral("socket:[%1]").arg(inode), folder + "/fd/" + QString::number(fd++));
        }
    }

    // Rows of (local "HEX:PORT", state, inode), owned by that user (ours
    // when none is given).
    void table(const QString &name, const QList<std::tuple<QString, QString, quint64>> &rows,
               uint uid = static_cast<uint>(::geteuid())) {
        QByteArray text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        int sl = 0;
        for (const auto &[local, state, inode] : rows) {
            // The uid column stands before the inode, but the inode is passed first, hence %5
            // ahead of %4. Swapping the last two arg() calls would exchange owner and inode.
            text += QStringLiteral("   %1: %2 00000000:0000 %3 00000000:00000000 00:00000000 00000000  %5        0 %4 1 "
                                   "0000000000000000 100 0 0 10 0\n")
                        .arg(sl++)
                        .arg(local, state)
                        .arg(inode)
                        .arg(uid)
                        .toUtf8();
        }
        test::writeAll(root() + "/net/" + name, text);
    }

private:
    // Deletes the tree with the fixture, so an inspector must not be asked after its fixture is
    // gone.
    QTemporaryDir _dir;
};

// 127.0.0.1 and :: as /proc writes them.
QString v4(int port) { return QStringLiteral("0100007F:%1").arg(port, 4, 16, QChar(u'0')).toUpper(); }
// The port is padded to four upper-case hex digits: 8080 becomes 1F90 and 80 becomes 0050. The
// zero address stands for all local addresses.
QString any4(int port) { return QStringLiteral("00000000:%1").arg(port, 4, 16, QChar(u'0')).toUpper(); }
QString any6(int port) {
    return QStringLiteral("00000000000000000000000000000000:%1").arg(port, 4, 16, QChar(u'0')).toUpper();
}

TEST(LinuxProcessInspector, ExistenceTreatsZombiesThreadsAndMissingEntriesAsEnded) {
    ProcFixture proc;
    proc.add({.pid = 100, .state = 'S'});
    proc.add({.pid = 101, .state = 'R'});
    proc.add({.pid = 102, .state = 'Z'});
    proc.add({.pid = 103, .state = 'X'});
    proc.add({.pid = 104, .state = 'T'});
    proc.add({.pid = 105, .state = 'S', .tgid = 100}); // a thread of 100
    const LinuxProcessInspector inspector(proc.root());
    // A stopped process (104) still counts as existing, unlike the zombie 102 and the dead 103.
    // 105 has a folder but is a thread, 999 has no folder, and 0 and -5 are no process ids at all.
    const QList<std::pair<qint64, bool>> cases = {{100, true},  {101, true},  {102, false}, {103, false},
                                                  {104, true},  {105, false}, {999, false}, {0, false},
                                                  {-5, false}};
    for (const auto &[pid, alive] : cases) {
        EXPECT_EQ(inspector.exists(pid), alive) << pid;
    }
}

// The machine's own /proc takes a shorter way; it must answer the same.
TEST(LinuxProcessInspector, LiveExistenceRefusesThreadsZombiesAndReapedProcesses) {
    const LinuxProcessInspector inspector;
    EXPECT_TRUE(inspector.exists(::getpid()));

    std::atomic<pid_t> threadId{0};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        // The kernel's thread id, not the pthread handle: for a second thread it differs from
        // getpid(), yet /proc/<id> can be opened under it.
        threadId = static_cast<pid_t>(::syscall(SYS_gettid));
        // Keeps the thread alive during the check. Had it ended, exists() would say false because
        // the entry is gone, and the test would show nothing about threads.
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // 0 means that the worker has not stored its id yet.
    while (threadId == 0) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(inspector.exists(threadId)) << "a thread id is not a process";
    release = true;
    worker.join();

    const pid_t child = ::fork();
    // The child leaves through _exit, so it neither runs the exit handlers copied from the test
    // program nor flushes its buffers a second time.
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Not waited for yet: a zombie, whose /proc entry stays until it is reaped.
    ASSERT_TRUE(test::waitUntil([&] {
        // fork() can return here before the child has ended, so the test waits for the state
        // letter Z, which follows the closing parenthesis of the name.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
    }));
    EXPECT_FALSE(inspector.exists(child)) << "a zombie has ended";
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(inspector.exists(child)) << "a reaped process is gone";
}

TEST(LinuxProcessInspector, ExecutablePathDropsTheDeletedMarkAndNeedsALiveProcess) {
    ProcFixture proc;
    proc.add({.pid = 200, .exe = "/opt/tc/tunnel-client"});
    // Linux adds " (deleted)" to the link text once the file has been removed or replaced, as in
    // an update of a running program. The path is expected without it.
    proc.add({.pid = 201, .exe = "/opt/tc/tunnel-client (deleted)"});
    // The link is readable, so it is the state Z alone that makes the answer nullopt. 203 is the
    // opposite case: alive, but without a link.
    proc.add({.pid = 202, .state = 'Z', .exe = "/opt/tc/tunnel-client"});
    proc.add({.pid = 203});
    const LinuxProcessInspector inspector(proc.root());
    EXPECT_EQ(inspector.executablePath(200), "/opt/tc/tunnel-client");
    EXPECT_EQ(inspector.executablePath(201), "/opt/tc/tunnel-client");
    EXPECT_EQ(inspector.executablePath(202), std::nullopt);
    EXPECT_EQ(inspector.executablePath(203), std::nullopt);
    EXPECT_EQ(inspector.executablePath(999), std::nullopt);
}

TEST(LinuxProcessInspector, CommandLineQuotesArgumentsHoldingBlanks) {
    auto nulTerminated = [](const QStringList &argv) {
        QByteArray bytes;
        for (const QString &argument : argv) {
            bytes += argument.toUtf8() + '\0';
        }
        return bytes;
    };
    // Arguments are joined with blanks, and quotes go around those that hold a blank or are empty;
    // otherwise the empty value after --x would vanish. Quotes inside an argument get a backslash.
    // A missing final NUL is accepted, while input of nothing but NULs counts as no command line.
    const QList<std::pair<QByteArray, std::optional<QString>>> cases = {
        {nulTerminated({"tunnel-client", "run", "--profile", "My Tunnel"}), R"(tunnel-client run --profile "My Tunnel")"},
        {nulTerminated({"serena", "--project", "/src/my app", "--x", ""}), R"(serena --project "/src/my app" --x "")"},
        {nulTerminated({"a", "say \"hi\""}), R"(a "say \"hi\"")"},
        {QByteArray("no-nul-at-end"), "no-nul-at-end"},
        {QByteArray(), std::nullopt}, // kernel threads and zombies
        {QByteArray(2, '\0'), std::nullopt},
    };
    for (const auto &[raw, expected] : cases) {
        EXPECT_EQ(LinuxProcessInspector::parseCommandLine(raw), expected) << raw.toStdString();
    }
    ProcFixture proc;
    proc.add({.pid = 300, .argv = {"tunnel-client", "run", "--profile", "My Tunnel"}});
    EXPECT_EQ(LinuxProcessInspector(proc.root()).commandLine(300), R"(tunnel-client run --profile "My Tunnel")");
    EXPECT_EQ(LinuxProcessInspector(proc.root()).commandLine(301), std::nullopt);
}

TEST(LinuxProcessInspector, StatFieldsSurviveNamesWithBlanksAndParentheses) {
    // The name itself holds blanks and parentheses, so its end is the last closing parenthesis in
    // the line. Stopping at the first one would leave " (name)) Z 12", and the state would be read
    // as an opening parenthesis.
    const auto fields = LinuxProcessInspector::parseStat("77 (we ird) (name)) Z 12 77 77 0 -1\n");
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->state, 'Z');
    EXPECT_EQ(fields->parent, 12);
    EXPECT_EQ(LinuxProcessInspector::parseStat("garbage"), std::nullopt);
    EXPECT_EQ(LinuxProcessInspector::parseStat(""), std::nullopt);
}

TEST(LinuxProcessInspector, SocketTableRowsListenOnExactlyThatPort) {
    ProcFixture proc;
    // State 0A is LISTEN, and rows in another state do not count: process 50 holds just the
    // established 9001 and so is missing from the result for 8080.
    proc.table("tcp", {{v4(8080), "01", 9001},     // ESTABLISHED
                       {v4(8080), "06", 0},        // TIME_WAIT has no inode
                       {any4(18080), "0A", 9002},  // 18080, not 8080
                       {any4(8080), "0A", 9003},
                       {v4(8080), "0A", 9004},
                       {v4(8081), "0A", 9005}});
    proc.table("tcp6", {{any6(8080), "0A", 9006}, {any6(18080), "0A", 9007}});
    proc.add({.pid = 50, .sockets = {9001}});
    proc.add({.pid = 60, .sockets = {9002, 9007}});
    proc.add({.pid = 70, .sockets = {9006}});     // IPv6 only
    proc.add({.pid = 80, .sockets = {9004, 9003}}); // two rows, listed once
    proc.add({.pid = 90, .sockets = {9004}});       // an inherited listening socket
    proc.add({.pid = 95, .sockets = {9005}});
    const LinuxProcessInspector inspector(proc.root());
    // Pids come in the order of the rows and, within a row, in ascending order, with repeats
    // dropped: 80 holds both 9003 and 9004 but is listed once.
    const QList<std::pair<int, QList<qint64>>> cases = {
        {8080, {80, 90, 70}}, // row order: 9003 (80), 9004 (80, 90), then tcp6's 9006 (70)
        {18080, {60}},
        {8081, {95}},
        {80, {}},
    };
    for (const auto &[port, pids] : cases) {
        EXPECT_EQ(inspector.listeningPids(port), pids) << port;
    }
    // The row has the right port (1F90 is 8080) and state but breaks off before the inode, so it
    // is skipped and not read as inode 0.
    EXPECT_EQ(LinuxProcessInspector::parseListeningInodes("header\n   0: 0100007F:1F90 00000000:0000 0A short\n", 8080),
              QList<quint64>());
}

TEST(LinuxProcessInspector, PortListenersNameTheirOwnerAndAHolderStillHoldingThem) {
    ProcFixture proc;
    const uint self = static_cast<uint>(::geteuid());
    proc.table("tcp", {{any4(8080), "0A", 9003}, {v4(8080), "0A", 9004}, {v4(8081), "0A", 9005}});
    // Another user's socket: its process is never looked for (but by root,
    // who may look into every process).
    proc.table("tcp6", {{any6(8080), "0A", 9006}}, self + 1);
    // The tcp6 row belongs to the next user id, so its holder 70 is expected just when the test
    // runs as root; otherwise the row is still reported, with an empty list.
    const QList<qint64> theirs = self == 0 ? QList<qint64>{70} : QList<qint64>{};
    proc.add({.pid = 70, .sockets = {9006}});
    proc.add({.pid = 80, .sockets = {9004, 9003}});
    proc.add({.pid = 90, .sockets = {9004}});
    proc.add({.pid = 95, .sockets = {9005}});
    const LinuxProcessInspector inspector(proc.root());
    const auto holders = [&](int port) {
        QList<std::pair<std::optional<uint>, QList<qint64>>> seen;
        for (const PortListener &listener : inspector.portListeners(port)) {
            seen.append({listener.ownerId, listener.pids});
        }
        return seen;
    };
    using Seen = QList<std::pair<std::optional<uint>, QList<qint64>>>;
    // One listener per row, in table order, and not one per process. Inode 9004 is held by both 80
    // and 90, but its listener names a single holder, here 90.
    EXPECT_EQ(holders(8080), (Seen{{self, {80}}, {self, {90}}, {self + 1, theirs}}));
    EXPECT_EQ(holders(8081), (Seen{{self, {95}}}));
    EXPECT_EQ(holders(80), Seen{});

    // The holder found before has let go of the socket: the one that holds
    // it now is named, never the one remembered.
    QFile::remove(proc.root() + "/90/fd/3");
    // fd/3 is the only socket link of 90 and of 95, so both now hold none, though their folders
    // remain.
    QFile::remove(proc.root() + "/95/fd/3");
    proc.add({.pid = 85, .sockets = {9005}});
    // The same inspector is asked again, so anything it kept from the first call is put to the
    // test. 9004 falls back to its remaining holder 80, which therefore appears twice, and 9005
    // moves from 95 to 85.
    EXPECT_EQ(holders(8080), (Seen{{self, {80}}, {self, {80}}, {self + 1, theirs}}));
    EXPECT_EQ(holders(8081), (Seen{{self, {85}}}));
}

TEST(LinuxProcessInspector, FindsProcessesByNameAndWalksDescendants) {
    ProcFixture proc;
    proc.add({.pid = 10, .parent = 1, .comm = "tunnel-client"});
    proc.add({.pid = 11, .parent = 10, .comm = "serena"});
    proc.add({.pid = 12, .parent = 11, .comm = "python3"});
    proc.add({.pid = 13, .parent = 10, .comm = "tunnel-client"});
    // Has the searched name and a parent inside the tree, but is a zombie, so it appears neither
    // among the named processes nor among the descendants.
    proc.add({.pid = 14, .parent = 12, .state = 'Z', .comm = "tunnel-client"});
    // Begins with the searched name, so a comparison by prefix would wrongly return 20 as well.
    proc.add({.pid = 20, .parent = 1, .comm = "tunnel-client-old"});
    proc.add({.pid = 21, .parent = 20, .comm = "child"});
    const LinuxProcessInspector inspector(proc.root());
    EXPECT_EQ(inspector.processIdsNamed("tunnel-client"), (QList<qint64>{10, 13}));
    // The order is level by level: 11 and 13 are children of 10, and 12 follows as the child of
    // 11. Going depth first would give 11, 12, 13.
    EXPECT_EQ(inspector.descendants(10), (QList<qint64>{11, 13, 12}));
    // The only child of 12 is the zombie 14, so nothing is left to list.
    EXPECT_EQ(inspector.descendants(12), QList<qint64>());
    EXPECT_EQ(inspector.descendants(20), QList<qint64>{21});
}

} // namespace
} // namespace vendrel
