/*
 * Runs the main window: it sizes and centres itself on the pointer's screen, can put off building
 * its content, and reports close, minimise, restore and focus events to a listener. While a view
 * factory is set, a normal show, the first expose and a return from the minimised state can each
 * trigger the build, and whichever comes first uses the factory up. prepare() may have to place
 * the window with an assumed frame size, which showWindow() corrects on the first opening.
 */
#include "app/main_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <utility>

namespace vendrel {

MainWindow::MainWindow(QWidget *centralView, QWidget *parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Vendrel"));
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kWidth, kHeight);
    if (centralView != nullptr) {
        setCentralWidget(centralView);
    }
}

// An empty factory cancels a pending one, since each use tests it first.
void MainWindow::setCentralViewFactory(std::function<QWidget *()> factory) {
    _centralViewFactory = std::move(factory);
}

void MainWindow::setVisible(bool visible) {
    const bool minimized = windowState().testFlag(Qt::WindowMinimized);
    if (visible && _centralViewFactory && !minimized) {
        // Built before the base class shows the window, so the content is there for the first
        // frame.
        _makeCentralView();
    }
    QMainWindow::setVisible(visible);
    if (visible && _centralViewFactory) {
        // Minimised: nothing to draw until the window reaches the screen.
        if (QWindow *handle = windowHandle()) {
            // The native window may not exist until the base call above has run, so the filter
            // goes in after it.
            handle->installEventFilter(this);
        }
    }
}

void MainWindow::_makeCentralView() {
    // Taken first: making the view may show the window again.
    const std::function<QWidget *()> factory = std::exchange(_centralViewFactory, {});
    if (QWindow *handle = windowHandle()) {
        handle->removeEventFilter(this);
    }
    if (QWidget *view = factory()) {
        setCentralWidget(view);
        // The window's own show has already passed its children by, so a view added now is shown
        // explicitly.
        if (isVisible()) {
            view->show();
        }
    }
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event) {
    // Before the window draws the frame that exposes it.
    if (_centralViewFactory && event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        _makeCentralView();
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::setListener(Listener listener) { _listener = std::move(listener); }

QCoro::Task<void> MainWindow::prepare() {
    setWindowTitle(QStringLiteral("Vendrel"));
    centreOnPointerScreen();
    co_return;
}

QSize MainWindow::frameAllowance() const {
    const QWindow *handle = windowHandle();
    if (handle != nullptr && isVisible()) {
        const QMargins margins = handle->frameMargins();
        if (!margins.isNull()) {
            return {margins.left() + margins.right(), margins.top() + margins.bottom()};
        }
    }
    return {kFrameAllowanceWidth, kFrameAllowanceHeight};
}

// The minimum is itself cut down to the room, so raising the size to it can never push the window
// past the screen. With 800x600 available and a 10x40 frame the room is 790x560; a larger usual
// size shrinks to exactly that. The 1x1 floor keeps the size positive when the frame is bigger
// than the free area.
QSize MainWindow::sizeWithin(const QSize &available, const QSize &frame) {
    const QSize room = (available - frame).expandedTo(QSize(1, 1));
    const QSize minimum = QSize(kMinimumWidth, kMinimumHeight).boundedTo(room);
    return QSize(kWidth, kHeight).boundedTo(room).expandedTo(minimum);
}

void MainWindow::centreOnPointerScreen() {
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        setMinimumSize(kMinimumWidth, kMinimumHeight);
        resize(kWidth, kHeight);
        return;
    }
    setScreen(screen);
    // The window with its frame fits the screen's free area at whatever
    // scale the desktop sets; below its usual minimum the pages scroll.
    const QRect available = screen->availableGeometry();
    const QSize frame = frameAllowance();
    // Remembered so that showWindow() can tell whether the real frame differs from the one used
    // here.
    _placedWithFrame = frame;
    const QSize size = sizeWithin(available.size(), frame);
    // Lowered before the resize, because Qt would otherwise hold the window at its old minimum on
    // a small screen.
    setMinimumSize(QSize(kMinimumWidth, kMinimumHeight).boundedTo(size));
    resize(size);
    QRect outer(QPoint(0, 0), size + frame);
    outer.moveCenter(available.center());
    // The title bar never starts above or left of the free area.
    outer.moveTopLeft(QPoint(std::max(outer.left(), available.left()), std::max(outer.top(), available.top())));
    move(outer.topLeft());
}

void MainWindow::showWindow() {
    show();
    // Placed before the frame was known: once the window system tells it,
    // the first opening is centred again with the real frame.
    if (!_shownOnce) {
        _shownOnce = true;
        if (_placedWithFrame.isValid() && frameAllowance() != _placedWithFrame) {
            centreOnPointerScreen();
        }
    }
}

void MainWindow::hideWindow() { hide(); }

void MainWindow::minimize() { showMinimized(); }

bool MainWindow::isMinimized() const { return windowState().testFlag(Qt::WindowMinimized); }

void MainWindow::restore() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    showNormal();
}

void MainWindow::focus() {
    raise();
    activateWindow();
}

void MainWindow::setCloseGuard(bool on) { _closeGuard = on; }

void MainWindow::closeWindow() { close(); }

// With the guard on, a close is only a request: the window stays open and the listener decides.
// closeWindow() comes through here too, so the guard must be off before it can really close the
// window.
void MainWindow::closeEvent(QCloseEvent *event) {
    if (_closeGuard) {
        event->ignore();
        if (_listener.closeRequested) {
            _listener.closeRequested();
        }
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::changeEvent(QEvent *event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        const bool minimized = windowState().testFlag(Qt::WindowMinimized);
        if (!minimized && isVisible() && _centralViewFactory) {
            _makeCentralView();
        }
        // State changes also arrive for maximising and the like; the remembered flag lets the
        // listener hear only of real moves into and out of the minimised state, once each.
        if (minimized && !_wasMinimized) {
            _wasMinimized = true;
            if (_listener.minimized) {
                _listener.minimized();
            }
        } else if (!minimized && _wasMinimized) {
            _wasMinimized = false;
            if (_listener.restored) {
                _listener.restored();
            }
        }
    } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        if (_listener.focused) {
            _listener.focused();
        }
    }
}

} // namespace vendrel
