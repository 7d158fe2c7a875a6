#include "core/storage/file_access.h"

#include "core/errors.h"
#include "core/http_get.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vendrel {

namespace {

QString kindReason(mode_t mode) {
    if (S_ISREG(mode)) {
        return {};
    }
    if (S_ISDIR(mode)) {
        return QStringLiteral("it is a folder, not a regular file");
    }
    if (S_ISFIFO(mode)) {
        return QStringLiteral("it is a named pipe, not a regular file");
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return QStringLiteral("it is a device, not a regular file");
    }
    if (S_ISSOCK(mode)) {
        return QStringLiteral("it is a socket, not a regular file");
    }
    if (S_ISLNK(mode)) {
        return QStringLiteral("it is a link, which is not followed here");
    }
    return QStringLiteral("it is not a regular file");
}

mode_t modeOf(QFileDevice::Permissions permissions) {
    mode_t mode = 0;
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR}, {QFileDevice::ExeOwner, S_IXUSR},
        {QFileDevice::ReadGroup, S_IRGRP},  {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH}, {QFileDevice::ExeOther, S_IXOTH},
    };
    for (const auto &[permission, bit] : bits) {
        if (permissions.testFlag(permission)) {
            mode |= bit;
        }
    }
    return mode;
}

// Back to blocking reads and writes once the descriptor is known to be a
// regular file's (for which the flag changes nothing, but a later reader
// of the descriptor expects it).
void clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
}

std::unique_ptr<QFile> adopt(int fd, const QString &path, QIODevice::OpenMode mode) {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return nullptr;
    }
    return file;
}

// Removes what stands at the name (in the folder, or at the path for
// AT_FDCWD) unless it is a folder; true when the name is free afterwards.
bool removeNonFolder(int folder, const QByteArray &native) {
    struct stat info {};
    if (::fstatat(folder, native.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (S_ISDIR(info.st_mode)) {
        return false;
    }
    return ::unlinkat(folder, native.constData(), 0) == 0 || errno == ENOENT;
}

} // namespace

FileAccess::Opened FileAccess::openForReading(const QString &path, Links links) {
    Opened opened;
    // A resource built into the program is read as it is.
    if (path.startsWith(QLatin1String(":/"))) {
        auto file = std::make_unique<QFile>(path);
        if (!file->open(QIODevice::ReadOnly)) {
            opened.missing = !file->exists();
            opened.error = opened.missing ? QString() : file->errorString();
            return opened;
        }
        opened.size = file->size();
        opened.file = std::move(file);
        return opened;
    }
    const QByteArray native = QFile::encodeName(path);
    // A look before the open: a device is not even opened (opening some has
    // effects of its own).
    struct stat info {};
    const int looked = links == Links::follow ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info);
    if (looked != 0) {
        opened.missing = errno == ENOENT || errno == ENOTDIR;
        opened.error = opened.missing ? QString() : systemErrorText(errno);
        return opened;
    }
    if (!S_ISREG(info.st_mode)) {
        opened.error = kindReason(info.st_mode);
        return opened;
    }
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (links == Links::refuse) {
        flags |= O_NOFOLLOW;
    }
    const int fd = ::open(native.constData(), flags);
    if (fd < 0) {
        opened.missing = errno == ENOENT;
        opened.error = opened.missing ? QString()
                       : errno == ELOOP ? kindReason(S_IFLNK)
                                        : systemErrorText(errno);
        return opened;
    }
    // What was opened, which may have been swapped since the look.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno;
        opened.error = S_ISREG(info.st_mode) ? systemErrorText(error) : kindReason(info.st_mode);
        ::close(fd);
        return opened;
    }
    clearNonBlocking(fd);
    opened.size = static_cast<qint64>(info.st_size);
    opened.file = adopt(fd, path, QIODevice::ReadOnly);
    if (!opened.file) {
        opened.error = QStringLiteral("the file cannot be opened");
    }
    return opened;
}

FileAccess::Read FileAccess::readWhole(const QString &path, qint64 maximumBytes, Links links) {
    Read read;
    Opened opened = openForReading(path, links);
    if (!opened) {
        read.missing = opened.missing;
        read.error = opened.error;
        return read;
    }
    const QString tooLarge = "the file is larger than " + byteSizeText(maximumBytes) + ".";
    if (opened.size > maximumBytes) {
        read.error = tooLarge;
        return read;
    }
    // A file that grows meanwhile is read only one byte past the bound.
    QByteArray bytes = opened.file->read(maximumBytes + 1);
    if (opened.file->error() != QFileDevice::NoError) {
        read.error = opened.file->errorString();
        return read;
    }
    if (bytes.size() > maximumBytes) {
        read.error = tooLarge;
        return read;
    }
    read.bytes = std::move(bytes);
    return read;
}

