/*
 * Passes questions about processes and ports to the machine's inspector, and narrows the search by
 * name to one test's processes. Lookups by pid or port are not narrowed. The public flags let a
 * test simulate a machine that gives no answers or refuses to end a process tree, and the counters
 * record the costly searches.
 */
#include "support/scoped_process_inspector.h"

#include "support/held_process.h"

namespace vendrel::test {

ScopedProcessInspector::ScopedProcessInspector(QString controlDirectory,
                                               std::shared_ptr<const ProcessInspector> machine)
    : _control(std::move(controlDirectory)), _machine(std::move(machine)) {}

// Does not go through _machine, so blind has no effect on it.
bool ScopedProcessInspector::belongsToTest(qint64 pid) const { return namesFakeControl(pid, _control); }

bool ScopedProcessInspector::exists(qint64 pid) const { return !blind && _machine->exists(pid); }

std::optional<QString> ScopedProcessInspector::executablePath(qint64 pid) const {
    return blind ? std::nullopt : _machine->executablePath(pid);
}

std::optional<QString> ScopedProcessInspector::commandLine(qint64 pid) const {
    return blind ? std::nullopt : _machine->commandLine(pid);
}

QList<qint64> ScopedProcessInspector::listeningPids(int port) const {
    // Both socket lookups share this counter, and it rises even when blind leaves the machine
    // unasked.
    ++socketLooks;
    return blind ? QList<qint64>{} : _machine->listeningPids(port);
}

QList<PortListener> ScopedProcessInspector::portListeners(int port) const {
    ++socketLooks;
    return blind ? QList<PortListener>{} : _machine->portListeners(port);
}

std::optional<uint> ScopedProcessInspector::ownerId(qint64 pid) const {
    return blind ? std::nullopt : _machine->ownerId(pid);
}

std::optional<QString> ScopedProcessInspector::processName(qint64 pid) const {
    return blind ? std::nullopt : _machine->processName(pid);
}

std::optional<QString> ScopedProcessInspector::workingDirectory(qint64 pid) const {
    return blind ? std::nullopt : _machine->workingDirectory(pid);
}

QList<qint64> ScopedProcessInspector::processIdsNamed(const QString &name) const {
    ++namedLooks;
    QList<qint64> mine;
    if (blind) {
        return mine;
    }
    // Other tests may run processes of the same name, so each match is kept only if it belongs to
    // this test.
    for (const qint64 pid : _machine->processIdsNamed(name)) {
        if (belongsToTest(pid)) {
            mine.append(pid);
        }
    }
    return mine;
}

// Neither blind nor the test's scope applies here: a known pid can still be opened.
std::unique_ptr<ProcessHandle> ScopedProcessInspector::open(qint64 pid) const { return _machine->open(pid); }

TreeTermination ScopedProcessInspector::terminateTree(const ProcessHandle &root) const {
    if (refuseTermination) {
        return TreeTermination{false, QStringLiteral("Access is denied.")};
    }
    return _machine->terminateTree(root);
}

} // namespace vendrel::test
