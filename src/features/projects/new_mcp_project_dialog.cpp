#include "features/projects/new_mcp_project_dialog.h"

#include "app/app_theme.h"
#include "app/folder_picker.h"
#include "app/localized_text.h"
#include "app/motion.h"
#include "controllers/app_controller.h"
#include "features/projects/project_language_field.h"
#include "features/projects/provision_progress_panel.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/form_field.h"
#include "widgets/icon_label.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace vendrel {

QString suggestTunnelProfileName(const QString &projectName) {
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    QString text = projectName.trimmed().toLower();
    text.replace(others, QStringLiteral("-"));
    text.remove(edges);
    return text.isEmpty() ? QString() : text + QStringLiteral("-mcp");
}

std::optional<QString> folderName(const std::optional<QString> &path) {
    if (!path || path->trimmed().isEmpty()) {
        return std::nullopt;
    }
    QString text = *path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    text.remove(trailing);
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? text : text.mid(slash + 1);
    // "/" alone names nothing.
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<int> parseHealthPort(const QString &text) {
    const QString trimmed = text.trimmed();
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (!digits.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const int value = trimmed.toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

NewMcpProjectDialog::NewMcpProjectDialog(AppController *controller, QWidget *context, Provision provision)
    : _controller(controller), _provision(std::move(provision)), _values(std::make_shared<NewMcpProjectValues>()) {
    if (!_provision) {
        _provision = [controller](QString credentialId, std::optional<int> port, ProgressCallback onProgress,
                                  QString profile, std::optional<QStringList> languages, QString name, QString folder,
                                  QString tunnelId) {
            return controller->provisionProject(std::move(credentialId), port, std::move(onProgress),
                                                std::move(profile), std::move(languages), std::move(name),
                                                std::move(folder), std::move(tunnelId));
        };
    }
    setObjectName(QStringLiteral("newMcpProjectDialog"));
    setPreferredWidth(720);
    setLocalizationScope(this, localizationLanguage(context));
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    if (!controller->credentials().empty()) {
        _values->credential = controller->credentials().front();
    }
    for (const ProvisionStage stage : provisionStagesShown()) {
        _values->progress.insert(stage, ProvisionProgress(stage, ProvisionStageState::pending));
    }

    QLabel *title = plainLabel(t("newMcpProject"), this);
    title->setFont(AppTheme::font(TextStyle::title));
    contentLayout()->addWidget(title);

    _scroll = new QScrollArea(this);
    _scroll->setWidgetResizable(true);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(_scroll);
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 10, 0);
    column->setSpacing(12);

    _name = new FormField(t("projectName"), QString(), nullptr, body);
    _name->setObjectName(QStringLiteral("projectName"));
    column->addWidget(_name);

    auto *folderRow = new QHBoxLayout();
    _folder = new FormField(t("projectFolder"), t("chooseExistingFolder"), nullptr, body);
    _folder->setObjectName(QStringLiteral("projectFolder"));
    folderRow->addWidget(_folder, 1);
    _folderButton = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen,
                                         [this] { _pickFolder(); }, body);
    _folderButton->setPlainToolTip(t("projectFolder"));
    folderRow->addWidget(_folderButton, 0, Qt::AlignTop);
    column->addLayout(folderRow);

    _languages = new ProjectLanguageField(_values->languages, [this](const ProjectLanguages &languages) {
        setLanguages(languages);
    }, body);
    column->addWidget(_languages);

    _profile = new FormField(t("tunnelProfileName"), t("autoGeneratedProfileName"), nullptr, body);
    _profile->setObjectName(QStringLiteral("tunnelProfileName"));
    column->addWidget(_profile);

    auto *tunnelRow = new QHBoxLayout();
    _tunnelId = new FormField(t("openAiTunnelId"), t("createTunnelDetail"), nullptr, body);
    _tunnelId->setObjectName(QStringLiteral("tunnelId"));
    _tunnelId->setPlaceholder(QStringLiteral("tunnel_..."));
    tunnelRow->addWidget(_tunnelId, 1);
    _createTunnel = new AppActionButton(t("createTunnel"), icons::openInNew, [this] {
        AppController *c = _controller;
        startCommand(this, [c]() -> QCoro::Task<void> { co_await c->openTunnels(); });
    }, false, false, false, std::nullopt, body);
    tunnelRow->addWidget(_createTunnel, 0, Qt::AlignTop);
    _createTunnel->setContentsMargins(0, 0, 0, 0);
    column->addLayout(tunnelRow);

    _healthPort = new FormField(t("healthPortOptional"), QString(), nullptr, body);
    _healthPort->setObjectName(QStringLiteral("healthPort"));
    column->addWidget(_healthPort);

    _credentials = new QComboBox(body);
    _credentials->setObjectName(QStringLiteral("runtimeKey"));
    for (const RuntimeCredential &credential : controller->credentials()) {
        _credentials->addItem(credential.displayName(), credential.id());
    }
    _credentialField = new FormField(t("runtimeApiKey"), QString(), _credentials, body);
    column->addWidget(_credentialField);

    QLabel *heading = plainLabel(t("validationConnectionStatus"), body);
    QFont headingFont = AppTheme::font(TextStyle::titleSmall);
    headingFont.setWeight(QFont::ExtraBold);
    heading->setFont(headingFont);
    column->addWidget(heading);
    _panel = new ProvisionProgressPanel(body);
    column->addWidget(_panel);

    _success = new QFrame(body);
    _success->setObjectName(QStringLiteral("provisionSuccess"));
    _success->setAttribute(Qt::WA_StyledBackground);
    const AppTheme &theme = AppTheme::current();
    _success->setStyleSheet(QStringLiteral("#provisionSuccess { background: %1; border: 1px solid %2; border-radius: 12px; }")
                                .arg(cssColor(withAlpha(theme.primaryContainer, 0.6)), cssColor(theme.primary)));
    auto *successColumn = new QVBoxLayout(_success);
    successColumn->setContentsMargins(16, 14, 16, 14);
    successColumn->setSpacing(8);
    auto *successHead = new QHBoxLayout();
    successHead->addWidget(new IconLabel(icons::checkCircleOutline, 22, theme_color::primary(), _success));
    QLabel *ready = plainLabel(t("projectTunnelReady"), _success);
    QFont readyFont = AppTheme::font(TextStyle::body);
    readyFont.setWeight(QFont::ExtraBold);
    ready->setFont(readyFont);
    ready->setWordWrap(true);
    successHead->addWidget(ready, 1);
    successColumn->addLayout(successHead);
    QLabel *next = plainLabel(t("nextOpenChatGptApps"), _success);
    next->setWordWrap(true);
    next->setProperty("vendrelMuted", true);
    successColumn->addWidget(next);
    _successProfile = plainLabel(QString(), _success);
    _successProfile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont boldFont = AppTheme::font(TextStyle::body);
    boldFont.setBold(true);
    _successProfile->setFont(boldFont);
    _successProfile->setWordWrap(true);
    successColumn->addWidget(_successProfile);
    _successTunnel = plainLabel(QString(), _success);
    _successTunnel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _successTunnel->setWordWrap(true);
    successColumn->addWidget(_successTunnel);
    auto *open = new AppActionButton(t("openChatGptApps"), icons::openInNew, [this] {
        AppController *c = _controller;
        startCommand(this, [c]() -> QCoro::Task<void> { co_await c->openChatGptApps(); });
    }, true, false, false, std::nullopt, _success);
    successColumn->addWidget(open, 0, Qt::AlignLeft);
    column->addWidget(_success);
    column->addStretch(1);
    _scroll->setWidget(body);
    _scroll->setMinimumHeight(360);
    contentLayout()->addWidget(_scroll, 1);

    auto *actions = new QHBoxLayout();
    actions->addStretch(1);
    QPointer<NewMcpProjectDialog> self(this);
    _cancel = new AppActionButton(AppActionButton::Variant::text, t("cancel"), 0, [self] {
        if (self) {
            self->reject();
        }
    }, this);
    _main = new AppActionButton(t("validateConnect"), icons::checkCircle, nullptr, true, false, false, std::nullopt, this);
    _main->setObjectName(QStringLiteral("validateConnect"));
    actions->addWidget(_cancel);
    actions->addWidget(_main);
    contentLayout()->addLayout(actions);

    // The value model follows every edit.
    connect(_name->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) { _onNameEdited(text); });
    connect(_folder->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->folder = text;
        _values->error.reset();
        _refresh();
    });
    connect(_profile->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->profileName = text;
        _values->error.reset();
        _refresh();
    });
    connect(_tunnelId->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->tunnelId = text;
        _values->error.reset();
        _refresh();
    });
    connect(_healthPort->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->healthPort = text;
    });
    connect(_credentials, &QComboBox::currentIndexChanged, this, [this](int index) {
        const auto &list = _controller->credentials();
        if (index >= 0 && index < static_cast<int>(list.size())) {
            _values->credential = list[static_cast<std::size_t>(index)];
        } else {
            _values->credential.reset();
        }
        _refresh();
    });
    _refresh();
}

