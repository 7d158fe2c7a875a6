#include "platform/process_group_child.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "platform/linux_process_inspector.h"

#include <QFileInfo>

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

ProcessGroupChild::ProcessGroupChild() : _exitEvent(std::make_shared<AsyncEvent>()) {}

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
    QObject::connect(process, &QProcess::readyReadStandardOutput, self, [self]() {
        for (const QString &line : self->_out.feed(self->_process->readAllStandardOutput())) {
            self->_deliverLine(false, line);
        }
    });
    QObject::connect(process, &QProcess::readyReadStandardError, self, [self]() {
        for (const QString &line : self->_err.feed(self->_process->readAllStandardError())) {
            self->_deliverLine(true, line);
        }
    });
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

void ProcessGroupChild::_onFinished(int exitCode, QProcess::ExitStatus status) {
    if (_exited) {
        return;
    }
    for (const QString &line : _out.feed(_process->readAllStandardOutput()) + _out.finish()) {
        _deliverLine(false, line);
    }
    for (const QString &line : _err.feed(_process->readAllStandardError()) + _err.finish()) {
        _deliverLine(true, line);
    }
    _exited = true;
    // On a crash exit QProcess reports the signal number as the code.
    _exitCode = status == QProcess::CrashExit ? (exitCode > 0 ? -exitCode : -1) : exitCode;
    _exitEvent->set();
    if (_delivering) {
        Q_EMIT exited(_exitCode);
    }
}

void ProcessGroupChild::_deliverLine(bool error, const QString &line) {
    if (!_delivering) {
        _pending.emplace_back(error, line);
    } else if (error) {
        Q_EMIT errorLine(line);
    } else {
        Q_EMIT outputLine(line);
    }
}

void ProcessGroupChild::beginDelivery() {
    if (_delivering) {
        return;
    }
    _delivering = true;
    const auto pending = std::move(_pending);
    _pending.clear();
    for (const auto &[error, line] : pending) {
        if (error) {
            Q_EMIT errorLine(line);
        } else {
            Q_EMIT outputLine(line);
        }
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
