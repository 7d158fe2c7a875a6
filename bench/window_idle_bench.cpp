// The window at rest: the real controller with 5 auto-started projects on
// the fake tunnel-client and Serena, its real window (the shell on the
// Overview page) on an X display, left alone at real speed; first hidden in
// the tray, then shown. Beside it, in a process of its own on the same
// display, the anchor: a bare QMainWindow of the same size with a
// QSystemTrayIcon, shown for the same time. Prints for each the processor
// time per minute of the process, its wake-ups per second (voluntary context
// switches of every thread), the widgets created per minute (children added
// to a widget) and the resident memory, then the ratios and the goals: shown
// at most 1.3x hidden, no widget created at rest on any page, hidden memory
// at most 1.3x the anchor's.
//
// Uses $DISPLAY, or starts an Xvfb of its own when none is set.
//
//   build/bench/window_idle_bench [seconds=60] [projects=5]
//   (internal) window_idle_bench --bare <seconds>

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/app_controller.h"
#include "features/shell/manager_shell.h"
#include "core/background_task.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "platform/system_color_scheme.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QApplication>
#include <QChildEvent>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMainWindow>
#include <QProcess>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QWindow>

#include <cstdio>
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

// A desktop without a colour scheme of its own: no portal asked.
class PlainScheme final : public SystemColorSchemeSource {
public:
    SystemColorScheme current() const override { return SystemColorScheme::noPreference; }
};

struct Figures {
    double seconds = 0;
    double cpuMs = 0;
    double wakeUps = 0;
    double widgets = 0;
    double rssKb = 0;

    double perMinute(double value) const { return value / (seconds / 60.0); }
    double perSecond(double value) const { return value / seconds; }

    QJsonObject toJson() const {
        return {{QStringLiteral("seconds"), seconds}, {QStringLiteral("cpuMs"), cpuMs},
                {QStringLiteral("wakeUps"), wakeUps}, {QStringLiteral("widgets"), widgets},
                {QStringLiteral("rssKb"), rssKb}};
    }
    static Figures fromJson(const QJsonObject &o) {
        return {o.value(QStringLiteral("seconds")).toDouble(1), o.value(QStringLiteral("cpuMs")).toDouble(),
                o.value(QStringLiteral("wakeUps")).toDouble(), o.value(QStringLiteral("widgets")).toDouble(),
                o.value(QStringLiteral("rssKb")).toDouble()};
    }
};

Figures measureWindow(int seconds, const WidgetCounter &counter) {
    Figures figures;
    const long widgetsBefore = counter.added;
    const OwnSample before = OwnSample::take();
    QElapsedTimer wall;
    wall.start();
    pump([] { return false; }, seconds * 1000);
    const OwnSample own = OwnSample::take() - before;
    figures.seconds = static_cast<double>(wall.elapsed()) / 1000.0;
    figures.cpuMs = own.ownMs + own.reapedMs;
    figures.wakeUps = double(own.wakeUps);
    figures.widgets = double(counter.added - widgetsBefore);
    figures.rssKb = double(residentKb());
    return figures;
}

void waitExposed(QWidget *window) {
    pump([window] { return window->windowHandle() != nullptr && window->windowHandle()->isExposed(); }, 10000, 20);
}

// The anchor's process: a bare window and a tray icon, shown, at rest.
int bareMain(int seconds) {
    WidgetCounter counter;
    qApp->installEventFilter(&counter);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(MainWindow::kWidth, MainWindow::kHeight);
    QSystemTrayIcon tray(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
    tray.show();
    window.show();
    waitExposed(&window);
    pump([] { return false; }, 3000);
    const Figures figures = measureWindow(seconds, counter);
    std::printf("%s\n", QJsonDocument(figures.toJson()).toJson(QJsonDocument::Compact).constData());
    return 0;
}

bool ensureDisplay(QProcess &server) {
    if (!qEnvironmentVariableIsEmpty("DISPLAY")) {
        return true;
    }
    server.setProgram(QStringLiteral("Xvfb"));
    server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
    server.start();
    if (!server.waitForStarted(10000)) {
        return false;
    }
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(10000)) {
        number += server.readAllStandardOutput();
    }
    if (number.trimmed().isEmpty()) {
        return false;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
    return true;
}

void printRow(const char *label, const Figures &f) {
    std::printf("%-44s %12.1f %10.1f %14.1f %9.1f\n", label, f.perMinute(f.cpuMs), f.perSecond(f.wakeUps),
                f.perMinute(f.widgets), f.rssKb / 1024.0);
}

} // namespace

