#include "features/setup/environment_panels.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "features/setup/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "widgets/adaptive_row.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/credential_label.h"
#include "widgets/elided_label.h"
#include "widgets/empty_panel.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_badge.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/selectable_label.h"
#include "widgets/status_badge.h"
#include "widgets/toggle_switch.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

namespace vendrel {

namespace {

QLabel *panelTitle(const QString &text, QWidget *parent) {
    QLabel *title = plainLabel(text, parent);
    QFont font = AppTheme::font(TextStyle::titleSmall);
    font.setWeight(QFont::ExtraBold);
    title->setFont(font);
    title->setWordWrap(true);
    return title;
}

QLabel *smallText(const QString &text, QWidget *parent, bool muted = true) {
    QLabel *label = plainLabel(text, parent);
    label->setFont(AppTheme::font(TextStyle::bodySmall));
    label->setWordWrap(true);
    label->setProperty("vendrelMuted", muted);
    return label;
}

// An icon, a title and a wrapped subtitle, then the trailing view.
QWidget *listRow(QWidget *leading, const QString &title, const QString &subtitle, QWidget *trailing, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(12);
    if (leading != nullptr) {
        leading->setParent(row);
        line->addWidget(leading, 0, Qt::AlignVCenter);
    }
    auto *texts = new QVBoxLayout();
    texts->setSpacing(2);
    QLabel *titleLabel = plainLabel(title, row);
    QFont font = AppTheme::font(TextStyle::body);
    font.setWeight(QFont::DemiBold);
    titleLabel->setFont(font);
    titleLabel->setWordWrap(true);
    texts->addWidget(titleLabel);
    texts->addWidget(smallText(subtitle, row));
    line->addLayout(texts, 1);
    if (trailing != nullptr) {
        trailing->setParent(row);
        line->addWidget(trailing, 0, Qt::AlignVCenter);
    }
    return row;
}

} // namespace

// ---------------------------------------------------------------- keys

CredentialPanel::CredentialPanel(AppController *controller, QWidget *parent)
    : SurfaceCard(nullptr, 18, parent), _controller(controller) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const bool busy = controller->busy();
    QVBoxLayout *column = contentLayout();
    column->setSpacing(10);

    auto *top = new QHBoxLayout();
    top->setSpacing(10);
    top->addWidget(new IconLabel(icons::key, 22, theme_color::primary(), this), 0, Qt::AlignVCenter);
    top->addWidget(panelTitle(t("runtimeApiKey"), this), 1, Qt::AlignVCenter);
    _add = new AppActionButton(t("addApiKey"), icons::add,
                               busy ? std::function<void()>() : [this] {
                                   startCommand(window(), [context = QPointer<QWidget>(window()), c = _controller]()
                                                              -> QCoro::Task<void> {
                                       if (context) {
                                           co_await showCredentialDialog(context, c);
                                       }
                                   });
                               },
                               true);
    top->addWidget(_add, 0, Qt::AlignVCenter);
    column->addLayout(top);
    column->addWidget(smallText(t("runtimeApiKeyDetail"), this));
    column->addWidget(makeDivider(this));

    const std::vector<RuntimeCredential> &credentials = controller->credentials();
    if (credentials.empty()) {
        _empty = new EmptyPanel(icons::keyOff, t("noRuntimeApiKey"), t("runtimeApiKeyEmptyDetail"), this);
        column->addWidget(_empty);
    }
    for (const RuntimeCredential &credential : credentials) {
        const LocalizedValues preview = {{QStringLiteral("preview"), credential.preview()}};
        QString subtitle;
        if (credential.isEnvironment()) {
            subtitle = localizedText(this, QStringLiteral("providedByEnvironment"), preview);
        } else if (credential.hasSecret()) {
            subtitle = localizedText(this, QStringLiteral("storedSecurely"), preview);
        } else {
            subtitle = localizedText(this, QStringLiteral("secretUnavailable"), preview);
        }
        _subtitles.append(subtitle);
        QWidget *leading = nullptr;
        if (credential.isEnvironment()) {
            leading = IconBadge::secondary(icons::terminal, IconBadge::Shape::circle, 32, 18);
        } else {
            // As wide as the environment key's circle, so the names line up.
            leading = new IconLabel(icons::lock, 18, theme_color::muted());
            leading->setFixedSize(32, 32);
        }
        QWidget *trailing = nullptr;
        if (credential.isEnvironment()) {
            auto *badge = new StatusBadge(t("external"), icons::shield, false);
            _externalBadges.append(badge);
            _deletes.append(nullptr);
            trailing = badge;
        } else {
            auto *remove = new AppActionButton(
                AppActionButton::Variant::icon, t("removeCredential"), icons::deleteIcon,
                busy ? std::function<void()>() : [this, credential] {
                    const auto tt = [this](const QString &key, const LocalizedValues &values = {}) {
                        return localizedText(this, key, values);
                    };
                    auto *dialog = new ConfirmationDialog(
                        tt(QStringLiteral("removeCredentialTitle"), {{QStringLiteral("name"), credential.name()}}),
                        tt(QStringLiteral("removeCredentialDetail")), tt(QStringLiteral("remove")), 0,
                        ConfirmationDialog::ConfirmStyle::filled, window());
                    startCommand(window(), [context = QPointer<QWidget>(window()), c = _controller, credential,
                                            dialog]() -> QCoro::Task<void> {
                        const bool yes = co_await askConfirmation(context, dialog);
                        if (yes) {
                            co_await c->deleteCredential(credential);
                        }
                    });
                });
            remove->setPlainToolTip(t("removeCredential"));
            _deletes.append(remove);
            trailing = remove;
        }
        column->addWidget(listRow(leading, credentialLabel(this, credential), subtitle, trailing, this));
    }

