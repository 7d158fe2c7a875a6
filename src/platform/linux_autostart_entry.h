#pragma once

#include "platform/startup_registration.h"

namespace vendrel {

// A freedesktop autostart entry:
// ${XDG_CONFIG_HOME:-~/.config}/autostart/VendrelMivlo.desktop.
class LinuxAutostartEntry final : public StartupRegistration {
public:
    static constexpr const char *kFileName = "VendrelMivlo.desktop";

    // executable: gives the program to start; empty means $APPIMAGE when
    // set, else the running executable.
    explicit LinuxAutostartEntry(std::function<QString()> executable = {});

    QString filePath() const override;
    QByteArray content(const QString &executable) const override;
    bool disabledByDesktop(const QByteArray &content) const override;
    QString executable() const override;

    // One argument of an Exec line: double-quoted, with a backslash before
    // '"', '`', '$' and '\', '%' written as "%%", and the value escapes for
    // backslashes and control characters applied on top.
    static QString quoteExecArgument(const QString &argument);

private:
    std::function<QString()> _executable;
};

} // namespace vendrel
