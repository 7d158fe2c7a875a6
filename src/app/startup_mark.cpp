#include "app/startup_mark.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <utility>

namespace vendrel {

namespace {

// The first paint of the window starts the frame; the frame has been
// swapped once the paint pass that drew it (and the flush of the backing
// store after it) has returned to the event loop and the display server has
// answered a round trip.
class FrameWatcher final : public QObject {
public:
    explicit FrameWatcher(std::function<void()> onFrame) : _onFrame(std::move(onFrame)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (_onFrame && event->type() == QEvent::Paint) {
            auto onFrame = std::move(_onFrame);
            _onFrame = nullptr;
            QTimer::singleShot(0, [onFrame = std::move(onFrame)] {
                QGuiApplication::sync();
                onFrame();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _onFrame;
};

// Calls back once, the first time the event loop waits for events.
void onFirstIdle(std::function<void()> callback) {
    QTimer::singleShot(0, [callback = std::move(callback)]() mutable {
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                       [connection, callback = std::move(callback)] {
                                           QObject::disconnect(*connection);
                                           callback();
                                       });
    });
}

} // namespace

bool armStartupMark(QWidget *window, bool startsHidden, std::function<void()> finish) {
    if (qEnvironmentVariableIsEmpty("VENDREL_STARTUP_MARK")) {
        return false;
    }
    auto mark = [finish = std::move(finish)] {
        std::fputs("startup mark\n", stdout);
        std::fflush(stdout);
        QTimer::singleShot(0, finish);
    };
    if (startsHidden || window == nullptr) {
        onFirstIdle(mark);
        return true;
    }
    auto *watcher = new FrameWatcher(mark);
    watcher->setParent(window);
    window->installEventFilter(watcher);
    return true;
}

} // namespace vendrel