void NewMcpProjectDialog::_onNameEdited(const QString &text) {
    _values->name = text;
    _values->error.reset();
    _syncSuggestedProfileName();
    _refresh();
}

void NewMcpProjectDialog::_syncSuggestedProfileName() {
    NewMcpProjectValues &v = *_values;
    const QString suggestion = suggestTunnelProfileName(v.name);
    const QString current = v.profileName.trimmed();
    if (!current.isEmpty() && current != v.lastSuggestedProfileName) {
        return; // a name of the user's own
    }
    v.lastSuggestedProfileName = suggestion;
    if (v.profileName == suggestion) {
        return;
    }
    _profile->setText(suggestion);
    _profile->lineEdit()->setCursorPosition(static_cast<int>(suggestion.size()));
}

void NewMcpProjectDialog::setLanguages(const ProjectLanguages &languages) {
    _values->languages = languages;
    _values->error.reset();
    _languages->setSelection(languages);
    _refresh();
}

void NewMcpProjectDialog::applyChosenFolder(const QString &folder) {
    _folder->setText(folder);
    if (_values->name.trimmed().isEmpty()) {
        _name->setText(folderName(folder).value_or(localizedText(this, QStringLiteral("mcpProjectDefault"))));
    }
    _values->error.reset();
    _refresh();
}

