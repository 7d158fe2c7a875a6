/*
 * Finds which process holds a listening TCP port by joining two views of the proc tree. The socket
 * tables give the owner and inode of a matching listener; the descriptor links of the processes
 * are then searched for that inode, and the process found is described by its executable or short
 * name. Nothing is cached, so the processes may change between the steps, and a result can carry
 * an owner without a process.
 */
#include "platform/port_holder_lookup.h"

#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace vendrel {

namespace {

// Small enough that a table of many thousands of sockets is still read
// whole; the tables are virtual files the kernel writes on reading.
constexpr qint64 kTableLimit = 16 * 1024 * 1024;

// Reads in chunks until one comes back empty, because files under /proc report no useful size
// beforehand. Gives empty content when the file cannot be opened, and at most limit bytes
// otherwise.
QByteArray readSmall(const QString &path, qint64 limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QByteArray content;
    while (content.size() < limit) {
        const QByteArray chunk = file.read(std::min<qint64>(64 * 1024, limit - content.size()));
        if (chunk.isEmpty()) {
            break;
        }
        content += chunk;
    }
    return content;
}

// The target of a symbolic link as it is written; empty when it is none.
QByteArray linkTarget(const QString &path) {
#ifdef Q_OS_UNIX
    char buffer[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink neither terminates the text nor reports truncation, so a result that fills the
    // buffer is treated as unreadable.
    if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer) {
        return QByteArray(buffer, length);
    }
#else
    (void)path;
#endif
    return {};
}

} // namespace

std::optional<PortHolderLookup::Listener> PortHolderLookup::listenerIn(const QByteArray &line, quint16 port) {
    // "sl local_address rem_address st tx:rx tr:tm retrnsmt uid timeout inode ..."
    const QByteArrayList fields = line.simplified().split(' ');
    // The table's heading line is dropped here, as its first field does not end with a colon.
    if (fields.size() < 10 || !fields[0].endsWith(':')) {
        return std::nullopt;
    }
    const QByteArray &local = fields[1];
    const qsizetype colon = local.indexOf(':');
    if (colon < 0 || fields[3] != "0A") { // 0A: LISTEN
        return std::nullopt;
    }
    bool ok = false;
    // The port is written in hexadecimal: 0100007F:1F90 is port 8080.
    const uint localPort = local.mid(colon + 1).toUInt(&ok, 16);
    if (!ok || localPort != port) {
        return std::nullopt;
    }
    const QByteArray address = local.left(colon);
    Listener listener;
    listener.uid = fields[7].toUInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    listener.inode = fields[9].toULongLong(&ok);
    // Inode 0 names no socket, so no descriptor link could be matched to it.
    if (!ok || listener.inode == 0) {
        return std::nullopt;
    }
    // 127.0.0.1 and ::1, and ::ffff:127.0.0.1, as the kernel writes them
    // (32-bit words in host order on the machines this runs on).
    listener.loopback = address == "0100007F" || address == "00000000000000000000000001000000" ||
                        address == "0000000000000000FFFF00000100007F";
    const bool anyAddress = address == "00000000" || address == "00000000000000000000000000000000";
    // A listener bound to one particular other address is left out; only loopback and wildcard
    // ones count.
    if (!listener.loopback && !anyAddress) {
        return std::nullopt;
    }
    return listener;
}

std::optional<uint> PortHolderLookup::currentUserId() {
#ifdef Q_OS_UNIX
    return static_cast<uint>(::getuid());
#else
    return std::nullopt;
#endif
}

std::optional<PortHolder> PortHolderLookup::find(quint16 port) { return find(port, QStringLiteral("/proc")); }

std::optional<PortHolder> PortHolderLookup::find(quint16 port, const QString &procRoot) {
    std::optional<Listener> found;
    for (const char *table : {"net/tcp", "net/tcp6"}) {
        const QByteArray content = readSmall(procRoot + u'/' + QLatin1String(table), kTableLimit);
        for (const QByteArray &line : content.split('\n')) {
            const std::optional<Listener> listener = listenerIn(line, port);
            if (listener && (!found || (listener->loopback && !found->loopback))) {
                found = listener;
            }
        }
    }
    if (!found) {
        return std::nullopt;
    }
    PortHolder holder;
    // The owner comes from the table, so it is known even when no process can be matched below.
    holder.uid = found->uid;
    // Descriptor links to sockets read like socket:[12345], with the inode in brackets.
    const QByteArray socketLink = QStringLiteral("socket:[%1]").arg(found->inode).toLatin1();
    const QStringList pids = QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : pids) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid <= 0) {
            continue;
        }
        // Folders of other users' processes cannot be listed: passed over.
        const QString fdFolder = procRoot + u'/' + name + QStringLiteral("/fd");
        // QDir::System is needed because these links point at no existing path, and QDir lists
        // broken links only with it.
        const QStringList fds = QDir(fdFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &fd : fds) {
            if (linkTarget(fdFolder + u'/' + fd) == socketLink) {
                holder.pid = pid;
                break;
            }
        }
        if (holder.pid) {
            break;
        }
    }
    if (holder.pid) {
        // Only the program is taken over, so the owner stays the one the socket table gave.
        holder.program = describeProcess(*holder.pid, procRoot).program;
    }
    return holder;
}

PortHolder PortHolderLookup::describeProcess(qint64 pid) { return describeProcess(pid, QStringLiteral("/proc")); }

PortHolder PortHolderLookup::describeProcess(qint64 pid, const QString &procRoot) {
    PortHolder holder;
    holder.pid = pid;
    const QString base = procRoot + u'/' + QString::number(pid);
    const QFileInfo folder(base);
    if (folder.exists()) {
        holder.uid = folder.ownerId();
    }
    holder.program = QFile::decodeName(linkTarget(base + QStringLiteral("/exe")));
    // The exe link is often unreadable for other users' processes, whereas comm is usually
    // readable but holds just a short name. The trim removes its line end.
    if (holder.program.isEmpty()) {
        holder.program = QString::fromUtf8(readSmall(base + QStringLiteral("/comm"), 256)).trimmed();
    }
    return holder;
}

} // namespace vendrel
