#include "platform/process_group_child.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "platform/linux_process_inspector.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>

#include <csignal>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace vendrel {

namespace {

const LinuxProcessInspector &processes() {
    static const LinuxProcessInspector inspector;
    return inspector;
}

} // namespace

ProcessGroupChild::ProcessGroupChild() : _clock(Clock::system()), _exitEvent(std::make_shared<AsyncEvent>()) {
    _windowStartMs = _clock->monotonicMs();
}

ProcessGroupChild::~ProcessGroupChild() {
    if (_process && !_exited && _process->state() != QProcess::NotRunning) {
        // A QProcess kills its child when destroyed; the child must outlive us.
        _process->disconnect();
        _process->setParent(nullptr);
        _process = nullptr; // deliberately left alive with the child
    } else {
        delete _process;
    }
}

QCoro::Task<std::shared_ptr<ProcessGroupChild>> ProcessGroupChild::start(QString program, QStringList arguments,
                                                                        QString workingDirectory,
                                                                        QProcessEnvironment environment) {
    std::shared_ptr<ProcessGroupChild> child(new ProcessGroupChild());
    auto *process = new QProcess();
    child->_process = process;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessEnvironment(environment);
    if (!workingDirectory.isEmpty()) {
        process->setWorkingDirectory(workingDirectory);
    }
    process->setStandardInputFile(QProcess::nullDevice());
    // A group of its own: signals to the group reach everything it starts.
    process->setChildProcessModifier([] { ::setpgid(0, 0); });

    ProcessGroupChild *self = child.get();
    // Everything there is, each time: what QProcess holds for us stays
    // within what one read of the pipe gives.
    QObject::connect(process, &QProcess::readyReadStandardOutput, self, [self]() { self->_read(false); });
    QObject::connect(process, &QProcess::readyReadStandardError, self, [self]() { self->_read(true); });
    QObject::connect(process, &QProcess::finished, self,
                     [self](int exitCode, QProcess::ExitStatus status) { self->_onFinished(exitCode, status); });

    // Started, or failed to start: whichever the process reports first.
    auto settled = std::make_shared<AsyncEvent>();
    const auto onStarted = QObject::connect(process, &QProcess::started, self, [settled]() { settled->set(); });
    const auto onError = QObject::connect(process, &QProcess::errorOccurred, self, [settled](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            settled->set();
        }
    });
    process->start(QIODevice::ReadOnly);
    if (process->state() != QProcess::Running) {
        co_await settled->wait();
    }
    QObject::disconnect(onStarted);
    QObject::disconnect(onError);
    if (process->state() != QProcess::Running) {
        const QString reason = process->errorString();
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(1000);
        }
        const QString name = QFileInfo(program).fileName().isEmpty() ? program : QFileInfo(program).fileName();
        throw ProcessStartError("Failed to start " + name + ": " + reason);
    }
    child->_pid = process->processId();
    co_return child;
}

void ProcessGroupChild::limitDelivery(std::shared_ptr<Clock> clock, DeliveryLimit limit) {
    _clock = std::move(clock);
    _limit = limit;
    _windowStartMs = _clock->monotonicMs();
    _windowLines = 0;
    _windowBytes = 0;
    _windowSpent = false;
}

void ProcessGroupChild::_read(bool error) {
    const QByteArray chunk = error ? _process->readAllStandardError() : _process->readAllStandardOutput();
    if (chunk.isEmpty()) {
        return;
    }
    const qint64 now = _clock->monotonicMs();
    (error ? _err : _out).split(chunk, [this, error, now](QByteArrayView line) { _offer(error, line, now); });
}

void ProcessGroupChild::_offer(bool error, QByteArrayView line, qint64 nowMs) {
    if (nowMs - _windowStartMs >= 1000 || nowMs < _windowStartMs) {
        // A new second: what the last one left out is told where it was.
        _windowStartMs = nowMs;
        _windowLines = 0;
        _windowBytes = 0;
        _windowSpent = false;
        _tellDropped();
    }
    if (!_windowSpent && (_windowLines >= _limit.lines || _windowBytes + line.size() > _limit.bytes)) {
        _windowSpent = true;
    }
    if (_windowSpent) {
        ++_dropped;
        _armDroppedNote(nowMs);
        return;
    }
    ++_windowLines;
    _windowBytes += line.size();
    // A line that is not UTF-8 is delivered too, its stray bytes replaced:
    // no line is left out without a count.
    _deliver(Held{error ? Kind::error : Kind::output, LineSplitter::decodeReplacing(line)});
}

void ProcessGroupChild::_tellDropped() {
    if (_dropped > 0) {
        const qint64 count = _dropped;
        _dropped = 0;
        _deliver(Held{Kind::dropped, QString(), count});
    }
}

