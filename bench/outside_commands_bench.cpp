// What the program's own children print, as the services meet it, against
// stand-ins that misbehave: a tunnel-client whose `profiles list` prints one
// valid line without end (two discoveries at once), prints 200 MB of valid
// lines and exits 0, or prints one line a second for ever (past its 12 s
// time-out); a uv whose `--version` and `tool dir` print without end; and a
// tunnel that writes about half a gigabyte a minute to its standard error,
// its error file bounded at every 5 s tick as the monitors bound it. For
// each: the outcome, the time, the peak of memory above rest and the longest
// gap of the event loop, beside the same operation against stand-ins that
// behave, and the children of ours left once it is over. Goals: memory
// within 32 MiB of the run that behaves, no gap over 250 ms beyond it, no
// child left, the error file within its bound (4 MiB, plus what the writer
// writes between two ticks).

#include "core/storage/app_paths.h"
#include "services/processes/detached_process_launcher.h"
#include "services/processes/launched_error_files.h"
#include "services/tools/environment_setup_service.h"
#include "services/tools/serena_tool_manager.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "utils/async_tasks.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

QString fake(const QString &role) { return QStringLiteral(VENDREL_FAKES_DIR "/") + role; }

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

struct Figures : bench::RunFigures {
    int childrenLeft = 0;
};

Figures measure(const std::function<QString()> &work) {
    Figures figures;
    static_cast<bench::RunFigures &>(figures) = bench::measureRun(work);
    // Children of this process, zombies among them.
    figures.childrenLeft = static_cast<int>(test::childProcessIds().size());
    return figures;
}

// Runs the tasks side by side to their end with the event loop free; gives
// the first one's outcome.
QString runAll(std::vector<QCoro::Task<QString>> tasks) {
    auto outcomes = std::make_shared<std::vector<QString>>();
    auto done = std::make_shared<bool>(false);
    fireAndForgetCall(
        [tasks = std::move(tasks), outcomes, done]() mutable -> QCoro::Task<void> {
            *outcomes = co_await awaitAll(std::move(tasks));
            *done = true;
        },
        QStringLiteral("bench row"));
    bench::pump([&] { return *done; }, 240000);
    return outcomes->empty() ? QStringLiteral("(unfinished)") : outcomes->front();
}

QCoro::Task<QString> discovery(TunnelObserverService &observer) {
    const TunnelObserverResult result = co_await observer.discover();
    co_return result.error().value_or(QString::number(result.profiles().size()) + QStringLiteral(" profile(s)"));
}

QCoro::Task<QString> uvVersion(const EnvironmentSetupService &service, QString uv) {
    const ToolStatus status = co_await service._probe(QStringLiteral("uv"), uv);
    co_return status.installed() ? status.version() : status.message();
}

QCoro::Task<QString> uvToolDir(const EnvironmentSetupService &service, QString uv) {
    SerenaToolManager tools = service.serenaTools();
    const std::optional<QString> folder = co_await tools._uvSerenaToolDirectory(uv);
    co_return folder.value_or(QStringLiteral("(no tool folder)"));
}

void print(const char *row, const Figures &bad, const Figures &good) {
    std::printf("%s\n  outcome: %s\n", row, bad.outcome.toUtf8().constData());
    std::printf("  %.0f ms, peak +%lld MiB (behaving: +%lld MiB, %.0f ms), longest gap %lld ms (behaving: %lld ms), "
                "children left %d\n",
                bad.milliseconds, static_cast<long long>(bad.peakAboveRestMiB),
                static_cast<long long>(good.peakAboveRestMiB), good.milliseconds,
                static_cast<long long>(bad.longestGapMs), static_cast<long long>(good.longestGapMs), bad.childrenLeft);
    std::printf("  goals: memory %s, gap %s, children %s\n",
                bad.peakAboveRestMiB - good.peakAboveRestMiB <= 32 ? "met" : "MISSED",
                bad.longestGapMs - good.longestGapMs <= 250 ? "met" : "MISSED", bad.childrenLeft == 0 ? "met" : "MISSED");
    std::fflush(stdout);
}

