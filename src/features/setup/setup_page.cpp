/*
 * Builds the page with the tool cards, the key and platform panels and the update panel, and keeps
 * it in step with the controller. A change notification schedules a rebuild, and build() makes the
 * widgets only when there are none or a language change asked for new ones, then runs _update() to
 * fill them from the controller's current state. Clicks go the other way: each button holds a
 * closure that starts a controller coroutine, and the page shows the outcome when the controller
 * next reports a change. Removing a tool takes a longer path through confirmUninstall(), which
 * asks, runs the command and shows its report.
 */
#include "features/setup/setup_page.h"

#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "widgets/confirmation_dialog.h"
#include "features/setup/environment_panels.h"
#include "features/setup/tool_card.h"
#include "features/setup/uninstall_report_dialog.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/material_icons.h"
#include "widgets/section_header.h"

#include <QScrollArea>
#include <QEvent>
#include <QLabel>

#include <QPointer>

namespace vendrel {

namespace {

constexpr char16_t kBoltIcon = 0xea0b;     // bolt
constexpr char16_t kPsychologyIcon = 0xea4a; // psychology: a head with a gear

} // namespace

// The first build runs before the trailing stretch is added and before the controller is
// connected, so a scheduled rebuild always finds the views in place.
SetupPage::SetupPage(AppController *controller, QWidget *parent) : ScrollingPage(parent), _controller(controller) {
    rebuild();
    addTrailingStretch();
    connect(controller, &AppController::changed, this, &SetupPage::scheduleRebuild);
}

// The check is started and not awaited, so this returns at once. The text names the task. A page
// that is already hidden again starts no check.
void SetupPage::afterFirstFrame() {
    if (isVisible()) {
        fireAndForget(_controller->refreshEnvironmentWithUpdates(), QStringLiteral("Environment check"));
    }
}

// The flag is set before the base class handles the event, so a rebuild that follows from that
// handling already sees it.
void SetupPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // The panels' fixed texts are looked up as they are made.
        _remake = true;
    }
    ScrollingPage::changeEvent(event);
}

// Clearing the flag first means one language change remakes the views once. _update() follows in
// both cases, since _makeViews() leaves titles, labels and actions empty.
void SetupPage::build() {
    if (_toolRow == nullptr || _remake) {
        _remake = false;
        _makeViews();
    }
    _update();
}

void SetupPage::_makeViews() {
    AppController *c = _controller;
    QWidget *content = this->content();
    const int innerWidth = contentWidth();
    _rescan = new AppActionButton(QString(), icons::refresh, {}, true);
    setHeader(QString(), QString(), {_rescan});

    auto *toolRow = new AdaptiveRow(kToolCardsBreakpoint, 16, content);
    toolRow->setStretchToTallest(true);
    // This drops only the pointers, as the list does not own the cards. It must be refilled before
    // _update() runs, which walks it by index.
    _cards.clear();
    // The order of the icons fixes the order of the cards and has to match the rows of the table
    // in _update(), where card i takes row i.
    for (const char16_t icon : {kBoltIcon, kPsychologyIcon, icons::hub}) {
        ToolCard::Content toolContent;
        toolContent.icon = icon;
        // Both links lead out of the application.
        toolContent.guide.external = true;
        toolContent.site.external = true;
        auto *view = new ToolCard(std::move(toolContent), content);
        toolRow->addView(view, 1);
        _cards.append(view);
    }
    replaceView(_toolRow, toolRow);
    toolRow->resize(innerWidth, 10);

    auto *panelRow = new AdaptiveRow(kPanelsBreakpoint, 16, content);
    _credentials = new CredentialPanel(c, content);
    _platform = new PlatformPanel(c, content);
    panelRow->addView(_credentials, 3);
    panelRow->addView(_platform, 2);
    replaceView(_panelRow, panelRow);
    panelRow->resize(innerWidth, 10);

    auto *updates = new UpdatePanel(c, content);
    replaceView(_updates, updates);
}

