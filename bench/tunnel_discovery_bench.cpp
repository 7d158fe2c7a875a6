// Discovery of tunnel profiles: 1 profile against 1 running fake tunnel, then
// 50 against 50. The probes of one discovery run side by side, so 50 should
// cost little more than one; for contrast, the same 50 probes are also run
// one after another. Prints medians over several rounds, and where the time
// of one discovery goes (the listing command and the probes).

#include "core/process_runner.h"
#include "bench_support.h"
#include "platform/command_process_host.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "utils/async_tasks.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>

using namespace vendrel;
using vendrel::bench::run;

namespace {

// VENDREL_FAKES_DIR must be a string literal, since it is joined with "/" at compile time.
QString fake(const QString &role) { return QStringLiteral(VENDREL_FAKES_DIR "/") + role; }

// Port 0 lets the system pick an unused port. The server closes when the function returns, which
// leaves the number free for the fake tunnel to listen on.
int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Tries up to 100 times with a new socket each time. A refused connection fails at once, so the 50
// ms sleep sets the pace and the whole wait is then about 5 s; false means that nothing ever
// accepted.
bool listening(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
        if (socket.waitForConnected(100)) {
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}


// Times each call of work in ms and sorts the times. rounds must be at least 1, or the index would
// read an empty vector; an even count gives the upper of the two middle values.
double median(const std::function<void()> &work, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// All values are in milliseconds. probeCpu is a mean per round, while the others are medians.
struct Figures {
    double discover = 0;
    double listing = 0;
    double probesTogether = 0;
    double probesInTurn = 0;
    double probeCpu = 0;
};

Figures measure(int count, int rounds) {
    QTemporaryDir control;
    // Set before any fake starts, because child processes inherit the environment as it is at
    // their start.
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    QDir().mkpath(control.filePath(QStringLiteral("profiles")));
    // Like the real tunnel-client, the fakes keep connections for reuse.
    QDir().mkpath(control.filePath(QStringLiteral("tunnel-client")));
    QFile script(control.filePath(QStringLiteral("tunnel-client/run.json")));
    script.open(QIODevice::WriteOnly);
    script.write("{\"keepAlive\": true}");
    script.close();

    // Held by pointer because a QProcess can be neither copied nor moved, and the vector moves its
    // elements as it grows.
    std::vector<std::unique_ptr<QProcess>> tunnels;
    for (int i = 0; i < count; ++i) {
        const int port = freePort();
        // Padded to two digits, so 7 gives profile-07 and the names sort in number order up to 99.
        const QString name = QStringLiteral("profile-%1").arg(i, 2, 10, QLatin1Char('0'));
        QFile file(control.filePath(QStringLiteral("profiles/") + name + QStringLiteral(".yaml")));
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("tunnel_id: tun-%1\nhealth:\n  listen_addr: \"127.0.0.1:%2\"\n").arg(i).arg(port).toUtf8());
        file.close();
        auto process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(fake(QStringLiteral("tunnel-client")), {QStringLiteral("run"), QStringLiteral("--profile"), name});
        // Waiting here also keeps the ports distinct: this fake holds its port before the next
        // freePort() call asks for one. A fake that does not answer is reported, and the
        // measurement goes on without it.
        if (!listening(port)) {
            std::fprintf(stderr, "fake tunnel %d did not start\n", i);
        }
        tunnels.push_back(std::move(process));
    }

    TunnelObserverOptions options;
    options.resolveTunnelClient = []() -> QCoro::Task<std::optional<QString>> { co_return fake(QStringLiteral("tunnel-client")); };
    TunnelObserverService observer(options);
    // The profiles found here are also the ones that both probe measurements below go through.
    const TunnelObserverResult warm = run(observer.discover());  // warm-up: connections and caches
    int ready = 0;
    for (const TunnelProfile &profile : warm.profiles()) {
        ready += profile.state() == TunnelProfileState::ready ? 1 : 0;
    }
    if (ready != count) {
        std::fprintf(stderr, "only %d of %d profiles are ready\n", ready, count);
    }

    Figures figures;
    figures.discover = median([&] { run(observer.discover()); }, rounds);
    // The listing command alone, run directly, to show how much of a discovery it takes up.
    figures.listing = median(
        [&] {
            const QStringList arguments = {QStringLiteral("profiles"), QStringLiteral("list")};
            run(runToCompletion(fake(QStringLiteral("tunnel-client")), arguments, std::chrono::milliseconds(12000)));
        },
        rounds);
    const std::clock_t cpuStart = std::clock();
    figures.probesTogether = median(
        [&] {
            // A QCoro task starts when it is called, so this loop has every probe under way before
            // awaitAll waits for them together.
            std::vector<QCoro::Task<TunnelProfile>> probes;
            for (const TunnelProfile &profile : warm.profiles()) {
                probes.push_back(observer.probeDisplayHealth(profile));
            }
            run(awaitAll(std::move(probes)));
        },
        rounds);
    // std::clock counts the processor time of this process, not of the fakes. With 1,000,000 ticks
    // per second, 210,000 ticks over 21 rounds give 10 ms.
    figures.probeCpu = (std::clock() - cpuStart) * 1000.0 / CLOCKS_PER_SEC / rounds;
    figures.probesInTurn = median(
        [&] {
            for (const TunnelProfile &profile : warm.profiles()) {
                // run() returns only when its probe is done, so no two probes overlap here.
                run(observer.probeDisplayHealth(profile));
            }
        },
        rounds);

    // The fakes are stopped before control goes out of scope and removes the folder they were
    // started on.
    for (auto &process : tunnels) {
        process->kill();
        process->waitForFinished();
    }
    return figures;
}

void print(int count, const Figures &figures) {
    std::printf("%2d profile(s): discover %6.1f ms | listing %5.1f ms | probes together %5.1f ms (cpu %5.1f ms) | "
                "probes one after another %6.1f ms\n",
                count, figures.discover, figures.listing, figures.probesTogether, figures.probeCpu, figures.probesInTurn);
}

// The processor time of our children so far, in milliseconds.
double childrenCpuMs() {
    // RUSAGE_CHILDREN covers only children that have ended and been waited for, so a reading is
    // complete only after waitForFinished().
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    // Seconds and microseconds are both turned into ms: 1 s and 250,000 us give 1250 ms.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// The processor time one command costs, the watcher's included: the command
// run plainly, under the watcher program beside this one, and under this
// program run again as its watcher.
void watchCostRows(int calls) {
    // Each command runs in three forms, one call at a time, so the difference between a watched
    // form and the plain one is the cost of watching.
    QTemporaryDir control;
    qputenv("VENDREL_FAKE_CONTROL", control.path().toUtf8());
    const QString tunnelClient = fake(QStringLiteral("tunnel-client"));
    const struct {
        const char *what;
        QString program;
        QStringList arguments;
    } commands[] = {
        {"/bin/true", QStringLiteral("/bin/true"), {}},
        {"tunnel-client profiles list", tunnelClient, {QStringLiteral("profiles"), QStringLiteral("list")}},
    };
    const QString helper = CommandProcessHost::watchProgram();
    std::printf("watched command cost per call (%d calls each; watcher program: %s)\n", calls,
                helper == QStringLiteral("/proc/self/exe") ? "MISSING" : qPrintable(helper));
    for (const auto &command : commands) {
        const struct {
            const char *form;
            QString program;
            QStringList arguments;
        } forms[] = {
            {"plain", command.program, command.arguments},
            {"watcher program", helper,
             CommandProcessHost::watchArguments(command.program, command.program, command.arguments)},
            {"this program again", QStringLiteral("/proc/self/exe"),
             CommandProcessHost::watchArguments(command.program, command.program, command.arguments)},
        };
        std::printf("  %s:", command.what);
        for (const auto &form : forms) {
            // The counter only grows, so each form's cost is the difference across its calls: 250
            // ms more after 100 calls prints as 2.50 ms.
            const double before = childrenCpuMs();
            QElapsedTimer wall;
            wall.start();
            for (int i = 0; i < calls; ++i) {
                QProcess process;
                process.start(form.program, form.arguments);
                process.waitForFinished(-1);
            }
            std::printf(" %s %.2f ms cpu (%.2f ms wall);", form.form, (childrenCpuMs() - before) / calls,
                        static_cast<double>(wall.elapsed()) / calls);
        }
        std::printf("\n");
    }
    // Output to a pipe or file is buffered, so without this the rows could stay unseen during the
    // long measurements that follow.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    // Its commands run watched, as the application's do.
    vendrel::CommandProcessHost::watchIfAsked(argc, argv);
    // The "this program again" runs enter main too. The call above has to take them over before
    // this point, or each would start the whole bench again.
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    // Set before any command starts, so that this process and its children use the temporary home,
    // which lasts until main returns.
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("USERPROFILE");
    // `tunnel_discovery_bench watch-cost` measures only what a watched command costs.
    watchCostRows(100);
    // The cost rows are printed with or without the argument; it only ends the run before the
    // discovery measurements.
    if (argc > 1 && QByteArray(argv[1]) == "watch-cost") {
        return 0;
    }
    // An odd count gives a true middle sample: times[10], with ten on either side.
    const int rounds = 21;
    const Figures one = measure(1, rounds);
    const Figures fifty = measure(50, rounds);
    print(1, one);
    print(50, fifty);
    // Divides the two medians: 30 ms for fifty against 20 ms for one prints 1.50.
    std::printf("discover ratio 50:1 = %.2f (goal: below 2)\n", fifty.discover / one.discover);
    return 0;
}
