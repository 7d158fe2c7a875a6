/*
 * Opens a pidfd for one process and lets the event loop's read notification on it stand for the
 * process's end, passed on once as a signal.
 */
#include "platform/process_end_watcher.h"

#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#endif

namespace vendrel {

ProcessEndWatcher::ProcessEndWatcher(qint64 pid, int fd) : _pid(pid), _fd(fd) {
    // A pidfd turns readable once its process has exited.
    _notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this]() { _onReadable(); });
}

ProcessEndWatcher::~ProcessEndWatcher() {
    // The notifier goes before the descriptor is closed, so the event loop never polls a closed or
    // reused number.
    delete _notifier;
    _notifier = nullptr;
#ifdef Q_OS_LINUX
    if (_fd >= 0) {
        ::close(_fd);
    }
#endif
}

std::unique_ptr<ProcessEndWatcher> ProcessEndWatcher::watch(qint64 pid) {
#ifdef Q_OS_LINUX
    if (pid < 1) {
        return nullptr;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        return nullptr;
    }
    // The watcher owns the descriptor from here; its constructor is private, which rules out
    // std::make_unique.
    return std::unique_ptr<ProcessEndWatcher>(new ProcessEndWatcher(pid, static_cast<int>(fd)));
#else
    (void)pid;
    return nullptr;
#endif
}

void ProcessEndWatcher::_onReadable() {
    // Guards against a second activation.
    if (_reported) {
        return;
    }
    _reported = true;
    // The descriptor stays readable: one report is enough.
    _notifier->setEnabled(false);
    Q_EMIT ended(_pid);
}

} // namespace vendrel
