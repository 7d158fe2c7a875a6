/*
 * Runs fake programs as real processes, scripts them through files in a control folder and reads
 * back the JSON lines they log there. The files written by script() and writeProfile() steer the
 * peers that start() launches, while calls() and requests() parse the logs afresh each time.
 * hold(), signal() and stopAll() act on processes recognised as belonging to the folder by pid and
 * start time, since a pid alone may be reused. The loopback helpers beside them supply ports that
 * are held, free or closed, and wait for a peer to listen.
 */
#include "support/fake_peers.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <stdexcept>
#include <unistd.h>

namespace vendrel::test {

namespace {

QList<Json> readJsonLines(const QString &path) {
    QList<Json> records;
    QFile file(path);
    // A log that does not exist yet reads as no records, so callers can poll before a peer has
    // written its first line.
    if (!file.open(QIODevice::ReadOnly)) {
        return records;
    }
    for (const QByteArray &line : file.readAll().split('\n')) {
        // A last line that is still being written does not parse and is passed over; the next read
        // of the file picks it up whole.
        if (auto record = tryParseJson(line.trimmed()); record && record->is_object()) {
            records.append(*record);
        }
    }
    return records;
}

QString text(const Json &record, const char *key) { return jsonString(record, key).value_or(QString()); }

// Missing text becomes empty and missing numbers become 0, while keySha256 stays without a value,
// so a test can tell an absent key from a logged one.
FakeCall toCall(const Json &record) {
    FakeCall call;
    // The whole record is kept because OwnChild::ofCall reads startTicks from it, which has no
    // field of its own here.
    call.raw = record;
    call.role = text(record, "role");
    call.kind = text(record, "kind");
    call.cwd = text(record, "cwd");
    call.exe = text(record, "exe");
    call.pid = jsonInteger(record, "pid").value_or(0);
    call.ppid = jsonInteger(record, "ppid").value_or(0);
    call.depth = static_cast<int>(jsonInteger(record, "depth").value_or(0));
    call.keySha256 = jsonString(record, "controlPlaneKeySha256");
    if (const Json *argv = jsonMember(record, "argv"); argv && argv->is_array()) {
        for (const Json &argument : *argv) {
            call.argv << jsonText(argument);
        }
    }
    if (const Json *env = jsonMember(record, "env"); env && env->is_object()) {
        for (auto it = env->begin(); it != env->end(); ++it) {
            call.environment.insert(fromStd(it.key()), jsonText(it.value()));
        }
    }
    if (const Json *fds = jsonMember(record, "openFds"); fds && fds->is_array()) {
        for (const Json &fd : *fds) {
            call.openFds << fd.get<int>();
        }
    }
    if (const Json *stdio = jsonMember(record, "stdio"); stdio && stdio->is_array()) {
        for (const Json &stream : *stdio) {
            call.standardStreams << jsonText(stream);
        }
    }
    return call;
}

// An MCP server that answers every request at once with 200 and "{}", on a
// thread of its own so it answers while the test's event loop is blocked.
// Profiles point at it by default, so a tunnel-client's OAuth discovery at
// start-up succeeds unless a test names another server.
class McpStandIn {
public:
    // Binds to port 0, so the system picks a free port, and throws when a step fails, before a
    // thread exists.
    McpStandIn() {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(_fd, 64) != 0 || ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            throw std::runtime_error("Cannot start the MCP stand-in.");
        }
        _port = ntohs(address.sin_port);
        // The thread gets the descriptor by value and never touches the object; being detached, it
        // serves until the test process ends.
        std::thread([fd = _fd] { serve(fd); }).detach();
    }
    int port() const { return _port; }

private:
    static void serve(int fd) {
        for (;;) {
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // Clients are served one after another, so one that connects and sends nothing may
            // hold up the next for one second per read at most.
            timeval timeout{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
                // A closed or silent connection ends the reading but still gets the reply, as the
                // answer does not depend on the request.
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<size_t>(got));
            }
            static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                        "Connection: close\r\n\r\n{}";
            // The size leaves out the terminating zero byte. MSG_NOSIGNAL turns a client that has
            // gone away into a failed send instead of a SIGPIPE that would end the test process.
            [[maybe_unused]] const ssize_t sent = ::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int _fd = -1;
    int _port = 0;
};

} // namespace

QString FakePeers::mcpStandInUrl() {
    // Made on the first call and shared by all later ones, so every profile that uses the default
    // points at the same port.
    static McpStandIn standIn;
    return QStringLiteral("http://127.0.0.1:%1/mcp").arg(standIn.port());
}

QString sha256Hex(const QString &text) {
    // Hashes the UTF-8 bytes and gives 64 lower-case hexadecimal digits.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<qint64> processStartTicks(qint64 pid) {
    const std::optional<ProcessStat> stat = processStat(pid);
    return stat ? std::optional<qint64>(stat->startTicks) : std::nullopt;
}

// A process that has ended but still has an entry, such as a zombie, does not count as running.
bool processRuns(qint64 pid) {
    const std::optional<ProcessStat> stat = processStat(pid);
    return stat && !stat->ended();
}

std::optional<OwnChild> OwnChild::of(qint64 pid) {
    const std::optional<ProcessStat> stat = processStat(pid);
    // The parent check keeps a pid that now belongs to some unrelated process from being taken for
    // a child of this test.
    if (!stat || !isChildOfThisProcess(*stat)) {
        return std::nullopt;
    }
    return OwnChild{pid, stat->startTicks};
}

// Works from the log record instead of the live process, so it also identifies a child that has
// ended since. A record without startTicks gives a start time of 0.
std::optional<OwnChild> OwnChild::ofCall(const FakeCall &call) {
    if (call.ppid != ::getpid()) {
        return std::nullopt;
    }
    return OwnChild{call.pid, call.raw.value("startTicks", qint64(0))};
}

// True when the pid has no entry or its entry has another start time, as after reuse. A zombie
// keeps its pid and start time, so it is not gone until it has been reaped.
bool OwnChild::gone() const { return processStartTicks(pid) != std::optional<qint64>(startTicks); }

bool childStillForking() {
    // Between fork and exec a child still runs this test's own program, so its exe link equals
    // this one; after exec the link names the peer's program.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    for (const qint64 pid : childProcessIds()) {
        const std::optional<ProcessStat> stat = processStat(pid);
        // A child may end while the list is walked, so its state is read anew; zombies have
        // nothing left to exec and are skipped.
        if (!stat || stat->state == 'Z' || !isChildOfThisProcess(*stat)) {
            continue;
        }
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == self) {
            return true;
        }
    }
    return false;
}

