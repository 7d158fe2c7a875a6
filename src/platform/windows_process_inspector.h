#pragma once

// The pure parts of process discovery on Windows: the outside commands it
// runs (powershell.exe, netstat, taskkill) and how their output is read. The
// Windows build runs the commands; here the parsing is plain functions.

#include <QList>
#include <QString>
#include <QStringList>

namespace vendrel {

class WindowsProcessInspector {
public:
    // PROCESS_QUERY_LIMITED_INFORMATION, STILL_ACTIVE and the image-name buffer.
    static constexpr unsigned long kQueryLimitedInformation = 0x1000;
    static constexpr unsigned long kStillActive = 259;
    static constexpr int kImageNameCapacity = 32768;

    // powershell.exe arguments that print a process's command line.
    static QStringList _commandLineArguments(qint64 pid);
    // powershell.exe arguments that print the ids of tunnel-client processes.
    static QStringList _tunnelClientIdArguments();
    // netstat arguments that list TCP sockets with their owners.
    static QStringList _netstatArguments();
    // taskkill arguments that end a process tree, forced.
    static QStringList _taskkillArguments(qint64 pid);

    // The owners of the LISTENING rows of netstat output whose local address
    // ends with ":" and the port: each pid once, in the order of its first row.
    static QList<qint64> _parseListeningPids(const QString &netstatOutput, int port);
    // The decimal process ids of output lines; other lines are skipped.
    static QList<qint64> _parseProcessIds(const QString &output);
};

} // namespace vendrel
