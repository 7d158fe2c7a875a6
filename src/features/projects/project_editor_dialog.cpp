/*
 * Takes one project through editing, from loading its values to saving the record.
 * showProjectEditorDialog gathers a ProjectEditorValues first and then opens the dialog over it.
 * The fields write their changes straight into that shared object, save() checks it, and _runSave
 * turns it into a ProjectProfile. For an existing project the languages are written before the
 * record, and a failure there leaves the dialog open with the reason shown. Coroutines here can
 * outlive the dialog, so they share the values and hold the dialog itself through a QPointer.
 */
#include "features/projects/project_editor_dialog.h"

#include "ui_foundation/app_theme.h"
#include "ui_foundation/folder_picker.h"
#include "ui_foundation/localized_text.h"
#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "core/errors.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_dialog_parts.h"
#include "features/projects/project_language_field.h"
#include "widgets/app_action_button.h"
#include "widgets/command_feedback.h"
#include "widgets/credential_label.h"
#include "widgets/drop_down_arrow.h"
#include "widgets/form_field.h"
#include "widgets/material_icons.h"
#include "widgets/safe_text.h"
#include "widgets/toggle_switch.h"

#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

namespace vendrel {

namespace {

// The default credential is the first one listed. The empty list is caught because front() on it
// is undefined.
std::optional<RuntimeCredential> firstOrNone(const std::vector<RuntimeCredential> &list) {
    if (list.empty()) {
        return std::nullopt;
    }
    return list.front();
}

// The stored tunnel arguments once the profile has been renamed: where they
// name the old profile as a whole argument (also quoted, or as the value of
// "--profile="), they name the new one. Arguments that use {profile} follow
// the profile by themselves, and the rest is left as it was written.
QString argumentsForRenamedProfile(const QString &arguments, const QString &oldProfile, const QString &newProfile) {
    // An empty old name would match at each argument boundary, so it has to stop here.
    if (oldProfile.isEmpty() || newProfile.isEmpty() || oldProfile == newProfile) {
        return arguments;
    }
    // The look-around checks the neighbouring characters without taking them into the match, and
    // the name is escaped so that a dot in it is only a dot. Renaming "dev" to "prod" turns "run
    // --profile=dev --log dev2" into "run --profile=prod --log dev2": the "dev" of "dev2" is
    // followed by a digit and stays.
    const QRegularExpression mention(QStringLiteral("(?<=^|[\\s\"'=])") + QRegularExpression::escape(oldProfile) +
                                     QStringLiteral("(?=$|[\\s\"'])"));
    // Copied piece by piece: a replacement text would read "\1" in a name as
    // a back-reference.
    QString renamed;
    qsizetype from = 0;
    for (const QRegularExpressionMatch &match : mention.globalMatch(arguments)) {
        renamed += arguments.mid(from, match.capturedStart() - from) + newProfile;
        from = match.capturedEnd();
    }
    // Adds what follows the last match; without a match this is the whole text.
    return renamed + arguments.mid(from);
}

// The names of the profiles tunnel-client lists, sorted; none when the last
// refresh could not list them (no tunnel-client, or its listing failed).
std::optional<QStringList> listedProfileNames(const AppController *controller) {
    const auto &snapshot = controller->snapshot();
    // None and an empty list mean different things to the callers. With none, save() lets a
    // profile name pass unchecked; with an empty list it refuses each changed name.
    if (!snapshot || !snapshot->tunnelClientPath() || snapshot->discoveryMessage()) {
        return std::nullopt;
    }
    QStringList names;
    for (const TunnelProfile &profile : snapshot->profiles()) {
        names << profile.name();
    }
    names.sort(Qt::CaseInsensitive);
    return names;
}

} // namespace

// Compares only what the user can edit, so a new error or the saving flag does not count as a
// change. Texts are compared untrimmed: an added trailing space is an edit. Credentials are
// compared by id, and no credential reads as an empty id.
bool ProjectEditorValues::editsDifferFrom(const ProjectEditorValues &other) const {
    const auto credentialId = [](const std::optional<RuntimeCredential> &c) { return c ? c->id() : QString(); };
    return name != other.name || path != other.path || tunnelProfile != other.tunnelProfile ||
           tunnelExecutable != other.tunnelExecutable || autoStart != other.autoStart ||
           autoRestart != other.autoRestart || credentialId(credential) != credentialId(other.credential) ||
           languages != other.languages;
}

// The id of a new project is the wall clock in microseconds, not a counter: two projects get
// different ids by being saved at different moments.
qint64 newProjectIdMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Joins the edited values with what the dialog does not show. Serena's settings, the tunnel
// arguments and the startup delay come from the existing project, or from the defaults here for a
// new one. The new id is passed in, so the clock is not read here; it goes unused when there is a
// project already.
ProjectProfile projectFromEditorValues(const ProjectEditorValues &values, qint64 newIdMicros) {
    ProjectProfileData d;
    const std::optional<ProjectProfile> &project = values.project;
    d.id = project ? project->id() : QString::number(newIdMicros);
    d.name = values.name.trimmed();
    d.projectPath = values.path.trimmed();
    d.launchSerenaSeparately = project ? project->launchSerenaSeparately() : false;
    d.serenaExecutable = project ? project->serenaExecutable() : QStringLiteral("serena");
    d.serenaArguments = project ? project->serenaArguments() : QString();
    d.serenaMcpUrl = project ? project->serenaMcpUrl() : QString();
    d.tunnelExecutable = values.tunnelExecutable.trimmed();
    d.tunnelProfile = values.tunnelProfile.trimmed();
    // An edit keeps what was written into projects.json by hand.
    d.tunnelArguments = project ? argumentsForRenamedProfile(project->tunnelArguments(),
                                                             project->tunnelProfile().trimmed(), d.tunnelProfile)
                                : QStringLiteral("run --profile {profile}");
    // The working directory follows the project folder on an edit as well as for a new project.
    d.workingDirectory = values.path.trimmed();
    d.autoStart = values.autoStart;
    d.autoRestart = values.autoRestart;
    d.startupDelaySeconds = project ? project->startupDelaySeconds() : 2;
    d.aiPlatform = QStringLiteral("OpenAI");
    d.aiClient = QStringLiteral("ChatGPT");
    d.runtimeCredentialId = values.credential ? values.credential->id() : QString();
    // Taken under management: it runs the Serena its profile forwards to, for
    // the folder given (the Serena it launches already is kept while its
    // folder stays).
    if (project && project->id().startsWith(QLatin1String(kDiscoveredProjectIdPrefix)) &&
        (!project->launchSerenaSeparately() || project->projectPath().trimmed() != d.projectPath)) {
        // The address seen in the observed profile comes first; the project's own one stands in
        // when none was found. A discovered project that launches its Serena already and keeps its
        // folder skips this branch and is returned as built above.
        const QString forwarded = values.forwardedMcpUrl.trimmed().isEmpty() ? project->serenaMcpUrl()
                                                                              : values.forwardedMcpUrl;
        return withForwardedSerena(ProjectProfile(std::move(d)), forwarded);
    }
    // A folder imported over an existing profile that forwards to a Serena
    // on this machine: the project launches that Serena for the folder.
    if (!project && loopbackSerenaPort(values.forwardedMcpUrl)) {
        // Only whether there is a loopback port counts here; withForwardedSerena is given the
        // whole address.
        return withForwardedSerena(ProjectProfile(std::move(d)), values.forwardedMcpUrl);
    }
    return ProjectProfile(std::move(d));
}

// Fills in what the dialog starts from. Only the loading of the languages is awaited, so for a new
// project, or one without a folder, it runs through without a wait. The parameters are taken by
// value because they have to last across that wait.
QCoro::Task<std::shared_ptr<ProjectEditorValues>> openProjectEditorValues(AppController *controller,
                                                                         std::optional<ProjectProfile> project,
                                                                         QString initialPath, QString newProjectName) {
    auto values = std::make_shared<ProjectEditorValues>();
    values->project = project;
    const auto &credentials = controller->credentials();
    if (project) {
        if (controller->isDiscoveredProject(*project)) {
            // Without an observed profile the address stays empty, and projectFromEditorValues
            // falls back to the project's own.
            if (const std::optional<TunnelProfile> observed = controller->observedProfileForProject(*project)) {
                values->forwardedMcpUrl = observed->mcpServerUrl();
            }
        }
        values->name = project->name();
        values->path = project->projectPath();
        values->tunnelProfile = project->tunnelProfile();
        values->tunnelExecutable = project->tunnelExecutable();
        values->autoStart = project->autoStart();
        values->autoRestart = project->autoRestart();
        for (const RuntimeCredential &credential : credentials) {
            if (credential.id() == project->runtimeCredentialId()) {
                values->credential = credential;
                break;
            }
        }
        // The project names no credential, or one that is no longer listed. The first one is
        // filled in before the dialog notes its opening state, so this alone does not count as an
        // unsaved edit.
        if (!values->credential) {
            values->credential = firstOrNone(credentials);
        }
    } else {
        // The new project is named after its folder, or gets the default name when no folder name
        // can be had from the path.
        values->name = folderName(initialPath).value_or(newProjectName);
        values->path = initialPath;
        // Only a profile that exists is offered: the one tunnel-client lists
        // for this folder, else none (the field then names those it lists).
        const auto &snapshot = controller->snapshot();
        const std::optional<TunnelProfile> serving =
            snapshot ? listedProfileForFolder(snapshot->profiles(), initialPath) : std::nullopt;
        values->tunnelProfile = serving ? serving->name() : QString();
        // A path that is missing and a path that is empty both end in the bare program name.
        values->tunnelExecutable = snapshot && snapshot->tunnelClientPath() && !snapshot->tunnelClientPath()->isEmpty()
                                       ? *snapshot->tunnelClientPath()
                                       : QStringLiteral("tunnel-client");
        values->credential = firstOrNone(credentials);
    }
    // This wait comes last on purpose of order: the references into the controller taken above are
    // not used after it, when its lists may have changed.
    if (project && !project->projectPath().trimmed().isEmpty()) {
        std::optional<QString> failure;
        try {
            const std::optional<QStringList> loaded = co_await controller->loadProjectLanguages(project->projectPath());
            // An empty answer leaves the languages unset rather than set to nothing, and _runSave
            // then passes none on.
            if (loaded && !loaded->isEmpty()) {
                values->languages = QSet<QString>(loaded->begin(), loaded->end());
            }
        } catch (const std::exception &error) {
            failure = commandFailureText(error);
        }
        // A failed load does not keep the editor from opening: its text becomes the first error
        // that the dialog shows, and the languages stay unset.
        if (failure) {
            values->error = failure;
        }
    }
    co_return values;
}

ProjectEditorDialog::ProjectEditorDialog(AppController *controller, std::shared_ptr<ProjectEditorValues> values,
                                         QWidget *context, Commands commands)
    : _controller(controller), _commands(std::move(commands)), _values(std::move(values)) {
    // A command the caller left empty goes to the controller; one that was given takes its place,
    // and the rest of the dialog does not know the difference.
    if (!_commands.saveLanguages) {
        _commands.saveLanguages = [controller](std::optional<QStringList> languages, QString name, QString path) {
            return controller->saveProjectLanguages(std::move(languages), std::move(name), std::move(path));
        };
    }
    if (!_commands.saveProject) {
        _commands.saveProject = [controller](ProjectProfile project) { return controller->saveProject(std::move(project)); };
    }
    setObjectName(QStringLiteral("projectEditorDialog"));
    setPreferredWidth(680);
    // Gives the dialog the context's language, for the texts that save() later looks up through
    // the dialog itself.
    setLocalizationScope(this, localizationLanguage(context));
    const auto t = [context](const char *key) { return localizedText(context, QString::fromLatin1(key)); };
    const ProjectEditorValues &v = *_values;

    addDialogTitle(this, v.project ? t("editProject") : t("addManagedProject"));
    const auto [scroll, body, column] = addDialogBody(this, 12, 320);

    _name = new FormField(t("projectName"), QString(), nullptr, body);
    _name->setObjectName(QStringLiteral("projectName"));
    _name->setText(v.name);
    column->addWidget(_name);
    _path = new FormField(t("projectPath"), QString(), nullptr, body);
    _path->setObjectName(QStringLiteral("projectPath"));
    _path->setText(v.path);
    _folderButton = new AppActionButton(AppActionButton::Variant::icon, QString(), icons::folderOpen, [this] {
        QPointer<ProjectEditorDialog> self(this);
        // The dialog comes in as a parameter, not a capture: this lambda is a temporary, and its
        // captures would be gone once the coroutine first waits, while parameters are kept in the
        // coroutine's frame.
        [](QPointer<ProjectEditorDialog> self) -> QCoro::Task<void> {
            const std::optional<QString> folder = co_await pickFolder(self.data());
            // While the picker is open the dialog may be closed or destroyed, and the user may
            // choose nothing; the path then stays as it is.
            if (!folder || !self || self->isFinished()) {
                co_return;
            }
            self->_path->setText(*folder);
        }(self);
    }, body);
    _folderButton->setPlainToolTip(t("chooseProjectFolder"));
    _folderButton->setAccessibleName(t("chooseProjectFolder"));
    _path->addTrailing(_folderButton);
    column->addWidget(_path);
    // A new project has no language field, which is why _refresh() tests the pointer.
    if (v.project) {
        // A new choice is stored, clears the error of an earlier attempt and is handed back to the
        // field to show.
        _languages = new ProjectLanguageField(v.languages, [this](const ProjectLanguages &languages) {
            _values->languages = languages;
            _values->error.reset();
            _languages->setSelection(languages);
            _refresh();
        }, body);
        column->addWidget(_languages);
    }
    _tunnelProfile = new FormField(t("tunnelProfileField"), QString(), nullptr, body);
    _tunnelProfile->setObjectName(QStringLiteral("tunnelProfile"));
    _tunnelProfile->setText(v.tunnelProfile);
    // When the profiles could not be listed, the field has neither completions nor a helper line,
    // and save() does not check the name.
    if (const std::optional<QStringList> listed = listedProfileNames(controller)) {
        // The profiles that exist are offered as the name is typed, and named
        // under the field.
        auto *completer = new QCompleter(*listed, _tunnelProfile);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        _tunnelProfile->lineEdit()->setCompleter(completer);
        _tunnelProfile->setHelper(listed->isEmpty()
                                      ? t("noExistingProfiles")
                                      : localizedText(context, QStringLiteral("existingProfiles"),
                                                      {{QStringLiteral("profiles"), listed->join(QStringLiteral(", "))}}));
    }
    column->addWidget(_tunnelProfile);
    _tunnelExecutable = new FormField(t("tunnelExecutable"), QString(), nullptr, body);
    _tunnelExecutable->setObjectName(QStringLiteral("tunnelExecutable"));
    _tunnelExecutable->setText(v.tunnelExecutable);
    column->addWidget(_tunnelExecutable);
    _credentials = new QComboBox(body);
    _credentials->setObjectName(QStringLiteral("runtimeKey"));
    // Stays at -1 when the credential is not in the list, so the box shows no choice. Should an id
    // occur twice, the first one is chosen.
    int chosen = -1;
    int index = 0;
    // Items are added in the controller's order with none left out, because the change handler
    // below uses the box's index as an index into the same list.
    for (const RuntimeCredential &credential : controller->credentials()) {
        _credentials->addItem(credentialLabel(context, credential), credential.id());
        if (v.credential && credential.id() == v.credential->id() && chosen < 0) {
            chosen = index;
        }
        ++index;
    }
    // Needed for -1 too: a combo box selects its first item by itself when it is filled.
    _credentials->setCurrentIndex(chosen);
    addDropDownArrow(_credentials);
    _credentialField = new FormField(t("runtimeApiKey"), QString(), _credentials, body);
    column->addWidget(_credentialField);
    _autoStart = new ToggleSwitch(v.autoStart, body);
    _autoStart->setObjectName(QStringLiteral("autoStart"));
    column->addLayout(switchRow(t("autoStart"), QString(), _autoStart, body));
    _autoRestart = new ToggleSwitch(v.autoRestart, body);
    _autoRestart->setObjectName(QStringLiteral("autoRestart"));
    column->addLayout(switchRow(t("autoRestartAfterCrash"), QString(), _autoRestart, body));
    _error = plainLabel(QString(), body);
    _error->setObjectName(QStringLiteral("editorError"));
    _error->setWordWrap(true);
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_error);
    column->addStretch(1);

