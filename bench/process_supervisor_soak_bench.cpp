// Soak of the process supervisor against the fake tunnel-client and Serena,
// on the real clock with the real monitor. Each cycle kills with SIGKILL a
// tunnel (after its start grace), Serena, a tunnel while a recovery back-off
// runs (right after a not-ready restart), and a tunnel whose pid is handed
// at once to another program. For each kind it prints, over the cycles, the
// time from the kill to the first published state that is not running, and
// to "Running" again with both ports listening and /readyz answering 200.
// Beside it a second project runs a tunnel that never becomes ready; the
// share of time it is published as running is printed. Two more projects
// keep ready tunnels that, over a minute after their launch, answer /readyz
// 503 "control plane reconnecting" for 7 s, or are paused (SIGSTOP) for
// 30 s: their restarts are counted. Before all that a project whose Serena
// listens only at 9 s is started once. Also checks that no process is left
// behind, that our descriptors do not grow and that the runtime log stays
// well formed.
//
// Goals: kill -> not running within 1 s (median) and 5 s (max); the
// never-ready share 0 %; a Serena kill recovered in under 3 s; the
// reconnect and the pause 0 restarts; the slow Serena one normal start; a
// pid handed to a stranger: down within 1 s, the stranger never signalled.
//
//   build/bench/process_supervisor_soak_bench [cycles=10] [never-ready seconds=300]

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
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vendrel;
using vendrel::bench::pump;
using vendrel::bench::runTask;

namespace {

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

// Whether the tunnel's /readyz answers 200.
bool readyz200(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(200)) {
        return false;
    }
    socket.write("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(500)) {
        answer += socket.readAll();
    }
    return answer.startsWith("HTTP/1.1 200") || answer.startsWith("HTTP/1.0 200");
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

struct Stats {
    qint64 min = 0;
    qint64 median = 0;
    qint64 max = 0;
};

std::optional<Stats> stats(std::vector<qint64> values) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    return Stats{values.front(), values[values.size() / 2], values.back()};
}

QString summary(const std::vector<qint64> &values) {
    const std::optional<Stats> s = stats(values);
    if (!s) {
        return QStringLiteral("-");
    }
    return QStringLiteral("min %1 ms, median %2 ms, max %3 ms").arg(s->min).arg(s->median).arg(s->max);
}

// One kind of kill and what each kill of it took.
struct KillFigures {
    explicit KillFigures(const char *kind) : name(kind) {}
    const char *name;
    std::vector<qint64> toDownMs;
    std::vector<qint64> toUpMs;
    int failed = 0;
};

void writeProfile(const QString &control, const QString &name, int adminPort, const QString &mcpUrl) {
    QFile profile(control + "/profiles/" + name + ".yaml");
    profile.open(QIODevice::WriteOnly);
    profile.write(QStringLiteral("name: %1\ntunnel_id: tun-%1\ncontrol_plane:\n  api_key: "
                                 "env:CONTROL_PLANE_API_KEY\nhealth:\n  listen_addr: \"127.0.0.1:%2\"\nmcp:\n  "
                                 "server_urls:\n    - name: serena\n      url: \"%3\"\n")
                      .arg(name)
                      .arg(adminPort)
                      .arg(mcpUrl)
                      .toUtf8());
}

// Starts a program that is no peer of ours (sleep, with an empty
// environment) with the given pid when the system lets us choose it; gives
// its pid, which is another one when some other process took that pid first.
pid_t spawnStrangerAt(pid_t wanted) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
    if (fd >= 0) {
        const QByteArray last = QByteArray::number(static_cast<qint64>(wanted) - 1);
        [[maybe_unused]] const ssize_t written = ::write(fd, last.constData(), static_cast<size_t>(last.size()));
        ::close(fd);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        char *const argv[] = {const_cast<char *>("sleep"), const_cast<char *>("600"), nullptr};
        char *const envp[] = {nullptr};
        ::execve("/bin/sleep", argv, envp);
        ::_exit(127);
    }
    return child;
}

