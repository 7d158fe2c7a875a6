#pragma once

// A test signals only a process it has verified as its own: one held by a
// pidfd, opened before the check that the process is ours, so the process
// checked is the process held and signalled even if its id is taken by
// another one later. Once the held process has ended nothing is signalled.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel::test {

// What /proc/<pid>/stat tells of a process: "pid (name) state ppid ..."
// (the name may hold spaces and brackets), its start time in clock ticks
// after boot being the 22nd field. Nothing once its entry is gone.
struct ProcessStat {
    char state = 'X';
    qint64 ppid = 0;
    qint64 startTicks = 0;
    // The processor time it has had, user and system, in clock ticks.
    qint64 processorTicks = 0;

    bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcessStat> processStat(qint64 pid);

// Whether the process is a child of this process.
bool isChildOfThisProcess(const ProcessStat &stat);

// Every process id in /proc but this process's own.
QList<qint64> otherProcessIds();

// The children of this process, zombies not yet reaped included, from the
// kernel's own list (no scan of the machine's processes).
QList<qint64> childProcessIds();

// Whether the environment of the process holds the entry ("NAME=value");
// false when it cannot be read.
bool environmentHolds(qint64 pid, const QByteArray &entry);

// Whether the process runs with VENDREL_FAKE_CONTROL naming the control
// folder: a fake (or a child of one) of that folder's test.
bool namesFakeControl(qint64 pid, const QString &control);

class HeldProcess {
public:
    ~HeldProcess();
    HeldProcess(const HeldProcess &) = delete;
    HeldProcess &operator=(const HeldProcess &) = delete;

    // The live process of that id, when `isOurs` accepts what its
    // /proc/<pid>/stat tells once the hold is open (the check may read more
    // of /proc/<pid>); none otherwise.
    static std::unique_ptr<HeldProcess> verified(qint64 pid, const std::function<bool(const ProcessStat &)> &isOurs);
    // A child of this process, as one is right after its start.
    static std::unique_ptr<HeldProcess> child(qint64 pid);
    // The process of that id while it is still the one that started at
    // those clock ticks after boot.
    static std::unique_ptr<HeldProcess> startedAt(qint64 pid, qint64 startTicks);

    qint64 pid() const { return _pid; }
    // It has not ended (a zombie has ended).
    bool running() const;
    // Sends the signal to it; false when it has ended (nothing is signalled).
    bool signal(int number) const;
    // The size of the file its descriptor of that number stands for (read
    // through /proc/<pid>/fd, so also a file without a name any more); none
    // when it has ended or has no such descriptor.
    std::optional<qint64> descriptorFileSize(int number) const;

private:
    HeldProcess(qint64 pid, int fd) : _pid(pid), _fd(fd) {}

    qint64 _pid;
    int _fd;
};

// Sends the signal to the process of that id only while it is still the one
// that started at those clock ticks; false when nothing was signalled.
bool signalIfStartedAt(qint64 pid, qint64 startTicks, int number);

} // namespace vendrel::test