namespace {

// The ports the tests draw from: below the range the system hands out for
// port 0 and for outgoing connections, so that a fixture server of a test
// running beside this one (listening on port 0) can never be given a port
// this test holds open for a peer that has yet to listen, nor take the
// probes meant for that peer. The first port, and the one past the last.
std::pair<int, int> testPortRange() {
    // Used when the system's range cannot be read or starts at 1024 or below.
    int lowestSystemPort = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The file holds two numbers parted by white space, such as "32768 60999"; simplified()
        // makes that one space, and the first section gives 32768.
        const int low = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toInt(&ok);
        if (ok && low > 1024) {
            lowestSystemPort = low;
        }
    }
    // With 32768 this gives 16768 to 32767. With a lowest system port of 10000 the difference is
    // negative, and the range starts at 1024, above the privileged ports.
    return {std::max(1024, lowestSystemPort - 16000), lowestSystemPort};
}

} // namespace

// Looks for count neighbouring free ports by trying random starting points, and keeps a listening
// server on each port. A count below 1, or one too large for the range, goes straight to the
// throw.
HeldLoopbackPorts::HeldLoopbackPorts(int count) {
    const auto [first, end] = testPortRange();
    for (int attempt = 0; attempt < 200 && count > 0 && first + count <= end; ++attempt) {
        // bounded() leaves out its limit, hence the + 1. For a range of 16768 to 32768 and a count
        // of 3, the offset is at most 15997, so the last run is 32765 to 32767.
        _first = first + int(QRandomGenerator::global()->bounded(end - first - count + 1));
        // Drops the servers of a failed attempt, which frees the ports it had already taken.
        _servers.clear();
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            if (!server->listen(QHostAddress::LocalHost, quint16(_first + i))) {
                break;
            }
            _servers.push_back(std::move(server));
        }
        // Fewer servers than asked for means that a port in the run was taken, so another starting
        // point is tried.
        if (int(_servers.size()) == count) {
            return;
        }
    }
    throw std::runtime_error("No run of free loopback ports.");
}

