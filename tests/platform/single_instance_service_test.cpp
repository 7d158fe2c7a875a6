/*
 * Checks how launches of the program agree on a single running instance, over two channels: a
 * loopback TCP port, and a lock file with a local socket. In both, the first launch gets a lock
 * object that listens, and a later one sends it a request, gets no lock and leaves the first one's
 * hook to run. The fixtures hand the services a manual clock, so time limits pass only when a test
 * advances it or drives a task with it. Client and service share one thread, so requests are
 * served only while events are pumped. Other tests put strangers, planted folders, leftover
 * sockets or other user ids in the way.
 */
#include "platform/single_instance_service.h"

#include "support/clock_driving.h"
#include "support/test_support.h"

#include "core/storage/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <vector>

using namespace vendrel;
using namespace vendrel::test;
using namespace std::chrono_literals;

namespace {

// The channel of the Windows build: loopback TCP.
class SingleInstanceServiceTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so tests do not collide with a real instance or
    // each other. Later launches are given the port that the first one reports.
    SingleInstanceService::Options options(quint16 port = 0) {
        SingleInstanceService::Options result;
        result.channel = SingleInstanceService::Channel::loopbackTcp;
        result.port = port;
        result.clock = clock;
        return result;
    }

    // The hook counts into the fixture, so each test can compare activations with what it sent.
    // The caller owns the returned service, and dropping the pointer ends it.
    std::unique_ptr<SingleInstanceService> acquireFirst() {
        auto lock = runTask(SingleInstanceService::acquire(
            [this]() -> QCoro::Task<void> {
                ++activations;
                co_return;
            },
            options()));
        EXPECT_NE(lock, nullptr);
        return lock;
    }

    // Connects as a peer would, sends the bytes and, when asked, closes.
    std::unique_ptr<QTcpSocket> send(quint16 port, const QByteArray &bytes, bool thenClose = true) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        // The waits here block without running the service, which lives in this same thread. The
        // connect still succeeds because the kernel completes it from the listen queue; the
        // service sees the connection once events are pumped.
        EXPECT_TRUE(socket->waitForConnected(5000));
        if (!bytes.isEmpty()) {
            socket->write(bytes);
            EXPECT_TRUE(socket->waitForBytesWritten(5000));
        }
        if (thenClose) {
            socket->disconnectFromHost();
            // The disconnect can complete at once when nothing is left to write, and then there is
            // nothing to wait for.
            if (socket->state() != QAbstractSocket::UnconnectedState) {
                socket->waitForDisconnected(5000);
            }
        }
        return socket;
    }

    // Shared with the services through their options, so advancing it here moves their time
    // limits.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int activations = 0;
};

// A coroutine of its own: a lambda's captures would not outlive the lambda.
QCoro::Task<void> acquireThenMark(SingleInstanceService::Options options, bool &gotLock, bool &done) {
    // Both flags are references, so the caller has to keep them alive until done is set.
    auto lock = co_await SingleInstanceService::acquire({}, std::move(options));
    gotLock = lock != nullptr;
    done = true;
}

// A program on the port that is no instance of ours: it keeps silent, echoes
// what it gets, closes at once or talks on and on.
struct Stranger {
    enum class Manner { silent, echo, closes, chatters };
    // Takes a free port in the constructor, so serverPort() can be read straight away. Its replies
    // still need the event loop, which the launch under test keeps running.
    explicit Stranger(Manner manner) {
        EXPECT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, manner] {
            // One signal may stand for several waiting connections, so the queue is emptied each
            // time.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                if (manner == Manner::closes) {
                    socket->close();
                } else if (manner == Manner::echo) {
                    // The launch gets its own request back, which must not pass for an answer.
                    QObject::connect(socket, &QIODevice::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                } else if (manner == Manner::chatters) {
                    // The right answer does come, but only behind 262,144 bytes and a line end. A
                    // launch that searched everything it received would accept it, or would keep
                    // reading for far too long.
                    socket->write(QByteArray(256 * 1024, 'x') + "\nvendrel-activated\n");
                }
            }
        });
    }
    QTcpServer server;
};

// What a later launch found, in a form that can be copied out of a driven task.
struct Found {
    // Says only whether a lock was gained; the lock object has a single owner and cannot be copied
    // along with the other results.
    bool locked = false;
    bool heldByAnotherProgram = false;
    std::optional<PortHolder> holder;
};

