#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>

namespace vendrel {

// Replaces a file without ever leaving it half written: the data goes to
// path + ".tmp", is flushed to disk, and the temporary file is renamed over
// the target. Raises std::runtime_error with the path and reason on failure;
// the old file is then untouched and the temporary file removed.
void writeFileAtomically(const QString &path, const QByteArray &data);
// The same with a temporary file of the caller's choosing (it must lie in
// the target's folder). When the rename fails the temporary file is left.
void writeFileAtomically(const QString &path, const QByteArray &data, const QString &temporaryPath);
// The same, the temporary file getting the given permissions before any
// byte is written, so the replacement never shows its content more widely
// than they allow.
void writeFileAtomically(const QString &path, const QByteArray &data, const QString &temporaryPath,
                         QFileDevice::Permissions permissions);

// The current time in microseconds since the epoch, in decimal digits: the
// stamp that names backup and temporary files of one operation.
QString microsecondStamp();

// Replaces target with a copy of source without ever leaving it half
// written: the bytes go to a temporary file beside target, are flushed to
// disk, get the given permissions, and the file is renamed over target. A
// program running from the old file keeps running. Raises
// std::runtime_error naming the file and the reason; target is then
// untouched and no temporary file remains.
void copyFileAtomically(const QString &source, const QString &target, QFileDevice::Permissions permissions);

// The largest state or settings file read. Vendrel's own files (projects,
// credentials' names, preferences, token usage of 400 days) are some KiB to
// a few hundred KiB; a larger file is refused before it is read, and what
// it holds is decoded on the event loop well within a frame.
inline constexpr qint64 kMaximumStateFileBytes = 1024 * 1024;

// Reads a whole file. When the file is missing but its ".tmp" sibling is
// there and isComplete accepts its content (a replacement was cut short
// before the rename), the sibling is moved into place first and read. None
// when there is nothing usable. A file larger than maximumBytes is refused
// as readFileIfExists does.
std::optional<QByteArray> readFileRecoveringTemporary(const QString &path,
                                                      const std::function<bool(const QByteArray &)> &isComplete,
                                                      qint64 maximumBytes = kMaximumStateFileBytes);

// The JSON object a state file holds, read the same way (a complete ".tmp"
// left without its target counts). None when there is no file or it holds
// anything but a JSON object; raises only when the file cannot be read.
std::optional<Json> readJsonObjectRecoveringTemporary(const QString &path);

// Reads a whole file, raising std::runtime_error with the reason when it
// exists but cannot be read or holds more than maximumBytes (then no more
// than maximumBytes + 1 of its bytes are read). None when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString &path, qint64 maximumBytes = kMaximumStateFileBytes);

} // namespace vendrel