void ProcessGroupChild::_armDroppedNote(qint64 nowMs) {
    if (_noteArmed) {
        return;
    }
    // Told at the end of the second even when nothing more comes after it.
    _noteArmed = true;
    const std::chrono::milliseconds left(std::max<qint64>(1, _windowStartMs + 1000 - nowMs));
    fireAndForgetCall(
        [self = QPointer<ProcessGroupChild>(this), clock = _clock, left]() -> QCoro::Task<void> {
            co_await clock->sleep(left);
            if (self) {
                self->_noteArmed = false;
                self->_tellDropped();
            }
        },
        QStringLiteral("dropped output note"));
}

void ProcessGroupChild::_onFinished(int exitCode, QProcess::ExitStatus status) {
    if (_exited) {
        return;
    }
    _read(false);
    _read(true);
    const qint64 now = _clock->monotonicMs();
    _out.splitRest([this, now](QByteArrayView line) { _offer(false, line, now); });
    _err.splitRest([this, now](QByteArrayView line) { _offer(true, line, now); });
    _tellDropped();
    _exited = true;
    // On a crash exit QProcess reports the signal number as the code.
    _exitCode = status == QProcess::CrashExit ? (exitCode > 0 ? -exitCode : -1) : exitCode;
    _exitEvent->set();
    if (_delivering) {
        Q_EMIT exited(_exitCode);
    }
}

void ProcessGroupChild::_deliver(Held held) {
    if (_delivering) {
        _emit(held);
    } else {
        _pending.push_back(std::move(held));
    }
}

void ProcessGroupChild::_emit(const Held &held) {
    switch (held.kind) {
    case Kind::output:
        Q_EMIT outputLine(held.line);
        break;
    case Kind::error:
        Q_EMIT errorLine(held.line);
        break;
    case Kind::dropped:
        Q_EMIT linesDropped(held.count);
        break;
    }
}

void ProcessGroupChild::beginDelivery() {
    if (_delivering) {
        return;
    }
    _delivering = true;
    const std::vector<Held> pending = std::move(_pending);
    _pending.clear();
    for (const Held &held : pending) {
        _emit(held);
    }
    if (_exited) {
        Q_EMIT exited(_exitCode);
    }
}

QCoro::Task<bool> ProcessGroupChild::waitForExit(std::shared_ptr<Clock> clock, std::chrono::milliseconds timeout) {
    if (_exited) {
        co_return true;
    }
    auto done = std::make_shared<AsyncEvent>();
    fireAndForgetCall(
        [exit = _exitEvent, done]() -> QCoro::Task<void> {
            co_await exit->wait();
            done->set();
        },
        QStringLiteral("child exit wait"));
    fireAndForgetCall(
        [clock, timeout, done]() -> QCoro::Task<void> {
            co_await clock->sleep(timeout);
            done->set();
        },
        QStringLiteral("child exit wait"));
    co_await done->wait();
    co_return _exited;
}

QCoro::Task<bool> ProcessGroupChild::terminateTree(std::shared_ptr<Clock> clock, std::chrono::milliseconds grace,
                                                   std::chrono::milliseconds killWait) {
    // The tree is read and held first: once the child is gone its children
    // are re-parented and could no longer be told from strangers.
    const LinuxProcessInspector &inspector = processes();
    std::vector<std::unique_ptr<ProcessHandle>> tree;
    for (const qint64 pid : inspector.descendants(_pid)) {
        if (std::unique_ptr<ProcessHandle> handle = inspector.open(pid)) {
            tree.push_back(std::move(handle));
        }
    }
    if (!_exited && _pid > 0) {
        if (::kill(-static_cast<pid_t>(_pid), SIGTERM) != 0) {
            ::kill(static_cast<pid_t>(_pid), SIGTERM);
        }
    }
    bool ended = co_await waitForExit(clock, grace);
    if (!ended && _pid > 0) {
        if (::kill(-static_cast<pid_t>(_pid), SIGKILL) != 0) {
            ::kill(static_cast<pid_t>(_pid), SIGKILL);
        }
    }
    for (const std::unique_ptr<ProcessHandle> &handle : tree) {
        if (handle->running()) {
            inspector.terminateTree(*handle);
        }
    }
    if (!ended) {
        ended = co_await waitForExit(clock, killWait);
    }
    killLeftovers();
    co_return ended;
}

void ProcessGroupChild::killLeftovers() {
    // While members of the child's group live, its id cannot be handed to a
    // new process; once a live process holds that id again, the group is
    // someone else's and is left alone.
    if (_pid > 0 && _exited && !processes().exists(_pid)) {
        ::kill(-static_cast<pid_t>(_pid), SIGKILL);
    }
}

} // namespace vendrel
