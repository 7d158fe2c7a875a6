// The yardstick for start-up: a bare QMainWindow of the same size, built with
// the same flags, marking the end of its first frame (or, with --background,
// the event loop's first wait) as the program does.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

namespace {

void mark() {
    std::fputs("startup mark\n", stdout);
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
    for (int i = 1; i < argc; ++i) {
        background = background || QByteArray(argv[i]).toLower() == "--background";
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
