#pragma once

#include "platform/process_inspector.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

namespace vendrel {

// Reads processes from /proc, or from a fixture tree laid out like it.
// Signals go through pidfds where the kernel has them, so a verified process
// is the one that is signalled even if its id is reused meanwhile.
//
// A look for a socket's holder reads the descriptors of every process; the
// holders it finds are remembered, and a later look at the same socket asks
// the remembered process alone whether it still holds it (every answer is
// still read afresh). It may be used from several threads.
class LinuxProcessInspector final : public ProcessInspector {
public:
    explicit LinuxProcessInspector(QString procRoot = QStringLiteral("/proc"));

    bool exists(qint64 pid) const override;
    std::optional<QString> executablePath(qint64 pid) const override;
    std::optional<QString> commandLine(qint64 pid) const override;
    QList<qint64> listeningPids(int port) const override;
    QList<qint64> processIdsNamed(const QString &name) const override;
    QList<PortListener> portListeners(int port) const override;
    std::optional<uint> ownerId(qint64 pid) const override;
    std::optional<QString> processName(qint64 pid) const override;
    std::optional<QString> workingDirectory(qint64 pid) const override;
    std::optional<QString> environmentValue(qint64 pid, const QString &name) const override;
    QList<qint64> outputWriters(const QList<int> &fds) const override;
    std::unique_ptr<ProcessHandle> open(qint64 pid) const override;
    std::optional<TreeTermination> requestTreeTermination(const ProcessHandle &root) const override;
    TreeTermination terminateTree(const ProcessHandle &root) const override;

    // The live descendants of a process, parents before their children.
    QList<qint64> descendants(qint64 pid) const;

    // The state letter and parent of a /proc/<pid>/stat line; none when the
    // line cannot be read.
    struct StatFields {
        char state = '?';
        qint64 parent = 0;
    };
    static std::optional<StatFields> parseStat(const QByteArray &line);
    // The socket inodes of the rows of a /proc/net/tcp or tcp6 table that
    // listen on the port, in row order.
    static QList<quint64> parseListeningInodes(const QByteArray &table, int port);
    // One listening row of a /proc/net/tcp or tcp6 table.
    struct ListeningSocket {
        int port = 0;
        quint64 inode = 0;
        uint ownerId = 0;
    };
    // The rows of a table in the LISTEN state, every port, in row order.
    static QList<ListeningSocket> parseListeningSockets(const QByteArray &table);
    // The command line of a NUL-separated /proc/<pid>/cmdline.
    static std::optional<QString> parseCommandLine(const QByteArray &cmdline);

private:
    QString path(qint64 pid, const char *entry) const;
    QList<qint64> allPids() const;
    QHash<qint64, qint64> parentsOfLiveProcesses() const;
    // The inodes of the sockets the process has descriptors open on, in the
    // order of its descriptors; empty when it cannot be looked into.
    QList<quint64> socketInodes(qint64 pid) const;

    QString _root;
    // The holder last found of each listening socket: a hint, checked
    // before it is given.
    mutable QMutex _holdersLock;
    mutable QHash<quint64, qint64> _socketHolders;
};

} // namespace vendrel
