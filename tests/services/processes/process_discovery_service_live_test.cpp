// Discovery and verified termination against real processes: the fake
// tunnel-client and Serena on loopback ports, read through /proc.

#include "services/processes/process_discovery_service.h"

#include "core/errors.h"
#include "support/fake_peers.h"
#include "support/error_capture.h"
#include "support/supervisor_test_support.h"
#include "support/test_support.h"
#include "platform/process_inspector.h"

#include <QFileInfo>

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs the discovery service against real child processes: fake tunnel-client, Serena and uv
// programs, most of them started through FakePeers and read back through /proc. A test scripts and
// starts its fakes, waits until they listen or have their children, then asks the service to find
// them or to end them. A process whose end matters is held before the termination, so that the
// later check is about that same process and not about a newcomer with its id. The signalling test
// steps a manual clock, so its three-second grace takes no real three seconds.
extern char **environ;

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::FakePeers;

// The shared instance runs on real time. The test of the three-second grace builds a service of
// its own instead, because it has to drive the clock.
const ProcessDiscoveryService &discovery() { return *ProcessDiscoveryService::shared(); }

// Asks the service rather than the kernel, so a zombie counts as ended here although its id is
// still taken.
bool alive(qint64 pid) { return test::runTask(discovery().pidExists(pid)); }

using test::errorOf;

TEST(ProcessDiscoveryLive, FindsARunningTunnelClientByItsPortAndByItsName) {
    FakePeers peers;
    // The search by name sees every tunnel-client on the machine, those of
    // tests running beside this one included: the names are this run's own.
    const QString name = QString("My Tunnel %1").arg(::getpid());
    // No process started here runs this profile. It shows that the search by name compares the
    // profile and does not settle for any tunnel-client.
    const QString other = QString("Other %1").arg(::getpid());
    const int admin = test::freeLoopbackPort();
    peers.writeProfile(name, admin);
    const qint64 pid = peers.startTunnel(name, admin);
    ASSERT_NE(pid, 0);
    const QString address = QString("127.0.0.1:%1").arg(admin);

    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(test::runTask(discovery().isTunnelClientPid(pid)));
    // The test program itself is alive but runs another executable, so being alive is not enough
    // to pass.
    EXPECT_FALSE(test::runTask(discovery().isTunnelClientPid(::getpid())));
    EXPECT_EQ(test::runTask(discovery().findListeningPidByAddress(address)), pid);
    // A whole URL is accepted as well: the port is taken out of it, whatever scheme and path stand
    // around it.
    EXPECT_EQ(test::runTask(discovery().findTunnelPidByAddress("http://" + address + "/readyz")), pid);
    // The profile name holds blanks: the command line keeps it one value.
    EXPECT_TRUE(test::runTask(discovery().isTunnelClientPidForProfile(pid, " " + name.toLower() + " ")));
    // The name is compared without regard to case, while the address narrows the search to the
    // listeners of one port.
    EXPECT_EQ(test::runTask(discovery().findTunnelPidForProfile(address, name.toUpper())), pid);
    // "My" is the first word of the profile name. A match would mean that the command line had
    // been split at the blank.
    EXPECT_EQ(test::runTask(discovery().findTunnelPidForProfile(address, "My")), std::nullopt);
    EXPECT_EQ(test::runTask(discovery().findTunnelPidByProfileName(name)), pid);
    EXPECT_EQ(test::runTask(discovery().findTunnelPidByProfileName(other)), std::nullopt);
    // A port one digit longer is another port.
    EXPECT_EQ(test::runTask(discovery().findListeningPidByAddress(QString("127.0.0.1:1%1").arg(admin))), std::nullopt);
}

// The asked names come close to the running process without being it: "alpha2" begins with
// "alpha", so a comparison by prefix would end the wrong tunnel. The refusal has to come before
// any signal, which is why the tunnel is looked at again afterwards.
TEST(ProcessDiscoveryLive, RefusesToEndTheTunnelOfAnotherProfileAndLeavesItRunning) {
    FakePeers peers;
    const int admin = test::freeLoopbackPort();
    peers.writeProfile("alpha", admin);
    const qint64 pid = peers.startTunnel("alpha", admin);
    ASSERT_NE(pid, 0);

    EXPECT_EQ(errorOf(discovery().terminateTreeForProfile(pid, "alpha2")),
              QString("Bad state: PID %1 is not the tunnel-client process for profile alpha2.").arg(pid));
    // The Serena termination has its own identity test, and a tunnel-client does not pass it for
    // any folder.
    EXPECT_EQ(errorOf(discovery().terminateSerenaTreeForProject(pid, "/src/app")),
              QString("Bad state: PID %1 is not the Serena process for /src/app.").arg(pid));
    EXPECT_TRUE(alive(pid));
    // Still accepting connections shows more than a live id: the refused calls did not disturb the
    // tunnel's work.
    EXPECT_TRUE(test::waitForListening(admin, 1s));
}

