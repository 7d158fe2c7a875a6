#include "utils/serena_log_bytes.h"

#include "utils/serena_log_format.h"

#include "core/storage/file_access.h"

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace vendrel {

namespace {

// The blanks of the record prefix: ASCII white space only, as in the log's
// pattern.
bool isPrefixBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

int number(const char *digits, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

// The level word and the blank after it: the length of the word, or 0.
qsizetype levelLength(QByteArrayView line) {
    const auto word = [&line](std::string_view level) -> qsizetype {
        const qsizetype size = static_cast<qsizetype>(level.size());
        return line.size() > size && std::memcmp(line.data(), level.data(), level.size()) == 0 &&
                       isPrefixBlank(line[size])
                   ? size
                   : 0;
    };
    if (line.isEmpty()) {
        return 0;
    }
    switch (line[0]) {
    case 'D':
        return word("DEBUG");
    case 'I':
        return word("INFO");
    case 'W':
        if (const qsizetype length = word("WARNING")) {
            return length;
        }
        return word("WARN");
    case 'E':
        return word("ERROR");
    case 'C':
        return word("CRITICAL");
    default:
        return 0;
    }
}

// Whether the bytes at data read "dddd-dd-dd" ('d' a digit), a date.
bool isDateLayout(const char *data, qsizetype available) {
    return available >= 10 && isDigit(data[0]) && isDigit(data[1]) && isDigit(data[2]) && isDigit(data[3]) &&
           data[4] == '-' && isDigit(data[5]) && isDigit(data[6]) && data[7] == '-' && isDigit(data[8]) &&
           isDigit(data[9]);
}

// Whether the bytes at data read "dd:dd:dd", a time of day.
bool isTimeLayout(const char *data, qsizetype available) {
    return available >= 8 && isDigit(data[0]) && isDigit(data[1]) && data[2] == ':' && isDigit(data[3]) &&
           isDigit(data[4]) && data[5] == ':' && isDigit(data[6]) && isDigit(data[7]);
}

} // namespace

QByteArrayView withoutSerenaLogSliceBom(QByteArrayView slice) {
    if (slice.size() >= 3 && static_cast<unsigned char>(slice[0]) == 0xEF &&
        static_cast<unsigned char>(slice[1]) == 0xBB && static_cast<unsigned char>(slice[2]) == 0xBF) {
        return slice.sliced(3);
    }
    return slice;
}

QString decodeSerenaLogPiece(QByteArrayView bytes, bool sliceEnd) {
    // A byte-order mark inside the slice is a character like any other.
    QStringDecoder decoder(QStringDecoder::Utf8, sliceEnd ? QStringDecoder::Flag::ConvertInitialBom
                                                          : QStringDecoder::Flag::ConvertInitialBom |
                                                                QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}

void appendDecodedSerenaLogPiece(QString &out, QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
    const qsizetype before = out.size();
    out.resize(before + decoder.requiredSpace(bytes.size()));
    QChar *end = decoder.appendToBuffer(out.data() + before, bytes);
    out.resize(end - out.constData());
}

bool isSerenaToolLine(QByteArrayView line) {
    return findSerenaLogMarker<serena_log::kToolApplicationMarker>(line) >= 0 ||
           findSerenaLogMarker<serena_log::kResultMarker>(line) >= 0;
}

bool isBlankSerenaLogLine(QByteArrayView line, bool sliceEnd) {
    for (const char c : line) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Blanks beyond ASCII (a no-break space, an ideographic space)
            // are told by the decoded text.
            return decodeSerenaLogPiece(line, sliceEnd).trimmed().isEmpty();
        }
        if (!isPrefixBlank(c)) {
            return false;
        }
    }
    return true;
}

void appendRestoredSerenaLogLine(QString &out, QByteArrayView line) {
    const char *data = line.data();
    const qsizetype size = line.size();
    qsizetype at = 0;
    while (at < size) {
        const void *found = std::memchr(data + at, '\\', static_cast<std::size_t>(size - at));
        const qsizetype run = found ? static_cast<const char *>(found) - data : size;
        appendDecodedSerenaLogPiece(out, QByteArrayView(data + at, run - at));
        if (run == size) {
            return;
        }
        qsizetype next = run;
        while (next < size && data[next] == '\\') {
            ++next;
        }
        const qsizetype count = next - run;
        const char letter = next < size ? data[next] : '\0';
        if (letter == 'n' || letter == 'r' || letter == 't') {
            out += QString(count / 2, QLatin1Char('\\'));
            if (count % 2 == 1) {
                out += letter == 'n' ? QLatin1Char('\n') : letter == 'r' ? QLatin1Char('\r') : QLatin1Char('\t');
            } else {
                out += QLatin1Char(letter);
            }
            at = next + 1;
        } else {
            out += QString(count, QLatin1Char('\\'));
            at = next;
        }
    }
}

namespace {

constexpr qint64 kReadChunkBytes = 262144;

[[noreturn]] void readFailed(const QString &path, const QFile &file) {
    throw std::runtime_error(("Cannot read " + path + ": " + file.errorString()).toStdString());
}

// The read buffer of the calling thread (the event loop's or a worker of the
// shared pool), kept from read to read: memory touched for the first time
// costs more than reading the file's cached pages into it and scanning
// them. A buffer that a very long line made large is let go after its read;
// a read that runs while another one of the same thread holds the buffer
// uses one of its own.
class ThreadReadBuffer {
public:
    static constexpr qsizetype kKeptBytes = 4 * kReadChunkBytes;

    ThreadReadBuffer() : _kept(ofThisThread()) {
        if (!_kept.inUse) {
            _kept.inUse = true;
            _buffer = &_kept.bytes;
            _buffer->truncate(0);
        }
    }
    ~ThreadReadBuffer() {
        if (_buffer == &_kept.bytes) {
            if (_kept.bytes.capacity() > kKeptBytes) {
                _kept.bytes = QByteArray();
            }
            _kept.inUse = false;
        }
    }
    ThreadReadBuffer(const ThreadReadBuffer &) = delete;
    ThreadReadBuffer &operator=(const ThreadReadBuffer &) = delete;

    QByteArray &bytes() { return *_buffer; }

private:
    struct Kept {
        QByteArray bytes;
        bool inUse = false;
    };
    static Kept &ofThisThread() {
        thread_local Kept kept;
        return kept;
    }

    Kept &_kept;
    QByteArray _own;
    QByteArray *_buffer = &_own;
};

} // namespace

SerenaLogLinesRead readSerenaLogLines(const QString &path, qint64 start, qint64 length, const QByteArray &pending,
                                      bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines,
                                      bool beginsSlice) {
    // A log swapped for a pipe or a device is refused, never waited on.
    const FileAccess::Opened opened = FileAccess::openForReading(path);
    if (!opened) {
        throw std::runtime_error(
            ("Cannot read " + path + ": " + (opened.missing ? QStringLiteral("no such file") : opened.error)).toStdString());
    }
    QFile &file = *opened.file;
    if (start > 0 && !file.seek(start)) {
        readFailed(path, file);
    }
    SerenaLogLinesRead read;
    // The bytes of the line not finished yet, then those of the next chunk.
    ThreadReadBuffer kept;
    QByteArray &buffer = kept.bytes();
    buffer.append(pending);
    qint64 remaining = length - start;
    while (remaining > 0) {
        const qsizetype carried = buffer.size();
        const qint64 wanted = std::min(remaining, kReadChunkBytes);
        buffer.resize(carried + wanted);
        const qint64 got = file.read(buffer.data() + carried, wanted);
        if (got < 0) {
            readFailed(path, file);
        }
        buffer.resize(carried + got);
        read.bytesRead += got;
        remaining -= got;
        if (got == 0) {
            break;  // the file ended first
        }
        // The unfinished line keeps its first kSerenaLogLineMaxBytes bytes;
        // what follows them up to its line feed is dropped.
        const qsizetype feed = buffer.indexOf('\n', carried);
        const qsizetype lineEnd = feed < 0 ? buffer.size() : feed;
        if (lineEnd > kSerenaLogLineMaxBytes) {
            buffer.remove(kSerenaLogLineMaxBytes, lineEnd - kSerenaLogLineMaxBytes);
        }
        if (feed < 0) {
            continue;
        }
        const qsizetype lastLineFeed = QByteArrayView(buffer).sliced(carried).lastIndexOf('\n');
        QByteArrayView lines = QByteArrayView(buffer).first(carried + lastLineFeed + 1);
        const bool first = !read.complete;
        if (first && dropCutLine) {
            lines = lines.sliced(lines.indexOf('\n') + 1);
        }
        // The mark is looked for where the slice's first line after the cut
        // one begins, which a later chunk may bring.
        if (beginsSlice && !read.begun && !lines.isEmpty()) {
            lines = withoutSerenaLogSliceBom(lines);
        }
        read.begun = read.begun || !lines.isEmpty();
        read.complete = true;
        onLines(lines, first);
        // The unfinished line moves to the front, in place.
        const qsizetype used = carried + lastLineFeed + 1;
        const qsizetype left = buffer.size() - used;
        std::memmove(buffer.data(), buffer.constData() + used, static_cast<std::size_t>(left));
        buffer.resize(left);
    }
    read.pending = QByteArray(buffer.constData(), buffer.size());
    return read;
}

namespace {

// An unfinished line followed by more of it (without a line feed), cut to
// the longest line taken. A line already that long stays as it is.
QByteArray joinedWithinBound(const QByteArray &pending, QByteArrayView more) {
    if (pending.size() >= kSerenaLogLineMaxBytes) {
        return pending;
    }
    QByteArray joined = pending;
    joined.append(more.first(std::min(more.size(), kSerenaLogLineMaxBytes - pending.size())));
    return joined;
}

} // namespace

SerenaLogLinesRead walkSerenaLogLines(const QByteArray &bytes, const QByteArray &pending, bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines) {
    SerenaLogLinesRead read;
    read.bytesRead = bytes.size();
    const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
    if (lastLineFeed < 0) {
        read.pending = joinedWithinBound(pending, bytes);
        return read;
    }
    QByteArrayView lines = QByteArrayView(bytes).first(lastLineFeed + 1);
    read.complete = true;
    if (pending.isEmpty()) {
        if (dropCutLine) {
            lines = lines.sliced(lines.indexOf('\n') + 1);
        }
        read.begun = !lines.isEmpty();
        onLines(withoutSerenaLogSliceBom(lines), true);
    } else {
        // The unfinished line of the earlier read is joined to its end
        // alone, rather than copying the whole read behind it. Pending
        // bytes hold no line feed, so that line ends at the read's first.
        const qsizetype firstLineFeed = lines.indexOf('\n');
        const QByteArrayView rest = lines.sliced(firstLineFeed + 1);
        read.begun = !dropCutLine || !rest.isEmpty();
        if (dropCutLine) {
            onLines(withoutSerenaLogSliceBom(rest), true);
        } else {
            QByteArray joined = joinedWithinBound(pending, lines.first(firstLineFeed));
            joined.append('\n');
            onLines(withoutSerenaLogSliceBom(joined), true);
            if (!rest.isEmpty()) {
                onLines(rest, false);
            }
        }
    }
    read.pending = joinedWithinBound(QByteArray(), QByteArrayView(bytes).sliced(lastLineFeed + 1));
    return read;
}

bool SerenaLogStampParser::parse(QByteArrayView line, std::optional<qint64> *msecs) {
    if (!parsePrefix(line)) {
        return false;
    }
    if (msecs) {
        *msecs = time();
    }
    return true;
}

bool SerenaLogStampParser::parsePrefix(QByteArrayView line) {
    const qsizetype level = levelLength(line);
    if (level == 0) {
        return false;
    }
    const char *data = line.data();
    const qsizetype size = line.size();
    qsizetype at = level;
    while (at < size && isPrefixBlank(data[at])) {
        ++at;
    }
    if (!isDateLayout(data + at, size - at)) {
        return false;
    }
    const qsizetype date = at;
    at += 10;
    const qsizetype blanksFrom = at;
    while (at < size && isPrefixBlank(data[at])) {
        ++at;
    }
    const bool oneBlank = at == blanksFrom + 1 && data[blanksFrom] == ' ';
    if (at == blanksFrom || !isTimeLayout(data + at, size - at)) {
        return false;
    }
    const qsizetype time = at;
    at += 8;
    int millis = 0;
    if (at + 1 < size && (data[at] == ',' || data[at] == '.') && isDigit(data[at + 1])) {
        // The first three digits of the fraction, missing ones taken as 0.
        ++at;
        int digits = 0;
        while (at < size && isDigit(data[at])) {
            if (digits < 3) {
                millis = millis * 10 + (data[at] - '0');
            }
            ++digits;
            ++at;
        }
        for (; digits < 3; ++digits) {
            millis *= 10;
        }
    }
    _prefixEnd = at;
    _stamp.oneBlank = oneBlank;
    _stamp.year = number(data + date, 4);
    _stamp.month = number(data + date + 5, 2);
    _stamp.day = number(data + date + 8, 2);
    _stamp.hour = number(data + time, 2);
    _stamp.minute = number(data + time + 3, 2);
    _stamp.second = number(data + time + 6, 2);
    _stamp.millis = millis;
    return true;
}

std::optional<qint64> SerenaLogStampParser::time() {
    const Stamp &s = _stamp;
    if (!s.oneBlank || s.hour >= 24 || s.minute >= 60 || s.second >= 60) {
        return std::nullopt;
    }
    const qint64 dateKey = (static_cast<qint64>(s.year) * 13 + s.month) * 32 + s.day;
    if (dateKey != _lastValidDate) {
        if (!QDate::isValid(s.year, s.month, s.day)) {
            return std::nullopt;
        }
        _lastValidDate = dateKey;
    }
    if (const std::optional<qint64> start = minuteStart(s.year, s.month, s.day, s.hour, s.minute)) {
        return *start + s.second * 1000 + s.millis;
    }
    return std::nullopt;
}

std::optional<qint64> SerenaLogStampParser::minuteStart(int year, int month, int day, int hour, int minute) {
    const qint64 key = (((static_cast<qint64>(year) * 13 + month) * 32 + day) * 24 + hour) * 60 + minute;
    if (key == _lastMinute) {
        return _lastMinuteStart;
    }
    _lastMinute = key;
    const auto known = _minutes.constFind(key);
    if (known != _minutes.constEnd()) {
        _lastMinuteStart = *known;
        return *known;
    }
    // Local time is looked up here, once per minute of the log: the system
    // reads its zone data at every such lookup.
    const QDateTime local(QDate(year, month, day), QTime(hour, minute));
    const std::optional<qint64> start = local.isValid() ? std::optional<qint64>(local.toMSecsSinceEpoch()) : std::nullopt;
    _minutes.insert(key, start);
    _lastMinuteStart = start;
    return start;
}

bool mayBeSerenaActivation(QByteArrayView line, qsizetype prefixEnd) {
    constexpr std::string_view source = serena_log::kActivationSource;
    const char *data = line.data();
    const qsizetype size = line.size();
    qsizetype at = prefixEnd;
    const qsizetype blanksFrom = at;
    while (at < size && isPrefixBlank(data[at])) {
        ++at;
    }
    if (at == blanksFrom || at >= size || data[at] != '[') {
        return false;
    }
    const void *close = std::memchr(data + at + 1, ']', static_cast<std::size_t>(size - at - 1));
    if (!close || static_cast<const char *>(close) == data + at + 1) {
        return false;
    }
    at = static_cast<const char *>(close) - data + 1;
    const qsizetype moreBlanksFrom = at;
    while (at < size && isPrefixBlank(data[at])) {
        ++at;
    }
    // Its first eight bytes ("serena.a") already tell most other sources
    // (the tools' "serena.t") apart, at a fixed length.
    static_assert(source.size() > 8);
    return at > moreBlanksFrom && size - at >= static_cast<qsizetype>(source.size()) &&
           std::memcmp(data + at, source.data(), 8) == 0 &&
           std::memcmp(data + at + 8, source.data() + 8, source.size() - 8) == 0;
}

} // namespace vendrel
