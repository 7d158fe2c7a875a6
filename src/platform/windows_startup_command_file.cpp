/*
 * Produces the location and the bytes of a batch file that starts the program in the background at
 * login.
 */
#include "platform/windows_startup_command_file.h"

#include "core/errors.h"
#include "core/storage/app_paths.h"

#include <QCoreApplication>
#include <QDir>

#include <utility>

namespace vendrel {

WindowsStartupCommandFile::WindowsStartupCommandFile(std::function<QString()> executable)
    : _executable(std::move(executable)) {}

QString WindowsStartupCommandFile::filePath() const {
    const QString appData = nonBlankEnvironment("APPDATA");
    if (appData.isEmpty()) {
        // With an empty prefix the path would start at the root of the current drive, so this
        // raises instead.
        throw StateError(QStringLiteral("APPDATA is unavailable."));
    }
    return appData + QStringLiteral("\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\") +
           QString::fromLatin1(kFileName);
}

QString WindowsStartupCommandFile::executable() const {
    // A function given to the constructor takes precedence over Qt's path.
    if (_executable) {
        return _executable();
    }
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
}

QString WindowsStartupCommandFile::commandText(const QString &executable) {
    QString path = executable;
    path.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    // Batch files treat '%' as the start of a variable, so C:\50%\v.exe is written as
    // C:\50%%\v.exe.
    path.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // start reads a first quoted argument as a window title; the empty pair of quotes fills that
    // place so the path is run.
    return QStringLiteral("@echo off\r\nstart \"\" \"") + path + QStringLiteral("\" --background\r\n");
}

QByteArray WindowsStartupCommandFile::content(const QString &executable) const {
    return commandText(executable).toUtf8();
}

} // namespace vendrel
