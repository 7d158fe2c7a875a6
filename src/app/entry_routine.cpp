#include "app/entry_routine.h"

#include "app/main_window.h"
#include "app/qt_system_tray.h"
#include "core/async_event.h"
#include "core/background_task.h"
#include "core/embedded_assets.h"
#include "services/processes/process_working_directory_policy.h"
#include "widgets/value_wheel_guard.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace vendrel {

bool startsHidden(const QStringList &arguments) {
    for (const QString &argument : arguments) {
        if (argument.toLower() == QLatin1String("--background")) {
            return true;
        }
    }
    return false;
}

QString applicationIconPath() {
    return embedded_assets::applicationIcon();
}

namespace {

// Sets the event two turns of the event loop after the watched window's
// first paint: the frame has then been drawn and flushed, and what waits
// for that frame's end (a turn after it) has run.
class FirstPaintWatcher final : public QObject {
public:
    explicit FirstPaintWatcher(std::shared_ptr<AsyncEvent> drawn) : _drawn(std::move(drawn)) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && !_seen) {
            _seen = true;
            QTimer::singleShot(0, this, [this] {
                QTimer::singleShot(0, this, [this] {
                    _drawn->set();
                    deleteLater();
                });
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::shared_ptr<AsyncEvent> _drawn;
    bool _seen = false;
};

QCoro::Task<void> setAfter(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay,
                           std::shared_ptr<AsyncEvent> event) {
    co_await clock->sleep(delay);
    event->set();
}

} // namespace

EntryRoutine::EntryRoutine(EntryOptions options) : _options(std::move(options)), _alive(std::make_shared<bool>(true)) {}

EntryRoutine::~EntryRoutine() {
    *_alive = false;
    if (_window) {
        _window->setCentralViewFactory({});
    }
    // The root view goes first: it watches the controller. Then the
    // controller: it holds the desktop service.
    if (_window) {
        delete _window->takeCentralWidget();
    }
    _controller.reset();
    _desktop.reset();
    _tray.reset();
    _window.reset();
    _wheelGuard.reset();
    _lock.reset();
}

QCoro::Task<bool> EntryRoutine::acquireLock() {
    const std::weak_ptr<bool> alive = _alive;
    SingleInstanceService::ActivateHook activate = [this, alive]() -> QCoro::Task<void> {
        if (const auto live = alive.lock(); live && *live) {
            co_await _activate();
        }
    };
    SingleInstanceService::Outcome outcome =
        co_await SingleInstanceService::acquireOrIdentify(std::move(activate), _options.lock);
    _lock = std::move(outcome.lock);
    if (_lock) {
        co_return true;
    }
    if (outcome.refusal.isEmpty()) {
        co_return false;
    }
    _lockRefusal = outcome.refusal;
    // Started from a menu or at log-in there is no terminal to read: the
    // desktop says it too, as best it can.
    try {
        std::unique_ptr<NotificationService> notifications =
            _options.makeNotifications ? _options.makeNotifications() : std::make_unique<NotificationService>();
        co_await notifications->show(_lockRefusal, NotificationKind::error, QStringLiteral("Vendrel cannot start"));
    } catch (...) {
    }
    co_return false;
}

QCoro::Task<void> EntryRoutine::_activate() {
    // A request that arrives before the window exists finds nothing to show.
    if (_desktop) {
        co_await _desktop->showWindow();
    }
}

QCoro::Task<void> EntryRoutine::_exit() {
    if (_controller) {
        co_await _controller->shutdown();
    }
    if (_lock) {
        co_await _lock->dispose();
        _lock.reset();
    }
}

QCoro::Task<void> EntryRoutine::_firstFrame() {
    if (!_window || !_window->isVisible() || _window->isMinimized()) {
        co_return;
    }
    auto drawn = std::make_shared<AsyncEvent>();
    auto *watcher = new FirstPaintWatcher(drawn);
    watcher->setParent(_window.get());
    _window->installEventFilter(watcher);
    // A window that is never drawn (another workspace, no compositor) does
    // not hold the controller back for long.
    const std::shared_ptr<Clock> clock = _options.lock.clock ? _options.lock.clock : Clock::system();
    fireAndForget(setAfter(clock, kFirstFrameWait, drawn), QStringLiteral("first frame wait"));
    co_await drawn->wait();
}

QCoro::Task<void> EntryRoutine::start(QStringList arguments) {
    ProcessWorkingDirectoryPolicy::detachAppFromVelopackInstallDirectory();
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        application->setQuitOnLastWindowClosed(false);
    }

    std::unique_ptr<NotificationService> notifications =
        _options.makeNotifications ? _options.makeNotifications() : std::make_unique<NotificationService>();
    _tray = _options.makeTray ? _options.makeTray() : std::make_unique<QtSystemTray>();
    // Every value control of the window and its dialogs leaves the wheel
    // to the page unless it has the keyboard focus.
    if (!_wheelGuard) {
        _wheelGuard = std::make_unique<ValueWheelGuard>();
        QCoreApplication::instance()->installEventFilter(_wheelGuard.get());
    }
    _window = std::make_unique<MainWindow>();
    _desktop = std::make_unique<DesktopLifecycleService>(
        *_window, *_tray, std::move(notifications),
        _options.iconPath.isEmpty() ? applicationIconPath() : _options.iconPath, _options.quit);

    if (_options.makeController) {
        _controller = _options.makeController(*_desktop);
    }

    const std::weak_ptr<bool> alive = _alive;
    _desktop->onVisibilityChanged = [this, alive](bool visible) {
        if (const auto live = alive.lock(); live && *live && _controller) {
            _controller->setWindowVisible(visible);
        }
    };
    _desktop->onExit = [this, alive]() -> QCoro::Task<void> {
        if (const auto live = alive.lock(); live && *live) {
            co_await _exit();
        }
    };

    const bool hidden = startsHidden(arguments);
    if (_controller && hidden) {
        // Started in the tray: the root view (its pages, fonts and theme)
        // is made when the window is first opened.
        _window->setCentralViewFactory([this, alive]() -> QWidget * {
            const auto live = alive.lock();
            return live && *live && _controller ? _controller->createRootView() : nullptr;
        });
    } else if (_controller) {
        if (QWidget *root = _controller->createRootView()) {
            _window->setCentralWidget(root);
        }
    }
    if (_options.windowBuilt) {
        _options.windowBuilt(*_window, hidden);
    }
    DesktopLifecycleService &desktop = *_desktop;
    co_await desktop.initialize(hidden);
    // An exit while the window came up has already shut the controller down.
    if (const auto live = alive.lock(); !live || !*live || _desktop->exiting()) {
        co_return;
    }
    // The first frame shows before the controller starts its services.
    co_await _firstFrame();
    if (const auto live = alive.lock(); !live || !*live || _desktop->exiting()) {
        co_return;
    }
    if (_controller) {
        EntryController &controller = *_controller;
        co_await controller.initialize();
    }
}

} // namespace vendrel