    QPointer<ProjectEditorDialog> self(this);
    _save = new AppActionButton(t("save"), icons::check, [self] {
        if (self) {
            self->save();
        }
    }, true, false, false, std::nullopt, this);
    _save->setObjectName(QStringLiteral("save"));
    _cancel = addDialogActions(this, t("cancel"), _save);

    // Connected only after the fields were filled, so that filling them does not write back into
    // the values. The text is stored as typed, and trimming waits until the save.
    connect(_name->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) { _values->name = text; });
    connect(_path->lineEdit(), &QLineEdit::textChanged, this, [this](const QString &text) { _values->path = text; });
    connect(_tunnelProfile->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { _values->tunnelProfile = text; });
    connect(_tunnelExecutable->lineEdit(), &QLineEdit::textChanged, this,
            [this](const QString &text) { _values->tunnelExecutable = text; });
    connect(_autoStart, &QAbstractButton::toggled, this, [this](bool on) { _values->autoStart = on; });
    connect(_autoRestart, &QAbstractButton::toggled, this, [this](bool on) { _values->autoRestart = on; });
    connect(_credentials, &QComboBox::currentIndexChanged, this, [this](int i) {
        const auto &list = _controller->credentials();
        // The index is -1 when nothing is selected; the credential chosen before is then kept.
        if (i >= 0 && i < static_cast<int>(list.size())) {
            _values->credential = list[static_cast<std::size_t>(i)];
        }
    });
    // Closing without saving asks first once anything differs from how the
    // editor opened; a save under way loses nothing.
    setEditedInputCheck([values = _values, opened = *_values] {
        return !values->saving && values->editsDifferFrom(opened);
    });
    setInitialFocus(_name->lineEdit());
    _refresh();
}

