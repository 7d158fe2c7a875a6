#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vendrel {

// Decodes UTF-8 strictly: none when any byte sequence is malformed. A
// leading byte-order mark is dropped.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes);

// How many bytes at the end of the bytes begin a UTF-8 sequence that is
// not complete yet (0 to 3): a file being written may be read up to the
// middle of a character, whose rest is still to come.
qsizetype incompleteUtf8TailLength(const QByteArray &bytes);

// Reads a whole regular file of at most maximumBytes as strict UTF-8 text;
// none when it is anything else or cannot be read or decoded.
std::optional<QString> readStrictUtf8File(const QString &path, qint64 maximumBytes);

} // namespace vendrel
