// Idle cost of the real controller over the fake tunnel-client and Serena:
// 1 and then 5 auto-started projects, window hidden, left alone at real
// speed. Prints, per run, the program's own processor time per minute (its
// threads), and apart from it the fakes' (the commands it ran, which are
// the fakes' short runs, and the long-running fake Serena and tunnel
// processes, whose cost is not the real programs'), the resident memory,
// the commands started per minute and the threads this program created;
// then, per run, what the fakes were asked per minute (commands and HTTP
// requests by path). The goals are judged on the program's own time. The
// fake tunnel-client keeps admin connections open as the real one does.
//
//   build/bench/controller_idle_bench [seconds=120] [project counts=1,5]

#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <map>

using namespace vendrel;
using namespace vendrel::bench;

namespace {

struct Figures {
    int projects = 0;
    bool allRunning = false;
    double ownMsPerMinute = 0;     // the program's threads
    double reapedMsPerMinute = 0;  // the commands it ran (the fakes' short runs)
    double peerMsPerMinute = 0;    // the long-running fakes
    double ownCoreShare = 0;       // percent of one core, the program's own
    qint64 rssKb = 0;
    double commandsPerMinute = 0;
    double threadsPerMinute = 0;
    double wakeUpsPerSecond = 0;
    std::map<QString, int> commands;
    std::map<QString, int> requests;
    double minutes = 0;
};

Figures measure(int projectCount, int seconds) {
    Figures figures;
    figures.projects = projectCount;
    QTemporaryDir data;
    QTemporaryDir control;
    qputenv("APPDATA", data.path().toUtf8());
    qputenv("HOME", data.path().toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    serveAdminEndpointsWithKeepAlive(control.path());

    auto secrets = std::make_shared<MemorySecureStore>();
    const QList<ProjectProfile> projects = storeFakeProjects(secrets, projectCount, data.path(), control.path());

    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    controller->setUiMode(false, false, false);
    runTask(controller->initialize());
    figures.allRunning = waitUntilAllRunning(projects, [&](const ProjectProfile &project) { return controller->runtimeFor(project); });
    // Let the start-up tasks (the scan at about 4 s) finish first.
    pump([] { return false; }, 8000);

    const std::map<qint64, double> peersBefore = fakeProcessTimes(control.path());
    const int callsBefore = fakeLogSize(control.path(), QStringLiteral("calls.jsonl"));
    const int requestsBefore = fakeLogSize(control.path(), QStringLiteral("requests.jsonl"));
    const OwnSample ownBefore = OwnSample::take();
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, seconds * 1000);
    const OwnSample own = OwnSample::take() - ownBefore;
    const qint64 elapsed = wall.elapsed();
    const double peers = fakeProcessMsBetween(peersBefore, fakeProcessTimes(control.path()));
    const double minutes = static_cast<double>(elapsed) / 60000.0;
    figures.minutes = minutes;
    figures.ownMsPerMinute = own.ownMs / minutes;
    figures.reapedMsPerMinute = own.reapedMs / minutes;
    figures.peerMsPerMinute = peers / minutes;
    figures.ownCoreShare = own.ownMs / static_cast<double>(elapsed) * 100.0;
    figures.rssKb = residentKb();
    figures.commands = fakeCommandCounts(control.path(), callsBefore);
    figures.requests = fakeRequestCounts(control.path(), requestsBefore);
    int commands = 0;
    for (const auto &[name, count] : figures.commands) {
        commands += count;
    }
    figures.commandsPerMinute = commands / minutes;
    figures.threadsPerMinute = own.threads / minutes;
    figures.wakeUpsPerSecond = own.wakeUps / (static_cast<double>(elapsed) / 1000.0);

    runTask(controller->shutdown());
    controller.reset();
    killFakeProcesses(control.path());
    pump([&] { return fakeProcessTimes(control.path()).empty(); }, 10000, 20);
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
    std::printf("%8s %8s %10s %8s %12s %12s %8s %12s %10s %10s\n", "projects", "running", "own ms/min", "% core",
                "fakes: cmds", "long-running", "RSS MiB", "commands/min", "threads/min", "wakeups/s");
    QList<Figures> all;
    for (const int count : counts) {
        const Figures f = measure(count, seconds);
        all.append(f);
        std::printf("%8d %8s %10.1f %8.3f %12.1f %12.1f %8.1f %12.1f %10.1f %10.1f\n", f.projects,
                    f.allRunning ? "yes" : "NO", f.ownMsPerMinute, f.ownCoreShare, f.reapedMsPerMinute,
                    f.peerMsPerMinute, f.rssKb / 1024.0, f.commandsPerMinute, f.threadsPerMinute, f.wakeUpsPerSecond);
        std::fflush(stdout);
    }
    std::printf("(own: the program's threads; fakes: the commands it ran, the fakes' short runs, and the long-running\n"
                " fake Serena and tunnel processes, in ms/min; threads are those this program created, wake-ups its\n"
                " voluntary context switches)\n");
    for (const Figures &f : all) {
        std::printf("%d project(s), asked of the fakes per minute:\n", f.projects);
        for (const auto &[name, count] : f.commands) {
            std::printf("  command %-40s %8.1f\n", qPrintable(name), count / f.minutes);
        }
        for (const auto &[name, count] : f.requests) {
            std::printf("  request %-40s %8.1f\n", qPrintable(name), count / f.minutes);
        }
    }
    if (all.size() >= 2 && all.first().ownMsPerMinute > 0) {
        const Figures &first = all.first();
        const Figures &last = all.last();
        const double scale = last.ownMsPerMinute / first.ownMsPerMinute;
        std::printf("the program's own time, %d projects / %d: %.2fx (goal at most 2x) %s; %d projects: %.3f %% of a "
                    "core (goal at most 0.25 %%) %s; growth %+.1f ms/min per added project\n",
                    last.projects, first.projects, scale, scale <= 2.0 ? "met" : "MISSED", last.projects,
                    last.ownCoreShare, last.ownCoreShare <= 0.25 ? "met" : "MISSED",
                    (last.ownMsPerMinute - first.ownMsPerMinute) / std::max(1, last.projects - first.projects));
        std::printf("apart from it, the fakes, %d projects: commands %.1f ms/min, long-running %.1f ms/min (%d: %.1f "
                    "and %.1f)\n",
                    last.projects, last.reapedMsPerMinute, last.peerMsPerMinute, first.projects,
                    first.reapedMsPerMinute, first.peerMsPerMinute);
    }
    return 0;
}
