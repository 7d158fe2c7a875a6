#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vendrel {

// Decodes UTF-8 strictly: none when any byte sequence is malformed. A
// leading byte-order mark is dropped.
std::optional<QString> decodeStrictUtf8(const QByteArray &bytes);

// Reads a whole file as strict UTF-8 text; none when it cannot be read or
// decoded.
std::optional<QString> readStrictUtf8File(const QString &path);

} // namespace vendrel
