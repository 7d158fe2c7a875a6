#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vendrel {

// Reads count bytes of a file from offset (fewer when the file ends first).
// Raises std::runtime_error naming the file when it cannot be opened, sought
// or read.
QByteArray readFileSlice(const QString &path, qint64 offset, qint64 count);
// The same into bytes, whose memory is reused when it is large enough (its
// earlier content is dropped; on a failure it is left empty or partial).
void readFileSliceInto(QByteArray &bytes, const QString &path, qint64 offset, qint64 count);

// The file's length in bytes; raises std::runtime_error when it cannot be
// read (a missing file included).
qint64 fileLength(const QString &path);

// What tells one state of a file from another: its length, its last
// modification (nanoseconds) and which file it is (a file replaced by
// another of the same name and length differs).
struct FileIdentity {
    qint64 size = -1;
    qint64 modifiedNs = 0;
    quint64 fileId = 0;
    quint64 device = 0;
    bool operator==(const FileIdentity &) const = default;
};
// The identity of a regular file; none when it is missing, not a regular
// file or cannot be looked at.
std::optional<FileIdentity> fileIdentity(const QString &path);

} // namespace vendrel
