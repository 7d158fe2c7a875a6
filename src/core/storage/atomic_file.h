#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>

namespace vendrel {

// Replaces a file without ever leaving it half written: the data goes to
// path + ".tmp", is flushed to disk, and the temporary file is renamed over
// the target. Raises std::runtime_error with the path and reason on failure;
// the old file is then untouched.
void writeFileAtomically(const QString &path, const QByteArray &data);

// Replaces target with a copy of source without ever leaving it half
// written: the bytes go to a temporary file beside target, are flushed to
// disk, get the given permissions, and the file is renamed over target. A
// program running from the old file keeps running. Raises
// std::runtime_error naming the file and the reason; target is then
// untouched and no temporary file remains.
void copyFileAtomically(const QString &source, const QString &target, QFileDevice::Permissions permissions);

// Reads a whole file. When the file is missing but its ".tmp" sibling is
// there and isComplete accepts its content (a replacement was cut short
// before the rename), the sibling is moved into place first and read. None
// when there is nothing usable.
std::optional<QByteArray> readFileRecoveringTemporary(const QString &path,
                                                      const std::function<bool(const QByteArray &)> &isComplete);

// Reads a whole file, raising std::runtime_error with the reason when it
// exists but cannot be read. None when it does not exist.
std::optional<QByteArray> readFileIfExists(const QString &path);

} // namespace vendrel
