/*
 * Builds a card with one text line and two command buttons, and matches the buttons to what the
 * controller allows at that moment. The constructor lays out the widgets with empty captions, then
 * calls sync(), which reads the controller and fills in texts, actions and tooltips. The card does
 * not watch the controller itself, so sync() has to be called again after a change of state or
 * language.
 */
#include "features/projects/ownership_strip.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QHBoxLayout>
#include <QLabel>

namespace vendrel {

OwnershipStrip::OwnershipStrip(AppController *controller, QWidget *parent) : QFrame(parent), _controller(controller) {
    setObjectName(QStringLiteral("ownershipStrip"));
    setProperty("vendrelCard", true);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(12);
    row->addWidget(new IconLabel(icons::lockOpen, 20, theme_color::primary(), this));
    _detail = plainLabel(QString(), this);
    _detail->setWordWrap(true);
    row->addWidget(_detail, 1);
    auto *buttons = new QWidget(this);
    auto *flow = new FlowLayout(buttons, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    flow->setRowAlignment(Qt::AlignRight);
    _startAll = new AppActionButton(QString(), icons::play, nullptr, false, false, false, std::nullopt, buttons);
    _stopAll = new AppActionButton(QString(), icons::stop, nullptr, false, false, false, std::nullopt, buttons);
    flow->addWidget(_startAll);
    flow->addWidget(_stopAll);
    row->addWidget(buttons);
    sync();
}

void OwnershipStrip::sync() {
    AppController *controller = _controller;
    _detail->setText(localizedText(this, QStringLiteral("runtimeControlEnabledDetail")));
    _startAll->setText(localizedText(this, QStringLiteral("startAll")));
    _stopAll->setText(localizedText(this, QStringLiteral("stopAll")));
    const bool canStart = controller->canStartAllProjects();
    const bool canStop = controller->canStopAllProjects();
    // An empty function leaves the button without an action. The inner coroutine captures the
    // controller pointer alone, so the command itself does not reach through the strip.
    _startAll->setAction(canStart ? std::function<void()>([this, controller] {
        startCommand(this, [controller]() -> QCoro::Task<void> { co_await controller->startAllProjects(); });
    })
                                  : std::function<void()>());
    _stopAll->setAction(canStop ? std::function<void()>([this, controller] {
        startCommand(this, [controller]() -> QCoro::Task<void> { co_await controller->stopAllProjects(); });
    })
                                : std::function<void()>());
    // The tooltip gives a reason only while the action is withheld; an empty string clears one
    // left by an earlier sync.
    _startAll->setPlainToolTip(canStart ? QString() : localizedText(this, QStringLiteral("allProjectsRunningBusy")));
    _stopAll->setPlainToolTip(canStop ? QString() : localizedText(this, QStringLiteral("noManagedProjectRunning")));
    // New captions can change the buttons' widths, so the layout has to ask for their sizes again.
    _startAll->updateGeometry();
    _stopAll->updateGeometry();
}

} // namespace vendrel
