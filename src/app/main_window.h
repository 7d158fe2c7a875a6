#pragma once

#include "platform/desktop_window.h"

#include <QMainWindow>

#include <functional>

namespace vendrel {

// The program's one main window, 1320 x 820 (at least 900 x 620), titled
// "Vendrel", centred on the screen under the pointer; on a screen whose free
// area is smaller (a small screen, or a large scale factor) the window and
// its minimum shrink to fit it with the frame, and the pages scroll. While the close guard
// is on, closing only reports the request; minimise, restore and activation
// are reported through the listener.
class MainWindow final : public QMainWindow, public DesktopWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 1320;
    static constexpr int kHeight = 820;
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 620;
    // The frame and title bar assumed before the window manager has told
    // them (logical pixels).
    static constexpr int kFrameAllowanceWidth = 16;
    static constexpr int kFrameAllowanceHeight = 48;

    // centralView: the root view, owned by the window from then on.
    explicit MainWindow(QWidget *centralView = nullptr, QWidget *parent = nullptr);

    // Makes the root view when the window is first shown, not before: a
    // window that starts in the tray costs nothing until it is opened. A
    // window shown minimised makes it once it is on screen or restored.
    void setCentralViewFactory(std::function<QWidget *()> factory);
    // Whether a root view is still to be made on the first show.
    bool centralViewPending() const { return static_cast<bool>(_centralViewFactory); }
    void setVisible(bool visible) override;

    void setListener(Listener listener) override;
    QCoro::Task<void> prepare() override;
    void showWindow() override;
    void hideWindow() override;
    void minimize() override;
    bool isMinimized() const override;
    void restore() override;
    void focus() override;
    void setCloseGuard(bool on) override;
    void closeWindow() override;

    bool closeGuard() const { return _closeGuard; }
    // Fits the window to the available area of the screen that holds the
    // pointer (the primary screen when none does) and centres it there.
    void centreOnPointerScreen();
    // The window's size inside an available area, given the frame's size.
    static QSize sizeWithin(const QSize &available, const QSize &frame);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _makeCentralView();
    QSize frameAllowance() const;

    Listener _listener;
    std::function<QWidget *()> _centralViewFactory;
    bool _closeGuard = false;
    bool _wasMinimized = false;
    bool _shownOnce = false;
    // The frame's size the window was last placed with (none before).
    QSize _placedWithFrame;
};

} // namespace vendrel
