/*
 * Collects the settings of a new project, checks them, runs the provisioning coroutine and shows
 * its stages until success or an error line. Field edits land in a shared NewMcpProjectValues, and
 * _refresh derives the look of the buttons, notes and panels from it. validateAndConnect refuses
 * bad input locally, then hands a weak dialog pointer and the shared values to _run, which can
 * therefore finish after the dialog has closed. Code that resumes after a wait checks that the
 * dialog still exists and is not finished before touching it. The free functions at the top turn
 * typed text into names, ports and faults.
 */
#include "features/projects/new_mcp_project_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/folder_picker.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "features/projects/project_dialog_parts.h"
#include "features/projects/project_language_field.h"
#include "features/projects/provision_failure_text.h"
#include "features/projects/provision_progress_panel.h"
#include "features/setup/credential_dialog.h"
#include "services/tunnels/tunnel_profile_file_editor.h"
#include "utils/status_sentences.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/credential_label.h"
#include "widgets/drop_down_arrow.h"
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
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <utility>

namespace vendrel {

namespace {

// What is wrong with a tunnel ID by OpenAI's rule (tunnel_, then 32
// lowercase letters or digits), in words; none when it keeps the rule.
std::optional<QString> tunnelIdFault(const QObject *context, const QString &id) {
    // The tests run from coarse to fine, so the user is told the first thing to mend. "abc" fails
    // on the prefix; "tunnel_abc" passes it and fails on length with a count of 3, which counts
    // what follows the prefix, not the whole ID.
    const QString prefix = QStringLiteral("tunnel_");
    if (!id.startsWith(prefix)) {
        return localizedText(context, QStringLiteral("tunnelIdPrefixError"));
    }
    const QString rest = id.mid(prefix.size());
    constexpr int idLength = 32;
    if (rest.size() != idLength) {
        return localizedText(context, QStringLiteral("tunnelIdLengthError"),
                             {{QStringLiteral("count"), static_cast<int>(rest.size())}});
    }
    static const QRegularExpression allowed(QStringLiteral("^[a-z0-9]+$"));
    if (!allowed.match(rest).hasMatch()) {
        return localizedText(context, QStringLiteral("tunnelIdCharactersError"));
    }
    return std::nullopt;
}

} // namespace

// Lowers the name, turns each run of other characters into one hyphen and trims hyphens at both
// ends before adding the suffix. " My App 2! " becomes "my app 2!", then "my-app-2-", then
// "my-app-2", and comes back as "my-app-2-mcp".
QString suggestTunnelProfileName(const QString &projectName) {
    static const QRegularExpression others(QStringLiteral("[^a-z0-9]+"));
    static const QRegularExpression edges(QStringLiteral("^-+|-+$"));
    const QString suffix = QStringLiteral("-mcp");
    QString text = projectName.trimmed().toLower();
    text.replace(others, QStringLiteral("-"));
    text.remove(edges);
    // tunnel-client takes names of at most 128 characters.
    constexpr qsizetype longest = 128;
    // The suffix takes 4 of the 128 characters, so the stem is cut to 124. The cut can fall right
    // after a hyphen, so the edges are trimmed again; otherwise the result could hold "--mcp".
    if (text.size() > longest - suffix.size()) {
        text.truncate(longest - suffix.size());
        text.remove(edges);
    }
    return text.isEmpty() ? QString() : text + suffix;
}

// Returns the last part of a path written with either kind of slash: "C:\work\demo\" becomes
// "C:/work/demo/", loses the trailing slash and gives "demo". A missing or blank path gives none.
// Trimming serves the blank test alone; the name keeps its own spaces.
std::optional<QString> folderName(const std::optional<QString> &path) {
    if (!path || path->trimmed().isEmpty()) {
        return std::nullopt;
    }
    QString text = *path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    text.remove(trailing);
    // Without a slash the index is -1 and the whole text is the name, so "demo" stays "demo".
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? text : text.mid(slash + 1);
    // "/" alone names nothing.
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name;
}

// Accepts digits with optional space around them: " 8080 " gives 8080, while "", "-1" and "80a"
// give none. A blank field and an unreadable one look the same to the caller, which then passes no
// port on.
std::optional<int> parseHealthPort(const QString &text) {
    const QString trimmed = text.trimmed();
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    if (!digits.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    // The pattern sets no limit on length, so a digit string too large for an int gets this far;
    // toInt reports it through ok and it counts as none.
    const int value = trimmed.toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return value;
}

// Tells whether closing would lose something the user entered. A profile name equal to the last
// suggestion does not count, since the dialog filled it in itself, and neither does an empty
// language selection. The chosen key is left out as well, because the constructor preselects one.
bool NewMcpProjectValues::hasTypedInput() const {
    const QString profile = profileName.trimmed();
    return !name.trimmed().isEmpty() || !folder.trimmed().isEmpty() || !tunnelId.trimmed().isEmpty() ||
           !healthPort.trimmed().isEmpty() || (!profile.isEmpty() && profile != lastSuggestedProfileName) ||
           (languages.has_value() && !languages->isEmpty());
}

// Widgets are built first, signals are connected after them, and _refresh comes last, so no
// handler runs against a half-built form. The values sit behind a shared pointer because a
// provisioning run keeps using them after the dialog is gone.
NewMcpProjectDialog::NewMcpProjectDialog(AppController *controller, QWidget *context, Provision provision)
    : _controller(controller), _provision(std::move(provision)), _values(std::make_shared<NewMcpProjectValues>()) {
    // A caller may supply its own provisioning function; without one the controller does the work.
    // The lambda takes its arguments in the order _run passes them, so a change to that order has
    // to be made in both places.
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
    // Texts built here are looked up through the context widget, later ones through this dialog,
    // so the dialog takes over the context's language before anything else is shown.
    setLocalizationScope(this, localizationLanguage(context));
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    // Filling the combo box below selects its first item, but the signal is not yet connected at
    // that point. The matching credential is therefore stored by hand; otherwise the box would
    // show a key while the values held none.
    if (!controller->credentials().empty()) {
        _values->credential = controller->credentials().front();
    }
    // Gives the progress map an entry for each shown stage, so the panel has its pending rows
    // before a run starts.
    for (const ProvisionStage stage : provisionStagesShown()) {
        _values->progress.insert(stage, ProvisionProgress(stage, ProvisionStageState::pending));
    }

    addDialogTitle(this, t("newMcpProject"));
    const DialogBody parts = addDialogBody(this, 12, 360);
    _scroll = parts.scroll;
    QWidget *body = parts.body;
    QVBoxLayout *column = parts.column;

    _name = new FormField(t("projectName"), QString(), nullptr, body);
    _name->setObjectName(QStringLiteral("projectName"));
    column->addWidget(_name);

    _folder = new FormField(t("projectFolder"), t("chooseExistingFolder"), nullptr, body);
    _folder->setObjectName(QStringLiteral("projectFolder"));
    _folderButton = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen,
                                         [this] { _pickFolder(); }, body);
    _folderButton->setPlainToolTip(t("chooseProjectFolder"));
    _folderButton->setAccessibleName(t("chooseProjectFolder"));
    _folder->addTrailing(_folderButton);
    column->addWidget(_folder);

    _languages = new ProjectLanguageField(_values->languages, [this](const ProjectLanguages &languages) {
        setLanguages(languages);
    }, body);
    column->addWidget(_languages);

    _profile = new FormField(t("tunnelProfileName"), t("autoGeneratedProfileName"), nullptr, body);
    _profile->setObjectName(QStringLiteral("tunnelProfileName"));
    column->addWidget(_profile);

    _tunnelId = new FormField(t("openAiTunnelId"), t("createTunnelDetail"), nullptr, body);
    _tunnelId->setObjectName(QStringLiteral("tunnelId"));
    _tunnelId->setPlaceholder(QStringLiteral("tunnel_..."));
    _createTunnel = new AppActionButton(t("createTunnel"), icons::openInNew, [this] {
        // The controller pointer is copied into a local so that the coroutine does not reach it
        // through the dialog, which may close while the call is pending.
        AppController *c = _controller;
        startCommand(this, [c]() -> QCoro::Task<void> { co_await c->openTunnels(); });
    }, false, false, false, std::nullopt, body);
    _tunnelId->addTrailing(_createTunnel);
    column->addWidget(_tunnelId);

    _healthPort = new FormField(t("healthPortOptional"), QString(), nullptr, body);
    _healthPort->setObjectName(QStringLiteral("healthPort"));
    column->addWidget(_healthPort);

    _credentials = new QComboBox(body);
    _credentials->setObjectName(QStringLiteral("runtimeKey"));
    // Items are added in the controller's order. The index handler below looks credentials up by
    // position, so the two orders have to stay the same.
    for (const RuntimeCredential &credential : controller->credentials()) {
        _credentials->addItem(credentialLabel(context, credential), credential.id());
    }
    _credentialField = new FormField(t("runtimeApiKey"), QString(), _credentials, body);
    addDropDownArrow(_credentials);
    _addKey = new AppActionButton(t("addKey"), icons::add, [this] { _openAddKey(); }, false, false, false, std::nullopt,
                                  body);
    _addKey->setObjectName(QStringLiteral("addRuntimeKey"));
    _credentialField->addTrailing(_addKey);
    column->addWidget(_credentialField);

    // Offered when Serena cannot be used to create projects.
    _serenaNotice = new QFrame(body);
    _serenaNotice->setObjectName(QStringLiteral("serenaNotice"));
    auto *serenaRow = new QHBoxLayout(_serenaNotice);
    serenaRow->setContentsMargins(0, 0, 0, 0);
    serenaRow->setSpacing(10);
    serenaRow->addWidget(new IconLabel(icons::warning, 20, theme_color::error(), _serenaNotice), 0, Qt::AlignVCenter);
    _serenaText = plainLabel(t("serenaNotUsable"), _serenaNotice);
    _serenaText->setWordWrap(true);
    serenaRow->addWidget(_serenaText, 1);
    _serenaButton = new AppActionButton(t("installSerena"), icons::download, [this] { _installSerena(); }, true, false,
                                        false, std::nullopt, _serenaNotice);
    _serenaButton->setObjectName(QStringLiteral("installSerenaHere"));
    serenaRow->addWidget(_serenaButton, 0, Qt::AlignVCenter);
    column->addWidget(_serenaNotice);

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
    // The selector names this frame by its object name, which keeps the background and border off
    // the labels and icon inside it.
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

    // Created without an action: _refresh gives it one according to the state, either validating,
    // nothing, or closing the dialog as Done.
    _main = new AppActionButton(t("validateConnect"), icons::checkCircle, nullptr, true, false, false, std::nullopt, this);
    _main->setObjectName(QStringLiteral("validateConnect"));
    _cancel = addDialogActions(this, t("cancel"), _main);
    // Why Validate & Connect waits, beside it.
    _hint = plainLabel(QString(), this);
    _hint->setObjectName(QStringLiteral("validateHint"));
    _hint->setWordWrap(true);
    _hint->setFont(AppTheme::font(TextStyle::bodySmall));
    _hint->setProperty("vendrelMuted", true);
    // The button row is the last item of the content layout right after addDialogActions, so this
    // has to follow that call directly. Inserting at 0 moves the stretch to index 1, where its
    // factor is then cleared.
    if (QLayoutItem *last = contentLayout()->itemAt(contentLayout()->count() - 1)) {
        if (auto *actions = qobject_cast<QHBoxLayout *>(last->layout())) {
            // The reason takes the room the stretch held, rather than half of it.
            actions->insertWidget(0, _hint, 1);
            actions->setStretch(1, 0);
        }
    }

    // Mid-run and after success nothing typed is lost: the run goes on
    // without the dialog.
    setEditedInputCheck([values = _values] { return !values->running && !values->succeeded && values->hasTypedInput(); },
                        QStringLiteral("discardNewProjectTitle"));
    setInitialFocus(_name->lineEdit());

    // The value model follows every edit.
    connect(_name->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) { _onNameEdited(text); });
    // An edit clears the last run's error and the refusal under this field alone. A refusal under
    // another field stays until that field is edited or a run starts.
    connect(_folder->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->folder = text;
        _values->error.reset();
        _values->folderRefusal.reset();
        _refresh();
    });
    connect(_profile->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->profileName = text;
        _values->error.reset();
        _values->profileNameRefusal.reset();
        _refresh();
    });
    connect(_tunnelId->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->tunnelId = text;
        _values->error.reset();
        _values->tunnelIdRefusal.reset();
        _refresh();
    });
    // Nothing _refresh draws depends on the port, so the text is simply stored; _run parses it
    // when a run starts.
    connect(_healthPort->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) {
        _values->healthPort = text;
    });
    // An index of -1 means that nothing is selected and clears the credential, after which
    // notReadyReason asks for a key.
    connect(_credentials, &QComboBox::currentIndexChanged, this, [this](int index) {
        const auto &list = _controller->credentials();
        if (index >= 0 && index < static_cast<int>(list.size())) {
            _values->credential = list[static_cast<std::size_t>(index)];
        } else {
            _values->credential.reset();
        }
        _refresh();
    });
    // Brings the fresh widgets to their first state: the success card is hidden, the main button
    // gets its action or its reason to wait, and the Serena notice is shown or hidden.
    _refresh();
}