// Whether our child still runs, not ended by any signal.
bool strangerUntouched(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path + ".part");
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    QFile::remove(path);
    QFile::rename(path + ".part", path);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10;
    const int neverReadySeconds = argc > 2 ? std::max(10, QString::fromLocal8Bit(argv[2]).toInt()) : 300;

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
    const int stuckPort = freePort();
    const int blipPort = freePort();
    const int pausePort = freePort();
    const int slowAdminPort = freePort();
    const int slowSerenaPort = freePort();
    const QString serenaUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
    writeProfile(control, QStringLiteral("soak-local"), adminPort, serenaUrl);
    writeProfile(control, QStringLiteral("soak-stuck"), stuckPort, serenaUrl);
    // The soak tunnel's answers are read again at every request: a script of
    // its own, empty (the defaults) until a cycle makes it not ready.
    const QString soakRunScript = control + "/tunnel-client/run@soak-local.json";
    writeFile(soakRunScript, "{}");
    // The other tunnel is never ready.
    writeFile(control + "/tunnel-client/run@soak-stuck.json",
              R"({"endpoints": {"/readyz": {"status": 503, "body": "upstream not connected"}}})");
    // Ready tunnels that, long after their launch, reconnect their control
    // plane for 7 s, or are paused for 30 s (by the bench, below).
    writeProfile(control, QStringLiteral("soak-blip"), blipPort, serenaUrl);
    writeProfile(control, QStringLiteral("soak-pause"), pausePort, serenaUrl);
    writeFile(control + "/tunnel-client/run@soak-blip.json", R"({"reconnects": [{"afterMs": 65000, "forMs": 7000}]})");
    // A Serena that listens only 9 s after its start.
    const QString slowSerenaUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(slowSerenaPort);
    writeProfile(control, QStringLiteral("soak-slow"), slowAdminPort, slowSerenaUrl);
    writeFile(control + "/serena/start-mcp-server@" + QString::number(slowSerenaPort) + ".json", R"({"delayMs": 9000})");

    const std::shared_ptr<Clock> clock = Clock::system();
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
    d.startupDelaySeconds = 2; // the default: it ends as soon as Serena answers
    d.runtimeCredentialId = credentialId;
    const ProjectProfile soak(d);

    ProjectProfileData stuckData = d;
    stuckData.id = QStringLiteral("stuck");
    stuckData.name = QStringLiteral("Stuck");
    stuckData.launchSerenaSeparately = false;
    stuckData.serenaExecutable.clear();
    stuckData.serenaArguments.clear();
    stuckData.tunnelProfile = QStringLiteral("soak-stuck");
    const ProjectProfile stuck(stuckData);

    ProjectProfileData blipData = stuckData;
    blipData.id = QStringLiteral("blip");
    blipData.name = QStringLiteral("Blip");
    blipData.tunnelProfile = QStringLiteral("soak-blip");
    const ProjectProfile blip(blipData);
    ProjectProfileData pauseData = stuckData;
    pauseData.id = QStringLiteral("pause");
    pauseData.name = QStringLiteral("Pause");
    pauseData.tunnelProfile = QStringLiteral("soak-pause");
    const ProjectProfile paused(pauseData);

    ProjectProfileData slowData = d;
    slowData.id = QStringLiteral("slow");
    slowData.name = QStringLiteral("Slow");
    slowData.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                                   .arg(slowSerenaPort)
                                   .arg(project);
    slowData.serenaMcpUrl = slowSerenaUrl;
    slowData.tunnelProfile = QStringLiteral("soak-slow");
    const ProjectProfile slow(slowData);

    // Every publication, timed on the wall.
    QElapsedTimer wall;
    wall.start();
    std::optional<qint64> firstDownAt;
    bool watchingDown = false;
    // The tunnel pids published for the reconnect and pause projects, and
    // how often they were published down.
    std::map<QString, std::set<qint64>> tunnelPidsOf;
    std::map<QString, int> downPublications;
    // A pid handed to a stranger: whether the soak tunnel was published
    // running with it.
    std::optional<qint64> strangerPid;
    int strangerShownRunning = 0;
    qint64 stuckRunningMs = 0;
    std::optional<qint64> stuckRunningSince;
    std::optional<qint64> stuckWatchFrom;
    std::optional<qint64> stuckWatchUntil;
    QObject::connect(&supervisor, &ProcessSupervisor::events, &supervisor, [&](const ProjectRuntimeEvent &event) {
        const qint64 now = wall.elapsed();
        const ProjectRuntime &runtime = event.runtime();
        const bool running = runtime.serenaState() == ManagedProcessState::running &&
                             runtime.tunnelState() == ManagedProcessState::running;
        if (event.projectId() == soak.id()) {
            if (watchingDown && !running && !firstDownAt) {
                firstDownAt = now;
            }
            if (strangerPid && runtime.tunnelState() == ManagedProcessState::running &&
                runtime.tunnelPid() == strangerPid) {
                ++strangerShownRunning;
            }
            return;
        }
        if (event.projectId() == blip.id() || event.projectId() == paused.id()) {
            if (runtime.tunnelPid()) {
                tunnelPidsOf[event.projectId()].insert(*runtime.tunnelPid());
            }
            if (runtime.tunnelState() == ManagedProcessState::failed ||
                runtime.tunnelState() == ManagedProcessState::restarting) {
                ++downPublications[event.projectId()];
            }
            return;
        }
        if (event.projectId() == slow.id()) {
            return;
        }
        if (!stuckWatchFrom || (stuckWatchUntil && now > *stuckWatchUntil)) {
            return;
        }
        if (stuckRunningSince) {
            stuckRunningMs += now - *stuckRunningSince;
            stuckRunningSince.reset();
        }
        if (running) {
            stuckRunningSince = now;
        }
    });

    auto bothRunning = [&](std::optional<qint64> notTunnel, std::optional<qint64> notSerena) {
        const ProjectRuntime runtime = supervisor.runtimeOf(soak.id());
        return runtime.serenaState() == ManagedProcessState::running &&
               runtime.tunnelState() == ManagedProcessState::running && runtime.tunnelPid() &&
               runtime.serenaPid() && runtime.tunnelPid() != notTunnel && runtime.serenaPid() != notSerena &&
               listening(adminPort) && listening(serenaPort) && readyz200(adminPort);
    };

    // The slow Serena: one start, on its own, before anything else runs.
    const qint64 slowStartAt = wall.elapsed();
    runTask(supervisor.start(slow));
    const ProjectRuntime slowRuntime = supervisor.runtimeOf(slow.id());
    const qint64 slowStartMs = wall.elapsed() - slowStartAt;
    QFile slowLog(store.getLogFile(slow));
    slowLog.open(QIODevice::ReadOnly);
    const bool slowErrors = slowLog.readAll().contains("[ERROR]");
    const bool slowNormal = slowRuntime.serenaState() == ManagedProcessState::running &&
                            slowRuntime.tunnelState() == ManagedProcessState::running &&
                            slowRuntime.restartCount() == 0 && !slowErrors;
    const QString slowMessage = slowRuntime.lastMessage();
    runTask(supervisor.stop(slow));

    runTask(supervisor.start(soak));
    if (!pump([&] { return bothRunning(std::nullopt, std::nullopt); }, 30000, 10)) {
        std::printf("start failed: %s\n", qPrintable(supervisor.runtimeOf(soak.id()).lastMessage()));
        return 1;
    }
    runTask(supervisor.start(stuck));
    runTask(supervisor.start(blip));
    runTask(supervisor.start(paused));
    const std::optional<qint64> pausePid = supervisor.runtimeOf(paused.id()).tunnelPid();
    const qint64 calmFrom = wall.elapsed();
    // The pause: 70 s after the launch, for 30 s.
    if (pausePid) {
        QTimer::singleShot(70000, &app, [control, pausePid] { vendrel::bench::signalFake(control, *pausePid, SIGSTOP); });
        QTimer::singleShot(100000, &app, [control, pausePid] { vendrel::bench::signalFake(control, *pausePid, SIGCONT); });
    }
    stuckWatchFrom = wall.elapsed();
    stuckWatchUntil = *stuckWatchFrom + neverReadySeconds * 1000LL;
    if (supervisor.runtimeOf(stuck.id()).tunnelState() == ManagedProcessState::running) {
        stuckRunningSince = *stuckWatchFrom;
    }
    supervisor.startMonitoring();
    // Let the first probes settle before the descriptor baseline is taken.
    pump([] { return false; }, 500);
    const int fdsBefore = openDescriptors();
    int fdsMax = fdsBefore;
    int leakedChecks = 0;
    KillFigures tunnelKills{"tunnel"};
    KillFigures serenaKills{"Serena"};
    KillFigures backOffKills{"tunnel during back-off"};
    KillFigures reusedKills{"tunnel, pid handed to a stranger"};
    int reuseMissed = 0;
    int strangersSignalled = 0;

    // Kills the victim and times the way back; false when it did not recover.
    // afterKill runs right after the kill, before the way back is waited for.
    auto killAndTime = [&](KillFigures &figures, bool tunnel, int cycle, int upTimeoutMs,
                           const std::function<void(qint64)> &afterKill = {}) {
        const ProjectRuntime before = supervisor.runtimeOf(soak.id());
        const std::optional<qint64> victim = tunnel ? before.tunnelPid() : before.serenaPid();
        if (!victim) {
            ++figures.failed;
            return;
        }
        firstDownAt.reset();
        watchingDown = true;
        const qint64 killedAt = wall.elapsed();
        vendrel::bench::signalFake(control, *victim, SIGKILL);
        if (afterKill) {
            afterKill(*victim);
        }
        const bool recovered = pump(
            [&] {
                return firstDownAt && (tunnel ? bothRunning(before.tunnelPid(), std::nullopt)
                                              : bothRunning(std::nullopt, before.serenaPid()));
            },
            upTimeoutMs, 10);
        watchingDown = false;
        if (firstDownAt) {
            figures.toDownMs.push_back(*firstDownAt - killedAt);
        }
        if (recovered) {
            figures.toUpMs.push_back(wall.elapsed() - killedAt);
        } else {
            ++figures.failed;
            std::printf("cycle %d (%s) did not recover: %s\n", cycle, figures.name,
                        qPrintable(supervisor.runtimeOf(soak.id()).lastMessage()));
        }
        // The soak project's two processes and the stuck, reconnecting and
        // paused tunnels remain (the stuck one may be between two of its restarts).
        pump([] { return false; }, 50);
        if (fakeProcesses(control).size() > 5) {
            ++leakedChecks;
        }
        fdsMax = std::max(fdsMax, openDescriptors());
    };

    // Kills the tunnel and, the moment its pid is free, hands the pid to a
    // stranger: the tunnel is down at once, and the stranger is left alone.
    auto killReusedAndTime = [&](int cycle) {
        pid_t stranger = 0;
        killAndTime(reusedKills, true, cycle, 60000, [&](qint64 victim) {
            // Free once reaped.
            pump([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(victim)); }, 5000, 1);
            stranger = spawnStrangerAt(static_cast<pid_t>(victim));
            if (stranger != victim) {
                ++reuseMissed;
            }
            strangerPid = stranger;
        });
        if (stranger <= 0) {
            return;
        }
        // A few checks more with the stranger about.
        pump([] { return false; }, 6000);
        if (!strangerUntouched(stranger)) {
            ++strangersSignalled;
        } else {
            // Our child, not reaped yet: its id names it alone.
            if (const auto held = vendrel::test::HeldProcess::child(stranger)) {
                held->signal(SIGKILL);
            }
            ::waitpid(stranger, nullptr, 0);
        }
        strangerPid.reset();
    };

    for (int cycle = 1; cycle <= cycles; ++cycle) {
        // A tunnel that fails its readiness for good is restarted, and that
        // restart starts a back-off: the new tunnel is killed within it.
        writeFile(soakRunScript, R"({"endpoints": {"/readyz": {"status": 503, "body": "oauth discovery failed: soak"}}})");
        const int restartsBefore = supervisor.runtimeOf(soak.id()).restartCount();
        pump([&] { return supervisor.runtimeOf(soak.id()).restartCount() > restartsBefore; }, 20000, 10);
        writeFile(soakRunScript, "{}");
        pump([&] { return bothRunning(std::nullopt, std::nullopt); }, 20000, 10);
        killAndTime(backOffKills, true, cycle, 90000);

        // Past the start grace, and one clean check that ends the back-off.
        pump([] { return false; }, 26000);
        killAndTime(tunnelKills, true, cycle, 60000);
        killAndTime(serenaKills, false, cycle, 60000);
        pump([] { return false; }, 26000);
        killReusedAndTime(cycle);
    }
    // The reconnect (65-72 s) and the pause (70-100 s) are over, and a few
    // checks have followed.
    pump([&] { return wall.elapsed() - calmFrom >= 115000; }, std::max<int>(0, 115000 - (wall.elapsed() - calmFrom) + 100));
    const ProjectRuntime blipRuntime = supervisor.runtimeOf(blip.id());
    const ProjectRuntime pauseRuntime = supervisor.runtimeOf(paused.id());
    // The never-ready tunnel's whole window.
    pump([&] { return wall.elapsed() >= *stuckWatchUntil; }, std::max<int>(0, *stuckWatchUntil - wall.elapsed() + 100));
    if (stuckRunningSince) {
        stuckRunningMs += *stuckWatchUntil - *stuckRunningSince;
    }
    const qint64 stuckWindowMs = *stuckWatchUntil - *stuckWatchFrom;
    const int stuckRestarts = supervisor.runtimeOf(stuck.id()).restartCount();

    pump([] { return false; }, 500);
    const int fdsAfter = openDescriptors();
    runTask(supervisor.stopAll({soak, stuck, blip, paused}));
    pump([&] { return fakeProcesses(control).isEmpty(); }, 15000, 20);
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

    std::printf("process supervisor soak: %d cycles at the real clock, %.1f s\n", cycles, wall.elapsed() / 1000.0);
    bool goalsMet = true;
    for (const KillFigures *figures : {&tunnelKills, &serenaKills, &backOffKills, &reusedKills}) {
        std::printf("  %s kills: %d, not recovered %d\n", figures->name, static_cast<int>(figures->toUpMs.size()) + figures->failed,
                    figures->failed);
        const std::optional<Stats> down = stats(figures->toDownMs);
        const bool downMet = down && down->median <= 1000 && down->max <= 5000 &&
                             figures->toDownMs.size() == figures->toUpMs.size() + figures->failed;
        std::printf("    kill -> first non-running state: %s   goal median <= 1000 ms, max <= 5000 ms: %s\n",
                    qPrintable(summary(figures->toDownMs)), downMet ? "met" : "NOT met");
        std::printf("    kill -> running, both ports listening, /readyz 200: %s", qPrintable(summary(figures->toUpMs)));
        goalsMet = goalsMet && downMet && figures->failed == 0;
        if (figures == &reusedKills) {
            const bool reuseMet = down && down->max <= 1000 && strangersSignalled == 0 && strangerShownRunning == 0;
            std::printf("\n    pid taken by the stranger %d of %d times; strangers signalled %d, shown running with "
                        "the stranger's pid %d   goal down <= 1000 ms, never signalled: %s",
                        static_cast<int>(figures->toDownMs.size()) - reuseMissed,
                        static_cast<int>(figures->toDownMs.size()), strangersSignalled, strangerShownRunning,
                        reuseMet ? "met" : "NOT met");
            goalsMet = goalsMet && reuseMet;
        }
        if (figures == &serenaKills) {
            const std::optional<Stats> up = stats(figures->toUpMs);
            const bool upMet = up && up->max < 3000;
            std::printf("   goal every kill < 3000 ms: %s", upMet ? "met" : "NOT met");
            goalsMet = goalsMet && upMet;
        }
        std::printf("\n");
    }
    const double share = stuckWindowMs > 0 ? 100.0 * static_cast<double>(stuckRunningMs) / static_cast<double>(stuckWindowMs) : 0.0;
    std::printf("  never-ready tunnel over %lld s: published running %.2f %% of the time (%lld ms), %d restarts   "
                "goal 0 %%: %s\n",
                static_cast<long long>(stuckWindowMs / 1000), share, static_cast<long long>(stuckRunningMs),
                stuckRestarts, stuckRunningMs == 0 ? "met" : "NOT met");
    goalsMet = goalsMet && stuckRunningMs == 0;
    for (const auto &[label, project, runtime] :
         {std::tuple{"ready tunnel, /readyz 503 for 7 s at 65 s after its launch", blip.id(), blipRuntime},
          std::tuple{"ready tunnel, paused for 30 s at 70 s after its launch", paused.id(), pauseRuntime}}) {
        const int launches = static_cast<int>(tunnelPidsOf[project].size());
        const int restarts = std::max(0, launches - 1) + runtime.restartCount();
        const bool met = restarts == 0 && downPublications[project] == 0 &&
                         runtime.tunnelState() == ManagedProcessState::running;
        std::printf("  %s: %d restarts, %d down publications, now %s   goal 0 restarts: %s\n", label, restarts,
                    downPublications[project], qPrintable(runtime.statusText()), met ? "met" : "NOT met");
        goalsMet = goalsMet && met;
    }
    std::printf("  Serena listening at 9 s (start-up delay 2 s): %s in %lld ms (%s), %d restarts   goal one normal "
                "start: %s\n",
                slowNormal ? "started" : "NOT started", static_cast<long long>(slowStartMs), qPrintable(slowMessage),
                slowRuntime.restartCount(), slowNormal ? "met" : "NOT met");
    goalsMet = goalsMet && slowNormal;
    std::printf("  fake processes: checks with more than 5 running: %d; after stop: %d\n", leakedChecks, leftAfterStop);
    std::printf("  our descriptors: %d before, %d after, %d at most\n", fdsBefore, fdsAfter, fdsMax);
    std::printf("  runtime log: %d lines, %d malformed, key present: %s\n", lineCount, malformed,
                keyInLog ? "yes" : "no");
    const bool ok = goalsMet && leakedChecks == 0 && leftAfterStop == 0 && fdsAfter <= fdsBefore + 2 && malformed == 0 &&
                    !keyInLog;
    std::printf("  result: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