    column->addWidget(makeDivider(this));
    auto *links = new QWidget(this);
    auto *flow = new FlowLayout(links, 8, 8);
    const struct {
        const char *key;
        QCoro::Task<void> (AppController::*command)();
    } linkDefs[] = {{"openAiRuntimeKeys", &AppController::openRuntimeKeys},
                    {"manageOpenAiTunnels", &AppController::openTunnels}};
    for (const auto &link : linkDefs) {
        auto *button = new AppActionButton(
            t(link.key), icons::globe,
            [this, command = link.command] {
                startCommand(window(), [c = _controller, command] { return (c->*command)(); });
            },
            false, true);
        flow->addWidget(button);
        _links.append(button);
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    links->setSizePolicy(flowPolicy);
    column->addWidget(links);
}

// ------------------------------------------------------------- desktop

PlatformPanel::PlatformPanel(AppController *controller, QWidget *parent) : SurfaceCard(nullptr, 18, parent) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    QVBoxLayout *column = contentLayout();
    column->setSpacing(8);
    column->addWidget(panelTitle(t("desktopBehavior"), this));

    _switch = new ToggleSwitch(controller->startupEnabled());
    _switch->setEnabled(!controller->busy());
    // The switch shows the controller's state only: a click asks for the
    // change and puts the switch back until the controller has stored it.
    connect(_switch, &QAbstractButton::clicked, this, [this, controller](bool wanted) {
        _switch->setChecked(controller->startupEnabled());
        startCommand(window(), [controller, wanted] { return controller->setStartupEnabled(wanted); });
    });
    column->addWidget(listRow(nullptr, t("launchAtLogin"), t("launchAtLoginDetail"), _switch, this));

    const struct {
        char16_t icon;
        const char *title;
        const char *detail;
    } fixed[] = {{icons::layers, "singleInstance", "singleInstanceDetail"},
                 {icons::bell, "statusNotifications", "statusNotificationsDetail"}};
    for (const auto &info : fixed) {
        column->addWidget(listRow(new IconLabel(info.icon, 20, theme_color::muted()), t(info.title), t(info.detail),
                                  new StatusBadge(t("enabled"), icons::check, false), this));
    }

    column->addWidget(makeDivider(this));
    QLabel *dataTitle = plainLabel(t("applicationData"), this);
    dataTitle->setFont(AppTheme::font(TextStyle::label));
    dataTitle->setProperty("vendrelMuted", true);
    column->addWidget(dataTitle);
    const std::optional<ManagerSnapshot> &snapshot = controller->snapshot();
    _dataDirectory = snapshot ? snapshot->dataDirectoryPath() : QStringLiteral("—");
    auto *path = new SelectableLabel(_dataDirectory, this);
    path->setFont(AppTheme::font(TextStyle::bodySmall));
    column->addWidget(path);
    column->addStretch(1);
}

// ------------------------------------------------------------- updates

QString UpdatePanel::phaseLabelKey(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::disabled: return QStringLiteral("disabled");
    case UpdatePhase::idle: return QStringLiteral("idle");
    case UpdatePhase::checking: return QStringLiteral("checking");
    case UpdatePhase::upToDate: return QStringLiteral("upToDate");
    case UpdatePhase::available: return QStringLiteral("available");
    case UpdatePhase::downloading: return QStringLiteral("downloading");
    case UpdatePhase::ready: return QStringLiteral("ready");
    case UpdatePhase::applying: return QStringLiteral("applying");
    case UpdatePhase::error: return QStringLiteral("attention");
    }
    return QStringLiteral("idle");
}

char16_t UpdatePanel::phaseIcon(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::disabled: return 0xe1c4;    // pause_circle
    case UpdatePhase::idle: return 0xe923;        // update
    case UpdatePhase::checking: return icons::circlingArrows;
    case UpdatePhase::upToDate: return icons::checkCircle;
    case UpdatePhase::available: return icons::newReleases;
    case UpdatePhase::downloading: return 0xf090; // downloading
    case UpdatePhase::ready: return icons::systemUpdate;
    case UpdatePhase::applying: return icons::restart;
    case UpdatePhase::error: return icons::errorOutline;
    }
    return icons::info;
}

