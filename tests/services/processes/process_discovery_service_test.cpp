// Identity tests, finders and verified terminations over a scripted process
// table, so every branch (failures included) can be shown.

#include "services/processes/process_discovery_service.h"

#include "core/errors.h"
#include "platform/port_holder_lookup.h"
#include "support/error_capture.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QMap>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// Puts a scripted process table behind ProcessDiscoveryService, so that identity tests, finders
// and terminations can be run through success and failure without a real process. A test fills the
// table through Fixture, calls the service, and reads back what was signalled and how long it
// took. The service reaches the table through the inspector's overrides and through handles that
// look up their entry anew at each check, so a change shows at once and the inspector must outlive
// its handles. Fixture hands the same manual clock to the service and to the test, which advances
// it to let the service's pauses end.
class ScriptedInspector final : public ProcessInspector {
public:
    // The tests fill this by position, as in {true, exe, commandLine, killError, checks}. A field
    // put between the existing ones would shift those values, so new ones belong at the end, with
    // a default.
    struct Process {
        bool alive = true;
        // Left empty, it stands for an executable that cannot be told, and such a process does not
        // pass as tunnel-client.
        std::optional<QString> exe;
        std::optional<QString> commandLine;
        QString killError = {};     // non-empty: the kill fails with this text
        int runningChecksLeft = -1; // >= 0: ends by itself after that many checks
        bool endsWhenOpened = false; // ends right after a handle was taken
        QList<qint64> children = {};  // signalled with it, held by the termination
        std::optional<uint> owner = {}; // the user it runs as, when told
        std::optional<QString> cwd = {};
        std::optional<QString> name = {};
    };

    QMap<qint64, Process> processes;
    // The order of the ids is the order in which the service sees the listeners, and the finders'
    // answers depend on it.
    QMap<int, QList<qint64>> listeners;
    // Sockets with their owners, for the ports the test names here.
    QMap<int, QList<PortListener>> sockets;
    // Given back as it stands for "tunnel-client", so a test can list ids whose entry is another
    // program or that have no entry.
    QList<qint64> named;
    bool broken = false; // every query raises
    // Runs inside each look over every process (a port's listeners, the
    // processes of a name), on whatever thread the look runs.
    std::function<void()> duringLook;
    // The service calls through const methods, so what they note for the tests has to be mutable.
    // An attempt counts as terminated even when its kill then fails.
    mutable QList<qint64> terminated;
    mutable int commandLineReads = 0;

    bool exists(qint64 pid) const override {
        fail();
        // The test for the key comes first because a const lookup of an unknown id gives a default
        // Process, and that one is alive.
        return processes.contains(pid) && processes[pid].alive;
    }
    std::optional<QString> executablePath(qint64 pid) const override {
        fail();
        return exists(pid) ? processes[pid].exe : std::nullopt;
    }
    std::optional<QString> commandLine(qint64 pid) const override {
        fail();
        // Counts reads of unknown ids too, so a count of zero proves that the command line was not
        // asked for at all.
        ++commandLineReads;
        return processes.contains(pid) ? processes[pid].commandLine : std::nullopt;
    }
    QList<qint64> listeningPids(int port) const override {
        fail();
        // An empty std::function throws when it is called, hence the test. The hook runs before
        // the answer is given, so it can hold up the look or count it.
        if (duringLook) {
            duringLook();
        }
        return listeners.value(port);
    }
    QList<qint64> processIdsNamed(const QString &name) const override {
        fail();
        if (duringLook) {
            duringLook();
        }
        return name == "tunnel-client" ? named : QList<qint64>();
    }
    QList<PortListener> portListeners(int port) const override {
        fail();
        // A port that is not listed here gets the base class's answer. The test is for the key and
        // not for an empty list, so a port can be scripted to have no sockets.
        return sockets.contains(port) ? sockets.value(port) : ProcessInspector::portListeners(port);
    }
    // This and the next two queries do not go through fail(), so they keep answering while the
    // table is broken.
    std::optional<uint> ownerId(qint64 pid) const override {
        return processes.contains(pid) ? processes[pid].owner : std::nullopt;
    }
    std::optional<QString> processName(qint64 pid) const override {
        return processes.contains(pid) ? processes[pid].name : std::nullopt;
    }
    std::optional<QString> workingDirectory(qint64 pid) const override {
        return processes.contains(pid) ? processes[pid].cwd : std::nullopt;
    }