QCoro::Task<Found> identify(SingleInstanceService::ActivateHook activate, SingleInstanceService::Options options) {
    SingleInstanceService::Outcome outcome =
        co_await SingleInstanceService::acquireOrIdentify(std::move(activate), std::move(options));
    // outcome, and any lock in it, is destroyed as the coroutine ends, so a launch made through
    // here does not stay on as the running instance.
    co_return Found{outcome.lock != nullptr, outcome.heldByAnotherProgram, outcome.holder};
}

} // namespace

TEST_F(SingleInstanceServiceTest, APortHeldByAnotherProgramIsReportedWithItsProcess) {
    // Resolves the link to the real path of this test's binary, the form in which the holder's
    // program is expected.
    const QString ownProgram = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    for (const Stranger::Manner manner :
         {Stranger::Manner::silent, Stranger::Manner::echo, Stranger::Manner::closes, Stranger::Manner::chatters}) {
        SCOPED_TRACE(static_cast<int>(manner));
        Stranger stranger(manner);
        const quint16 port = stranger.server.serverPort();
        int ownActivations = 0;
        // A silent stranger never answers, so this launch ends only by its time limit. The task is
        // driven with the manual clock in steps of 100 ms, which spares the test the real wait.
        const Found outcome = runDriven(identify(
                                            [&]() -> QCoro::Task<void> {
                                                ++ownActivations;
                                                co_return;
                                            },
                                            options(port)),
                                        *clock, 100ms);
        EXPECT_FALSE(outcome.locked);
        EXPECT_TRUE(outcome.heldByAnotherProgram);
        ASSERT_TRUE(outcome.holder.has_value());
        // The holder is this test process; another user's would show its id only.
        EXPECT_EQ(outcome.holder->pid, std::optional<qint64>(QCoreApplication::applicationPid()));
        EXPECT_EQ(outcome.holder->program, ownProgram);
        EXPECT_EQ(outcome.holder->uid, std::optional<uint>(::getuid()));
        EXPECT_EQ(SingleInstanceService::heldByAnotherProgramMessage(port, outcome.holder),
                  QStringLiteral("Vendrel cannot start: port 127.0.0.1:%1, which keeps Vendrel to one instance per "
                                 "user, is held by another program (process %2, %3). Close that program and start "
                                 "Vendrel again.")
                      .arg(port)
                      .arg(QCoreApplication::applicationPid())
                      .arg(ownProgram));
        // The launch's own hook belongs to a lock it never got, so nothing may run it.
        EXPECT_EQ(ownActivations, 0);
    }
    // Nothing known of the holder still says what happened.
    EXPECT_EQ(SingleInstanceService::heldByAnotherProgramMessage(45871, std::nullopt),
              "Vendrel cannot start: port 127.0.0.1:45871, which keeps Vendrel to one instance per user, is held by "
              "another program. Close that program and start Vendrel again.");
}

TEST_F(SingleInstanceServiceTest, ARunningInstanceAnswersAndIsNotReported) {
    auto first = acquireFirst();
    // The clock stands still here, so the result has to come from the answer and not from a time
    // limit running out.
    const Found outcome = runTask(identify({}, options(first->port())));
    EXPECT_FALSE(outcome.locked);
    EXPECT_FALSE(outcome.heldByAnotherProgram);
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));

    // What the running instance answers, byte for byte.
    auto peer = send(first->port(), "activate", false);
    // The answer is 17 characters and a line end, 18 bytes; reading earlier could catch only part
    // of it.
    ASSERT_TRUE(waitUntil([&] { return peer->bytesAvailable() >= 18; }));
    EXPECT_EQ(peer->readAll(), "vendrel-activated\n");
    EXPECT_EQ(activations, 1); // the hook runs once the peer has closed
    peer->disconnectFromHost();
    EXPECT_TRUE(waitUntil([&] { return activations == 2; }));
    // Surrounding blanks are allowed around the answer, but the request word is no answer. That is
    // what tells an echoing program from an instance.
    EXPECT_TRUE(SingleInstanceService::isActivateAnswer(" vendrel-activated\r\n"));
    EXPECT_FALSE(SingleInstanceService::isActivateAnswer("activate\n"));
}

