// Soak of the process supervisor against the fake tunnel-client and Serena:
// many kill -9 and recover cycles of each, with the real monitor running on
// a clock that runs faster than the wall. Checks that every cycle recovers,
// that no process is left behind, that our descriptors do not grow and that
// the runtime log stays well formed; prints the figures. A Serena that is
// killed is known to be down at its exit, so its recovery takes the 1 s of
// the queued recovery plus the start-up: at real speed (speed 1) the goal is
// under 3 s of wall time for every Serena kill.
//
//   build/bench/process_supervisor_soak_bench [cycles] [speed]

#include "core/background_task.h"
#include "core/clock.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"
#include "services/settings/project_store.h"

#include "bench_support.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include <signal.h>
#include <unistd.h>

using namespace vendrel;
using vendrel::bench::pump;
using vendrel::bench::runTask;

namespace {

// Wall time for stamps; monotonic time and sleeps sped up by a factor, so
// the 5 s monitor, the 1 s queued recovery and the 20 s start grace pass
// quickly while the code under test runs unchanged.
class FastClock final : public Clock {
public:
    explicit FastClock(int speed) : _speed(speed) { _started.start(); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() const override { return _started.elapsed() * _speed; }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override {
        if (duration.count() <= 0) {
            co_return;
        }
        co_await QCoro::sleepFor(std::chrono::milliseconds(std::max<qint64>(1, duration.count() / _speed)));
    }

private:
    int _speed;
    QElapsedTimer _started;
};

int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

bool listening(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

int openDescriptors() { return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size()); }

// Live processes whose environment names the fakes' control folder.
QList<qint64> fakeProcesses(const QString &control) {
    QList<qint64> pids;
    for (const auto &[pid, time] : vendrel::bench::fakeProcessTimes(control)) {
        pids.append(pid);
    }
    return pids;
}

struct Figures {
    std::vector<qint64> tunnelRecoveryMs;
    std::vector<qint64> serenaRecoveryMs;
    int failedCycles = 0;
    int leakedProcessChecks = 0;
    int maxFakeProcesses = 0;
};

QString summary(std::vector<qint64> values) {
    if (values.empty()) {
        return QStringLiteral("-");
    }
    std::sort(values.begin(), values.end());
    return QStringLiteral("min %1 ms, median %2 ms, max %3 ms")
        .arg(values.front())
        .arg(values[values.size() / 2])
        .arg(values.back());
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 50;
    const int speed = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;

    QTemporaryDir root;
    const QString control = root.filePath(QStringLiteral("control"));
    const QString project = root.filePath(QStringLiteral("project"));
    QDir().mkpath(control + "/profiles");
    QDir().mkpath(project);
    qputenv("APPDATA", root.path().toUtf8());
    qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.toUtf8());
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    qputenv("PATH", (fakes + ":" + qEnvironmentVariable("PATH")).toUtf8());
    const QString secret = QStringLiteral("sk-soak-0123456789abcdefghij");

    const int adminPort = freePort();
    const int serenaPort = freePort();
    const QString serenaUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
    QFile profile(control + "/profiles/soak-local.yaml");
    profile.open(QIODevice::WriteOnly);
    profile.write(QStringLiteral("name: soak-local\ntunnel_id: tun-soak\ncontrol_plane:\n  api_key: "
                                 "env:CONTROL_PLANE_API_KEY\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\nmcp:\n  "
                                 "server_urls:\n    - name: serena\n      url: \"%2\"\n")
                      .arg(adminPort)
                      .arg(serenaUrl)
                      .toUtf8());
    profile.close();

    auto clock = std::make_shared<FastClock>(speed);
    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current(), clock);
    QString credentialId;
    auto saveCredential = [&]() -> QCoro::Task<void> {
        credentialId = (co_await credentials.save(QStringLiteral("OpenAI"), QStringLiteral("soak"), secret)).id();
    };
    runTask(saveCredential(), 60000);
    OwnershipGuardService guard;
    ProjectStore store(AppPaths::current());
    ProcessSupervisor supervisor(credentials, guard, store, ProcessSupervisorOptions{clock, {}});

    ProjectProfileData d;
    d.id = QStringLiteral("soak");
    d.name = QStringLiteral("Soak");
    d.projectPath = project;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = fakes + "/serena";
    d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                            .arg(serenaPort)
                            .arg(project);
    d.serenaMcpUrl = serenaUrl;
    d.tunnelExecutable = fakes + "/tunnel-client";
    d.tunnelProfile = QStringLiteral("soak-local");
    d.startupDelaySeconds = 0;
    d.runtimeCredentialId = credentialId;
    const ProjectProfile soak(d);

    auto bothRunning = [&](std::optional<qint64> notTunnel, std::optional<qint64> notSerena) {
        const ProjectRuntime runtime = supervisor.runtimeOf(soak.id());
        return runtime.serenaState() == ManagedProcessState::running &&
               runtime.tunnelState() == ManagedProcessState::running && runtime.tunnelPid() &&
               runtime.serenaPid() && runtime.tunnelPid() != notTunnel && runtime.serenaPid() != notSerena &&
               listening(adminPort) && listening(serenaPort);
    };