    // Holds the id and not a copy of the entry: what a test or a termination changes in the table
    // is seen by handles opened before.
    class Handle final : public ProcessHandle {
    public:
        Handle(const ScriptedInspector *owner, qint64 pid) : _owner(owner), _pid(pid) {}
        qint64 pid() const override { return _pid; }
        // Each check uses up one of the scripted ones. With 3 left, three calls answer true while
        // the count falls to 0, and the fourth marks the process ended and answers false. A count
        // of -1 leaves the alive flag to the rest of the script.
        bool running() const override {
            // This lookup creates a missing entry, and a created one is alive. A child named in a
            // tree therefore needs an entry of its own that ends, or the wait for it runs its full
            // length.
            auto &process = const_cast<ScriptedInspector *>(_owner)->processes[_pid];
            if (process.runningChecksLeft == 0) {
                process.alive = false;
            } else if (process.runningChecksLeft > 0) {
                --process.runningChecksLeft;
            }
            return process.alive;
        }

    private:
        const ScriptedInspector *_owner;
        qint64 _pid;
    };

    std::unique_ptr<ProcessHandle> open(qint64 pid) const override {
        // No handle for a process that is absent or has ended; the service takes this as nothing
        // left to hold.
        if (!exists(pid)) {
            return nullptr;
        }
        auto handle = std::make_unique<Handle>(this, pid);
        // The handle is made first and the process ended after it. The caller thus holds something
        // that is already gone, which is the moment between opening and verifying.
        if (processes[pid].endsWhenOpened) {
            const_cast<ScriptedInspector *>(this)->processes[pid].alive = false;
        }
        return handle;
    }
    TreeTermination terminateTree(const ProcessHandle &root) const override {
        terminated.append(root.pid());
        auto &process = const_cast<ScriptedInspector *>(this)->processes[root.pid()];
        // A scripted failure leaves the process as it was. Whether that becomes an error depends
        // on the service's next look at whether it still runs.
        if (!process.killError.isEmpty()) {
            return TreeTermination{false, process.killError};
        }
        // A process with a count of checks is left alive and ends through running(), which stands
        // for one that takes a while to vanish. The others end at once.
        if (process.runningChecksLeft < 0) {
            process.alive = false;
        }
        TreeTermination ended{true, {}};
        for (qint64 child : process.children) {
            // The children are handed over as handles and not ended here, so their own entries
            // decide how long the service waits for them.
            ended.descendants.append(std::make_shared<Handle>(this, child));
        }
        return ended;
    }

private:
    // Stands at the head of the queries that the failure test relies on, so that one flag makes
    // them all raise.
    void fail() const {
        if (broken) {
            throw std::runtime_error("the process table cannot be read");
        }
    }
};

// The members are built in the order they stand in: the service takes the inspector and the clock,
// so it has to come after both.
struct Fixture {
    std::shared_ptr<ScriptedInspector> inspector = std::make_shared<ScriptedInspector>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ProcessDiscoveryService service{inspector, clock};

    void tunnel(qint64 pid, const QString &commandLine, const QString &exe = "/usr/local/bin/tunnel-client") {
        // Replaces the whole entry, so an owner, a name or children set earlier for the same id
        // are gone. Set those after this call.
        inspector->processes[pid] = {true, exe, commandLine};
    }
    void serena(qint64 pid, const QString &commandLine) {
        // Owner and working folder stay untold. The service still accepts such a process when its
        // command line names the folder.
        inspector->processes[pid] = {true, "/home/me/.local/bin/serena", commandLine};
    }
    // Advances the clock by 50 ms pauses until the task is done (at most 5 s);
    // gives the time that passed.
    qint64 pauseUntilReady(const QCoro::Task<void> &task) {
        // A task that is ready at once gives 0, since the clock is not touched. One that ends
        // during its third pause gives 150. The limit of 5000 keeps a task that does not end from
        // hanging the test.
        qint64 waited = 0;
        while (!task.isReady() && waited < 5000) {
            clock->advance(50ms);
            waited += 50;
        }
        return waited;
    }
};

using test::errorOf;

// Without a scheme or with http the port falls back to 80, with https to 443. A scheme without a
// known default gives 0, which is not the same as none: none is kept for an address that cannot be
// read, such as a port above 65535 or an unclosed bracket.
TEST(ProcessDiscoveryService, PortOfAnAddress) {
    const QList<std::pair<QString, std::optional<int>>> cases = {
        {"127.0.0.1:8765", 8765},
        {"127.0.0.1:8765/readyz", 8765},
        {"http://127.0.0.1:8765/mcp", 8765},
        {"127.0.0.1", 80},
        {"https://127.0.0.1/x", 443},
        {"HTTP://localhost", 80},
        {"ftp://127.0.0.1", 0},
        {"127.0.0.1:99999", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto &[address, port] : cases) {
        EXPECT_EQ(ProcessDiscoveryService::_portFromAddress(address), port) << address.toStdString();
    }
}

// The value may follow a blank, a tab or an equals sign with or without blanks, and quotes keep
// its blanks together. The first --profile wins, so "a" is taken before "b". An option that merely
// begins with the same letters, or has no value after it, gives none.
TEST(ProcessDiscoveryService, ProfileValueOfACommandLine) {
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"tunnel-client run --profile serena-local", "serena-local"},
        {"tunnel-client run --profile=serena-local", "serena-local"},
        {"tunnel-client run --profile = spaced --x", "spaced"},
        {R"(tunnel-client run --PROFILE "My Tunnel")", "My Tunnel"},
        {"tunnel-client run --profile 'single quoted' --x", "single quoted"},
        {"tunnel-client run --profile\tTabbed", "Tabbed"},
        {"tunnel-client run --profile a --profile b", "a"},
        {"tunnel-client run --profiles x", std::nullopt},
        {"tunnel-client run --profile", std::nullopt},
        {"tunnel-client run", std::nullopt},
    };
    for (const auto &[commandLine, profile] : cases) {
        EXPECT_EQ(ProcessDiscoveryService::_profileFromCommandLine(commandLine), profile) << commandLine.toStdString();
    }
}

