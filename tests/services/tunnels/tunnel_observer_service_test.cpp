/*
 * Runs TunnelObserverService end to end: it discovers profiles through a fake tunnel-client,
 * probes their admin endpoints, estimates tokens and follows Serena's logs. Most tests write
 * profile files, script what the fake's "profiles list" prints, call discover() and compare the
 * names, states, error and logged warnings. Discovery goes from the listing to the files and then
 * to the probes, and the tests press on each stage with input that is huge, hanging, repeated or
 * malformed. Helpers count file accesses through inotify, hold HTTP requests open, and tell
 * whether a started process has ended. The last tests join all of it with running fakes and check
 * that the console, the estimate and the live tail agree on one log.
 */
#include "services/tunnels/tunnel_observer_service.h"
#include "services/tunnels/tunnel_profile_file_reader.h"
#include "support/fake_peers.h"
#include "support/held_process.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"
#include "support/warning_capture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::FakePeers;

namespace {

// Without a clock the service runs on its own; the time-out tests pass a ManualClock so that
// twelve seconds can go by at once.
TunnelObserverOptions fakeTunnelClient(std::shared_ptr<Clock> clock = {}) {
    TunnelObserverOptions options;
    options.clock = std::move(clock);
    options.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> {
        co_return FakePeers::executable(QStringLiteral("tunnel-client"));
    };
    return options;
}

// A tunnel-client that is a shell script running the fake as a child of
// its own, not in its place: the listing's work, and its hang, are the
// child's, as with a wrapper of a packaged tool.
TunnelObserverOptions wrappedTunnelClient(const QString &folder, std::shared_ptr<Clock> clock = {}) {
    const QString wrapper = folder + QStringLiteral("/tunnel-client");
    // The fake is started without exec, which is what makes it a child of the shell. The quoted
    // "$@" hands the arguments on unchanged, and the quotes around the path allow spaces in it.
    test::writeAll(wrapper, "#!/bin/sh\n\"" + QFile::encodeName(FakePeers::executable(QStringLiteral("tunnel-client"))) +
                                "\" \"$@\"\n");
    // A freshly written file is not executable, and the wrapper has to be started as a program.
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    TunnelObserverOptions options;
    options.clock = std::move(clock);
    // The path is captured by value because the resolver is called after this function has
    // returned.
    options.resolveTunnelClient = [wrapper]() -> QCoro::Task<std::optional<QString>> { co_return wrapper; };
    return options;
}

// Whether the fake that logged the call has ended: its process, known by its
// id and start time, no longer runs (a zombie has ended). A fake that is
// not our child is reaped by whoever inherits it, in its own time.
bool callEnded(const test::FakeCall &call) {
    // No entry for the process id means that the process has ended and been reaped.
    const std::optional<test::ProcessStat> stat = test::processStat(call.pid);
    // A different start time means that the id now belongs to another process, so the one that
    // logged the call is gone.
    return !stat || stat->startTicks != call.raw.value("startTicks", qint64(0)) || stat->ended();
}

// Keeps the order of the result, so comparisons with a list check the sorting as well as the
// names.
QStringList names(const TunnelObserverResult &result) {
    QStringList list;
    for (const TunnelProfile &profile : result.profiles()) {
        list.append(profile.name());
    }
    return list;
}

// Without a project the command line is left out. With one, it is appended with the same
// indentation as url, which places it in the same server entry. The escaped quotes around the path
// keep a folder such as "work/My App" one argument of the command.
QString profileYaml(int adminPort, const QString &project, const QString &tunnelId = QStringLiteral("tun-a")) {
    const QString command =
        project.isEmpty()
            ? QString()
            : QStringLiteral("      command: \"serena start-mcp-server --project \\\"%1\\\" --transport stdio\"\n").arg(project);
    return QStringLiteral("name: p\n"
                          "tunnel_id: %1\n"
                          "health:\n"
                          "  listen_addr: \"127.0.0.1:%2\"\n"
                          "mcp:\n"
                          "  server_urls:\n"
                          "    - name: serena\n"
                          "      url: \"%3\"\n")
               .arg(tunnelId)
               .arg(adminPort)
               // An MCP server that answers, so tunnel-client's OAuth discovery succeeds.
               .arg(test::FakePeers::mcpStandInUrl()) +
           command;
}

// Counts the opens and reads of one file, by any process, as the kernel
// tells them.
class FileUse {
public:
    // Non-blocking, so that take() comes back when the queue is empty; close-on-exec, so that the
    // fakes started by a test do not inherit the descriptor.
    explicit FileUse(const QString &path) : _fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The watch is set on the file itself and not on its name: the file must exist already,
        // and must be rewritten in place for later events to be seen.
        EXPECT_GE(::inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS), 0);
    }
    ~FileUse() { ::close(_fd); }
    // The object owns the descriptor; a copy would close it a second time.
    FileUse(const FileUse &) = delete;
    FileUse &operator=(const FileUse &) = delete;

    struct Counts {
        int opens = 0;
        int reads = 0;
    };
    // Since the last call (or the watch's start).
    Counts take() {
        // Reading takes the events out of the kernel's queue, and this is what makes the next call
        // count from zero.
        Counts counts;
        // The buffer is aligned for inotify_event because the events are read in place through a
        // cast pointer.
        alignas(inotify_event) char buffer[4096];
        ssize_t got = 0;
        // One read may bring several events, and more may wait behind it. The loop ends when the
        // read fails because nothing is left.
        while ((got = ::read(_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                counts.opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                counts.reads += (event->mask & IN_ACCESS) != 0 ? 1 : 0;
                // Events vary in length: a header followed by len bytes of name. Stepping by the
                // header's size alone would go wrong as soon as a name is present.
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return counts;
    }

private:
    int _fd;
};

} // namespace

TEST(TunnelObserverDiscoveryTest, ListsReadsAndSortsTheProfiles) {
    test::TemporaryAppData data;
    FakePeers peers;
    TunnelObserverService observer(fakeTunnelClient());
    // No profiles is a good result, not an error, and the path of the tunnel-client that was used
    // is still told.
    const TunnelObserverResult empty = test::runTask(observer.discover());
    EXPECT_TRUE(empty.profiles().isEmpty());
    EXPECT_EQ(empty.error(), std::nullopt);
    EXPECT_EQ(empty.executablePath(), FakePeers::executable(QStringLiteral("tunnel-client")));

    for (const QString &name : {QStringLiteral("beta"), QStringLiteral("Alpha"), QStringLiteral("alpha2")}) {
        // The port is only found free, not listened on, which is why these profiles come out as
        // stopped further down.
        peers.writeProfile(name, test::freeLoopbackPort());
    }
    const TunnelObserverResult listed = test::runTask(observer.discover());
    EXPECT_EQ(listed.error(), std::nullopt);
    // The result is in name order, not in the order in which the files were written.
    EXPECT_EQ(names(listed), (QStringList{QStringLiteral("Alpha"), QStringLiteral("alpha2"), QStringLiteral("beta")}));
    const TunnelProfile &alpha = listed.profiles().first();
    EXPECT_EQ(alpha.path(), peers.profilesDirectory() + QStringLiteral("/Alpha.yaml"));
    EXPECT_EQ(alpha.tunnelId(), QStringLiteral("tun-test"));
    EXPECT_TRUE(alpha.rawYaml().contains(QStringLiteral("listen_addr")));
    // Nothing listens on its admin port: the tunnel is not running, and
    // says so from the first probe on.
    EXPECT_EQ(alpha.state(), TunnelProfileState::stopped);
    EXPECT_EQ(alpha.lastMessage(), QStringLiteral("Tunnel is not responding"));
}

TEST(TunnelObserverDiscoveryTest, AProfileThatIsNotUtf8IsListedAndAnUnreadableOneIsLeftOut) {
    test::TemporaryAppData data;
    FakePeers peers;
    const int port = test::freeLoopbackPort();
    // tunnel-client runs this file: the bytes that are not UTF-8 sit in
    // comments (it refuses unknown keys and a tunnel id outside ASCII).
    const QString latin = peers.writeProfileBytes(
        QStringLiteral("latin"), "\xEF\xBB\xBF# Profil f\xFCr Andr\xE9\nname: latin\ntunnel_id: tun-l\n# owner: \xFF\xFE\n"
                                 "health:\n  listen_addr: \"127.0.0.1:" + QByteArray::number(port) + "\"\nmcp:\n  server_urls:\n"
                                 "    - name: serena\n      url: \"" + FakePeers::mcpStandInUrl().toUtf8() + "\"\n");
    // Starting the fake with this very file shows that tunnel-client accepts it, and gives the
    // probe something to find ready.
    ASSERT_GT(peers.startTunnel(QStringLiteral("latin"), port), 0);
    const QString folder = peers.profilesDirectory() + QStringLiteral("/folder.yaml");
    // A folder with the name of a profile file: it exists, but cannot be read as one. It costs its
    // own entry and sets no error.
    QDir().mkpath(folder);
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("latin\t%1\nfolder\t%2\n").arg(latin, folder).toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult listed = test::runTask(observer.discover());
    EXPECT_EQ(listed.error(), std::nullopt);
    ASSERT_EQ(names(listed), QStringList{QStringLiteral("latin")});
    const TunnelProfile &profile = listed.profiles().first();
    EXPECT_EQ(profile.healthAddress(), QStringLiteral("127.0.0.1:%1").arg(port));
    EXPECT_EQ(profile.tunnelId(), QStringLiteral("tun-l"));
    EXPECT_EQ(profile.mcpServerUrl(), FakePeers::mcpStandInUrl());
    // The byte order mark is gone, and each byte that is not valid UTF-8 (the \xFC and the \xE9)
    // has become one U+FFFD. The keys that matter are ASCII and were read intact, as the checks
    // above show.
    EXPECT_TRUE(profile.rawYaml().startsWith(QStringLiteral("# Profil f\uFFFDr Andr\uFFFD\n")));
    EXPECT_EQ(profile.state(), TunnelProfileState::ready);
}

TEST(TunnelObserverDiscoveryTest, APipeADeviceOrAHugeFileCostsOnlyItsOwnProfileAndIsNeverWaitedOn) {
    test::TemporaryAppData data;
    FakePeers peers;
    // Two good profiles stand between and after the bad ones in the listing, so giving up at the
    // first bad file would lose at least one of them.
    const QString good = peers.writeProfile(QStringLiteral("good"), test::freeLoopbackPort());
    const QString other = peers.writeProfile(QStringLiteral("other"), test::freeLoopbackPort());
    const QString folder = peers.profilesDirectory();
    // A named pipe nobody writes to: reading it would wait for ever.
    const QString pipe = folder + QStringLiteral("/pipe.yaml");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // A device without end.
    const QString zero = folder + QStringLiteral("/zero.yaml");
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    // 2 GiB, sparse: it takes no room on disk, but would in memory.
    const QString huge = folder + QStringLiteral("/huge.yaml");
    {
        QFile file(huge);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The shift is done in 64 bits, since 2 << 30 does not fit in a 32-bit int.
        ASSERT_TRUE(file.resize(qint64(2) << 30));
    }
    // Just over the bound a profile may have.
    const QString large = folder + QStringLiteral("/large.yaml");
    // The first line is 25 bytes long, so the file is 25 bytes over the bound. It starts like a
    // usable profile, so its size is the only reason to refuse it.
    test::writeAll(large, "listen_addr: 127.0.0.1:1\n" + QByteArray(TunnelProfileFileReader::kMaximumFileBytes, '#'));
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("pipe\t%1\nzero\t%2\ngood\t%3\nhuge\t%4\nlarge\t%5\nother\t%6\n")
                                     .arg(pipe, zero, good, huge, large, other)
                                     .toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    // That this call returns at all is half of the test: a plain read of the pipe or of /dev/zero
    // would not end.
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(names(result), (QStringList{QStringLiteral("good"), QStringLiteral("other")}));
}

TEST(TunnelObserverServiceTest, AProfileNamingAnotherHostIsNeverProbedThere) {
    test::TemporaryAppData data;
    FakePeers peers;
    // A listener on every address of this machine, which a host elsewhere
    // would not reach.
    QTcpServer elsewhere;
    // Port 0 lets the system choose a free port, which serverPort() tells afterwards.
    ASSERT_TRUE(elsewhere.listen(QHostAddress::AnyIPv4, 0));
    int connections = 0;
    // Each connection is closed at once. The test is only about whether one arrives.
    QObject::connect(&elsewhere, &QTcpServer::newConnection, [&] {
        ++connections;
        elsewhere.nextPendingConnection()->close();
    });
    TunnelObserverService observer(fakeTunnelClient());
    // One address by name and one by number, both with the port of the listener above. If the
    // service dropped the host and went to this machine, the connection would be counted.
    for (const QString &address : {QStringLiteral("http://tunnel.example.com:%1").arg(elsewhere.serverPort()),
                                   QStringLiteral("http://192.0.2.1:%1").arg(elsewhere.serverPort())}) {
        SCOPED_TRACE(address.toStdString());
        TunnelProfileData d;
        d.name = QStringLiteral("remote");
        d.healthAddress = address;
        d.tunnelId = QStringLiteral("tun-r");
        const TunnelProfile profile(d);
        const TunnelProfile probed = test::runTask(observer.probeHealth(profile));
        EXPECT_NE(probed.state(), TunnelProfileState::ready);
        EXPECT_FALSE(test::runTask(observer.probeLocalLiveness(profile)));
        const TunnelControlPlaneProbeResult plane = test::runTask(observer.probeControlPlane(profile));
        EXPECT_FALSE(plane.healthy);
        // The refusal is explained with the address as the profile gives it, so a user can find
        // the entry to change.
        EXPECT_EQ(plane.message, "Tunnel health endpoint " + address +
                                     " is not a loopback address of this machine, and only those are probed.");
    }
    // Gives a connection that is still on its way time to show up before the count is checked.
    test::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_EQ(connections, 0);
    // Nor is tunnel-client sent there.
    EXPECT_TRUE(peers.calls(QStringLiteral("tunnel-client")).isEmpty());
}

// A tunnel whose admin endpoint listens on every address (0.0.0.0, [::])
// is on this machine: it is asked through loopback, as a supervisor that
// must tell a live tunnel from a dead one needs.
TEST(TunnelObserverServiceTest, AProfileListeningOnEveryAddressIsProbedThroughLoopback) {
    test::TemporaryAppData data;
    FakePeers peers;
    QTcpServer loopback;
    ASSERT_TRUE(loopback.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&loopback, &QTcpServer::newConnection, [&] {
        ++connections;
        QTcpSocket *socket = loopback.nextPendingConnection();
        // The answer is sent as soon as data arrives, without looking at the path. Content-Length
        // 4 is the length of "live", the word that the liveness probe looks for.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlive");
            socket->disconnectFromHost();
        });
    });
    TunnelObserverService observer(fakeTunnelClient());
    TunnelProfileData d;
    d.name = QStringLiteral("everywhere");
    d.healthAddress = QStringLiteral("0.0.0.0:%1").arg(loopback.serverPort());
    d.tunnelId = QStringLiteral("tun-e");
    EXPECT_TRUE(test::runTask(observer.probeLocalLiveness(TunnelProfile(d))));
    EXPECT_EQ(connections, 1);
}