HeldLoopbackPorts::~HeldLoopbackPorts() = default;

void HeldLoopbackPorts::release(int port) {
    if (port < first() || port > last()) {
        throw std::logic_error("Not a port of this run.");
    }
    // The servers stand in port order: with _first at 20000, port 20002 is index 2. Closing one
    // without removing it keeps the other indexes right.
    _servers[size_t(port - _first)]->close();
}

void HeldLoopbackPorts::releaseAll() {
    for (const std::unique_ptr<QTcpServer> &server : _servers) {
        server->close();
    }
}

// The probing server closes on return, so the port was free a moment ago but is not reserved.
// Where it must stay taken until a peer is ready, HeldLoopbackPorts holds it.
int freeLoopbackPort() {
    const auto [first, lowestSystemPort] = testPortRange();
    for (int attempt = 0; attempt < 200 && first < lowestSystemPort; ++attempt) {
        const int port = first + int(QRandomGenerator::global()->bounded(lowestSystemPort - first));
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, quint16(port))) {
            return port;
        }
    }
    // After 200 failed tries, or with an empty range, the system's own choice is better than none,
    // though it lies outside the range the tests draw from.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("No free loopback port.");
    }
    return server.serverPort();
}

// Binds the port but never listens on it, so connections to it are refused while no other program
// can be given it.
ClosedLoopbackPort::ClosedLoopbackPort() {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor has to be
        // closed here.
        if (_fd >= 0) {
            ::close(_fd);
        }
        throw std::runtime_error("No loopback port to hold closed.");
    }
    _port = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() { ::close(_fd); }

namespace {

// Posts a JSON-RPC body to an MCP endpoint; gives the HTTP status, 0 when
// nothing answered in time.
int postMcp(const QString &mcpUrl, const QByteArray &body, std::chrono::milliseconds timeout) {
    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(mcpUrl)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Accept", "application/json, text/event-stream");
    // Declared after the manager, so the reply is destroyed before the manager that made it.
    std::unique_ptr<QNetworkReply> reply(network.post(request, body));
    if (!waitUntil([&reply] { return reply->isFinished(); }, timeout)) {
        reply->abort();
        return 0;
    }
    // A reply that finished without an HTTP status, as after a refused connection, also gives 0
    // because the attribute is empty.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

// The tool name is put into the JSON text as it stands, so it must not hold quotes or backslashes.
int callSerenaTool(const QString &mcpUrl, const QString &tool, std::chrono::milliseconds timeout) {
    return postMcp(mcpUrl,
                   QByteArray(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + tool.toUtf8() +
                       R"(","arguments":{"relative_path":"src/main.cpp"}}})",
                   timeout);
}

// Sends just the opening request and gives its status; a session id in the answer is not passed
// on.
int openSerenaSession(const QString &mcpUrl, std::chrono::milliseconds timeout) {
    return postMcp(mcpUrl,
                   R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                   R"("capabilities":{},"clientInfo":{"name":"vendrel-test","version":"1"}}})",
                   timeout);
}

