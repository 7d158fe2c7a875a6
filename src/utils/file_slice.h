#pragma once

#include <QByteArray>
#include <QString>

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

} // namespace vendrel