namespace {

// Admin endpoints on ports of their own that hold every request until the
// test answers it, with 503 and a body naming the port: the requests held
// at one moment are the probes in flight then. They listen on a loopback
// address no other test uses, so a probe of a test running beside this one,
// aimed at a 127.0.0.1 port it found free, is never held here as one of ours.
class HoldingAdminPorts {
public:
    static QString host() { return QStringLiteral("127.0.0.2"); }
    // Port 0 gives each server a free port of its own. The handlers capture this, so the object
    // must not be moved; the servers sit behind unique_ptr, so their own addresses stay fixed
    // while the vector grows.
    explicit HoldingAdminPorts(int count) {
        for (int i = 0; i < count; ++i) {
            auto server = std::make_unique<QTcpServer>();
            EXPECT_TRUE(server->listen(QHostAddress(host()), 0));
            QTcpServer *raw = server.get();
            QObject::connect(raw, &QTcpServer::newConnection, raw, [this, raw] {
                // One signal may stand for several waiting connections, so they are taken until
                // none is left. The sockets remain children of their server, which keeps the raw
                // pointers in the lists valid as long as the server lives.
                while (QTcpSocket *socket = raw->nextPendingConnection()) {
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                        // A request may arrive in pieces, so what has come so far is collected per
                        // socket.
                        QByteArray &head = _heads[socket];
                        head += socket->readAll();
                        // The blank line ends the request's head, and only then does the request
                        // count as in flight. The second check keeps further data on the same
                        // socket from counting it twice.
                        if (head.contains("\r\n\r\n") && !_held.contains(socket)) {
                            _held.append(socket);
                            // The highest number held at one moment is what the test compares with
                            // the service's bound.
                            _mostHeld = std::max(_mostHeld, int(_held.size()));
                        }
                    });
                }
            });
            _servers.push_back(std::move(server));
        }
    }
    int port(int index) const { return _servers[std::size_t(index)]->serverPort(); }
    int held() const { return int(_held.size()); }
    int mostHeld() const { return _mostHeld; }
    int answered() const { return _answered; }
    // Needs at least one held request; the caller checks held() first. Answering in order of
    // arrival means that no request is left waiting behind newer ones.
    void answerOldest() {
        QTcpSocket *socket = _held.takeFirst();
        _heads.remove(socket);
        // The socket's local port is the port that was probed, so the text in a profile's message
        // tells which server answered it.
        const QByteArray body = "starting " + QByteArray::number(socket->localPort());
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        // The connection is closed only after the bytes still waiting have been written, so the
        // answer arrives whole.
        socket->disconnectFromHost();
        ++_answered;
    }

