#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace vendrel {

// Watches one process for its end from the event loop: `ended` is emitted
// once, as soon as the process has exited (reaped or not). It holds the
// process by a pidfd, so a later process that reuses the id is never taken
// for it.
class ProcessEndWatcher : public QObject {
    Q_OBJECT
public:
    ~ProcessEndWatcher() override;

    // A watcher of the process, or none when it cannot be watched (no such
    // process, or a system without pidfds). A process that has already
    // ended is reported from the event loop, after this returns.
    static std::unique_ptr<ProcessEndWatcher> watch(qint64 pid);

    qint64 pid() const { return _pid; }

Q_SIGNALS:
    void ended(qint64 pid);

private:
    ProcessEndWatcher(qint64 pid, int fd);
    void _onReadable();

    qint64 _pid;
    int _fd;
    QSocketNotifier *_notifier = nullptr;
    bool _reported = false;
};

} // namespace vendrel
