#pragma once

#include "widgets/overlay_host.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QComboBox;
class QLineEdit;

namespace vendrel {

class AppActionButton;
class AppController;
class FormField;

// What the credential dialog holds while it is open. The inputs write here
// as they change; Save reads only from here.
struct CredentialDialogValues {
    QString platform = QStringLiteral("OpenAI");
    QString otherPlatform;
    QString alias;
    QString secret;

    // The platform to store: the other platform's name, trimmed, for "Other".
    QString effectivePlatform() const;
    // Save goes ahead only when the platform, the alias and the key are not
    // blank.
    bool complete() const;
    // Anything chosen or typed, as the dialog opened without it.
    bool edited() const;
    void clear();
};

// "Add Runtime API Key": a platform, an alias and the key, handed once to
// the controller's saveCredential. The key field masks its characters and
// takes the text exactly as typed; everything typed is cleared when the
// dialog closes.
class CredentialDialog : public OverlayDialog {
    Q_OBJECT
public:
    static const QStringList &platforms();

    explicit CredentialDialog(AppController *controller, QWidget *parent = nullptr);
    ~CredentialDialog() override;

    const CredentialDialogValues &values() const { return _values; }
    QComboBox *platformField() const { return _platform; }
    FormField *otherPlatformField() const { return _other; }
    FormField *aliasField() const { return _alias; }
    FormField *keyField() const { return _secret; }
    QLineEdit *aliasEdit() const;
    QLineEdit *secretEdit() const;
    AppActionButton *saveButton() const { return _save; }
    AppActionButton *cancelButton() const { return _cancel; }

    // What the Save button runs.
    QCoro::Task<void> save();

Q_SIGNALS:
    // The key is in the store, under this id; the dialog closes next.
    void saved(const QString &credentialId);

private:
    void _choosePlatform(int index);
    void _clearInputs();
    // Marks each blank field that Save needs with what it is missing.
    void _showMissing();

    AppController *_controller;
    CredentialDialogValues _values;
    QComboBox *_platform;
    FormField *_other;
    FormField *_alias;
    FormField *_secret;
    AppActionButton *_cancel;
    AppActionButton *_save;
};

// Shows the dialog and completes when it has closed, with the id of the key
// it saved (none when it was cancelled or the save failed).
QCoro::Task<std::optional<QString>> showCredentialDialog(QWidget *context, AppController *controller);

} // namespace vendrel
