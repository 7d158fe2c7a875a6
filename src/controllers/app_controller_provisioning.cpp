// The provisioning pipeline of a new MCP project.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "core/caused_error.h"
#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "services/settings/project_store.h"
#include "utils/status_sentences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUrl>
#include <QUuid>

#include <exception>

namespace vendrel {

namespace {

// tunnel-client's health report is a JSON object: the step shows it as a
// sentence. Any other text (a warning, a plain report) is shown as it is.
QString readableHealthReport(const QString &report) {
    const QString trimmed = report.trimmed();
    // Only text that opens with a brace goes to the JSON parser. The trimmed copy serves this test
    // and the parse, while both fallbacks return the report with its own whitespace.
    if (!trimmed.startsWith(QLatin1Char('{'))) {
        return report;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return report;
    }
    // Its control_plane_poll value is the time of the last successful poll,
    // not a number of polls: the sentence says only that one was seen.
    return QStringLiteral("Tunnel is ready and has reached the control plane.");
}

// There is no default label, so a compiler with switch warnings on can point out a stage that was
// added to the enum but has no title here. The title goes into the running message, as in "Running
// Start tunnel runtime...".
QString stageTitle(ProvisionStage stage) {
    switch (stage) {
    case ProvisionStage::prepareSerena:
        return QStringLiteral("Prepare Serena project");
    case ProvisionStage::initializeProfile:
        return QStringLiteral("Initialize tunnel profile");
    case ProvisionStage::validateProfile:
        return QStringLiteral("Validate profile / doctor");
    case ProvisionStage::startTunnel:
        return QStringLiteral("Start tunnel runtime");
    case ProvisionStage::verifyControlPlane:
        return QStringLiteral("Verify OpenAI control plane");
    case ProvisionStage::registerProject:
        return QStringLiteral("Register managed project");
    }
    return {};
}

// The absolute folder, without trailing separators, lower-cased; "" for a
// blank folder.
QString folderKey(const QString &folder) {
    const QString trimmed = folder.trimmed();
    // The blank test has to come before QDir, which takes an empty path for the current directory:
    // a project without a folder would otherwise match whatever folder the program runs in.
    if (trimmed.isEmpty()) {
        return {};
    }
    // For example " /Work/Demo/ " is trimmed, made absolute, cut to "/Work/Demo" and returned as
    // "/work/demo". Symbolic links are not resolved, so a link and its target give different keys.
    QString key = QDir(trimmed).absolutePath();
    while (key.endsWith(QLatin1Char('/')) || key.endsWith(QLatin1Char('\\'))) {
        key.chop(1);
    }
    return key.toLower();
}

// Compares without regard to case and takes the first match. The profile is returned as a copy, so
// the result stays usable after the listing it came from is gone.
std::optional<TunnelProfile> listedProfileNamed(const QList<TunnelProfile> &profiles, const QString &name) {
    const QString wanted = name.trimmed().toLower();
    for (const TunnelProfile &profile : profiles) {
        if (profile.name().toLower() == wanted) {
            return profile;
        }
    }
    return std::nullopt;
}

} // namespace

// Takes back what the initializeProfile stage did to the profile file, and tells the outcome as a
// sentence that _provisionSteps adds to the failure text. With adopted text the file is written
// back, without it the file is deleted. An empty result means there was no path to work on.
QString AppController::_undoProvisionedProfile(const TunnelProfile &profile,
                                               const std::optional<QByteArray> &adoptedText) {
    const QString path = profile.path().trimmed();
    const QString name = profile.name();
    if (path.isEmpty()) {
        return QString();
    }
    // What counts is whether a text is held, not what is in it: an adopted text that is empty is
    // still written back, and does not lead to the deletion below.
    if (adoptedText) {
        try {
            writeFileAtomically(path, *adoptedText);
            return QStringLiteral("The existing tunnel profile ") + name + QStringLiteral(" was put back as it was.");
        } catch (const std::exception &error) {
            // A failed write becomes part of the sentence instead of leaving this method, so it
            // cannot take the place of the failure that made the undo necessary.
            return QStringLiteral("The existing tunnel profile ") + name +
                   QStringLiteral(" could not be put back as it was: ") + stripBadStatePrefix(errorText(error));
        }
    }
    // The existence test comes first because QFile::remove returns false for a missing file: a
    // profile that is already gone counts as removed, and only a file that is still there leads to
    // the request to delete it.
    if (!QFileInfo::exists(path) || QFile::remove(path)) {
        return QStringLiteral("The tunnel profile ") + name + QStringLiteral(" made for it was removed.");
    }
    return QStringLiteral("The tunnel profile ") + name + QStringLiteral(" made for it could not be removed: delete ") +
           QDir::toNativeSeparators(path) + QStringLiteral(" before trying again.");
}

QCoro::Task<void> AppController::_runProvisionStage(ProvisionStage stage, ProvisionProgressCallback onProgress,
                                                    std::function<QCoro::Task<QString>()> action,
                                                    std::function<QCoro::Task<void>()> beforeFailureReport) {
    // The action can suspend for a long time, and the controller may go away meanwhile. The code
    // after it reads this local and its own parameters, and calls onProgress only while the alive
    // flag is set.
    auto life = _life;
    const auto report = [&](ProvisionStageState state, const QString &message) {
        if (onProgress && life->alive) {
            onProgress(ProvisionProgress(stage, state, message));
        }
    };
    report(ProvisionStageState::running, QStringLiteral("Running ") + stageTitle(stage) + QStringLiteral("..."));
    QString message;
    // C++ does not allow co_await inside a catch handler. The exception is therefore carried out
    // of the handler in this pointer, and the cleanup is awaited afterwards.
    std::exception_ptr failure;
    try {
        message = co_await action();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The cleanup is finished before the stage is reported as failed, so whoever reacts to
        // that report, for instance by trying again, does not run into a stop that is still going
        // on.
        if (beforeFailureReport && life->alive) {
            try {
                co_await beforeFailureReport();
            } catch (...) {
                // The stage's own failure is what the user needs to see.
            }
        }
        if (onProgress && life->alive) {
            onProgress(ProvisionProgress(stage, ProvisionStageState::failed, stripBadStatePrefix(errorText(failure)),
                                         failureCauseOf(failure)));
        }
        // The exception object is passed on unchanged, so the caller can still read its text and
        // its cause. It also keeps the next stage from starting, since the caller's co_await
        // throws.
        std::rethrow_exception(failure);
    }
    // The final state is worked out from the action's own text, so changing the wording that an
    // action returns can change the state shown for its stage.
    report(provisionCompletionState(message), message);
}

// Gathers the separate arguments into one request and hands it to the other overload, so both
// entry points run the same pipeline and give the same result.
QCoro::Task<bool> AppController::provisionProject(QString credentialId, std::optional<int> healthPort,
                                                  ProvisionProgressCallback onProgress, QString tunnelProfileName,
                                                  std::optional<QStringList> languages, QString projectName,
                                                  QString projectFolder, QString tunnelId) {
    ProvisionProjectRequest request;
    request.credentialId = std::move(credentialId);
    request.healthPort = healthPort;
    request.onProgress = std::move(onProgress);
    request.tunnelProfileName = std::move(tunnelProfileName);
    request.languages = std::move(languages);
    request.projectName = std::move(projectName);
    request.projectFolder = std::move(projectFolder);
    request.tunnelId = std::move(tunnelId);
    const bool done = co_await provisionProject(std::move(request));
    co_return done;
}

QCoro::Task<bool> AppController::provisionProject(ProvisionProjectRequest request) {
    bool completed = false;
    const QString profileName = request.tunnelProfileName;
    // The callable holds its own copy of the request but only a reference to the completed flag.
    // That works because the task is awaited below, before this frame and its flag can end.
    QCoro::Task<void> step1 = _run(
        QStringLiteral("Provision MCP project"),
        [this, request, &completed]() -> QCoro::Task<void> {
            co_await _provisionSteps(request);
            // Reached only when _provisionSteps returns without throwing. It also returns early
            // when the controller may no longer proceed, which is why the result below asks for
            // the alive flag as well.
            completed = true;
        },
        profileName, true);
    co_await std::move(step1);
    co_return completed && _life->alive;
}

// Runs the stages in a fixed order, each one awaited before the next. A failure in the first two
// leaves at once; one in the later stages goes through the undo of the profile first. After a
// suspension _proceeds is asked before more work is begun, and a negative answer ends the run
// quietly, without an error or an undo.
QCoro::Task<void> AppController::_provisionSteps(ProvisionProjectRequest request) {
    auto life = _life;
    auto store = _services.projectStore;
    auto supervisor = _services.supervisor;
    auto profiles = _services.profiles;
    auto environment = _services.environment;
    // A reference is enough here: request is a by-value parameter, so it lives in the coroutine
    // frame until the whole run is over.
    const ProvisionProgressCallback &progress = request.onProgress;

    // A stored project of the same profile or folder is stopped first; its
    // id is reused so that the record is replaced, not duplicated.
    const QList<ProjectProfile> stored = co_await store->load();
    const QString wantedProfileKey = tunnelProfileKey(request.tunnelProfileName);
    const QString wantedFolderKey = folderKey(request.projectFolder);
    std::optional<ProjectProfile> existing;
    for (const ProjectProfile &project : stored) {
        // Either key is enough for a match, and the first match in stored order wins. The tests
        // for an empty key matter: a request with a blank folder would otherwise match the first
        // stored project whose folder is blank too.
        if ((!wantedProfileKey.isEmpty() && projectProfileKey(project) == wantedProfileKey) ||
            (!wantedFolderKey.isEmpty() && folderKey(project.projectPath()) == wantedFolderKey)) {
            existing = project;
            break;
        }
    }
    if (existing) {
        co_await supervisor->stop(*existing);
        if (!_proceeds(*life)) {
            co_return;
        }
    }

    QCoro::Task<void> step2 = _runProvisionStage(ProvisionStage::prepareSerena, progress, [&]() -> QCoro::Task<QString> {
        PrepareSerenaProjectOptions options;
        options.overwriteExisting = true;
        const QString text = co_await environment->prepareSerenaProject(request.languages, request.projectName,
                                                                        request.projectFolder, options);
        // The text goes to the status line through a member, so the alive flag is tested after the
        // wait. The returned text does not depend on it and serves the stage's report.
        if (life->alive) {
            _statusMessage = text;
            _notify();
        }
        co_return text;
    });
    co_await std::move(step2);
    if (!_proceeds(*life)) {
        co_return;
    }

    // Filled in by the stage below and read by the later ones. It stays empty until ensureProfile
    // has returned, so a value here means that there is a profile to undo.
    std::optional<TunnelProfile> created;
    // The profile file as it was before this run; none when this run made it.
    std::optional<QByteArray> adoptedText;
    QCoro::Task<void> step3 = _runProvisionStage(ProvisionStage::initializeProfile, progress, [&]() -> QCoro::Task<QString> {
        const TunnelObserverResult listing = co_await profiles->discover();
        const std::optional<TunnelProfile> listed = listedProfileNamed(listing.profiles(), request.tunnelProfileName);
        if (listed) {
            // The order counts: the listed profile is stopped, then its file is read, and only
            // then may ensureProfile change it. Read any later, the text would be the updated one
            // and the undo would restore nothing.
            co_await profiles->stop(*listed);
            adoptedText = listed->path().trimmed().isEmpty() ? std::nullopt : readFileIfExists(listed->path());
        }
        const TunnelProfile profile = co_await profiles->ensureProfile(listed.has_value(), request.healthPort,
                                                                       request.tunnelProfileName,
                                                                       request.projectFolder, request.tunnelId);
        created = profile;
        if (listed) {
            co_return QStringLiteral("Existing profile ") + profile.name() +
                QStringLiteral(" was updated and is ready for validation.");
        }
        co_return QStringLiteral("Profile ") + profile.name() + QStringLiteral(" is ready for validation.");
    });
    co_await std::move(step3);
    if (!_proceeds(*life) || !created) {
        co_return;
    }

    // A later stage that fails takes back the profile this run made (or
    // puts back the one it adopted), so a failed project leaves nothing
    // behind in the profile list.
    ProvisionStage stage = ProvisionStage::startTunnel;
    std::exception_ptr failure;
    // The remaining stages sit in one callable so that a single handler below sees a failure from
    // any of them. Its reference captures hold because it is awaited in this same frame.
    const auto laterStages = [&]() -> QCoro::Task<void> {
        // The record the supervisor starts and the store keeps.
        const QString serenaPath = _environmentStatus ? _environmentStatus->serena().path().trimmed() : QString();
        const std::optional<QString> tunnelClientPath = _snapshot ? _snapshot->tunnelClientPath() : std::nullopt;
        ProjectProfileData data;
        // A fresh id is a UUID in its 36-character form, hyphens kept and braces left out.
        data.id = existing ? existing->id() : QUuid::createUuid().toString(QUuid::WithoutBraces);
        data.name = request.projectName;
        data.projectPath = request.projectFolder;
        data.launchSerenaSeparately = true;
        data.serenaExecutable = serenaPath.isEmpty() ? QStringLiteral("serena") : serenaPath;
        // Serena's port is taken from the profile's own URL, so both ends agree: a URL ending in
        // ":8123/mcp" makes Serena's arguments carry 8123. QUrl::port gives -1 when the URL names
        // no port.
        data.serenaArguments =
            serenaHttpArguments(QUrl(created->mcpServerUrl().trimmed()).port(), request.projectFolder);
        data.serenaMcpUrl = created->mcpServerUrl();
        data.tunnelExecutable = tunnelClientPath && !tunnelClientPath->trimmed().isEmpty()
                                    ? *tunnelClientPath
                                    : QStringLiteral("tunnel-client");
        data.tunnelProfile = created->name();
        data.tunnelArguments = QStringLiteral("run --profile {profile}");
        data.workingDirectory = request.projectFolder;
        data.autoStart = true;
        data.autoRestart = true;
        data.startupDelaySeconds = 2;
        data.aiPlatform = QStringLiteral("OpenAI");
        data.aiClient = QStringLiteral("ChatGPT");
        data.runtimeCredentialId = request.credentialId;
        // This one record is started, stopped on failure and finally stored. Building it once
        // keeps the id the same in all three, so the supervisor and the store speak of the same
        // project.
        const ProjectProfile record(std::move(data));

        // The assignment inside the argument list notes the stage before the call begins. If the
        // call throws, the handler at the end finds in it the stage to report.
        QCoro::Task<void> step4 =
            _runProvisionStage(stage = ProvisionStage::startTunnel, progress, [&]() -> QCoro::Task<QString> {
                co_await supervisor->start(record);
                co_return QStringLiteral("Serena HTTP and tunnel runtime started.");
            });
        co_await std::move(step4);
        if (!_proceeds(*life)) {
            co_return;
        }

        // From here on a failure stops what was started, as a user stop: a
        // project that is not stored would otherwise be recovered by the
        // supervisor every few seconds, out of the user's sight and reach.
        const std::function<QCoro::Task<void>()> stopStarted = [supervisor, record]() {
            return supervisor->stop(record, QStringLiteral("Stopped: the new project could not be set up"));
        };

        co_await _clock->sleep(kProvisionListingDelay);
        if (!_proceeds(*life)) {
            co_return;
        }
        // The profile returned by ensureProfile dates from before the start. The fresh listing
        // replaces it when it has the name; otherwise the earlier one is used for the checks.
        TunnelProfile started = *created;
        {
            const TunnelObserverResult listing = co_await profiles->discover();
            if (!_proceeds(*life)) {
                co_return;
            }
            if (const std::optional<TunnelProfile> listed = listedProfileNamed(listing.profiles(), created->name())) {
                started = *listed;
            }
        }

        // The doctor checks run against the started runtime, so this stage comes after
        // startTunnel, although stageTitle names the two the other way round.
        QCoro::Task<void> step5 = _runProvisionStage(
            stage = ProvisionStage::validateProfile, progress,
            [&]() -> QCoro::Task<QString> {
                co_await profiles->validateForProvisioning(started, request.credentialId);
                co_return QStringLiteral("Doctor checks passed.");
            },
            stopStarted);
        co_await std::move(step5);
        if (!_proceeds(*life)) {
            co_return;
        }

        QCoro::Task<void> step6 = _runProvisionStage(
            stage = ProvisionStage::verifyControlPlane, progress,
            [&]() -> QCoro::Task<QString> {
                const QString text = co_await profiles->verifyReadyContract(started);
                // The report is turned into a sentence here, before _runProvisionStage works out
                // the completion state, so that state rests on the sentence and not on the raw
                // JSON.
                co_return readableHealthReport(text);
            },
            stopStarted);
        co_await std::move(step6);
        if (!_proceeds(*life)) {
            co_return;
        }

        QCoro::Task<void> step7 = _runProvisionStage(
            stage = ProvisionStage::registerProject, progress,
            [&]() -> QCoro::Task<QString> {
                // Storing comes last on purpose: a project that failed an earlier stage never gets
                // into the stored list through this run.
                co_await _storeProject(record, false);
                co_return QStringLiteral("Managed project registered.");
            },
            stopStarted);
        co_await std::move(step7);
    };
    try {
        co_await laterStages();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const QString undone = _undoProvisionedProfile(*created, adoptedText);
        // No sentence means no file was touched, so there is nothing to add, and the stage has
        // already reported this failure itself.
        if (undone.isEmpty()) {
            std::rethrow_exception(failure);
        }
        const QString text = joinSentences({stripBadStatePrefix(errorText(failure)), undone});
        const FailureCause cause = failureCauseOf(failure);
        if (progress && life->alive) {
            // The stage was already shown as failed with its own text. This second report for it
            // adds what became of the profile, as in "... The tunnel profile demo made for it was
            // removed."
            progress(ProvisionProgress(stage, ProvisionStageState::failed, text, cause));
        }
        if (_proceeds(*life)) {
            try {
                // A refresh that was already under way may have listed the
                // profile just taken back: it is let end, and a new one
                // reads the list as it is now.
                co_await _refreshInFlight.settle();
                co_await refreshRuntime(false);
            } catch (...) {
                // The failure is what the user needs to see.
            }
        }
        // A new exception is needed for the longer text. The cause is handed over with it, because
        // the original exception, from which it was read, ends here.
        throw CausedError(text, cause);
    }
    if (!_proceeds(*life)) {
        co_return;
    }

    co_await refreshRuntime(false);
    if (life->alive) {
        // Set after the refresh, so that a status text written while refreshing does not cover the
        // success message.
        _statusMessage = request.projectName + QStringLiteral(" provisioned and connected successfully");
    }
}

} // namespace vendrel
