#include "app/startup_mark.h"

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <memory>
#include <utility>

namespace vendrel {

namespace {

class ExposeWatcher final : public QObject {
public:
    explicit ExposeWatcher(std::function<void()> onExposed) : _onExposed(std::move(onExposed)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (_onExposed && (event->type() == QEvent::Expose || event->type() == QEvent::Paint)) {
            auto onExposed = std::move(_onExposed);
            _onExposed = nullptr;
            onExposed();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> _onExposed;
};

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
        QTimer::singleShot(0, mark);
        return true;
    }
    auto *watcher = new ExposeWatcher(mark);
    watcher->setParent(window);
    window->installEventFilter(watcher);
    return true;
}

} // namespace vendrel
