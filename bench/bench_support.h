#pragma once

// Helpers shared by the benchmark programs.

#include "core/background_task.h"
#include "support/held_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vendrel::bench {

// Sends the signal to a process of the fakes' control folder (its
// environment names the folder) and to no other: the check is made through a
// pidfd held over it, so a process that got the id after ours ended is never
// signalled. False when nothing was signalled.
inline bool signalFake(const QString &control, qint64 pid, int number) {
    const std::unique_ptr<test::HeldProcess> held =
        test::HeldProcess::verified(pid, [&](const test::ProcessStat &) { return test::namesFakeControl(pid, control); });
    return held && held->signal(number);
}

// Runs a task to its end on a nested event loop and gives its result.
template <typename T>
T run(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> {
        result.emplace(co_await std::move(task));
        loop.quit();
    }();
    if (!result) {
        loop.exec();
    }
    return std::move(*result);
}

// Runs the event loop until `done` holds or the time is up; false when the
// time ran out. Between events it sleeps in the event loop: only the events
// of the code under test and one timer at the deadline wake it, so the wait
// itself costs next to nothing and is not measured as the program's cost.
// `done` is looked at after every event, and also every `recheckMs` when a
// condition depends on something outside the event loop (another process,
// a port) whose change no event announces.
inline bool pump(const std::function<bool()> &done, int timeoutMs, int recheckMs = 0) {
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(std::max(0, timeoutMs));
    QTimer recheck;
    if (recheckMs > 0) {
        recheck.start(recheckMs);
    }
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs a task to its end (or until the time is up) on the event loop.
inline void runTask(QCoro::Task<void> &&task, int timeoutMs = 120000) {
    // Shared: a task that outlives the wait must not write to a dead frame.
    auto finished = std::make_shared<bool>(false);
    fireAndForgetCall(
        [task = std::move(task), finished]() mutable -> QCoro::Task<void> {
            co_await std::move(task);
            *finished = true;
        },
        QStringLiteral("bench step"));
    pump([&] { return *finished; }, timeoutMs);
}

// An X display for a benchmark of windows: $DISPLAY when it is set (unless
// VENDREL_BENCH_OWN_XVFB asks for one of the bench's own), else an Xvfb
// started in `server`, which DISPLAY then names. False when there is none.
inline bool ensureDisplay(QProcess &server) {
    if (!qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("VENDREL_BENCH_OWN_XVFB")) {
        return true;
    }
    server.setProgram(QStringLiteral("Xvfb"));
    server.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                         QStringLiteral("0"), QStringLiteral("1600x1000x24"), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp"), QStringLiteral("-noreset")});
    server.start();
    if (!server.waitForStarted(10000)) {
        return false;
    }
    QByteArray number;
    while (!number.contains('\n') && server.waitForReadyRead(10000)) {
        number += server.readAllStandardOutput();
    }
    if (number.trimmed().isEmpty()) {
        return false;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
    return true;
}

// The longest time between two ticks of a precise timer of the given
// interval while it lives, in milliseconds: how long the event loop was
// kept from its events.
class LoopGapMeter {
public:
    explicit LoopGapMeter(int intervalMs) {
        _clock.start();
        _timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            _longest = std::max(_longest, now - _last);
            _last = now;
        });
        _last = _clock.nsecsElapsed();
        _timer.start(intervalMs);
    }
    double longestMs() const { return std::max(_longest, _clock.nsecsElapsed() - _last) / 1e6; }

private:
    QElapsedTimer _clock;
    QTimer _timer;
    qint64 _last = 0;
    qint64 _longest = 0;
};

// A line of /proc/self/status in kibibytes ("VmRSS:", "VmHWM:"); -1 when
// it cannot be read.
inline qint64 statusKb(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// The peak of resident memory from now on (the kernel's mark is reset).
inline void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One run of a piece of work: its time, the longest gap of the event loop
// meanwhile, the peak of memory above its resting size, and its outcome.
struct RunFigures {
    double milliseconds = 0;
    qint64 longestGapMs = 0;
    qint64 peakAboveRestMiB = 0;
    QString outcome;
};

template <typename Work>
RunFigures measureRun(Work work) {
    QCoreApplication::processEvents();
    const qint64 rest = statusKb("VmRSS:");
    resetPeak();
    RunFigures figures;
    LoopGapMeter gaps(2);
    QElapsedTimer timer;
    timer.start();
    figures.outcome = work();
    figures.milliseconds = timer.nsecsElapsed() / 1e6;
    figures.longestGapMs = static_cast<qint64>(gaps.longestMs());
    figures.peakAboveRestMiB = (statusKb("VmHWM:") - rest) / 1024;
    return figures;
}

// Ends the display server that ensureDisplay started, if any.
inline void endDisplay(QProcess &server) {
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        server.waitForFinished(5000);
    }
}

} // namespace vendrel::bench