// Brings the widgets in line with the saving flag and the error, so it has to run after either one
// changes. It leaves the text fields' contents alone.
void ProjectEditorDialog::_refresh() {
    const ProjectEditorValues &v = *_values;
    // Saving disables what the save reads at once; the rest stays usable.
    _path->setEnabled(!v.saving);
    _folderButton->setEnabled(!v.saving);
    if (_languages != nullptr) {
        _languages->setEnabled(!v.saving);
    }
    _autoRestart->setEnabled(!v.saving);
    _save->setBusy(v.saving);
    QPointer<ProjectEditorDialog> self(this);
    // During a save the button has no action at all; save() also checks the flag itself, for calls
    // that come from elsewhere.
    _save->setAction(v.saving ? std::function<void()>() : std::function<void()>([self] {
        if (self) {
            self->save();
        }
    }));
    const bool showError = v.error && !v.error->trimmed().isEmpty();
    _error->setText(showError ? *v.error : QString());
    _error->setVisible(showError);
    // Set anew each time, so the colour is that of the theme in use at this refresh.
    _error->setStyleSheet(QStringLiteral("color: %1;").arg(cssColor(AppTheme::current().error)));
}

// Checks the values, marks them as saving and starts _runSave. Each refusal returns before the
// saving flag is set, so the dialog stays usable.
void ProjectEditorDialog::save() {
    ProjectEditorValues &v = *_values;
    if (v.saving) {
        return;
    }
    const QString name = v.name.trimmed();
    const QString path = v.path.trimmed();
    // Without a name or a folder, blanks not counted, nothing is saved and the dialog stays open.
    if (name.isEmpty() || path.isEmpty()) {
        return;
    }
    // A profile that does not exist is refused here, before it can fail a
    // start: one the project had already is kept.
    const QString profile = v.tunnelProfile.trimmed();
    // A project stored with "dev" may be saved with it though "dev" is no longer listed, but
    // changing it to an unlisted "prod" is refused. For a new project the name always counts as
    // changed.
    const bool changed = !v.project || v.project->tunnelProfile().trimmed() != profile;
    const std::optional<QStringList> listed = listedProfileNames(_controller);
    if (changed && listed &&
        std::none_of(listed->cbegin(), listed->cend(),
                     [&](const QString &known) { return known.compare(profile, Qt::CaseInsensitive) == 0; })) {
        _tunnelProfile->setError(
            profile.isEmpty() ? localizedText(this, QStringLiteral("profileRequired"))
                              : localizedText(this, QStringLiteral("profileNotListed"), {{QStringLiteral("profile"), profile}}));
        return;
    }
    // Takes away the message of an earlier refusal now that the name has passed.
    _tunnelProfile->setError(QString());
    // Set before the command starts, so that a second press finds it and returns at the top.
    v.saving = true;
    v.error.reset();
    _refresh();
    // The save works on copies and on the shared values, not on the dialog's members: it goes on
    // when the dialog is destroyed meanwhile.
    QPointer<ProjectEditorDialog> self(this);
    AppController *controller = _controller;
    std::shared_ptr<ProjectEditorValues> values = _values;
    Commands commands = _commands;
    startCommand(this, [self, controller, commands, values, name, path]() -> QCoro::Task<void> {
        co_await _runSave(self, controller, commands, values, name, path);
    });
}

