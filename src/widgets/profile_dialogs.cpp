/*
 * Builds three overlay dialogs and runs each as a coroutine that ends when its overlay closes: a
 * form over a profile's settings, a raw YAML editor and a read-only text view. In the two editors
 * the widgets push each change into a shared value, and the save copies that value before it
 * starts its own coroutine on the controller. QPointers to the dialog and the controller are
 * checked again after a suspension, since either may be gone by then. A shared saving flag ignores
 * further clicks on save while one runs, and keeps the edited-input check quiet meanwhile.
 */
#include "widgets/profile_dialogs.h"

#include "widgets/credential_label.h"
#include "widgets/drop_down_arrow.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/folder_picker.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "core/background_task.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"
#include "widgets/safe_text.h"
#include "widgets/toast.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>

namespace vendrel {

namespace {

QLabel *dialogTitle(const QString &text, QWidget *parent) {
    QLabel *title = plainLabel(text, parent);
    title->setFont(AppTheme::font(TextStyle::title));
    // Profile names go into these titles, so a long one breaks over lines instead of setting the
    // width.
    title->setWordWrap(true);
    return title;
}

// A field label above its editor.
QWidget *labelled(const QString &label, QWidget *editor, QWidget *parent, const QString &hint = {}) {
    auto *box = new QWidget(parent);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(5);
    QLabel *caption = plainLabel(label, box);
    caption->setFont(AppTheme::font(TextStyle::label));
    // The editor is read by its caption; in a row of its own, the row's field.
    caption->setBuddy(editor);
    // A plain line edit is covered by the buddy above. For the path row the buddy is just the
    // container, so the line edit inside it is given the name directly. A text box or combo box
    // without an inner line edit keeps the buddy alone.
    if (qobject_cast<QLineEdit *>(editor) == nullptr) {
        if (auto *field = editor->findChild<QLineEdit *>()) {
            field->setAccessibleName(label);
        }
    }
    column->addWidget(caption);
    column->addWidget(editor);
    if (!hint.isEmpty()) {
        QLabel *hintLabel = plainLabel(hint, box);
        hintLabel->setFont(AppTheme::font(TextStyle::caption));
        hintLabel->setProperty("vendrelMuted", true);
        hintLabel->setWordWrap(true);
        column->addWidget(hintLabel);
    }
    return box;
}

// The leading stretch takes the spare width, which pushes buttons added later to the trailing
// edge. The row has no parent until the caller hands it to addLayout, which takes ownership.
QHBoxLayout *actionRow() {
    auto *row = new QHBoxLayout();
    row->setSpacing(8);
    row->addStretch(1);
    return row;
}

} // namespace

ProfileConfigValues ProfileConfigValues::initial(const AppController &controller, const TunnelProfile &profile) {
    ProfileConfigValues values;
    values.profileName = profile.name();
    values.healthListenAddress = profile.healthAddress();
    values.mcpCommand = profile.command();
    values.serenaMcpUrl = profile.mcpServerUrl();
    // Decided once, from the stored URL: one made only of blanks counts as none and gives the
    // command field. Typing in the dialog does not switch between the two.
    values.showsUrl = !profile.mcpServerUrl().trimmed().isEmpty();
    const std::optional<ProjectProfile> linked =
        linkedManagedProjectForTunnelProfile(profile, controller.effectiveProjects());
    // The profile's own path wins and is copied untrimmed. A path of two spaces with a linked
    // project gives the project's folder; with neither, the path stays empty.
    if (!profile.projectPath().trimmed().isEmpty()) {
        values.projectPath = profile.projectPath();
    } else if (linked) {
        values.projectPath = linked->projectPath();
    }
    const std::vector<RuntimeCredential> &credentials = controller.credentials();
    // A linked project's key is taken only if the controller lists it. When it does not,
    // credentialId stays empty instead of falling back to the first key, so the user has to choose
    // one knowingly.
    if (linked) {
        for (const RuntimeCredential &credential : credentials) {
            if (credential.id() == linked->runtimeCredentialId()) {
                values.credentialId = credential.id();
                break;
            }
        }
    } else if (!credentials.empty()) {
        values.credentialId = credentials.front().id();
    }
    return values;
}

// The profile is taken by value, so the coroutine and the save action work on their own copies
// whatever the caller does with its one. A null context or controller completes at once without a
// dialog.
QCoro::Task<void> showProfileConfigDialog(QWidget *context, AppController *controller, TunnelProfile profile) {
    if (!context || !controller) {
        co_return;
    }
    // Holds the raw context, so it is called only while the dialog is being built, before the
    // first suspension. Handlers that run later go through QPointers.
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    // Shared ownership keeps the values alive for as long as a field handler, the save action or
    // the edited-input check can still reach them.
    auto values = std::make_shared<ProfileConfigValues>(ProfileConfigValues::initial(*controller, profile));
    QPointer<AppController> guarded(controller);

    auto *dialog = new OverlayDialog();
    dialog->setObjectName(QStringLiteral("profileConfigDialog"));
    dialog->setPreferredWidth(760);
    dialog->contentLayout()->addWidget(dialogTitle(
        localizedText(context, QStringLiteral("profileConfiguration"), {{QStringLiteral("profile"), profile.name()}}),
        dialog));

    // Only the form scrolls. The title and the action row are added straight to the dialog's
    // layout and stay in view.
    auto *scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form follows the viewport's width. With the horizontal bar switched off, a form wider
    // than the viewport could not be scrolled sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the fields it holds
    auto *form = new QWidget(scroll);
    auto *fields = new QVBoxLayout(form);
    fields->setContentsMargins(0, 0, 6, 0);
    fields->setSpacing(10);

    // The member pointer picks which string of the model the field writes: with
    // &ProfileConfigValues::profileName, each keystroke sets values->profileName. The starting
    // text goes in before the connection is made, so opening writes nothing back. The outer
    // captures by reference serve only during the build; the inner handler outlives it and
    // therefore copies what it needs.
    const auto lineField = [&](const char *name, const QString &initial, QString ProfileConfigValues::*member) {
        auto *edit = new QLineEdit(initial, form);
        edit->setObjectName(QString::fromLatin1(name));
        QObject::connect(edit, &QLineEdit::textChanged, edit,
                         [values, member](const QString &text) { (*values).*member = text; });
        return edit;
    };

    fields->addWidget(labelled(t("profileName"),
                               lineField("profileNameField", values->profileName, &ProfileConfigValues::profileName),
                               form));

    auto *pathRow = new QWidget(form);
    auto *pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    pathLayout->setSpacing(6);
    QLineEdit *path = lineField("projectPathField", values->projectPath, &ProfileConfigValues::projectPath);
    pathLayout->addWidget(path, 1);
    QPointer<QLineEdit> pathGuard(path);
    auto *browse = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen, [pathGuard] {
        // The click returns at once and the choice of a folder goes on as a coroutine of its own.
        fireAndForgetCall(
            [pathGuard]() -> QCoro::Task<void> {
                // The dialog may be closed while the picker is open, so the field is checked again
                // after the wait. A cancelled pick gives no value and leaves the path as it was.
                const std::optional<QString> folder = co_await pickFolder(pathGuard ? pathGuard->window() : nullptr);
                if (folder && pathGuard) {
                    pathGuard->setText(*folder); // writes the value model through textChanged
                }
            },
            QStringLiteral("profile folder picker"));
    });
    browse->setObjectName(QStringLiteral("browseProjectFolder"));
    browse->setPlainToolTip(t("serenaProjectPath"));
    pathLayout->addWidget(browse);
    fields->addWidget(labelled(t("serenaProjectPath"), pathRow, form));

