/*
 * Replaces files whole, so that a reader of the target path finds either the former content or the
 * new one, and reads such files back. Writers fill a temporary file, sync it, rename it over the
 * target and then sync the folder; the public write functions differ in the temporary's name, its
 * permissions and what becomes of it when the rename fails. State files are checked for size
 * before that path starts. The recovering readers rely on the ".tmp" name to pick up a write that
 * stopped short of its rename.
 */
#include "core/storage/atomic_file.h"

#include "core/errors.h"
#include "core/http_get.h"
#include "core/storage/file_access.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vendrel {

namespace {

// Joins its parts into one message, such as "Cannot write /a/b.tmp: Permission denied". It never
// returns, so callers go on after it without a return of their own.
[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

// The rename changes the folder's entry, which needs a sync of its own to survive a power cut.
// Errors are ignored here: the new content is already in place under its name, so there is nothing
// left to undo.
void syncDirectoryOf(const QString &path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void writeFileAtomicallyWith(const QString &path, const QByteArray &data, const QString &temporary,
                             std::optional<QFileDevice::Permissions> permissions, bool keepTemporaryOnFailedRename);

} // namespace

// The temporary's name is fixed, and it is the one readFileRecoveringTemporary looks for. Two
// writes to the same path must not overlap, as both would use the same temporary file.
void writeFileAtomically(const QString &path, const QByteArray &data) {
    writeFileAtomicallyWith(path, data, path + ".tmp", std::nullopt, false);
}

// The temporary must lie on the same file system as the path, since a rename cannot cross from one
// to another. When only the rename fails, the finished temporary is left for the caller who named
// it.
void writeFileAtomically(const QString &path, const QByteArray &data, const QString &temporary) {
    writeFileAtomicallyWith(path, data, temporary, std::nullopt, true);
}

// The permissions are given to the temporary file and reach the target with the rename, replacing
// those the former file had.
void writeFileAtomically(const QString &path, const QByteArray &data, const QString &temporary,
                         QFileDevice::Permissions permissions) {
    writeFileAtomicallyWith(path, data, temporary, permissions, true);
}

void writePrivateFileAtomically(const QString &path, const QByteArray &data) {
    writeFileAtomicallyWith(path, data, path + ".tmp", FileAccess::ownerOnly, false);
}

// The limit itself is allowed: with a maximum of 100 bytes, 100 pass and 101 are refused.
void refuseStateFileLargerThan(qint64 size, const QString &what, qint64 maximumBytes) {
    if (size > maximumBytes) {
        // Written, it would be refused by its own reader from then on.
        throw StateFileTooLargeError(
            (what + " is larger than " + byteSizeText(maximumBytes) + ", so it was not saved.").toStdString());
    }
}

// The size is checked before a file is opened, so refused data leaves the former state file as it
// was and no temporary behind.
void writeStateFileAtomically(const QString &path, const QByteArray &data, const QString &what,
                              qint64 maximumBytes) {
    refuseStateFileLargerThan(data.size(), what, maximumBytes);
    writePrivateFileAtomically(path, data);
}

// The too-large message already names the state and says it was not saved, so it is passed on as
// it is; other errors get that introduction here.
QString unsavedStateText(const QString &what, const std::exception &error) {
    if (dynamic_cast<const StateFileTooLargeError *>(&error) != nullptr) {
        return errorText(error);
    }
    return what + " could not be saved: " + errorText(error);
}

namespace {

void writeFileAtomicallyWith(const QString &path, const QByteArray &data, const QString &temporary,
                             std::optional<QFileDevice::Permissions> permissions, bool keepTemporaryOnFailedRename) {
    // The temporary file is ours: a link or pipe planted in its place is
    // replaced, never written through, and it has its permissions before
    // any byte is written.
    FileAccess::Opened opened = FileAccess::openOwnFile(temporary, FileAccess::Write::truncate, permissions);
    if (!opened) {
        fail(QStringLiteral("Cannot write"), temporary, opened.error);
    }
    QFile &file = *opened.file;
    // QFile buffers what it is given, so a full disk may show only at the flush; both results
    // count. The reason is taken before close(), which clears the error text.
    if (file.write(data) != data.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot write"), temporary, reason);
    }
    // The bytes must be on disk before the rename. Otherwise a power cut could leave the target's
    // name on an empty or partial file, with the former content gone. errno is read first because
    // close and remove may change it.
    if (::fsync(file.handle()) != 0) {
        const QString reason = systemErrorText(errno);
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot flush"), temporary, reason);
    }
    file.close();
    // std::rename replaces an existing target in one step, where QFile::rename would refuse to.
    // Until it succeeds, the former file at the path is untouched.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        const QString reason = systemErrorText(errno);
        if (!keepTemporaryOnFailedRename) {
            QFile::remove(temporary);
        }
        fail(QStringLiteral("Cannot replace"), path, reason);
    }
    syncDirectoryOf(path);
}

} // namespace

// Microseconds since the epoch in decimal: 1.5 seconds after it gives "1500000". It follows the
// wall clock, so a clock set back can make a later stamp smaller or repeat one.
QString microsecondStamp() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QString::number(micros);
}