private:
    std::vector<std::unique_ptr<QTcpServer>> _servers;
    QHash<QTcpSocket *, QByteArray> _heads;
    QList<QTcpSocket *> _held;
    int _mostHeld = 0;
    int _answered = 0;
};

} // namespace

TEST(TunnelObserverDiscoveryTest, ManyProfilesAreReadAFewAtATimeAndProbedABoundedNumberAtATime) {
    test::TemporaryAppData data;
    FakePeers peers;
    const int bound = int(TunnelObserverService::kProbesAtOnce);
    // Three full rounds and a remainder of five: the probes have to refill the window several
    // times, and the end of the run has fewer left than the bound.
    const int count = 3 * bound + 5;
    HoldingAdminPorts ports(count);
    QString listing;
    // Listed from the highest number down, so a result in name order cannot be the listing's own
    // order. The three-digit padding makes the order of names that of the numbers: p002 comes
    // before p010.
    for (int i = count - 1; i >= 0; --i) {
        const QString name = QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0'));
        listing += name + u'\t' +
                   peers.writeProfile(name, ports.port(i), QStringLiteral("tun-test"), {}, HoldingAdminPorts::host()) +
                   u'\n';
    }
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"stdout", listing.toStdString()}});
    TunnelObserverOptions options = fakeTunnelClient();
    // A held request never passes its time limit meanwhile.
    options.httpStepTimeout = std::chrono::minutes(10);
    TunnelObserverService observer(options);
    // Profiles without a project are offered to the resolver as they are
    // read; the first posts a look at how many have been read by the next
    // turn of the event loop.
    int read = 0;
    std::optional<int> readByNextTurn;
    // The resolver is called for each profile without a project and so serves as a counter of
    // files read. Returning an empty string leaves the profile without a project.
    observer.setProjectFolderResolver([&](const TunnelProfile &) {
        if (read++ == 0) {
            // The timer fires in the next turn of the event loop, so it sees all the reads done
            // without a break since the first. Reading everything in one go would show the full
            // count there instead of at most kFilesReadPerTurn.
            QTimer::singleShot(0, [&] { readByNextTurn = read; });
        }
        return QString();
    });

    std::optional<TunnelObserverResult> result;
    // Started without waiting for it, because the probes cannot end until the loop below answers
    // them.
    fireAndForgetCall([&]() -> QCoro::Task<void> { result = co_await observer.discover(); }, QStringLiteral("discover"));
    while (!result) {
        // Waits until as many requests are held as can be: the bound, or what is left when that is
        // less. With 3 * bound answered, for instance, five remain and five are enough. Answering
        // earlier could hide that the service runs fewer probes at once than it may.
        ASSERT_TRUE(test::waitUntil(
            [&] { return result || (ports.held() > 0 && ports.held() >= std::min(bound, count - ports.answered())); }))
            << ports.held() << " held, " << ports.answered() << " answered";
        if (ports.held() > 0) {
            // One answer at a time: each probe that ends must let another one start, or the wait
            // above fails.
            ports.answerOldest();
        }
    }
    EXPECT_EQ(read, count);
    ASSERT_TRUE(readByNextTurn.has_value());
    EXPECT_LE(*readByNextTurn, TunnelObserverService::kFilesReadPerTurn);
    // Equality checks both sides: the bound was not passed, and it was reached.
    EXPECT_EQ(ports.mostHeld(), bound);
    EXPECT_EQ(ports.answered(), count);

    // Each result is its own profile's, in name order.
    EXPECT_EQ(result->error(), std::nullopt);
    ASSERT_EQ(result->profiles().size(), count);
    for (int i = 0; i < count; ++i) {
        const TunnelProfile &profile = result->profiles().at(i);
        EXPECT_EQ(profile.name(), QStringLiteral("p%1").arg(i, 3, 10, QLatin1Char('0')));
        EXPECT_EQ(profile.state(), TunnelProfileState::attention);
        // The port in the message ties each result to its own server, so results mixed up between
        // profiles would be noticed.
        EXPECT_EQ(profile.lastMessage(), QStringLiteral("readyz returned 503 starting %1").arg(ports.port(i)));
    }
}

TEST(TunnelObserverDiscoveryTest, ListingLinesWithoutAFileOrATabAreSkipped) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString real = peers.writeProfile(QStringLiteral("real"), test::freeLoopbackPort());
    // Four lines: one good but padded with spaces and ended with \r\n, one whose file does not
    // exist, one without a tab, and one with an empty name in front of a good file. The first is
    // kept after trimming.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("  real \t %1  \r\nghost\t%2/ghost.yaml\nno tab\n\t%1\n")
                                     .arg(real, peers.profilesDirectory())
                                     .toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(names(result), QStringList{QStringLiteral("real")});
}

