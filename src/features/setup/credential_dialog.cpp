/*
 * Collects a platform, an alias and a key, and hands them to the controller to be saved. Each edit
 * is mirrored into _values, which is what the checks and save() read instead of the widgets.
 * save() either marks the missing fields or awaits the controller, emits saved() with the new id
 * and closes the dialog. showCredentialDialog() wraps this in one call that waits for the dialog
 * and returns the id, if there is one.
 */
#include "features/setup/credential_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "core/background_task.h"
#include "widgets/app_action_button.h"
#include "widgets/drop_down_arrow.h"
#include "widgets/form_field.h"
#include "widgets/safe_text.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

namespace vendrel {

namespace {

// Serves as the stored value and as the mark to compare with, so it is never translated; the
// drop-down shows a localized label in its place.
const QString kOther = QStringLiteral("Other");

} // namespace

// The typed name counts only while kOther is chosen. With kOther and "  Local  " the result is
// "Local"; with a listed platform, a name typed earlier is ignored.
QString CredentialDialogValues::effectivePlatform() const {
    return platform == kOther ? otherPlatform.trimmed() : platform;
}

// Input of white space alone counts as missing. _showMissing() tests the same conditions field by
// field, so the two have to change together.
bool CredentialDialogValues::complete() const {
    return !effectivePlatform().isEmpty() && !alias.trimmed().isEmpty() && !secret.trimmed().isEmpty();
}

// Compares with the state that clear() sets, so the default platform has to be the same in both.
// Nothing is trimmed here: even a single space counts as an edit.
bool CredentialDialogValues::edited() const {
    return platform != QStringLiteral("OpenAI") || !otherPlatform.isEmpty() || !alias.isEmpty() || !secret.isEmpty();
}

void CredentialDialogValues::clear() {
    platform = QStringLiteral("OpenAI");
    otherPlatform.clear();
    alias.clear();
    secret.clear();
}

const QStringList &CredentialDialog::platforms() {
    static const QStringList list = {QStringLiteral("OpenAI"), QStringLiteral("Claude"), QStringLiteral("Gemini"),
                                     QStringLiteral("Grok"),   QStringLiteral("Meta"),   kOther};
    return list;
}

CredentialDialog::CredentialDialog(AppController *controller, QWidget *parent)
    : OverlayDialog(parent), _controller(controller) {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    setPreferredWidth(520);
    QVBoxLayout *column = contentLayout();
    column->setSpacing(12);

    QLabel *title = plainLabel(t("addRuntimeApiKey"), this);
    title->setFont(AppTheme::font(TextStyle::title));
    title->setWordWrap(true);
    column->addWidget(title);

    _platform = new QComboBox();
    addDropDownArrow(_platform);
    for (const QString &platform : platforms()) {
        // The label may be translated, while the untranslated value goes along as item data. The
        // items follow the order of platforms(), which _choosePlatform() relies on when it looks
        // up the index.
        _platform->addItem(platform == kOther ? t("other") : platform, platform);
    }
    column->addWidget(new FormField(t("platform"), QString(), _platform, this));

    _other = new FormField(t("platformName"), QString(), nullptr, this);
    _other->setPlaceholder(t("otherProviderHint"));
    _other->setVisible(false);
    column->addWidget(_other);

    _alias = new FormField(t("alias"), QString(), nullptr, this);
    _alias->setPlaceholder(t("credentialNameHint"));
    column->addWidget(_alias);

    _secret = new FormField(t("runtimeApiKey"), QString(), nullptr, this);
    QLineEdit *secret = _secret->lineEdit();
    secret->setEchoMode(QLineEdit::Password);
    // No prediction, completion or automatic replacement: the key is taken
    // exactly as typed or pasted, and input methods keep no copy.
    secret->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    secret->setContextMenuPolicy(Qt::NoContextMenu);
    column->addWidget(_secret);

    QLabel *note = plainLabel(t("credentialSecureDetail"), this);
    note->setWordWrap(true);
    note->setFont(AppTheme::font(TextStyle::bodySmall));
    note->setProperty("vendrelMuted", true);
    column->addWidget(note);

    auto *actions = new QHBoxLayout();
    actions->setSpacing(8);
    actions->addStretch(1);
    _cancel = makeCancelButton(this, t("cancel"));
    _save = new AppActionButton(t("save"), 0, [this] { fireAndForget(save(), QStringLiteral("Save runtime credential")); },
                                true);
    _save->setParent(this);
    actions->addWidget(_cancel);
    actions->addWidget(_save);
    column->addLayout(actions);

    // Connected only after the list is filled, because adding the first item already changes the
    // current index and would call the slot during construction.
    connect(_platform, &QComboBox::currentIndexChanged, this, &CredentialDialog::_choosePlatform);
    // What is typed into a field answers the note that it was missing.
    const auto answered = [this](FormField *field) {
        // The dialog is fitted again only when a note really goes away, not on each keystroke.
        if (!field->error().isEmpty()) {
            field->setError(QString());
            fitToContent();
        }
    };
    // The helper is captured by value, since it is a local of the constructor and the connection
    // outlives it.
    connect(_other->lineEdit(), &QLineEdit::textChanged, this, [this, answered](const QString &text) {
        _values.otherPlatform = text;
        answered(_other);
    });
    connect(_alias->lineEdit(), &QLineEdit::textChanged, this, [this, answered](const QString &text) {
        _values.alias = text;
        answered(_alias);
    });
    connect(secret, &QLineEdit::textChanged, this, [this, answered](const QString &text) {
        _values.secret = text;
        answered(_secret);
    });
    // Return in the key field goes through the button, so it takes the same path as a click and
    // does nothing while the button is disabled.
    connect(secret, &QLineEdit::returnPressed, _save, &QAbstractButton::click);
    // However the dialog ends, the typed values are dropped at that point and do not wait for its
    // destruction.
    connect(this, &OverlayDialog::finished, this, [this] { _clearInputs(); });

    setEditedInputCheck([this] { return _values.edited(); });
    setInitialFocus(_alias->lineEdit());
}

// Covers a dialog destroyed without having finished. The fields are still alive here, because
// QObject deletes children only after this body has run. Clearing a second time does no harm.
CredentialDialog::~CredentialDialog() {
    _clearInputs();
}

QLineEdit *CredentialDialog::aliasEdit() const { return _alias->lineEdit(); }
QLineEdit *CredentialDialog::secretEdit() const { return _secret->lineEdit(); }

// An index of -1, which a combo box uses for no selection, leaves the values as they were. Hiding
// the name field keeps its text, so it is there again if kOther is chosen once more.
void CredentialDialog::_choosePlatform(int index) {
    if (index < 0 || index >= platforms().size()) {
        return;
    }
    _values.platform = platforms().at(index);
    const bool other = _values.platform == kOther;
    _other->setVisible(other);
    if (other) {
        _other->lineEdit()->setFocus(Qt::OtherFocusReason);
    }
}

void CredentialDialog::_clearInputs() {
    for (FormField *field : {_other, _alias, _secret}) {
        if (field != nullptr && field->lineEdit() != nullptr) {
            // With signals blocked, the textChanged handlers do not run, so no field is refitted
            // while the dialog is closing. It also means _values is not updated by them and has to
            // be cleared separately below.
            const QSignalBlocker block(field->lineEdit());
            field->lineEdit()->clear();
        }
    }
    _values.clear();
}

// Sets or removes the note on each field and focuses the first one that is missing. With kOther
// chosen and everything empty, all three fields get a note and the platform name gets the focus;
// with only the key missing, the other notes are cleared and the key is focused.
void CredentialDialog::_showMissing() {
    const auto t = [this](const char *key) { return localizedText(this, QString::fromLatin1(key)); };
    const struct {
        FormField *field;
        bool missing;
        const char *text;
    } checks[] = {
        {_other, _values.platform == kOther && _values.otherPlatform.trimmed().isEmpty(), "credentialNeedsPlatformName"},
        {_alias, _values.alias.trimmed().isEmpty(), "credentialNeedsAlias"},
        {_secret, _values.secret.trimmed().isEmpty(), "credentialNeedsKey"},
    };
    bool focused = false;
    for (const auto &check : checks) {
        check.field->setError(check.missing ? t(check.text) : QString());
        if (check.missing && !focused) {
            check.field->lineEdit()->setFocus(Qt::OtherFocusReason);
            focused = true;
        }
    }
    // The notes take room of their own, not the fields'.
    fitToContent();
}

QCoro::Task<void> CredentialDialog::save() {
    // Once the dialog has finished, _clearInputs() has emptied the values, so there is nothing
    // left to save.
    if (isFinished()) {
        co_return;
    }
    if (!_values.complete()) {
        // Nothing is saved; each field that holds nothing says so.
        _showMissing();
        co_return;
    }
    // The values as they stand when Save is pressed; the inputs may change
    // or go away while the controller works.
    const QString name = _values.alias;
    const QString platform = _values.effectivePlatform();
    QString secret = _values.secret;
    // The dialog can be destroyed during the wait below. After it, only locals and this guarded
    // pointer are used, never a member directly.
    QPointer<CredentialDialog> self(this);
    AppController *controller = _controller;
    const std::optional<QString> savedId = co_await controller->saveCredential(name, platform, secret);
    secret.clear();
    // The user may have closed the dialog in the meantime; it must not be finished a second time.
    if (self && !self->isFinished()) {
        if (savedId) {
            // Emitted before accept(), so that listeners have the id by the time the wait on the
            // dialog ends.
            Q_EMIT self->saved(*savedId);
        }
        self->accept();
    }
}

QCoro::Task<std::optional<QString>> showCredentialDialog(QWidget *context, AppController *controller) {
    OverlayHost *host = OverlayHost::of(context);
    if (host == nullptr) {
        co_return std::nullopt;
    }
    auto *dialog = new CredentialDialog(controller, host);
    // Both the handler and this coroutine hold the shared value, so it stays valid whichever of
    // them goes first.
    auto savedId = std::make_shared<std::optional<QString>>();
    QObject::connect(dialog, &CredentialDialog::saved, dialog, [savedId](const QString &id) { *savedId = id; });
    // The dialog's result code is not used. The id alone decides: it stays empty after a cancel
    // and also when the controller returned none.
    co_await host->exec(dialog);
    const std::optional<QString> saved = *savedId;
    co_return saved;
}

} // namespace vendrel