    fields->addWidget(labelled(
        t("healthListenAddress"),
        lineField("healthAddressField", values->healthListenAddress, &ProfileConfigValues::healthListenAddress), form));

    // Only one of the two editors is built. The value without a field stays in the model as it was
    // loaded and is still passed to the save, so a profile with a URL keeps its command.
    if (values->showsUrl) {
        QLineEdit *url = lineField("serenaMcpUrlField", values->serenaMcpUrl, &ProfileConfigValues::serenaMcpUrl);
        url->setFont(AppTheme::monospaceFont(13));
        fields->addWidget(labelled(t("serenaMcpUrl"), url, form, t("streamableEndpointDetail")));
    } else {
        auto *command = new QPlainTextEdit(form);
        command->setObjectName(QStringLiteral("mcpCommandField"));
        command->setPlainText(values->mcpCommand);
        command->setFont(AppTheme::monospaceFont(13));
        command->setTabChangesFocus(true);
        // The box shows three to six lines, plus 18 pixels. With a line spacing of 16 it is 66 to
        // 114 pixels high, and a longer command scrolls inside it.
        const int line = QFontMetrics(command->font()).lineSpacing();
        command->setMinimumHeight(line * 3 + 18);
        command->setMaximumHeight(line * 6 + 18);
        QObject::connect(command, &QPlainTextEdit::textChanged, command,
                         [values, command] { values->mcpCommand = command->toPlainText(); });
        fields->addWidget(labelled(t("mcpCommandLegacy"), command, form));
    }