TEST(TunnelObserverDiscoveryTest, NamesTunnelClientNeverGivesAreSkippedAndCounted) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString good = peers.writeProfile(QStringLiteral("good"), test::freeLoopbackPort());
    // "go", a NUL byte, "od": shown, it would read as "good".
    const std::string listing = "good\t" + good.toStdString() + "\n" + std::string("go\0od", 5) + "\t" +
                                good.toStdString() + "\n" + std::string(100000, 'n') + "\t" + good.toStdString() +
                                "\nmy tunnel\t" + good.toStdString() + "\n";
    // Three lines must be skipped: the name with the NUL byte, the one of 100000 characters, and
    // "my tunnel" with its space. All of them point to a good file, so only the name can be the
    // reason. The NUL name was built with an explicit length of 5, since a string made from the
    // bare literal would stop at the NUL.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"stdout", listing}});
    // Set up before the discovery so that its warnings are caught.
    test::WarningCapture warnings("vendrel.observer");
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(names(result), QStringList{QStringLiteral("good")});
    // One warning with a count, not one for each line, and the odd names themselves are not put in
    // the log.
    EXPECT_EQ(warnings.warnings(),
              QStringList{QStringLiteral("Skipping 3 listed tunnel profiles - their names are not ones tunnel-client "
                                         "gives a profile, or their lines are longer than 8192 characters")});
}

TEST(TunnelObserverDiscoveryTest, AFileListedUnderManyNamesIsReadOnceAndItsTextShared) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString shared = peers.writeProfile(QStringLiteral("shared"), test::freeLoopbackPort());
    // Created after the file was written, so the opens of the writing are not counted.
    FileUse use(shared);
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("one\t%1\ntwo\t%1\nthree\t%1\n").arg(shared).toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    // Name order puts "three" before "two", although the listing has them the other way round.
    ASSERT_EQ(names(result), (QStringList{QStringLiteral("one"), QStringLiteral("three"), QStringLiteral("two")}));
    EXPECT_EQ(use.take().opens, 1);
    const QString &text = result.profiles().first().rawYaml();
    EXPECT_TRUE(text.contains(QStringLiteral("listen_addr")));
    for (const TunnelProfile &profile : result.profiles()) {
        EXPECT_EQ(profile.path(), shared);
        EXPECT_EQ(profile.tunnelId(), QStringLiteral("tun-test"));
        // One text in memory, not a copy in each profile.
        EXPECT_EQ(profile.rawYaml().constData(), text.constData()) << qPrintable(profile.name());
    }
}

TEST(TunnelObserverDiscoveryTest, ANameListedManyTimesIsOneProfileListedOnce) {
    // One good line repeated to just under the listing's bound, and a name
    // given again with another file: each name is one profile, by the first
    // line that gives it.
    test::TemporaryAppData data;
    FakePeers peers;
    const QString good = peers.writeProfile(QStringLiteral("good"), test::freeLoopbackPort());
    // Outside tunnel-client's folder, so that its own listing names only "good".
    const QString other = data.filePath(QStringLiteral("elsewhere/other.yaml"));
    QDir().mkpath(QFileInfo(other).path());
    test::writeAll(other, test::readAll(good));
    const std::string line = QStringLiteral("good\t%1\n").arg(good).toStdString();
    // The first case stays four lines under the output limit, which leaves room for what the fake
    // prints itself. The second ends its lines with \r\n and has "other" last without a line
    // break, so a reader that splits the output into pieces must still keep the unfinished end.
    // The third names both files for both names, and the first line for each name decides.
    const struct {
        const char *what;
        Json script;
        QStringList names;
    } cases[] = {
        {"one line repeated to just under 8 MiB",
         Json{{"repeatStdout", line},
              // tunnel-client's own lines come first
              {"repeatBytes", TunnelObserverService::kListingOutputLimit - 4 * qint64(line.size())}},
         {QStringLiteral("good")}},
        {"a name repeated through many pieces of the listing, then another name",
         Json{{"stdout", (QStringLiteral("good\t%1\r\n").arg(good).repeated(30000) +
                          QStringLiteral("other\t%1").arg(other)).toStdString()}},
         {QStringLiteral("good"), QStringLiteral("other")}},
        {"a name given again with another file",
         Json{{"stdout", QStringLiteral("good\t%1\nother\t%2\ngood\t%2\nother\t%1\n").arg(good, other).toStdString()}},
         {QStringLiteral("good"), QStringLiteral("other")}},
    };
    // One observer runs through all the cases, so what it keeps from one listing must not show in
    // the next.
    TunnelObserverService observer(fakeTunnelClient());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), c.script);
        const TunnelObserverResult result = test::runTask(observer.discover());
        EXPECT_EQ(result.error(), std::nullopt);
        ASSERT_EQ(names(result), c.names);
        EXPECT_EQ(result.profiles().first().path(), good);
        // With a single name the first and the last profile are the same one, so its path is that
        // of "good".
        EXPECT_EQ(result.profiles().last().path(), c.names.size() == 1 ? good : other);
    }
}

TEST(TunnelObserverDiscoveryTest, AFileLargerThanAnyProfileIsToldOnceAndNotRead) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString good = peers.writeProfile(QStringLiteral("good"), test::freeLoopbackPort());
    const QString large = peers.profilesDirectory() + QStringLiteral("/large.yaml");
    // The 25 bytes of the first line put the file just over the limit.
    test::writeAll(large, "listen_addr: 127.0.0.1:1\n" + QByteArray(TunnelProfileFileReader::kMaximumFileBytes, '#'));
    FileUse use(large);
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("big-1\t%1\ngood\t%2\nbig-2\t%1\nbig-3\t%1\n").arg(large, good).toStdString()}});
    test::WarningCapture warnings("vendrel.observer");
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    EXPECT_EQ(names(result), QStringList{QStringLiteral("good")});
    // Only reads are checked: the size is enough to refuse the file, whether or not it is opened
    // to learn it.
    EXPECT_EQ(use.take().reads, 0);
    // Three names share the file, but the warning comes once: it gives the first name and counts
    // the other two.
    EXPECT_EQ(warnings.warnings(), QStringList{QStringLiteral("Skipping tunnel profile big-1 and 2 more - its file %1 "
                                                              "cannot be read: the file is larger than 1 MiB.")
                                                   .arg(large)});
}

TEST(TunnelObserverDiscoveryTest, AListingPastItsBoundKeepsTheFirstProfilesByNameAndSaysHowManyWereLeftOut) {
    test::TemporaryAppData data;
    FakePeers peers;
    // No admin address: a profile that sends no probe.
    const QString file = peers.writeProfile(QStringLiteral("quiet"), QStringLiteral("tunnel_id: tun-q\n"));
    // Two more than are kept, 10002 in all: P00000 to P10001.
    const int count = int(TunnelObserverService::kMaximumListedProfiles) + 2;
    QString listing;
    // The highest names come first in the listing. Keeping the first 10000 lines would therefore
    // keep the wrong ones; the choice has to be made by name.
    for (int i = count - 1; i >= 0; --i) {
        listing += QStringLiteral("P%1\t%2\n").arg(i, 5, 10, QLatin1Char('0')).arg(file);
    }
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"stdout", listing.toStdString()}});
    test::WarningCapture warnings("vendrel.observer");
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult result = test::runTask(observer.discover());
    EXPECT_EQ(result.error(), std::nullopt);
    ASSERT_EQ(result.profiles().size(), TunnelObserverService::kMaximumListedProfiles);
    EXPECT_EQ(result.profiles().first().name(), QStringLiteral("P00000"));
    // The last one kept is P09999, so P10000 and P10001 are the two that the warning counts.
    EXPECT_EQ(result.profiles().last().name(), QStringLiteral("P09999"));
    EXPECT_EQ(warnings.warnings(),
              QStringList{QStringLiteral("Skipping 2 listed tunnel profiles - only the first 10000 by name are listed")});
}