void NewMcpProjectDialog::_onNameEdited(const QString &text) {
    _values->name = text;
    _values->error.reset();
    // Has to come after the name is stored, because the suggestion is worked out from the stored
    // value.
    _syncSuggestedProfileName();
    _refresh();
}

// Keeps the profile name in step with the project name until the user types one of their own.
// Typing "Demo" fills in "demo-mcp" and going on to "Demo 2" changes it to "demo-2-mcp"; once the
// field says "mine", it is left alone. Emptying the field lets the next edit of the name suggest
// again.
void NewMcpProjectDialog::_syncSuggestedProfileName() {
    NewMcpProjectValues &v = *_values;
    const QString suggestion = suggestTunnelProfileName(v.name);
    const QString current = v.profileName.trimmed();
    if (!current.isEmpty() && current != v.lastSuggestedProfileName) {
        return; // a name of the user's own
    }
    // Stored before the field is set, since the text handler runs during setText. If it were not
    // stored, the next edit of the name would take the dialog's own suggestion for one the user
    // typed and stop following.
    v.lastSuggestedProfileName = suggestion;
    // A name without a Latin letter or digit suggests nothing: the hint
    // says what to type rather than promise a name that does not come.
    const bool nothingToSuggest = suggestion.isEmpty() && !v.name.trimmed().isEmpty();
    _profile->setHelper(localizedText(this, nothingToSuggest ? QStringLiteral("profileNameNeedsLatinLetters")
                                                             : QStringLiteral("autoGeneratedProfileName")));
    // When the field already holds the suggestion it is not set again, which leaves the cursor
    // where the user put it.
    if (v.profileName == suggestion) {
        return;
    }
    _profile->setText(suggestion);
    _profile->lineEdit()->setCursorPosition(static_cast<int>(suggestion.size()));
}

