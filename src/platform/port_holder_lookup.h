#pragma once

#include <QString>

#include <optional>

namespace vendrel {

// The process that listens on a TCP port, as the kernel's socket tables
// show it: the owner's user id always, the process id and program only
// where this user may look at the process.
struct PortHolder {
    std::optional<uint> uid;
    std::optional<qint64> pid;
    // The program's executable, else its command name; "" when unknown.
    QString program;
};

// Finds the listener of a TCP port on Linux through /proc/net/tcp and
// /proc/net/tcp6 (the socket's inode and owner) and the /proc/<pid>/fd
// links that name that inode. Elsewhere, or when nothing listens, none.
class PortHolderLookup {
public:
    PortHolderLookup() = delete;

    static std::optional<PortHolder> find(quint16 port);
    // The same over another /proc root (tests).
    static std::optional<PortHolder> find(quint16 port, const QString &procRoot);
    // This process's user id; none where there is no such thing.
    static std::optional<uint> currentUserId();
    // What the system shows of a process: its owner, and its program where
    // this user may look at it.
    static PortHolder describeProcess(qint64 pid);
    static PortHolder describeProcess(qint64 pid, const QString &procRoot);

    // One line of a /proc/net/tcp table: the inode and owner of a socket in
    // the LISTEN state on the port (bound to loopback or to every address);
    // none for any other line.
    struct Listener {
        quint64 inode = 0;
        uint uid = 0;
        bool loopback = false;
    };
    static std::optional<Listener> listenerIn(const QByteArray &line, quint16 port);
};

} // namespace vendrel