void NewMcpProjectDialog::_pickFolder() {
    QPointer<NewMcpProjectDialog> self(this);
    [](QPointer<NewMcpProjectDialog> self) -> QCoro::Task<void> {
        const std::optional<QString> folder = co_await pickFolder(self.data());
        if (!folder || !self || self->isFinished()) {
            co_return;
        }
        self->applyChosenFolder(*folder);
    }(self);
}

void NewMcpProjectDialog::validateAndConnect() {
    NewMcpProjectValues &v = *_values;
    if (v.running || v.succeeded) {
        return;
    }
    const QString folder = v.folder.trimmed();
    if (!QFileInfo(folder).isDir()) {
        v.error = localizedText(this, QStringLiteral("projectFolderMissing"));
        _refresh();
        return;
    }
    if (!v.tunnelId.trimmed().startsWith(QStringLiteral("tunnel_"))) {
        v.error = localizedText(this, QStringLiteral("tunnelIdPrefixError"));
        _refresh();
        return;
    }
    v.running = true;
    v.succeeded = false;
    v.error.reset();
    for (const ProvisionStage stage : provisionStagesShown()) {
        v.progress.insert(stage, ProvisionProgress(stage, ProvisionStageState::pending));
    }
    _refresh();
    _scrollToBottom();
    [](QPointer<NewMcpProjectDialog> self, AppController *controller, Provision provision,
       std::shared_ptr<NewMcpProjectValues> values) -> QCoro::Task<void> {
        try {
            co_await _run(self, controller, std::move(provision), values);
        } catch (...) {
            // provisionProject never raises; a failure here is our own.
            if (self && !self->isFinished()) {
                values->running = false;
                values->error = QStringLiteral("Unknown error");
                self->_refresh();
            }
        }
    }(QPointer<NewMcpProjectDialog>(this), _controller, _provision, _values);
}