int main(int argc, char **argv) {
    QProcess display;
    if (argc > 1 && QByteArray(argv[1]) == "--bare") {
        QApplication app(argc, argv);
        return bareMain(argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 60);
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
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

    // The anchor first, alone on the display and the machine.
    Figures bare;
    {
        QProcess anchor;
        anchor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        anchor.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--bare"), QString::number(seconds)});
        anchor.waitForFinished((seconds + 60) * 1000);
        bare = Figures::fromJson(QJsonDocument::fromJson(anchor.readAllStandardOutput().trimmed()).object());
    }

    QTemporaryDir data;
    QTemporaryDir control;
    useFakePeers(data.path(), control.path());

    auto secrets = std::make_shared<MemorySecureStore>();
    const QList<ProjectProfile> projects = storeFakeProjects(secrets, projectCount, data.path(), control.path());

    WidgetCounter counter;
    app.installEventFilter(&counter);
    AppControllerOptions options;
    options.secureStore = secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    auto controller = std::make_unique<AppController>(nullptr, std::move(options));
    PlainScheme scheme;
    auto window = std::make_unique<MainWindow>(new VendrelApp(controller.get(), &scheme));
    // Hidden in the tray, as with --background.
    controller->setUiMode(false, false, false);
    runTask(controller->initialize());
    const bool allRunning = waitUntilAllRunning(projects, [&](const ProjectProfile &project) { return controller->runtimeFor(project); });
    // Let the start-up tasks (the scan at about 4 s) finish first.
    pump([] { return false; }, 8000);
    const Figures hidden = measureWindow(seconds, counter);

    window->show();
    waitExposed(window.get());
    controller->setUiMode(true, false, false);
    // The page's first build and first token refresh are not at rest.
    pump([] { return false; }, 8000);
    const Figures shown = measureWindow(seconds, counter);

    // The other pages that follow the controller, each in turn.
    const struct {
        ShellSection section;
        const char *label;
    } pages[] = {{ShellSection::profiles, "vendrel, window shown (Profiles)"},
                 {ShellSection::setup, "vendrel, window shown (Environment)"}};
    std::vector<std::pair<const char *, Figures>> pageFigures;
    auto *root = static_cast<VendrelApp *>(window->centralWidget());
    for (const auto &page : pages) {
        root->shell()->select(page.section);
        // The page's first build (and the Environment page's scan) are not
        // at rest.
        pump([] { return false; }, 10000);
        pageFigures.emplace_back(page.label, measureWindow(seconds, counter));
    }

    window->hide();
    runTask(controller->shutdown());
    window.reset();
    controller.reset();
    killFakeProcesses(control.path());
    pump([&] { return fakeProcessTimes(control.path()).empty(); }, 10000, 20);

    std::printf("window at rest: %d projects on the fake peers (%s), %.0f s per window, display %s\n", projectCount,
                allRunning ? "all running" : "NOT all running", shown.seconds, qgetenv("DISPLAY").constData());
    std::printf("%-44s %12s %10s %14s %9s\n", "", "cpu ms/min", "wakeups/s", "widgets/min", "RSS MiB");
    printRow("bare QMainWindow + tray icon, shown", bare);
    printRow("vendrel, window hidden", hidden);
    printRow("vendrel, window shown (Overview)", shown);
    for (const auto &[label, figures] : pageFigures) {
        printRow(label, figures);
    }
    const double shownOverHidden = shown.perMinute(shown.cpuMs) / std::max(1e-9, hidden.perMinute(hidden.cpuMs));
    const double hiddenMemory = hidden.rssKb / std::max(1.0, bare.rssKb);
    std::printf("shown / hidden cpu: %.2fx (goal at most 1.3x) %s\n", shownOverHidden,
                shownOverHidden <= 1.3 ? "met" : "MISSED");
    std::printf("shown / bare window cpu: %.2fx\n",
                shown.perMinute(shown.cpuMs) / std::max(1e-9, bare.perMinute(bare.cpuMs)));
    std::printf("widgets created at rest, shown: %.1f/min (goal 0) %s\n", shown.perMinute(shown.widgets),
                shown.widgets == 0 ? "met" : "MISSED");
    for (const auto &[label, figures] : pageFigures) {
        std::printf("widgets created at rest, %s: %.1f/min (goal 0) %s\n", label, figures.perMinute(figures.widgets),
                    figures.widgets == 0 ? "met" : "MISSED");
    }
    std::printf("RSS hidden / bare window + tray: %.2fx (goal at most 1.3x) %s\n", hiddenMemory,
                hiddenMemory <= 1.3 ? "met" : "MISSED");
    if (display.state() != QProcess::NotRunning) {
        display.terminate();
        display.waitForFinished(5000);
    }
    return 0;
}