void copyFileAtomically(const QString &source, const QString &target, QFileDevice::Permissions permissions) {
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Cannot read"), source, input.errorString());
    }
    const QFileInfo targetInfo(target);
    // Made in the target's own folder so that the rename stays on one file system. For "/opt/tool"
    // the template is "/opt/.tool.new-XXXXXX", whose last six characters are replaced to make a
    // name not yet in use.
    QTemporaryFile temporary(targetInfo.absolutePath() + "/." + targetInfo.fileName() + ".new-XXXXXX");
    if (!temporary.open()) {
        fail(QStringLiteral("Cannot write"), temporary.fileTemplate(), temporary.errorString());
    }
    // Copies in pieces of 256 KiB to keep memory use small: a 600 KiB file goes as 256, 256 and
    // 88. An empty piece is a failure only when the input reports an error.
    while (!input.atEnd()) {
        const QByteArray chunk = input.read(256 * 1024);
        if (chunk.isEmpty() && input.error() != QFileDevice::NoError) {
            fail(QStringLiteral("Cannot read"), source, input.errorString());
        }
        if (temporary.write(chunk) != chunk.size()) {
            fail(QStringLiteral("Cannot write"), temporary.fileName(), temporary.errorString());
        }
    }
    if (!temporary.flush()) {
        fail(QStringLiteral("Cannot write"), temporary.fileName(), temporary.errorString());
    }
    if (::fsync(temporary.handle()) != 0) {
        fail(QStringLiteral("Cannot flush"), temporary.fileName(), systemErrorText(errno));
    }
    // Set before the rename, so the target never shows up with the temporary file's own
    // permissions.
    if (!temporary.setPermissions(permissions)) {
        fail(QStringLiteral("Cannot set the permissions of"), temporary.fileName(), temporary.errorString());
    }
    temporary.close();
    // The rename swaps the directory entry at once; the temporary file is
    // removed by its destructor on every failure before this point.
    if (std::rename(QFile::encodeName(temporary.fileName()).constData(), QFile::encodeName(target).constData()) !=
        0) {
        fail(QStringLiteral("Cannot replace"), target, systemErrorText(errno));
    }
    // The file now lives under the target's name, so the destructor must no longer remove anything
    // under the temporary one.
    temporary.setAutoRemove(false);
    syncDirectoryOf(target);
}

// Nothing is returned only for a missing file; one that exists but cannot be read raises an error,
// so callers do not mistake it for a first start.
std::optional<QByteArray> readFileIfExists(const QString &path, qint64 maximumBytes) {
    // A pipe, a device or a folder is refused at once: the read never waits
    // for a pipe's writer, nor takes in a device's endless bytes.
    FileAccess::Read read = FileAccess::readWhole(path, maximumBytes);
    if (read.missing) {
        return std::nullopt;
    }
    if (!read.bytes) {
        fail(QStringLiteral("Cannot read"), path, read.error);
    }
    return std::move(read.bytes);
}

// The leftover counts only when the path itself is absent. If both exist, the path wins, since the
// temporary may be from a write cut off halfway. isComplete judges the leftover alone; content
// found at the path is returned unchecked.
std::optional<QByteArray> readFileRecoveringTemporary(const QString &path,
                                                      const std::function<bool(const QByteArray &)> &isComplete,
                                                      qint64 maximumBytes) {
    const QString temporary = path + ".tmp";
    if (!QFileInfo::exists(path) && QFileInfo(temporary).isFile()) {
        std::optional<QByteArray> left = readFileIfExists(temporary, maximumBytes);
        // An incomplete leftover is reported like a missing file and stays where it is.
        if (!left || !isComplete(*left)) {
            return std::nullopt;
        }
        // Best effort: if it cannot be moved into place, its content still counts.
        std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData());
        return left;
    }
    return readFileIfExists(path, maximumBytes);
}

// A leftover cut off at {"a":1 does not parse and is turned down. The text is parsed again below
// because content read from the path itself has not been through isObject. A missing file and one
// that holds something else, such as [1], both give nothing, while a failed read still raises.
std::optional<Json> readJsonObjectRecoveringTemporary(const QString &path) {
    const auto isObject = [](const QByteArray &bytes) {
        const std::optional<Json> value = tryParseJson(bytes);
        return value && value->is_object();
    };
    const std::optional<QByteArray> bytes = readFileRecoveringTemporary(path, isObject);
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<Json> document = tryParseJson(*bytes);
    if (!document || !document->is_object()) {
        return std::nullopt;
    }
    return document;
}

} // namespace vendrel
