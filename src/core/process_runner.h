#pragma once

#include "core/clock.h"

#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace vendrel {

// Variables laid over the inherited environment of a child process.
using EnvironmentOverlay = QMap<QString, QString>;

// The variable that carries a runtime API key to tunnel-client.
inline constexpr const char *kControlPlaneApiKeyVariable = "CONTROL_PLANE_API_KEY";

struct ProcessResult {
    int exitCode = -1;        // -1 when the process crashed
    bool crashed = false;
    QString standardOutput;   // decoded in the system encoding
    QString standardError;
    bool succeeded() const { return !crashed && exitCode == 0; }
};

// What a run keeps of each of a command's streams unless the caller says
// otherwise: far more than a message, an answer or an install log holds.
inline constexpr qint64 kDefaultOutputLimit = 4 * 1024 * 1024;

struct RunOptions {
    QString workingDirectory;               // empty: inherit ours
    bool keepControlPlaneKey = false;       // only tunnel-client runs may see the key
    std::shared_ptr<Clock> clock;           // empty: the system clock
    // Called with the child's process id when the time-out passes, before
    // TimeoutError is raised and before the run lets go of the child, so the
    // id is still the child's: a caller that must not leave the command
    // running ends it here.
    std::function<void(qint64 pid)> onTimeout;
    // The most bytes kept of the standard output, and of the standard error,
    // checked as they arrive. A command that prints more is given up on at
    // once and OutputLimitError raised: nothing of what it printed is read.
    qint64 outputLimit = kDefaultOutputLimit;
    // A command that only reads (a listing, a version, a health check) runs
    // in a process group of its own under a watch of ours, and is ended
    // with everything it started, what left its group or session included,
    // when the run gives up on it: at its time-out or past its output limit;
    // what it leaves when it ends by itself is ended too. Any other command
    // is left to finish, as an install whose end could leave a tool
    // half-installed must be, and reaped when it ends. Either way nothing
    // more of its output is kept. The same holds for what still runs when
    // the application ends: a command that only reads is ended with all it
    // started, any other goes on by itself.
    bool onlyReads = false;
    // Descriptors of ours that this command, and only this one, gets open:
    // each a lock it then holds for as long as it, or anything it started
    // that kept it, runs; also once it is let go of, or the application has
    // ended. Not for a command that only reads.
    std::vector<int> heldDescriptors;
    // Called with the child's process id once it runs (for a command that
    // only reads, the id of its watcher, whose child the command is).
    std::function<void(qint64 pid)> onStarted;
    // Given each piece of the standard output as it is decoded, in order;
    // what it gives back is what the result keeps of that piece (not set:
    // all of it). A caller that needs only some lines of a long output need
    // not hold the rest. The output limit counts what was printed.
    std::function<QString(QString piece)> keepOfStandardOutput;
};

// The environment a child gets: ours, without CONTROL_PLANE_API_KEY unless
// asked to keep it, with the overlay laid on top.
QProcessEnvironment buildChildEnvironment(const EnvironmentOverlay &overlay, bool keepControlPlaneKey);

// Runs a program to completion: argv only, never a shell, standard input on
// the null device. Raises ProcessStartError when it cannot start,
// TimeoutError when the time-out passes first and OutputLimitError when it
// prints more than the options keep; the child is then ended when it only
// reads, else left running and reaped when it ends (see RunOptions).
QCoro::Task<ProcessResult> runToCompletion(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout,
                                           EnvironmentOverlay environment = {}, RunOptions options = {});

// Ends at once every command that only reads and still runs, with all it
// started, as at its time-out: its run raises TimeoutError ("<command> was
// ended: the application is closing."). For the application's shut-down,
// which must not wait on a listing that hangs; commands that change
// something are not touched.
void endReadingCommands();

} // namespace vendrel
