#pragma once

#include "widgets/scrolling_page.h"

#include <QList>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

class AdaptiveRow;
class AppActionButton;
class AppController;
class CredentialPanel;
class PlatformPanel;
class ToolCard;
class ToolUninstallReport;
class UpdatePanel;

// The Environment page: the three required tools, the runtime API keys,
// the desktop behaviour and the application updates. It scans the tools
// with the latest-version check once after it is first shown. Its views are
// made once (again after a language change); each change from the
// controller updates them in place.
class SetupPage : public ScrollingPage {
    Q_OBJECT
public:
    static constexpr int kToolCardsBreakpoint = 900;
    static constexpr int kPanelsBreakpoint = 1000;

    explicit SetupPage(AppController *controller, QWidget *parent = nullptr);

    AppController *controller() const { return _controller; }
    AppActionButton *rescanButton() const { return _rescan; }
    // uv, Serena Agent, tunnel-client.
    const QList<ToolCard *> &toolCards() const { return _cards; }
    AdaptiveRow *toolRow() const { return _toolRow; }
    AdaptiveRow *panelRow() const { return _panelRow; }
    CredentialPanel *credentialPanel() const { return _credentials; }
    PlatformPanel *platformPanel() const { return _platform; }
    UpdatePanel *updatePanel() const { return _updates; }

    // The removal flow: confirm, run, then show the report while the page
    // is still there.
    using UninstallCommand = std::function<QCoro::Task<ToolUninstallReport>()>;
    QCoro::Task<void> confirmUninstall(UninstallCommand command, QString detail, QString title);

protected:
    // From the controller; a change notification schedules it.
    void build() override;
    // The scan with the latest-version check, while the page is still shown.
    void afterFirstFrame() override;
    void changeEvent(QEvent *event) override;

private:
    void _makeViews();
    void _update();

    AppController *_controller;
    AdaptiveRow *_toolRow = nullptr;
    AdaptiveRow *_panelRow = nullptr;
    UpdatePanel *_updates = nullptr;
    AppActionButton *_rescan = nullptr;
    QList<ToolCard *> _cards;
    CredentialPanel *_credentials = nullptr;
    PlatformPanel *_platform = nullptr;
    bool _remake = false;
};

} // namespace vendrel
