// What the program's own children print, as the services meet it, against
// stand-ins that misbehave: a tunnel-client whose `profiles list` prints one
// valid line without end (two discoveries at once), prints 200 MB of valid
// lines and exits 0, or prints one line a second for ever (past its 12 s
// time-out), or prints lines no real tunnel-client prints (a name of
// 7,000,000 characters, thousands of names of one 0.9 MB profile, one line
// repeated to just under its cap); a uv whose `--version` and `tool dir` print without end; and a
// tunnel that writes about half a gigabyte a minute to its standard error,
// its error file bounded at every 5 s tick as the monitors bound it. For
// each: the outcome, the time, the peak of memory above rest and the longest
// gap of the event loop, beside the same operation against stand-ins that
// behave, and the children of ours left once it is over. Goals: memory
// within 32 MiB of the run that behaves, no gap over 250 ms beyond it, no
// child left, the error file within its bound (4 MiB, plus what the writer
// writes between two ticks).
//
// Then Serena under the real supervisor, its output in the project's runtime
// log: Serena printing ~8 MiB/s of lines, one line that never ends, and
// short lines as fast as they are read, each for 40 s beside a Serena that
// behaves. The same goals, and the runtime log and the older log it moves on
// to each within their bound (10 MiB).

#include "core/storage/app_paths.h"
#include "platform/command_process_host.h"
#include "platform/memory_secure_store.h"
#include "services/processes/detached_process_launcher.h"
#include "services/processes/launched_error_files.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"
#include "services/supervision/runtime_log.h"
#include "services/tools/environment_setup_service.h"
#include "services/tools/serena_tool_manager.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "utils/async_tasks.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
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

// ---------------------------------------------------------------- Serena's output

struct SerenaFigures : Figures {
    qint64 largestLog = 0;   // the runtime log at its largest
    qint64 largestOlder = 0; // the older log it moved on to
    double processorMs = 0;  // our own processor time meanwhile
};


// One project started on the fake Serena and tunnel-client, left running
// for the time while Serena prints what its script says, then stopped.
SerenaFigures serenaRun(ProcessSupervisor &supervisor, const ProjectProfile &project, int seconds) {
    const QString log = ProjectStore(AppPaths::current()).getLogFile(project);
    const QString older = RuntimeLog::olderPath(log);
    QFile::remove(log);
    QFile::remove(older);
    SerenaFigures figures;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, [&] {
        figures.largestLog = std::max(figures.largestLog, QFileInfo(log).size());
        figures.largestOlder = std::max(figures.largestOlder, QFileInfo(older).size());
    });
    sample.start(50);
    const bench::OwnSample before = bench::OwnSample::take();
    static_cast<Figures &>(figures) = measure([&] {
        bench::runTask(supervisor.start(project));
        const QString started = supervisor.runtimeOf(project.id()).lastMessage();
        bench::pump([] { return false; }, seconds * 1000);
        bench::runTask(supervisor.stop(project));
        bench::pump([] { return test::childProcessIds().isEmpty(); }, 10000, 50);
        return started + QStringLiteral(" -> ") + supervisor.runtimeOf(project.id()).lastMessage();
    });
    sample.stop();
    figures.processorMs = (bench::OwnSample::take() - before).ownMs;
    return figures;
}

void printSerena(const char *row, const SerenaFigures &bad, const SerenaFigures &good) {
    print(row, bad, good);
    const qint64 bound = RuntimeLog::rotateAtBytes;
    std::printf("  our processor time %.0f ms (behaving: %.0f ms)\n", bad.processorMs, good.processorMs);
    std::printf("  runtime log at most %.2f MiB, the older log at most %.2f MiB (behaving: %.2f MiB); goal (each "
                "within %lld MiB): %s\n",
                bad.largestLog / 1048576.0, bad.largestOlder / 1048576.0, good.largestLog / 1048576.0,
                static_cast<long long>(bound / 1048576),
                bad.largestLog <= bound && bad.largestOlder <= bound ? "met" : "MISSED");
    std::fflush(stdout);
}