UpdatePanel::UpdatePanel(AppController *controller, QWidget *parent) : SurfaceCard(nullptr, 18, parent) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const UpdateStatus &status = controller->updateStatus();
    const UpdatePhase phase = status.phase();
    const bool inMotion =
        phase == UpdatePhase::checking || phase == UpdatePhase::downloading || phase == UpdatePhase::applying;
    QVBoxLayout *column = contentLayout();
    column->setSpacing(8);

    auto *top = new QHBoxLayout();
    top->setSpacing(10);
    top->addWidget(new IconLabel(phaseIcon(phase), 22, theme_color::primary(), this), 0, Qt::AlignVCenter);
    top->addWidget(panelTitle(t("applicationUpdates"), this), 1, Qt::AlignVCenter);
    _badge = new StatusBadge(localizedText(this, phaseLabelKey(phase)), phaseIcon(phase),
                             phase == UpdatePhase::ready || phase == UpdatePhase::upToDate, std::nullopt, this);
    top->addWidget(_badge, 0, Qt::AlignVCenter);
    column->addLayout(top);

    // Without the updater (no feed or no library) the card says how this
    // build is updated instead of the updater's own reason.
    const bool updaterOff = phase == UpdatePhase::disabled;
    _message = updaterOff                  ? t("updatesArriveWithPackages")
               : status.message().isEmpty() ? t("velopackReady")
                                            : status.message();
    QLabel *message = plainLabel(_message, this);
    message->setWordWrap(true);
    column->addWidget(message);

    _feed = !status.feedUrl().isEmpty()
                ? localizedText(this, QStringLiteral("updateFeedLabel"), {{QStringLiteral("url"), status.feedUrl()}})
                : t("updateFeedDisabled");
    auto *feed = new SelectableLabel(_feed, this);
    feed->setFont(AppTheme::font(TextStyle::bodySmall));
    feed->setProperty("vendrelMuted", true);
    column->addWidget(feed);

    if (phase == UpdatePhase::checking || phase == UpdatePhase::downloading) {
        column->addSpacing(4);
        _progress = new QProgressBar(this);
        _progress->setRange(0, 0);
        _progress->setTextVisible(false);
        _progress->setFixedHeight(6);
        column->addWidget(_progress);
    }
    const bool blocked = controller->updateApplyBlocked();
    const QString reason = controller->updateApplyBlockReason();
    if (phase == UpdatePhase::ready && blocked) {
        _block = reason;
        column->addSpacing(2);
        QLabel *block = plainLabel(_block, this);
        QFont bold = AppTheme::font(TextStyle::bodySmall);
        bold.setBold(true);
        block->setFont(bold);
        block->setWordWrap(true);
        block->setObjectName(QStringLiteral("updateBlock"));
        block->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::current().tertiary)));
        column->addWidget(block);
    }

    auto *buttons = new QWidget(this);
    auto *flow = new FlowLayout(buttons, 8, 8);
    const bool canCheck = status.enabled() && !inMotion;
    _check = new AppActionButton(t("checkNow"), icons::refresh,
                                 canCheck ? [this, controller] {
                                     startCommand(window(), [controller] { return controller->checkForUpdates(false); });
                                 } : std::function<void()>());
    flow->addWidget(_check);
    if (phase == UpdatePhase::available) {
        _download = new AppActionButton(t("downloadUpdate"), icons::download,
                                        controller->busy() ? std::function<void()>() : [this, controller] {
                                            startCommand(window(), [controller] { return controller->downloadUpdate(); });
                                        },
                                        true);
        flow->addWidget(_download);
    }
    if (phase == UpdatePhase::ready) {
        _restart = new AppActionButton(t("restartUpdate"), icons::restart,
                                       blocked ? std::function<void()>() : [this, controller] {
                                           startCommand(window(), [controller] { return controller->applyReadyUpdate(); });
                                       },
                                       true, false, false, blocked ? std::optional<QString>(reason) : std::nullopt);
        flow->addWidget(_restart);
    }
    QSizePolicy flowPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    flowPolicy.setHeightForWidth(true);
    buttons->setSizePolicy(flowPolicy);
    column->addSpacing(4);
    column->addWidget(buttons);

    _policy = localizedText(this, updaterOff ? QStringLiteral("currentAppVersion") : QStringLiteral("currentAppUpdatePolicy"),
                            {{QStringLiteral("version"), controller->version()}});
    QLabel *policy = plainLabel(_policy, this);
    policy->setFont(AppTheme::font(TextStyle::label));
    policy->setProperty("vendrelMuted", true);
    policy->setWordWrap(true);
    column->addWidget(policy);
}

} // namespace vendrel
