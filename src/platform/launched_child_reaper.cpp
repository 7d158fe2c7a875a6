#include "platform/launched_child_reaper.h"

#include <QSocketNotifier>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#endif

namespace vendrel {

namespace {

// How many ends are remembered: far more than the tunnels one user runs.
constexpr std::size_t kRememberedEnds = 256;

} // namespace

LaunchedChildReaper &LaunchedChildReaper::instance() {
    // Lives until the program ends: children may end at any time.
    static LaunchedChildReaper *reaper = new LaunchedChildReaper();
    return *reaper;
}

LaunchedChildReaper::~LaunchedChildReaper() {
    for (auto &[pid, watch] : _watches) {
        delete watch.notifier;
#ifdef Q_OS_LINUX
        ::close(watch.fd);
#endif
    }
}

void LaunchedChildReaper::track(qint64 pid, int pidfd) {
    if (pid < 1 || pidfd < 0) {
        return;
    }
    // A new child with the id of one reaped earlier: that end is history.
    _ends.erase(pid);
    if (const auto old = _watches.find(pid); old != _watches.end()) {
        delete old->second.notifier;
#ifdef Q_OS_LINUX
        ::close(old->second.fd);
#endif
        _watches.erase(old);
    }
    Watch watch;
    watch.fd = pidfd;
    // A pidfd turns readable once its process has ended.
    watch.notifier = new QSocketNotifier(static_cast<qintptr>(pidfd), QSocketNotifier::Read, this);
    connect(watch.notifier, &QSocketNotifier::activated, this, [this, pid]() { _reap(pid); });
    _watches.emplace(pid, watch);
}

std::optional<ProcessEnd> LaunchedChildReaper::endOf(qint64 pid) {
    if (_watches.count(pid) > 0 && !_reap(pid)) {
        return std::nullopt;
    }
    const auto found = _ends.find(pid);
    if (found == _ends.end()) {
        return std::nullopt;
    }
    return found->second.second;
}

bool LaunchedChildReaper::_reap(qint64 pid) {
    const auto found = _watches.find(pid);
    if (found == _watches.end()) {
        return true;
    }
#ifdef Q_OS_LINUX
    siginfo_t info{};
    int result = 0;
    do {
        result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(found->second.fd), &info,
                          WEXITED | WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0 && info.si_pid == 0) {
        return false; // still running
    }
    ProcessEnd end;
    if (result == 0) {
        if (info.si_code == CLD_EXITED) {
            end.exitCode = info.si_status;
        } else {
            end.signal = info.si_status;
        }
    }
    // Otherwise someone else reaped it: it has ended, how is not known.
    found->second.notifier->setEnabled(false);
    found->second.notifier->deleteLater();
    ::close(found->second.fd);
#else
    ProcessEnd end;
#endif
    _watches.erase(found);
    _remember(pid, end);
    Q_EMIT ended(pid);
    return true;
}

void LaunchedChildReaper::_remember(qint64 pid, const ProcessEnd &end) {
    _ends[pid] = {_nextOrder++, end};
    while (_ends.size() > kRememberedEnds) {
        auto oldest = _ends.begin();
        for (auto it = _ends.begin(); it != _ends.end(); ++it) {
            if (it->second.first < oldest->second.first) {
                oldest = it;
            }
        }
        _ends.erase(oldest);
    }
}

} // namespace vendrel
