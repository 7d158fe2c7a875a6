#include "utils/serena_log_bytes.h"

#include "utils/serena_log_format.h"

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>

#include <array>
#include <cstring>
#include <stdexcept>

namespace vendrel {

namespace {

// The blanks of the record prefix: ASCII white space only, as in the log's
// pattern.
bool isPrefixBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int number(const char *digits, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value = value * 10 + (digits[i] - '0');
    }
    return value;
}

// The level word and the blank after it: the length of the word, or 0.
qsizetype levelLength(QByteArrayView line) {
    static constexpr std::array<std::string_view, 6> levels = {"DEBUG", "INFO", "WARNING", "WARN", "ERROR", "CRITICAL"};
    const std::string_view text(line.data(), static_cast<std::size_t>(line.size()));
    for (const std::string_view level : levels) {
        if (text.size() > level.size() && text.substr(0, level.size()) == level && isPrefixBlank(text[level.size()])) {
            return static_cast<qsizetype>(level.size());
        }
    }
    return 0;
}

// Whether the digits and separators at data match a layout such as
// "dddd-dd-dd" ('d' stands for a digit).
bool matchesLayout(const char *data, qsizetype available, std::string_view layout) {
    if (available < static_cast<qsizetype>(layout.size())) {
        return false;
    }
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] == 'd' ? !isDigit(data[i]) : data[i] != layout[i]) {
            return false;
        }
    }
    return true;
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

} // namespace

SerenaLogLinesRead readSerenaLogLines(const QString &path, qint64 start, qint64 length, const QByteArray &pending,
                                      bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || (start > 0 && !file.seek(start))) {
        readFailed(path, file);
    }
    SerenaLogLinesRead read;
    // The bytes of the line not finished yet, then those of the next chunk.
    QByteArray buffer = pending;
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
        const qsizetype lastLineFeed = QByteArrayView(buffer).sliced(carried).lastIndexOf('\n');
        if (lastLineFeed < 0) {
            continue;
        }
        QByteArrayView lines = QByteArrayView(buffer).first(carried + lastLineFeed + 1);
        const bool first = !read.complete;
        if (first) {
            if (dropCutLine) {
                lines = lines.sliced(lines.indexOf('\n') + 1);
            }
            lines = withoutSerenaLogSliceBom(lines);
            read.complete = true;
        }
        onLines(lines, first);
        buffer.remove(0, carried + lastLineFeed + 1);
    }
    read.pending = buffer;
    return read;
}

SerenaLogLinesRead walkSerenaLogLines(const QByteArray &bytes, const QByteArray &pending, bool dropCutLine,
                                      const std::function<void(QByteArrayView lines, bool first)> &onLines) {
    SerenaLogLinesRead read;
    read.bytesRead = bytes.size();
    const QByteArray buffer = pending + bytes;
    const qsizetype lastLineFeed = buffer.lastIndexOf('\n');
    if (lastLineFeed < 0) {
        read.pending = buffer;
        return read;
    }
    QByteArrayView lines = QByteArrayView(buffer).first(lastLineFeed + 1);
    if (dropCutLine) {
        lines = lines.sliced(lines.indexOf('\n') + 1);
    }
    read.complete = true;
    onLines(withoutSerenaLogSliceBom(lines), true);
    read.pending = buffer.sliced(lastLineFeed + 1);
    return read;
}

bool SerenaLogStampParser::parse(QByteArrayView line, std::optional<qint64> *msecs) {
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
    if (!matchesLayout(data + at, size - at, "dddd-dd-dd")) {
        return false;
    }
    const qsizetype date = at;
    at += 10;
    const qsizetype blanksFrom = at;
    while (at < size && isPrefixBlank(data[at])) {
        ++at;
    }
    const bool oneBlank = at == blanksFrom + 1 && data[blanksFrom] == ' ';
    if (at == blanksFrom || !matchesLayout(data + at, size - at, "dd:dd:dd")) {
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
    if (!msecs) {
        return true;
    }
    msecs->reset();
    if (!oneBlank) {
        return true;
    }
    const int year = number(data + date, 4);
    const int month = number(data + date + 5, 2);
    const int day = number(data + date + 8, 2);
    const int hour = number(data + time, 2);
    const int minute = number(data + time + 3, 2);
    const int second = number(data + time + 6, 2);
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second, millis)) {
        return true;
    }
    if (const std::optional<qint64> start = minuteStart(year, month, day, hour, minute)) {
        *msecs = *start + second * 1000 + millis;
    }
    return true;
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
    return at > moreBlanksFrom &&
           std::string_view(data + at, static_cast<std::size_t>(size - at)).substr(0, source.size()) == source;
}

} // namespace vendrel