TEST_F(SingleInstanceServiceTest, SecondLaunchActivatesTheFirstAndGetsNoLock) {
    auto first = acquireFirst();
    ASSERT_TRUE(first->isListening());
    int secondActivations = 0;
    auto second = runTask(SingleInstanceService::acquire(
        [&]() -> QCoro::Task<void> {
            ++secondActivations;
            co_return;
        },
        options(first->port())));
    EXPECT_EQ(second, nullptr);
    // The second launch can return before the first has seen the connection close, so the count is
    // waited for and not read at once.
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));
    EXPECT_EQ(secondActivations, 0);

    // Two requests in a row run the hook twice.
    EXPECT_EQ(runTask(SingleInstanceService::acquire({}, options(first->port()))), nullptr);
    EXPECT_TRUE(waitUntil([&] { return activations == 2; }));
}

TEST_F(SingleInstanceServiceTest, OnlyTheTrimmedWordActivates) {
    struct Case {
        QByteArray sent;
        int activations;
    };
    // The count is how often the hook should run for that one connection. Blanks at the ends are
    // trimmed, but they still count towards the 64 bytes: 56 blanks and the 8 letters just fit.
    const std::vector<Case> cases = {
        {"activate", 1},
        {" activate\r\n", 1},
        {"\tactivate  ", 1},
        {QByteArray(56, ' ') + "activate", 1},    // 64 bytes: still within the limit
        {QByteArray(57, ' ') + "activate", 0},    // 65 bytes: closed unread
        {"Activate", 0},
        {"activate please", 0},
        {"activ", 0},
        {"", 0},
        {"\xff" "activate", 0},                   // not UTF-8
        {"activ\xc3" "ate", 0},                   // a broken sequence inside
    };
    auto lock = acquireFirst();
    int expected = 0;
    for (const Case &item : cases) {
        send(lock->port(), item.sent);
        expected += item.activations;
        // For a case expecting nothing, the condition below holds from the start. This pause gives
        // a mistaken activation time to show up.
        pumpEvents(30ms);
        // The totals run on across cases: the first four bring the count to 4, and the rest must
        // leave it there.
        EXPECT_TRUE(waitUntil([&] { return activations == expected; })) << item.sent.toStdString();
        EXPECT_EQ(activations, expected) << item.sent.toStdString();
    }
    // The listener still serves after all that.
    send(lock->port(), "activate");
    EXPECT_TRUE(waitUntil([&] { return activations == expected + 1; }));
}

TEST_F(SingleInstanceServiceTest, AnOpenConnectionCountsOnlyOnceClosedAndIsDroppedWhenIdle) {
    auto lock = acquireFirst();
    auto held = send(lock->port(), "activate", false);
    pumpEvents(50ms);
    EXPECT_EQ(activations, 0);
    held->disconnectFromHost();
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));

    // A peer that stays silent for the idle limit is closed with no effect.
    auto idle = send(lock->port(), "activate", false);
    pumpEvents(50ms);
    // The idle limit is bracketed: still connected after 4900 ms, closed after 5100 ms.
    clock->advance(4900ms);
    pumpEvents(50ms);
    EXPECT_EQ(idle->state(), QAbstractSocket::ConnectedState);
    clock->advance(200ms);
    EXPECT_TRUE(waitUntil([&] { return idle->state() == QAbstractSocket::UnconnectedState; }));
    pumpEvents(50ms);
    // The whole word had arrived, yet a connection closed for idleness does not activate; the
    // count stays at the 1 from the first peer.
    EXPECT_EQ(activations, 1);

    // Bytes keep a connection alive: the limit counts from the last ones.
    auto slow = send(lock->port(), "acti", false);
    pumpEvents(50ms);
    clock->advance(4000ms);
    slow->write("vate");
    slow->waitForBytesWritten(5000);
    pumpEvents(50ms);
    // 8000 ms have passed since the connection opened but only 4000 ms since its last bytes, so it
    // must still be open.
    clock->advance(4000ms);
    pumpEvents(50ms);
    EXPECT_EQ(slow->state(), QAbstractSocket::ConnectedState);
    slow->disconnectFromHost();
    EXPECT_TRUE(waitUntil([&] { return activations == 2; }));
}