int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir data;
    QTemporaryDir control;
    qputenv("APPDATA", data.path().toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    const QString profile = control.filePath(QStringLiteral("profiles/alpha.yaml"));
    writeFile(profile, QStringLiteral("tunnel_id: tun-1\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n")
                           .arg(freePort())
                           .toUtf8());
    const QByteArray line = QStringLiteral("alpha\t%1\n").arg(profile).toUtf8();
    const QString listing = control.filePath(QStringLiteral("tunnel-client/profiles-list.json"));
    const auto listingScript = [&](const QByteArray &extra) {
        writeFile(listing, "{\"repeatStdout\": \"alpha\\t" + profile.toUtf8() + "\\n\"" + extra + "}");
    };

    TunnelObserverOptions options;
    options.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> {
        co_return fake(QStringLiteral("tunnel-client"));
    };
    TunnelObserverService observer(options);
    const auto twoDiscoveries = [&] {
        std::vector<QCoro::Task<QString>> tasks;
        tasks.push_back(discovery(observer));
        tasks.push_back(discovery(observer));
        return runAll(std::move(tasks));
    };

    // The same discoveries against a listing that behaves: one line.
    writeFile(listing, "{\"stdout\": \"alpha\\t" + profile.toUtf8() + "\\n\"}");
    twoDiscoveries(); // warm-up
    const Figures listingBehaves = measure(twoDiscoveries);

    listingScript({});
    print("profiles list without end (two discoveries at once)", measure(twoDiscoveries), listingBehaves);

    listingScript(", \"repeatBytes\": 200000000");
    print("profiles list of 200 MB of valid lines, then exit 0", measure(twoDiscoveries), listingBehaves);

    listingScript(", \"repeatIntervalMs\": 1000");
    print("profiles list of one line a second for ever (12 s time-out)", measure(twoDiscoveries), listingBehaves);
    QFile::remove(listing);

    // The questions below use no credential.
    EnvironmentSetupService setup(nullptr, AppPaths::current());
    const QString uv = fake(QStringLiteral("uv"));
    const auto uvQuestions = [&] {
        std::vector<QCoro::Task<QString>> tasks;
        tasks.push_back(uvVersion(setup, uv));
        tasks.push_back(uvToolDir(setup, uv));
        return runAll(std::move(tasks));
    };
    uvQuestions(); // warm-up
    const Figures uvBehaves = measure(uvQuestions);
    const QByteArray endless = "{\"repeatStdout\": \"uv 0.9.5 (a1b2c3 2025-10-01)\\n\"}";
    writeFile(control.filePath(QStringLiteral("uv/version.json")), endless);
    writeFile(control.filePath(QStringLiteral("uv/tool-dir.json")), endless);
    print("uv --version and uv tool dir without end", measure(uvQuestions), uvBehaves);

    // A tunnel writing about 0.5 GB a minute to its standard error: 64 KiB
    // every 8 ms.
    writeFile(control.filePath(QStringLiteral("profiles/flood.yaml")),
              QStringLiteral("tunnel_id: tun-2\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n").arg(freePort()).toUtf8());
    const QByteArray chunk = QByteArray("level=warn msg=\\\"upstream slow\\\" attempt=7\\n").repeated(1500);
    writeFile(control.filePath(QStringLiteral("tunnel-client/run.json")),
              "{\"repeatStderr\": \"" + chunk + "\", \"repeatIntervalMs\": 8}");
    const QString errorFile = TunnelClientCommands::errorLogPath(QStringLiteral("flood"));
    const qint64 pid = bench::run(DetachedProcessLauncher::start(
        fake(QStringLiteral("tunnel-client")), {QStringLiteral("run"), QStringLiteral("--profile"), QStringLiteral("flood")},
        {}, {}, errorFile));
    qint64 largest = 0;
    qint64 afterTick = 0;
    qint64 largestAfterTick = 0;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] { largest = std::max(largest, QFileInfo(errorFile).size()); });
    sample.start(20);
    QTimer tick;
    const LaunchedErrorFiles::Share errorFiles = LaunchedErrorFiles::instance().share();
    QObject::connect(&tick, &QTimer::timeout, [&] {
        largest = std::max(largest, QFileInfo(errorFile).size());
        LaunchedErrorFiles::instance().tick(errorFiles);
        afterTick = QFileInfo(errorFile).size();
        largestAfterTick = std::max(largestAfterTick, afterTick);
    });
    tick.start(5000);
    const qint64 startKb = bench::statusKb("VmRSS:");
    bench::pump([] { return false; }, 70000);
    tick.stop();
    sample.stop();
    const bool running = !DetachedProcessLauncher::endOf(pid).has_value();
    if (running) {
        ::kill(static_cast<pid_t>(pid), SIGKILL); // our own child, not reaped yet
    }
    bench::pump([&] { return DetachedProcessLauncher::endOf(pid).has_value(); }, 5000);
    const qint64 bound = DetachedProcessLauncher::kErrorFileLimit + 5 * 8400 * 1024;
    std::printf("tunnel error file at ~0.5 GB a minute for 70 s, bounded at every 5 s tick\n"
                "  writer ran throughout: %s; largest seen %.1f MiB, largest after a tick %.2f MiB, last after a "
                "tick %.2f MiB; our memory %+lld KiB\n  goal (4 MiB + 5 s of writing = %.0f MiB): %s\n",
                running ? "yes" : "NO", largest / 1048576.0, largestAfterTick / 1048576.0, afterTick / 1048576.0,
                static_cast<long long>(bench::statusKb("VmRSS:") - startKb), bound / 1048576.0,
                largest <= bound && largestAfterTick <= DetachedProcessLauncher::kErrorFileKept + 256 * 1024 ? "met" : "MISSED");
    return 0;
}
