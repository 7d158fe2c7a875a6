// Start-up time: from starting the program to the end of its window's first
// frame (drawn, flushed and answered by the display server), and (with
// --background) to its event loop's first wait, as the median of 20 launches
// under Xvfb, beside a bare QMainWindow program built the same way. The
// programs take turns launch by launch, so that both see the same machine,
// and the ratios come from the same run. Each launch gets an empty data
// folder and a single-instance folder of its own. Unless the session bus has
// one already, the bench serves a tray host on it (a StatusNotifierWatcher
// with its host registered), as a desktop with a tray does, so that
// --background starts in the tray; without one the program falls back to a
// minimised window, which is not what --background measures.
//
// Usage: startup_bench [launches]
#include "support/fake_status_notifier_watcher.h"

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

struct Display {
    QProcess server;
    QString name;
};

// The display to use: $DISPLAY when set, else an Xvfb of our own.
bool startDisplay(Display &display, QTemporaryDir &dir) {
    const QString given = qEnvironmentVariable("DISPLAY");
    if (!given.isEmpty() && qEnvironmentVariableIsEmpty("VENDREL_BENCH_OWN_XVFB")) {
        display.name = given;
        return true;
    }
    display.server.setProgram(QStringLiteral("Xvfb"));
    display.server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                 QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                                 QStringLiteral("tcp")});
    display.server.start();
    if (!display.server.waitForStarted(10000)) {
        return false;
    }
    QByteArray number;
    while (!number.contains('\n') && display.server.waitForReadyRead(10000)) {
        number += display.server.readAllStandardOutput();
    }
    Q_UNUSED(dir);
    display.name = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    return number.trimmed().size() > 0;
}

// Milliseconds from start to the program's mark; none when it failed.
std::optional<double> launchOnce(const QString &program, const QStringList &arguments, const QString &display) {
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
    std::optional<double> elapsed;
    while (!elapsed && process.waitForReadyRead(30000)) {
        output += process.readAllStandardOutput();
        if (output.contains("startup mark")) {
            elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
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
    QTemporaryDir dir;
    Display display;
    if (!startDisplay(display, dir)) {
        std::fprintf(stderr, "startup_bench: no X display (set DISPLAY or install xvfb)\n");
        return 1;
    }
    struct Row {
        const char *label;
        QString program;
        QStringList arguments;
    };
    const std::vector<Row> rows = {
        {"vendrel, first frame", QStringLiteral(VENDREL_PROGRAM), {}},
        {"bare QMainWindow, first frame", QStringLiteral(VENDREL_BARE_WINDOW_PROGRAM), {}},
        {"vendrel --background, loop idle", QStringLiteral(VENDREL_PROGRAM), {QStringLiteral("--background")}},
        {"bare --background, loop idle", QStringLiteral(VENDREL_BARE_WINDOW_PROGRAM), {QStringLiteral("--background")}},
    };
    QProcess trayHost;
    const char *tray = offerTrayHost(trayHost);
    std::printf("start-up, median of %d interleaved launches on display %s, tray host %s\n", launches,
                qPrintable(display.name), tray);
    // One launch of each first to warm the file cache, not counted.
    for (const Row &row : rows) {
        launchOnce(row.program, row.arguments, display.name);
    }
    std::vector<std::vector<double>> samples(rows.size());
    for (int i = 0; i < launches; ++i) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (const auto ms = launchOnce(rows[r].program, rows[r].arguments, display.name)) {
                samples[r].push_back(*ms);
            }
        }
    }
    std::vector<double> medians;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<double> &values = samples[r];
        const double value = median(values);
        medians.push_back(value);
        std::printf("  %-38s %8.1f ms  (min %.1f, max %.1f, %zu ok)\n", rows[r].label, value,
                    values.empty() ? 0.0 : *std::min_element(values.begin(), values.end()),
                    values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()), values.size());
    }
    if (medians[1] > 0 && medians[3] > 0) {
        const double shown = medians[0] / medians[1];
        const double background = medians[2] / medians[3];
        std::printf("  first frame: %.2fx the bare window (goal: at most 1.5x) %s\n", shown,
                    shown <= 1.5 ? "met" : "MISSED");
        std::printf("  --background idle: %.2fx the bare window (goal: at most 1.5x) %s\n", background,
                    background <= 1.5 ? "met" : "MISSED");
    }
    if (display.server.state() != QProcess::NotRunning) {
        display.server.terminate();
        display.server.waitForFinished(5000);
    }
    if (trayHost.state() != QProcess::NotRunning) {
        trayHost.terminate();
        trayHost.waitForFinished(5000);
    }
    return 0;
}

