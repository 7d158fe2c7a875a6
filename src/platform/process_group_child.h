#pragma once

#include "core/clock.h"
#include "platform/line_splitter.h"

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace vendrel {

class AsyncEvent;

// A long-running child whose output we read, started in a process group of
// its own so that ending it ends everything it started. Its standard output
// and error arrive as decoded lines (bytes that are not UTF-8 replaced by
// U+FFFD); its exit as one signal. Lines and the
// exit are held back until beginDelivery, so a listener connected after the
// start misses nothing, even from a child that ended at once.
//
// Whatever the child prints, what it costs us is bounded: a line is cut at
// LineSplitter's bound, and in each second at most `DeliveryLimit` lines and
// bytes (both streams together) are decoded and delivered. Once a second's
// share is spent, the rest of that second is read and dropped, never held,
// so the child is never left blocked on a full pipe; how many lines were
// dropped is told by linesDropped, in their place among the lines.
//
// Destroying the object does not end the child: a child that still runs is
// left running (the application's shutdown keeps project processes alive).
class ProcessGroupChild : public QObject {
    Q_OBJECT
public:
    ~ProcessGroupChild() override;

    // Starts the program (no shell, standard input on the null device).
    // Raises ProcessStartError when it cannot be started.
    static QCoro::Task<std::shared_ptr<ProcessGroupChild>> start(QString program, QStringList arguments,
                                                                 QString workingDirectory,
                                                                 QProcessEnvironment environment);

    qint64 pid() const { return _pid; }
    bool hasExited() const { return _exited; }
    // The exit code, or minus the signal number when a signal ended it.
    int exitCode() const { return _exitCode; }

    // Completes when the child has exited or the time has passed on the
    // clock; true when it has exited.
    QCoro::Task<bool> waitForExit(std::shared_ptr<Clock> clock, std::chrono::milliseconds timeout);

    // Asks the whole group to terminate (SIGTERM), waits up to `grace` for
    // the child, then kills the group and every process that descended from
    // the child (SIGKILL) and waits at most `killWait` more. True when the
    // child has exited; its leftover descendants are killed either way.
    QCoro::Task<bool> terminateTree(std::shared_ptr<Clock> clock, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds killWait);

    // Kills what is left of the child's process group after it exited.
    void killLeftovers();

    // Emits what was held back, in order, and everything from now on.
    void beginDelivery();

    struct DeliveryLimit {
        int lines = 4000;
        qint64 bytes = 1024 * 1024;
    };
    // The share of each second, counted on the clock (the system clock and
    // the default share until this is called).
    void limitDelivery(std::shared_ptr<Clock> clock, DeliveryLimit limit);

Q_SIGNALS:
    void outputLine(const QString &line);
    void errorLine(const QString &line);
    // So many lines came past the second's share and were dropped.
    void linesDropped(qint64 count);
    void exited(int exitCode);

private:
    enum class Kind { output, error, dropped };
    struct Held {
        Kind kind;
        QString line;
        qint64 count = 0;
    };

    ProcessGroupChild();
    void _read(bool error);
    void _offer(bool error, QByteArrayView line, qint64 nowMs);
    void _tellDropped();
    void _armDroppedNote(qint64 nowMs);
    void _onFinished(int exitCode, QProcess::ExitStatus status);
    void _deliver(Held held);
    void _emit(const Held &held);

    QProcess *_process = nullptr;
    qint64 _pid = 0;
    bool _exited = false;
    int _exitCode = 0;
    LineSplitter _out;
    LineSplitter _err;
    bool _delivering = false;
    std::vector<Held> _pending;
    std::shared_ptr<Clock> _clock;
    DeliveryLimit _limit;
    qint64 _windowStartMs = 0;
    int _windowLines = 0;
    qint64 _windowBytes = 0;
    bool _windowSpent = false; // dropping until the second ends
    qint64 _dropped = 0;       // dropped and not told yet
    bool _noteArmed = false;
    std::shared_ptr<AsyncEvent> _exitEvent;
};

} // namespace vendrel
