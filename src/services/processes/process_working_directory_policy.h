#pragma once

#include <QString>

#include <optional>

namespace vendrel {

// Keeps the application's current directory, and that of every long-running
// child, out of an installation folder that the update library manages (one
// whose program folder, or the folder above it, holds "sq.version"), so an
// update can replace that folder while the processes run.
class ProcessWorkingDirectoryPolicy {
public:
    ProcessWorkingDirectoryPolicy() = delete;

    static inline const QString markerFileName = QStringLiteral("sq.version");

    // Moves the current directory to the system temporary folder when the
    // program runs from an update-managed installation. Never raises.
    // executablePath: the running program's path; empty means the real one.
    static void detachAppFromVelopackInstallDirectory(const QString &executablePath = {});

    // The first candidate folder that exists and lies outside any
    // update-managed installation, else the system temporary folder (not
    // tested for existence). Relative candidates are taken against the
    // current directory. Never raises.
    static QString forLongRunningChild(const QString &primary, const QString &secondaryDirectory = {},
                                       const QString &executablePath = {});

    // The installation root (the folder above the program's folder) when the
    // program's folder or that root holds the marker.
    static std::optional<QString> _velopackInstallRoot(const QString &executablePath = {});
    // A folder of Vendrel's own update-managed installation: it or its parent
    // holds the marker. A system program folder (/usr/bin and the like) never
    // counts, whatever lies there.
    static bool isInstallationFolder(const QString &folder);
    // Whether the folder or one of its five nearest ancestors holds the marker.
    static bool _isInsideVelopackInstall(const QString &folder);
    // Whether path equals root or lies below it, compared without letter case
    // and trailing separators.
    static bool _isSameOrWithin(const QString &path, const QString &root);
};

} // namespace vendrel