TEST(ProcessDiscoveryService, SerenaCommandLineNamesTheProjectOnlyAsAWholePath) {
    const QString serena = "/home/me/.local/bin/serena start-mcp-server --transport streamable-http --port 8765 ";
    struct Case {
        QString commandLine;
        QString folder;
        bool matches;
    };
    // The folder has to match from its beginning up to an end, a quote, a blank or a slash:
    // /src/app fits /src/app/pkg but neither /src/app2 nor /old/src/app. The command must also be
    // a Serena server with the streamable-http transport, so the stdio row fails although its
    // folder is right.
    const QList<Case> cases = {
        {serena + "--project /src/app", "/src/app", true},
        {serena + "--project /src/app2", "/src/app", false},  // a longer sibling is not the project
        {serena + "--project /src/app", "/src/app2", false},
        {serena + "--project /src/app --context chatgpt", "/src/app", true},
        {serena + "--project /src/app/", "/src/app", true},
        {serena + "--project /src/app/pkg", "/src/app", true}, // a folder below it
        {serena + "--project /old/src/app", "/src/app", false}, // a longer path ending the same
        {serena + R"(--project "/src/my app")", "/src/my app", true},
        {serena + R"(--project "/src/my app2")", "/src/my app", false},
        {serena + "--project='/src/app'", "/src/app", true},
        {serena + "--project=/src/app", "/src/app", true},
        {serena + R"(--project C:\Work\App)", "  c:/work/app/ ", true}, // case, slashes, blanks and a trailing "/"
        {serena + "--project /src/app", "   ", true},                    // a blank folder accepts any Serena
        {"serena start-mcp-server --transport stdio --project /src/app", "/src/app", false},
        {"python -m other start-mcp-server --transport streamable-http --project /src/app", "/src/app", false},
        {"SERENA START-MCP-SERVER --TRANSPORT STREAMABLE-HTTP --PROJECT /SRC/APP", "/src/app", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ProcessDiscoveryService::_isSerenaCommandLineForProject(c.commandLine, c.folder), c.matches)
            << c.commandLine.toStdString() << " / " << c.folder.toStdString();
    }
}

// Both slashes separate segments, ".exe" is dropped and case is ignored. What remains must be the
// whole name: a folder called tunnel-client does not count, nor does a longer file name.
TEST(ProcessDiscoveryService, TunnelClientIsKnownByTheLastSegmentOfItsExecutable) {
    Fixture f;
    const QList<std::pair<QString, bool>> cases = {
        {"/usr/local/bin/tunnel-client", true},
        {R"(C:\Tools\TUNNEL-CLIENT.EXE)", true},
        {"/opt/Tunnel-Client", true},
        {R"(C:\Tools\tunnel-client-old.exe)", false},
        {"/opt/my-tunnel-client", false},
        {"/opt/tunnel-client/serena", false},
    };
    // Counts up before use, so each row gets an entry of its own, from 101 on.
    qint64 pid = 100;
    for (const auto &[exe, passes] : cases) {
        f.tunnel(++pid, "x run --profile p", exe);
        EXPECT_EQ(test::runTask(f.service.isTunnelClientPid(pid)), passes) << exe.toStdString();
    }
    // The command line says tunnel-client but the executable is not known. A command line can hold
    // any text, so it does not stand in for the path.
    f.inspector->processes[200] = {true, std::nullopt, "tunnel-client"};
    EXPECT_FALSE(test::runTask(f.service.isTunnelClientPid(200)));
    EXPECT_FALSE(test::runTask(f.service.isTunnelClientPid(999)));
}