TEST(TunnelObserverDiscoveryTest, AnUnchangedProfileFileIsNotReadAgain) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString path = peers.writeProfile(QStringLiteral("kept"), QStringLiteral("tunnel_id: tun-a\n"));
    const QString other = peers.writeProfile(QStringLiteral("other"), QStringLiteral("tunnel_id: tun-o\n"));
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1700000000000);
    // Sets the modification time by hand, so that a rewrite can leave both size and time as they
    // were. All the texts written here have the same length, 17 bytes, which makes the time the
    // only thing that can differ.
    const auto rewrite = [&](const QByteArray &text, const QDateTime &modified) {
        test::writeAll(path, text);
        QFile file(path);
        // setFileTime() needs an open file, and ReadWrite opens it without emptying it.
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    rewrite("tunnel_id: tun-a\n", stamp);
    const auto listKept = [&] {
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                     Json{{"stdout", QStringLiteral("kept\t%1\nother\t%2\n").arg(path, other).toStdString()}});
    };
    listKept();
    TunnelObserverService observer(fakeTunnelClient());
    // Runs a whole discovery and picks out one profile. The text in brackets tells apart a profile
    // that is missing from one with an empty id.
    const auto tunnelIdOfKept = [&]() -> QString {
        const TunnelObserverResult result = test::runTask(observer.discover());
        for (const TunnelProfile &profile : result.profiles()) {
            if (profile.name() == QStringLiteral("kept")) {
                return profile.tunnelId();
            }
        }
        return QStringLiteral("(not listed)");
    };
    // The watch stays in place through all the rewrites below; take() divides the counts between
    // the steps.
    FileUse use(path);
    EXPECT_EQ(tunnelIdOfKept(), QStringLiteral("tun-a"));
    EXPECT_EQ(use.take().opens, 1);

    // The same size and time: taken as unchanged, not opened.
    rewrite("tunnel_id: tun-b\n", stamp);
    // Throws away the opens made by the rewrite itself, so the next count is the discovery's
    // alone.
    use.take();
    // The file says tun-b by now, yet tun-a is still reported: size and time decide, not the
    // content.
    EXPECT_EQ(tunnelIdOfKept(), QStringLiteral("tun-a"));
    EXPECT_EQ(use.take().opens, 0);

    // The same size, a new time: read again.
    rewrite("tunnel_id: tun-c\n", stamp.addSecs(1));
    use.take();
    EXPECT_EQ(tunnelIdOfKept(), QStringLiteral("tun-c"));
    EXPECT_EQ(use.take().opens, 1);

    // A file the listing no longer names is forgotten: listed again, it is
    // read again.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"stdout", QStringLiteral("other\t%1\n").arg(other).toStdString()}});
    // This discovery has "other" but not "kept", which is enough to drop what was remembered of
    // the file.
    EXPECT_EQ(tunnelIdOfKept(), QStringLiteral("(not listed)"));
    listKept();
    EXPECT_EQ(tunnelIdOfKept(), QStringLiteral("tun-c"));
    // The id would be tun-c with or without reading; only the count of opens shows that the file
    // was read afresh.
    EXPECT_EQ(use.take().opens, 1);
}

TEST(TunnelObserverDiscoveryTest, FailuresAreReportedInTheResult) {
    test::TemporaryAppData data;
    FakePeers peers;
    TunnelObserverOptions missing = fakeTunnelClient();
    missing.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; };
    // The temporary service lives until the end of the statement, and by then runTask has run the
    // discovery to its end.
    const TunnelObserverResult notFound = test::runTask(TunnelObserverService(missing).discover());
    EXPECT_EQ(notFound.error(), QStringLiteral("tunnel-client executable was not found."));
    // No path is told when none was found, unlike in the failures below where the program was run.
    EXPECT_EQ(notFound.executablePath(), std::nullopt);

    // The listing runs with the runtime key; its output is masked.
    const QString key = QStringLiteral("sk-proj-abcdefghijklmnop");
    test::ScopedEnvironment variable("CONTROL_PLANE_API_KEY", key);
    // A good profile is there, so the empty list below comes from the failed listing and not from
    // an empty folder.
    peers.writeProfile(QStringLiteral("kept"), test::freeLoopbackPort());
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"exitCode", 3}, {"stdout", "partial"}, {"stderr", QStringLiteral("  bad key %1 \n").arg(key).toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    const TunnelObserverResult failed = test::runTask(observer.discover());
    EXPECT_TRUE(failed.profiles().isEmpty());
    EXPECT_EQ(failed.executablePath(), FakePeers::executable(QStringLiteral("tunnel-client")));
    // The error is the trimmed error output, preferred over the "partial" on standard output. The
    // masked key keeps its first four and last four characters.
    EXPECT_EQ(failed.error(), QStringLiteral("bad key sk-p\u2022\u2022\u2022\u2022mnop"));
    // The fake logs a hash of the key it was given. Comparing hashes shows that the key reached
    // the process without writing it down.
    EXPECT_EQ(peers.calls(QStringLiteral("tunnel-client")).last().keySha256, test::sha256Hex(key));
    EXPECT_EQ(peers.calls(QStringLiteral("tunnel-client")).last().argv,
              (QStringList{QStringLiteral("profiles"), QStringLiteral("list")}));

    // With nothing on the error output, the standard output is used as the message, trimmed as
    // well.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"exitCode", 1}, {"stdout", " out only "}});
    EXPECT_EQ(test::runTask(observer.discover()).error(), QStringLiteral("out only"));
}

TEST(TunnelObserverDiscoveryTest, AListingThatHangsTimesOutAfter12Seconds) {
    test::TemporaryAppData data;
    QTemporaryDir folder;
    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "a wrapper whose child lists" : "tunnel-client itself");
        // New fakes for each round, so that the waits and lookups below see only the calls of this
        // round.
        FakePeers peers;
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"hang", true}});
        auto clock = std::make_shared<ManualClock>();
        TunnelObserverService observer(wrapped ? wrappedTunnelClient(folder.path(), clock) : fakeTunnelClient(clock));
        std::optional<TunnelObserverResult> result;
        fireAndForgetCall([&]() -> QCoro::Task<void> { result = co_await observer.discover(); }, QStringLiteral("discover"));
        // The clock must not move before the listing runs. Once the call is logged the process is
        // started, and the twelve seconds can be measured from there.
        ASSERT_TRUE(peers.waitForCall(QStringLiteral("tunnel-client"), [](const test::FakeCall &) { return true; }).has_value());
        // One millisecond short of the limit: the result must still be open after the events have
        // been handled.
        clock->advance(11999ms);
        test::pumpEvents(20ms);
        EXPECT_FALSE(result.has_value());
        clock->advance(1ms);
        // Waits in real time: the manual clock only triggers the time-out, while ending the
        // process takes its own time.
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->error(), QStringLiteral("tunnel-client profiles list timed out."));
        EXPECT_TRUE(result->profiles().isEmpty());
        // The listing only reads: it is ended then, not left behind at every
        // discovery; a wrapper's child that does the listing along with it.
        // Ended and reaped before the discovery tells of it.
        const test::FakeCall listing = peers.calls(QStringLiteral("tunnel-client")).last();
        // Checked without waiting: the process must already be gone when the result is there.
        EXPECT_TRUE(callEnded(listing)) << (wrapped ? "the wrapper's child was left" : "the listing was left");
    }
}

