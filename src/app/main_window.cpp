#include "app/main_window.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWindowStateChangeEvent>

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

void MainWindow::setCentralViewFactory(std::function<QWidget *()> factory) {
    _centralViewFactory = std::move(factory);
}

void MainWindow::setVisible(bool visible) {
    if (visible && _centralViewFactory) {
        // Taken first: making the view may show the window again.
        const std::function<QWidget *()> factory = std::exchange(_centralViewFactory, {});
        if (QWidget *view = factory()) {
            setCentralWidget(view);
        }
    }
    QMainWindow::setVisible(visible);
}

void MainWindow::setListener(Listener listener) { _listener = std::move(listener); }

QCoro::Task<void> MainWindow::prepare() {
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kWidth, kHeight);
    setWindowTitle(QStringLiteral("Vendrel"));
    centreOnPointerScreen();
    co_return;
}

void MainWindow::centreOnPointerScreen() {
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    setScreen(screen);
    const QRect available = screen->availableGeometry();
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(available.center());
    move(frame.topLeft());
}

void MainWindow::showWindow() { show(); }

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