// Serena flooding its output (~8 MiB/s), printing one line without end,
// and printing short lines as fast as they are read, each beside a Serena
// that behaves, under the real supervisor.
void serenaOutputRows(int seconds) {
    QTemporaryDir data;
    QTemporaryDir control;
    bench::useFakePeers(data.path(), control.path());
    qputenv("SERENA_HOME", data.filePath(QStringLiteral("serena-home")).toUtf8());
    QDir().mkpath(data.filePath(QStringLiteral("serena-home")));
    writeFile(data.filePath(QStringLiteral("serena-home/serena_config.yml")),
              "web_dashboard: false\nweb_dashboard_open_on_launch: false\n");
    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current());
    const QString credentialId = bench::saveBenchKey(credentials);
    OwnershipGuardService guard;
    ProjectStore store(AppPaths::current());
    const ProjectProfile project = bench::makeFakeProjects(1, data.path(), control.path(), credentialId, false).first();
    ProcessSupervisor supervisor(credentials, guard, store);
    const QString script = control.filePath(QStringLiteral("serena/start-mcp-server.json"));

    serenaRun(supervisor, project, 3); // warm-up
    const SerenaFigures behaves = serenaRun(supervisor, project, seconds);

    QByteArray flood; // 64 KB of 1 KB lines every 8 ms
    for (int i = 0; i < 64; ++i) {
        flood += QByteArray(999, 'a') + "\\n";
    }
    writeFile(script, "{\"repeatStdout\": \"" + flood + "\", \"repeatIntervalMs\": 8}");
    printSerena(qPrintable(QStringLiteral("Serena printing ~8 MiB/s of lines for %1 s").arg(seconds)),
                serenaRun(supervisor, project, seconds), behaves);

    writeFile(script, "{\"repeatStdout\": \"" + QByteArray(65536, 'x') + "\"}");
    printSerena(qPrintable(QStringLiteral("Serena printing one line that never ends for %1 s").arg(seconds)),
                serenaRun(supervisor, project, seconds), behaves);

    writeFile(script, "{\"repeatStdout\": \"" + QByteArray("y\\n").repeated(4096) + "\"}");
    printSerena(qPrintable(QStringLiteral("Serena printing short lines as fast as they are read for %1 s").arg(seconds)),
                serenaRun(supervisor, project, seconds), behaves);
    QFile::remove(script);
    bench::runTask(supervisor.dispose());
}

// Listings that no real tunnel-client prints, each under the listing's
// 8 MiB cap: a name of 7,000,000 characters; 300, 1,000 and 3,000 names of
// one valid profile of 0.9 MB; one valid line repeated to just under the
// cap. One discovery each, through an observer of its own, beside the same
// discovery of one valid line.
void hostileListingRows(const TunnelObserverOptions &options, const QString &listing, const QString &profile,
                        bool onlyRepeated) {
    const auto oneDiscovery = [&] {
        TunnelObserverService observer(options);
        std::vector<QCoro::Task<QString>> tasks;
        tasks.push_back(discovery(observer));
        return runAll(std::move(tasks));
    };
    const auto script = [&](const QByteArray &stdoutText) {
        writeFile(listing, "{\"stdout\": \"" + stdoutText + "\"}");
    };
    script("alpha\\t" + profile.toUtf8() + "\\n");
    oneDiscovery(); // warm-up
    const Figures behaves = measure(oneDiscovery);

    const QByteArray line = "alpha\t" + profile.toUtf8() + "\n";
    const auto repeatedRow = [&] {
        writeFile(listing, "{\"repeatStdout\": \"alpha\\t" + profile.toUtf8() + "\\n\", \"repeatBytes\": " +
                               QByteArray::number(TunnelObserverService::kListingOutputLimit - 2 * line.size()) + "}");
        print("profiles list of one valid line repeated to just under 8 MiB", measure(oneDiscovery), behaves);
    };
    if (onlyRepeated) {
        // Alone, so that no row before it has grown the heap it is measured by.
        repeatedRow();
        QFile::remove(listing);
        return;
    }

    script(QByteArray(7000000, 'n') + "\\t" + profile.toUtf8() + "\\n");
    print("profiles list of one line whose name is 7,000,000 characters", measure(oneDiscovery), behaves);

    // A valid profile padded with comments to 0.9 MB.
    const QString large = QFileInfo(profile).absolutePath() + QStringLiteral("/large.yaml");
    QByteArray text = "tunnel_id: tun-large\nhealth:\n  listen_addr: \"127.0.0.1:" + QByteArray::number(freePort()) +
                      "\"\n";
    while (text.size() < 900 * 1000) {
        text += "# a comment that pads the profile to the size of a very large one\n";
    }
    writeFile(large, text);
    for (const int count : {300, 1000, 3000}) {
        QByteArray lines;
        for (int i = 0; i < count; ++i) {
            lines += "shared-" + QByteArray::number(i) + "\\t" + large.toUtf8() + "\\n";
        }
        script(lines);
        const QByteArray row = "profiles list of " + QByteArray::number(count) + " names on one 0.9 MB profile file";
        print(row.constData(), measure(oneDiscovery), behaves);
    }
    QFile::remove(large);

    repeatedRow();
    QFile::remove(listing);
}

// ---- a tunnel-client that is a wrapper whose own child does the listing

// The live processes of a fakes' control folder (their environment names
// it; a zombie has ended): what the discoveries left running.
int liveProcessesOf(const QString &control) {
    int live = 0;
    for (const qint64 pid : test::otherProcessIds()) {
        const std::optional<test::ProcessStat> stat = test::processStat(pid);
        if (stat && !stat->ended() && test::namesFakeControl(pid, control)) {
            ++live;
        }
    }
    return live;
}

struct WrapperRun {
    Figures figures; // the sum of the times, the worst of the rest
    QList<int> leftAfterEach;
};