TEST(TunnelObserverDiscoveryTest, AListingWhoseHelperLeftItsGroupLeavesNothingBehindAtItsTimeOut) {
    test::TemporaryAppData data;
    FakePeers peers;
    // A tunnel-client whose listing starts a helper that leaves the group
    // and session (setsid) and hangs, and hangs itself.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"),
                 Json{{"hang", true}, {"spawnChild", {{"setsid", true}}}});
    auto clock = std::make_shared<ManualClock>();
    TunnelObserverService observer(fakeTunnelClient(clock));
    // The same observer goes through three time-outs, so a process left behind by an earlier round
    // would be found in a later one.
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        std::optional<TunnelObserverResult> result;
        fireAndForgetCall([&]() -> QCoro::Task<void> { result = co_await observer.discover(); }, QStringLiteral("discover"));
        // The helpers' calls add up over the rounds, so the number expected equals the round.
        // Waiting for the helper makes sure that it exists before the time runs out.
        const auto helpers = [&] { return peers.calls(QStringLiteral("tunnel-client"), QStringLiteral("child")); };
        ASSERT_TRUE(test::waitUntil([&] { return helpers().size() == round; }));
        clock->advance(12s);
        ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
        EXPECT_EQ(result->error(), QStringLiteral("tunnel-client profiles list timed out."));
        // The listing and its helper are both gone when the discovery tells
        // of the time-out: none is left, round after round.
        EXPECT_TRUE(callEnded(peers.calls(QStringLiteral("tunnel-client")).last()));
        // Looks at the helpers of all the rounds so far, not only at the newest.
        for (const test::FakeCall &helper : helpers()) {
            EXPECT_TRUE(callEnded(helper)) << "the helper that left the group runs on";
            // Cleans up after a failed check so that no hanging helper outlives the test. The
            // start time is compared first, so that a process which has since been given the same
            // id is not the one killed.
            if (const auto held = test::HeldProcess::verified(helper.pid, [&](const test::ProcessStat &stat) {
                    return stat.startTicks == helper.raw.value("startTicks", qint64(0));
                })) {
                held->signal(SIGKILL);
            }
        }
    }
}

TEST(TunnelObserverDiscoveryTest, AListingThatPrintsPastItsLimitIsEndedAndItsOutputNotRead) {
    test::TemporaryAppData data;
    FakePeers peers;
    const QString path = peers.writeProfile(QStringLiteral("alpha"), test::freeLoopbackPort());
    const std::string line = QStringLiteral("alpha\t%1\n").arg(path).toStdString();
    // The first case can only end if the service stops it. The second would end by itself with
    // exit code 0, and shows that a good exit does not make output over the limit acceptable.
    const struct {
        const char *what;
        Json script;
    } cases[] = {
        {"without end", Json{{"repeatStdout", line}}},
        {"200 MB of valid lines, then exit 0", Json{{"repeatStdout", line}, {"repeatBytes", 200000000}}},
    };
    TunnelObserverService observer(fakeTunnelClient());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), c.script);
        const TunnelObserverResult result = test::runTask(observer.discover());
        // Past the limit nothing is used, not even the valid lines at the start: a cut-off listing
        // would look like a complete one with profiles missing.
        EXPECT_EQ(result.error(), QStringLiteral("tunnel-client profiles list printed more than 8 MiB, so its output "
                                                 "was not read."));
        EXPECT_TRUE(result.profiles().isEmpty());
        // Ended and reaped before the discovery tells of it.
        EXPECT_TRUE(callEnded(peers.calls(QStringLiteral("tunnel-client")).last()));
    }
}

TEST(TunnelObserverDiscoveryTest, ADiscoveryThatFindsAListingUnderWayTakesItsResult) {
    test::TemporaryAppData data;
    FakePeers peers;
    peers.writeProfile(QStringLiteral("alpha"), test::freeLoopbackPort());
    QTemporaryDir dir;
    const QString go = dir.filePath(QStringLiteral("go"));
    // The listing waits until this file appears, which lets the test decide when it ends.
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("profiles-list"), Json{{"waitForFile", go.toStdString()}});
    TunnelObserverService observer(fakeTunnelClient());
    std::optional<TunnelObserverResult> first;
    std::optional<TunnelObserverResult> second;
    fireAndForgetCall([&]() -> QCoro::Task<void> { first = co_await observer.discover(); }, QStringLiteral("first"));
    // Only after this call is logged is a listing known to be under way, which is the condition
    // the test is about.
    ASSERT_TRUE(peers.waitForCall(QStringLiteral("tunnel-client"), [](const test::FakeCall &) { return true; }).has_value());
    // The listing runs (its own call says so); the second discovery joins it
    // before it ends, since the listing waits for the file below.
    fireAndForgetCall([&]() -> QCoro::Task<void> { second = co_await observer.discover(); }, QStringLiteral("second"));
    test::writeAll(go, {});
    ASSERT_TRUE(test::waitUntil([&] { return first && second; }));
    EXPECT_EQ(names(*first), QStringList{QStringLiteral("alpha")});
    EXPECT_EQ(names(*second), QStringList{QStringLiteral("alpha")});
    // Two discoveries, one process: the second took the result of the first and started no listing
    // of its own.
    EXPECT_EQ(peers.calls(QStringLiteral("tunnel-client")).size(), 1);

    // Once it has ended, the next discovery lists afresh.
    EXPECT_EQ(names(test::runTask(observer.discover())), QStringList{QStringLiteral("alpha")});
    // A finished result is not kept for later callers. The file "go" still exists, so this second
    // listing does not wait.
    EXPECT_EQ(peers.calls(QStringLiteral("tunnel-client")).size(), 2);
}

TEST(TunnelObserverServiceTest, TokenEstimatesAreKeyedByProfileNameOncePerProject) {
    test::TemporaryAppData data;
    test::SerenaLogTree logs;
    TunnelObserverOptions options;
    options.serenaLogRoot = [&logs]() -> std::optional<QString> { return logs.root(); };
    TunnelObserverService observer(options);
    const QString project = logs.projectFolder(QStringLiteral("App"));
    const QDateTime later = QDateTime::currentDateTime().addSecs(60);
    // The only payload is the result "abcdefgh", eight characters, for which an estimate of 2 is
    // expected below.
    logs.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
                  (QStringList{test::serenaActivationLine(later, project), test::serenaResultLine(later, QStringLiteral("abcdefgh")),
                               QString()}
                       .join(QLatin1Char('\n')))
                      .toUtf8());
    const auto profile = [](const QString &name, const QString &projectPath) {
        TunnelProfileData data;
        data.name = name;
        data.projectPath = projectPath;
        return TunnelProfile(data);
    };
    // The same project in upper case and with backslashes. It has to be recognised as the same
    // folder, or "second" would be given an entry too.
    QString mixed = project.toUpper();
    mixed.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // Three profiles, one entry: " First " is trimmed and lowered to the key "first", "second"
    // names a project already counted, and "none" has no project. Counting a project once keeps
    // its tokens from being added up twice.
    const QMap<QString, qint64> totals = test::runTask(observer.estimateSessionTokensByProfile(
        {profile(QStringLiteral(" First "), project), profile(QStringLiteral("second"), mixed),
         profile(QStringLiteral("none"), QString())}));
    EXPECT_EQ(totals, (QMap<QString, qint64>{{QStringLiteral("first"), 2}}));
    EXPECT_TRUE(test::runTask(observer.estimateSessionTokensByProfile({})).isEmpty());
}

