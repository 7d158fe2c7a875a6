/*
 * Works out where the desktop's autostart entry lives, what it says and whether given entry text
 * is switched off. It writes no file itself: it hands out the path and the bytes, and judges bytes
 * passed to it. content() quotes the program path, which executable() can supply, and
 * disabledByDesktop() reads back the same keys, so a change to the text has to keep both in step.
 */
#include "platform/linux_autostart_entry.h"

#include "core/errors.h"
#include "core/storage/app_paths.h"

#include <QDir>
#include <QStringList>

#include <optional>

#include <utility>

namespace vendrel {

LinuxAutostartEntry::LinuxAutostartEntry(std::function<QString()> executable) : _executable(std::move(executable)) {}

// The environment is read at each call. XDG_CONFIG_HOME wins and HOME is needed only without it;
// then a missing HOME throws instead of giving a path relative to the current folder.
QString LinuxAutostartEntry::filePath() const {
    QString configHome = nonBlankEnvironment("XDG_CONFIG_HOME");
    if (configHome.isEmpty()) {
        const QString home = nonBlankEnvironment("HOME");
        if (home.isEmpty()) {
            throw StateError(QStringLiteral("HOME is unavailable."));
        }
        configHome = QDir(home).filePath(QStringLiteral(".config"));
    }
    return QDir(configHome).filePath(QStringLiteral("autostart/") + QString::fromLatin1(kFileName));
}

QString LinuxAutostartEntry::executable() const {
    if (_executable) {
        return _executable();
    }
    // Inside an AppImage the running executable lies in a mount that goes away when the program
    // ends, so the entry has to name the image file.
    const QString appImage = nonBlankEnvironment("APPIMAGE");
    return appImage.isEmpty() ? runningExecutablePath() : appImage;
}

// Two passes, and their order matters because the reader undoes them in reverse. For /a$b the
// first gives "/a\$b" and the second "/a\\$b", quotes included; a backslash in the argument ends
// up as four, and 5% becomes 5%%.
QString LinuxAutostartEntry::quoteExecArgument(const QString &argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar character : argument) {
        if (character == QLatin1Char('"') || character == QLatin1Char('`') || character == QLatin1Char('$') ||
            character == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
            quoted += character;
        } else if (character == QLatin1Char('%')) {
            quoted += QStringLiteral("%%");
        } else {
            quoted += character;
        }
    }
    quoted += QLatin1Char('"');
    // The value itself is a desktop-entry string: its own escapes are read
    // before the quoting above.
    QString value;
    for (const QChar character : quoted) {
        if (character == QLatin1Char('\\')) {
            value += QStringLiteral("\\\\");
        } else if (character == QLatin1Char('\n')) {
            value += QStringLiteral("\\n");
        } else if (character == QLatin1Char('\r')) {
            value += QStringLiteral("\\r");
        } else if (character == QLatin1Char('\t')) {
            value += QStringLiteral("\\t");
        } else {
            value += character;
        }
    }
    return value;
}

// The option stays outside the quotes, or it would be read as part of the program's name. A
// desktop entry is UTF-8, whatever the locale.
QByteArray LinuxAutostartEntry::content(const QString &executable) const {
    const QStringList lines = {
        QStringLiteral("[Desktop Entry]"),
        QStringLiteral("Type=Application"),
        QStringLiteral("Name=Vendrel"),
        QStringLiteral("Exec=") + quoteExecArgument(executable) + QStringLiteral(" --background"),
        QStringLiteral("X-GNOME-Autostart-enabled=true"),
    };
    return (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
}

namespace {

// A Desktop Entry boolean as GLib reads it: "true" or "1", "false" or "0";
// anything else is no value at all.
std::optional<bool> desktopBoolean(const QByteArray &value) {
    if (value == "true" || value == "1") {
        return true;
    }
    if (value == "false" || value == "0") {
        return false;
    }
    return std::nullopt;
}

} // namespace

bool LinuxAutostartEntry::disabledByDesktop(const QByteArray &content) const {
    // The last line of a key counts, as in GLib's key files; a value that
    // is not a boolean leaves the key at its default.
    std::optional<bool> hidden;
    std::optional<bool> enabled;
    bool inMainGroup = false;
    for (const QByteArray &rawLine : content.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            // Any other group header ends the main group, so a Hidden key in an action's group has
            // no say.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || line.startsWith('#')) {
            continue;
        }
        const qsizetype equals = line.indexOf('=');
        if (equals < 0) {
            continue;
        }
        const QByteArray key = line.left(equals).trimmed();
        const QByteArray value = line.mid(equals + 1).trimmed();
        if (key == "Hidden") {
            hidden = desktopBoolean(value);
        } else if (key == "X-GNOME-Autostart-enabled") {
            enabled = desktopBoolean(value);
        }
    }
    // Either key alone can switch the entry off; with neither set it counts as enabled.
    return hidden.value_or(false) || !enabled.value_or(true);
}

} // namespace vendrel
