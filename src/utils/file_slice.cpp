/*
 * Reads byte ranges of files and tells their length and identity. Reading and measuring fail with
 * an exception that names the path, while a failed identity lookup gives an empty optional. The
 * reading function that returns an array rests on the one that fills the caller's.
 */
#include "utils/file_slice.h"

#include "core/storage/file_access.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace vendrel {

namespace {
[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + QStringLiteral(" ") + path + QStringLiteral(": ") + reason).toStdString());
}
} // namespace

QByteArray readFileSlice(const QString &path, qint64 offset, qint64 count) {
    QByteArray bytes;
    readFileSliceInto(bytes, path, offset, count);
    return bytes;
}

void readFileSliceInto(QByteArray &bytes, const QString &path, qint64 offset, qint64 count) {
    // Truncating keeps the allocated memory for reuse, which clear() would give up.
    bytes.truncate(0);
    // A log swapped for a pipe or a device is refused, never waited on.
    const FileAccess::Opened opened = FileAccess::openForReading(path);
    if (!opened) {
        fail(QStringLiteral("Cannot open"), path, opened.missing ? QStringLiteral("no such file") : opened.error);
    }
    QFile &file = *opened.file;
    if (offset > 0 && !file.seek(offset)) {
        fail(QStringLiteral("Cannot seek in"), path, file.errorString());
    }
    // Checked after opening and seeking, so a request for no bytes still fails on a file that
    // cannot be opened.
    if (count <= 0) {
        return;
    }
    bytes.resize(count);
    qint64 done = 0;
    // One read may deliver less than asked, so the loop goes on until count is reached or nothing
    // more comes. The truncate after it drops the unfilled rest.
    while (done < count) {
        const qint64 got = file.read(bytes.data() + done, count - done);
        if (got < 0) {
            fail(QStringLiteral("Cannot read"), path, file.errorString());
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    bytes.truncate(done);
}

qint64 fileLength(const QString &path) {
    QFileInfo info(path);
    // A directory fails here with the same message as a missing path.
    if (!info.exists() || !info.isFile()) {
        fail(QStringLiteral("Cannot measure"), path, QStringLiteral("no such file"));
    }
    return info.size();
}

std::optional<FileIdentity> fileIdentity(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat info {};
    // stat follows symbolic links, so the identity is that of the target.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{static_cast<qint64>(info.st_size),
                        static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                        static_cast<quint64>(info.st_ino), static_cast<quint64>(info.st_dev)};
#else
    const QFileInfo info(path);
    if (!info.isFile()) {
        return std::nullopt;
    }
    // File id and device stay 0 here, so only the length and a time in whole milliseconds tell two
    // states apart.
    return FileIdentity{info.size(), info.lastModified().toMSecsSinceEpoch() * 1000000, 0, 0};
#endif
}

} // namespace vendrel
