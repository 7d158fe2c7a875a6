#include "platform/instance_lock_file.h"

#include "core/errors.h"
#include "core/storage/file_access.h"

#include <QByteArrayList>
#include <QFile>
#include <QDebug>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vendrel {

namespace {

// The process that holds a lock on the file open at fd, as /proc/locks
// shows it ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"); none when
// it does not.
std::optional<qint64> lockHolderOf(int fd, const QString &locksTable) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::nullopt;
    }
    const QByteArray device = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(static_cast<qulonglong>(info.st_ino));
    QFile table(locksTable);
    if (!table.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray content = table.read(4 * 1024 * 1024);
    for (const QByteArray &line : content.split('\n')) {
        const QByteArrayList fields = line.simplified().split(' ');
        // A waiting lock ("1: -> FLOCK ...") is no holder.
        if (fields.size() < 6 || fields.at(1) != "FLOCK" || fields.at(5) != device) {
            continue;
        }
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (ok && pid > 0) {
            return pid;
        }
    }
    return std::nullopt;
}

// The lock file as it stands when it is a regular file, whatever names it
// has besides (a backup's hard link): the lock is held on that very file,
// so it is never replaced; -1 when it is missing or anything else.
int openExistingLockFile(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool InstanceLockFile::moveFolderOutOfTheWay(const QString &path, QString *error) {
    const QByteArray native = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return true;
    }
    if (::rmdir(native.constData()) == 0) {
        qWarning().noquote() << "Removed the empty folder" << path << "that stood where Vendrel keeps a file of its own.";
        return true;
    }
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString aside = path + QStringLiteral(".stray") + (attempt > 1 ? u'-' + QString::number(attempt) : QString());
        const QByteArray nativeAside = QFile::encodeName(aside);
        struct stat taken {};
        if (::lstat(nativeAside.constData(), &taken) == 0) {
            continue;
        }
        if (::rename(native.constData(), nativeAside.constData()) == 0) {
            qWarning().noquote() << "Moved the folder" << path << "to" << aside
                                 << "- it stood where Vendrel keeps a file of its own.";
            return true;
        }
        if (error) {
            *error = QStringLiteral("a folder stands in its place and cannot be moved aside (") +
                     systemErrorText(errno) + u')';
        }
        return false;
    }
    if (error) {
        *error = QStringLiteral("a folder stands in its place and cannot be moved aside");
    }
    return false;
}

QString InstanceLockFile::readNote(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    QByteArray content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        constexpr qsizetype limit = 4096;
        content.resize(limit + 1);
        qsizetype filled = 0;
        while (filled < content.size()) {
            const ssize_t got = ::read(fd, content.data() + filled, static_cast<size_t>(content.size() - filled));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            filled += got;
        }
        content.truncate(filled > limit ? 0 : filled);
    }
    ::close(fd);
    // Only a whole note counts: one written in part has no line end yet.
    if (!content.endsWith('\n') || content.count('\n') != 1) {
        return {};
    }
    content.chop(1);
    return QString::fromUtf8(content);
}

bool InstanceLockFile::writeNote(const QString &note) {
    if (note.contains(u'\n') || note.contains(u'\r')) {
        return false;
    }
    const QByteArray line = note.toUtf8() + '\n';
    if (::ftruncate(_fd, 0) != 0) {
        return false;
    }
    // Opened for appending: the one write lands at the start of the
    // emptied file.
    ssize_t written = -1;
    do {
        written = ::write(_fd, line.constData(), static_cast<size_t>(line.size()));
    } while (written < 0 && errno == EINTR);
    return written == line.size();
}

InstanceLockFile::Taken InstanceLockFile::take(const QString &path) {
    Taken taken;
    int fd = openExistingLockFile(path);
    if (fd < 0 && !moveFolderOutOfTheWay(path, &taken.error)) {
        return taken;
    }
    if (fd < 0) {
        // Made afresh, in place of a link or anything else at the path.
        QString error;
        fd = FileAccess::openOwnFileDescriptor(path, FileAccess::Write::append, &error);
        if (fd < 0) {
            taken.error = error;
            return taken;
        }
    }
    // A lock of the open file: it conflicts with every other open of the
    // file, in this process too, and ends when the process does.
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        taken.lock.reset(new InstanceLockFile(path, fd));
        return taken;
    }
    const int reason = errno;
    if (reason == EWOULDBLOCK) {
        taken.holderPid = lockHolderOf(fd, QStringLiteral("/proc/locks")).value_or(0);
    } else {
        taken.error = systemErrorText(reason);
    }
    ::close(fd);
    return taken;
}

InstanceLockFile::~InstanceLockFile() {
    if (_fd >= 0) {
        ::close(_fd);
    }
}

} // namespace vendrel