    runTask(supervisor.start(soak));
    if (!pump([&] { return bothRunning(std::nullopt, std::nullopt); }, 30000, 10)) {
        std::printf("start failed: %s\n", qPrintable(supervisor.runtimeOf(soak.id()).lastMessage()));
        return 1;
    }
    supervisor.startMonitoring();
    // Let the first probes settle before the descriptor baseline is taken.
    pump([] { return false; }, 500);
    const int fdsBefore = openDescriptors();
    int fdsMax = fdsBefore;
    Figures figures;
    QElapsedTimer total;
    total.start();

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        for (const bool tunnel : {true, false}) {
            if (tunnel) {
                // Killed once its 20 s start grace is over: a tunnel that ends
                // within it is a failed start, retried after the back-off.
                pump([] { return false; }, 20000 / speed + 100);
            }
            const ProjectRuntime before = supervisor.runtimeOf(soak.id());
            const qint64 victim = tunnel ? *before.tunnelPid() : *before.serenaPid();
            QElapsedTimer timer;
            timer.start();
            ::kill(static_cast<pid_t>(victim), SIGKILL);
            const bool recovered = pump(
                [&] {
                    return tunnel ? bothRunning(before.tunnelPid(), std::nullopt)
                                  : bothRunning(std::nullopt, before.serenaPid());
                },
                60000, 10);
            (tunnel ? figures.tunnelRecoveryMs : figures.serenaRecoveryMs).push_back(timer.elapsed());
            if (!recovered) {
                ++figures.failedCycles;
                std::printf("cycle %d (%s) did not recover: %s\n", cycle, tunnel ? "tunnel" : "serena",
                            qPrintable(supervisor.runtimeOf(soak.id()).lastMessage()));
            }
            // Exactly the two processes of the project remain.
            pump([] { return false; }, 50);
            const QList<qint64> running = fakeProcesses(control);
            figures.maxFakeProcesses = std::max(figures.maxFakeProcesses, static_cast<int>(running.size()));
            if (running.size() != 2) {
                ++figures.leakedProcessChecks;
            }
            fdsMax = std::max(fdsMax, openDescriptors());
        }
    }
    const qint64 soakMs = total.elapsed();
    pump([] { return false; }, 500);
    const int fdsAfter = openDescriptors();
    const ProjectRuntime last = supervisor.runtimeOf(soak.id());

    runTask(supervisor.stop(soak));
    pump([&] { return fakeProcesses(control).isEmpty(); }, 10000, 20);
    const int leftAfterStop = static_cast<int>(fakeProcesses(control).size());

    // The runtime log: every line stamped and tagged, CR LF, never the key.
    QFile log(store.getLogFile(soak));
    log.open(QIODevice::ReadOnly);
    const QByteArray bytes = log.readAll();
    const QRegularExpression shape(QStringLiteral(
        "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? \\[(MANAGER|SERENA|SERENA-ERR|TUNNEL|HEALTH|"
        "RECOVERY|ERROR)\\] .*$"));
    const QList<QByteArray> lines = bytes.split('\n');
    int malformed = 0;
    int lineCount = 0;
    for (int i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 1) {
            malformed += lines[i].isEmpty() ? 0 : 1; // the file ends with CR LF
            break;
        }
        ++lineCount;
        if (!lines[i].endsWith('\r') || !shape.match(QString::fromUtf8(lines[i].chopped(1))).hasMatch()) {
            ++malformed;
        }
    }
    const bool keyInLog = bytes.contains(secret.toUtf8());

    std::printf("process supervisor soak: %d cycles (tunnel and Serena each killed with SIGKILL), clock x%d, %.1f s\n",
                cycles, speed, soakMs / 1000.0);
    std::printf("  recovered: %d of %d kills; restart count %d\n", 2 * cycles - figures.failedCycles, 2 * cycles,
                last.restartCount());
    std::printf("  tunnel recovery (wall): %s\n", qPrintable(summary(figures.tunnelRecoveryMs)));
    std::printf("  Serena recovery (wall): %s\n", qPrintable(summary(figures.serenaRecoveryMs)));
    const qint64 slowestSerena =
        figures.serenaRecoveryMs.empty() ? 0 : *std::max_element(figures.serenaRecoveryMs.begin(), figures.serenaRecoveryMs.end());
    const bool serenaGoalMet = slowestSerena < 3000;
    if (speed == 1) {
        std::printf("  Serena recovery goal at real speed (every kill under 3000 ms): %s (slowest %lld ms)\n",
                    serenaGoalMet ? "met" : "NOT met", static_cast<long long>(slowestSerena));
    } else {
        std::printf("  Serena recovery goal (under 3000 ms) is judged at real speed: run with speed 1\n");
    }
    std::printf("  fake processes after each recovery: max %d, checks with other than 2: %d; after stop: %d\n",
                figures.maxFakeProcesses, figures.leakedProcessChecks, leftAfterStop);
    std::printf("  our descriptors: %d before, %d after, %d at most\n", fdsBefore, fdsAfter, fdsMax);
    std::printf("  runtime log: %d lines, %d malformed, key present: %s\n", lineCount, malformed,
                keyInLog ? "yes" : "no");
    const bool ok = figures.failedCycles == 0 && figures.leakedProcessChecks == 0 && leftAfterStop == 0 &&
                    fdsAfter <= fdsBefore + 2 && malformed == 0 && !keyInLog && (speed != 1 || serenaGoalMet);
    std::printf("  result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
