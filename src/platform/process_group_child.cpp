#include "platform/process_group_child.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "platform/process_tree.h"

#include <QFileInfo>

#include <csignal>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

namespace vendrel {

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
            Q_EMIT self->outputLine(line);
        }
    });
    QObject::connect(process, &QProcess::readyReadStandardError, self, [self]() {
        for (const QString &line : self->_err.feed(self->_process->readAllStandardError())) {
            Q_EMIT self->errorLine(line);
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
        Q_EMIT outputLine(line);
    }
    for (const QString &line : _err.feed(_process->readAllStandardError()) + _err.finish()) {
        Q_EMIT errorLine(line);
    }
    _exited = true;
    // On a crash exit QProcess reports the signal number as the code.
    _exitCode = status == QProcess::CrashExit ? -std::abs(exitCode == 0 ? SIGKILL : exitCode) : exitCode;
    Q_EMIT exited(_exitCode);
}

QCoro::Task<bool> ProcessGroupChild::waitForExit(std::shared_ptr<Clock> clock, std::chrono::milliseconds timeout) {
    if (_exited) {
        co_return true;
    }
    auto done = std::make_shared<AsyncEvent>();
    const QMetaObject::Connection connection =
        QObject::connect(this, &ProcessGroupChild::exited, this, [done](int) { done->set(); });
    fireAndForgetCall(
        [clock, timeout, done]() -> QCoro::Task<void> {
            co_await clock->sleep(timeout);
            done->set();
        },
        QStringLiteral("child exit wait"));
    co_await done->wait();
    QObject::disconnect(connection);
    co_return _exited;
}

QCoro::Task<bool> ProcessGroupChild::terminateTree(std::shared_ptr<Clock> clock, std::chrono::milliseconds grace,
                                                   std::chrono::milliseconds killWait) {
    // The tree is read first: once the child is gone its children are
    // re-parented and could no longer be told from strangers.
    const std::vector<ProcessIdentity> tree = processDescendants(_pid);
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
    killLeftovers();
    killIfStillSame(tree);
    if (!ended) {
        ended = co_await waitForExit(clock, killWait);
    }
    co_return ended;
}

void ProcessGroupChild::killLeftovers() {
    // The group id stays reserved while any member lives, so this reaches
    // only what the child started in its own group.
    if (_pid > 0) {
        ::kill(-static_cast<pid_t>(_pid), SIGKILL);
    }
}

} // namespace vendrel
