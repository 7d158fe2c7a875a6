#pragma once

#include "core/clock.h"
#include "platform/process_inspector.h"

#include <QString>

#include <chrono>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// The process that listens on a port, as far as this user may see it.
struct ListeningProcess {
    // None when the socket's process cannot be seen (another user's).
    std::optional<qint64> pid;
    // Its process name ("serena"), else its executable's file name; "" when
    // unknown.
    QString program;
};

// A running tunnel-client and the --profile value of its command line ("" when
// it names none).
struct TunnelClientProcess {
    qint64 pid = 0;
    QString profile;
};

// The only way to learn about processes this run did not start, and the only
// way to end a process tree. A Serena server is found by its listening port
// and its command line; a tunnel-client by its admin port, its executable
// and the --profile value of its command line. A tree is ended only after
// its root has passed the test that proves it is the process meant.
//
// Tests and finders never raise: any failure answers false or none, so an
// identity that cannot be verified refuses the termination. Only the three
// terminations raise.
//
// It keeps no state: every answer is read afresh from the machine. The
// looks over all processes (a port's listeners, the processes of a name)
// run off the event loop.
//
// A process is a project's Serena only when it runs as this user, is a
// Serena MCP server over Streamable HTTP, and names the project's folder as
// a whole path on its command line, or, naming no project at all, runs in
// that folder.
class ProcessDiscoveryService {
public:
    explicit ProcessDiscoveryService(std::shared_ptr<const ProcessInspector> inspector = ProcessInspector::system(),
                                     std::shared_ptr<Clock> clock = Clock::system());

    // The process-wide instance over the machine's processes.
    static std::shared_ptr<const ProcessDiscoveryService> shared();

    // The process exists and has not ended (a zombie has ended).
    QCoro::Task<bool> pidExists(qint64 pid) const;
    // The process is the project's Serena (above).
    QCoro::Task<bool> isSerenaPidForProject(qint64 pid, QString projectPath) const;
    // The first listener on the URL's port when it is the project's Serena.
    QCoro::Task<std::optional<qint64>> findSerenaPidForProject(QString serenaMcpUrl, QString projectPath) const;
    // The first listener on the address's port that this user can see.
    QCoro::Task<std::optional<qint64>> findListeningPidByAddress(QString address) const;
    // What listens on the address's port: the first listener this user can
    // see, else one whose process cannot be seen; none when nothing listens.
    QCoro::Task<std::optional<ListeningProcess>> findListenerByAddress(QString address) const;
    // The process's executable is tunnel-client.
    QCoro::Task<bool> isTunnelClientPid(qint64 pid) const;
    // A tunnel-client whose --profile value is that profile (ignoring case).
    QCoro::Task<bool> isTunnelClientPidForProfile(qint64 pid, QString profileName) const;
    // The first tunnel-client listening on the address's port.
    QCoro::Task<std::optional<qint64>> findTunnelPidByAddress(QString address) const;
    // The first listener on the health address's port that is that profile's
    // tunnel-client.
    QCoro::Task<std::optional<qint64>> findTunnelPidForProfile(QString healthAddress, QString profileName) const;
    // The first running tunnel-client of that profile, found by name.
    QCoro::Task<std::optional<qint64>> findTunnelPidByProfileName(QString profileName) const;
    // Every running tunnel-client, in one look over the processes: what a
    // pass over many profiles asks instead of one look for each name.
    QCoro::Task<QList<TunnelClientProcess>> listTunnelClients() const;
    // A tunnel-client of that profile that belongs to this setup, not to one
    // that runs the same profile name from another profile folder: it
    // listens on the health address's port; or, when no listener of that
    // port can be seen, it reads its profiles from the folder of the listed
    // profile file (or, without one, from the folder we would use).
    QCoro::Task<bool> isTunnelClientOfSetup(qint64 pid, QString profileName, QString healthAddress,
                                            QString profilePath) const;

    // Each termination asks the tree to end first (SIGTERM on Linux) and
    // ends what is left after 3 s on the clock forced.
    //
    // Ends the process and all its descendants without any identity test:
    // only for a pid that this program's own launch returned. Raises a
    // StateError when the process survives; returns normally when it had
    // already ended.
    QCoro::Task<void> terminateOwnedTree(qint64 pid) const;
    // Ends the tree of a process found by listing (one this program did not
    // start) only when it still passes isMeant once it is held, so an id
    // reused since the listing is never ended. True when it was ended; false,
    // with nothing signalled, when it is gone or fails the test (a test that
    // raises fails). Raises a StateError when it survives.
    QCoro::Task<bool> terminateListedTree(qint64 pid, std::function<bool(qint64)> isMeant) const;
    // terminateOwnedTree after isSerenaPidForProject; otherwise raises "PID
    // <pid> is not the Serena process for <folder>."
    QCoro::Task<void> terminateSerenaTreeForProject(qint64 pid, QString projectPath) const;
    // terminateOwnedTree after isTunnelClientPidForProfile; otherwise raises
    // "PID <pid> is not the tunnel-client process for profile <name>."
    QCoro::Task<void> terminateTreeForProfile(qint64 pid, QString profileName) const;

    // The port of an address ("http://" assumed when it has no scheme): the
    // written port, else 80 for http and 443 for https, else 0; none when the
    // address cannot be parsed.
    static std::optional<int> _portFromAddress(const QString &address);
    // The first --profile value of a command line, quoted or bare.
    static std::optional<QString> _profileFromCommandLine(const QString &commandLine);
    // Whether a command line is a Serena MCP server over Streamable HTTP for
    // the folder. The folder (compared ignoring case, "\" and "/" alike) must
    // appear as a whole path: after the start, a quote, a blank or "=", and
    // before the end, a quote, a blank or a separator. A blank folder
    // accepts any such server.
    static bool _isSerenaCommandLineForProject(const QString &commandLine, const QString &projectPath);
    // The first --profile-dir value of a command line, quoted or bare.
    static std::optional<QString> _profileDirectoryArgument(const QString &commandLine);

    // How long a tree asked to end may take before it is ended forced.
    static constexpr std::chrono::milliseconds gentleStopGrace{3000};

private:
    std::optional<QString> _commandLine(qint64 pid) const;
    bool _isProjectSerena(qint64 pid, const QString &projectPath) const;
    QCoro::Task<std::optional<ListeningProcess>> _listenerOf(int port) const;
    QCoro::Task<QList<PortListener>> _portListeners(int port) const;
    QCoro::Task<QList<qint64>> _findWindowsListeningPids(int port) const;
    QCoro::Task<std::optional<qint64>> _findWindows(int port, std::optional<QString> profileName) const;
    QCoro::Task<QList<qint64>> _processesNamedTunnelClient() const;
    bool _isTunnelClientExecutable(qint64 pid) const;
    bool _isTunnelClientForProfile(qint64 pid, const QString &profileName) const;
    bool _readsProfilesFrom(qint64 pid, const QString &profilePath) const;
    // A hold on the process, or none when it is gone or cannot be held.
    std::shared_ptr<ProcessHandle> _open(qint64 pid) const;
    // Ends the held process's tree and waits for it to vanish.
    QCoro::Task<void> _terminateHeld(std::shared_ptr<ProcessHandle> handle) const;

    std::shared_ptr<const ProcessInspector> _inspector;
    std::shared_ptr<Clock> _clock;
};

} // namespace vendrel