// Writes the controller's state into the existing views without creating any widget, so it can run
// on every change. It needs _makeViews() to have run, because it uses the rescan button and the
// panels unchecked.
void SetupPage::_update() {
    AppController *c = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const bool busy = c->busy();

    if (SectionHeader *header = this->header()) {
        header->titleLabel()->setText(t("environmentAi"));
        scrollArea()->setAccessibleName(t("environmentAi"));
        header->subtitleLabel()->setText(t("environmentAiSubtitle"));
    }
    const QString rescan = t("rescan");
    if (_rescan->text() != rescan) {
        _rescan->setText(rescan);
        _rescan->setAccessibleName(rescan);
    }
    // While the controller is busy the button gets an empty function, so a second scan cannot be
    // started from here. The next change with busy() false gives the action back.
    _rescan->setAction(busy ? std::function<void()>() : [this] {
        startCommand(this, [c = _controller] { return c->refreshAll(); });
    });

    // The tool cards.
    const std::optional<EnvironmentStatus> &status = c->environmentStatus();
    using ToolCommand = QCoro::Task<void> (AppController::*)();
    using UninstallCall = QCoro::Task<ToolUninstallReport> (AppController::*)();
    using LinkCall = QCoro::Task<void> (AppController::*)();
    // One row for each card. The tool pointers are null until a first scan has produced a status
    // and are used only within this call, since the status is copied into the card's content. A
    // new tool needs a row here and an icon in _makeViews(), at the same position.
    const struct {
        QString title;
        char16_t icon;
        const ToolStatus *tool;
        const char *install;
        const char *update;
        const char *uninstall;
        const char *uninstallDetail;
        ToolCommand installCommand;
        UninstallCall uninstallCommand;
        const char *linkLabel;
        LinkCall link;
        bool guide;
        QString key; // the tool as the controller names it
    } cards[] = {
        {QStringLiteral("uv"), kBoltIcon, status ? &status->uv() : nullptr, "installUv", "updateUv", "uninstallUv",
         "uninstallUvDetail", &AppController::installOrUpdateUv, &AppController::uninstallUv, "installDocs",
         &AppController::openUvDocs, true, QStringLiteral("uv")},
        {QStringLiteral("Serena Agent"), kPsychologyIcon, status ? &status->serena() : nullptr, "installSerena",
         "updateSerena", "uninstallSerena", "uninstallSerenaDetail", &AppController::installOrUpdateSerena,
         &AppController::uninstallSerena, "docs", &AppController::openSerenaDocs, false, QStringLiteral("serena")},
        {QStringLiteral("tunnel-client"), icons::hub, status ? &status->tunnelClient() : nullptr, "installTunnelClient",
         "updateTunnelClient", "uninstallTunnelClient", "uninstallTunnelClientDetail",
         &AppController::installOrUpdateTunnelClient, &AppController::uninstallTunnelClient, "tunnelClientWebsite",
         &AppController::openTunnelClientWebsite, false, QStringLiteral("tunnelClient")},
    };
    for (qsizetype i = 0; i < _cards.size(); ++i) {
        const auto &card = cards[i];
        ToolCard::Content toolContent;
        toolContent.title = card.title;
        toolContent.icon = card.icon;
        if (card.tool != nullptr) {
            toolContent.status = *card.tool;
        }
        // The command is captured by value because the table is gone by the time of a click. The
        // link stays active while the controller is busy. It fills either the guide or the site
        // slot, and the other slot keeps no label, which hides its button.
        ToolCard::Link link{t(card.linkLabel),
                            [this, command = card.link] {
                                startCommand(this, [c = _controller, command] { return (c->*command)(); });
                            },
                            true};
        (card.guide ? toolContent.guide : toolContent.site) = link;
        // An unscanned tool offers neither button. A missing tool offers only the install, an
        // installed one with an update offers the update and the uninstall, and an installed one
        // that is up to date offers only the uninstall. While busy the labels stay but the actions
        // are left out, so the buttons are shown disabled and the card keeps its shape.
        if (card.tool != nullptr) {
            const bool installed = card.tool->installed();
            if (!installed || card.tool->updateAvailable()) {
                toolContent.installOrUpdate.label = t(installed ? card.update : card.install);
                if (!busy) {
                    toolContent.installOrUpdate.action = [this, command = card.installCommand] {
                        startCommand(this, [c = _controller, command] { return (c->*command)(); });
                    };
                }
            }
            if (installed) {
                toolContent.uninstall.label = t(card.uninstall);
                if (!busy) {
                    // The detail and title are captured as finished texts, so the dialog uses the
                    // language of the last update.
                    toolContent.uninstall.action = [this, command = card.uninstallCommand, detail = t(card.uninstallDetail),
                                             title = card.title] {
                        fireAndForget(confirmUninstall([c = _controller, command] { return (c->*command)(); }, detail,
                                                       title),
                                      QStringLiteral("Tool removal"));
                    };
                }
            }
        }
        // The failure is looked up apart from the status, so it shows even for a tool that has not
        // been scanned.
        if (const std::optional<QString> failure = c->toolInstallFailure(card.key)) {
            toolContent.failure =
                localizedText(this, QStringLiteral("toolInstallFailed"), {{QStringLiteral("reason"), *failure}});
        }
        _cards[i]->setContent(std::move(toolContent));
    }
    _credentials->refresh();
    _platform->refresh();
    _updates->refresh();
}

// The parameters are taken by value because the coroutine outlives the click that started it. The
// page and its window may be destroyed at either co_await, so both are held through QPointer and
// tested again afterwards.
QCoro::Task<void> SetupPage::confirmUninstall(UninstallCommand command, QString detail, QString title) {
    QPointer<SetupPage> self(this);
    QPointer<QWidget> context(window());
    auto *dialog = new ConfirmationDialog(
        localizedText(this, QStringLiteral("uninstallToolTitle"), {{QStringLiteral("tool"), title}}), detail,
        localizedText(this, QStringLiteral("uninstallConfirm")), icons::deleteIcon,
        ConfirmationDialog::ConfirmStyle::tonal, context);
    const bool yes = co_await askConfirmation(context, dialog);
    // Leaving the page while the question is open counts as a refusal, even if the answer was yes.
    if (!yes || !self || !self->isVisible()) {
        co_return;
    }
    ToolUninstallReport report = co_await command();
    // The removal has finished by now. Only its report is dropped when the page is gone or hidden.
    if (!self || !self->isVisible() || !context) {
        co_return;
    }
    co_await showUninstallReport(context, std::move(report));
}

} // namespace vendrel
