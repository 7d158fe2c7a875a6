#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vendrel {

// Starts a long-running process in a session of its own: its standard
// streams on the null device (standard error optionally in a file), no
// descriptor of ours inherited. It outlives this program. Where pidfds exist
// it is our child, held by LaunchedChildReaper, which reaps it as soon as it
// ends and tells how it ended; elsewhere a double fork makes it no child of
// ours. Either way it never lingers as our zombie.
class LinuxHiddenProcessLauncher {
public:
    struct Outcome {
        qint64 pid = 0;  // > 0 on success
        QString error;   // the system's reason otherwise
    };
    // A blank working directory keeps ours; any other is passed as given.
    // With a standard error file, the process's standard error goes to it
    // (emptied first) instead of the null device.
    static Outcome start(const QString &executable, const QStringList &arguments,
                         const QProcessEnvironment &environment, const QString &workingDirectory,
                         const QString &standardErrorFile = {});
};

} // namespace vendrel