    auto *keys = new QComboBox(form);
    keys->setObjectName(QStringLiteral("runtimeKeyField"));
    addDropDownArrow(keys);
    std::vector<RuntimeCredential> credentials = controller->credentials();
    // Each item shows a label but carries the credential's id as its data, so two keys with the
    // same label stay distinct.
    for (const RuntimeCredential &credential : credentials) {
        keys->addItem(credentialLabel(context, credential), credential.id());
    }
    // A combo box selects its first item by itself when filled, so "no key" has to be set as -1.
    // findData also gives -1 for an id that is not in the list. This runs before the handler is
    // connected, so the model keeps its opening value.
    keys->setCurrentIndex(values->credentialId ? keys->findData(*values->credentialId) : -1);
    // The model follows the selection: an index of -1 clears the id, so the save receives no
    // credential rather than an old one.
    QObject::connect(keys, &QComboBox::currentIndexChanged, keys, [values, keys](int index) {
        if (index >= 0) {
            values->credentialId = keys->itemData(index).toString();
        } else {
            values->credentialId.reset();
        }
    });
    fields->addWidget(labelled(t("runtimeApiKeyForApply"), keys, form));

    // A check box reads "&" as a shortcut mark; the label shows it as typed.
    auto *apply = new QCheckBox(t("restartAfterSave").replace(QLatin1Char('&'), QStringLiteral("&&")), form);
    apply->setObjectName(QStringLiteral("applyField"));
    fields->addWidget(apply);
    // Spare height collects below the check box instead of spreading the fields apart.
    fields->addStretch(1);
    scroll->setWidget(form);
    dialog->contentLayout()->addWidget(scroll, 1);