QCoro::Task<void> NewMcpProjectDialog::_run(QPointer<NewMcpProjectDialog> self, AppController *controller,
                                            Provision provision, std::shared_ptr<NewMcpProjectValues> values) {
    const NewMcpProjectValues &v = *values;
    std::optional<QStringList> languages;
    if (v.languages) {
        languages = knownProjectLanguageIds(*v.languages);
    }
    const QString credentialId = v.credential ? v.credential->id() : QString();
    const std::optional<int> port = parseHealthPort(v.healthPort);
    ProgressCallback onProgress = [self, values](const ProvisionProgress &report) {
        if (!self || self->isFinished()) {
            return; // the dialog has gone: the run goes on without it
        }
        values->progress.insert(report.stage(), report);
        self->_refresh();
        self->_scrollToBottom();
    };
    const bool ok = co_await provision(credentialId, port, onProgress, v.profileName.trimmed(), languages,
                                       v.name.trimmed(), v.folder.trimmed(), v.tunnelId.trimmed());
    if (!self || self->isFinished()) {
        co_return;
    }
    values->running = false;
    if (ok) {
        values->succeeded = true;
        values->error.reset();
    } else {
        values->error = controller->statusMessage();
    }
    self->_refresh();
    self->_scrollToBottom();
}

void NewMcpProjectDialog::_refresh() {
    const NewMcpProjectValues &v = *_values;
    const bool running = v.running;
    for (QWidget *input : {static_cast<QWidget *>(_name), static_cast<QWidget *>(_folder),
                           static_cast<QWidget *>(_profile), static_cast<QWidget *>(_tunnelId),
                           static_cast<QWidget *>(_healthPort), static_cast<QWidget *>(_folderButton),
                           static_cast<QWidget *>(_languages), static_cast<QWidget *>(_createTunnel),
                           static_cast<QWidget *>(_credentialField), static_cast<QWidget *>(_cancel)}) {
        input->setEnabled(!running);
    }
    _panel->setState(v.progress, running, v.error);
    _cancel->setVisible(!v.succeeded);
    QPointer<NewMcpProjectDialog> self(this);
    if (v.succeeded) {
        _main->setText(localizedText(this, QStringLiteral("done")));
        _main->setBusy(false);
        _main->setAction([self] {
            if (self) {
                self->accept();
            }
        });
    } else if (running) {
        _main->setText(localizedText(this, QStringLiteral("validateConnect")));
        _main->setBusy(true);
        _main->setAction(nullptr);
    } else {
        _main->setText(localizedText(this, QStringLiteral("validateConnect")));
        _main->setBusy(false);
        const bool ready = v.credential.has_value() && !v.name.trimmed().isEmpty() && !v.folder.trimmed().isEmpty() &&
                           !v.profileName.trimmed().isEmpty() && !v.tunnelId.trimmed().isEmpty();
        _main->setAction(ready ? std::function<void()>([self] {
            if (self) {
                self->validateAndConnect();
            }
        })
                               : std::function<void()>());
    }
    _main->updateGeometry();
    _success->setVisible(v.succeeded);
    _successProfile->setText(localizedText(this, QStringLiteral("tunnelProfileValue"),
                                           {{QStringLiteral("profile"), v.profileName.trimmed()}}));
    const QString tunnelId = v.tunnelId.trimmed();
    _successTunnel->setText(
        localizedText(this, QStringLiteral("openAiTunnelIdValue"), {{QStringLiteral("id"), tunnelId}}));
    _successTunnel->setVisible(!tunnelId.isEmpty());
}

void NewMcpProjectDialog::_scrollToBottom() {
    QPointer<QScrollArea> scroll(_scroll);
    // After the next frame, once the new rows have their size.
    QTimer::singleShot(0, _scroll, [scroll] {
        if (!scroll) {
            return;
        }
        QScrollBar *bar = scroll->verticalScrollBar();
        if (!motionEnabled()) {
            bar->setValue(bar->maximum());
            return;
        }
        auto *animation = new QVariantAnimation(scroll);
        animation->setStartValue(bar->value());
        animation->setEndValue(bar->maximum());
        animation->setDuration(280);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(animation, &QVariantAnimation::valueChanged, bar,
                         [bar](const QVariant &value) { bar->setValue(value.toInt()); });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });
}

QCoro::Task<void> showNewMcpProjectDialog(QWidget *context, AppController *controller) {
    co_await OverlayHost::of(context)->exec(new NewMcpProjectDialog(controller, context));
}

} // namespace vendrel
