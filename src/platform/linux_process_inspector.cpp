/*
 * Answers questions about processes and listening ports from the text files and links under /proc,
 * and ends process trees with signals. Static parsers turn the raw text into fields, and the
 * queries combine them: ports lead to socket inodes, and inodes to the processes whose descriptors
 * link to them. Processes come and go between two reads, so a file that cannot be read mostly
 * means "no answer" and not an error. Signals go through handles that hold a pidfd where the
 * kernel gives one. The state kept between calls is the remembered holder of each listening
 * socket, guarded by _holdersLock.
 */
#include "platform/linux_process_inspector.h"

#include "core/errors.h"
#include "platform/command_line.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace vendrel {

namespace {

// A file that cannot be opened gives the same empty result as an empty one. The parsers below
// accept empty input and find nothing in it, so a process that has just gone needs no case of its
// own.
QByteArray readSmallFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

std::optional<QString> readLink(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(native.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
    // readlink() adds no terminator and cuts a long target without saying so. A result that fills
    // all 4096 bytes may have been cut, so 4095 is the longest target accepted.
    if (length <= 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    buffer.truncate(static_cast<int>(length));
    return QFile::decodeName(buffer);
}

// A zombie or dead process can still have its entry in /proc, so finding a stat line does not
// prove that the process runs.
bool isEnded(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether the process of a pidfd has ended: the pidfd turns readable once
// it has exited, reaped or not. None when the pidfd cannot be polled.
std::optional<bool> pidfdShowsEnd(int fd) {
    pollfd entry{fd, POLLIN, 0};
    int ready = -1;
    do {
        // A timeout of 0 makes this a look and not a wait; a signal arriving in between just
        // repeats it.
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return std::nullopt;
    }
    return ready > 0;
}

// A pidfd when the kernel offers them; otherwise the bare process id.
class LinuxProcessHandle final : public ProcessHandle {
public:
    // Takes over fd, which the destructor closes; -1 means there is no pidfd. Copying is off
    // because two handles would close the same descriptor.
    LinuxProcessHandle(qint64 pid, int fd) : _pid(pid), _fd(fd) {}
    ~LinuxProcessHandle() override {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    LinuxProcessHandle(const LinuxProcessHandle &) = delete;
    LinuxProcessHandle &operator=(const LinuxProcessHandle &) = delete;

    qint64 pid() const override { return _pid; }

    bool running() const override {
        if (_fd >= 0) {
            const std::optional<bool> ended = pidfdShowsEnd(_fd);
            // A pidfd that cannot be polled counts as not running.
            return ended && !*ended;
        }
        // Signal 0 delivers nothing and only tests for the process. It also succeeds for a zombie,
        // hence the look at the stat line.
        return ::kill(static_cast<pid_t>(_pid), 0) == 0 && !exitedByStat();
    }

    // 0, or the errno of the failed signal.
    int signal(int number) const {
        // A pidfd stays tied to the process it was opened for, so the signal cannot reach a later
        // process that was given the same id. The bare id is used only without one.
        const long result = _fd >= 0 ? ::syscall(SYS_pidfd_send_signal, _fd, number, nullptr, 0)
                                     : ::kill(static_cast<pid_t>(_pid), number);
        return result == 0 ? 0 : errno;
    }

private:
    bool exitedByStat() const {
        const auto fields = LinuxProcessInspector::parseStat(readSmallFile(QStringLiteral("/proc/%1/stat").arg(_pid)));
        // No readable stat line counts as ended too.
        return !fields || isEnded(fields->state);
    }

    qint64 _pid;
    int _fd;
};

QString terminationError(qint64 pid, int error) {
    return QStringLiteral("Could not end PID %1: %2.").arg(pid).arg(systemErrorText(error));
}

} // namespace

// One instance serves the whole program, so all users share its remembered socket holders. The
// static is built once even when threads meet here.
std::shared_ptr<const ProcessInspector> ProcessInspector::system() {
    static const std::shared_ptr<const ProcessInspector> instance = std::make_shared<LinuxProcessInspector>();
    return instance;
}

LinuxProcessInspector::LinuxProcessInspector(QString procRoot) : _root(std::move(procRoot)) {}

QString LinuxProcessInspector::path(qint64 pid, const char *entry) const {
    return _root + u'/' + QString::number(pid) + u'/' + QLatin1String(entry);
}

std::optional<LinuxProcessInspector::StatFields> LinuxProcessInspector::parseStat(const QByteArray &line) {
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses,
    // so the fields start after the last ")".
    const int close = line.lastIndexOf(')');
    if (close < 0) {
        return std::nullopt;
    }
    // For "42 (a) b) S 7 1" the last ")" is the one after b, which leaves "S 7 1": state S and
    // parent 7. Splitting from the front would take part of the name for the state.
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    if (fields.size() < 2 || fields.at(0).size() != 1) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 parent = fields.at(1).toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return StatFields{fields.at(0).at(0), parent};
}

// Keeps the order of the table, on which the order of listeningPids() rests.
QList<quint64> LinuxProcessInspector::parseListeningInodes(const QByteArray &table, int port) {
    QList<quint64> inodes;
    for (const ListeningSocket &socket : parseListeningSockets(table)) {
        if (socket.port == port) {
            inodes.append(socket.inode);
        }
    }
    return inodes;
}

QList<LinuxProcessInspector::ListeningSocket> LinuxProcessInspector::parseListeningSockets(const QByteArray &table) {
    QList<ListeningSocket> sockets;
    for (const QByteArray &raw : table.split('\n')) {
        const QList<QByteArray> fields = raw.simplified().split(' ');
        // sl, local_address, rem_address, st, tx:rx, tr:when, retrnsmt, uid, timeout, inode
        if (fields.size() < 10 || fields.at(3) != "0A") {
            continue;
        }
        const QByteArray &local = fields.at(1);
        const int colon = local.lastIndexOf(':');
        if (colon < 0) {
            continue;
        }
        bool portOk = false;
        bool uidOk = false;
        bool inodeOk = false;
        ListeningSocket socket;
        // The port is hexadecimal, the uid and inode decimal: "0100007F:1F90" is port 8080. Taking
        // the text after the last colon serves both the tcp and the tcp6 table.
        socket.port = local.mid(colon + 1).toInt(&portOk, 16);
        socket.ownerId = fields.at(7).toUInt(&uidOk);
        socket.inode = fields.at(9).toULongLong(&inodeOk);
        // A row with inode 0 has no socket that a descriptor link could name, so it could not lead
        // to a process.
        if (portOk && uidOk && inodeOk && socket.inode != 0) {
            sockets.append(socket);
        }
    }
    return sockets;
}

std::optional<QString> LinuxProcessInspector::parseCommandLine(const QByteArray &cmdline) {
    // Each argument ends with a NUL; an empty last argument leaves two.
    QByteArray body = cmdline;
    if (body.endsWith('\0')) {
        body.chop(1);
    }
    const QList<QByteArray> parts = body.split('\0');
    // Kernel threads and zombies have an empty command line, which splits into one empty part.
    // Empty arguments beside a filled one are kept.
    if (std::all_of(parts.cbegin(), parts.cend(), [](const QByteArray &part) { return part.isEmpty(); })) {
        return std::nullopt;
    }
    QStringList arguments;
    arguments.reserve(parts.size());
    for (const QByteArray &part : parts) {
        arguments.append(QFile::decodeName(part));
    }
    return joinCommandLine(arguments);
}

bool LinuxProcessInspector::exists(qint64 pid) const {
    if (pid <= 0) {
        return false;
    }
    // The kernel knows only real processes, so an inspector with another root has to go by the
    // files there.
    if (_root == QLatin1String("/proc")) {
        // A pidfd opens for a thread group leader only: no such process and
        // a thread id are both refused. A zombie needs no look at its stat
        // line either (the monitor asks this of every tracked process every
        // few seconds).
        const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
        if (fd >= 0) {
            const std::optional<bool> ended = pidfdShowsEnd(static_cast<int>(fd));
            ::close(static_cast<int>(fd));
            // Without an answer from the poll, the stat line decides. No look at Tgid is needed on
            // this path, as the pidfd was granted for this id.
            if (ended) {
                return !*ended;
            }
            const auto fields = parseStat(readSmallFile(path(pid, "stat")));
            return fields && !isEnded(fields->state);
        }
        if (errno == ESRCH || errno == EINVAL) {
            return false;
        }
        // No pidfds (an old kernel) or no descriptor free: read as below.
    }
    const auto fields = parseStat(readSmallFile(path(pid, "stat")));
    if (!fields || isEnded(fields->state)) {
        return false;
    }
    // /proc answers for thread ids too; only a thread group leader is a process.
    const QByteArray status = readSmallFile(path(pid, "status"));
    // The leading newline ties the match to the start of a line. Skipping its 6 characters leaves
    // the value: in "\nTgid:\t42\n" that is a tab and 42, and the id passes only when it is 42
    // itself.
    const int at = status.indexOf("\nTgid:");
    if (at >= 0) {
        const int end = status.indexOf('\n', at + 1);
        return status.mid(at + 6, end < 0 ? -1 : end - at - 6).trimmed().toLongLong() == pid;
    }
    // A status without a Tgid line, or none that can be read, leaves the stat line's answer
    // standing.
    return true;
}

std::optional<QString> LinuxProcessInspector::executablePath(qint64 pid) const {
    // Turns away zombies and thread ids before the link is read.
    if (!exists(pid)) {
        return std::nullopt;
    }
    auto target = readLink(path(pid, "exe"));
    if (!target) {
        return std::nullopt;
    }
    // The kernel adds this to the link's target once the running program's file has been removed,
    // as an update does. Taking it off gives back the path the file had.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target->endsWith(deleted)) {
        target->chop(deleted.size());
    }
    if (target->isEmpty()) {
        return std::nullopt;
    }
    return target;
}

std::optional<QString> LinuxProcessInspector::commandLine(qint64 pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    return parseCommandLine(readSmallFile(path(pid, "cmdline")));
}

// The ids come in ascending order, and callers rely on it: portListeners() walks them backwards to
// meet the newest first, and outputWriters() lets the lowest id win.
QList<qint64> LinuxProcessInspector::allPids() const {
    QList<qint64> pids;
    const QStringList entries = QDir(_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        // Entries such as "self" or "net" are no numbers and fall out here.
        const qint64 pid = entry.toLongLong(&ok);
        if (ok && pid > 0) {
            pids.append(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Finds every holder of the port's sockets by walking all processes at each call, without the
// memory that portListeners() uses. The result has no duplicates and follows the sockets, IPv4
// before IPv6, with the holders of one socket in ascending order.
QList<qint64> LinuxProcessInspector::listeningPids(int port) const {
    QList<quint64> inodes = parseListeningInodes(readSmallFile(_root + QStringLiteral("/net/tcp")), port);
    inodes += parseListeningInodes(readSmallFile(_root + QStringLiteral("/net/tcp6")), port);
    if (inodes.isEmpty()) {
        return {};
    }
    const QSet<quint64> wanted(inodes.cbegin(), inodes.cend());
    QHash<quint64, QList<qint64>> owners;
    for (qint64 pid : allPids()) {
        for (const quint64 inode : socketInodes(pid)) {
            // A process may hold one socket through several descriptors, and several processes may
            // share a socket inherited over a fork.
            if (wanted.contains(inode) && !owners[inode].contains(pid)) {
                owners[inode].append(pid);
            }
        }
    }
    QList<qint64> pids;
    for (quint64 inode : inodes) {
        for (qint64 pid : owners.value(inode)) {
            if (!pids.contains(pid)) {
                pids.append(pid);
            }
        }
    }
    return pids;
}

QList<quint64> LinuxProcessInspector::socketInodes(qint64 pid) const {
    QList<quint64> inodes;
    const QString fdFolder = path(pid, "fd");
    // QDir::System is needed because a link like "socket:[12345]" points at no path, and Qt leaves
    // such broken links out otherwise. A folder that may not be read gives an empty list.
    const QStringList fds = QDir(fdFolder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &fd : fds) {
        const auto target = readLink(fdFolder + u'/' + fd);
        if (target && target->startsWith(QStringLiteral("socket:[")) && target->endsWith(u']')) {
            // 8 characters stand before the number and one after it: "socket:[12345]" is 14 long,
            // so 14 - 9 = 5 digits are taken.
            inodes.append(target->mid(8, target->size() - 9).toULongLong());
        }
    }
    return inodes;
}

// Gives one entry for each listening socket on the port, with at most one holder in it; no pid
// means that the holder was not found or not looked for. Remembered holders are tried first,
// because walking the descriptors of all processes is the costly part.
QList<PortListener> LinuxProcessInspector::portListeners(int port) const {
    QList<ListeningSocket> sockets = parseListeningSockets(readSmallFile(_root + QStringLiteral("/net/tcp")));
    sockets += parseListeningSockets(readSmallFile(_root + QStringLiteral("/net/tcp6")));
    QList<PortListener> listeners;
    // Runs parallel to listeners: inodes[i] is the socket of listeners[i], and the positions kept
    // in missing count on that.
    QList<quint64> inodes;
    for (const ListeningSocket &socket : sockets) {
        if (socket.port == port && !inodes.contains(socket.inode)) {
            inodes.append(socket.inode);
            listeners.append(PortListener{.ownerId = socket.ownerId, .pids = {}});
        }
    }
    if (listeners.isEmpty()) {
        return listeners;
    }
    // The lock covers just the copying. The reads of /proc below run without it, so a slow look
    // does not hold up other threads.
    QList<std::optional<qint64>> remembered;
    {
        const QMutexLocker lock(&_holdersLock);
        for (quint64 inode : inodes) {
            const auto found = _socketHolders.constFind(inode);
            remembered.append(found == _socketHolders.constEnd() ? std::nullopt : std::optional<qint64>(*found));
        }
    }
    // The sockets whose holder must be looked for: another user's process
    // cannot be looked into, so its sockets are not looked for.
    const uint self = static_cast<uint>(::geteuid());
    QHash<quint64, qsizetype> missing;
    for (qsizetype i = 0; i < inodes.size(); ++i) {
        // A remembered pid is a hint: the process may have closed the socket, or ended and left
        // its id to another. It counts only if its descriptors still show the inode.
        if (remembered.at(i) && socketInodes(*remembered.at(i)).contains(inodes.at(i))) {
            listeners[i].pids.append(*remembered.at(i));
        } else if (self == 0 || listeners.at(i).ownerId == self) {
            missing.insert(inodes.at(i), i);
        }
    }
    // When memory answers for all sockets that may be looked for, no other process is visited.
    if (missing.isEmpty()) {
        return listeners;
    }
    // One look over the processes, the newest first (a listener just started
    // is found at once), records the holder of every listening socket it
    // passes, for the looks that follow.
    QSet<quint64> listening;
    for (const ListeningSocket &socket : sockets) {
        listening.insert(socket.inode);
    }
    QHash<quint64, qint64> found;
    const QList<qint64> pids = allPids();
    for (auto pid = pids.crbegin(); pid != pids.crend() && !missing.isEmpty(); ++pid) {
        for (const quint64 inode : socketInodes(*pid)) {
            // The first process met keeps the socket, so of several holders the one with the
            // highest id is given.
            if (!listening.contains(inode) || found.contains(inode)) {
                continue;
            }
            found.insert(inode, *pid);
            if (const auto wanted = missing.constFind(inode); wanted != missing.constEnd()) {
                listeners[*wanted].pids.append(*pid);
                // An empty missing ends the walk after this process, so found may lack holders of
                // other ports; a later call looks for those when asked.
                missing.erase(wanted);
            }
        }
    }
    const QMutexLocker lock(&_holdersLock);
    // Sockets that no longer listen are forgotten.
    for (auto it = _socketHolders.begin(); it != _socketHolders.end();) {
        it = listening.contains(it.key()) ? std::next(it) : _socketHolders.erase(it);
    }
    // Another call may have stored its own findings since the copy was made. Entries are therefore
    // merged into the map one by one, and the newer finding replaces the older.
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        _socketHolders.insert(it.key(), it.value());
    }
    return listeners;
}

std::optional<uint> LinuxProcessInspector::ownerId(qint64 pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    struct stat info {};
    // The answer is the owner of the process's folder under the root, so it needs no right to look
    // inside it.
    if (::stat(QFile::encodeName(_root + u'/' + QString::number(pid)).constData(), &info) != 0) {
        return std::nullopt;
    }
    return static_cast<uint>(info.st_uid);
}

std::optional<QString> LinuxProcessInspector::processName(qint64 pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    // For a program the kernel keeps at most 15 bytes of this name, so a longer one comes back
    // shortened.
    const QString name = QString::fromUtf8(readSmallFile(path(pid, "comm"))).trimmed();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<QString> LinuxProcessInspector::workingDirectory(qint64 pid) const {
    if (pid <= 0) {
        return std::nullopt;
    }
    return readLink(path(pid, "cwd"));
}

// Tells for each descriptor which other process has the same file as its standard output or error.
// The result has the size and order of fds, with 0 where none was found or the descriptor is not
// usable: {5, -1} can give {812, 0}.
QList<qint64> LinuxProcessInspector::outputWriters(const QList<int> &fds) const {
    QList<qint64> writers(fds.size(), 0);
    struct File {
        dev_t device;
        ino_t inode;
    };
    // Device and inode together identify a file, where paths could differ or be gone. An unusable
    // descriptor keeps an empty slot so that the positions still match.
    std::vector<std::optional<File>> files;
    qsizetype left = 0;
    for (int fd : fds) {
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0) {
            files.push_back(File{info.st_dev, info.st_ino});
            ++left;
        } else {
            files.push_back(std::nullopt);
        }
    }
    const qint64 self = ::getpid();
    const QList<qint64> pids = left > 0 ? allPids() : QList<qint64>();
    for (qint64 pid : pids) {
        // This program is not an answer, even when its own output goes to one of the files.
        if (pid == self) {
            continue;
        }
        // The descriptor links lead to the open file itself, also when it
        // has been removed or renamed since.
        for (const char *output : {"fd/1", "fd/2"}) {
            struct stat info {};
            if (::stat(QFile::encodeName(path(pid, output)).constData(), &info) != 0) {
                continue;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                // The first match stays, and left drops once for each slot filled. The same file
                // given twice fills both slots, so the count still reaches 0.
                if (writers[i] == 0 && files[i] && files[i]->device == info.st_dev && files[i]->inode == info.st_ino) {
                    writers[i] = pid;
                    --left;
                }
            }
        }
        if (left == 0) {
            break;
        }
    }
    return writers;
}

QList<qint64> LinuxProcessInspector::processIdsNamed(const QString &name) const {
    QList<qint64> pids;
    for (qint64 pid : allPids()) {
        const QString comm = QString::fromUtf8(readSmallFile(path(pid, "comm"))).trimmed();
        // The name is compared first because it rules out most processes with one read. exists()
        // then drops zombies, which still have a name.
        if (comm == name && exists(pid)) {
            pids.append(pid);
        }
    }
    return pids;
}

// The stat lines are read one after another, so the map is no exact moment in time: a process that
// starts or ends meanwhile may be missing, or its parent may be.
QHash<qint64, qint64> LinuxProcessInspector::parentsOfLiveProcesses() const {
    QHash<qint64, qint64> parents;
    for (qint64 pid : allPids()) {
        const auto fields = parseStat(readSmallFile(path(pid, "stat")));
        if (fields && !isEnded(fields->state)) {
            parents.insert(pid, fields->parent);
        }
    }
    return parents;
}

// Walks breadth first, so a parent comes before its children, which terminateTree() needs. The
// process itself is not in the result. If 10 has the children 12 and 11, and 11 has 13, the order
// is 11, 12, 13.
QList<qint64> LinuxProcessInspector::descendants(qint64 pid) const {
    const QHash<qint64, qint64> parents = parentsOfLiveProcesses();
    QHash<qint64, QList<qint64>> children;
    for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
        children[it.value()].append(it.key());
    }
    QList<qint64> found;
    QList<qint64> queue{pid};
    // The parent links come from separate reads and could form a loop when an id is reused; seen
    // makes the walk end even then.
    QSet<qint64> seen{pid};
    while (!queue.isEmpty()) {
        const qint64 parent = queue.takeFirst();
        QList<qint64> direct = children.value(parent);
        // The hash has no order of its own, so sorting keeps the result the same from call to
        // call.
        std::sort(direct.begin(), direct.end());
        for (qint64 child : direct) {
            if (!seen.contains(child)) {
                seen.insert(child);
                found.append(child);
                queue.append(child);
            }
        }
    }
    return found;
}

std::unique_ptr<ProcessHandle> LinuxProcessInspector::open(qint64 pid) const {
    if (!exists(pid)) {
        return nullptr;
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        // The process ended after exists() had seen it.
        if (errno == ESRCH) {
            return nullptr;
        }
        // Kernels before 5.3: fall back to signalling by id.
        return std::make_unique<LinuxProcessHandle>(pid, -1);
    }
    return std::make_unique<LinuxProcessHandle>(pid, static_cast<int>(fd));
}

std::optional<QString> LinuxProcessInspector::environmentValue(qint64 pid, const QString &name) const {
    if (pid <= 0 || name.isEmpty()) {
        return std::nullopt;
    }
    // The "=" keeps a search for PATH from matching PATHEXT. A variable set to nothing gives an
    // empty string, while one that is not there gives none.
    const QByteArray wanted = QFile::encodeName(name) + '=';
    // The kernel shows the environment the process was started with; what it sets for itself later
    // does not normally appear.
    for (const QByteArray &entry : readSmallFile(path(pid, "environ")).split('\0')) {
        if (entry.startsWith(wanted)) {
            return QFile::decodeName(entry.mid(wanted.size()));
        }
    }
    return std::nullopt;
}

namespace {

// The root as a handle of ours that still runs, or none when it has ended:
// a handle from elsewhere is opened again by its id (kept in `reopened`).
const LinuxProcessHandle *runningRoot(const LinuxProcessInspector &inspector, const ProcessHandle &root,
                                      std::unique_ptr<ProcessHandle> &reopened) {
    // signal() belongs to this class and not to the interface, so a handle of another kind cannot
    // be used directly.
    const auto *handle = dynamic_cast<const LinuxProcessHandle *>(&root);
    if (!handle) {
        reopened = inspector.open(root.pid());
        handle = dynamic_cast<const LinuxProcessHandle *>(reopened.get());
    }
    return handle && handle->running() ? handle : nullptr;
}

} // namespace

std::optional<TreeTermination> LinuxProcessInspector::requestTreeTermination(const ProcessHandle &root) const {
    std::unique_ptr<ProcessHandle> reopened;
    const LinuxProcessHandle *rootHandle = runningRoot(*this, root, reopened);
    if (!rootHandle) {
        // A root that has already ended counts as success, with no descendants to report.
        return TreeTermination{true, {}};
    }
    // The tree is held before the root is asked: once the root has gone its
    // children are re-parented and could no longer be told from strangers.
    TreeTermination asked{true, {}, {}};
    for (qint64 pid : descendants(root.pid())) {
        // Those that ended since the list was made give no handle and are left out.
        if (std::unique_ptr<ProcessHandle> handle = open(pid)) {
            asked.descendants.append(std::shared_ptr<ProcessHandle>(std::move(handle)));
        }
    }
    // A refused root stops the request before any descendant is signalled, so the tree is left as
    // it was. ESRCH means that the root has just ended, which is what was wanted.
    if (const int error = rootHandle->signal(SIGTERM); error != 0 && error != ESRCH) {
        return TreeTermination{false, terminationError(root.pid(), error)};
    }
    // Failures here are not reported. The handles go back with the result, so the caller can see
    // which members still run. The cast holds because open() makes no other kind of handle.
    for (const auto &member : asked.descendants) {
        static_cast<const LinuxProcessHandle &>(*member).signal(SIGTERM);
    }
    return asked;
}

TreeTermination LinuxProcessInspector::terminateTree(const ProcessHandle &root) const {
    std::unique_ptr<ProcessHandle> reopened;
    const LinuxProcessHandle *rootHandle = runningRoot(*this, root, reopened);
    if (!rootHandle) {
        return TreeTermination{true, {}};
    }
    // Freeze the root first, then each generation below it, so nothing can
    // fork away while the tree is collected.
    if (const int error = rootHandle->signal(SIGSTOP); error != 0) {
        return error == ESRCH ? TreeTermination{true, {}} : TreeTermination{false, terminationError(root.pid(), error)};
    }
    std::vector<std::shared_ptr<LinuxProcessHandle>> held;
    QSet<qint64> known{root.pid()};
    // A child may fork before its own stop arrives, so the tree is listed again until a round adds
    // nobody. A quiet tree takes two rounds, one to find its members and one to find no more; the
    // bound of 32 ends the search in a tree that keeps growing.
    for (int round = 0; round < 32; ++round) {
        bool grew = false;
        for (qint64 pid : descendants(root.pid())) {
            if (known.contains(pid)) {
                continue;
            }
            std::unique_ptr<ProcessHandle> handle = open(pid);
            auto *child = dynamic_cast<LinuxProcessHandle *>(handle.get());
            // Held now; make sure it is still below the tree.
            const auto fields = parseStat(readSmallFile(path(pid, "stat")));
            // The id may have passed to a stranger between the listing and open(), so the parent
            // is read again with the handle in hand. It has to be known already, which works
            // within one round because parents are listed first. A process turned away here has
            // its handle closed unsignalled.
            if (!child || !fields || !known.contains(fields->parent)) {
                continue;
            }
            child->signal(SIGSTOP);
            known.insert(pid);
            // Ownership moves from handle to held; without the release both would delete the same
            // object.
            handle.release();
            held.emplace_back(child);
            grew = true;
        }
        if (!grew) {
            break;
        }
    }
    // Nothing below the root is killed until the root is. If that fails, everything stopped above
    // is set going again, so that a failure does not leave a frozen tree behind.
    const int rootError = rootHandle->signal(SIGKILL);
    if (rootError != 0 && rootError != ESRCH) {
        rootHandle->signal(SIGCONT);
        for (const auto &handle : held) {
            handle->signal(SIGCONT);
        }
        return TreeTermination{false, terminationError(root.pid(), rootError)};
    }
    TreeTermination ended{true, {}, {}};
    for (const auto &handle : held) {
        // SIGKILL also ends a stopped process, so no SIGCONT is needed first. The handles go to
        // the caller, who can tell from them when each one has ended.
        handle->signal(SIGKILL);
        ended.descendants.append(handle);
    }
    return ended;
}

} // namespace vendrel
