/*
 * Works out the folder for the application's data from environment variables, and creates it on
 * request. Blank variables count as unset throughout, because each lookup goes through
 * nonBlankEnvironment. AppPaths::current() only builds a path text; the folders themselves are
 * made by a separate call to ensureCreated() or ensureCreatedSync().
 */
#include "core/storage/app_paths.h"

#include "core/storage/file_access.h"

#include <QDir>
#include <QStandardPaths>

#include <stdexcept>

namespace vendrel {

// Only the test trims: a value such as " /data" comes back with its leading space.
QString nonBlankEnvironment(const char *name) {
    const QString value = qEnvironmentVariable(name);
    return value.trimmed().isEmpty() ? QString() : value;
}

std::optional<QString> configuredHomeDirectory() {
    QString home = nonBlankEnvironment("HOME");
    if (home.isEmpty()) {
        home = nonBlankEnvironment("USERPROFILE");
    }
    if (home.isEmpty()) {
        return std::nullopt;
    }
    return home;
}

QString homeDirectory() { return configuredHomeDirectory().value_or(QDir::homePath()); }

// cleanPath drops doubled and trailing slashes, so "/data/" gives "/data" and the logs folder
// becomes "/data/logs".
AppPaths::AppPaths(QString root) : _root(QDir::cleanPath(std::move(root))) {}

AppPaths AppPaths::current() {
    const QString appData = nonBlankEnvironment("APPDATA");
    if (!appData.isEmpty()) {
        return AppPaths(appData + "/" + directoryName());
    }
    const QString xdgData = nonBlankEnvironment("XDG_DATA_HOME");
    if (!xdgData.isEmpty()) {
        return AppPaths(xdgData + "/" + directoryName());
    }
    const QString home = nonBlankEnvironment("HOME");
    if (!home.isEmpty()) {
        return AppPaths(home + "/.local/share/" + directoryName());
    }
    return AppPaths(QDir::currentPath() + "/" + directoryName());
}

// The root comes first, so it is already private when logs is made inside it. The first failure
// ends the loop.
void AppPaths::ensureCreatedSync() const {
    // Both hold what only this user may read (keys' names, runtime logs
    // with Serena's tool activity): the owner alone may enter them,
    // whatever the umask, also when an older version made them open.
    for (const QString &folder : {_root, logsDirectory()}) {
        QString error;
        if (!FileAccess::makePrivateFolder(folder, &error)) {
            throw std::runtime_error((error + ".").toStdString());
        }
    }
}

// Never suspends: the folders are made on the calling thread, and a failure is raised when the
// task is awaited.
QCoro::Task<void> AppPaths::ensureCreated() const {
    ensureCreatedSync();
    co_return;
}

QString AppPaths::logsDirectory() const { return _root + "/logs"; }

QString AppPaths::projectsFile() const { return filePath(QStringLiteral("projects.json")); }

QString AppPaths::filePath(const QString &name) const { return _root + "/" + name; }

} // namespace vendrel
