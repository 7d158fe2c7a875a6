// Runs the real tray of the desktop lifecycle on whatever display and
// session bus it is given, for the tray test: hidden window, start-all
// enabled, stop-all disabled. Prints "tray missing" while it waits for a tray
// host (its retries run twenty times faster than the program's), "tray ready"
// once the tray is up, and "menu builds: N" when it exits through the tray's
// "Exit application".
//
// Usage: vendrel_tray_probe <icon image>
#include "app/main_window.h"
#include "app/qt_system_tray.h"
#include "core/background_task.h"
#include "platform/notification_backend.h"
#include "services/desktop/desktop_lifecycle_service.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <memory>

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

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    if (argc < 2) {
        std::fprintf(stderr, "usage: vendrel_tray_probe <icon image>\n");
        return 2;
    }
    vendrel::MainWindow window;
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
    vendrel::fireAndForget(desktop.initialize(true), QStringLiteral("probe start-up"));

    // Once the tray is up, the controller's first sync enables start-all.
    QTimer poll;
    bool toldMissing = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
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
    QTimer::singleShot(60000, [&] {
        exitCode = 3;
        QApplication::quit();
    });
    const int result = QApplication::exec();
    return exitCode != 0 ? exitCode : result;
}
