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

struct RunOptions {
    QString workingDirectory;               // empty: inherit ours
    bool keepControlPlaneKey = false;       // only tunnel-client runs may see the key
    std::shared_ptr<Clock> clock;           // empty: the system clock
    // Called with the child's process id when the time-out passes, before
    // TimeoutError is raised and before the run lets go of the child, so the
    // id is still the child's: a caller that must not leave the command
    // running ends it here.
    std::function<void(qint64 pid)> onTimeout;
};

// The environment a child gets: ours, without CONTROL_PLANE_API_KEY unless
// asked to keep it, with the overlay laid on top.
QProcessEnvironment buildChildEnvironment(const EnvironmentOverlay &overlay, bool keepControlPlaneKey);

// Runs a program to completion: argv only, never a shell, standard input on
// the null device. Raises ProcessStartError when it cannot start and
// TimeoutError when the time-out passes first; a timed-out child is left
// running and reaped when it ends.
QCoro::Task<ProcessResult> runToCompletion(QString program, QStringList arguments,
                                           std::chrono::milliseconds timeout,
                                           EnvironmentOverlay environment = {}, RunOptions options = {});

} // namespace vendrel
