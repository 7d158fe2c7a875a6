// The window at rest: the real controller with 5 auto-started projects on
// the fake tunnel-client and Serena, its real window on an X display, left
// alone at real speed: first hidden in the tray, then shown on each page in
// turn (Overview, Projects, Profiles, Activity, Environment), then hidden
// again. Beside it, in a process of its own on the same display, the
// anchor: a bare QMainWindow of the same size with a QSystemTrayIcon, shown
// for the same time.
//
// Prints for each: the program's own processor time per minute (its
// threads, not the commands it ran nor the long-running fakes, whose
// processor time is printed apart), its wake-ups per second (voluntary
// context switches of every thread), the widgets created, the frames drawn
// and the widgets repainted per minute, and the resident memory at the end.
// Then each page against its goals: shown at most 1.3x the processor time
// hidden, no widget created and nothing repainted at rest (the values shown
// do not change), and the memory with the window shown at most 1.3x the
// anchor's.
//
// Uses $DISPLAY, or starts an Xvfb of its own when none is set.
// BENCH_TRACE=1 also lists the widgets each page repainted.
//
//   build/bench/window_idle_bench [seconds=60] [projects=5]
//   (internal) window_idle_bench --bare <seconds>

#include "app/main_window.h"

#include "bench_window.h"
#include "paint_census.h"

#include <QApplication>
#include <QChildEvent>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QProcess>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWindow>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

using namespace vendrel;
using namespace vendrel::bench;