TEST(ProcessDiscoveryService, TunnelOfAProfileMatchesTheTrimmedNameIgnoringCase) {
    Fixture f;
    f.tunnel(10, "tunnel-client run --profile Serena-Local");
    f.tunnel(11, "tunnel-client run --profile serena-local2");
    f.tunnel(12, R"(tunnel-client run --profile "My Tunnel")");
    f.tunnel(13, "tunnel-client run --profile ' padded '");
    f.tunnel(14, "tunnel-client run");
    f.inspector->processes[15] = {true, "/usr/bin/python3", "python3 run --profile serena-local"};
    struct Case {
        qint64 pid;
        QString name;
        bool passes;
    };
    // The asked name is trimmed but the value on the command line is not. For process 13 the value
    // is " padded " while both askings come down to "padded", so neither matches. A blank name
    // matches no tunnel.
    const QList<Case> cases = {
        {10, "  serena-local  ", true}, {11, "serena-local", false}, {12, "my tunnel", true},
        {13, "padded", false}, // the profile value is not trimmed
        {13, " padded ", false}, {14, "serena-local", false},      {10, "   ", false},
        {15, "serena-local", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(test::runTask(f.service.isTunnelClientPidForProfile(c.pid, c.name)), c.passes)
            << c.pid << " " << c.name.toStdString();
    }
    // A process that is not tunnel-client costs no command-line read.
    f.inspector->commandLineReads = 0;
    test::runTask(f.service.isTunnelClientPidForProfile(15, "serena-local"));
    // The executable is tested first, and its failure ends the test before the command line is
    // needed.
    EXPECT_EQ(f.inspector->commandLineReads, 0);
}

// The finders differ in how far they look. For Serena the first listener decides, while the tunnel
// finders go on past listeners that do not pass.
TEST(ProcessDiscoveryService, FindersTakeTheFirstListenerThatPasses) {
    Fixture f;
    f.serena(20, "serena start-mcp-server --transport streamable-http --port 8765 --project /src/app");
    f.serena(21, "serena start-mcp-server --transport streamable-http --port 8765 --project /src/other");
    // The order matters: 21 comes first, so 20 is not found although it serves the asked project.
    f.inspector->listeners[8765] = {21, 20};
    f.tunnel(30, "tunnel-client run --profile beta");
    f.tunnel(31, "tunnel-client run --profile alpha");
    f.inspector->processes[32] = {true, "/usr/sbin/nginx", "nginx"};
    // A listener that is no tunnel at all stands first, so the tunnel finders have to step over
    // it.
    f.inspector->listeners[18080] = {32, 30, 31};
    f.inspector->named = {30, 31};

    EXPECT_EQ(test::runTask(f.service.findListeningPidByAddress("127.0.0.1:8765")), 21);
    // Only the first listener is examined.
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:8765/mcp", "/src/app")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:8765/mcp", "/SRC/OTHER")), 21);
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:8765/mcp", "")), 21);
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("127.0.0.1:8765", "")), std::nullopt); // no scheme: no port
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:9/mcp", "")), std::nullopt);

    EXPECT_EQ(test::runTask(f.service.findTunnelPidByAddress("127.0.0.1:18080")), 30);
    // Two steps are needed here: 32 fails by its program and 30 by its profile, then 31 passes.
    EXPECT_EQ(test::runTask(f.service.findTunnelPidForProfile("http://127.0.0.1:18080/", "ALPHA")), 31);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidForProfile("127.0.0.1:18080", "gamma")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidForProfile("127.0.0.1:18080", "  ")), std::nullopt);
    // An address that cannot be read has no port to look at, and a finder answers none instead of
    // raising an error.
    EXPECT_EQ(test::runTask(f.service.findTunnelPidForProfile("http://[::1", "alpha")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidByProfileName(" alpha ")), 31);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidByProfileName("")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidByAddress("127.0.0.1:8080")), std::nullopt);
}

TEST(ProcessDiscoveryService, OnlyAProcessOfThisUserThatNamesTheProjectIsItsSerena) {
    const uint self = *PortHolderLookup::currentUserId();
    const QString server = "serena start-mcp-server --transport streamable-http --port 8765";
    struct Case {
        const char *what;
        QString commandLine;
        std::optional<uint> owner;
        std::optional<QString> cwd;
        bool serena;
    };
    // The owner comes first: another user's process is refused even when it names the folder.
    // After that a named project decides alone, so the row that names /src/other fails although it
    // runs in /src/app. The working folder counts just for a server that names no project, and one
    // that cannot be read is no match.
    const std::vector<Case> cases = {
        {"names the folder", server + " --project /src/app", self, "/", true},
        {"another user's, naming the folder", server + " --project /src/app", self + 1, "/src/app", false},
        {"names no project, runs in the folder", server, self, "/src/app/", true},
        {"names no project, runs elsewhere", server, self, "/src", false},
        {"names no project, its folder unreadable", server, self, std::nullopt, false},
        {"another user's, naming none, in the folder", server, self + 1, "/src/app", false},
        {"names another project, runs in the folder", server + " --project=/src/other", self, "/src/app", false},
        {"no Serena server, runs in the folder", "python3 -m http.server 8765", self, "/src/app", false},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.inspector->processes[20] = {true, "/home/me/.local/bin/serena", c.commandLine};
        f.inspector->processes[20].owner = c.owner;
        f.inspector->processes[20].cwd = c.cwd;
        f.inspector->listeners[8765] = {20};
        // The identity test and the finder are asked about the same process, so that the two
        // cannot drift apart in what they accept.
        EXPECT_EQ(test::runTask(f.service.isSerenaPidForProject(20, "/src/app")), c.serena) << c.what;
        EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:8765/mcp", "/src/app")),
                  c.serena ? std::optional<qint64>(20) : std::nullopt)
            << c.what;
    }
}

