// Runs the real tray of the desktop lifecycle on whatever display and
// session bus it is given, for the tray test: hidden window, start-all
// enabled, stop-all disabled. Prints "tray missing" while it waits for a tray
// host (its retries run twenty times faster than the program's), "tray ready"
// once the tray is up, and "menu builds: N" when it exits through the tray's
// "Exit application". Its stages go to standard error as it reaches them,
// and so does, once a second while its event loop stands still, what each
// of its threads waits in, so that a probe that never gets its tray says
// where it stands.
//
// Usage: vendrel_tray_probe <icon image>
#include "app/main_window.h"
#include "app/qt_system_tray.h"
#include "core/background_task.h"
#include "platform/notification_backend.h"
#include "services/desktop/desktop_lifecycle_service.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {

// The system clock with its waits shortened, so that a tray retry comes
// within a fraction of a second.
class HurriedClock final : public vendrel::Clock {
public:
    QDateTime now() const override { return _system.now(); }
    qint64 monotonicMs() const override { return _system.monotonicMs(); }
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override { return _system.sleep(duration / 20); }

private:
    vendrel::SystemClock _system;
};

class SilentNotifier final : public vendrel::NotificationBackend {
public:
    QCoro::Task<void> initialize() override { co_return; }
    QCoro::Task<quint32> show(QString, QString, std::chrono::milliseconds, quint32) override { co_return quint32(1); }
    QCoro::Task<void> close(quint32) override { co_return; }
};

// One stage of the probe, on standard error at once.
void stage(const char *text) {
    std::fprintf(stderr, "tray probe: %s\n", text);
    std::fflush(stderr);
}

// What a thread of this process waits in: its name, its system call
// (number and arguments) and its kernel wait channel.
QByteArray waitOf(const QString &thread) {
    const auto read = [&thread](const char *file) {
        QFile entry(QStringLiteral("/proc/self/task/%1/%2").arg(thread, QLatin1String(file)));
        return entry.open(QIODevice::ReadOnly) ? entry.readAll().trimmed() : QByteArray("?");
    };
    return read("comm") + " (" + thread.toLatin1() + "): syscall " + read("syscall") + ", wchan " + read("wchan");
}

// The same of every thread, the main one first (a main thread waiting on a
// lock waits for one of the others: Qt's D-Bus thread, say).
QByteArray waitsOfAllThreads(pid_t mainThread) {
    QByteArray waits = waitOf(QString::number(mainThread));
    for (const QString &thread : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (thread != QString::number(mainThread) && thread != QString::number(::gettid())) {
            waits += "; " + waitOf(thread);
        }
    }
    return waits;
}

// Tells once a second while the main thread's event loop has not turned
// for a second: how long, and what the main thread waits in. Lives as long
// as the probe.
class StandStillWatch {
public:
    StandStillWatch() : _mainThread(::gettid()), _thread([this] { _watch(); }) {}
    ~StandStillWatch() {
        _done = true;
        _thread.join();
    }
    // The event loop turned.
    void turned() { _lastTurn = _now(); }

private:
    static qint64 _now() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void _watch() {
        while (!_done) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const qint64 still = _now() - _lastTurn;
            if (!_done && still >= 1000) {
                std::fprintf(stderr, "tray probe: event loop still for %lld ms; threads: %s\n",
                             static_cast<long long>(still), waitsOfAllThreads(_mainThread).constData());
                std::fflush(stderr);
            }
        }
    }
    const pid_t _mainThread;
    std::atomic<qint64> _lastTurn{_now()};
    std::atomic<bool> _done{false};
    std::thread _thread;
};

} // namespace

int main(int argc, char *argv[]) {
    StandStillWatch watch;
    stage("starting the application");
    QApplication app(argc, argv);
    stage(("application up on " + QGuiApplication::platformName().toUtf8()).constData());
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vendrel_tray_probe <icon image>\n");
        return 2;
    }
    vendrel::MainWindow window;
    stage("window made");
    vendrel::QtSystemTray tray;
    vendrel::DesktopLifecycleService desktop(
        window, tray,
        std::make_unique<vendrel::NotificationService>(std::make_shared<SilentNotifier>(),
                                                       vendrel::Clock::system()),
        QString::fromLocal8Bit(argv[1]), {}, std::make_shared<HurriedClock>());
    int exitCode = 0;
    desktop.onExit = [&]() -> QCoro::Task<void> {
        std::printf("menu builds: %d\n", tray.menuBuilds());
        std::fflush(stdout);
        co_return;
    };
    stage("desktop made; starting it");
    vendrel::fireAndForget(desktop.initialize(true), QStringLiteral("probe start-up"));
    stage("desktop started; waiting for the tray");

    // Once the tray is up, the controller's first sync enables start-all.
    QTimer poll;
    bool toldMissing = false;
    bool toldTurning = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        watch.turned();
        if (!toldTurning) {
            toldTurning = true;
            stage("event loop turning");
        }
        if (!toldMissing && desktop.retryingTray()) {
            toldMissing = true;
            std::printf("tray missing\n");
            std::fflush(stdout);
        }
        if (desktop.trayReady()) {
            poll.stop();
            for (int i = 0; i < 100; ++i) {
                vendrel::fireAndForget(desktop.updateProcessActionAvailability(true, false),
                                       QStringLiteral("probe sync"));
            }
            std::printf("tray ready\n");
            std::fflush(stdout);
        }
    });
    poll.start(20);
    // Turns of the event loop once the tray is up.
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { watch.turned(); });
    beat.start(200);
    QTimer::singleShot(60000, [&] {
        exitCode = 3;
        QApplication::quit();
    });
    const int result = QApplication::exec();
    return exitCode != 0 ? exitCode : result;
}
