#pragma once

#include "core/json.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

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
// The same for one of the application's own state files: readable and
// writable by the owner only (0600), whatever the umask and whatever mode
// an older copy had.
void writePrivateFileAtomically(const QString &path, const QByteArray &data);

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

// The largest state or settings file read. Vendrel's own files (credentials'
// names, preferences, token usage of 400 days) are some KiB to a few
// hundred KiB; a larger file is refused before it is read, and what it
// holds is decoded on the event loop well within a frame. The project list
// has a limit of its own (kMaximumProjectListBytes).
inline constexpr qint64 kMaximumStateFileBytes = 1024 * 1024;

// A state file refused before it was written, as its reader would refuse
// it; the text says what was not saved and why.
class StateFileTooLargeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raises StateFileTooLargeError "<what> is larger than <limit>, so it was
// not saved." when a state file of this size would be refused by its
// reader, which reads at most maximumBytes.
void refuseStateFileLargerThan(qint64 size, const QString &what, qint64 maximumBytes = kMaximumStateFileBytes);

// One of the application's own state files written as
// writePrivateFileAtomically does, but only when its reader takes it back:
// data larger than maximumBytes (the limit its reader reads with) is refused
// as refuseStateFileLargerThan does, and the file on disk stays as it is.
void writeStateFileAtomically(const QString &path, const QByteArray &data, const QString &what,
                              qint64 maximumBytes = kMaximumStateFileBytes);

// What the user is told when a state file could not be saved: a refusal of
// its size as it stands, any other failure (a full disk) after "<what>
// could not be saved: ".
QString unsavedStateText(const QString &what, const std::exception &error);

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

// Reads a whole regular file, raising std::runtime_error with the reason
// when it exists but cannot be read, is anything but a regular file (a pipe,
// a device, a folder: refused at once, never waited on) or holds more than
// maximumBytes (refused before it is read). None when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString &path, qint64 maximumBytes = kMaximumStateFileBytes);

} // namespace vendrel