// Serves both the field's own callback and callers that set the languages from code; the latter
// are why the selection is written back to the field.
void NewMcpProjectDialog::setLanguages(const ProjectLanguages &languages) {
    _values->languages = languages;
    _values->error.reset();
    _languages->setSelection(languages);
    _refresh();
}

// Setting the folder text updates the values through its text handler. A blank project name is
// then filled from the folder, which in turn suggests a profile: "/home/me/demo" gives "demo" and
// "demo-mcp". A name already typed is kept, and a path that names nothing, such as "/", falls back
// to the default name.
void NewMcpProjectDialog::applyChosenFolder(const QString &folder) {
    _folder->setText(folder);
    if (_values->name.trimmed().isEmpty()) {
        _name->setText(folderName(folder).value_or(localizedText(this, QStringLiteral("mcpProjectDefault"))));
    }
    // Choosing the folder that is already in the field emits no text change, so the error is
    // cleared and the view refreshed here as well.
    _values->error.reset();
    _refresh();
}

void NewMcpProjectDialog::_pickFolder() {
    QPointer<NewMcpProjectDialog> self(this);
    // The lambda captures nothing and takes the pointer as a parameter, because parameters are
    // copied into the coroutine's frame while captures would die with the temporary lambda at the
    // first suspension.
    [](QPointer<NewMcpProjectDialog> self) -> QCoro::Task<void> {
        const std::optional<QString> folder = co_await pickFolder(self.data());
        // No folder means that nothing was chosen. The dialog may also have closed while the
        // picker was open, so it is checked before use.
        if (!folder || !self || self->isFinished()) {
            co_return;
        }
        self->applyChosenFolder(*folder);
    }(self);
}

