#pragma once

#include "platform/startup_registration.h"

namespace vendrel {

// The Windows Startup-folder command file:
// %APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup\VendrelMivlo.cmd.
class WindowsStartupCommandFile final : public StartupRegistration {
public:
    static constexpr const char *kFileName = "VendrelMivlo.cmd";

    explicit WindowsStartupCommandFile(std::function<QString()> executable = {});

    QString filePath() const override;
    QByteArray content(const QString &executable) const override;
    bool disabledByDesktop(const QByteArray &) const override { return false; }
    QString executable() const override;

    // "@echo off", CR LF, start "" "<exe>" --background, CR LF; in the path
    // every '"' is doubled and every '%' is doubled so cmd expands nothing.
    static QString commandText(const QString &executable);

private:
    std::function<QString()> _executable;
};

} // namespace vendrel
