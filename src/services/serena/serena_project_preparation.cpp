/*
 * Creates, checks, reads and edits a project's Serena settings, running the Serena command for the
 * first two and editing text for the last. Preparation resolves the command, makes sure the
 * lifecycle tools are installed, refuses links that leave the project, creates the project file
 * when there is none and ends with a health check. Updating rewrites the ids in an existing file
 * without running Serena, and hands over to preparation when the file is missing. Both run the
 * link check before they touch the settings, and both copy a project file before replacing it.
 * Failures are thrown; a result that starts with WARNING means the project was kept but not fully
 * checked.
 */
#include "services/serena/serena_project_preparation.h"

#include "core/caused_error.h"
#include "core/errors.h"
#include "core/process_runner.h"
#include "core/storage/atomic_file.h"
#include "services/processes/command_output_text.h"
#include "services/serena/serena_project_languages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>
#include <optional>
#include <exception>
#include <stdexcept>

namespace vendrel {

namespace {

constexpr std::chrono::seconds kCreateTimeout(25);
// The warning text in prepareSerenaProject spells out these 30 seconds, so the two change
// together.
constexpr std::chrono::seconds kHealthCheckTimeout(30);

[[noreturn]] void failFile(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

void removeFile(const QString &path) {
    QFile file(path);
    if (!file.remove()) {
        failFile(QStringLiteral("Cannot delete"), path, file.errorString());
    }
}

void copyFileReplacing(const QString &from, const QString &to) {
    // QFile::copy refuses to write over an existing file, so the target has to go first.
    if (QFileInfo::exists(to)) {
        removeFile(to);
    }
    QFile source(from);
    if (!source.copy(to)) {
        failFile(QStringLiteral("Cannot copy"), from, source.errorString());
    }
}

// A project file of the project folder, which anyone with write access to
// the folder may have replaced: a regular file of a settings file's size,
// never a pipe or device.
QString readUtf8Strict(const QString &path) {
    const std::optional<QByteArray> read = readFileIfExists(path);
    // A missing file is an error here, so callers test for the file before they call.
    if (!read) {
        failFile(QStringLiteral("Cannot read"), path, QStringLiteral("the file does not exist"));
    }
    const QByteArray &bytes = *read;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The decoder puts replacement characters where bytes are invalid. Without this stop, an
    // update would write them back and lose the original bytes.
    if (decoder.hasError()) {
        failFile(QStringLiteral("Cannot read"), path, QStringLiteral("the file is not valid UTF-8"));
    }
    return text;
}

// Trimmed, empty ones dropped, exact repeats dropped, order kept.
QStringList trimmedDistinct(const QStringList &ids) {
    QStringList result;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !result.contains(trimmed)) {
            result << trimmed;
        }
    }
    return result;
}

bool folderHasEntries(const QString &folder) {
    // Hidden and system entries count, so a folder that holds nothing but .serena is not empty by
    // this test; hasFilesBesidesSerenaSettings is the test that leaves it out.
    return !QDir(folder)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

QString absoluteFolder(const QString &path) {
    // Serena gets the folder as an argument, and an absolute path does not depend on the directory
    // its process runs in.
    return QDir::isAbsolutePath(path) ? path : QDir::current().absoluteFilePath(path);
}

QString lastPathSegment(const QString &folder) {
    // Skipping empty parts makes a trailing slash harmless: /work/app/ gives app. A bare root has
    // no segment and gives an empty name.
    const QStringList segments = QDir::fromNativeSeparators(folder).split(u'/', Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.last();
}

EnvironmentOverlay serenaProjectEnvironment() {
    // Python then uses UTF-8 for files and standard streams whatever the system's locale is, so
    // names and messages outside ASCII survive.
    return {{QStringLiteral("PYTHONUTF8"), QStringLiteral("1")},
            {QStringLiteral("PYTHONIOENCODING"), QStringLiteral("utf-8")}};
}

// The path with every link on it resolved, also when its end does not
// exist (yet): a dangling link is followed to its target, a missing entry is
// put below its resolved parent.
QString resolvedPath(const QString &path, int linksLeft = 40) {
    const QFileInfo info(path);
    // Empty when the path does not exist, which includes a link whose target is missing; the steps
    // below deal with those cases.
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty()) {
        return canonical;
    }
    // The count is spent on links and on steps to a parent alike, so it bounds the whole recursion
    // and ends a loop of links.
    if (info.isSymLink() && linksLeft > 0) {
        return resolvedPath(info.symLinkTarget(), linksLeft - 1);
    }
    const QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath() || linksLeft <= 0) {
        return info.absoluteFilePath();
    }
    // Say /p/.serena links to /out/x, which is missing while /out exists. For
    // /p/.serena/project.yml the parent resolves to /out/x, and the result is /out/x/project.yml,
    // which is visibly outside /p.
    return resolvedPath(parent, linksLeft - 1) + "/" + info.fileName();
}

bool isInsideFolder(const QString &root, const QString &path) {
    // The slash after the root keeps siblings apart: /work/app2 starts with /work/app but not with
    // /work/app/. A root that already ends with a slash gets no second one.
    return path == root || path.startsWith(root.endsWith(u'/') ? root : root + "/");
}

// Serena's settings folder and file must stay inside the project: a
// `.serena` or `project.yml` that is a link leading elsewhere (a cloned
// repository may carry one) is refused before anything is read, backed up
// or written through it.
void refuseLinksOutOfProject(const QString &folder) {
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString settings = folder + "/.serena";
    // Both are looked at because project.yml can itself be a link inside a real .serena folder.
    for (const QString &path : {settings, settings + "/project.yml"}) {
        const QFileInfo info(path);
        // exists() follows links and is false for a dangling one, so isSymLink() is needed to
        // catch a link through which a new file would be created elsewhere.
        if (!info.exists() && !info.isSymLink()) {
            continue;
        }
        const QString target = resolvedPath(path);
        // An empty root, from a folder that cannot be resolved, must be refused on its own: with
        // the slash added it would be a prefix of every absolute Unix path.
        if (root.isEmpty() || !isInsideFolder(root, target)) {
            const QString name = path == settings ? QStringLiteral(".serena") : QStringLiteral(".serena/project.yml");
            throw StateError("The project's " + name + " leads outside the project folder (to " +
                             QDir::toNativeSeparators(target) + "). Replace the link with a real " +
                             (path == settings ? QStringLiteral("folder") : QStringLiteral("file")) +
                             " and try again.");
        }
    }
}

// Whether the folder holds anything besides Serena's own settings.
bool hasFilesBesidesSerenaSettings(const QString &folder) {
    const QStringList entries =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(entries.cbegin(), entries.cend(), [](const QString &name) { return name != ".serena"; });
}

// The line of a failed health check that says why, from its error output
// first, then its standard output: the one that names no files to analyse,
// else the last error line, else the last line that is not one of Serena's
// INFO or DEBUG log lines.
QString healthCheckReason(const QString &standardError, const QString &standardOutput) {
    static const QRegularExpression logLine(QStringLiteral("^(DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\\s+\\d{4}-"));
    // Covers level, date, time, bracketed part, one more word and a dash: "ERROR date time [main]
    // a.b - Cannot start" becomes "Cannot start". A line of another shape is left as it is.
    static const QRegularExpression logPrefix(QStringLiteral("^\\S+\\s+\\S+\\s+\\S+\\s+\\[[^\\]]*\\]\\s+\\S+\\s+-\\s+"));
    const auto message = [](QString line) { return line.remove(logPrefix).trimmed(); };
    for (const QString &stream : {standardError, standardOutput}) {
        std::optional<QString> error;
        std::optional<QString> plain;
        for (const QString &raw : stream.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.isEmpty()) {
                continue;
            }
            // Returns at once, ahead of errors already seen in this stream, because
            // prepareSerenaProject looks for this phrase in the reason to choose its outcome.
            if (line.contains(QLatin1String("No analyzable files"), Qt::CaseInsensitive)) {
                return message(line);
            }
            const QRegularExpressionMatch level = logLine.match(line);
            // Lines without a level, such as a stack trace below an error, land in plain and so do
            // not overwrite the error. WARNING lines are passed over like INFO and DEBUG.
            if (!level.hasMatch()) {
                plain = line;
            } else if (level.captured(1) == QLatin1String("ERROR") || level.captured(1) == QLatin1String("CRITICAL")) {
                error = message(line);
            }
        }
        // An error wins over a plain line even when the plain one came later. Standard output is
        // searched only when standard error gave neither.
        if (error || plain) {
            return error ? *error : *plain;
        }
    }
    return QStringLiteral("it ended without saying why");
}