// Checks folder, profile name and tunnel ID in that order and stops at the first refusal, so one
// field at a time gets the focus. A call during a run or after success does nothing, which
// prevents a second run from starting.
void NewMcpProjectDialog::validateAndConnect() {
    NewMcpProjectValues &v = *_values;
    if (v.running || v.succeeded) {
        return;
    }
    // A refusal is told under the field it is about, where the keyboard
    // goes, not under the stages below the fold.
    const QString folder = v.folder.trimmed();
    // isDir is false for a missing path and for an existing file, so both are refused.
    if (!QFileInfo(folder).isDir()) {
        v.error.reset();
        v.folderRefusal = localizedText(this, QStringLiteral("projectFolderMissing"));
        // Comes before _showRefusal, because _refresh is what puts the note under the field and
        // the scrolling has to take the note's height into account.
        _refresh();
        _showRefusal(_folder);
        return;
    }
    // Checked by tunnel-client's own rule before anything runs: the
    // profile would be refused only once the Serena project is prepared.
    const QString profileName = v.profileName.trimmed();
    // The ending gets a message of its own, in whatever case it is typed, so "demo.YAML" is told
    // about the ending rather than about its characters.
    const bool yamlName = profileName.endsWith(QLatin1String(".yaml"), Qt::CaseInsensitive);
    if (yamlName || !TunnelProfileFileEditor::isAcceptedProfileName(profileName)) {
        v.error.reset();
        v.profileNameRefusal = localizedText(this, yamlName ? QStringLiteral("profileNameYamlError")
                                                            : QStringLiteral("profileNameCharactersError"));
        _refresh();
        _showRefusal(_profile);
        return;
    }
    // Checked against the whole rule before anything runs: tunnel-client
    // would refuse it only once the Serena project has been prepared.
    if (const std::optional<QString> fault = tunnelIdFault(this, v.tunnelId.trimmed())) {
        v.error.reset();
        v.tunnelIdRefusal = *fault;
        _refresh();
        _showRefusal(_tunnelId);
        return;
    }
    // Set before the coroutine starts, because it runs at once up to its first suspension and may
    // report progress before this method returns.
    v.running = true;
    v.succeeded = false;
    v.error.reset();
    v.folderRefusal.reset();
    v.profileNameRefusal.reset();
    v.tunnelIdRefusal.reset();
    // Reports of an earlier run are replaced by pending ones. A failed entry left over would be
    // shown again, and _run could take it for the cause of the new failure.
    for (const ProvisionStage stage : provisionStagesShown()) {
        v.progress.insert(stage, ProvisionProgress(stage, ProvisionStageState::pending));
    }
    _refresh();
    _scrollToBottom();
    // What the run needs is passed as parameters and held in the coroutine's frame, the
    // provisioning function included, so nothing in it depends on the dialog staying alive.
    [](QPointer<NewMcpProjectDialog> self, AppController *controller, Provision provision,
       std::shared_ptr<NewMcpProjectValues> values) -> QCoro::Task<void> {
        try {
            co_await _run(self, controller, std::move(provision), values);
        } catch (...) {
            // provisionProject never raises; a failure here is our own.
            if (self && !self->isFinished()) {
                values->running = false;
                values->error = localizedText(self, QStringLiteral("unknownError"));
                self->_refresh();
            }
        }
    }(QPointer<NewMcpProjectDialog>(this), _controller, _provision, _values);
}