TEST(ProcessDiscoveryLive, EndsTheWholeTreeOfAVerifiedTunnelGrandchildIncluded) {
    FakePeers peers;
    const int admin = test::freeLoopbackPort();
    peers.writeProfile("tree", admin);
    // The script has to be in place before the start. It gives the tunnel a child that has a child
    // itself, hence the two descendants awaited below.
    peers.script("tunnel-client", "run", Json{{"spawnChild", {{"grandchild", true}}}}, "tree");
    const qint64 pid = peers.startTunnel("tree", admin);
    ASSERT_NE(pid, 0);
    // The family is listed once, right after this. Without the wait a grandchild not yet started
    // would be left out of the checks.
    ASSERT_TRUE(test::waitUntil([&] { return peers.descendantsOf(pid).size() == 2; }, 5s));
    // Held from here: a later process given one of their ids is not them.
    std::vector<std::unique_ptr<test::HeldProcess>> family;
    for (qint64 member : QList<qint64>{pid} + peers.descendantsOf(pid)) {
        ASSERT_TRUE(alive(member)) << member;
        family.push_back(peers.hold(member));
        ASSERT_TRUE(family.back()) << member;
    }

    // The upper-case name still verifies as "tree". When the task returns, the root and its
    // descendants have been waited for, so the checks below need no wait of their own.
    test::runTask(discovery().terminateTreeForProfile(pid, "TREE"));
    for (const auto &member : family) {
        EXPECT_FALSE(member->running()) << member->pid();
    }
    // Catches a process of this test that was not in the family list, such as one started after it
    // was taken.
    EXPECT_TRUE(peers.runningPids().isEmpty());
}

// The path of "app" is the beginning of the path of "app2", and the Serena started here serves
// app2. Finder and termination must both refuse the shorter path and accept the longer one,
// however its case or trailing slash is written.
TEST(ProcessDiscoveryLive, TellsTheSerenaOfAProjectFromOneOfALongerFolderName) {
    FakePeers peers;
    QTemporaryDir root;
    const QString app = root.path() + "/app";
    const QString app2 = root.path() + "/app2";
    QDir().mkpath(app);
    QDir().mkpath(app2);
    const int port = test::freeLoopbackPort();
    const qint64 pid = peers.start("serena", {"start-mcp-server", "--transport", "streamable-http", "--port",
                                              QString::number(port), "--project", app2});
    // The finder goes from the port to the process, so it would find nothing before the server
    // listens.
    ASSERT_TRUE(test::waitForListening(port));
    const std::unique_ptr<test::HeldProcess> serena = peers.hold(pid);
    ASSERT_TRUE(serena);
    const QString url = QString("http://127.0.0.1:%1/mcp").arg(port);

    EXPECT_EQ(test::runTask(discovery().findSerenaPidForProject(url, app)), std::nullopt);
    EXPECT_EQ(test::runTask(discovery().findSerenaPidForProject(url, app2.toUpper())), pid);
    // An empty folder asks for whichever Serena listens at the address.
    EXPECT_EQ(test::runTask(discovery().findSerenaPidForProject(url, "")), pid);
    EXPECT_EQ(errorOf(discovery().terminateSerenaTreeForProject(pid, app)),
              QString("Bad state: PID %1 is not the Serena process for %2.").arg(pid).arg(app));
    EXPECT_TRUE(alive(pid));

    // The trailing slash is dropped before the comparison, so this names the same project as app2.
    test::runTask(discovery().terminateSerenaTreeForProject(pid, app2 + "/"));
    EXPECT_FALSE(serena->running());
}

