#include "app/startup_mark.h"

#include <QAbstractEventDispatcher>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>

#include <sys/resource.h>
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

double processorMs(const rusage &usage) {
    return usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0 + usage.ru_stime.tv_sec * 1000.0 +
           usage.ru_stime.tv_usec / 1000.0;
}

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

bool armStartupMark(QWidget *window, bool startsHidden, std::function<void()> finish, WhenSettled whenSettled) {
    if (qEnvironmentVariableIsEmpty("VENDREL_STARTUP_MARK")) {
        return false;
    }
    auto mark = [finish = std::move(finish)] {
        rusage self{};
        rusage children{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf("startup mark cpu=%.1f children=%.1f\n", processorMs(self), processorMs(children));
        std::fflush(stdout);
        QTimer::singleShot(0, finish);
    };
    if (startsHidden || window == nullptr) {
        if (whenSettled) {
            whenSettled([mark] { onFirstIdle(mark); });
        } else {
            onFirstIdle(mark);
        }
        return true;
    }
    auto *watcher = new FrameWatcher(mark);
    watcher->setParent(window);
    window->installEventFilter(watcher);
    return true;
}

} // namespace vendrel