QCoro::Task<void> NewMcpProjectDialog::_run(QPointer<NewMcpProjectDialog> self, AppController *controller,
                                            Provision provision, std::shared_ptr<NewMcpProjectValues> values) {
    // This reference stays valid across the wait because the coroutine holds its own share of the
    // values. The inputs are disabled meanwhile, so what was sent is also what the success card
    // shows.
    const NewMcpProjectValues &v = *values;
    // No language choice is passed on as none, which stays distinct from a choice that was made.
    std::optional<QStringList> languages;
    if (v.languages) {
        languages = knownProjectLanguageIds(*v.languages);
    }
    const QString credentialId = v.credential ? v.credential->id() : QString();
    const std::optional<int> port = parseHealthPort(v.healthPort);
    // Holds the dialog weakly and the values by share. A report replaces the earlier one for its
    // stage, so the panel shows the latest state of each.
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
    // Cleared before _refresh below, which would otherwise leave the inputs disabled and the main
    // button busy.
    values->running = false;
    if (ok) {
        values->succeeded = true;
        values->error.reset();
        values->serenaUnusable = false;
    } else {
        // The failed stage keeps its report (the real reason); the error
        // line says in words what happened and the way on, from the cause
        // the failing service named.
        std::optional<ProvisionStage> failedStage;
        FailureCause cause = FailureCause::unspecified;
        // Looks for the entry marked failed to learn the stage and its cause. If there is none,
        // the run ended before any stage reported a failure: the stage stays empty and the cause
        // unspecified.
        for (auto it = values->progress.cbegin(); it != values->progress.cend(); ++it) {
            if (it.value().state() == ProvisionStageState::failed) {
                failedStage = it.key();
                cause = it.value().cause();
                break;
            }
        }
        const ProvisionFailureText text = provisionFailureText(self, failedStage, cause);
        // Before any stage no row holds the reason: the status says it.
        values->error = failedStage ? text.sentence() : joinSentences({controller->statusMessage(), text.nextStep});
        // Set on each failure, to false as well, so a notice raised by one failed run does not
        // outlast a later failure with another cause.
        values->serenaUnusable = text.offersSerenaInstall;
    }
    // Comes before the focus is moved, because this is where the main button stops being busy and
    // becomes Done.
    self->_refresh();
    self->_scrollToBottom();
    if (ok) {
        // The one thing left to do: the keyboard is on Done.
        self->_main->setFocus(Qt::OtherFocusReason);
    }
}