TEST_F(SingleInstanceServiceTest, AFloodIsCutOffAtTheByteLimit) {
    auto lock = acquireFirst();
    // The client never closes by itself, so the disconnect awaited below can only come from the
    // service. 1000 bytes are far beyond the 64 allowed.
    auto flood = send(lock->port(), QByteArray(1000, 'a'), false);
    EXPECT_TRUE(waitUntil([&] { return flood->state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(activations, 0);
}

TEST_F(SingleInstanceServiceTest, DisposeFreesThePortForTheNextFirstInstance) {
    auto lock = acquireFirst();
    const quint16 port = lock->port();
    // Left open with a complete request, so that dispose meets a connection that would activate if
    // it were treated as an ordinary close.
    auto pending = send(port, "activate", false);
    pumpEvents(50ms);
    runTask(lock->dispose());
    // A second dispose has to end quietly, as an owner may call it again.
    runTask(lock->dispose());
    pumpEvents(50ms);
    // The open connection went without activating anything.
    EXPECT_EQ(activations, 0);
    // The same port number is asked for, so this succeeds only if dispose has really stopped
    // listening.
    auto next = runTask(SingleInstanceService::acquire({}, options(port)));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->port(), port);
}

TEST_F(SingleInstanceServiceTest, AForeignListenerReceivesTheWordAndEveryLaunchIsASecondOne) {
    QTcpServer foreign;
    ASSERT_TRUE(foreign.listen(QHostAddress(QHostAddress::LocalHost), 0));
    QByteArray received;
    bool closed = false;
    // Only collects bytes and notes the close. The locals are captured by reference and outlive
    // the server's last signal, because the test waits for the close.
    QObject::connect(&foreign, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = foreign.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, [&, socket] { received += socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::disconnected, [&] { closed = true; });
    });
    // It never answers: the launch waits out its time limit.
    EXPECT_FALSE(runDriven(identify({}, options(foreign.serverPort())), *clock, 100ms).locked);
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    // The word goes out bare, without a line end; the close marks the end of the request.
    EXPECT_EQ(received, QByteArray("activate"));
}

TEST_F(SingleInstanceServiceTest, ASecondLaunchGivesUpOnAnInstanceThatNeverAnswers) {
    // A listener whose accept queue is full: further connects hang, as
    // with a running instance that is stuck.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const quint16 port = ntohs(address.sin_port);
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    // A backlog of 0 still lets some connection in, so several are opened. Nothing calls accept,
    // so they stay in the queue and the launch's own connect gets no reply.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    }
    pumpEvents(200ms);

    bool done = false;
    // Starts as true, so the false expected at the end must have been written by the task.
    bool gotLock = true;
    // The task runs up to its first wait right here and then goes on whenever events are pumped,
    // which lets the test move the clock in between.
    auto runner = acquireThenMark(options(port), gotLock, done);
    pumpEvents(300ms);
    EXPECT_FALSE(done) << "the connect was expected to hang";
    // Brackets the launch's limit: still waiting after 2900 ms, given up after 3100 ms.
    clock->advance(2900ms);
    pumpEvents(50ms);
    EXPECT_FALSE(done);
    clock->advance(200ms);
    EXPECT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(gotLock);
    ::close(listener);
}

TEST(SingleInstanceRequestTest, RecognisesTheWord) {
    EXPECT_TRUE(SingleInstanceService::isActivateRequest("activate"));
    // The comparison minds the case of the letters.
    EXPECT_FALSE(SingleInstanceService::isActivateRequest("ACTIVATE"));
}

namespace {

// The channel of the Linux build: a lock file and a local socket in a
// folder of the user's.
class LocalSingleInstanceTest : public ::testing::Test {
protected:
    // The folder is the fixture's own, so the real user's lock is never touched. The user id is
    // passed on only by the tests that let a launch act for somebody else.
    SingleInstanceService::Options options(std::optional<uint> user = std::nullopt) {
        SingleInstanceService::Options result;
        result.channel = SingleInstanceService::Channel::localSocket;
        result.folder = folder.path();
        result.userId = user;
        result.clock = clock;
        return result;
    }

    SingleInstanceService::ActivateHook counting(int &count) {
        // The hook keeps a reference to the counter, so the counter has to outlive the service
        // that holds the hook.
        return [&count]() -> QCoro::Task<void> {
            ++count;
            co_return;
        };
    }

    QString lockPath() const { return folder.filePath(SingleInstanceService::lockFileName()); }
    QString socketPath() const { return folder.filePath(SingleInstanceService::socketFileName()); }

    QTemporaryDir folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

// Just a different number from the real id; no account with it has to exist.
uint otherUser() { return static_cast<uint>(::getuid()) + 1; }

// The refusal text goes out through the pointer, as Found has no place for it. The string must
// stay alive until the task is done.
QCoro::Task<Found> identifyWith(SingleInstanceService::Options options, QString *refusal) {
    SingleInstanceService::Outcome outcome = co_await SingleInstanceService::acquireOrIdentify({}, std::move(options));
    *refusal = outcome.refusal;
    co_return Found{outcome.lock != nullptr, outcome.heldByAnotherProgram, outcome.holder};
}

} // namespace

TEST_F(LocalSingleInstanceTest, TheLockAndItsSocketLieInAFolderOnlyTheUserMayEnter) {
    // An open folder and a permissive umask: the folder is closed to others
    // all the same, and so are the lock and the socket.
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7777)));
    // With a mask of 0 nothing is taken off the modes of new files, so the modes checked below can
    // only come from the service. The mask belongs to the whole process, so it is put back before
    // any assertion can leave the test.
    const mode_t umask = ::umask(0);
    int activations = 0;
    auto first = runTask(SingleInstanceService::acquire(counting(activations), options()));
    ::umask(umask);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isListening());
    EXPECT_EQ(first->socketPath(), socketPath());
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder.path()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(lockPath()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the bits for group and others matter here; the owner's bits on the socket are left
    // open.
    EXPECT_EQ(info.st_mode & 077, 0u);

    // A later launch of the user asks it to show itself and gets no lock.
    QString refusal;
    const Found later = runTask(identifyWith(options(), &refusal));
    EXPECT_FALSE(later.locked);
    EXPECT_FALSE(later.heldByAnotherProgram);
    EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));

    // Released, the next launch is a first one again, also after a crash
    // left the socket behind (the kernel lets the lock go by itself).
    runTask(first->dispose());
    // Disposing twice must do no harm, and the socket file has to be gone afterwards.
    runTask(first->dispose());
    EXPECT_FALSE(QFileInfo::exists(socketPath()));
    {
        // A socket bound and closed without the clean-up of a closing
        // server, as a crashed instance leaves it.
        const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(left, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        // Strictly less, which leaves room for the closing zero; the rest of the structure is
        // zeroed already.
        ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(left);
        ASSERT_TRUE(QFileInfo::exists(socketPath()));
    }
    auto next = runTask(SingleInstanceService::acquire(counting(activations), options()));
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(next->isListening());
}

