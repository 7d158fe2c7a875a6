#pragma once

// What the process discovery needs of the operating system. The answers are
// read afresh at every call: what an implementation remembers between calls
// (a socket's holder) is checked again before it is given.

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace vendrel {

// A hold on one process that stays bound to it even when its id is reused
// later (a pidfd on Linux, a process handle on Windows).
class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;
    virtual qint64 pid() const = 0;
    // The held process has not ended (a zombie has ended).
    virtual bool running() const = 0;
};

// A TCP socket listening on a port, as the kernel's socket tables show it.
struct PortListener {
    // The user id owning the socket; none where the system does not tell.
    std::optional<uint> ownerId = std::nullopt;
    // The processes holding it that this user may look into; empty when
    // none can be seen (another user's).
    QList<qint64> pids = {};
};

// The outcome of ending a process tree.
struct TreeTermination {
    bool ended = false;   // the root was signalled or had already gone
    QString error = {};   // why it could not be ended, when it could not
    // The descendants that were signalled with it, still held, so a caller
    // can wait for the whole tree to vanish.
    QList<std::shared_ptr<ProcessHandle>> descendants = {};
};

class ProcessInspector {
public:
    virtual ~ProcessInspector() = default;

    // The process exists and has not ended.
    virtual bool exists(qint64 pid) const = 0;
    // The path of its executable, or none.
    virtual std::optional<QString> executablePath(qint64 pid) const = 0;
    // Its command line as one text, arguments holding blanks in double
    // quotes; none when it cannot be read or is empty.
    virtual std::optional<QString> commandLine(qint64 pid) const = 0;
    // The processes listening on a TCP port, each once, in the order of the
    // first socket table row that names them.
    virtual QList<qint64> listeningPids(int port) const = 0;
    // The live processes with that process name.
    virtual QList<qint64> processIdsNamed(const QString &name) const = 0;

    // The sockets listening on a TCP port, in the order of the socket table
    // rows; empty when nothing listens. A socket names at least the first
    // process found holding it. Without a table of its own, one socket held
    // by every listening process.
    virtual QList<PortListener> portListeners(int port) const {
        const QList<qint64> pids = listeningPids(port);
        if (pids.isEmpty()) {
            return {};
        }
        return {PortListener{.ownerId = std::nullopt, .pids = pids}};
    }
    // The user id the process runs as; none when unknown.
    virtual std::optional<uint> ownerId(qint64 pid) const {
        (void)pid;
        return std::nullopt;
    }
    // The process's name as the system lists it ("serena"); none when unknown.
    virtual std::optional<QString> processName(qint64 pid) const {
        (void)pid;
        return std::nullopt;
    }
    // Its working folder; none when it cannot be read (another user's).
    virtual std::optional<QString> workingDirectory(qint64 pid) const {
        (void)pid;
        return std::nullopt;
    }

    // The value of one variable of its environment, or none when it is
    // unset or the environment cannot be read (another user's process).
    virtual std::optional<QString> environmentValue(qint64 pid, const QString &name) const {
        (void)pid;
        (void)name;
        return std::nullopt;
    }

    // For each descriptor, the id of a live process whose standard output
    // or error is the file it is open on, or 0 when none is seen: one look
    // over the processes for all of them. Only processes this user may look
    // into are seen.
    virtual QList<qint64> outputWriters(const QList<int> &fds) const { return QList<qint64>(fds.size(), 0); }

    // A hold on the process, or none when there is no such process.
    virtual std::unique_ptr<ProcessHandle> open(qint64 pid) const = 0;
    // Asks the held process and all its descendants to end (SIGTERM), so
    // they can clean up; the descendants asked are held in the result.
    // None where the system has no such request: the caller then ends the
    // tree forced at once.
    virtual std::optional<TreeTermination> requestTreeTermination(const ProcessHandle &root) const {
        (void)root;
        return std::nullopt;
    }
    // Ends the held process and all its descendants, forced.
    virtual TreeTermination terminateTree(const ProcessHandle &root) const = 0;

    // The inspector of the machine this program runs on.
    static std::shared_ptr<const ProcessInspector> system();
};

} // namespace vendrel