// Reads the values and writes none of them, so it can be called after any change. Success is
// tested before running and running before idle, and the main button has one form for each.
void NewMcpProjectDialog::_refresh() {
    const NewMcpProjectValues &v = *_values;
    const bool running = v.running;
    // Locks the form during a run, Cancel included, so the values cannot change under the
    // coroutine.
    for (QWidget *input : {static_cast<QWidget *>(_name), static_cast<QWidget *>(_folder),
                           static_cast<QWidget *>(_profile), static_cast<QWidget *>(_tunnelId),
                           static_cast<QWidget *>(_healthPort), static_cast<QWidget *>(_folderButton),
                           static_cast<QWidget *>(_languages), static_cast<QWidget *>(_createTunnel),
                           static_cast<QWidget *>(_credentialField), static_cast<QWidget *>(_cancel)}) {
        input->setEnabled(!running);
    }
    _panel->setState(v.progress, running, v.error);
    // Writes a field's note just when it differs, which spares unchanged fields the work. A
    // refusal that has been reset becomes empty text and so clears the note.
    for (const auto &[field, refusal] : {std::pair{_folder, &v.folderRefusal}, std::pair{_profile, &v.profileNameRefusal},
                                         std::pair{_tunnelId, &v.tunnelIdRefusal}}) {
        const QString text = refusal->value_or(QString());
        if (field->error() != text) {
            field->setError(text);
        }
    }
    _cancel->setVisible(!v.succeeded);
    // The button's actions hold the dialog weakly and check it when pressed.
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
        // With something missing the button gets an empty action and the reason as its tooltip.
        // Both branches are spelled as std::function because a lambda and an empty function have
        // no common type of their own.
        const std::optional<QString> reason = notReadyReason();
        _main->setAction(!reason ? std::function<void()>([self] {
            if (self) {
                self->validateAndConnect();
            }
        })
                                 : std::function<void()>());
        _main->setPlainToolTip(reason.value_or(QString()));
    }
    // Removes the reason that an earlier idle refresh may have left on the button.
    if (v.succeeded || running) {
        _main->setPlainToolTip(QString());
    }
    // The hint belongs to the idle form. After a failure the error line speaks instead, until an
    // edit or a new run clears it.
    const std::optional<QString> waitingFor =
        !running && !v.succeeded && !v.error ? notReadyReason() : std::nullopt;
    _panel->setWaitingFor(waitingFor);
    _hint->setText(waitingFor.value_or(QString()));
    _hint->setVisible(waitingFor.has_value());
    _addKey->setEnabled(!running && !v.succeeded);
    const bool serenaUnusable = _serenaUnusable();
    _serenaNotice->setVisible(serenaUnusable && !v.succeeded);
    _serenaButton->setEnabled(!running && !_controller->busy());
    {
        const std::optional<EnvironmentStatus> &status = _controller->environmentStatus();
        // Without a known status the button offers to install. When Serena is installed but a run
        // found it unusable, it offers a repair instead.
        const bool installed = status && status->serena().installed();
        _serenaButton->setText(localizedText(this, installed ? QStringLiteral("repairSerena")
                                                             : QStringLiteral("installSerena")));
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

// Names the first missing entry, starting with the key, or none when all five are there. It tests
// for blanks and nothing more: a tunnel ID of "abc" counts as present here and is refused by
// validateAndConnect on pressing.
std::optional<QString> NewMcpProjectDialog::notReadyReason() const {
    const NewMcpProjectValues &v = *_values;
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    if (!v.credential) {
        return t("needsRuntimeKey");
    }
    if (v.name.trimmed().isEmpty()) {
        return t("needsProjectName");
    }
    if (v.folder.trimmed().isEmpty()) {
        return t("needsProjectFolder");
    }
    if (v.profileName.trimmed().isEmpty()) {
        return t("needsProfileName");
    }
    if (v.tunnelId.trimmed().isEmpty()) {
        return t("needsTunnelId");
    }
    return std::nullopt;
}

// Two sources count: the verdict of the last failed run, and an environment status that says
// Serena is not installed. A status not yet known is not taken as a problem.
bool NewMcpProjectDialog::_serenaUnusable() const {
    if (_values->serenaUnusable) {
        return true;
    }
    const std::optional<EnvironmentStatus> &status = _controller->environmentStatus();
    return status && !status->serena().installed();
}

void NewMcpProjectDialog::_openAddKey() {
    fireAndForget(
        [](QPointer<NewMcpProjectDialog> self, AppController *controller) -> QCoro::Task<void> {
            const std::optional<QString> added = co_await showCredentialDialog(self, controller);
            if (!self || self->isFinished()) {
                co_return;
            }
            // Runs when no key was added too, so the list still catches up with the controller's.
            self->_reloadCredentials(added);
        }(QPointer<NewMcpProjectDialog>(this), _controller),
        QStringLiteral("Add runtime key"));
}

// Rebuilds the combo box and picks a key in this order: the one just added, the one chosen before,
// the first in the list. With A chosen and B added, B is selected; with nothing added, A stays. An
// empty list leaves no credential.
void NewMcpProjectDialog::_reloadCredentials(const std::optional<QString> &addedId) {
    NewMcpProjectValues &v = *_values;
    const auto &list = _controller->credentials();
    // The key just added is the one to use, not another that the list gained
    // meanwhile (one found in the store without its details, say); else the
    // choice stays.
    QString chosen = v.credential ? v.credential->id() : QString();
    if (addedId && std::any_of(list.begin(), list.end(), [&](const auto &known) { return known.id() == *addedId; })) {
        chosen = *addedId;
    }
    {
        // Clearing and refilling would fire the index handler and overwrite the credential with
        // passing selections, so signals are held back until the list is complete.
        const QSignalBlocker blocker(_credentials);
        _credentials->clear();
        for (const RuntimeCredential &credential : list) {
            _credentials->addItem(credentialLabel(this, credential), credential.id());
        }
    }
    v.credential.reset();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].id() == chosen || (chosen.isEmpty() && i == 0)) {
            // Stored directly because the refilled box already stands at index 0, and setting the
            // same index again emits no signal.
            v.credential = list[i];
            _credentials->setCurrentIndex(static_cast<int>(i));
            break;
        }
    }
    // Reached when the earlier choice is no longer in the list; the first key takes its place.
    if (!v.credential && !list.empty()) {
        v.credential = list.front();
        _credentials->setCurrentIndex(0);
    }
    _refresh();
}

