#include "features/setup/setup_page.h"

#include "app/localized_text.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "features/setup/confirmation_dialog.h"
#include "features/setup/environment_panels.h"
#include "features/setup/tool_card.h"
#include "features/setup/uninstall_report_dialog.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/material_icons.h"
#include "widgets/section_header.h"

#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

void replaceView(QBoxLayout *layout, QWidget *current, QWidget *next) {
    if (current != nullptr) {
        const int index = layout->indexOf(current);
        current->hide();
        current->deleteLater();
        layout->insertWidget(index, next);
    } else {
        layout->addWidget(next);
    }
}

constexpr char16_t kBoltIcon = 0xea0b;     // bolt
constexpr char16_t kPsychologyIcon = 0xea4a; // psychology: a head with a gear

} // namespace

SetupPage::SetupPage(AppController *controller, QWidget *parent) : QWidget(parent), _controller(controller) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget();
    _column = new QVBoxLayout(content);
    _column->setContentsMargins(28, 24, 28, 28);
    _column->setSpacing(18);
    _scroll->setWidget(content);
    _scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(_scroll);
    rebuild();
    _column->addStretch(1);
    connect(controller, &AppController::changed, this, &SetupPage::_scheduleRebuild);
}

void SetupPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!_scanned) {
        _scanned = true;
        // After the first frame, and only while the page is still shown.
        QTimer::singleShot(0, this, [this] {
            if (isVisible()) {
                fireAndForget(_controller->refreshEnvironmentWithUpdates(), QStringLiteral("Environment check"));
            }
        });
    }
}

void SetupPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        _scheduleRebuild();
    }
    QWidget::changeEvent(event);
}

void SetupPage::_scheduleRebuild() {
    if (_rebuildPending) {
        return;
    }
    _rebuildPending = true;
    QTimer::singleShot(0, this, [this] {
        if (_rebuildPending) {
            rebuild();
        }
    });
}

void SetupPage::rebuild() {
    _rebuildPending = false;
    AppController *c = _controller;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QWidget *content = _scroll->widget();
    const bool busy = c->busy();
    const int innerWidth = content->width() - _column->contentsMargins().left() - _column->contentsMargins().right();

    _rescan = new AppActionButton(t("rescan"), icons::refresh,
                                  busy ? std::function<void()>() : [this] {
                                      startCommand(this, [c = _controller] { return c->refreshAll(); });
                                  },
                                  true);
    QWidget *header = new SectionHeader(t("environmentAi"), t("environmentAiSubtitle"), {_rescan}, content);
    replaceView(_column, _header, header);
    _header = header;

    // The tool cards.
    const std::optional<EnvironmentStatus> &status = c->environmentStatus();
    using ToolCommand = QCoro::Task<void> (AppController::*)();
    using UninstallCall = QCoro::Task<ToolUninstallReport> (AppController::*)();
    using LinkCall = QCoro::Task<void> (AppController::*)();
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
    } cards[] = {
        {QStringLiteral("uv"), kBoltIcon, status ? &status->uv() : nullptr, "installUv", "updateUv", "uninstallUv",
         "uninstallUvDetail", &AppController::installOrUpdateUv, &AppController::uninstallUv, "installDocs",
         &AppController::openUvDocs, true},
        {QStringLiteral("Serena Agent"), kPsychologyIcon, status ? &status->serena() : nullptr, "installSerena",
         "updateSerena", "uninstallSerena", "uninstallSerenaDetail", &AppController::installOrUpdateSerena,
         &AppController::uninstallSerena, "docs", &AppController::openSerenaDocs, false},
        {QStringLiteral("tunnel-client"), icons::hub, status ? &status->tunnelClient() : nullptr, "installTunnelClient",
         "updateTunnelClient", "uninstallTunnelClient", "uninstallTunnelClientDetail",
         &AppController::installOrUpdateTunnelClient, &AppController::uninstallTunnelClient, "tunnelClientWebsite",
         &AppController::openTunnelClientWebsite, false},
    };
    auto *toolRow = new AdaptiveRow(kToolCardsBreakpoint, 16, content);
    toolRow->setStretchToTallest(true);
    _cards.clear();
    for (const auto &card : cards) {
        ToolCard::Content toolContent;
        toolContent.title = card.title;
        toolContent.icon = card.icon;
        if (card.tool != nullptr) {
            toolContent.status = *card.tool;
        }
        ToolCard::Link link{t(card.linkLabel),
                            [this, command = card.link] {
                                startCommand(this, [c = _controller, command] { return (c->*command)(); });
                            },
                            true};
        (card.guide ? toolContent.guide : toolContent.site) = link;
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
                    toolContent.uninstall.action = [this, command = card.uninstallCommand, detail = t(card.uninstallDetail),
                                             title = card.title] {
                        fireAndForget(confirmUninstall([c = _controller, command] { return (c->*command)(); }, detail,
                                                       title),
                                      QStringLiteral("Tool removal"));
                    };
                }
            }
        }
        auto *view = new ToolCard(std::move(toolContent), content);
        toolRow->addView(view, 1);
        _cards.append(view);
    }
    replaceView(_column, _toolRow, toolRow);
    _toolRow = toolRow;
    toolRow->resize(innerWidth, 10);

    auto *panelRow = new AdaptiveRow(kPanelsBreakpoint, 16, content);
    _credentials = new CredentialPanel(c, content);
    _platform = new PlatformPanel(c, content);
    panelRow->addView(_credentials, 3);
    panelRow->addView(_platform, 2);
    replaceView(_column, _panelRow, panelRow);
    _panelRow = panelRow;
    panelRow->resize(innerWidth, 10);

    auto *updates = new UpdatePanel(c, content);
    replaceView(_column, _updates, updates);
    _updates = updates;
}

QCoro::Task<void> SetupPage::confirmUninstall(UninstallCommand command, QString detail, QString title) {
    QPointer<SetupPage> self(this);
    QPointer<QWidget> context(window());
    auto *dialog = new ConfirmationDialog(
        localizedText(this, QStringLiteral("uninstallToolTitle"), {{QStringLiteral("tool"), title}}), detail,
        localizedText(this, QStringLiteral("uninstallConfirm")), icons::deleteIcon,
        ConfirmationDialog::ConfirmStyle::tonal, context);
    const bool yes = co_await askConfirmation(context, dialog);
    if (!yes || !self || !self->isVisible()) {
        co_return;
    }
    ToolUninstallReport report = co_await command();
    if (!self || !self->isVisible() || !context) {
        co_return;
    }
    co_await showUninstallReport(context, std::move(report));
}

} // namespace vendrel
