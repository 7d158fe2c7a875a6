/*
 * Turns the name of a tool into an ordered list of candidate paths and returns the first one that
 * is an executable regular file. Each resolve method builds its list and hands it to
 * _firstExisting, so the order of the list alone decides which copy wins. PATH and the home folder
 * are read while a list is built, and no result is kept between calls. The resolve methods are
 * coroutines, but they await nothing themselves.
 */
#include "services/processes/executable_resolver.h"

#include "services/processes/process_working_directory_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vendrel {

namespace {

#ifdef Q_OS_WIN
constexpr QChar kSeparator = u'\\';
const QString kExecutableSuffix = QStringLiteral(".exe");
#else
constexpr QChar kSeparator = u'/';
const QString kExecutableSuffix;
#endif

QString joined(const QStringList &parts) { return parts.join(kSeparator); }

// HOME wins over USERPROFILE; a blank value counts as unset, so a blank HOME
// never turns <home>/.local/bin into a folder at the root of the disk.
QStringList withHomeCandidate(const QString &fileName, QStringList rest) {
    if (const auto home = configuredHomeDirectory()) {
        rest.prepend(joined({*home, QStringLiteral(".local"), QStringLiteral("bin"), fileName}));
    }
    return rest;
}

} // namespace

ExecutableResolver::ExecutableResolver(AppPaths paths, QString executableDirectory)
    : _paths(std::move(paths)), _executableDirectory(std::move(executableDirectory)) {}

QString ExecutableResolver::executableFileName(const QString &baseName) { return baseName + kExecutableSuffix; }

// Gives one candidate for each usable PATH entry, in PATH order, without looking at the disk; an
// unset or empty PATH gives none.
QStringList ExecutableResolver::_pathCandidates(const QString &fileName) {
    QStringList candidates;
    const QString path = qEnvironmentVariable("PATH");
    if (path.isEmpty()) {
        return candidates;
    }
    for (const QString &raw : path.split(QDir::listSeparator())) {
        QString entry = raw.trimmed();
        entry.remove(u'"');
        // Shells on Unix take an empty PATH entry as the current folder; here it is skipped, so
        // "/a::/b" gives two candidates and the current folder is not searched by way of it.
        if (entry.isEmpty()) {
            continue;
        }
        candidates.append(entry + kSeparator + fileName);
    }
    return candidates;
}

std::optional<QString> ExecutableResolver::_firstExisting(const QStringList &candidates) {
    for (const QString &candidate : candidates) {
        if (candidate.trimmed().isEmpty()) {
            continue;
        }
        const QFileInfo info(candidate);
        // Both tests follow links, so a link to an executable file counts, while a folder of the
        // same name does not.
        if (!info.isFile() || !info.isExecutable()) {
            continue;
        }
        if (info.isAbsolute()) {
            return candidate;
        }
        // A relative candidate, as from the PATH entry "tools", was tested against the current
        // folder. Putting that folder in front keeps the result valid if the current folder
        // changes later.
        return QDir::currentPath() + kSeparator + candidate;
    }
    return std::nullopt;
}

QStringList ExecutableResolver::tunnelClientCandidates() const {
    const QString fileName = executableFileName(QStringLiteral("tunnel-client"));
    const QString programFolder =
        _executableDirectory.isEmpty() ? QCoreApplication::applicationDirPath() : _executableDirectory;
    // The copy beside the program comes first only in Vendrel's own
    // installation folder: beside a program in /usr/bin it would shadow the
    // copy Vendrel installs and updates in its data folder.
    QStringList candidates;
    if (ProcessWorkingDirectoryPolicy::isInstallationFolder(programFolder)) {
        candidates.append(joined({programFolder, fileName}));
    }
    candidates.append(joined({_paths.rootPath(), QStringLiteral("bin"), fileName}));
    if (const auto home = configuredHomeDirectory()) {
        candidates.append(joined({*home, QStringLiteral(".local"), QStringLiteral("bin"), fileName}));
    }
    // This is not tied to Windows: the candidate is added wherever the variable holds a value that
    // is not blank.
    const QString localAppData = nonBlankEnvironment("LOCALAPPDATA");
    if (!localAppData.isEmpty()) {
        candidates.append(joined({localAppData, QStringLiteral("Vendrel"), QStringLiteral("bin"), fileName}));
    }
    candidates.append(_pathCandidates(fileName));
    return candidates;
}

QStringList ExecutableResolver::uvCandidates() {
    const QString fileName = executableFileName(QStringLiteral("uv"));
    // The empty parts at both ends put a separator on each side, "/hermes/bin/" on Linux, so only
    // whole folder names match. "/opt/Hermes/bin/uv" is left out, as the candidate is compared in
    // lower case, while "/opt/hermes/bin2/uv" stays.
    const QString excluded = joined({QString(), QStringLiteral("hermes"), QStringLiteral("bin"), QString()});
    QStringList onPath;
    for (const QString &candidate : _pathCandidates(fileName)) {
        if (!candidate.toLower().contains(excluded)) {
            onPath.append(candidate);
        }
    }
    // The home candidate is added after the filter, so the exclusion applies to PATH entries only.
    return withHomeCandidate(fileName, onPath);
}

QStringList ExecutableResolver::serenaCandidates() {
    const QString fileName = executableFileName(QStringLiteral("serena"));
    return withHomeCandidate(fileName, _pathCandidates(fileName));
}

// The name is appended to each PATH entry as it stands, so it has to be a bare file name and not a
// path.
QStringList ExecutableResolver::commandCandidates(const QString &name) {
    QString fileName = name;
    // The suffix is not added twice, whatever its case: on Windows "git" becomes "git.exe" and
    // "git.EXE" stays as it is.
    if (!kExecutableSuffix.isEmpty() && !name.toLower().endsWith(kExecutableSuffix)) {
        fileName += kExecutableSuffix;
    }
    return _pathCandidates(fileName);
}

QCoro::Task<std::optional<QString>> ExecutableResolver::resolveTunnelClient() const {
    // When no candidate fits, the result is an empty optional and not an error, so the caller has
    // to check it.
    co_return _firstExisting(tunnelClientCandidates());
}

QCoro::Task<std::optional<QString>> ExecutableResolver::resolveUv() const { co_return _firstExisting(uvCandidates()); }

QCoro::Task<std::optional<QString>> ExecutableResolver::resolveSerena() const {
    co_return _firstExisting(serenaCandidates());
}

QCoro::Task<std::optional<QString>> ExecutableResolver::resolveCommand(QString name) const {
    co_return _firstExisting(commandCandidates(name));
}

} // namespace vendrel