namespace {

// Counts the widgets given a parent anywhere in the program.
class WidgetCounter final : public QObject {
public:
    long added = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::ChildAdded && watched->isWidgetType()) {
            QObject *child = static_cast<QChildEvent *>(event)->child();
            if (child != nullptr && child->isWidgetType()) {
                ++added;
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

struct Figures {
    double seconds = 0;
    double ownMs = 0;       // the program's threads
    double commandsMs = 0;  // the commands it ran (the fakes' short runs)
    double peersMs = 0;     // the long-running fake Serena and tunnel-client
    double wakeUps = 0;
    double widgets = 0;
    double frames = 0;
    double repaints = 0;
    double rssKb = 0;

    double perMinute(double value) const { return value / (seconds / 60.0); }
    double perSecond(double value) const { return value / seconds; }

    QJsonObject toJson() const {
        return {{QStringLiteral("seconds"), seconds}, {QStringLiteral("ownMs"), ownMs},
                {QStringLiteral("wakeUps"), wakeUps}, {QStringLiteral("widgets"), widgets},
                {QStringLiteral("frames"), frames},   {QStringLiteral("repaints"), repaints},
                {QStringLiteral("rssKb"), rssKb}};
    }
    static Figures fromJson(const QJsonObject &o) {
        Figures f;
        f.seconds = o.value(QStringLiteral("seconds")).toDouble(1);
        f.ownMs = o.value(QStringLiteral("ownMs")).toDouble();
        f.wakeUps = o.value(QStringLiteral("wakeUps")).toDouble();
        f.widgets = o.value(QStringLiteral("widgets")).toDouble();
        f.frames = o.value(QStringLiteral("frames")).toDouble();
        f.repaints = o.value(QStringLiteral("repaints")).toDouble();
        f.rssKb = o.value(QStringLiteral("rssKb")).toDouble();
        return f;
    }
};

// The program at rest for `seconds`; the fakes of `control` measured apart.
Figures measure(int seconds, const WidgetCounter &counter, PaintCensus &census, const QString &control = {},
                const char *label = nullptr) {
    if (label != nullptr) {
        std::fprintf(stderr, "window_idle_bench: measuring %s for %d s\n", label, seconds);
    }
    Figures figures;
    const long widgetsBefore = counter.added;
    census.reset();
    const std::map<qint64, double> peersBefore = control.isEmpty() ? std::map<qint64, double>{} : fakeProcessTimes(control);
    const OwnSample before = OwnSample::take();
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, seconds * 1000);
    const OwnSample own = OwnSample::take() - before;
    figures.seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    figures.ownMs = own.ownMs;
    figures.commandsMs = own.reapedMs;
    figures.peersMs = control.isEmpty() ? 0.0 : fakeProcessMsBetween(peersBefore, fakeProcessTimes(control));
    figures.wakeUps = double(own.wakeUps);
    figures.widgets = double(counter.added - widgetsBefore);
    figures.frames = double(census.frames());
    figures.repaints = double(census.paints());
    figures.rssKb = double(residentKb());
    return figures;
}

// The anchor's process: a bare window and a tray icon, shown, at rest.
int bareMain(int seconds) {
    WidgetCounter counter;
    qApp->installEventFilter(&counter);
    PaintCensus census;
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(MainWindow::kWidth, MainWindow::kHeight);
    QSystemTrayIcon tray(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    tray.show();
    window.show();
    pump([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }, 10000, 20);
    pump([] { return false; }, 3000);
    const Figures figures = measure(seconds, counter, census);
    std::printf("%s\n", QJsonDocument(figures.toJson()).toJson(QJsonDocument::Compact).constData());
    return 0;
}

void printRow(const char *label, const Figures &f) {
    std::printf("%-30s %9.1f %9.1f %9.1f %9.1f %8.1f %8.1f %9.1f %8.1f\n", label, f.perMinute(f.ownMs),
                f.perMinute(f.commandsMs), f.perMinute(f.peersMs), f.perSecond(f.wakeUps), f.perMinute(f.widgets),
                f.perMinute(f.frames), f.perMinute(f.repaints), f.rssKb / 1024.0);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

} // namespace

int main(int argc, char **argv) {
    QProcess display;
    if (argc > 1 && QByteArray(argv[1]) == "--bare") {
        QApplication app(argc, argv);
        return bareMain(argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 60);
    }
    {
        // Before the application, which needs the display.
        QCoreApplication starter(argc, argv);
        if (!ensureDisplay(display)) {
            std::fprintf(stderr, "window_idle_bench: no X display (set DISPLAY or install xvfb)\n");
            return 1;
        }
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int seconds = argc > 1 ? std::max(10, QString::fromLocal8Bit(argv[1]).toInt()) : 60;
    const int projectCount = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 5;
    const bool trace = qEnvironmentVariableIsSet("BENCH_TRACE");

    // The anchor first, alone on the display and the machine.
    Figures bare;
    {
        QProcess anchor;
        anchor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        anchor.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare"), QString::number(seconds)});
        anchor.waitForFinished((seconds + 60) * 1000);
        bare = Figures::fromJson(QJsonDocument::fromJson(anchor.readAllStandardOutput().trimmed()).object());
    }

    WidgetCounter counter;
    app.installEventFilter(&counter);
    PaintCensus census;
    std::vector<std::pair<QString, Figures>> rows;
    bool allRunning = false;
    {
        // Hidden in the tray, as with --background.
        BenchWindow window(projectCount);
        allRunning = window.allRunning();
        // Let the start-up tasks (the scan at about 4 s) finish first.
        pump([] { return false; }, 8000);
        rows.emplace_back(QStringLiteral("hidden, before first shown"),
                          measure(seconds, counter, census, window.controlFolder(), "hidden, before first shown"));

        window.show();
        const struct {
            ShellSection section;
            const char *label;
        } pages[] = {{ShellSection::overview, "shown: Overview"},
                     {ShellSection::projects, "shown: Projects"},
                     {ShellSection::profiles, "shown: Profiles"},
                     {ShellSection::activity, "shown: Activity"},
                     {ShellSection::setup, "shown: Environment"}};
        for (const auto &page : pages) {
            window.select(page.section);
            // The page's first build, its first refresh and token estimate
            // (and the Environment page's scan) are not at rest.
            pump([] { return false; }, 10000);
            rows.emplace_back(QString::fromLatin1(page.label),
                              measure(seconds, counter, census, window.controlFolder(), page.label));
            if (trace) {
                std::printf("%s, repainted at rest:\n", page.label);
                census.print(10);
            }
        }
        window.hide();
        pump([] { return false; }, 5000);
        rows.emplace_back(QStringLiteral("hidden again"),
                          measure(seconds, counter, census, window.controlFolder(), "hidden again"));
    }

    std::printf("window at rest: %d projects on the fake peers (%s), %.0f s per window, display %s\n", projectCount,
                allRunning ? "all running" : "NOT all running", rows.front().second.seconds,
                qgetenv("DISPLAY").constData());
    std::printf("%-30s %9s %9s %9s %9s %8s %8s %9s %8s\n", "", "own ms", "cmds ms", "fakes ms", "wakeup/s",
                "widgets", "frames", "repaints", "RSS MiB");
    std::printf("%-30s %9s %9s %9s %9s %8s %8s %9s %8s\n", "", "/min", "/min", "/min", "", "made/min", "/min",
                "/min", "at end");
    printRow("bare QMainWindow + tray, shown", bare);
    for (const auto &[label, figures] : rows) {
        printRow(qPrintable(label), figures);
    }
    const Figures &hidden = rows.front().second;
    const double hiddenOwn = std::max(1e-9, hidden.perMinute(hidden.ownMs));
    std::printf("goals, each page against the window hidden in the same run (the program's own processor time):\n");
    double shownRss = 0;
    for (size_t i = 1; i + 1 < rows.size(); ++i) {
        const auto &[label, f] = rows[i];
        const double ratio = f.perMinute(f.ownMs) / hiddenOwn;
        std::printf("  %-20s cpu %.2fx hidden (goal at most 1.3x) %s; widgets made %.1f/min (goal 0) %s; "
                    "repainted %.1f frames, %.1f widgets/min (goal 0) %s\n",
                    qPrintable(label.mid(7)), ratio, verdict(ratio <= 1.3), f.perMinute(f.widgets),
                    verdict(f.widgets == 0), f.perMinute(f.frames), f.perMinute(f.repaints), verdict(f.frames == 0));
        shownRss = std::max(shownRss, f.rssKb);
    }
    const double bareRss = std::max(1.0, bare.rssKb);
    std::printf("RSS with the window shown (largest page) / bare window + tray: %.2fx (goal at most 1.3x) %s; "
                "hidden before shown %.2fx, hidden again %.2fx\n",
                shownRss / bareRss, verdict(shownRss / bareRss <= 1.3), hidden.rssKb / bareRss,
                rows.back().second.rssKb / bareRss);
    std::printf("(own: the program's threads; cmds: the commands it ran, the fakes' short runs; fakes: the "
                "long-running fake Serena and tunnel-client)\n");
    endDisplay(display);
    return 0;
}
