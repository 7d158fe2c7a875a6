#pragma once

// The machine's process inspector narrowed to the processes of one test:
// those whose environment names its fakes' control folder. Tests run side
// by side, and a Serena server of another test must not count in this one.

#include "platform/process_inspector.h"

#include <QString>

#include <atomic>
#include <memory>

namespace vendrel::test {

class ScopedProcessInspector final : public ProcessInspector {
public:
    explicit ScopedProcessInspector(QString controlDirectory,
                                    std::shared_ptr<const ProcessInspector> machine = ProcessInspector::system());

    // Sees no process at all, not even this one: the machine cannot be asked.
    bool blind = false;
    // Signals nothing and reports that the tree could not be ended.
    bool refuseTermination = false;
    // The looks over every process by name asked of it so far (from any thread).
    mutable std::atomic<int> namedLooks{0};
    // The looks over every socket for a port's listeners asked so far.
    mutable std::atomic<int> socketLooks{0};

    bool exists(qint64 pid) const override;
    std::optional<QString> executablePath(qint64 pid) const override;
    std::optional<QString> commandLine(qint64 pid) const override;
    QList<qint64> listeningPids(int port) const override;
    QList<qint64> processIdsNamed(const QString &name) const override;
    QList<PortListener> portListeners(int port) const override;
    std::optional<uint> ownerId(qint64 pid) const override;
    std::optional<QString> processName(qint64 pid) const override;
    std::optional<QString> workingDirectory(qint64 pid) const override;
    std::unique_ptr<ProcessHandle> open(qint64 pid) const override;
    TreeTermination terminateTree(const ProcessHandle &root) const override;

    // Whether the process's environment names the control folder.
    bool belongsToTest(qint64 pid) const;

private:
    QString _control;
    std::shared_ptr<const ProcessInspector> _machine;
};

} // namespace vendrel::test
