// Start-up time: from starting the program to the end of its window's first
// frame (drawn, flushed and answered by the display server), beside a bare
// QMainWindow program built the same way and the same with a tray icon (the
// program shows both); and, with --background, to the moment its start-up
// work has settled (the controller's three start-up tasks have ended and the
// event loop then waits), beside the bare window with a tray icon started
// hidden, up to its event loop's first wait; with the processor time each
// used up to its mark. Medians of 20 launches under Xvfb. The programs take
// turns launch by launch, so that all see the same machine, and the ratios
// come from the same run. Each launch gets an empty data
// folder and a single-instance folder of its own. Unless the session bus has
// one already, the bench serves a tray host on it (a StatusNotifierWatcher
// with its host registered), as a desktop with a tray does, so that
// --background starts in the tray; without one the program falls back to a
// minimised window, which is not what --background measures.
//
// Usage: startup_bench [launches]
#include "support/fake_status_notifier_watcher.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

// (internal) startup_bench --tray-host: serves the watcher until ended.
int trayHostMain() {
    // Served by a process of its own: the bench's thread waits on the
    // launches.
    vendrel::test::FakeStatusNotifierWatcher watcher;
    if (!watcher.registerOn(QDBusConnection::sessionBus())) {
        return 1;
    }
    return QCoreApplication::exec();
}

// "given" when the session already has a tray host, "served" when the bench
// serves one, "none" without a session bus.
const char *offerTrayHost(QProcess &host) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return "none";
    }
    if (bus.interface()->isServiceRegistered(kWatcherService)) {
        return "given";
    }
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    host.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tray-host")});
    QElapsedTimer waited;
    waited.start();
    while (!bus.interface()->isServiceRegistered(kWatcherService) && waited.elapsed() < 10000 &&
           host.state() != QProcess::NotRunning) {
        QThread::msleep(20);
    }
    return bus.interface()->isServiceRegistered(kWatcherService) ? "served" : "none";
}

struct Mark {
    double ms = 0;     // from start to the mark
    double cpuMs = 0;  // the program's processor time up to it
    double childrenMs = 0;  // and that of the commands it ran
};

// The program's mark; none when it failed.
std::optional<Mark> launchOnce(const QString &program, const QStringList &arguments, const QString &display) {
    QTemporaryDir home;
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("VENDREL_STARTUP_MARK"), QStringLiteral("1"));
    environment.insert(QStringLiteral("VENDREL_INSTANCE_DIR"), home.filePath(QStringLiteral("instance")));
    environment.insert(QStringLiteral("APPDATA"), home.filePath(QStringLiteral("appdata")));
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    QByteArray output;
    std::optional<Mark> elapsed;
    while (!elapsed && process.waitForReadyRead(30000)) {
        output += process.readAllStandardOutput();
        const qsizetype at = output.indexOf("startup mark");
        if (at >= 0) {
            Mark mark;
            mark.ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            // "startup mark cpu=<ms> children=<ms>", the line whole.
            while (!output.mid(at).contains('\n') && process.waitForReadyRead(1000)) {
                output += process.readAllStandardOutput();
            }
            for (const QByteArray &field : output.mid(at).split('\n').value(0).split(' ')) {
                if (field.startsWith("cpu=")) {
                    mark.cpuMs = field.mid(4).toDouble();
                } else if (field.startsWith("children=")) {
                    mark.childrenMs = field.mid(9).toDouble();
                }
            }
            elapsed = mark;
        }
    }
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0.0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && QByteArray(argv[1]) == "--tray-host") {
        return trayHostMain();
    }
    const int launches = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    struct {
        QProcess server;
        QString name;
    } display;
    if (!vendrel::bench::ensureDisplay(display.server)) {
        std::fprintf(stderr, "startup_bench: no X display (set DISPLAY or install xvfb)\n");
        return 1;
    }
    display.name = qEnvironmentVariable("DISPLAY");
    struct Row {
        const char *label;
        QString program;
        QStringList arguments;
    };
    const QString vendrel = QStringLiteral(VENDREL_PROGRAM);
    const QString bare = QStringLiteral(VENDREL_BARE_WINDOW_PROGRAM);
    const QString background = QStringLiteral("--background");
    const QString withTray = QStringLiteral("--tray");
    enum { shown, bareShown, trayShown, hidden, trayHidden };
    const std::vector<Row> rows = {
        {"vendrel, first frame", vendrel, {}},
        {"bare QMainWindow, first frame", bare, {}},
        {"bare window + tray, first frame", bare, {withTray}},
        {"vendrel --background, settled", vendrel, {background}},
        {"bare + tray --background, loop idle", bare, {background, withTray}},
    };
    QProcess trayHost;
    const char *tray = offerTrayHost(trayHost);
    std::printf("start-up, median of %d interleaved launches on display %s, tray host %s\n", launches,
                qPrintable(display.name), tray);
    // One launch of each first to warm the file cache, not counted.
    for (const Row &row : rows) {
        launchOnce(row.program, row.arguments, display.name);
    }
    std::vector<std::vector<double>> times(rows.size());
    std::vector<std::vector<double>> cpu(rows.size());
    std::vector<std::vector<double>> children(rows.size());
    for (int i = 0; i < launches; ++i) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (const auto mark = launchOnce(rows[r].program, rows[r].arguments, display.name)) {
                times[r].push_back(mark->ms);
                cpu[r].push_back(mark->cpuMs);
                children[r].push_back(mark->childrenMs);
            }
        }
    }
    std::vector<double> medians;
    std::vector<double> cpuMedians;
    std::printf("  %-38s %9s %22s %9s %10s\n", "", "median", "(min, max, launches)", "cpu ms", "commands");
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<double> &values = times[r];
        medians.push_back(median(values));
        cpuMedians.push_back(median(cpu[r]));
        std::printf("  %-38s %6.1f ms  (%6.1f, %6.1f, %2zu ok) %9.1f %10.1f\n", rows[r].label, medians.back(),
                    values.empty() ? 0.0 : *std::min_element(values.begin(), values.end()),
                    values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()), values.size(),
                    cpuMedians.back(), median(children[r]));
    }
    if (medians[bareShown] > 0 && medians[trayShown] > 0 && medians[trayHidden] > 0) {
        const double againstTray = medians[shown] / medians[trayShown];
        std::printf("  first frame: %.2fx the bare window + tray (goal: at most 1.5x) %s; %.2fx the bare window\n",
                    againstTray, againstTray <= 1.5 ? "met" : "MISSED", medians[shown] / medians[bareShown]);
        const double work = cpuMedians[hidden] / std::max(1e-9, cpuMedians[trayHidden]);
        // The start-up order waits 750 ms, then 3,250 ms more before the
        // tool scan: the longest of its three tasks.
        std::printf("  --background until settled: %.0f ms (of it 4000 ms the start-up order's own waits); processor "
                    "time %.2fx the bare window + tray until idle (goal: at most 1.5x) %s\n",
                    medians[hidden], work, work <= 1.5 ? "met" : "MISSED");
    }
    vendrel::bench::endDisplay(display.server);
    if (trayHost.state() != QProcess::NotRunning) {
        trayHost.terminate();
        trayHost.waitForFinished(5000);
    }
    return 0;
}

