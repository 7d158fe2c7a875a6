// A stop that comes right after a restart has launched the new tunnel, for
// a tunnel program that is not tunnel-client (such a tunnel is ended only
// by the pid of our own launch). On the real clock, with the real launcher
// and process discovery: each cycle starts the project, restarts it, and
// stops it as soon as the runtime log names the new tunnel's launch (the
// restart is then in its first look at it, half a second long). Prints how
// many of the new tunnels were left running by the stops.
//
// Goal: 0 tunnels left behind.
//
//   build/bench/stop_during_restart_bench [cycles=100]

#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"

#include "bench_support.h"
#include "fake_projects.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

#include <signal.h>

using namespace vendrel;
using vendrel::bench::pump;
using vendrel::bench::runTask;

namespace {

// The pids of the tunnels launched so far, from the runtime log.
QList<qint64> launchedPids(const QString &logFile) {
    QFile file(logFile);
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly)) {
        return pids;
    }
    static const QRegularExpression launch(QStringLiteral("\\[TUNNEL\\] \\[hidden detached\\] > .* · PID (\\d+)"));
    const QString text = QString::fromUtf8(file.readAll());
    for (auto it = launch.globalMatch(text); it.hasNext();) {
        pids.append(it.next().captured(1).toLongLong());
    }
    return pids;
}

// Whether the process runs (a zombie has ended).
bool runs(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString text = QString::fromLatin1(stat.readAll());
    return !text.section(QStringLiteral(") "), 1).startsWith(QLatin1Char('Z'));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int cycles = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 100;

    QTemporaryDir data;
    QTemporaryDir control;
    bench::useFakePeers(data.path(), control.path());
    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current());
    OwnershipGuardService guard;
    ProjectStore store(AppPaths::current());
    auto supervisor = std::make_unique<ProcessSupervisor>(credentials, guard, store);

    ProjectProfileData d;
    d.id = QStringLiteral("restart-stop");
    d.name = QStringLiteral("Restart then stop");
    d.projectPath = data.filePath(QStringLiteral("project"));
    d.launchSerenaSeparately = false;
    d.tunnelExecutable = QStringLiteral("/bin/sleep");
    d.tunnelArguments = QStringLiteral("600");
    d.tunnelProfile = QStringLiteral("restart-stop");
    d.startupDelaySeconds = 0;
    d.autoRestart = false;
    const ProjectProfile project(d);
    const QString logFile = store.getLogFile(project);

    int missed = 0; // cycles whose stop did not come within the window
    int left = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        runTask(supervisor->start(project));
        const qsizetype before = launchedPids(logFile).size();
        auto restarted = std::make_shared<bool>(false);
        auto restarting = [](ProcessSupervisor &s, ProjectProfile p, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            co_await s.restart(p);
            *done = true;
        }(*supervisor, project, restarted);
        pump([&] { return launchedPids(logFile).size() > before || *restarted; }, 10000, 2);
        const QList<qint64> pids = launchedPids(logFile);
        if (*restarted || pids.size() <= before) {
            ++missed;
        }
        runTask(supervisor->stop(project));
        pump([&] { return *restarted; }, 10000, 10);
        if (pids.size() > before) {
            const qint64 fresh = pids.last();
            pump([&] { return !runs(fresh); }, 2000, 20);
            if (runs(fresh)) {
                ++left;
            }
        }
    }
    // Nothing of the bench outlives it.
    for (const qint64 pid : launchedPids(logFile)) {
        bench::signalFake(control.path(), pid, SIGKILL);
    }
    std::printf("stop right after a restart's launch (tunnel program /bin/sleep): %d cycles, %d outside the "
                "window, %d new tunnel(s) left running\n",
                cycles, missed, left);
    return left == 0 ? 0 : 1;
}
