#pragma once

#include "core/errors.h"
#include "core/process_runner.h"
#include "platform/launched_child_reaper.h"
#include "services/processes/launched_error_files.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace vendrel {

// A launch that failed. Its text is the message, then, on a second line, the
// command: the executable, a blank and the arguments joined with blanks.
class ProcessLaunchError : public ProcessStartError {
public:
    ProcessLaunchError(QString executable, QStringList arguments, QString message);
    const QString &executable() const { return _executable; }
    const QStringList &arguments() const { return _arguments; }
    const QString &message() const { return _message; }

private:
    QString _executable;
    QStringList _arguments;
    QString _message;
};

// Starts every long-running tunnel process: hidden, detached, without any
// inherited handle, with the environment the caller chooses, and without
// anything that ties its life to this program. It gives the new process id;
// from then on the process is known by that id, and, where the system can
// tell, by how it ended (endOf).
//
// The child's environment is this program's without CONTROL_PLANE_API_KEY,
// with the overlay laid over it: the key reaches a tunnel only when the
// caller puts it into the overlay. Entries with an empty key, "=" or NUL in
// the key, or NUL in the value are dropped without a report.
class DetachedProcessLauncher {
public:
    // executable: a path or a bare name found on PATH. A working directory
    // that is blank after trimming means ours; any other is used as given.
    // A standard error file, when given, receives what the process writes
    // there (emptied at launch); otherwise it goes to the null device. It is
    // bounded through a descriptor of ours while the process runs
    // (LaunchedErrorFiles).
    // Raises ProcessLaunchError.
    static QCoro::Task<qint64> start(QString executable, QStringList arguments, EnvironmentOverlay environment = {},
                                     QString workingDirectory = {}, QString standardErrorFile = {});

    // The last non-blank line of a standard error file (read from its last
    // 64 KiB), or "" when there is none.
    static QString lastErrorLine(const QString &standardErrorFile);
    // The last message of a standard error file: its last line that is not
    // indented, with the indented lines that go on below it, joined by
    // single blanks; "" when there is none.
    static QString lastErrorMessage(const QString &standardErrorFile);
    // The same for the last line that holds the marker, from the marker on;
    // empty when none does.
    static QString lastErrorMessageStartingWith(const QString &standardErrorFile, const QString &marker);
    // How a process launched here in this run ended: its exit code, or the
    // signal that ended it. None while it runs, or when that is not known
    // (a process of an earlier run, a system without pidfds).
    static std::optional<ProcessEnd> endOf(qint64 pid);
    // A standard error file past this size is cut back to its last lines.
    static constexpr qint64 kErrorFileLimit = LaunchedErrorFiles::kLimit;
    // What is kept of it then: its last whole lines within this size.
    static constexpr qint64 kErrorFileKept = LaunchedErrorFiles::kKept;
    // Cuts a standard error file back to its last whole lines within
    // keptBytes (at most maxBytes) once it holds more than maxBytes, as
    // LaunchedErrorFiles bounds the error file of each launch at every tick
    // of the monitors. A link at the file or in place of its folder is not
    // followed.
    static void boundErrorFile(const QString &standardErrorFile, qint64 maxBytes = kErrorFileLimit,
                               qint64 keptBytes = kErrorFileKept);
};

} // namespace vendrel