bool waitForListening(int port, std::chrono::milliseconds timeout) {
    return waitUntil(
        [port] {
            // Each try uses a new socket with 200 ms to connect. It closes when the try ends, so
            // the peer sees a short connection without a request.
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
            return socket.waitForConnected(200);
        },
        timeout);
}

// _control takes its value from _dir, so _dir has to be initialised first. The variable ties the
// peers to this folder, by which _isOurs later recognises them.
FakePeers::FakePeers() : _control("VENDREL_FAKE_CONTROL", _dir.path()) {
    if (!_dir.isValid()) {
        throw std::runtime_error("Cannot create the fakes' control folder.");
    }
    QDir().mkpath(profilesDirectory());
}

// The body of a destructor runs before the members go, so the processes are ended while their
// control folder still exists.
FakePeers::~FakePeers() { stopAll(); }

QString FakePeers::profilesDirectory() const { return _dir.path() + "/profiles"; }

QString FakePeers::executable(const QString &role) { return fakesDirectory() + "/" + role; }

void FakePeers::script(const QString &role, const QString &command, const Json &script, const QString &qualifier) {
    const QString name = qualifier.isEmpty() ? command : command + "@" + qualifier;
    writeAll(_dir.path() + "/" + role + "/" + name + ".json", dumpJson(script, 2));
}

QString FakePeers::writeProfile(const QString &name, const QString &yaml) { return writeProfileBytes(name, yaml.toUtf8()); }

// Takes raw bytes so that a test can also write a profile that is not valid UTF-8.
QString FakePeers::writeProfileBytes(const QString &name, const QByteArray &bytes) {
    const QString path = profilesDirectory() + "/" + name + ".yaml";
    writeAll(path, bytes);
    return path;
}

QString FakePeers::writeProfile(const QString &name, int adminPort, const QString &tunnelId, const QString &mcpUrl,
                                const QString &adminHost) {
    // The texts are filled in by one arg() call, so a percent sign inside a value is not taken for
    // a placeholder. The host is %5 and the port %3, though they stand side by side. The api_key
    // line names a variable, so the key itself never enters the file.
    return writeProfile(name, QStringLiteral("name: %1\n"
                                             "tunnel_id: %2\n"
                                             "control_plane:\n"
                                             "  api_key: env:CONTROL_PLANE_API_KEY\n"
                                             "health:\n"
                                             "  listen_addr: \"%5:%3\"\n"
                                             "mcp:\n"
                                             "  server_urls:\n"
                                             "    - name: serena\n"
                                             "      url: \"%4\"\n")
                                  .arg(name, tunnelId, QString::number(adminPort),
                                       mcpUrl.isEmpty() ? mcpStandInUrl() : mcpUrl, adminHost));
}

QList<FakeCall> FakePeers::calls(const QString &role, const QString &kind) const {
    QList<FakeCall> result;
    for (const Json &record : readJsonLines(_dir.path() + "/calls.jsonl")) {
        FakeCall call = toCall(record);
        // An empty role or kind matches every record, so calls({}, "child") gives the children of
        // all roles.
        if ((role.isEmpty() || call.role == role) && (kind.isEmpty() || call.kind == kind)) {
            result.append(call);
        }
    }
    return result;
}

QList<FakeRequest> FakePeers::requests() const {
    QList<FakeRequest> result;
    for (const Json &record : readJsonLines(_dir.path() + "/requests.jsonl")) {
        result.append(FakeRequest{text(record, "role"), jsonInteger(record, "pid").value_or(0),
                                  static_cast<int>(jsonInteger(record, "port").value_or(0)), text(record, "method"),
                                  text(record, "path")});
    }
    return result;
}

