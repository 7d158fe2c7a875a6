/*
 * Lays out the window frame and keeps at most one page alive. A click in the navigation reaches
 * select, which moves the highlight, swaps the page through the page factory and reports the new
 * mode to the controller; the controller's changed signal comes back through _sync to refresh both
 * bars. Showing the shell builds the page if there is none, and the first paint schedules the tool
 * check. After construction the controller is tested through a QPointer before it is called,
 * because the shell may outlive it.
 */
#include "features/shell/manager_shell.h"

#include "ui_foundation/app_theme.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "features/shell/page_factory.h"
#include "features/shell/shell_navigation.h"
#include "features/shell/shell_status_bar.h"
#include "features/shell/shell_top_bar.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

// A 1 px line in the theme's divider colour.
class Divider : public QWidget {
public:
    Divider(Qt::Orientation orientation, QWidget *parent) : QWidget(parent) {
        if (orientation == Qt::Vertical) {
            setFixedWidth(1);
        } else {
            setFixedHeight(1);
        }
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.fillRect(rect(), AppTheme::current().divider);
    }
};

} // namespace

ManagerShell::ManagerShell(AppController *controller, QWidget *parent)
    : ManagerShell(controller, &createShellPage, &openRequiredToolsDialog, parent) {}

ManagerShell::ManagerShell(AppController *controller, PageFactory pages, RequiredToolsDialog requiredTools,
                           QWidget *parent)
    : QWidget(parent), _controller(controller), _controllerAlive(controller), _pages(std::move(pages)), _requiredTools(std::move(requiredTools)) {
    setObjectName(QStringLiteral("managerShell"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _navigation = new ShellNavigation([this](ShellSection section) { select(section); }, this);
    row->addWidget(_navigation);
    row->addWidget(new Divider(Qt::Vertical, this));
    auto *column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _topBar = new ShellTopBar(controller, this);
    column->addWidget(_topBar);
    column->addWidget(new Divider(Qt::Horizontal, this));
    _pageArea = new QWidget(this);
    _pageArea->setObjectName(QStringLiteral("shellPageArea"));
    _pageLayout = new QVBoxLayout(_pageArea);
    _pageLayout->setSpacing(0);
    column->addWidget(_pageArea, 1);
    _statusBar = new ShellStatusBar(controller, this);
    column->addWidget(_statusBar);
    row->addLayout(column, 1);

    // Needs the navigation, the top bar and the page layout, so it runs after all three exist.
    _applyWidth(width());
    connect(controller, &AppController::changed, this, &ManagerShell::_sync);
    controller->setUiMode(true, false, false);
}

ManagerShell::~ManagerShell() {
    // Tells the controller that the shell's pages are off screen, unless the controller was
    // destroyed first.
    if (_controllerAlive) {
        _controller->setUiMode(false, false, false);
    }
}

int ManagerShell::pageMargin() const { return _wide ? kWidePageMargin : kCompactPageMargin; }

// The old page is destroyed before this returns, so code running inside that page must not touch
// it afterwards. While the shell is hidden the section changes but no new page is built; showEvent
// does that later.
void ManagerShell::select(ShellSection section) {
    if (section == _section) {
        return;
    }
    _section = section;
    _navigation->setSelected(section);
    _showPage();
    if (_controllerAlive) {
        _controller->setUiMode(true, section == ShellSection::activity, section == ShellSection::profiles);
    }
}

void ManagerShell::_showPage() {
    if (_page != nullptr) {
        _pageLayout->removeWidget(_page);
        // At once: the old page must not outlive its section.
        delete _page;
        _page = nullptr;
    }
    if (!isVisible()) {
        // Built when the shell is shown.
        return;
    }
    _page = _pages(_section, _controller, _pageArea);
    ++_pageBuilds;
    _pageLayout->addWidget(_page);
    // A widget created under a visible parent starts hidden.
    _page->show();
}

void ManagerShell::_sync() {
    if (!_controllerAlive) {
        return;
    }
    _topBar->sync(width());
    _statusBar->sync();
}

void ManagerShell::_applyWidth(int width) {
    // At 1120 px the rail is extended and the page margin is 24; at 1119 the rail is compact and
    // the margin 18.
    _wide = width >= kWideMinWidth;
    _navigation->setExtended(_wide);
    const int margin = pageMargin();
    _pageLayout->setContentsMargins(margin, margin, margin, margin);
    _topBar->sync(width);
}

void ManagerShell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _applyWidth(event->size().width());
}

void ManagerShell::showEvent(QShowEvent *event) {
    // Qt has already marked the shell visible here, so the isVisible test in _showPage passes. A
    // page kept while the shell was hidden is reused.
    if (_page == nullptr) {
        // Before the first frame, so that it shows the page.
        _showPage();
    }
    QWidget::showEvent(event);
}

void ManagerShell::paintEvent(QPaintEvent *event) {
    QWidget::paintEvent(event);
    if (!_preflightStarted) {
        // Set when the check is scheduled, so further paints before it runs don't queue a second
        // one.
        _preflightStarted = true;
        // After the frame has reached the screen.
        QTimer::singleShot(0, this, &ManagerShell::_startPreflight);
    }
}

void ManagerShell::_startPreflight() {
    if (!_controllerAlive) {
        return;
    }
    fireAndForget(_preflight(QPointer<ManagerShell>(this), _controller, _requiredTools),
                  QStringLiteral("start-up tool check"));
}

// Static, with its arguments by value, so that the coroutine holds no this pointer across the
// wait: the shell or the controller may be destroyed before the answer comes. Both are tested
// again after it.
QCoro::Task<void> ManagerShell::_preflight(QPointer<ManagerShell> self, AppController *controller,
                                           RequiredToolsDialog dialog) {
    QPointer<QObject> alive(controller);
    const bool missing = co_await controller->runStartupToolPreflight();
    // A shell hidden in the meantime gets no dialog, yet the check counts as answered.
    if (!missing || !self || !alive || !self->isVisible() || !dialog) {
        if (self) {
            self->_preflightAnswered = true;
        }
        co_return;
    }
    // Set before the dialog opens: it is up once the call below suspends.
    self->_preflightAnswered = true;
    co_await dialog(self.data(), controller);
}

} // namespace vendrel
