// Idle cost of the real controller over the fake tunnel-client and Serena:
// 1 and then 5 auto-started projects, window hidden, left alone at real
// speed. Prints, per run, the CPU time per minute of the whole process (ours,
// the peer commands it ran and the long-running Serena and tunnel
// processes), the resident memory and the peer commands started per minute.
//
//   build/bench/controller_idle_bench [seconds=120] [project counts=1,5]

#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <map>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace vendrel;

namespace {

bool pump(const std::function<bool()> &done, int timeoutMs) {
    // Sleeps in the event loop between events; the tick only wakes it to look
    // at the deadline. A plain processEvents loop would spin a whole core and
    // be measured as the controller's cost.
    QDeadlineTimer deadline(timeoutMs);
    QTimer tick;
    tick.start(50);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void runTask(QCoro::Task<void> &&task) {
    bool finished = false;
    fireAndForgetCall(
        [task = std::move(task), &finished]() mutable -> QCoro::Task<void> {
            co_await std::move(task);
            finished = true;
        },
        QStringLiteral("bench step"));
    pump([&] { return finished; }, 120000);
}

int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

double processorMs(const rusage &usage) {
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

// Our own CPU time and that of our children that have been waited for.
double ownAndReapedMs() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return processorMs(self) + processorMs(children);
}

// Live fake processes of this control folder and their CPU time so far (ms).
std::map<qint64, double> fakeProcessTimes(const QString &control) {
    const QByteArray marker = "VENDREL_FAKE_CONTROL=" + QFile::encodeName(control) + '\0';
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<qint64, double> times;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid()) {
            continue;
        }
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!environ.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        if (!('\0' + environ.readAll() + '\0').contains('\0' + marker)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        if (close < 0) {
            continue;
        }
        // Fields after the command: state is field 3; utime 14, stime 15.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 13 || fields.at(0) == "Z") {
            continue;
        }
        times[pid] = (fields.at(11).toDouble() + fields.at(12).toDouble()) * tick;
    }
    return times;
}

