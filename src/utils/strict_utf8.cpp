/*
 * Turns bytes into text only when the decoder reports no error, and measures a character cut off
 * at the end of a buffer.
 */
#include "utils/strict_utf8.h"

#include "core/storage/file_access.h"

#include <QStringDecoder>

namespace vendrel {

std::optional<QString> decodeStrictUtf8(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // Malformed input does not stop decode(); it shows only in the decoder's state, so this test
    // has to follow it.
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

qsizetype incompleteUtf8TailLength(const QByteArray &bytes) {
    const qsizetype size = bytes.size();
    // Step back over continuation bytes (10xxxxxx) to the lead byte.
    qsizetype lead = size - 1;
    while (lead >= 0 && size - lead <= 3 && (static_cast<uchar>(bytes.at(lead)) & 0xC0) == 0x80) {
        --lead;
    }
    // No lead byte within the last three bytes, or empty input: nothing here can be an unfinished
    // sequence.
    if (lead < 0 || size - lead > 3) {
        return 0;
    }
    const uchar byte = static_cast<uchar>(bytes.at(lead));
    // The lead byte's high bits give the full length; others count as 1 and so are never
    // incomplete. For a tail E2 82, needed is 3 and present 2, so 2 is returned.
    const qsizetype needed = (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
    const qsizetype present = size - lead;
    return present < needed ? present : 0;
}

std::optional<QString> readStrictUtf8File(const QString &path, qint64 maximumBytes) {
    const FileAccess::Read read = FileAccess::readWhole(path, maximumBytes);
    if (!read.bytes) {
        return std::nullopt;
    }
    return decodeStrictUtf8(*read.bytes);
}

} // namespace vendrel
