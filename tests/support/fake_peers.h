#pragma once

// Test-side handle on the fake tunnel-client, serena and uv executables: a
// control folder for their scripts and call log, and clean-up of every fake
// process a test started (directly or through the code under test).

#include "core/json.h"
#include "core/process_runner.h"
#include "models/project_profile.h"
#include "support/held_process.h"
#include "support/test_support.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

class QTcpServer;

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vendrel::test {

// One line of the fakes' call log.
struct FakeCall {
    QString role;     // "tunnel-client", "serena" or "uv"
    QString kind;     // "call"; "child" for a spawned child; "serena-log"; "signal" (tunnel-client's SIGTERM)
    QStringList argv; // arguments without the program
    QString cwd;
    QString exe;
    qint64 pid = 0;
    qint64 ppid = 0;
    int depth = 0;                         // children: 1, grandchildren: 2
    std::optional<QString> keySha256;      // digest of CONTROL_PLANE_API_KEY when set
    QMap<QString, QString> environment;    // the variables the fakes record
    QList<int> openFds;                    // descriptors open at start
    QStringList standardStreams;           // what fds 0, 1 and 2 pointed at
    Json raw;
};

// One HTTP request a fake served.
struct FakeRequest {
    QString role;
    qint64 pid = 0;
    int port = 0;
    QString method;
    QString path;
};

// SHA-256 of the UTF-8 text, as lower-case hex (what the fakes log).
QString sha256Hex(const QString &text);

// A loopback port that was free a moment ago, below the range the system
// gives out for port 0.
int freeLoopbackPort();

// A run of consecutive loopback ports drawn from the range freeLoopbackPort
// draws from, each held by a listening socket of this process until it is
// released: no other test is handed one of them meanwhile, and a search
// over them finds a held one taken. A test releases a port right before the
// code under test is to find it free.
class HeldLoopbackPorts {
public:
    explicit HeldLoopbackPorts(int count);
    ~HeldLoopbackPorts();
    HeldLoopbackPorts(const HeldLoopbackPorts &) = delete;
    HeldLoopbackPorts &operator=(const HeldLoopbackPorts &) = delete;

    int first() const { return _first; }
    int last() const { return _first + int(_servers.size()) - 1; }
    // The port i places above the first.
    int operator[](int i) const { return _first + i; }
    // Closes the socket that holds the port (one of the run).
    void release(int port);
    void releaseAll();

private:
    int _first = 0;
    std::vector<std::unique_ptr<QTcpServer>> _servers;
};

// A loopback port that stays closed while this lives: it is bound without
// listening, so nothing else can listen there and a connection is refused.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort();
    ~ClosedLoopbackPort();
    ClosedLoopbackPort(const ClosedLoopbackPort &) = delete;
    ClosedLoopbackPort &operator=(const ClosedLoopbackPort &) = delete;
    int port() const { return _port; }

private:
    int _fd = -1;
    int _port = 0;
};