TEST_F(LocalSingleInstanceTest, ALockFileWithASecondNameStaysTheOneLock) {
    // A backup that keeps snapshots as hard links gives the lock file a
    // second name; a later launch must still find the running instance's
    // lock instead of making a lock of its own.
    int activations = 0;
    auto first = runTask(SingleInstanceService::acquire(counting(activations), options()));
    ASSERT_NE(first, nullptr);
    // The lock file now has two links. Were it replaced for that reason, the later launch would
    // lock a new file under the old name, and both launches would believe they were first.
    ASSERT_EQ(::link(QFile::encodeName(lockPath()).constData(),
                     QFile::encodeName(folder.filePath("snapshot-of-the-lock")).constData()),
              0);
    EXPECT_EQ(runTask(SingleInstanceService::acquire({}, options())), nullptr) << "a second instance got a lock";
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));
    runTask(first->dispose());
    // The second name is still there, so a file with two links must also serve a first launch.
    auto next = runTask(SingleInstanceService::acquire({}, options()));
    EXPECT_NE(next, nullptr);
}

TEST_F(LocalSingleInstanceTest, AMachineWidePortHeldByAnyoneNeitherBlocksTheUserNorHearsFromIt) {
    // Whoever holds the loopback port (another user's instance, a squatter)
    // is not asked anything and stands in no one's way.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress(QHostAddress::LocalHost), 0));
    bool contacted = false;
    QObject::connect(&squatter, &QTcpServer::newConnection, [&] { contacted = true; });
    SingleInstanceService::Options given = options();
    // The local channel is asked for, yet a port is given too, and it has to be ignored.
    given.port = squatter.serverPort();
    int activations = 0;
    auto lock = runTask(SingleInstanceService::acquire(counting(activations), given));
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(runTask(SingleInstanceService::acquire({}, given)), nullptr);
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }));
    // Lets a connection that is still queued reach the squatter's handler before the flag is read.
    pumpEvents(50ms);
    EXPECT_FALSE(contacted);
}