const QString kNoLanguagesDetected = QStringLiteral(
    "Could not detect project languages automatically. Add a standard project file such as package.json, "
    "*.csproj, pyproject.toml, go.mod or pubspec.yaml, or choose one or more languages explicitly.");

} // namespace

SerenaProjectPreparation::SerenaProjectPreparation(ExecutableResolver resolver,
                                                   std::shared_ptr<SerenaLifecycleExtensionService> lifecycle,
                                                   std::shared_ptr<Clock> clock)
    : _resolver(std::move(resolver)), _lifecycle(std::move(lifecycle)),
      _clock(clock ? std::move(clock) : Clock::system()) {}

QString SerenaProjectPreparation::projectFilePath(const QString &folder) { return folder + "/.serena/project.yml"; }

// The parameters are taken by value because the coroutine suspends: references could outlive the
// caller's objects. Nothing in the project is changed until Serena is resolved, the lifecycle
// tools are installed and the links are checked, so a failure in those steps needs no restoring.
QCoro::Task<QString> SerenaProjectPreparation::prepareSerenaProject(std::optional<QStringList> languages,
                                                                    QString projectName, QString projectPath,
                                                                    PrepareSerenaProjectOptions options) {
    const std::optional<QString> serena = co_await _resolver.resolveSerena();
    if (!serena) {
        throw CausedError(QStringLiteral("Serena is required before preparing the project."),
                          FailureCause::serenaUnusable);
    }
    // Serena's own installation must take the lifecycle tools: when it
    // cannot, Serena cannot serve new projects.
    std::optional<QString> unusable;
    try {
        co_await _lifecycle->ensureInstalled();
    } catch (const std::exception &error) {
        // Whatever standard exception the installation raises is reported with the cause
        // serenaUnusable, so callers see one kind of failure for an unusable Serena.
        unusable = stripBadStatePrefix(errorText(error));
    }
    if (unusable) {
        throw CausedError(*unusable, FailureCause::serenaUnusable);
    }
    if (!QFileInfo(projectPath).isDir()) {
        throw StateError("Project folder was not found: " + projectPath);
    }
    refuseLinksOutOfProject(projectPath);

    const QString projectFile = projectFilePath(projectPath);
    // Named differently from the .bak file that updateSerenaProjectLanguages writes, so neither
    // backup replaces the other.
    const QString backupFile = projectFile + ".vendrel.bak";
    const QString folder = absoluteFolder(projectPath);
    const bool existedBefore = QFileInfo::exists(projectFile);
    const bool overwriting = existedBefore && options.overwriteExisting;
    // The file is moved out of the way because creation below runs only when it is missing. It is
    // removed after the copy succeeded, so a failed copy leaves it in place.
    if (overwriting) {
        if (QFileInfo::exists(backupFile)) {
            removeFile(backupFile);
        }
        QFile source(projectFile);
        if (!source.copy(backupFile)) {
            failFile(QStringLiteral("Cannot copy"), projectFile, source.errorString());
        }
        removeFile(projectFile);
    }
    // Does nothing unless this call set a file aside: a file that was used as it stood, or one
    // created where there was none, is left alone. The backup itself stays after restoring.
    const auto restoreBackup = [&]() {
        if (overwriting && QFileInfo::exists(backupFile)) {
            copyFileReplacing(backupFile, projectFile);
        }
    };

    RunOptions runOptions;
    runOptions.clock = _clock;
    QString message;
    if (QFileInfo::exists(projectFile)) {
        message = QStringLiteral("Existing .serena/project.yml detected.");
    } else {
        // Holds any failure of detection or creation, a timeout included, until the old project
        // file is back; then the same exception goes on to the caller.
        std::exception_ptr failure;
        try {
            // Ids given by the caller are only trimmed here, not lower-cased, so Go and go count
            // as two. Detection runs when none are left.
            QStringList ids = trimmedDistinct(languages.value_or(QStringList()));
            if (ids.isEmpty()) {
                ids = detectLanguages(projectPath);
            }
            // A folder without entries may go on without a language, since its files are still to
            // come; Serena is then called with no --language option.
            if (ids.isEmpty() && folderHasEntries(projectPath)) {
                throw CausedError(kNoLanguagesDetected, FailureCause::noProjectLanguage);
            }
            QStringList arguments{QStringLiteral("project"), QStringLiteral("create"), folder,
                                  QStringLiteral("--name"), projectName};
            // The option is repeated for each id: go and rust give --language go --language rust.
            for (const QString &id : ids) {
                arguments << QStringLiteral("--language") << id;
            }
            const ProcessResult created = co_await runToCompletion(*serena, arguments, kCreateTimeout,
                                                                   serenaProjectEnvironment(), runOptions);
            if (!created.succeeded()) {
                throw StateError(usefulText(created.standardError, created.standardOutput,
                                            QStringLiteral("Serena project initialization failed.")));
            }
            const QString joined = ids.join(QStringLiteral(", "));
            message = overwriting ? "Existing .serena/project.yml replaced. Serena project configuration recreated for " +
                                        joined + "."
                                  : "Serena project configuration created for " + joined + ".";
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            restoreBackup();
            std::rethrow_exception(failure);
        }
    }

    const QStringList healthArguments{QStringLiteral("project"), QStringLiteral("health-check"), folder};
    // The check only reads the project: it is ended when it is given up on.
    runOptions.onlyReads = true;
    std::optional<ProcessResult> health;
    try {
        health = co_await runToCompletion(*serena, healthArguments, kHealthCheckTimeout, serenaProjectEnvironment(),
                                          runOptions);
    } catch (const TimeoutError &) {
        // Unlike a timeout during creation, this one is no failure: the project file stays and the
        // caller gets a warning.
        co_return "WARNING: " + message + " Health-check exceeded 30 seconds. Tunnel validation can continue.";
    }
    if (health->succeeded()) {
        // Serena's own output replaces the message built above, which is used when the check
        // printed nothing.
        const QString output = health->standardOutput.trimmed();
        co_return output.isEmpty() ? message : output;
    }
    // A project Serena cannot analyse is not ready: the preparation fails,
    // and the folder keeps the project file it had before. An empty folder
    // is the exception: its files are still to come.
    const QString reason = healthCheckReason(health->standardError, health->standardOutput);
    const bool noFiles = reason.contains(QLatin1String("No analyzable files"), Qt::CaseInsensitive);
    // Returns before restoreBackup, so the newly created project file is kept for the files to
    // come.
    if (noFiles && !hasFilesBesidesSerenaSettings(projectPath)) {
        co_return "WARNING: " + message + " The folder is empty: Serena analyses its files once they are added.";
    }
    // Stands ahead of both throws below, so either way a replaced project file is back before the
    // caller learns of the failure.
    restoreBackup();
    if (noFiles) {
        throw CausedError("Serena found no source files it can analyse in " + QDir::toNativeSeparators(folder) +
                              " (its health check reported: " + reason + ").",
                          FailureCause::noSourceFiles);
    }
    throw StateError("Serena's health check of " + QDir::toNativeSeparators(folder) + " failed: " + reason);
}

