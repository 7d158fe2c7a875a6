// Start all with many projects, as a user meets it: the real controller and
// its real window, shown on an X display (Xvfb unless DISPLAY is set), over
// fake projects that run the fake Serena and tunnel-client. Each round
// presses Start all (the controller's command behind the tray item and the
// Overview button) and measures, until every project runs: the time to all
// ready, the longest gap of the window's event loop (a precise timer ticks
// every millisecond) and the processor time of its main thread. Beside each
// round, at the same time, a control program of its own (a bare shown
// window on the same display, doing nothing) measures its own longest gap:
// what the machine alone costs an event loop in that minute. Then Stop all,
// and the next round. The load column is the machine's one-minute load at
// the end of the round.
//
// Usage: start_all_bench [projects] [rounds]
#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include "app/main_window.h"
#include "core/background_task.h"
#include "app/vendrel_app.h"
#include "controllers/app_controller.h"
#include "features/setup/required_tools_dialog.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "platform/system_color_scheme.h"
#include "widgets/app_action_button.h"
#include "widgets/overlay_host.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMainWindow>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

using namespace vendrel;
using namespace vendrel::bench;

namespace {

class PlainScheme final : public SystemColorSchemeSource {
public:
    SystemColorScheme current() const override { return SystemColorScheme::noPreference; }
};

// The processor time of this thread so far, in milliseconds.
double threadCpuMs() {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(::syscall(SYS_gettid)));
    if (!stat.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime and stime are the 14th and 15th fields of the line, 12th and
    // 13th after the name.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return -1;
    }
    return file.readAll().split(' ').value(0).toDouble();
}

// The control: a bare window, shown, at rest until a line comes on its
// standard input (or `ms` pass); then prints its longest gap.
int bareMain(int ms) {
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(MainWindow::kWidth, MainWindow::kHeight);
    window.show();
    pump([&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); }, 10000, 20);
    bool asked = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] { asked = true; });
    LoopGapMeter gaps(1);
    std::fprintf(stderr, "ready\n");
    pump([&] { return asked; }, ms);
    std::printf("%.1f\n", gaps.longestMs());
    std::fflush(stdout);
    return 0;
}

struct Round {
    double readyMs = -1;   // to all running; -1: not all came up
    double gapMs = 0;      // the window's longest gap meanwhile
    double controlGapMs = 0;
    double mainCpuMs = 0;  // the main thread's processor time meanwhile
    double load = 0;
};

bool allIn(const AppController &controller, const QList<ProjectProfile> &projects, bool running) {
    for (const ProjectProfile &project : projects) {
        const ProjectRuntime runtime = controller.runtimeFor(project);
        const bool up = runtime.serenaState() == ManagedProcessState::running &&
                        runtime.tunnelState() == ManagedProcessState::running;
        if (running ? !up : runtime.hasActiveProcess()) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2 && QByteArray(argv[1]) == "--bare") {
        qputenv("QT_QPA_PLATFORM", "xcb");
        QApplication app(argc, argv);
        return bareMain(QString::fromLocal8Bit(argv[2]).toInt());
    }
    QProcess display;
    {
        QCoreApplication starter(argc, argv);
        if (!ensureDisplay(display)) {
            std::fprintf(stderr, "start_all_bench: no X display (set DISPLAY or install xvfb)\n");
            return 1;
        }
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const int projectCount = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const int rounds = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 3;
    constexpr int kControlMs = 60000;

    std::vector<Round> results;
    {
        QTemporaryDir data;
        QTemporaryDir control;
        useFakePeers(data.path(), control.path());
        auto secrets = std::make_shared<MemorySecureStore>();
        const QList<ProjectProfile> projects =
            storeFakeProjects(secrets, projectCount, data.path(), control.path(), false);
        PlainScheme scheme;
        AppControllerOptions options;
        options.secureStore = secrets;
        options.platformApiBaseUrl = QString();
        auto controller = std::make_unique<AppController>(nullptr, std::move(options));
        auto window = std::make_unique<MainWindow>(new VendrelApp(controller.get(), &scheme));
        controller->setUiMode(false, false, false);
        runTask(controller->initialize());
        window->show();
        pump([&] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }, 10000, 20);
        controller->setUiMode(true, false, false);
        ManagerShell &shell = *static_cast<VendrelApp *>(window->centralWidget())->shell();
        pump([&] { return shell.preflightAnswered(); }, 60000);
        OverlayHost *overlay = static_cast<VendrelApp *>(window->centralWidget())->overlayHost();
        while (auto *tools = qobject_cast<RequiredToolsDialog *>(overlay != nullptr ? overlay->topDialog() : nullptr)) {
            tools->laterButton()->click();
            pump([] { return false; }, 50);
        }
        // The start-up tasks settle first.
        pump([] { return false; }, 6000);

        for (int round = 0; round < rounds; ++round) {
            pump([&] { return controller->canStartAllProjects(); }, 60000, 20);
            QProcess bare;
            bare.setProcessChannelMode(QProcess::SeparateChannels);
            bare.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare"), QString::number(kControlMs)});
            pump([&] { return bare.readAllStandardError().contains("ready") || bare.state() == QProcess::NotRunning; },
                 20000, 10);
            Round r;
            const double cpuBefore = threadCpuMs();
            QElapsedTimer wall;
            wall.start();
            {
                LoopGapMeter gaps(1);
                bool finished = false;
                fireAndForgetCall(
                    [&]() -> QCoro::Task<void> {
                        co_await controller->startAllProjects();
                        finished = true;
                    },
                    QStringLiteral("bench start all"));
                if (pump([&] { return allIn(*controller, projects, true); }, 120000)) {
                    r.readyMs = static_cast<double>(wall.elapsed());
                } else {
                    for (const ProjectProfile &project : projects) {
                        std::fprintf(stderr, "start_all_bench: %s: %s\n", qPrintable(project.name()),
                                     qPrintable(controller->runtimeFor(project).lastMessage()));
                    }
                }
                r.gapMs = gaps.longestMs();
                r.load = loadAverage();
                r.mainCpuMs = threadCpuMs() - cpuBefore;
                pump([&] { return finished; }, 30000);
            }
            // The control's longest gap over the same time.
            bare.write("report\n");
            bare.waitForFinished(10000);
            r.controlGapMs = bare.readAllStandardOutput().trimmed().toDouble();
            results.push_back(r);
            std::fprintf(stderr, "start_all_bench: round %d: all ready in %.0f ms, gap %.1f ms, control %.1f ms\n",
                         round + 1, r.readyMs, r.gapMs, r.controlGapMs);
            runTask(controller->stopAllProjects());
            pump([&] { return allIn(*controller, projects, false); }, 60000, 20);
            pump([] { return false; }, 2000);
        }
        window->hide();
        runTask(controller->shutdown());
        window.reset();
        controller.reset();
        killFakeProcesses(control.path());
        pump([&] { return fakeProcessTimes(control.path()).empty(); }, 10000, 20);
    }
    endDisplay(display);

    std::printf("Start all with %d projects, real window shown on X (%s)\n", projectCount,
                qEnvironmentVariable("DISPLAY").toUtf8().constData());
    std::printf("%-6s %8s %14s %16s %18s %18s\n", "round", "load", "all ready ms", "longest gap ms",
                "control gap ms", "main thread busy");
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Round &r = results[i];
        std::printf("%-6zu %8.1f %14.0f %16.1f %18.1f %17.0f%%\n", i + 1, r.load, r.readyMs, r.gapMs, r.controlGapMs,
                    r.readyMs > 0 ? 100.0 * r.mainCpuMs / r.readyMs : 0.0);
    }
    return 0;
}
