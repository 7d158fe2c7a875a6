#include "platform/instance_lock_file.h"

#include "core/errors.h"
#include "core/storage/file_access.h"

#include <QByteArrayList>
#include <QFile>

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

InstanceLockFile::Taken InstanceLockFile::take(const QString &path) {
    Taken taken;
    int fd = openExistingLockFile(path);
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
