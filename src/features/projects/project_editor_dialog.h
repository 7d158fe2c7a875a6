#pragma once

#include "features/projects/project_languages.h"
#include "models/project_profile.h"
#include "models/runtime_credential.h"
#include "widgets/overlay_host.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;

namespace vendrel {

class AppActionButton;
class AppController;
class FormField;
class ProjectLanguageField;
class ToggleSwitch;

// What the project editor holds; the views write into it as the user
// types, and a save that resumes after a wait reads it.
struct ProjectEditorValues {
    std::optional<ProjectProfile> project;
    // A discovered project's: the MCP URL its tunnel profile forwards to.
    QString forwardedMcpUrl;
    QString name;
    QString path;
    QString tunnelProfile;
    QString tunnelExecutable;
    bool autoStart = true;
    bool autoRestart = true;
    std::optional<RuntimeCredential> credential;
    ProjectLanguages languages;
    std::optional<QString> error;
    bool saving = false;

    // Whether what the user can change differs from the other values.
    bool editsDifferFrom(const ProjectEditorValues &other) const;
};

// The record the editor stores for its values (id: the project's, else the
// given microseconds since the epoch). An edited project keeps its tunnel
// arguments (a literal mention of a renamed profile follows the new name)
// and its start-up delay; a new one gets "run --profile {profile}" and 2 s.
// A discovered project taken under management launches the loopback Serena
// its profile forwards to, for the folder given; one that launches Serena
// already keeps that while its folder stays.
ProjectProfile projectFromEditorValues(const ProjectEditorValues &values, qint64 newIdMicros);

// The id of a new project: the current time in microseconds since the epoch.
qint64 newProjectIdMicros();

// Adds, imports, edits or adopts a managed project by hand.
class ProjectEditorDialog : public OverlayDialog {
    Q_OBJECT
public:
    // The two writes of Save; the controller's own unless given.
    struct Commands {
        std::function<QCoro::Task<bool>(std::optional<QStringList>, QString, QString)> saveLanguages;
        std::function<QCoro::Task<void>(ProjectProfile)> saveProject;
    };

    // values: filled by openProjectEditorValues.
    ProjectEditorDialog(AppController *controller, std::shared_ptr<ProjectEditorValues> values, QWidget *context,
                        Commands commands = {});

    const ProjectEditorValues &values() const { return *_values; }
    FormField *nameField() const { return _name; }
    FormField *pathField() const { return _path; }
    AppActionButton *folderButton() const { return _folderButton; }
    ProjectLanguageField *languageField() const { return _languages; }
    FormField *tunnelProfileField() const { return _tunnelProfile; }
    FormField *tunnelExecutableField() const { return _tunnelExecutable; }
    QComboBox *credentialBox() const { return _credentials; }
    ToggleSwitch *autoStartSwitch() const { return _autoStart; }
    ToggleSwitch *autoRestartSwitch() const { return _autoRestart; }
    AppActionButton *saveButton() const { return _save; }
    AppActionButton *cancelButton() const { return _cancel; }
    QLabel *errorLabel() const { return _error; }

    void save();

private:
    void _refresh();
    static QCoro::Task<void> _runSave(QPointer<ProjectEditorDialog> self, AppController *controller, Commands commands,
                                   std::shared_ptr<ProjectEditorValues> values, QString name, QString path);

    AppController *_controller;
    Commands _commands;
    std::shared_ptr<ProjectEditorValues> _values;
    FormField *_name;
    FormField *_path;
    AppActionButton *_folderButton;
    ProjectLanguageField *_languages = nullptr;
    FormField *_tunnelProfile;
    FormField *_tunnelExecutable;
    FormField *_credentialField;
    QComboBox *_credentials;
    ToggleSwitch *_autoStart;
    ToggleSwitch *_autoRestart;
    QLabel *_error;
    AppActionButton *_save;
    AppActionButton *_cancel;
};

// The editor's starting values: from the project, or for a new one from
// the initial folder. Reads an existing project's languages first.
QCoro::Task<std::shared_ptr<ProjectEditorValues>> openProjectEditorValues(AppController *controller,
                                                                         std::optional<ProjectProfile> project,
                                                                         QString initialPath, QString newProjectName);

// Opens the editor over the context's window; completes when it has closed
// (at once when the context went away while the languages were read).
QCoro::Task<void> showProjectEditorDialog(QWidget *context, AppController *controller,
                                          std::optional<ProjectProfile> project, QString initialPath);

} // namespace vendrel