// One refresh against a running fake tunnel and a fake Serena writing its
// log: every profile gets its state, presence, last activity and estimate.
TEST(TunnelObserverServiceTest, ARefreshAgainstRunningFakes) {
    test::TemporaryAppData data;
    FakePeers peers;
    // The space in the folder name tests the quoting in the profile's command, from which the
    // project path is read back.
    const QString project = data.filePath(QStringLiteral("work/My App"));
    QDir().mkpath(project);
    const int adminPort = test::freeLoopbackPort();
    const int serenaPort = test::freeLoopbackPort();
    peers.writeProfile(QStringLiteral("alpha"), profileYaml(adminPort, project));
    // Kept for the length of the test so that the idle tunnel's port goes on refusing connections.
    const test::ClosedLoopbackPort idlePort;
    peers.writeProfile(QStringLiteral("idle"), profileYaml(idlePort.port(), QString(), QStringLiteral("tun-b")));

    TunnelObserverService observer(fakeTunnelClient());
    const QDateTime forwardedAt = QDateTime::currentDateTimeUtc().addSecs(-2);
    // The scripted event carries three things checked below: a request id by which the client gets
    // its name, a time two seconds ago, and an authorization value that has to be masked. The last
    // argument limits the script to the tunnel "alpha".
    peers.script(QStringLiteral("tunnel-client"), QStringLiteral("run"),
                 Json{{"endpoints",
                       {{"/api/logs",
                         {{"body", QStringLiteral(R"({"events":[{"seq":41,"time":"%1","level":"INFO","message":)"
                                                  R"("dispatcher forwarded command to MCP server","attrs":{"component":)"
                                                  R"("dispatcher","rpc_request_id":"openai-mcp-discover","authorization":)"
                                                  R"("Bearer abcdefghijklmnop"}}]})")
                                       .arg(forwardedAt.toString(Qt::ISODateWithMs))
                                       .toStdString()}}}}}},
                 QStringLiteral("alpha"));
    ASSERT_NE(peers.startTunnel(QStringLiteral("alpha"), adminPort), 0);
    // The result holds a backslash and an n, not a line break, so that it stays on one log line.
    peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"),
                 Json{{"logLines",
                       Json::array({"INFO  {time} [MainThread] serena.tools.tools_base:_log_tool_application:226 - "
                                    "find_symbol: name_path=Main",
                                    "INFO  {time} [MainThread] serena.tools.tools_base:_log_tool_application:232 - "
                                    "Result: first\\nsecond"})}});
    peers.start(QStringLiteral("serena"), {QStringLiteral("start-mcp-server"), QStringLiteral("--transport"),
                                           QStringLiteral("streamable-http"), QStringLiteral("--port"),
                                           QString::number(serenaPort), QStringLiteral("--project"), project});
    // The fake logs the path of its log file as a call of its own, and the test learns the path
    // from there.
    const auto logRecord = peers.waitForCall(QStringLiteral("serena"), [](const test::FakeCall &) { return true; }, 10000ms,
                                             QStringLiteral("serena-log"));
    ASSERT_TRUE(logRecord.has_value());
    const QString log = jsonText(logRecord->raw["path"]);
    // The file exists before its last line is written; without this wait the discovery could read
    // half of the log.
    ASSERT_TRUE(test::waitUntil([&] { return test::readAll(log).contains("Result: first"); }));

    const TunnelObserverResult result = test::runTask(observer.discover());
    ASSERT_EQ(result.error(), std::nullopt);
    ASSERT_EQ(names(result), (QStringList{QStringLiteral("alpha"), QStringLiteral("idle")}));
    const TunnelProfile alpha = result.profiles().at(0);
    EXPECT_EQ(alpha.projectPath(), project);
    EXPECT_EQ(alpha.state(), TunnelProfileState::ready);
    EXPECT_EQ(alpha.lastMessage(), QStringLiteral("Tunnel is ready"));
    EXPECT_TRUE(alpha.isAiConnected());
    EXPECT_TRUE(alpha.isAiActive());
    EXPECT_EQ(alpha.aiClientName(), QStringLiteral("ChatGPT"));
    EXPECT_EQ(alpha.presenceState(), TunnelPresenceState::aiActive);
    ASSERT_TRUE(alpha.lastAiActivityAt().has_value());
    // A lower bound only, since the Serena log may tell of something later than the forwarded
    // event. The second of slack allows for rounding of the times.
    EXPECT_GE(*alpha.lastAiActivityAt(), forwardedAt.addSecs(-1));
    EXPECT_TRUE(alpha.consoleText().contains(QStringLiteral("#41 INFO  dispatcher  dispatcher forwarded command")));
    // Masking keeps four characters at each end of the whole value: "Bear" from the word Bearer
    // and "mnop" from the end of the token. The next check makes sure that the token is not shown
    // elsewhere in the console either.
    EXPECT_TRUE(alpha.consoleText().contains(QStringLiteral("authorization=Bear\u2022\u2022\u2022\u2022mnop")));
    EXPECT_FALSE(alpha.consoleText().contains(QStringLiteral("abcdefghijklmnop")));
    // The console turns the escaped \n of the log into a real line break.
    EXPECT_TRUE(alpha.consoleText().contains(QStringLiteral("Result: first\nsecond")));
    const TunnelProfile idle = result.profiles().at(1);
    EXPECT_EQ(idle.state(), TunnelProfileState::stopped);

    // The payload of a call starts with the source line number "226 - ", and that of a result is
    // what follows "Result: ", with its \n still escaped as in the log. The estimate is the sum of
    // the two.
    const qint64 expected = estimateMcpPayloadTokens(QStringLiteral("226 - find_symbol: name_path=Main")) +
                            estimateMcpPayloadTokens(QStringLiteral("first\\nsecond"));
    const QMap<QString, qint64> tokens = test::runTask(observer.estimateSessionTokensByProfile(result.profiles()));
    // The idle profile has no project and so gets no entry, not even a zero.
    EXPECT_EQ(tokens, (QMap<QString, qint64>{{QStringLiteral("alpha"), expected}}));

    const TunnelControlPlaneProbeResult controlPlane = test::runTask(observer.probeControlPlane(alpha));
    EXPECT_TRUE(controlPlane.healthy) << controlPlane.message.toStdString();
    EXPECT_TRUE(test::runTask(observer.probeLocalLiveness(alpha)));

    // Priming comes before the first read and settles where the tail starts.
    ASSERT_TRUE(test::runTask(observer.primeSerenaLiveTail(alpha)));
    // The first read after priming gives what the log already holds, back to the activation line.
    EXPECT_TRUE(test::runTask(observer.readSerenaLiveDelta(alpha)).text().contains(QStringLiteral("Activating My App")));
    const QString appended = test::serenaResultLine(QDateTime::currentDateTime(), QStringLiteral("more output"));
    test::SerenaLogTree::append(log, (appended + QLatin1Char('\n')).toUtf8());
    // The second read gives only what was appended since the first, line break included.
    EXPECT_EQ(test::runTask(observer.readSerenaLiveDelta(alpha)).text(), appended + QLatin1Char('\n'));
    // The estimate grows by the new result alone, so the earlier lines are neither lost nor
    // counted again.
    EXPECT_EQ(test::runTask(observer.estimateSessionTokensByProfile(result.profiles())).value(QStringLiteral("alpha")),
              expected + estimateMcpPayloadTokens(QStringLiteral("more output")));
}