TEST(ProcessDiscoveryService, AListenerIsNamedByItsProgramOrTakenAsAnotherUsersWhenItCannotBeSeen) {
    Fixture f;
    // The executable here is the Python interpreter. The process name set on the next line is what
    // a user would recognise, and it is preferred.
    f.inspector->processes[20] = {true, "/usr/bin/python3.12", "serena start-mcp-server --project /src/app"};
    f.inspector->processes[20].name = "serena";
    f.inspector->processes[21] = {true, "/usr/sbin/nginx", "nginx"};
    const uint self = *PortHolderLookup::currentUserId();
    // Another user's socket first, whose process cannot be seen; then ours.
    f.inspector->sockets[8765] = {PortListener{self + 1, {}}, PortListener{self, {20}}};
    // There is a socket but no process to be seen behind it, which is what another user's listener
    // looks like from here.
    f.inspector->sockets[8766] = {PortListener{self + 1, {}}};
    f.inspector->sockets[8767] = {PortListener{self, {21}}};
    // A socket of ours whose holder had gone by the time it was looked for.
    f.inspector->sockets[8769] = {PortListener{self, {}}};

    const auto holder = test::runTask(f.service.findListenerByAddress("127.0.0.1:8765"));
    ASSERT_TRUE(holder.has_value());
    // The first socket of this port has no visible process. The one with a known id is chosen over
    // it in spite of the order.
    EXPECT_EQ(holder->pid, 20);
    EXPECT_EQ(holder->program, "serena");
    const auto hidden = test::runTask(f.service.findListenerByAddress("127.0.0.1:8766"));
    ASSERT_TRUE(hidden.has_value());
    // The port is reported as held, but without an id. Telling it from a free port, which gives
    // none at all, is the point of this answer.
    EXPECT_EQ(hidden->pid, std::nullopt);
    // Even an empty folder, which accepts any Serena, finds none here: there is no id whose
    // command line could be read.
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:8766/mcp", "")), std::nullopt);
    // Without a process name, the executable's file name.
    EXPECT_EQ(test::runTask(f.service.findListenerByAddress("127.0.0.1:8767"))->program, "nginx");
    EXPECT_EQ(test::runTask(f.service.findListenerByAddress("127.0.0.1:8768")), std::nullopt);
    // A socket of this user without a process means that the holder is gone, so the port counts as
    // free rather than as another user's.
    EXPECT_EQ(test::runTask(f.service.findListenerByAddress("127.0.0.1:8769")), std::nullopt);
}

