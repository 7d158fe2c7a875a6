/*
 * Derives an installation root from a program's path by looking for the marker file beside the
 * program and one folder up, then uses that root to move the process away or to choose a folder
 * for a child. A candidate folder is tested by text against the root and by marker files up its
 * own chain of parents. The disk is read again at each call. The process-wide current directory is
 * the shared state here: relative paths are completed with it, and detaching changes it.
 */
#include "services/processes/process_working_directory_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace vendrel {

namespace {

constexpr int kFoldersTestedForMarker = 6; // the folder itself and five ancestors

QString absolute(const QString &path) {
    if (QFileInfo(path).isAbsolute()) {
        return path;
    }
    return QDir::currentPath() + u'/' + path;
}

bool holdsMarker(const QString &folder) {
    return QFileInfo(folder + u'/' + ProcessWorkingDirectoryPolicy::markerFileName).isFile();
}

// The system temporary folder as an absolute path, also when it does not
// exist (Qt gives an empty text then).
QString systemTemporaryFolder() {
    const QString folder = QDir::tempPath();
    if (!folder.isEmpty()) {
        return folder;
    }
    const QString configured = qEnvironmentVariable("TMPDIR").trimmed();
    return configured.isEmpty() ? QStringLiteral("/tmp") : QDir::cleanPath(absolute(configured));
}

// Gives a form for comparison, not a path to open, since letter case is lost. The top folder "/"
// becomes an empty text, so base + '/' in _isSameOrWithin is "/" again and matches each absolute
// path.
QString normalize(QString path) {
    path.replace(u'\\', u'/');
    path = QDir::cleanPath(path).toLower();
    while (path.endsWith(u'/')) {
        path.chop(1);
    }
    return path;
}

} // namespace

std::optional<QString> ProcessWorkingDirectoryPolicy::_velopackInstallRoot(const QString &executablePath) {
    const QString program = executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : executablePath;
    if (program.isEmpty()) {
        return std::nullopt;
    }
    const QFileInfo programInfo(absolute(program));
    const QString folder = programInfo.absolutePath();
    // /opt/app/current/vendrel gives the folder /opt/app/current and the parent /opt/app; the
    // parent is returned whichever of the two holds the marker.
    const QString parent = QFileInfo(folder).absolutePath();
    if (holdsMarker(folder) || holdsMarker(parent)) {
        return parent;
    }
    return std::nullopt;
}

bool ProcessWorkingDirectoryPolicy::isInstallationFolder(const QString &folder) {
    if (folder.trimmed().isEmpty()) {
        return false;
    }
    const QString clean = QDir::cleanPath(absolute(folder));
#ifndef Q_OS_WIN
    static const QStringList systemFolders{QStringLiteral("/bin"),           QStringLiteral("/sbin"),
                                           QStringLiteral("/usr/bin"),       QStringLiteral("/usr/sbin"),
                                           QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/local/sbin")};
    if (systemFolders.contains(clean)) {
        return false;
    }
#endif
    return holdsMarker(clean) || holdsMarker(QFileInfo(clean).absolutePath());
}

void ProcessWorkingDirectoryPolicy::detachAppFromVelopackInstallDirectory(const QString &executablePath) {
    if (!_velopackInstallRoot(executablePath)) {
        return;
    }
    const QString temporary = systemTemporaryFolder();
    // The folder may be a mere name taken from TMPDIR or the /tmp default, so it is tested here;
    // when it is missing, the current directory stays as it is.
    if (QFileInfo(temporary).isDir()) {
        QDir::setCurrent(temporary);
    }
}

bool ProcessWorkingDirectoryPolicy::_isSameOrWithin(const QString &path, const QString &root) {
    const QString candidate = normalize(path);
    const QString base = normalize(root);
    // The added separator keeps /opt/app2 from counting as inside /opt/app.
    return candidate == base || candidate.startsWith(base + u'/');
}

bool ProcessWorkingDirectoryPolicy::_isInsideVelopackInstall(const QString &folder) {
    QString current = QDir::cleanPath(absolute(folder));
    for (int tested = 0; tested < kFoldersTestedForMarker; ++tested) {
        if (holdsMarker(current)) {
            return true;
        }
        const QString parent = QFileInfo(current).absolutePath();
        // The top folder is its own parent, so the walk ends there.
        if (parent == current) {
            break;
        }
        current = parent;
    }
    return false;
}

QString ProcessWorkingDirectoryPolicy::forLongRunningChild(const QString &primary, const QString &secondaryDirectory,
                                                           const QString &executablePath) {
    const std::optional<QString> installRoot = _velopackInstallRoot(executablePath);
    for (const QString &raw : {primary, secondaryDirectory}) {
        const QString trimmed = raw.trimmed();
        if (trimmed.isEmpty()) {
            continue;
        }
        const QString candidate = absolute(trimmed);
        if (!QFileInfo(candidate).isDir()) {
            continue;
        }
        // This test works at any depth below the program's own root; the marker walk after it
        // stops at six folders but also finds other installations.
        if (installRoot && _isSameOrWithin(candidate, *installRoot)) {
            continue;
        }
        if (_isInsideVelopackInstall(candidate)) {
            continue;
        }
        return candidate;
    }
    return systemTemporaryFolder();
}

} // namespace vendrel