TEST_F(LocalSingleInstanceTest, AnotherUserCanNeitherRaiseTheWindowNorPassForTheInstance) {
    struct Case {
        const char *label;
        std::optional<uint> running;  // the user the running instance serves
        std::optional<uint> later;    // the user the later launch is
    };
    const Case cases[] = {
        {"a launch of another user asks the user's instance", std::nullopt, otherUser()},
        {"the user's launch reaches a listener of another user", otherUser(), std::nullopt},
    };
    // Both launches run in this one process under one real user, so the given ids are what sets
    // them apart. Each pass takes one direction.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        int activations = 0;
        auto running = runTask(SingleInstanceService::acquire(counting(activations), options(c.running)));
        ASSERT_NE(running, nullptr);
        QString refusal;
        // The launch may have to wait out a limit before it reports the refusal, so the clock is
        // driven along with it.
        const Found later = runDriven(identifyWith(options(c.later), &refusal), *clock, 100ms);
        EXPECT_FALSE(later.locked);
        EXPECT_TRUE(later.heldByAnotherProgram);
        EXPECT_EQ(refusal, SingleInstanceService::lockHeldByAnotherProgramMessage(lockPath(), later.holder));
        ASSERT_TRUE(later.holder.has_value());
        // The lock file is held by this test process, so its pid is the one to be named.
        EXPECT_EQ(later.holder->pid, std::optional<qint64>(QCoreApplication::applicationPid()));
        pumpEvents(50ms);
        EXPECT_EQ(activations, 0);
        // Frees the lock, as the next case uses the same folder.
        runTask(running->dispose());
    }
}

TEST_F(LocalSingleInstanceTest, TheRuntimeFolderServesOnlyWhenItIsTheUsersAlone) {
    QTemporaryDir data;
    QTemporaryDir runtime;
    ASSERT_TRUE(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner));
    // In Qt's permission digits the last two stand for group and others; 5 lets them read and
    // enter, which is enough to rule the folder out.
    ASSERT_TRUE(QFile::setPermissions(folder.path(), QFileDevice::Permissions(0x7755)));
    const QString dataFolder = data.filePath(AppPaths::directoryName());
    struct Case {
        QString runtime;
        QString expected;
    };
    // The first folder is the only one accepted. In the other cases, a relative path and a blank
    // one among them, the answer falls back to the folder below the data path.
    const Case cases[] = {
        {runtime.path(), runtime.path()},
        {folder.path(), dataFolder},  // others may enter it
        {QStringLiteral("/"), dataFolder},  // another user's
        {QStringLiteral("relative/run"), dataFolder},
        {QStringLiteral("  "), dataFolder},
    };
    for (const Case &c : cases) {
        const ScopedEnvironment appData("APPDATA", data.path());
        const ScopedEnvironment runtimeFolder("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(SingleInstanceService::defaultFolder(), c.expected) << c.runtime.toStdString();
    }
}