TEST(ProcessDiscoveryService, LooksOverEveryProcessLeaveTheEventLoopFree) {
    Fixture f;
    f.serena(20, "serena start-mcp-server --transport streamable-http --port 8765 --project /src/app");
    f.inspector->listeners[8765] = {20};
    f.tunnel(31, "tunnel-client run --profile alpha");
    f.inspector->listeners[18080] = {31};
    f.inspector->named = {31};
    // Each look waits until the event loop has run a call queued before it
    // (5 s at most, a safety net), and notes whether it did.
    std::atomic<bool> loopRan{false};
    // Both flags are atomic because the look and the event loop may touch them from different
    // threads.
    std::atomic<bool> sawLoop{false};
    f.inspector->duringLook = [&] {
        // 500 rounds of 10 ms make the 5 s. If the look ran on the event loop's own thread, the
        // queued call could not run meanwhile, the rounds would run out and sawLoop would stay
        // false.
        for (int i = 0; i < 500 && !loopRan; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        sawLoop = loopRan.load();
    };
    const auto whileTheLoopRuns = [&](auto look) {
        // Cleared before the call is queued. Otherwise a flag left set by the look before would
        // let this one pass without a turn of the loop.
        loopRan = false;
        sawLoop = false;
        // The queued connection is essential: a direct call would set the flag at once, before any
        // look had begun. It runs when runTask below turns the event loop.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { loopRan = true; }, Qt::QueuedConnection);
        const auto found = test::runTask(look());
        // Also fails when no look took place at all, since the flag was cleared and nothing but
        // the hook sets it.
        EXPECT_TRUE(sawLoop) << "the event loop was held while /proc was read";
        return found;
    };
    EXPECT_EQ(whileTheLoopRuns([&] { return f.service.findSerenaPidForProject("http://127.0.0.1:8765/mcp", "/src/app"); }),
              20);
    EXPECT_EQ(whileTheLoopRuns([&] { return f.service.findListeningPidByAddress("127.0.0.1:8765"); }), 20);
    EXPECT_EQ(whileTheLoopRuns([&] { return f.service.findTunnelPidForProfile("127.0.0.1:18080", "alpha"); }), 31);
    EXPECT_EQ(whileTheLoopRuns([&] { return f.service.findTunnelPidByProfileName("alpha"); }), 31);
    EXPECT_EQ(whileTheLoopRuns([&] { return f.service.listTunnelClients(); }).size(), 1);
}

TEST(ProcessDiscoveryService, TheListOfTunnelClientsGivesEachWithItsProfileInOneLook) {
    Fixture f;
    f.tunnel(30, "tunnel-client run --profile beta");
    f.tunnel(31, "tunnel-client run --profile=\"Alpha One\"");
    // A tunnel-client without a profile is still listed, with an empty one, which gives "33:"
    // below.
    f.tunnel(33, "tunnel-client doctor");
    // Named tunnel-client, but another program: never listed.
    f.inspector->processes[32] = {true, "/usr/bin/python3", "tunnel-client run --profile alpha"};
    // 34 has no entry in the table, like a process that ended between the listing and the closer
    // look. It is left out without an error.
    f.inspector->named = {30, 32, 31, 33, 34};
    std::atomic<int> looks{0};
    f.inspector->duringLook = [&] { ++looks; };

    const QList<TunnelClientProcess> clients = test::runTask(f.service.listTunnelClients());
    QStringList listed;
    for (const TunnelClientProcess &client : clients) {
        listed << QString::number(client.pid) + ":" + client.profile;
    }
    // The order is that of the listing, with 32 and 34 taken out.
    EXPECT_EQ(listed, QStringList({"30:beta", "31:Alpha One", "33:"}));
    // One pass over the processes serves the whole list, however many clients it holds.
    EXPECT_EQ(looks, 1);
}

TEST(ProcessDiscoveryService, TestsAndFindersAnswerNoneWhenTheSystemFails) {
    Fixture f;
    f.tunnel(30, "tunnel-client run --profile alpha");
    f.serena(20, "serena start-mcp-server --transport streamable-http --project /src/app");
    f.inspector->listeners[18080] = {30};
    f.inspector->named = {30};
    // The entries above would all pass their tests. What changes the answers below is the failing
    // table alone.
    f.inspector->broken = true;
    // For the tests a failure reads as no, for the finders as none and for the list as empty; the
    // exception does not reach the caller.
    EXPECT_FALSE(test::runTask(f.service.pidExists(30)));
    EXPECT_FALSE(test::runTask(f.service.isTunnelClientPid(30)));
    EXPECT_FALSE(test::runTask(f.service.isTunnelClientPidForProfile(30, "alpha")));
    EXPECT_FALSE(test::runTask(f.service.isSerenaPidForProject(20, "/src/app")));
    EXPECT_EQ(test::runTask(f.service.findListeningPidByAddress("127.0.0.1:18080")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidForProfile("127.0.0.1:18080", "alpha")), std::nullopt);
    EXPECT_EQ(test::runTask(f.service.findTunnelPidByProfileName("alpha")), std::nullopt);
    EXPECT_TRUE(test::runTask(f.service.listTunnelClients()).isEmpty());
    EXPECT_EQ(test::runTask(f.service.findSerenaPidForProject("http://127.0.0.1:18080", "")), std::nullopt);
    // An identity that cannot be verified refuses the termination.
    EXPECT_EQ(errorOf(f.service.terminateTreeForProfile(30, "alpha")),
              "Bad state: PID 30 is not the tunnel-client process for profile alpha.");
    // The refusal came before anything was signalled: a failing system must not lead to an
    // unverified kill.
    EXPECT_TRUE(f.inspector->terminated.isEmpty());
}

TEST(ProcessDiscoveryService, VerifyingTerminationsRefuseAnyOtherProcessAndEndNothing) {
    Fixture f;
    f.inspector->processes[4242] = {true, "/usr/bin/python3", "python3 -m http.server"};
    f.tunnel(10, "tunnel-client run --profile serena-local2");
    f.serena(20, "serena start-mcp-server --transport streamable-http --project /src/app2");
    struct Case {
        // Lambdas without captures convert to this plain pointer. The task is thus created when
        // its row is reached, and each call stands beside the message it must give.
        QCoro::Task<void> (*run)(Fixture &);
        QString message;
    };
    // The messages repeat the name as it was given, blanks included, although it is trimmed for
    // the comparison. The last row shows that an empty folder, which accepts any Serena, still
    // needs a process that is one.
    const QList<Case> cases = {
        {[](Fixture &x) { return x.service.terminateTreeForProfile(4242, "serena-local"); },
         "Bad state: PID 4242 is not the tunnel-client process for profile serena-local."},
        {[](Fixture &x) { return x.service.terminateTreeForProfile(10, "Serena-Local"); },
         "Bad state: PID 10 is not the tunnel-client process for profile Serena-Local."},
        {[](Fixture &x) { return x.service.terminateTreeForProfile(777, "serena-local"); },
         "Bad state: PID 777 is not the tunnel-client process for profile serena-local."},
        {[](Fixture &x) { return x.service.terminateSerenaTreeForProject(20, " /src/app "); },
         "Bad state: PID 20 is not the Serena process for  /src/app ."},
        {[](Fixture &x) { return x.service.terminateSerenaTreeForProject(4242, "/src/app2"); },
         "Bad state: PID 4242 is not the Serena process for /src/app2."},
        {[](Fixture &x) { return x.service.terminateSerenaTreeForProject(0, ""); },
         "Bad state: PID 0 is not the Serena process for ."},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(errorOf(c.run(f)), c.message);
    }
    EXPECT_TRUE(f.inspector->terminated.isEmpty());
    EXPECT_TRUE(f.inspector->processes[10].alive);
}

TEST(ProcessDiscoveryService, VerifiedTerminationsEndTheTree) {
    Fixture f;
    f.tunnel(10, "tunnel-client run --profile Serena-Local");
    // The project is written with backslashes and capitals and asked for below with slashes in
    // lower case; both name the same folder.
    f.serena(20, R"(serena start-mcp-server --transport streamable-http --project "C:\Work\My App")");
    test::runTask(f.service.terminateTreeForProfile(10, " serena-local "));
    test::runTask(f.service.terminateSerenaTreeForProject(20, "c:/work/my app"));
    // Both roots were signalled once, in the order of the calls.
    EXPECT_EQ(f.inspector->terminated, (QList<qint64>{10, 20}));
    EXPECT_FALSE(f.inspector->processes[10].alive);
}

TEST(ProcessDiscoveryService, AProcessThatEndsWhileVerifiedIsNotSignalled) {
    Fixture f;
    f.tunnel(10, "tunnel-client run --profile alpha");
    // The order in the service shows here: it takes the handle first and verifies after. Once
    // opened, the process has ended, its executable can no longer be told and the identity test
    // fails.
    f.inspector->processes[10].endsWhenOpened = true;
    // Gone before the identity test: it cannot be verified.
    EXPECT_EQ(errorOf(f.service.terminateTreeForProfile(10, "alpha")),
              "Bad state: PID 10 is not the tunnel-client process for profile alpha.");
    // Verified, then gone before the signal: nothing is signalled.
    f.tunnel(11, "tunnel-client run --profile alpha");
    // The entry is still alive, so the identity test passes. The first check through the handle
    // then uses the count of 0 and finds it ended, and the service returns without a signal and
    // without an error.
    f.inspector->processes[11].runningChecksLeft = 0;
    test::runTask(f.service.terminateTreeForProfile(11, "alpha"));
    EXPECT_TRUE(f.inspector->terminated.isEmpty());
}

TEST(ProcessDiscoveryService, ListedTreeIsEndedOnlyWhileHeldAndStillMeant) {
    const auto isUv = [](ScriptedInspector &inspector) {
        // Bound to the inspector by reference, so it asks about the table as it is when the
        // service calls it. An id without a living process has no path and so does not match.
        return [&inspector](qint64 pid) { return inspector.executablePath(pid) == QString("/home/me/.local/bin/uv"); };
    };
    // The one row that ends something is the process still alive and still the listed program.
    // Each other row breaks one condition: another program has the id, it is gone, it ends while
    // being held, or the test itself raises.
    const struct {
        const char *name;
        ScriptedInspector::Process process;
        bool testRaises;
        bool ended;
    } cases[] = {
        {"stillTheListedUv", {true, "/home/me/.local/bin/uv", "uv self update"}, false, true},
        {"idNowHeldByAnotherProgram", {true, "/usr/bin/python3", "python3 -m http.server"}, false, false},
        {"gone", {false, "/home/me/.local/bin/uv", "uv"}, false, false},
        {"endsOnceHeld", {true, "/home/me/.local/bin/uv", "uv", {}, -1, true}, false, false},
        {"testRaises", {true, "/home/me/.local/bin/uv", "uv"}, true, false},
    };
    for (const auto &c : cases) {
        Fixture f;
        f.inspector->processes[40] = c.process;
        std::function<bool(qint64)> test = isUv(*f.inspector);
        if (c.testRaises) {
            // A test that cannot be carried out counts as not passed: the tree is left alone and
            // the call gives false instead of the exception.
            test = [](qint64) -> bool { throw std::runtime_error("cannot read /proc"); };
        }
        EXPECT_EQ(test::runTask(f.service.terminateListedTree(40, test)), c.ended) << c.name;
        // The answer and the record have to agree: false must also mean that nothing was
        // signalled.
        EXPECT_EQ(f.inspector->terminated, c.ended ? QList<qint64>{40} : QList<qint64>{}) << c.name;
    }

    // Still the listed uv but it cannot be ended: the caller learns of it.
    Fixture f;
    f.inspector->processes[41] = {true, "/home/me/.local/bin/uv", "uv", "Could not end PID 41: Operation not permitted."};
    // Wrapped in a callable because this termination gives a value, unlike the tasks handed to
    // errorOf directly elsewhere.
    EXPECT_EQ(errorOf([&] { test::runTask(f.service.terminateListedTree(41, isUv(*f.inspector))); }),
              "Bad state: Could not end PID 41: Operation not permitted.");
}

TEST(ProcessDiscoveryService, OwnedTreeTerminationFailsOnlyWhileTheProcessStillRuns) {
    Fixture f;
    // Already ended: normal return, nothing to signal.
    test::runTask(f.service.terminateOwnedTree(555));
    // A negative id names no single process for this call and is treated like one that has ended.
    test::runTask(f.service.terminateOwnedTree(-5));
    EXPECT_TRUE(f.inspector->terminated.isEmpty());

    f.inspector->processes[60] = {true, "/usr/bin/x", "x", "Could not end PID 60: Operation not permitted."};
    EXPECT_EQ(errorOf(f.service.terminateOwnedTree(60)), "Bad state: Could not end PID 60: Operation not permitted.");

    // The kill fails but the process is gone by then: no error.
    f.inspector->processes[61] = {true, "/usr/bin/x", "x", "No such process.", 0};
    // The count of 0 makes the first check after the failed kill find the process gone. The
    // failure then no longer matters, and errorOf gives its text for a call that raised nothing.
    EXPECT_EQ(errorOf(f.service.terminateOwnedTree(61)), "(no error)");
}

TEST(ProcessDiscoveryService, WaitsTwentyPausesForTheTreeToVanish) {
    struct Case {
        int checksBeforeEnd; // -1: never ends
        qint64 waitedMs;
    };
    // With 3 checks left the service sees it running three times and pauses 50 ms after each,
    // which makes 150 ms. One that stays gives 20 pauses, 1000 ms, and one that is gone at the
    // first check gives no pause.
    for (const Case &c : QList<Case>{{-1, 1000}, {3, 150}, {0, 0}}) {
        Fixture f;
        f.inspector->processes[70] = {true, "/usr/bin/x", "x", {}, c.checksBeforeEnd};
        if (c.checksBeforeEnd < 0) {
            // A large count is needed here. With -1 the scripted termination would end the process
            // at once and there would be nothing to wait for.
            f.inspector->processes[70].runningChecksLeft = 1 << 30; // survives every check
        }
        // The task runs up to its first pause before it is handed back, so one without a pause is
        // ready already and the wait below gives 0.
        auto task = f.service.terminateOwnedTree(70);
        const qint64 waited = f.pauseUntilReady(task);
        // Holds for the process that stays as well: after its last pause the service gives up
        // waiting and returns, without an error.
        EXPECT_TRUE(task.isReady());
        EXPECT_EQ(waited, c.waitedMs) << c.checksBeforeEnd;
        EXPECT_EQ(f.inspector->terminated, QList<qint64>{70});
    }
}

TEST(ProcessDiscoveryService, WaitsForTheSignalledDescendantsToVanishToo) {
    struct Case {
        int childChecksBeforeEnd; // -1: never ends
        qint64 waitedMs;
    };
    // The root ends at once and 71 at its first check, so 72 sets the time: 4 checks at 50 ms make
    // 200 ms. If it stays, the same limit of 1000 ms holds as for a root.
    for (const Case &c : QList<Case>{{4, 200}, {0, 0}, {-1, 1000}}) {
        Fixture f;
        f.inspector->processes[70] = {true, "/usr/bin/x", "x"}; // the root is gone at once
        f.inspector->processes[70].children = {71, 72};
        f.inspector->processes[71] = {true, "/usr/bin/x", "x", {}, 0};
        // The large count stands for a child that outlives the wait.
        f.inspector->processes[72] = {true, "/usr/bin/x", "x", {},
                                      c.childChecksBeforeEnd < 0 ? 1 << 30 : c.childChecksBeforeEnd};
        auto task = f.service.terminateOwnedTree(70);
        const qint64 waited = f.pauseUntilReady(task);
        EXPECT_TRUE(task.isReady());
        // A wait that watched the root alone would give 0 in every row.
        EXPECT_EQ(waited, c.waitedMs) << c.childChecksBeforeEnd;
    }
}

} // namespace
} // namespace vendrel
