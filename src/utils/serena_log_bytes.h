#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <cstring>
#include <optional>
#include <string_view>

namespace vendrel {

// Serena's log read as bytes. The readers of a log walk its lines on the
// raw bytes, test the record prefix there and decode to text only the lines
// (or the parts of lines) that they show or count. Every helper here gives
// exactly what decoding the whole slice (decodeSerenaLogBytes) and then
// splitting it (splitSerenaLogLines) would give.

// Calls visit(line, offset, last) for every line of a slice of log bytes:
// a line ends at LF, at CR LF or at a lone CR; offset is where the line
// starts in the slice. The piece after the last line end comes last (empty
// when the slice ends with a line end), with last set.
template <typename Visit>
void forEachSerenaLogLine(QByteArrayView bytes, Visit &&visit) {
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    // Most logs hold no carriage return at all: then only line feeds are
    // looked for.
    const bool anyCarriageReturn = size > 0 && std::memchr(data, '\r', static_cast<std::size_t>(size));
    qsizetype pos = 0;
    while (true) {
        const void *lineFeed = pos < size ? std::memchr(data + pos, '\n', static_cast<std::size_t>(size - pos)) : nullptr;
        const qsizetype segmentEnd = lineFeed ? static_cast<const char *>(lineFeed) - data : size;
        bool pairedWithLineFeed = false;
        while (anyCarriageReturn && pos < segmentEnd) {
            const void *cr = std::memchr(data + pos, '\r', static_cast<std::size_t>(segmentEnd - pos));
            if (!cr) {
                break;
            }
            const qsizetype at = static_cast<const char *>(cr) - data;
            visit(QByteArrayView(data + pos, at - pos), pos, false);
            pos = at + 1;
            if (lineFeed && pos == segmentEnd) {
                pairedWithLineFeed = true;  // CR LF ends one line
                break;
            }
        }
        if (!lineFeed) {
            visit(QByteArrayView(data + pos, size - pos), pos, true);
            return;
        }
        if (!pairedWithLineFeed) {
            visit(QByteArrayView(data + pos, segmentEnd - pos), pos, false);
        }
        pos = segmentEnd + 1;
    }
}

// Where needle first occurs in bytes, or -1.
inline qsizetype findSerenaLogBytes(QByteArrayView bytes, std::string_view needle) {
    const std::string_view haystack(bytes.data(), static_cast<std::size_t>(bytes.size()));
    const std::size_t at = haystack.find(needle);
    return at == std::string_view::npos ? -1 : static_cast<qsizetype>(at);
}

// A slice of log bytes without the byte-order mark that the decoder of the
// whole slice drops at its start. Walk and decode what this gives.
QByteArrayView withoutSerenaLogSliceBom(QByteArrayView slice);

// The text of a piece of a slice (taken from withoutSerenaLogSliceBom): UTF-8
// with malformed sequences replaced, as the piece reads inside the whole
// decoded slice. sliceEnd: the piece ends the slice, where a character cut
// short is left out (the decoder of the whole slice holds it back).
QString decodeSerenaLogPiece(QByteArrayView bytes, bool sliceEnd = false);

// Whether a log line begins a record: a level word (DEBUG, INFO, WARNING,
// WARN, ERROR or CRITICAL), blanks, a date and a time of day with an
// optional fraction after "," or "." (the record prefix). When it does and
// msecs is given, *msecs becomes the instant of that local time in
// milliseconds since the epoch, or none when the time does not parse
// (exactly one blank must stand between date and time). Local time is
// resolved once per minute named, not per line; make one parser for one
// pass over a slice.
class SerenaLogStampParser {
public:
    bool parse(QByteArrayView line, std::optional<qint64> *msecs);
    // After a parse that found the prefix: where it ends in the line (after
    // the time and its fraction).
    qsizetype prefixEnd() const { return _prefixEnd; }

private:
    std::optional<qint64> minuteStart(int year, int month, int day, int hour, int minute);

    QHash<qint64, std::optional<qint64>> _minutes;
    qint64 _lastMinute = -1;
    std::optional<qint64> _lastMinuteStart;
    qsizetype _prefixEnd = 0;
};

// Whether a record line (one the stamp parser just took, ending its prefix
// at prefixEnd) may be an activation line: blanks, a field in square
// brackets and blanks follow the prefix, then Serena's activation source.
// Only such lines need the activation pattern.
bool mayBeSerenaActivation(QByteArrayView line, qsizetype prefixEnd);

} // namespace vendrel
