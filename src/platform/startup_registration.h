#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace vendrel {

// Where and how the desktop starts the program at login: one small file in
// a folder the desktop reads at every login.
class StartupRegistration {
public:
    virtual ~StartupRegistration() = default;

    // The file's full path; raises a StateError when the folder cannot be
    // named.
    virtual QString filePath() const = 0;
    // The file's whole content for the given executable.
    virtual QByteArray content(const QString &executable) const = 0;
    // Whether the desktop's own settings turned an existing file off; such
    // a file counts as disabled and is left as it is.
    virtual bool disabledByDesktop(const QByteArray &content) const = 0;

    // The running program, as the login entry should start it.
    virtual QString executable() const = 0;

    // The registration of the platform this build runs on.
    static std::shared_ptr<StartupRegistration> forThisPlatform();
};

// The running executable: readlink of /proc/self/exe (without a
// " (deleted)" suffix), else the toolkit's idea of it.
QString runningExecutablePath();

} // namespace vendrel