int FileAccess::openOwnFileDescriptor(const QString &path, Write mode, QString *error,
                                      std::optional<QFileDevice::Permissions> permissions) {
    return openOwnFileDescriptorAt(AT_FDCWD, path, mode, error, permissions);
}

int FileAccess::openOwnFileDescriptorAt(int folder, const QString &name, Write mode, QString *error,
                                        std::optional<QFileDevice::Permissions> permissions) {
    const QByteArray native = QFile::encodeName(name);
    const mode_t wanted = permissions ? modeOf(*permissions) : mode_t(0666);
    const auto failed = [error](const QString &reason) {
        if (error) {
            *error = reason;
        }
        return -1;
    };
    // The first open finds the file or creates it; when something else
    // stands there it is removed and the file made afresh (exclusively, so
    // nothing slipped in meanwhile is used either).
    for (int attempt = 0; attempt < 3; ++attempt) {
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        if (mode != Write::truncate) {
            flags |= O_APPEND;
        }
        if (attempt > 0) {
            flags |= O_EXCL;
        }
        const int fd = ::openat(folder, native.constData(), flags, wanted);
        if (fd < 0) {
            const int reason = errno;
            // A link (ELOOP), a named pipe nobody reads (ENXIO), or a new
            // entry in the way of the exclusive create (EEXIST).
            if ((reason == ELOOP || reason == ENXIO || reason == EEXIST) && removeNonFolder(folder, native)) {
                continue;
            }
            return failed(reason == EISDIR ? kindReason(S_IFDIR) : systemErrorText(reason));
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            const int reason = errno;
            ::close(fd);
            return failed(systemErrorText(reason));
        }
        if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
            // A pipe somebody reads, or a second name of another file.
            ::close(fd);
            if (removeNonFolder(folder, native)) {
                continue;
            }
            return failed(kindReason(info.st_mode));
        }
        if (permissions && (info.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) {
            const int reason = errno;
            ::close(fd);
            return failed(systemErrorText(reason));
        }
        if (mode != Write::append && info.st_size > 0 && ::ftruncate(fd, 0) != 0) {
            const int reason = errno;
            ::close(fd);
            return failed(systemErrorText(reason));
        }
        clearNonBlocking(fd);
        return fd;
    }
    return failed(QStringLiteral("something keeps taking its place"));
}

FileAccess::Opened FileAccess::openOwnFile(const QString &path, Write mode,
                                           std::optional<QFileDevice::Permissions> permissions) {
    Opened opened;
    const int fd = openOwnFileDescriptor(path, mode, &opened.error, permissions);
    if (fd < 0) {
        return opened;
    }
    opened.file = adopt(fd, path, mode == Write::truncate ? QIODevice::WriteOnly
                                                          : QIODevice::WriteOnly | QIODevice::Append);
    if (!opened.file) {
        opened.error = QStringLiteral("the file cannot be opened");
    }
    return opened;
}

int FileAccess::openOwnFolder(const QString &path, bool create, QString *error) {
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        const int reason = errno;
        if (reason == ENOENT && create && attempt == 0) {
            if (!makePrivateFolder(path, error)) {
                return -1;
            }
            continue;
        }
        if (error) {
            // A link, even to a folder, opens as no folder here.
            struct stat info {};
            if (reason != ENOTDIR || ::lstat(native.constData(), &info) != 0) {
                *error = systemErrorText(reason);
            } else if (S_ISLNK(info.st_mode)) {
                *error = kindReason(S_IFLNK);
            } else {
                *error = QStringLiteral("something that is not a folder is in the way");
            }
        }
        return -1;
    }
    return -1;
}

bool FileAccess::makePrivateFolder(const QString &path, QString *error) {
    const auto failed = [error, &path](const QString &reason) {
        if (error) {
            *error = "Cannot create the folder " + QDir::toNativeSeparators(path) + ": " + reason;
        }
        return false;
    };
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    // The missing folders from the outermost in, each made for the owner
    // only; a mode given to mkdir is cut by the umask, so it is set again.
    QStringList missing;
    for (QString at = absolute; !at.isEmpty() && !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        missing.prepend(at);
        if (at == QFileInfo(at).path()) {
            break;
        }
    }
    for (const QString &folder : missing) {
        const QByteArray native = QFile::encodeName(folder);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
            return failed(systemErrorText(errno));
        }
        ::chmod(native.constData(), 0700);
    }
    const QByteArray native = QFile::encodeName(absolute);
    struct stat info {};
    if (::stat(native.constData(), &info) != 0) {
        return failed(systemErrorText(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return failed(QStringLiteral("something that is not a folder is in the way"));
    }
    if ((info.st_mode & 0777) != 0700 && info.st_uid == ::geteuid() && ::chmod(native.constData(), 0700) != 0) {
        return failed(systemErrorText(errno));
    }
    return true;
}

} // namespace vendrel
