#pragma once

#include "platform/desktop_window.h"

#include <QMainWindow>

#include <functional>

namespace vendrel {

// The program's one main window, 1320 x 820 (at least 900 x 620), titled
// "Vendrel", centred on the screen under the pointer. While the close guard
// is on, closing only reports the request; minimise, restore and activation
// are reported through the listener.
class MainWindow final : public QMainWindow, public DesktopWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 1320;
    static constexpr int kHeight = 820;
    static constexpr int kMinimumWidth = 900;
    static constexpr int kMinimumHeight = 620;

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
    // Centres the window in the available area of the screen that holds the
    // pointer (the primary screen when none does).
    void centreOnPointerScreen();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _makeCentralView();

    Listener _listener;
    std::function<QWidget *()> _centralViewFactory;
    bool _closeGuard = false;
    bool _wasMinimized = false;
};

} // namespace vendrel
