#pragma once

#include "platform/startup_registration.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace vendrel {

// Launch at login: one small entry file that the desktop runs at every
// login, starting the program hidden in the tray. On exactly when the file
// exists and the desktop's own settings have not turned it off.
class StartupService {
public:
    // The registration of this platform.
    StartupService();
    explicit StartupService(std::shared_ptr<StartupRegistration> registration);

    QCoro::Task<bool> isEnabled() const;
    // On: writes the entry (creating its folder); off: deletes it when it
    // exists. Raises the file system's error.
    QCoro::Task<void> setEnabled(bool enabled);
    // Whether launch at login is on; rewrites an enabled entry whose content
    // differs from the expected one (a file the desktop turned off is left
    // alone). Never creates a missing entry.
    QCoro::Task<bool> repairIfEnabled();

    // The entry's location; raises a StateError when its folder cannot be
    // named ("HOME is unavailable.").
    QString _startupFile() const;
    // The expected content for the running program.
    QByteArray _registrationContent() const;

private:
    void _write(const QString &path) const;

    std::shared_ptr<StartupRegistration> _registration;
};

} // namespace vendrel
