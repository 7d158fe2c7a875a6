#pragma once

#include <QObject>

#include <map>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace vendrel {

// How a process ended: by itself with an exit code, or by a signal.
struct ProcessEnd {
    std::optional<int> exitCode;
    std::optional<int> signal;

    bool bySignal() const { return signal.has_value(); }
    bool operator==(const ProcessEnd &) const = default;
};

// Reaps the long-running processes this program launched as its own
// children, as soon as each ends, and remembers how each ended. A child is
// held by a pidfd from its launch on, so its end is read from the child
// itself and never from a later process that reuses its id. The watch runs
// on the event loop of the thread that first tracked a child; an end asked
// for before the loop has seen it is read at once.
class LaunchedChildReaper : public QObject {
    Q_OBJECT
public:
    static LaunchedChildReaper &instance();
    ~LaunchedChildReaper() override;

    // Takes over a child just forked by us (not reaped yet) and the pidfd
    // opened on it; the reaper closes the descriptor.
    void track(qint64 pid, int pidfd);
    // How the last child of ours with this id ended; none while it runs, or
    // when no child of ours had this id.
    std::optional<ProcessEnd> endOf(qint64 pid);

Q_SIGNALS:
    // A child of ours has ended and was reaped (from the event loop, or
    // from an endOf that found it ended).
    void ended(qint64 pid);

private:
    LaunchedChildReaper() = default;
    struct Watch {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
    };
    // Reaps the child when it has ended; true when it has.
    bool _reap(qint64 pid);
    void _remember(qint64 pid, const ProcessEnd &end);

    std::map<qint64, Watch> _watches;
    // The ends of the children reaped last (bounded), with the order in
    // which they were reaped.
    std::map<qint64, std::pair<quint64, ProcessEnd>> _ends;
    quint64 _nextOrder = 0;
};

} // namespace vendrel
