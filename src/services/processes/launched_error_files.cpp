#include "services/processes/launched_error_files.h"

#include "core/storage/file_access.h"
#include "platform/launched_child_reaper.h"
#include "platform/process_inspector.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vendrel {

namespace {

// How often (in passes) a process whose end nobody tells is looked for:
// about once a minute at the monitors' 5 s.
constexpr quint64 kLookForEndEvery = 12;

// Reads exactly bytes.size() bytes from the offset; false when the file
// holds fewer there or cannot be read.
bool readAt(int fd, QByteArray &bytes, qint64 offset) {
    qint64 got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, static_cast<size_t>(bytes.size() - got), offset + got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        got += n;
    }
    return true;
}

// Writes the bytes from the start of the file; how many were written.
qint64 writeFromStart(int fd, const QByteArray &bytes) {
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written), written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += n;
    }
    return written;
}

} // namespace

LaunchedErrorFiles &LaunchedErrorFiles::instance() {
    // Lives until the program ends, as the processes it bounds may.
    static LaunchedErrorFiles *files = new LaunchedErrorFiles();
    return *files;
}

LaunchedErrorFiles::LaunchedErrorFiles() {
    LaunchedChildReaper &reaper = LaunchedChildReaper::instance();
    QObject::connect(&reaper, &LaunchedChildReaper::ended, &reaper, [this](qint64 pid) { _drop(pid); });
}

void LaunchedErrorFiles::keep(qint64 pid, int fd, bool endWatched) {
    if (fd < 0) {
        return;
    }
    if (pid < 1) {
        ::close(fd);
        return;
    }
    // A process with the id of an earlier launch: that one has ended.
    _drop(pid);
    std::shared_ptr<const ProcessHandle> process;
    if (!endWatched) {
        process = ProcessInspector::system()->open(pid);
        if (!process) {
            ::close(fd); // it has ended already
            return;
        }
    }
    _held.emplace(pid, Held{fd, std::move(process)});
}

bool LaunchedErrorFiles::holds(qint64 pid) const { return _held.count(pid) > 0; }

void LaunchedErrorFiles::_drop(qint64 pid) {
    const auto found = _held.find(pid);
    if (found != _held.end()) {
        ::close(found->second.fd);
        _held.erase(found);
    }
}

LaunchedErrorFiles::Share LaunchedErrorFiles::share() { return std::make_shared<const char>('\0'); }

void LaunchedErrorFiles::tick(const Share &share) {
    if (!share) {
        return;
    }
    // Another monitor makes the passes while it ticks: when it has made
    // none since this one's last tick (let go of, or stuck), this one takes
    // over.
    const Share passer = _passer.lock();
    if (passer && passer != share && _waiting.lock() != share) {
        _waiting = share;
        return;
    }
    _passer = share;
    _waiting.reset();
    _pass();
}

void LaunchedErrorFiles::_pass() {
    ++_passes;
    for (auto it = _held.begin(); it != _held.end();) {
        const auto [pid, held] = *it;
        ++it;
        if (held.process && _passes % kLookForEndEvery == 0 && !held.process->running()) {
            _drop(pid);
            continue;
        }
        // The one look at the file while it stays within its bound.
        struct stat info {};
        if (::fstat(held.fd, &info) == 0 && info.st_size > kLimit) {
            bound(held.fd, info.st_size);
        }
    }
}

void LaunchedErrorFiles::boundLeftovers(const QString &folder, const QString &prefix, const QString &suffix) {
    if (_leftoverFoldersDone.contains(folder)) {
        return;
    }
    _leftoverFoldersDone.insert(folder);
    const int folderFd = FileAccess::openOwnFolder(folder, false);
    if (folderFd < 0) {
        return; // none there, or a link in its place: not followed
    }
    const int listed = ::dup(folderFd);
    DIR *entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0) {
            ::close(listed);
        }
        ::close(folderFd);
        return;
    }
    QList<int> files;
    while (const dirent *entry = ::readdir(entries)) {
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(prefix) && name.endsWith(suffix) && name.size() >= prefix.size() + suffix.size()) {
            const int fd = openRegularIn(folderFd, name);
            if (fd >= 0) {
                files.append(fd);
            }
        }
    }
    ::closedir(entries);
    ::close(folderFd);
    // A process of an earlier run that still writes its file (this run
    // adopted it, or will) has it bounded from now on like one launched
    // now, until it ends.
    const QList<qint64> writers = ProcessInspector::system()->outputWriters(files);
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (writers[i] > 0 && !holds(writers[i])) {
            keep(writers[i], files[i], false);
        } else {
            ::close(files[i]);
        }
    }
}

int LaunchedErrorFiles::openRegularIn(int folder, const QString &name, qint64 maxBytes, qint64 keptBytes) {
    const int fd =
        ::openat(folder, QFile::encodeName(name).constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return -1;
    }
    bound(fd, info.st_size, maxBytes, keptBytes);
    return fd;
}

void LaunchedErrorFiles::boundFileIn(int folder, const QString &name, qint64 maxBytes, qint64 keptBytes) {
    const int fd = openRegularIn(folder, name, maxBytes, keptBytes);
    if (fd >= 0) {
        ::close(fd);
    }
}

bool LaunchedErrorFiles::bound(int fd, qint64 size, qint64 maxBytes, qint64 keptBytes) {
    if (size <= maxBytes) {
        return true;
    }
    // The last kept bytes, and the byte before them, which tells whether
    // the first of them begins a line.
    const qint64 kept = std::clamp<qint64>(keptBytes, 0, maxBytes);
    const qint64 from = std::max<qint64>(size - kept - 1, 0);
    QByteArray tail(size - from, Qt::Uninitialized);
    if (!readAt(fd, tail, from)) {
        return false;
    }
    // Whole lines only: the line the kept bytes begin inside is left out,
    // and so is a line that ends past them (the writer may be inside it).
    qsizetype first = 0;
    if (from > 0) {
        const qsizetype lineBreak = tail.indexOf('\n');
        first = lineBreak < 0 ? tail.size() : lineBreak + 1;
    }
    const qsizetype end = std::max<qsizetype>(first, tail.lastIndexOf('\n') + 1);
    const QByteArray lines = tail.mid(first, end - first);

    // The writer appends all the while. The kept lines are written over the
    // head of the file, far below where it writes, and then the file is cut
    // right after them. The system orders each of its writes wholly before
    // or wholly after the cut: what it wrote since the read lies past the
    // cut and goes with it (a line may be lost), and what it writes next
    // lands right after the kept lines, at the new end. Emptying the file
    // first and then writing the kept lines would let a line written in
    // between stand before them, or the rest of a line cut away stand
    // glued to their last one. A writer that puts one line out in several
    // writes may lose the head of the line it is in at the cut (its rest
    // then stands as a line of its own); no two lines are ever glued.
    qint64 length = writeFromStart(fd, lines);
    if (length < lines.size()) {
        // Only what was written, up to its last whole line.
        length = lines.left(length).lastIndexOf('\n') + 1;
    }
    while (::ftruncate(fd, length) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return length == lines.size();
}

} // namespace vendrel