    QHBoxLayout *actions = actionRow();
    QPointer<OverlayDialog> open(dialog);
    auto *cancel = makeCancelButton(dialog, t("cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto *save = new AppActionButton(t("save"), 0, {}, true);
    save->setObjectName(QStringLiteral("saveButton"));
    auto saving = std::make_shared<bool>(false);
    // The flag is set and not cleared again, because this dialog closes after the save whatever
    // its result. A second click in the meantime returns early.
    save->setAction([open, guarded, values, profile, saving] {
        if (*saving || !guarded) {
            return;
        }
        *saving = true;
        // The copy fixes what is saved at the moment of the click; later typing changes the shared
        // model but not this save.
        const ProfileConfigValues v = *values; // read from the model, never from the fields
        fireAndForgetCall(
            [open, guarded, v, profile]() -> QCoro::Task<void> {
                if (guarded) {
                    co_await guarded->saveProfileConfiguration(v.apply, v.credentialId, v.healthListenAddress,
                                                               v.mcpCommand, v.serenaMcpUrl, v.profileName, profile,
                                                               v.projectPath);
                }
                // The user may have closed the dialog while the save was running.
                if (open) {
                    open->accept();
                }
            },
            QStringLiteral("save profile configuration"));
    });
    QPointer<AppActionButton> saveGuard(save);
    QPointer<QWidget> labelContext(context);
    // The button says what a click will do: ticked reads as save and apply, unticked as save. The
    // two texts differ in width, so the layout is asked to measure the button again. If the
    // context is gone, the button itself serves for the language lookup.
    QObject::connect(apply, &QCheckBox::toggled, apply, [values, saveGuard, labelContext](bool on) {
        values->apply = on;
        if (saveGuard) {
            saveGuard->setText(localizedText(labelContext ? labelContext.data() : saveGuard.data(),
                                             on ? QStringLiteral("saveApply") : QStringLiteral("save")));
            saveGuard->updateGeometry();
        }
    });
    actions->addWidget(cancel);
    actions->addWidget(save);
    dialog->contentLayout()->addLayout(actions);
    // Closing without saving asks first once a value differs from how the
    // dialog opened; a save under way loses nothing.
    dialog->setEditedInputCheck([values, saving, opened = *values] { return !*saving && *values != opened; });
    // The field was created inline without keeping its pointer, so it is found by object name. The
    // two names must match, or the lookup gives null.
    dialog->setInitialFocus(dialog->findChild<QLineEdit *>(QStringLiteral("profileNameField")));

    // The coroutine is suspended here while the overlay is open, and nothing reads the raw context
    // after it resumes.
    co_await OverlayHost::of(context)->exec(dialog);
}

// Unlike the settings form, this dialog stays open after a failed save, with the text intact, so
// the user can correct it and save again.
QCoro::Task<void> showProfileYamlDialog(QWidget *context, AppController *controller, TunnelProfile profile) {
    if (!context || !controller) {
        co_return;
    }
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    auto text = std::make_shared<QString>(profile.rawYaml());
    QPointer<AppController> guarded(controller);
    QPointer<QWidget> window(context);

    auto *dialog = new OverlayDialog();
    dialog->setObjectName(QStringLiteral("profileYamlDialog"));
    dialog->setPreferredWidth(900 + 48);
    dialog->contentLayout()->addWidget(dialogTitle(
        localizedText(context, QStringLiteral("editYamlProfile"), {{QStringLiteral("profile"), profile.name()}}),
        dialog));
    auto *editor = new QPlainTextEdit(dialog);
    editor->setObjectName(QStringLiteral("yamlEditor"));
    editor->setAccessibleName(
        localizedText(context, QStringLiteral("editYamlProfile"), {{QStringLiteral("profile"), profile.name()}}));
    // Filled before textChanged is connected, so an untouched dialog still holds the YAML exactly
    // as the profile gave it.
    editor->setPlainText(*text);
    editor->setFont(AppTheme::monospaceFont(17)); // 13 pt
    // Indentation carries structure in YAML, and a wrapped line would look like a new one starting
    // at the left edge.
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    // YAML takes no tab characters: Tab moves on, as in every other field.
    editor->setTabChangesFocus(true);
    editor->setMinimumSize(200, 200);
    editor->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    editor->resize(900, 560);
    QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [text, editor] { *text = editor->toPlainText(); });
    auto *box = new QWidget(dialog);
    // The box bounds the editor's height between 360 and 560 pixels; longer text scrolls inside
    // the editor.
    box->setMinimumHeight(360);
    box->setMaximumHeight(560);
    auto *boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(editor);
    dialog->contentLayout()->addWidget(box, 1);

    QPointer<OverlayDialog> open(dialog);
    QHBoxLayout *actions = new QHBoxLayout();
    actions->setSpacing(8);
    // The command is given the profile, not the text in the editor, so edits that are not yet
    // saved do not go with it.
    auto *external = new AppActionButton(AppActionButton::Variant::text, t("openExternal"), icons::openInNew,
                                         [guarded, window, profile] {
                                             startCommand(window, [guarded, profile]() -> QCoro::Task<void> {
                                                 if (guarded) {
                                                     co_await guarded->openProfileFile(profile);
                                                 }
                                             });
                                         }, dialog);
    external->setObjectName(QStringLiteral("openExternalButton"));
    actions->addWidget(external);
    actions->addStretch(1);
    auto *cancel = makeCancelButton(dialog, t("cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto *save = new AppActionButton(t("save"), 0, {}, true);
    save->setObjectName(QStringLiteral("saveButton"));
    auto saving = std::make_shared<bool>(false);
    save->setAction([open, guarded, window, text, profile, saving] {
        if (*saving || !guarded) {
            return;
        }
        *saving = true;
        const QString yaml = *text;
        fireAndForgetCall(
            [open, guarded, window, yaml, profile, saving]() -> QCoro::Task<void> {
                // Stays false when the controller is gone. Then neither branch below runs, as the
                // message needs the controller too.
                bool saved = false;
                if (guarded) {
                    saved = co_await guarded->saveProfileYaml(profile, yaml);
                }
                *saving = false;
                // With the dialog closed during the save there is nothing to accept, and a failure
                // is not reported from here either.
                if (!open) {
                    co_return;
                }
                if (saved) {
                    open->accept();
                } else if (window && guarded) {
                    Toast::show(window, guarded->statusMessage());
                }
            },
            QStringLiteral("save profile YAML"));
    });
    actions->addWidget(cancel);
    actions->addWidget(save);
    dialog->contentLayout()->addLayout(actions);
    // The comparison is with the opening text, so typing something and removing it again counts as
    // unedited. After a failed save the flag is false once more and changed text counts as edited
    // again.
    dialog->setEditedInputCheck([text, saving, opened = profile.rawYaml()] { return !*saving && *text != opened; });
    dialog->setInitialFocus(editor);

    co_await OverlayHost::of(context)->exec(dialog);
}

// Nothing is written back from this dialog, so it needs neither a model nor an edited-input check.
// A null context completes at once.
QCoro::Task<void> showOutputDialog(QWidget *context, QString output, QString title) {
    if (!context) {
        co_return;
    }
    auto *dialog = new OverlayDialog();
    dialog->setObjectName(QStringLiteral("outputDialog"));
    dialog->setPreferredWidth(760 + 48);
    dialog->contentLayout()->addWidget(dialogTitle(title, dialog));
    auto *view = new QPlainTextEdit(dialog);
    view->setObjectName(QStringLiteral("outputText"));
    // With an empty title the text would have no name for a screen reader, so a general one takes
    // its place.
    view->setAccessibleName(title.isEmpty() ? localizedText(context, QStringLiteral("commandOutputName")) : title);
    view->setReadOnly(true);
    // setReadOnly sets the interaction flags itself, so these must come after it to add selection
    // by keyboard.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setPlainText(output);
    view->setFont(AppTheme::monospaceFont(13));
    view->setMinimumHeight(220);
    view->setMaximumHeight(460);
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    dialog->contentLayout()->addWidget(view, 1);
    QPointer<OverlayDialog> open(dialog);
    QHBoxLayout *actions = actionRow();
    auto *close = new AppActionButton(localizedText(context, QStringLiteral("close")), 0, [open] {
        if (open) {
            open->accept();
        }
    }, true);
    close->setObjectName(QStringLiteral("closeButton"));
    actions->addWidget(close);
    dialog->contentLayout()->addLayout(actions);
    co_await OverlayHost::of(context)->exec(dialog);
}

} // namespace vendrel
