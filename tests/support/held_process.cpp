#include "support/held_process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vendrel::test {

std::optional<ProcessStat> processStat(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20 || fields[0].isEmpty()) {
        return std::nullopt;
    }
    // utime and stime are the 14th and 15th fields of the line.
    return ProcessStat{fields[0].at(0), fields[1].toLongLong(), fields[19].toLongLong(),
                       fields[11].toLongLong() + fields[12].toLongLong()};
}

bool isChildOfThisProcess(const ProcessStat &stat) { return stat.ppid == ::getpid(); }

QList<qint64> otherProcessIds() {
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid && pid != ::getpid()) {
            pids.append(pid);
        }
    }
    return pids;
}

QList<qint64> childProcessIds() {
    // Each thread lists the children it forked. Without that file (a kernel
    // built without it), the children are found by their parent in /proc.
    QList<qint64> children;
    bool listed = false;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        QFile file(QStringLiteral("/proc/self/task/%1/children").arg(task));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        listed = true;
        for (const QByteArray &field : file.readAll().simplified().split(' ')) {
            bool isPid = false;
            const qint64 pid = field.toLongLong(&isPid);
            if (isPid) {
                children.append(pid);
            }
        }
    }
    if (!listed) {
        for (const qint64 pid : otherProcessIds()) {
            const std::optional<ProcessStat> stat = processStat(pid);
            if (stat && isChildOfThisProcess(*stat)) {
                children.append(pid);
            }
        }
    }
    return children;
}

bool environmentHolds(qint64 pid, const QByteArray &entry) {
    QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!environ.open(QIODevice::ReadOnly)) {
        return false;
    }
    // NUL-separated entries, each ending with a NUL.
    return ('\0' + environ.readAll()).contains('\0' + entry + '\0');
}

bool namesFakeControl(qint64 pid, const QString &control) {
    return environmentHolds(pid, "VENDREL_FAKE_CONTROL=" + QFile::encodeName(control));
}

HeldProcess::~HeldProcess() { ::close(_fd); }

std::unique_ptr<HeldProcess> HeldProcess::verified(qint64 pid, const std::function<bool(const ProcessStat &)> &isOurs) {
    if (pid < 1) {
        return nullptr;
    }
    // By the system call: glibc's own wrappers cannot be named from C++ here.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        return nullptr; // no such process (or no pidfds: nothing can be verified)
    }
    std::unique_ptr<HeldProcess> held(new HeldProcess(pid, static_cast<int>(fd)));
    // Read after the hold is open: while the held process runs, the id
    // names it and no other.
    const std::optional<ProcessStat> stat = processStat(pid);
    if (!stat || stat->ended() || !isOurs(*stat) || !held->running()) {
        return nullptr;
    }
    return held;
}

std::unique_ptr<HeldProcess> HeldProcess::child(qint64 pid) {
    return verified(pid, isChildOfThisProcess);
}

std::unique_ptr<HeldProcess> HeldProcess::startedAt(qint64 pid, qint64 startTicks) {
    return verified(pid, [startTicks](const ProcessStat &stat) { return stat.startTicks == startTicks; });
}

bool HeldProcess::running() const {
    // A pidfd turns readable once its process has exited, reaped or not.
    pollfd entry{_fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool HeldProcess::signal(int number) const {
    return running() && ::syscall(SYS_pidfd_send_signal, _fd, number, nullptr, 0) == 0;
}

std::optional<qint64> HeldProcess::descriptorFileSize(int number) const {
    struct stat info {};
    const QByteArray path = QFile::encodeName(QStringLiteral("/proc/%1/fd/%2").arg(_pid).arg(number));
    // Read before the check that it still runs: the id named it throughout.
    if (::stat(path.constData(), &info) != 0 || !running()) {
        return std::nullopt;
    }
    return static_cast<qint64>(info.st_size);
}

bool signalIfStartedAt(qint64 pid, qint64 startTicks, int number) {
    const std::unique_ptr<HeldProcess> held = HeldProcess::startedAt(pid, startTicks);
    return held && held->signal(number);
}

} // namespace vendrel::test