// No value means there is no folder or no project file; an empty list means the file is there but
// names no languages.
QCoro::Task<std::optional<QStringList>> SerenaProjectPreparation::readSerenaProjectLanguages(QString projectPath) {
    const QString folder = projectPath.trimmed();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        co_return std::nullopt;
    }
    const QString projectFile = projectFilePath(folder);
    if (!QFileInfo(projectFile).isFile()) {
        co_return std::nullopt;
    }
    co_return parseLanguageServers(readUtf8Strict(projectFile));
}

QCoro::Task<QString> SerenaProjectPreparation::updateSerenaProjectLanguages(std::optional<QStringList> languages,
                                                                            QString projectName,
                                                                            QString projectPath) {
    const QString folder = projectPath.trimmed();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        throw StateError("Project folder was not found: " + projectPath);
    }
    refuseLinksOutOfProject(folder);
    QStringList ids;
    // Ids are fully tidied here, since replaceLanguageServers writes them unchanged: " Go " and
    // "go" become one go.
    for (const QString &language : languages.value_or(QStringList())) {
        const QString id = normalizeLanguageId(language);
        if (!id.isEmpty() && !ids.contains(id)) {
            ids << id;
        }
    }
    if (ids.isEmpty()) {
        ids = detectLanguages(folder);
    }
    if (ids.isEmpty()) {
        throw StateError(
            QStringLiteral("Could not detect project languages automatically. Choose one or more languages explicitly."));
    }
    const QString joined = ids.join(QStringLiteral(", "));

    const QString projectFile = projectFilePath(folder);
    if (QFileInfo::exists(projectFile)) {
        const QString text = readUtf8Strict(projectFile);
        const QString replaced = replaceLanguageServers(text, ids);
        // Equal only when the entry already has the exact form that is written. An inline [go]
        // with the same id still differs and is turned into a block.
        if (replaced == text) {
            co_return "Project languages already configured: " + joined + ".";
        }
        // Taken before the write, and replaced each time, so it holds the text from just before
        // the latest change.
        copyFileReplacing(projectFile, projectFile + ".bak");
        // Written whole beside it and moved over it: a failure leaves it as it was.
        writeFileAtomically(projectFile, replaced.toUtf8(), projectFile + ".tmp-" + microsecondStamp());
        co_return "Project languages updated: " + joined + ". Backup created.";
    }

    // The name falls back to the folder's last segment and, for a root folder that has none, to a
    // fixed word, so that --name never gets an empty value.
    QString name = projectName.trimmed();
    if (name.isEmpty()) {
        name = lastPathSegment(folder);
    }
    if (name.isEmpty()) {
        name = QStringLiteral("project");
    }
    PrepareSerenaProjectOptions options;
    // A project file that turns up after the test above is then used as it is, not replaced.
    options.overwriteExisting = false;
    // The returned text is dropped, a health check warning included; exceptions still reach the
    // caller.
    co_await prepareSerenaProject(ids, name, folder, options);
    co_return "Project languages configured: " + joined + ".";
}

} // namespace vendrel
