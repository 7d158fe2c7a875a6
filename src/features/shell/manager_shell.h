#pragma once

#include "features/shell/shell_section.h"

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QVBoxLayout;

namespace vendrel {

class AppController;
class ShellNavigation;
class ShellStatusBar;
class ShellTopBar;

// The frame of the window: the navigation rail, the top bar, the page of
// the selected section and the status bar. It tells the controller which
// page is on screen, creates a section's page on entry and destroys it on
// leaving, and once its first frame is drawn runs the start-up check of the
// required tools. No page is built before the shell is first shown: a
// window that starts in the tray costs only its frame until it is opened.
class ManagerShell : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideMinWidth = 1120;
    static constexpr int kWidePageMargin = 24;
    static constexpr int kCompactPageMargin = 18;

    using PageFactory = std::function<QWidget *(ShellSection, AppController *, QWidget *)>;
    using RequiredToolsDialog = std::function<QCoro::Task<void>(QWidget *, AppController *)>;

    explicit ManagerShell(AppController *controller, QWidget *parent = nullptr);
    // Tests give their own pages and dialog.
    ManagerShell(AppController *controller, PageFactory pages, RequiredToolsDialog requiredTools,
                 QWidget *parent = nullptr);
    ~ManagerShell() override;

    AppController *controller() const { return _controller; }
    ShellSection section() const { return _section; }
    // Selects a section; the selected one again changes nothing.
    void select(ShellSection section);

    bool isWide() const { return _wide; }
    int pageMargin() const;
    // The page of the selected section; none before the shell is first shown.
    QWidget *page() const { return _page; }
    ShellNavigation *navigation() const { return _navigation; }
    ShellTopBar *topBar() const { return _topBar; }
    ShellStatusBar *statusBar() const { return _statusBar; }
    // How many pages the shell has created.
    int pageBuilds() const { return _pageBuilds; }
    bool preflightStarted() const { return _preflightStarted; }
    // The start-up tool check has its answer: nothing is missing, or the
    // dialog offering the missing tools is up.
    bool preflightAnswered() const { return _preflightAnswered; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void _sync();
    void _applyWidth(int width);
    void _showPage();
    void _startPreflight();
    static QCoro::Task<void> _preflight(QPointer<ManagerShell> self, AppController *controller,
                                        RequiredToolsDialog dialog);

    AppController *_controller;
    // Null once the controller is gone.
    QPointer<QObject> _controllerAlive;
    PageFactory _pages;
    RequiredToolsDialog _requiredTools;
    ShellSection _section = ShellSection::overview;
    bool _wide = true;
    bool _preflightStarted = false;
    bool _preflightAnswered = false;
    int _pageBuilds = 0;
    ShellNavigation *_navigation;
    ShellTopBar *_topBar;
    ShellStatusBar *_statusBar;
    QWidget *_pageArea;
    QVBoxLayout *_pageLayout;
    QWidget *_page = nullptr;
};

} // namespace vendrel
