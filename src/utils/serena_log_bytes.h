#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <cstring>
#include <functional>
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

// Where a text of the log's format (serena_log_format.h) first occurs in
// bytes, or -1. Its searcher is built once: a plain search would stop at
// every blank of a line.
template <const std::string_view &Marker>
qsizetype findSerenaLogMarker(QByteArrayView bytes) {
    static const std::boyer_moore_horspool_searcher searcher(Marker.begin(), Marker.end());
    const char *begin = bytes.data();
    const char *end = begin + bytes.size();
    const auto found = searcher(begin, end);
    return found.first == end ? -1 : found.first - begin;
}

// Whether a line is a tool line: a tool application or a tool result.
bool isSerenaToolLine(QByteArrayView line);

// Whether a line of a slice is blank: nothing but white space once decoded
// (Unicode blanks included). sliceEnd as for decodeSerenaLogPiece.
bool isBlankSerenaLogLine(QByteArrayView line, bool sliceEnd = false);

// Appends a tool record line with its escaped line breaks, carriage returns
// and tabs restored, as the record reader restores the decoded line: a run
// of n backslashes before n, r or t gives n div 2 backslashes and, when n
// is odd, the control character in place of the letter. The escapes are
// ASCII, so the text between them is decoded as it stands (as
// appendDecodedSerenaLogPiece: not a slice's unfinished end).
void appendRestoredSerenaLogLine(QString &out, QByteArrayView line);

// A slice of log bytes without the byte-order mark that the decoder of the
// whole slice drops at its start. Walk and decode what this gives.
QByteArrayView withoutSerenaLogSliceBom(QByteArrayView slice);

// The text of a piece of a slice (taken from withoutSerenaLogSliceBom): UTF-8
// with malformed sequences replaced, as the piece reads inside the whole
// decoded slice. sliceEnd: the piece ends the slice, where a character cut
// short is left out (the decoder of the whole slice holds it back).
QString decodeSerenaLogPiece(QByteArrayView bytes, bool sliceEnd = false);

// Appends the text of a piece (as decodeSerenaLogPiece, not at the slice's
// end) to out.
void appendDecodedSerenaLogPiece(QString &out, QByteArrayView bytes);

// The longest log line the readers take: the bytes of a longer line past
// its first kSerenaLogLineMaxBytes are left out as they arrive, so a line
// that is never finished costs a reader this much at most, however long it
// grows, and each byte of it is looked at once.
inline constexpr qsizetype kSerenaLogLineMaxBytes = 1048576;

// What a read of the complete lines of a log left.
struct SerenaLogLinesRead {
    qint64 bytesRead = 0;   // from the start offset
    bool complete = false;  // a line feed was read: complete lines were handed on
    bool begun = false;     // some of them were more than the cut line
    QByteArray pending;     // the bytes after the last line feed (kSerenaLogLineMaxBytes at most)
};

// Reads a log from start to length behind the pending bytes of an earlier
// read, in chunks of a size that stays in the processor's cache and keeps
// memory bounded (by the chunk and the longest line) however much was
// appended. Hands every run of complete lines, up to and including a line
// feed, to onLines(lines, first); the first run begins the slice that the
// whole read would decode (dropCutLine: without its first line, cut at the
// start offset; and without a leading byte-order mark). Raises
// std::runtime_error naming the file when it cannot be opened or read.
// A read in several steps goes on from the one before with its pending
// bytes, dropCutLine while no step was complete, and beginsSlice while no
// step had begun (false: no mark is taken off). A line longer than
// kSerenaLogLineMaxBytes is handed on as its first kSerenaLogLineMaxBytes
// bytes and its line feed.
SerenaLogLinesRead readSerenaLogLines(const QString &path, qint64 start, qint64 length, const QByteArray &pending,
                                      bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines,
                                      bool beginsSlice = true);

// The same over bytes already read (at most kSerenaLogLineMaxBytes of
// them): the file from the start offset on.
SerenaLogLinesRead walkSerenaLogLines(const QByteArray &bytes, const QByteArray &pending, bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines);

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
    // The same in two steps, for a reader that needs the time of only some
    // records: whether the line begins a record, then (after a true) the
    // instant of its time as parse gives it.
    bool parsePrefix(QByteArrayView line);
    std::optional<qint64> time();
    // After a parse that found the prefix: where it ends in the line (after
    // the time and its fraction).
    qsizetype prefixEnd() const { return _prefixEnd; }

private:
    struct Stamp {
        int year = 0;
        int month = 0;
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int millis = 0;
        bool oneBlank = false;
    };

    std::optional<qint64> minuteStart(int year, int month, int day, int hour, int minute);

    Stamp _stamp;
    qint64 _lastValidDate = -1;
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
