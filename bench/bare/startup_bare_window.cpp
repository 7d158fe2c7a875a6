// The yardstick for start-up: a bare QMainWindow of the same size, built with
// the same flags, marking the end of its first frame (or, with --background,
// the event loop's first wait) as the program does, with the processor time
// it used. With --tray it shows a tray icon too, as the program does.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <sys/resource.h>

namespace {

double processorMs(const rusage &usage) {
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

void mark() {
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("startup mark cpu=%.1f children=%.1f\n", processorMs(self), processorMs(children));
    std::fflush(stdout);
    QTimer::singleShot(0, [] { QApplication::quit(); });
}

class BareWindow final : public QMainWindow {
protected:
    bool event(QEvent *event) override {
        if (!_marked && event->type() == QEvent::Paint) {
            _marked = true;
            // After the paint pass and its flush, and a display round trip.
            QTimer::singleShot(0, [] {
                QGuiApplication::sync();
                mark();
            });
        }
        return QMainWindow::event(event);
    }

private:
    bool _marked = false;
};

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    BareWindow window;
    window.setWindowTitle(QStringLiteral("Bare"));
    window.resize(1320, 820);
    bool background = false;
    bool tray = false;
    for (int i = 1; i < argc; ++i) {
        background = background || QByteArray(argv[i]).toLower() == "--background";
        tray = tray || QByteArray(argv[i]) == "--tray";
    }
    std::unique_ptr<QSystemTrayIcon> icon;
    if (tray) {
        icon = std::make_unique<QSystemTrayIcon>(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon));
        icon->show();
    }
    if (background) {
        // The first wait of the event loop.
        QTimer::singleShot(0, [] {
            QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                             QCoreApplication::instance(), [] {
                                 static bool marked = false;
                                 if (!marked) {
                                     marked = true;
                                     mark();
                                 }
                             });
        });
    } else {
        window.show();
    }
    return QApplication::exec();
}