// Discoveries one after another through the wrapper, each measured on its
// own, counting after each (and outside its figures) what is left running
// of the control folder.
WrapperRun discoveriesThroughWrapper(const QString &wrapper, const QString &control, int count) {
    TunnelObserverOptions options;
    options.resolveTunnelClient = [wrapper]() -> QCoro::Task<std::optional<QString>> { co_return wrapper; };
    TunnelObserverService observer(options);
    WrapperRun run;
    for (int i = 0; i < count; ++i) {
        const Figures one = measure([&] {
            std::vector<QCoro::Task<QString>> tasks;
            tasks.push_back(discovery(observer));
            return runAll(std::move(tasks));
        });
        run.figures.outcome = one.outcome;
        run.figures.milliseconds += one.milliseconds;
        run.figures.longestGapMs = std::max(run.figures.longestGapMs, one.longestGapMs);
        run.figures.peakAboveRestMiB = std::max(run.figures.peakAboveRestMiB, one.peakAboveRestMiB);
        run.figures.childrenLeft = std::max(run.figures.childrenLeft, one.childrenLeft);
        run.leftAfterEach.append(liveProcessesOf(control));
    }
    return run;
}

QByteArray countsText(const QList<int> &counts) {
    QByteArray text;
    for (const int count : counts) {
        text += (text.isEmpty() ? "" : " ") + QByteArray::number(count);
    }
    return text;
}

// tunnel-client is a shell script that runs the real program as its child:
// that child hangs in `profiles list`, so each discovery passes its 12 s
// time-out; beside the same wrapper whose child answers. Goal: nothing left
// running after any time-out, memory and gaps as with the one that answers.
void wrapperWithHungChildRow(int discoveries) {
    QTemporaryDir control;
    QTemporaryDir folder;
    const QByteArray previous = qgetenv("VENDREL_FAKE_CONTROL");
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    const QString wrapper = folder.filePath(QStringLiteral("tunnel-client"));
    writeFile(wrapper, "#!/bin/sh\n\"" + QFile::encodeName(fake(QStringLiteral("tunnel-client"))) + "\" \"$@\"\n");
    QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(control.filePath(QStringLiteral("profiles/alpha.yaml")),
              QStringLiteral("tunnel_id: tun-1\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\n").arg(freePort()).toUtf8());

    discoveriesThroughWrapper(wrapper, control.path(), 1); // warm-up
    const WrapperRun answers = discoveriesThroughWrapper(wrapper, control.path(), discoveries);
    writeFile(control.filePath(QStringLiteral("tunnel-client/profiles-list.json")), "{\"hang\": true}");
    const WrapperRun hangs = discoveriesThroughWrapper(wrapper, control.path(), discoveries);
    const bool noneLeft = std::all_of(hangs.leftAfterEach.cbegin(), hangs.leftAfterEach.cend(),
                                      [](int left) { return left == 0; });
    std::printf("tunnel-client wrapper whose child lists and hangs, %d discoveries one after another (12 s time-out "
                "each)\n  outcome: %s\n",
                discoveries, hangs.figures.outcome.toUtf8().constData());
    std::printf("  %.0f ms, peak +%lld MiB (child that answers: +%lld MiB, %.0f ms), longest gap %lld ms (answers: "
                "%lld ms), children of ours left %d\n",
                hangs.figures.milliseconds, static_cast<long long>(hangs.figures.peakAboveRestMiB),
                static_cast<long long>(answers.figures.peakAboveRestMiB), answers.figures.milliseconds,
                static_cast<long long>(hangs.figures.longestGapMs),
                static_cast<long long>(answers.figures.longestGapMs), hangs.figures.childrenLeft);
    std::printf("  processes left running after each discovery: %s (child that answers: %s)\n",
                countsText(hangs.leftAfterEach).constData(), countsText(answers.leftAfterEach).constData());
    std::printf("  goals: memory %s, gap %s, left after each time-out %s\n",
                hangs.figures.peakAboveRestMiB - answers.figures.peakAboveRestMiB <= 32 ? "met" : "MISSED",
                hangs.figures.longestGapMs - answers.figures.longestGapMs <= 250 ? "met" : "MISSED",
                noneLeft && hangs.figures.childrenLeft == 0 ? "met" : "MISSED");
    std::fflush(stdout);

    // Whatever a run without the mend left behind, verified as of this folder.
    for (const qint64 pid : test::otherProcessIds()) {
        bench::signalFake(control.path(), pid, SIGKILL);
    }
    qputenv("VENDREL_FAKE_CONTROL", previous);
}

} // namespace

int main(int argc, char **argv) {
    // Its commands run watched, as the application's do.
    vendrel::CommandProcessHost::watchIfAsked(argc, argv);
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
    // `outside_commands_bench hostile-listings` runs those rows alone;
    // `outside_commands_bench repeated-listing` the repeated line alone.
    if (argc > 1 && (QByteArray(argv[1]) == "hostile-listings" || QByteArray(argv[1]) == "repeated-listing")) {
        hostileListingRows(options, listing, profile, QByteArray(argv[1]) == "repeated-listing");
        return 0;
    }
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
    hostileListingRows(options, listing, profile, false);

    wrapperWithHungChildRow(5);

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

    serenaOutputRows(40);
    return 0;
}
