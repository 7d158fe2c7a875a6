// The yardstick for start-up: a bare QMainWindow of the same size, built with
// the same flags, marking its first expose (or the running event loop with
// --background) as the program does.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>

namespace {

class BareWindow final : public QMainWindow {
protected:
    bool event(QEvent *event) override {
        if (!_marked && (event->type() == QEvent::Expose || event->type() == QEvent::Paint)) {
            _marked = true;
            std::fputs("startup mark\n", stdout);
            std::fflush(stdout);
            QTimer::singleShot(0, [] { QApplication::quit(); });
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
        QTimer::singleShot(0, [] {
            std::fputs("startup mark\n", stdout);
            std::fflush(stdout);
            QApplication::quit();
        });
    } else {
        window.show();
    }
    return QApplication::exec();
}
