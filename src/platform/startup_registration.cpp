/*
 * Chooses the login registration at compile time and finds the running program's path, first
 * through /proc and then through Qt.
 */
#include "platform/startup_registration.h"

#include "platform/linux_autostart_entry.h"
#include "platform/windows_startup_command_file.h"

#include <QCoreApplication>
#include <QFile>

namespace vendrel {

std::shared_ptr<StartupRegistration> StartupRegistration::forThisPlatform() {
#ifdef Q_OS_WIN
    return std::make_shared<WindowsStartupCommandFile>();
#else
    return std::make_shared<LinuxAutostartEntry>();
#endif
}

QString runningExecutablePath() {
    QString path = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString deleted = QStringLiteral(" (deleted)");
    // Linux adds this suffix once the running file has been unlinked: "/opt/a (deleted)" becomes
    // "/opt/a".
    if (path.endsWith(deleted)) {
        path.chop(deleted.size());
    }
    // applicationFilePath() needs the application object; without one the path stays empty.
    if (path.isEmpty() && QCoreApplication::instance() != nullptr) {
        path = QCoreApplication::applicationFilePath();
    }
    return path;
}

} // namespace vendrel