// Runs the save to its end, whether or not the dialog is still there; the dialog is touched only
// after checking that it exists and is unfinished. All parameters are by value, since they are
// used after the waits.
QCoro::Task<void> ProjectEditorDialog::_runSave(QPointer<ProjectEditorDialog> self, AppController *controller,
                                             Commands commands, std::shared_ptr<ProjectEditorValues> values,
                                             QString name, QString path) {
    if (values->project) {
        std::optional<QStringList> languages;
        if (values->languages) {
            languages = orderedProjectLanguageIds(*values->languages);
        }
        const bool written = co_await commands.saveLanguages(languages, name, path);
        // The record is not saved when the languages were not written. Clearing the flag makes the
        // fields and the Save button usable again, and the controller's status message says why.
        // If the dialog has closed, nothing is reported here.
        if (!written) {
            if (self && !self->isFinished()) {
                values->saving = false;
                values->error = controller->statusMessage();
                self->_refresh();
            }
            co_return;
        }
    }
    const qint64 micros = newProjectIdMicros();
    // The name and path as they were when Save was pressed; the rest as it
    // stands now.
    ProjectEditorValues now = *values;
    now.name = name;
    now.path = path;
    // Looks up where the typed profile forwards to, since the user may have entered another one
    // than the dialog opened with. Case is ignored as in save(): "Dev" finds "dev". If that
    // address is a Serena on this machine, projectFromEditorValues makes the project launch it.
    if (!now.project) {
        const auto &snapshot = controller->snapshot();
        const QString wanted = now.tunnelProfile.trimmed().toLower();
        // Without a snapshot the loop runs over an empty list, and the address stays as it was.
        for (const TunnelProfile &listed : snapshot ? snapshot->profiles() : QList<TunnelProfile>{}) {
            if (!wanted.isEmpty() && listed.name().trimmed().toLower() == wanted) {
                now.forwardedMcpUrl = listed.mcpServerUrl();
            }
        }
    }
    ProjectProfile record = projectFromEditorValues(now, micros);
    co_await commands.saveProject(record);
    // The flag is not cleared after a success, because the dialog closes here.
    if (self && !self->isFinished()) {
        self->accept();
    }
}

QCoro::Task<void> showProjectEditorDialog(QWidget *context, AppController *controller,
                                          std::optional<ProjectProfile> project, QString initialPath) {
    // The context may be destroyed while the values load, so it is checked again before the dialog
    // opens. The default name is looked up before that wait, while the context is still there.
    QPointer<QWidget> guard(context);
    const QString newName = localizedText(context, QStringLiteral("newProjectDefault"));
    std::shared_ptr<ProjectEditorValues> values =
        co_await openProjectEditorValues(controller, std::move(project), std::move(initialPath), newName);
    if (!guard) {
        co_return;
    }
    // Built only now that the values are complete, so the languages just loaded belong to the
    // opening state and do not count as an edit.
    co_await OverlayHost::of(guard.data())->exec(new ProjectEditorDialog(controller, values, guard.data()));
}

} // namespace vendrel
