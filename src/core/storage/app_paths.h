#pragma once

#include <QDir>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// The one application data directory of this user. Holds no state beyond
// its root: two instances name the same directory.
class AppPaths {
public:
    explicit AppPaths(QString root);

    // $APPDATA/VendrelMivlo when APPDATA is set and not blank, else
    // $XDG_DATA_HOME/VendrelMivlo, else ~/.local/share/VendrelMivlo, else
    // VendrelMivlo in the current directory. Touches no file.
    static AppPaths current();
    static QString directoryName() { return QStringLiteral("VendrelMivlo"); }

    const QString &rootPath() const { return _root; }
    QDir root() const { return QDir(_root); }

    // Creates the root and its logs folder with any missing parents, each
    // open to the owner only (0700); raises std::runtime_error naming the
    // folder that could not be created.
    QCoro::Task<void> ensureCreated() const;
    void ensureCreatedSync() const;

    QString logsDirectory() const;
    QString projectsFile() const;
    // A file or folder directly in the root.
    QString filePath(const QString &name) const;

private:
    QString _root;
};

// The value of an environment variable, or an empty text when it is unset
// or holds only blanks.
QString nonBlankEnvironment(const char *name);

// The user's home folder: HOME, else USERPROFILE (blank counts as unset),
// else the platform's own idea of it.
QString homeDirectory();
// The home folder the environment names: HOME, else USERPROFILE (blank
// counts as unset); none when neither is set.
std::optional<QString> configuredHomeDirectory();

} // namespace vendrel