// Reads the log again on each try and gives the first match in log order, or no value when the
// time runs out. The predicate may see the same call many times, so it should not count or change
// things.
std::optional<FakeCall> FakePeers::waitForCall(const QString &role, const std::function<bool(const FakeCall &)> &matches,
                                               std::chrono::milliseconds timeout, const QString &kind) const {
    std::optional<FakeCall> found;
    waitUntil(
        [&] {
            for (const FakeCall &call : calls(role, kind)) {
                if (matches(call)) {
                    found = call;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

QList<qint64> FakePeers::descendantsOf(qint64 pid) const {
    // One pass is enough when a parent is logged before its children. For pid 100, a record of 101
    // with parent 100 widens the family, so a later 102 with parent 101 is found too; the result
    // is 101 and 102, without 100 itself.
    QList<qint64> family{pid};
    QList<qint64> result;
    for (const FakeCall &child : calls({}, QStringLiteral("child"))) {
        if (family.contains(child.ppid)) {
            family.append(child.pid);
            result.append(child.pid);
        }
    }
    return result;
}

qint64 FakePeers::start(const QString &role, const QStringList &arguments, const FakeStartOptions &options) {
    auto process = std::make_unique<QProcess>();
    process->setProgram(executable(role));
    process->setArguments(arguments);
    EnvironmentOverlay environment = options.environment;
    // tunnel-client refuses a profile whose key does not resolve; a test's
    // own tunnel gets a key of its own unless the test chooses one.
    const QString key = QString::fromLatin1(kControlPlaneApiKeyVariable);
    if (role == QLatin1String("tunnel-client") && !options.keepControlPlaneKey && !environment.contains(key) &&
        !options.withoutControlPlaneKey) {
        environment.insert(key, QStringLiteral("sk-fake-peers-test-key"));
    }
    process->setProcessEnvironment(buildChildEnvironment(environment, options.keepControlPlaneKey));
    if (!options.workingDirectory.isEmpty()) {
        process->setWorkingDirectory(options.workingDirectory);
    }
    // Without pipes a peer cannot block on output that a busy test does not read, and it finds its
    // input at an end at once.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(5000)) {
        throw std::runtime_error(("Cannot start the fake " + role + ": " + process->errorString()).toStdString());
    }
    // Read before the move below, which leaves process empty.
    const qint64 pid = process->processId();
    _processes.push_back(std::move(process));
    return pid;
}

// Gives the pid once the admin port accepts connections, or 0 when it does not in time. In that
// case the process is still kept in _processes, and stopAll() ends it.
qint64 FakePeers::startTunnel(const QString &profileName, int adminPort, const FakeStartOptions &options) {
    const qint64 pid = start(QStringLiteral("tunnel-client"), {QStringLiteral("run"), QStringLiteral("--profile"), profileName},
                             options);
    // A real program has to start: generous, as it can take a while on a
    // loaded machine.
    return waitForListening(adminPort, std::chrono::seconds(30)) ? pid : 0;
}

QHash<qint64, qint64> FakePeers::_loggedStarts() const {
    QHash<qint64, qint64> logged;
    for (const Json &record : readJsonLines(_dir.path() + "/calls.jsonl")) {
        const std::optional<qint64> pid = jsonInteger(record, "pid");
        const std::optional<qint64> started = jsonInteger(record, "startTicks");
        if (pid && started) {
            // A later record with the same pid replaces the earlier one, so a reused pid is known
            // by its latest start time.
            logged.insert(*pid, *started);
        }
    }
    return logged;
}

bool FakePeers::_isOurs(qint64 pid, const ProcessStat &stat, const QHash<qint64, qint64> &logged) const {
    // A process exits in steps: it drops its memory (and with it the
    // environment /proc shows), then closes its files, then turns zombie. In
    // between it still listens on its ports, so it is known by its pid and
    // start time: from an earlier look at its environment, or from its own
    // record in the call log. A pid reused by a later process comes with
    // another start time.
    const auto known = [&](const QHash<qint64, qint64> &pids) {
        const auto it = pids.constFind(pid);
        // The pid alone is not enough: if 500 was logged with start time 7000 and now shows 9000,
        // it is another process.
        return it != pids.constEnd() && it.value() == stat.startTicks;
    };
    // The remembered pids come first, as they still answer when the environment of an exiting
    // process can no longer be read.
    if (known(_seen) || known(logged)) {
        return true;
    }
    if (namesFakeControl(pid, _dir.path())) {
        // Remembered while the environment is still readable, so that later looks at the same
        // process do not depend on it.
        _seen.insert(pid, stat.startTicks);
        return true;
    }
    return false;
}

QList<std::pair<qint64, qint64>> FakePeers::_running() const {
    // Read once for the whole pass instead of once for each process on the machine.
    const QHash<qint64, qint64> logged = _loggedStarts();
    QList<std::pair<qint64, qint64>> running;
    for (const qint64 pid : otherProcessIds()) {
        const std::optional<ProcessStat> stat = processStat(pid);
        // Ended processes are left out, otherwise a zombie that nobody has reaped yet would keep
        // stopAll() waiting.
        if (stat && !stat->ended() && _isOurs(pid, *stat, logged)) {
            running.append({pid, stat->startTicks});
        }
    }
    return running;
}

QList<qint64> FakePeers::runningPids() const {
    QList<qint64> pids;
    for (const auto &[pid, started] : _running()) {
        pids.append(pid);
    }
    return pids;
}

std::unique_ptr<HeldProcess> FakePeers::hold(qint64 pid) const {
    const QHash<qint64, qint64> logged = _loggedStarts();
    // The check runs on the state that HeldProcess passes in, by the same rule that _running()
    // uses.
    return HeldProcess::verified(pid, [&](const ProcessStat &stat) { return _isOurs(pid, stat, logged); });
}

bool FakePeers::signal(qint64 pid, int number) const {
    const std::unique_ptr<HeldProcess> held = hold(pid);
    // Without a hold on the process nothing is sent and the result is false.
    return held && held->signal(number);
}

void FakePeers::stopAll() {
    // SIGKILL only marks a process for death: it still shows as running until
    // the kernel has scheduled it to exit, which on a loaded machine can take
    // a while, and children may appear while their parents die. So kill again
    // until no process of this control folder runs; the bound only keeps a
    // broken test from hanging.
    waitUntil(
        [this] {
            const QList<std::pair<qint64, qint64>> running = _running();
            for (const auto &[pid, started] : running) {
                // The start time goes along with the pid, because the process may have ended since
                // the list was made and its pid may have a new owner.
                signalIfStartedAt(pid, started, SIGKILL);
            }
            // Judged by the list made before the kills, so the wait ends after a pass that found
            // nothing, not right after the last signal.
            return running.isEmpty();
        },
        std::chrono::seconds(30));
    // The kills above went past QProcess, which may still think its child is running; waiting lets
    // it notice the end and reap the child before the object is destroyed.
    for (auto &process : _processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    // Leaves nothing for a second call, such as the destructor's after a test has called stopAll()
    // itself.
    _processes.clear();
}

// Describes a project whose two programs are the fakes. The tunnel profile named here has to be
// written separately with writeProfile().
ProjectProfileData fakePeersProject(const QString &id, const QString &name, const QString &folder, int serenaPort,
                                    const QString &profile, const QString &credentialId) {
    ProjectProfileData d;
    d.id = id;
    d.name = name;
    d.projectPath = folder;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = FakePeers::executable(QStringLiteral("serena"));
    d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                            .arg(serenaPort)
                            .arg(folder);
    d.serenaMcpUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
    d.tunnelExecutable = FakePeers::executable(QStringLiteral("tunnel-client"));
    d.tunnelProfile = profile;
    // No start-up delay and no automatic start, so a test decides when the project starts and does
    // not wait for a pause.
    d.startupDelaySeconds = 0;
    d.autoStart = false;
    d.runtimeCredentialId = credentialId;
    return d;
}

} // namespace vendrel::test