TEST(ProcessDiscoveryLive, AZombieHasEndedAndAnEndedOwnedTreeIsNoError) {
    FakePeers peers;
    // A child that exits and is not reaped stays a zombie.
    const QByteArray program = FakePeers::executable("uv").toLocal8Bit();
    char *argv[] = {const_cast<char *>("uv"), const_cast<char *>("--version"), nullptr};
    pid_t child = 0;
    // Spawned directly, so that this test is the parent and decides when the child is reaped.
    // Until waitpid below, the ended child keeps its entry in /proc.
    ASSERT_EQ(::posix_spawn(&child, program.constData(), nullptr, nullptr, argv, environ), 0);
    // In the stat file the state letter follows the name in parentheses, so ") Z " marks a zombie.
    // A stat file that is gone ends the wait too, and the next check then fails.
    ASSERT_TRUE(test::waitUntil([&] { return !QFile::exists(QString("/proc/%1/stat").arg(child)) ||
                                              test::readAll(QString("/proc/%1/stat").arg(child)).contains(") Z "); },
                                5s));
    // The /proc entry is still there while the service says the process has ended: liveness has to
    // come from the state, not from the entry.
    EXPECT_TRUE(QFile::exists(QString("/proc/%1").arg(child)));
    EXPECT_FALSE(alive(child));
    EXPECT_FALSE(test::runTask(discovery().isTunnelClientPid(child)));
    // Called on the zombie here and once more after it is reaped. Both must return normally,
    // because an owned process that has already ended needs no ending.
    test::runTask(discovery().terminateOwnedTree(child));
    ::waitpid(child, nullptr, 0);
    test::runTask(discovery().terminateOwnedTree(child));
}

// This Serena is started without a project. A caller that owns a process gives just its id, and
// the child goes with it.
TEST(ProcessDiscoveryLive, EndsAnOwnedTreeWithoutAnyIdentityTest) {
    FakePeers peers;
    const int port = test::freeLoopbackPort();
    peers.script("serena", "start-mcp-server", Json{{"spawnChild", true}});
    const qint64 pid = peers.start("serena", {"start-mcp-server", "--transport", "streamable-http", "--port",
                                              QString::number(port)});
    // The child is taken with first() below, which needs a list that is not empty.
    ASSERT_TRUE(test::waitUntil([&] { return peers.descendantsOf(pid).size() == 1; }, 5s));
    const std::unique_ptr<test::HeldProcess> serena = peers.hold(pid);
    const std::unique_ptr<test::HeldProcess> child = peers.hold(peers.descendantsOf(pid).first());
    ASSERT_TRUE(serena && child);
    test::runTask(discovery().terminateOwnedTree(pid));
    EXPECT_FALSE(serena->running());
    EXPECT_FALSE(child->running());
}


// The "signal" records the fake tunnel-client logged for a process.
QList<test::FakeCall> signalsOf(const FakePeers &peers, qint64 pid) {
    QList<test::FakeCall> found;
    for (const test::FakeCall &record : peers.calls("tunnel-client", "signal")) {
        // Several tunnels write to the same record of calls, so the process id tells whose signal
        // it was.
        if (record.pid == pid) {
            found << record;
        }
    }
    return found;
}