// Runs the installation without blocking the dialog. A failure is caught so that the button loses
// its busy mark either way, and the notice stays for another try.
void NewMcpProjectDialog::_installSerena() {
    _serenaButton->setBusy(true);
    fireAndForget(
        [](QPointer<NewMcpProjectDialog> self, AppController *controller) -> QCoro::Task<void> {
            bool done = false;
            try {
                co_await controller->installOrUpdateSerena();
                done = true;
            } catch (...) {
                // The controller's status text says why.
            }
            if (!self || self->isFinished()) {
                co_return;
            }
            self->_serenaButton->setBusy(false);
            const std::optional<EnvironmentStatus> &status = controller->environmentStatus();
            // Both are needed: the call ended without an exception and the status now reports
            // Serena as installed. Clearing the error also lets the waiting hint come back.
            if (done && status && status->serena().installed()) {
                self->_values->serenaUnusable = false;
                self->_values->error.reset();
            }
            self->_refresh();
        }(QPointer<NewMcpProjectDialog>(this), _controller),
        QStringLiteral("Install Serena"));
}

// Expects _refresh to have set the note already. The focus moves at once, while the scrolling
// waits for the event loop.
void NewMcpProjectDialog::_showRefusal(FormField *field) {
    field->lineEdit()->setFocus(Qt::OtherFocusReason);
    QPointer<QScrollArea> scroll(_scroll);
    QPointer<FormField> refused(field);
    // Once the note under the field has its room.
    QTimer::singleShot(0, _scroll, [scroll, refused] {
        if (scroll && refused) {
            scroll->ensureWidgetVisible(refused, 0, 12);
        }
    });
}

// Called for each progress report, so the newest stage stays in view. Each call starts from the
// bar's present position and heads for the maximum read when the timer fires.
void NewMcpProjectDialog::_scrollToBottom() {
    QPointer<QScrollArea> scroll(_scroll);
    // After the next frame, once the new rows have their size.
    QTimer::singleShot(0, _scroll, [scroll] {
        if (!scroll) {
            return;
        }
        QScrollBar *bar = scroll->verticalScrollBar();
        // With motion turned off the view jumps to the end instead of gliding there.
        if (!motionEnabled()) {
            bar->setValue(bar->maximum());
            return;
        }
        // Belongs to the scroll area, so it ends with it if the dialog closes midway; otherwise it
        // deletes itself when it stops.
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

// Resumes when the overlay host's exec completes. The task carries no result, so the caller is not
// told whether a project was made.
QCoro::Task<void> showNewMcpProjectDialog(QWidget *context, AppController *controller) {
    co_await OverlayHost::of(context)->exec(new NewMcpProjectDialog(controller, context));
}

} // namespace vendrel