// Serena as it really writes: its logs in SERENA_HOME, a read_file result
// with the file's real line breaks. The observer finds the log through
// Serena's home, counts the whole result and shows it in the tail.
TEST(TunnelObserverServiceTest, AReadFileResultInSerenasHomeIsCountedAndShownWhole) {
    test::TemporaryAppData data;
    FakePeers peers;
    // Set before the observer and the fake are made. The observer gets no log folder in its
    // options here, so this variable is its way to the log.
    test::ScopedEnvironment serenaHome("SERENA_HOME", data.filePath(QStringLiteral("serena-home")));
    const QString project = data.filePath(QStringLiteral("work/Reader"));
    QDir().mkpath(project);
    TunnelObserverService observer;
    TunnelProfileData profileData;
    profileData.name = QStringLiteral("reader");
    profileData.projectPath = project;
    const TunnelProfile profile(profileData);

    // Forty lines, then an empty line and an indented one without a line break at the end: shapes
    // that a reader working line by line could lose or take for the end of the result.
    QString file;
    for (int i = 0; i < 40; ++i) {
        file += QStringLiteral("line %1 of the file read by the AI client, with some text on it\n").arg(i);
    }
    file += QStringLiteral("\n  the end");
    // The result has real line breaks, so one log entry runs over many lines of the file.
    peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"),
                 Json{{"toolCalls", Json::array({{{"tool", "read_file"},
                                                  {"arguments", "relative_path='notes.txt'"},
                                                  {"result", file.toStdString()},
                                                  {"afterMs", 300}}})}});
    peers.start(QStringLiteral("serena"), {QStringLiteral("start-mcp-server"), QStringLiteral("--transport"),
                                           QStringLiteral("streamable-http"), QStringLiteral("--port"),
                                           QString::number(test::freeLoopbackPort()), QStringLiteral("--project"), project});
    const auto logRecord = peers.waitForCall(QStringLiteral("serena"), [](const test::FakeCall &) { return true; }, 10000ms,
                                             QStringLiteral("serena-log"));
    ASSERT_TRUE(logRecord.has_value());
    const QString log = jsonText(logRecord->raw["path"]);
    EXPECT_TRUE(log.startsWith(data.filePath(QStringLiteral("serena-home/logs/"))));
    // The log is the project's once Serena has said which project it serves:
    // on a busy machine the file can be there a moment before that line.
    ASSERT_TRUE(test::waitUntil([&] { return test::readAll(log).contains("_activate_project"); }));
    // Primed once the log can be matched to the project, so that the whole result is then read
    // through the tail.
    ASSERT_TRUE(test::runTask(observer.primeSerenaLiveTail(profile)));
    // "  the end" is the last part of the result, so seeing it means that the entry is there down
    // to its last text.
    ASSERT_TRUE(test::waitUntil([&] { return test::readAll(log).contains("  the end"); }));

    const QString delta = test::runTask(observer.readSerenaLiveDelta(profile)).text();
    EXPECT_TRUE(delta.contains(QStringLiteral("Activating Reader"))) << delta.toStdString();
    EXPECT_TRUE(delta.contains(QStringLiteral("read_file: relative_path='notes.txt'\n"))) << delta.toStdString();
    // The tail must show the result exactly, blank line and indentation included, with nothing
    // after it but the closing line break.
    EXPECT_TRUE(delta.endsWith(QStringLiteral(" - Result: ") + file + QLatin1Char('\n'))) << delta.toStdString();

    // The call counts with its source line number, as written in the log. The result counts
    // trimmed, which here takes away nothing but white space at its ends.
    const qint64 expected = estimateMcpPayloadTokens(QStringLiteral("155 - read_file: relative_path='notes.txt'")) +
                            estimateMcpPayloadTokens(file.trimmed());
    EXPECT_EQ(test::runTask(observer.estimateSessionTokensByProfile({profile})).value(QStringLiteral("reader")), expected);
    // Guards the expectation itself: it must be well above the worth of the first line, so an
    // estimate that stopped at the first line break could not pass.
    EXPECT_GT(expected, 3 * estimateMcpPayloadTokens(file.section('\n', 0, 0)));
}

// In one refresh the console records (through the health probe), the token
// estimate and the live tail all need the log's new bytes: the file is read
// once for all of them, and again in the next refresh only because it grew.
TEST(TunnelObserverServiceTest, OneRefreshReadsTheLogsNewBytesOnce) {
    test::TemporaryAppData data;
    test::SerenaLogTree logs;
    TunnelObserverOptions options;
    options.serenaLogRoot = [&logs]() -> std::optional<QString> { return logs.root(); };
    TunnelObserverService observer(options);
    const QString project = logs.projectFolder(QStringLiteral("App"));
    const QDateTime later = QDateTime::currentDateTime().addSecs(60);
    const QString result = test::serenaResultLine(later, QStringLiteral("abcdefgh"));
    const QString log = logs.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
                                      (test::serenaActivationLine(later, project) + QLatin1Char('\n') + result +
                                       QLatin1Char('\n'))
                                          .toUtf8());
    TunnelProfileData profileData;
    profileData.name = QStringLiteral("app");
    profileData.projectPath = project;
    const TunnelProfile profile(profileData);
    // A reference to the observer's own cache. Its counters run on through the whole test, so the
    // numbers below are totals and not counts for one refresh.
    const SerenaLogSliceCache &slices = observer.serenaLogSlices();

    // Runs the three readers of the log one after the other, as a refresh does, and returns what
    // each of them found.
    const auto refresh = [&]() {
        // No health address: the probe keeps the last activity found in the
        // console records.
        const TunnelProfile probed = test::runTask(observer.probeDisplayHealth(profile));
        const qint64 tokens = test::runTask(observer.estimateSessionTokensByProfile({profile})).value(QStringLiteral("app"));
        const QString delta = test::runTask(observer.readSerenaLiveDelta(profile)).text();
        return std::make_tuple(probed.lastAiActivityAt(), tokens, delta);
    };
    // Priming is part of the total as well: together with the first refresh it may cost only one
    // read of the file.
    ASSERT_TRUE(test::runTask(observer.primeSerenaLiveTail(profile)));
    const auto [activity, tokens, delta] = refresh();
    EXPECT_EQ(activity, later.toUTC());
    EXPECT_EQ(tokens, estimateMcpPayloadTokens(QStringLiteral("abcdefgh")));
    EXPECT_TRUE(delta.endsWith(result + QLatin1Char('\n'))) << delta.toStdString();
    EXPECT_EQ(slices.fileReads(), 1);
    // The bytes read equal the size of the file, so no part of it was read twice for the three
    // readers.
    EXPECT_EQ(slices.bytesRead(), QFileInfo(log).size());

    const QString more = test::serenaResultLine(later, QStringLiteral("more"));
    test::SerenaLogTree::append(log, (more + QLatin1Char('\n')).toUtf8());
    const auto [activityAfter, tokensAfter, deltaAfter] = refresh();
    // Only "more" is added: the appended line is read without the earlier ones being counted anew.
    EXPECT_EQ(tokensAfter, tokens + estimateMcpPayloadTokens(QStringLiteral("more")));
    EXPECT_EQ(deltaAfter, more + QLatin1Char('\n'));
    // One more read for the grown file, shared again by the probe, the estimate and the tail.
    EXPECT_EQ(slices.fileReads(), 2);

    // Nothing new: nothing read.
    refresh();
    EXPECT_EQ(slices.fileReads(), 2);
}