TEST(ProcessDiscoveryLive, AsksATunnelToEndFirstAndKillsWhatIsLeftOnlyAfterThreeSeconds) {
    FakePeers peers;
    const QString gentleName = QString("Gentle %1").arg(::getpid());
    const QString stubbornName = QString("Stubborn %1").arg(::getpid());
    const int gentlePort = test::freeLoopbackPort();
    const int stubbornPort = test::freeLoopbackPort();
    peers.writeProfile(gentleName, gentlePort);
    peers.writeProfile(stubbornName, stubbornPort);
    peers.script("tunnel-client", "run", Json{{"ignoreSigterm", true}}, stubbornName);
    const qint64 gentle = peers.startTunnel(gentleName, gentlePort);
    const qint64 stubborn = peers.startTunnel(stubbornName, stubbornPort);
    ASSERT_GT(gentle, 0);
    ASSERT_GT(stubborn, 0);
    const std::unique_ptr<test::HeldProcess> gentleHeld = peers.hold(gentle);
    const std::unique_ptr<test::HeldProcess> stubbornHeld = peers.hold(stubborn);
    ASSERT_TRUE(gentleHeld && stubbornHeld);
    const QString runFolder = peers.controlDirectory() + "/run/";
    ASSERT_TRUE(QFileInfo::exists(runFolder + gentleName + ".pid"));
    // Time passes for this service just when the test advances the clock, so the grace can be
    // measured exactly and does not depend on the machine's load.
    auto clock = std::make_shared<ManualClock>();
    const ProcessDiscoveryService service(ProcessInspector::system(), clock);

    // SIGTERM: tunnel-client removes its files and exits 0 within the grace.
    // The clock holds until it is gone, as real time would let it go.
    qint64 before = clock->monotonicMs();
    // The clock may advance by its 50 ms steps once the condition holds, that is once the tunnel
    // is gone. The grace therefore cannot run out while a slow machine is still ending it.
    test::runOnClock(*clock, service.terminateTreeForProfile(gentle, gentleName), 50ms,
                     [&] { return !gentleHeld->running(); });
    EXPECT_FALSE(gentleHeld->running());
    EXPECT_LT(clock->monotonicMs() - before, 3000);
    // One record shows that SIGTERM arrived once, and the missing files below show that the tunnel
    // cleaned up by itself instead of being killed.
    ASSERT_EQ(signalsOf(peers, gentle).size(), 1);
    EXPECT_EQ(signalsOf(peers, gentle)[0].raw["ignored"], false);
    EXPECT_FALSE(QFileInfo::exists(runFolder + gentleName + ".pid"));
    EXPECT_FALSE(QFileInfo::exists(runFolder + gentleName + ".url"));

    // One that ignores SIGTERM is killed once 3 s have passed, not before.
    // Once killed, the clock holds until it is gone: a killed process shows
    // as running until the kernel has let it exit, which on a loaded machine
    // takes longer than the clocked wait for it.
    before = clock->monotonicMs();
    // The clock stands still until the tunnel has logged the SIGTERM, then runs freely below 3000
    // ms. At 2950 ms one more step is allowed; at 3000 ms the next one waits until the killed
    // process is gone.
    test::runOnClock(*clock, service.terminateTreeForProfile(stubborn, stubbornName), 50ms, [&] {
        return !signalsOf(peers, stubborn).isEmpty() && (clock->monotonicMs() - before < 3000 || !stubbornHeld->running());
    });
    EXPECT_FALSE(stubbornHeld->running());
    // Together with the record of the ignored signal, this shows that the kill came after the full
    // grace.
    EXPECT_GE(clock->monotonicMs() - before, 3000);
    ASSERT_EQ(signalsOf(peers, stubborn).size(), 1);
    EXPECT_EQ(signalsOf(peers, stubborn)[0].raw["ignored"], true);
    EXPECT_TRUE(QFileInfo::exists(runFolder + stubbornName + ".pid")); // killed: no clean-up
}

TEST(ProcessDiscoveryLive, ATunnelOfTheProfileFromAnotherFolderIsNotThisSetups) {
    FakePeers peers;
    const QString name = QString("Twin %1").arg(::getpid());
    const int ourPort = test::freeLoopbackPort();
    const int theirPort = test::freeLoopbackPort();
    const QString ours = peers.writeProfile(name, ourPort);
    QTemporaryDir otherFolder;
    // The same profile under the same name, in another folder and with another port: the name
    // alone cannot tell the two tunnels apart.
    test::writeAll(otherFolder.path() + "/" + name + ".yaml",
                   test::readAll(ours).replace(QByteArray::number(ourPort), QByteArray::number(theirPort)));
    test::FakeStartOptions options;
    // Makes the fake read its profile from the other folder, so its environment carries what sets
    // it apart from a tunnel of this setup.
    options.environment.insert("TUNNEL_CLIENT_PROFILE_DIR", otherFolder.path());
    const qint64 theirs = peers.startTunnel(name, theirPort, options);
    ASSERT_GT(theirs, 0);
    const QString ourAddress = QString("127.0.0.1:%1").arg(ourPort);

    // Nothing on our port: the folder decides, and theirs is another one.
    EXPECT_TRUE(test::runTask(discovery().isTunnelClientPidForProfile(theirs, name)));
    // The profile name passed just above. Here the profile file is compared too, and it lies in
    // another folder than the one the tunnel uses.
    EXPECT_FALSE(test::runTask(discovery().isTunnelClientOfSetup(theirs, name, ourAddress, ours)));
    EXPECT_TRUE(test::runTask(
        discovery().isTunnelClientOfSetup(theirs, name, ourAddress, otherFolder.path() + "/" + name + ".yaml")));

    // Ours listens on our port; while it does, theirs is never ours.
    const qint64 mine = peers.startTunnel(name, ourPort);
    // From here on a tunnel of the profile listens on our port. The last check repeats a question
    // answered with yes above and now expects no: the holder of the port outweighs the matching
    // folder.
    ASSERT_GT(mine, 0);
    EXPECT_TRUE(test::runTask(discovery().isTunnelClientOfSetup(mine, name, ourAddress, ours)));
    EXPECT_FALSE(test::runTask(
        discovery().isTunnelClientOfSetup(theirs, name, ourAddress, otherFolder.path() + "/" + name + ".yaml")));
}

} // namespace
} // namespace vendrel
