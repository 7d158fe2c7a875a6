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
        // With a standard error file: our own descriptor of that same file
        // (read and write, not appending, closed on exec), which the caller
        // takes over; -1 when there is none.
        int standardErrorFd = -1;
        // Whether LaunchedChildReaper watches the process, so its end is
        // told (LaunchedChildReaper::ended).
        bool endWatched = false;
    };
    // A blank working directory keeps ours; any other is passed as given.
    // With a standard error file, the process's standard error goes to it
    // (emptied first, appended to) instead of the null device. The file's
    // folder is taken only when it is a folder (made when missing), never
    // through a link in its place: then the null device stands in.
    static Outcome start(const QString &executable, const QStringList &arguments,
                         const QProcessEnvironment &environment, const QString &workingDirectory,
                         const QString &standardErrorFile = {});
};

} // namespace vendrel