qint64 residentKb(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

int peerCalls(const QString &control) {
    QFile log(control + QStringLiteral("/calls.jsonl"));
    if (!log.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int calls = 0;
    for (const QByteArray &line : log.readAll().split('\n')) {
        calls += line.contains("\"kind\":\"call\"") ? 1 : 0;
    }
    return calls;
}

struct Figures {
    int projects = 0;
    bool allRunning = false;
    double cpuMsPerMinute = 0;
    double ownMsPerMinute = 0;
    double peerMsPerMinute = 0;
    double coreShare = 0; // percent of one core
    qint64 rssKb = 0;
    double commandsPerMinute = 0;
};

Figures measure(int projectCount, int seconds) {
    Figures figures;
    figures.projects = projectCount;
    QTemporaryDir data;
    QTemporaryDir control;
    qputenv("APPDATA", data.path().toUtf8());
    qputenv("HOME", data.path().toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    QDir().mkpath(control.path() + QStringLiteral("/profiles"));

    auto secrets = std::make_shared<MemorySecureStore>();
    QString credentialId;
    {
        CredentialService credentials(secrets, AppPaths::current());
        runTask([&]() -> QCoro::Task<void> {
            credentialId = (co_await credentials.save(QStringLiteral("OpenAI"), QStringLiteral("bench"),
                                                      QStringLiteral("sk-bench-0123456789abcdef")))
                               .id();
        }());
    }
    QList<ProjectProfile> projects;
    for (int i = 0; i < projectCount; ++i) {
        const QString name = QStringLiteral("idle-%1-%2").arg(::getpid()).arg(i);
        const QString folder = data.path() + QStringLiteral("/projects/") + name;
        QDir().mkpath(folder);
        const int adminPort = freePort();
        const int serenaPort = freePort();
        const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
        QFile profile(control.path() + QStringLiteral("/profiles/") + name + QStringLiteral(".yaml"));
        profile.open(QIODevice::WriteOnly);
        profile.write(QStringLiteral("name: %1\ntunnel_id: tun-%1\ncontrol_plane:\n  api_key: env:CONTROL_PLANE_API_KEY\n"
                                     "health:\n  listen_addr: \"127.0.0.1:%2\"\nmcp:\n  server_urls:\n"
                                     "    - name: serena\n      url: \"%3\"\n")
                          .arg(name)
                          .arg(adminPort)
                          .arg(url)
                          .toUtf8());
        profile.close();
        ProjectProfileData d;
        d.id = name;
        d.name = name;
        d.projectPath = folder;
        d.launchSerenaSeparately = true;
        d.serenaExecutable = fakes + QStringLiteral("/serena");
        d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                                .arg(serenaPort)
                                .arg(folder);
        d.serenaMcpUrl = url;
        d.tunnelExecutable = fakes + QStringLiteral("/tunnel-client");
        d.tunnelProfile = name;
        d.startupDelaySeconds = 0;
        d.autoStart = true;
        d.runtimeCredentialId = credentialId;
        projects.append(ProjectProfile(d));
    }
    {
        ProjectStore store(AppPaths::current());
        runTask(store.save(projects));
    }

    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    controller->setUiMode(false, false, false);
    runTask(controller->initialize());
    figures.allRunning = pump(
        [&] {
            for (const ProjectProfile &project : projects) {
                const ProjectRuntime runtime = controller->runtimeFor(project);
                if (runtime.serenaState() != ManagedProcessState::running ||
                    runtime.tunnelState() != ManagedProcessState::running) {
                    return false;
                }
            }
            return true;
        },
        90000);
    // Let the start-up tasks (the scan at about 4 s) finish first.
    pump([] { return false; }, 8000);

    const double ownBefore = ownAndReapedMs();
    const std::map<qint64, double> peersBefore = fakeProcessTimes(control.path());
    const int callsBefore = peerCalls(control.path());
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, seconds * 1000);
    const double minutes = static_cast<double>(wall.elapsed()) / 60000.0;
    const double own = ownAndReapedMs() - ownBefore;
    double peers = 0;
    for (const auto &[pid, time] : fakeProcessTimes(control.path())) {
        const auto before = peersBefore.find(pid);
        peers += time - (before == peersBefore.end() ? 0.0 : before->second);
    }
    figures.ownMsPerMinute = own / minutes;
    figures.peerMsPerMinute = peers / minutes;
    figures.cpuMsPerMinute = (own + peers) / minutes;
    figures.coreShare = (own + peers) / static_cast<double>(wall.elapsed()) * 100.0;
    figures.rssKb = residentKb("VmRSS:");
    figures.commandsPerMinute = (peerCalls(control.path()) - callsBefore) / minutes;

    runTask(controller->shutdown());
    controller.reset();
    for (const auto &[pid, time] : fakeProcessTimes(control.path())) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    pump([&] { return fakeProcessTimes(control.path()).empty(); }, 10000);
    return figures;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 120;
    QList<int> counts{1, 5};
    if (argc > 2) {
        counts.clear();
        for (const QString &part : QString::fromLocal8Bit(argv[2]).split(QLatin1Char(','))) {
            counts.append(part.toInt());
        }
    }
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    qputenv("PATH", (fakes + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    qunsetenv("CONTROL_PLANE_API_KEY");

    std::printf("controller idle, window hidden, %d s per run at real speed\n", seconds);
    std::printf("%8s %8s %14s %12s %12s %10s %10s %14s\n", "projects", "running", "cpu ms/min", "ours", "peers",
                "% core", "RSS MiB", "commands/min");
    QList<Figures> all;
    for (const int count : counts) {
        const Figures f = measure(count, seconds);
        all.append(f);
        std::printf("%8d %8s %14.1f %12.1f %12.1f %10.3f %10.1f %14.1f\n", f.projects, f.allRunning ? "yes" : "NO",
                    f.cpuMsPerMinute, f.ownMsPerMinute, f.peerMsPerMinute, f.coreShare, f.rssKb / 1024.0,
                    f.commandsPerMinute);
        std::fflush(stdout);
    }
    if (all.size() >= 2 && all.first().cpuMsPerMinute > 0) {
        std::printf("cost of %d projects / cost of %d: %.2fx (goal at most 2x; at most 0.25 %% of a core)\n",
                    all.last().projects, all.first().projects, all.last().cpuMsPerMinute / all.first().cpuMsPerMinute);
    }
    return 0;
}
