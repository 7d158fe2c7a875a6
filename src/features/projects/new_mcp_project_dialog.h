#pragma once

#include "features/projects/project_languages.h"
#include "models/provision_progress.h"
#include "models/runtime_credential.h"
#include "widgets/overlay_host.h"

#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <QString>

#include <memory>
#include <optional>

class QComboBox;
class QLineEdit;
class QScrollArea;
class QLabel;

namespace vendrel {

class AppActionButton;
class AppController;
class FormField;
class ProjectLanguageField;
class ProvisionProgressPanel;

// What the New MCP project dialog holds. The views write into it as the
// user types; a run that resumes after a wait reads it, never a view.
struct NewMcpProjectValues {
    QString name;
    QString folder;
    ProjectLanguages languages;
    QString profileName;
    QString lastSuggestedProfileName;
    QString tunnelId;
    QString healthPort;
    std::optional<RuntimeCredential> credential;
    bool running = false;
    bool succeeded = false;
    std::optional<QString> error;
    // What Validate & Connect refused in the folder, the profile name or the
    // tunnel ID, shown under that field until the field is edited.
    std::optional<QString> folderRefusal;
    std::optional<QString> profileNameRefusal;
    std::optional<QString> tunnelIdRefusal;
    // The last run found Serena unusable for new projects.
    bool serenaUnusable = false;
    QMap<ProvisionStage, ProvisionProgress> progress;

    // Anything the user typed or chose (a suggested profile name aside).
    bool hasTypedInput() const;
};

// "Web.App 2" -> "web-app-2-mcp", from the Latin letters and digits of the
// name, at most 128 characters as tunnel-client takes them; "" when the name
// has none ("客户门户").
QString suggestTunnelProfileName(const QString &projectName);
// The last part of a path ("D:\work\shop\" -> "shop"); none for a blank one.
std::optional<QString> folderName(const std::optional<QString> &path);
// The health port as a whole number in decimal digits, else none.
std::optional<int> parseHealthPort(const QString &text);

// Creates a managed project from nothing: folder, name, languages, tunnel
// profile name, OpenAI tunnel id, health port and runtime key, then runs
// the provisioning and shows its six stages live.
class NewMcpProjectDialog : public OverlayDialog {
    Q_OBJECT
public:
    using ProgressCallback = std::function<void(const ProvisionProgress &)>;
    // The provisioning command, in AppController::provisionProject's form.
    using Provision = std::function<QCoro::Task<bool>(QString credentialId, std::optional<int> healthPort,
                                                      ProgressCallback onProgress, QString tunnelProfileName,
                                                      std::optional<QStringList> languages, QString projectName,
                                                      QString projectFolder, QString tunnelId)>;

    // provision: the controller's own unless given (tests script it).
    NewMcpProjectDialog(AppController *controller, QWidget *context, Provision provision = {});

    const NewMcpProjectValues &values() const { return *_values; }

    FormField *nameField() const { return _name; }
    FormField *folderField() const { return _folder; }
    FormField *profileField() const { return _profile; }
    FormField *tunnelIdField() const { return _tunnelId; }
    FormField *healthPortField() const { return _healthPort; }
    QComboBox *credentialBox() const { return _credentials; }
    ProjectLanguageField *languageField() const { return _languages; }
    AppActionButton *folderButton() const { return _folderButton; }
    AppActionButton *createTunnelButton() const { return _createTunnel; }
    AppActionButton *mainButton() const { return _main; }
    AppActionButton *cancelButton() const { return _cancel; }
    AppActionButton *addKeyButton() const { return _addKey; }
    // The line beside the buttons saying why Validate & Connect waits.
    QLabel *validateHint() const { return _hint; }
    // The notice offering to install or repair Serena, and its button.
    QWidget *serenaNotice() const { return _serenaNotice; }
    AppActionButton *serenaButton() const { return _serenaButton; }
    // Why Validate & Connect cannot run yet (the first thing missing), or
    // none when it can.
    std::optional<QString> notReadyReason() const;
    ProvisionProgressPanel *progressPanel() const { return _panel; }
    QWidget *successBox() const { return _success; }
    QScrollArea *scrollArea() const { return _scroll; }

    // Validate & Connect, as the main button runs it.
    void validateAndConnect();
    // The folder button's effect for a chosen folder.
    void applyChosenFolder(const QString &folder);
    void setLanguages(const ProjectLanguages &languages);
    // Draws the views again from the values.
    void refresh() { _refresh(); }


private:
    void _openAddKey();
    // Lists the keys anew; the one just added, when there is one, is chosen.
    void _reloadCredentials(const std::optional<QString> &addedId);
    void _installSerena();
    bool _serenaUnusable() const;
    void _onNameEdited(const QString &text);
    void _syncSuggestedProfileName();
    void _refresh();
    void _scrollToBottom();
    // Puts the keyboard in the refused field and scrolls its note into view.
    void _showRefusal(FormField *field);
    void _pickFolder();
    static QCoro::Task<void> _run(QPointer<NewMcpProjectDialog> self, AppController *controller, Provision provision,
                                  std::shared_ptr<NewMcpProjectValues> values);

    AppController *_controller;
    Provision _provision;
    std::shared_ptr<NewMcpProjectValues> _values;
    QScrollArea *_scroll;
    FormField *_name;
    FormField *_folder;
    AppActionButton *_folderButton;
    ProjectLanguageField *_languages;
    FormField *_profile;
    FormField *_tunnelId;
    AppActionButton *_createTunnel;
    FormField *_healthPort;
    FormField *_credentialField;
    QComboBox *_credentials;
    ProvisionProgressPanel *_panel;
    QWidget *_success;
    QLabel *_successProfile;
    QLabel *_successTunnel;
    AppActionButton *_main;
    AppActionButton *_cancel;
    AppActionButton *_addKey;
    QWidget *_serenaNotice;
    QLabel *_serenaText;
    QLabel *_hint;
    AppActionButton *_serenaButton;
};

// Opens the dialog over the context's window; completes when it has closed.
QCoro::Task<void> showNewMcpProjectDialog(QWidget *context, AppController *controller);

} // namespace vendrel