TEST_F(LocalSingleInstanceTest, LaunchesWithAndWithoutARuntimeFolderShareTheDataFoldersOneLock) {
    // One data folder; the launches differ in $XDG_RUNTIME_DIR (a private
    // one, none, one others may enter), as from a desktop session, su -,
    // ssh or cron. Whichever comes first, every later one defers to it and
    // brings it forward.
    QTemporaryDir data;
    QTemporaryDir privateRuntime;
    QTemporaryDir openRuntime;
    ASSERT_TRUE(QFile::setPermissions(privateRuntime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                 QFileDevice::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(openRuntime.path(), QFileDevice::Permissions(0x7777)));
    const ScopedEnvironment appData("APPDATA", data.path());
    const std::optional<QString> environments[] = {privateRuntime.path(), std::nullopt, openRuntime.path()};
    // Returns the object that holds the variable; the setting counts for as long as the caller
    // keeps it.
    const auto launchedIn = [](const std::optional<QString> &runtime) {
        return runtime ? ScopedEnvironment("XDG_RUNTIME_DIR", *runtime) : ScopedEnvironment::unset("XDG_RUNTIME_DIR");
    };
    // No folder is given, unlike in the fixture's options, so the service must work out its places
    // from the environment. That is what this test is about.
    const auto localOptions = [this] {
        SingleInstanceService::Options given;
        given.channel = SingleInstanceService::Channel::localSocket;
        given.clock = clock;
        return given;
    };
    // Each of the three environments goes first once and is followed by all three, its own
    // included, which makes nine pairs.
    for (const std::optional<QString> &first : environments) {
        SCOPED_TRACE("first launch with XDG_RUNTIME_DIR " + first.value_or("unset").toStdString());
        int activations = 0;
        std::unique_ptr<SingleInstanceService> running;
        {
            // The variable is held only while the first launch starts; the later launches then set
            // their own.
            const ScopedEnvironment runtime = launchedIn(first);
            running = runTask(SingleInstanceService::acquire(counting(activations), localOptions()));
        }
        ASSERT_NE(running, nullptr);
        EXPECT_TRUE(running->isListening());
        EXPECT_TRUE(QFileInfo(data.filePath(AppPaths::directoryName() + "/" + SingleInstanceService::lockFileName()))
                        .isFile());
        // The socket stays in the runtime folder when it is the user's alone.
        EXPECT_EQ(running->socketPath().startsWith(privateRuntime.path() + "/"), first == privateRuntime.path())
            << running->socketPath().toStdString();
        // Counts the running instance as 1. A later launch that missed it would gain a lock and
        // make this 2.
        int locksTaken = 1;
        for (const std::optional<QString> &later : environments) {
            SCOPED_TRACE("later launch with XDG_RUNTIME_DIR " + later.value_or("unset").toStdString());
            const ScopedEnvironment runtime = launchedIn(later);
            QString refusal;
            const Found found = runTask(identifyWith(localOptions(), &refusal));
            locksTaken += found.locked ? 1 : 0;
            EXPECT_FALSE(found.heldByAnotherProgram);
            EXPECT_TRUE(refusal.isEmpty()) << refusal.toStdString();
        }
        EXPECT_EQ(locksTaken, 1);
        // One activation for each of the three later launches. Fewer would mean that a launch
        // stood back without bringing the window forward.
        EXPECT_TRUE(waitUntil([&] { return activations == 3; })) << activations;
        // The lock in the shared data folder must be free before the next environment can go
        // first.
        runTask(running->dispose());
    }
}

TEST_F(LocalSingleInstanceTest, AFolderPlantedAtTheLockOrTheSocketIsMovedOutOfTheWay) {
    struct Case {
        const char *label;
        QString path;
        bool withContent;
    };
    const Case cases[] = {
        {"an empty folder at the lock", lockPath(), false},
        {"a folder with a file in it at the lock", lockPath(), true},
        {"an empty folder at the socket", socketPath(), false},
        {"a folder with a file in it at the socket", socketPath(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The lock file outlives dispose and would keep mkpath from making a folder at that path.
        // On the first pass there is nothing to remove, so the result is not checked.
        QFile::remove(c.path);  // the lock file of the case before
        ASSERT_TRUE(QDir().mkpath(c.path));
        if (c.withContent) {
            // A folder with something in it cannot be removed by a plain rmdir, so it has to be
            // renamed as a whole.
            test::writeAll(c.path + "/kept.txt", "kept\n");
        }
        int activations = 0;
        // Taken instead of acquire because its outcome also carries the refusal text, which the
        // assertion below prints.
        SingleInstanceService::Outcome outcome =
            runTask(SingleInstanceService::acquireOrIdentify(counting(activations), options()));
        ASSERT_NE(outcome.lock, nullptr) << outcome.refusal.toStdString();
        EXPECT_TRUE(outcome.lock->isListening());
        EXPECT_EQ(outcome.lock->socketPath(), socketPath());
        // Nothing that was in the folder is lost: it lies beside, renamed.
        if (c.withContent) {
            EXPECT_EQ(test::readAll(c.path + ".stray/kept.txt"), QByteArray("kept\n"));
            // Clears the renamed folder away, so the name with ".stray" is free for a later case.
            ASSERT_TRUE(QDir(c.path + ".stray").removeRecursively());
        }
        // A later launch reaches it.
        EXPECT_EQ(runTask(SingleInstanceService::acquire({}, options())), nullptr);
        EXPECT_TRUE(waitUntil([&] { return activations == 1; }));
        // Gives up lock and socket, so the next case starts without a running instance.
        runTask(outcome.lock->dispose());
    }
}