// Whether something accepts connections on 127.0.0.1:port, waiting up to
// the given real time for it to start.
bool waitForListening(int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Posts a JSON-RPC tools/call of the tool to the Serena MCP endpoint at the
// URL, as an AI client does (the fake Serena serves it and logs it as
// Serena does); gives the HTTP status, 0 when nothing answered in time.
int callSerenaTool(const QString &mcpUrl, const QString &tool,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
// Posts a JSON-RPC initialize, as an MCP client opening a session does (the
// fake Serena logs the session and the tools it offers, as Serena does);
// gives the HTTP status, 0 when nothing answered in time.
int openSerenaSession(const QString &mcpUrl, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Whether a child of this process is forked but not yet running its
// program: a command just started, which the fakes' environment marker
// does not show until its exec (a while, on a loaded machine). A test that
// holds its clock while a fake command runs holds it for this too.
bool childStillForking();

// The clock ticks after boot at which a process started, as
// /proc/<pid>/stat tells it; nothing once its entry is gone.
std::optional<qint64> processStartTicks(qint64 pid);

// Whether a process still runs (a zombie has ended).
bool processRuns(qint64 pid);

// A child of this process, known by its id and its start time, so that a
// later process that is given the same id is never taken for it.
struct OwnChild {
    qint64 pid = 0;
    qint64 startTicks = 0;
    // The process with this id when it is a child of this process.
    static std::optional<OwnChild> of(qint64 pid);
    // The fake that logged the call, when it was a child of this process.
    static std::optional<OwnChild> ofCall(const FakeCall &call);
    // Whether nothing of it is left, not even a zombie.
    bool gone() const;
};

struct FakeStartOptions {
    QString workingDirectory;
    EnvironmentOverlay environment;
    bool keepControlPlaneKey = false;
    // A tunnel-client gets a test key unless one is given, ours is kept, or this is set.
    bool withoutControlPlaneKey = false;
};

class FakePeers {
public:
    // Makes a fresh control folder and points VENDREL_FAKE_CONTROL at it for
    // this process and every child it starts.
    FakePeers();
    // Ends every process that still runs with this control folder.
    ~FakePeers();
    FakePeers(const FakePeers &) = delete;
    FakePeers &operator=(const FakePeers &) = delete;

    QString controlDirectory() const { return _dir.path(); }
    // Where the fake tunnel-client keeps the profiles it lists.
    QString profilesDirectory() const;
    // The fake executable of a role, in the build's fakes folder.
    static QString executable(const QString &role);

    // Writes "<control>/<role>/<command>.json". Commands: tunnel-client
    // "profiles-list", "run", "init", "doctor", "health", "version",
    // "codex-plugin-uninstall"; serena "start-mcp-server", "project-create",
    // "project-health-check", "init", "version"; uv "version", "tool-dir",
    // "tool-list", "tool-install", "tool-upgrade", "tool-uninstall",
    // "self-update". A qualifier selects "<command>@<qualifier>.json"
    // (tunnel-client: the profile name; serena: the port).
    void script(const QString &role, const QString &command, const Json &script, const QString &qualifier = {});

    // Writes a profile file into the fake's profile folder and gives its path.
    QString writeProfile(const QString &name, const QString &yaml);
    // The same with the file's bytes as given (text that is not UTF-8).
    QString writeProfileBytes(const QString &name, const QByteArray &bytes);
    // A profile in tunnel-client's own layout with the admin endpoints on
    // adminHost:adminPort.
    // An empty MCP URL names the stand-in server (mcpStandInUrl).
    QString writeProfile(const QString &name, int adminPort, const QString &tunnelId = QStringLiteral("tun-test"),
                         const QString &mcpUrl = {}, const QString &adminHost = QStringLiteral("127.0.0.1"));
    // An MCP server in the test process that answers every request, so a
    // tunnel-client's start-up OAuth discovery succeeds.
    static QString mcpStandInUrl();

    QList<FakeCall> calls(const QString &role = {}, const QString &kind = QStringLiteral("call")) const;
    QList<FakeRequest> requests() const;
    // Pumps the event loop until a call of the role matches.
    std::optional<FakeCall> waitForCall(const QString &role, const std::function<bool(const FakeCall &)> &matches,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                                        const QString &kind = QStringLiteral("call")) const;
    // Children and grandchildren logged below a fake process, in log order.
    QList<qint64> descendantsOf(qint64 pid) const;

    // Starts a fake as an ordinary child of the test and gives its pid.
    qint64 start(const QString &role, const QStringList &arguments, const FakeStartOptions &options);
    qint64 start(const QString &role, const QStringList &arguments) { return start(role, arguments, FakeStartOptions{}); }
    // Starts "tunnel-client run --profile <name>" and waits for its admin
    // port; gives its pid, or 0 when it did not come up.
    qint64 startTunnel(const QString &profileName, int adminPort, const FakeStartOptions &options = {});

    // Live processes (not zombies) of this control folder: those whose
    // environment names it, and those once seen so or logged in the call
    // log, by pid and start time, until they are zombies or reaped.
    QList<qint64> runningPids() const;
    // A hold on the process of that id while it is such a process; none
    // when no such process runs. Through it a test asks whether that
    // process has ended, not whether some process has its id (a later one
    // may be given it).
    std::unique_ptr<HeldProcess> hold(qint64 pid) const;
    // Sends the signal to the process of that id only while it is such a
    // process (checked through a hold on it, so no process that takes the
    // id meanwhile is signalled); false when nothing was signalled.
    bool signal(qint64 pid, int number) const;
    // SIGKILLs every such process and waits until none of them runs any more.
    void stopAll();

private:
    // The start times the fakes logged, by pid.
    QHash<qint64, qint64> _loggedStarts() const;
    // Whether the process of that id and /proc stat is of this control folder.
    bool _isOurs(qint64 pid, const ProcessStat &stat, const QHash<qint64, qint64> &logged) const;
    // The live processes of this control folder: pid and start time.
    QList<std::pair<qint64, qint64>> _running() const;

    QTemporaryDir _dir;
    ScopedEnvironment _control;
    std::vector<std::unique_ptr<QProcess>> _processes;
    // The processes seen with this control folder: pid to start time.
    mutable QHash<qint64, qint64> _seen;
};

// A managed project run on the fakes: the fake Serena over Streamable HTTP
// on serenaPort for the folder, and the fake tunnel-client for the profile,
// with no start-up delay. Auto start is off.
ProjectProfileData fakePeersProject(const QString &id, const QString &name, const QString &folder, int serenaPort,
                                    const QString &profile, const QString &credentialId);

} // namespace vendrel::test
