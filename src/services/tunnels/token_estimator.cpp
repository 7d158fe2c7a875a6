#include "services/tunnels/token_estimator.h"

#include "utils/serena_log_bytes.h"
#include "utils/serena_log_format.h"
#include "utils/serena_log_owner.h"
#include "utils/worker_thread.h"

#include <QFileInfo>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace vendrel {

namespace {

qint64 tokensOf(qint64 ascii, qint64 other) {
    return static_cast<qint64>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// QChar::isSpace of a code point above ASCII: below U+1680 only U+0085 and
// U+00A0 are blanks, which spares the table look-up for most scripts.
bool isSpaceAboveAscii(char32_t codePoint) {
    if (codePoint < 0x1680) {
        return codePoint == 0x85 || codePoint == 0xA0;
    }
    return QChar::isSpace(codePoint);
}

// Calls visit(isAscii, isSpace) once per code point; a surrogate pair is one
// code point.
template <typename Visit>
void forEachCodePoint(const QString &text, Visit &&visit) {
    const qsizetype size = text.size();
    const QChar *data = text.constData();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            ++i;
            visit(false, false);
            continue;
        }
        if (unit < 128) {
            visit(true, isAsciiSpace(static_cast<unsigned char>(unit)));
        } else {
            visit(false, isSpaceAboveAscii(unit));
        }
    }
}

// The end of the run of ASCII bytes that starts at from.
qsizetype asciiRunEnd(const char *data, qsizetype from, qsizetype size) {
    qsizetype at = from;
    while (at + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, sizeof word);
        if (word & 0x8080808080808080ULL) {
            break;
        }
        at += 8;
    }
    while (at < size && static_cast<unsigned char>(data[at]) < 0x80) {
        ++at;
    }
    return at;
}

// One well-formed UTF-8 sequence of two to four bytes at data, as the
// decoder reads it (no overlong form, no surrogate, nothing above U+10FFFF,
// no noncharacter): its length and code point, or 0 when it is none of
// these.
int wellFormedSequence(const unsigned char *data, qsizetype available, char32_t *codePoint) {
    const auto continues = [&](qsizetype i) { return i < available && (data[i] & 0xC0) == 0x80; };
    const unsigned char lead = data[0];
    char32_t value = 0;
    int length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!continues(1)) {
            return 0;
        }
        value = (char32_t(lead & 0x1F) << 6) | (data[1] & 0x3F);
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continues(1) || !continues(2) || (lead == 0xE0 && data[1] < 0xA0) || (lead == 0xED && data[1] > 0x9F)) {
            return 0;
        }
        value = (char32_t(lead & 0x0F) << 12) | (char32_t(data[1] & 0x3F) << 6) | (data[2] & 0x3F);
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continues(1) || !continues(2) || !continues(3) || (lead == 0xF0 && data[1] < 0x90) ||
            (lead == 0xF4 && data[1] > 0x8F)) {
            return 0;
        }
        value = (char32_t(lead & 0x07) << 18) | (char32_t(data[1] & 0x3F) << 12) | (char32_t(data[2] & 0x3F) << 6) |
                (data[3] & 0x3F);
        length = 4;
    } else {
        return 0;
    }
    if ((value & 0xFFFE) == 0xFFFE || (value >= 0xFDD0 && value <= 0xFDEF)) {
        return 0;  // left to the decoder
    }
    *codePoint = value;
    return length;
}

// Whether the bytes before end (at least the marker's length into data)
// are the marker.
template <const std::string_view &Marker>
bool endsWithMarker(const char *data, qsizetype end) {
    constexpr auto size = static_cast<qsizetype>(Marker.size());
    return end >= size && std::memcmp(data + end - size, Marker.data(), Marker.size()) == 0;
}

// One pass of the estimate over the complete lines of a read: what it
// counted and where it left the project and the open record.
struct TokenPass {
    QString key;
    QString current;
    bool activated = false;
    std::optional<PayloadTally> open;
    qint64 createdAtMs = 0;
    qint64 sum = 0;
    SerenaLogStampParser stamps;
};

void scanTokenLines(QByteArrayView complete, TokenPass &pass) {
    bool belongs = serenaProjectPathBelongsTo(pass.current, pass.key);
    forEachSerenaLogLine(complete, [&](QByteArrayView line, qsizetype, bool last) {
        if (last) {
            return;  // the empty piece after the final line feed
        }
        if (!pass.stamps.parsePrefix(line)) {
            // A continuation line belongs to the record above it.
            if (pass.open) {
                pass.sum += pass.open->addUtf8("\n");
                pass.sum += pass.open->addUtf8(line);
            }
            return;
        }
        pass.open.reset();
        const qsizetype prefixEnd = pass.stamps.prefixEnd();
        if (mayBeSerenaActivation(line, prefixEnd)) {
            if (auto folder = serenaActivationProjectPath(decodeSerenaLogPiece(line))) {
                pass.current = normalizeSerenaProjectPath(*folder);
                pass.activated = true;
                belongs = serenaProjectPathBelongsTo(pass.current, pass.key);
            }
        }
        if (!belongs) {
            return;
        }
        // The markers cannot lie inside the record prefix.
        std::optional<qsizetype> start = TokenEstimator::payloadStart(line.sliced(prefixEnd));
        if (!start) {
            return;
        }
        *start += prefixEnd;
        const std::optional<qint64> time = pass.stamps.time();
        if (time && *time < pass.createdAtMs) {
            return;
        }
        pass.open.emplace();
        pass.sum += pass.open->addUtf8(line.sliced(*start));
    });
}

// A read of a log for the estimate: the bytes from start to length, behind
// the pending bytes, scanned.
struct TokenRead {
    SerenaLogLinesRead lines;
    TokenPass pass;
};

// bytes: the bytes from start to length when they were read already; else
// the file is read in chunks.
TokenRead readTokens(const QString &path, qint64 start, qint64 length, const std::optional<QByteArray> &bytes,
                     const QByteArray &pending, bool dropCutLine, TokenPass pass) {
    TokenRead read;
    const auto scan = [&pass](QByteArrayView lines, bool) { scanTokenLines(lines, pass); };
    read.lines = bytes ? walkSerenaLogLines(*bytes, pending, dropCutLine, scan)
                       : readSerenaLogLines(path, start, length, pending, dropCutLine, scan);
    read.pass = std::move(pass);
    return read;
}

} // namespace

qint64 estimateMcpPayloadTokens(const QString &text) {
    qint64 ascii = 0;
    qint64 other = 0;
    forEachCodePoint(text, [&](bool isAscii, bool) { ++(isAscii ? ascii : other); });
    return tokensOf(ascii, other);
}

bool PayloadTally::isBinaryCharacter(char32_t codePoint) {
    if (codePoint < 0x20) {
        // Tab, line feed, vertical tab, form feed, carriage return, escape.
        return codePoint < 0x09 || (codePoint > 0x0D && codePoint != 0x1B);
    }
    return codePoint == 0xFFFD;
}

namespace {

// Whether a piece of log bytes holds a control byte that text does not.
// Eight bytes at a time: a word with no byte below 0x20 is passed at once.
bool holdsBinaryControlByte(const char *data, qsizetype size) {
    qsizetype at = 0;
    while (at + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + at, sizeof word);
        // A byte below 0x20 (or one of 0x80 and above, checked below): its
        // high bit is set after subtracting 0x20 from every byte.
        if (((word - 0x2020202020202020ULL) & ~word & 0x8080808080808080ULL) == 0) {
            at += 8;
            continue;
        }
        for (qsizetype i = at; i < at + 8; ++i) {
            if (PayloadTally::isBinaryCharacter(static_cast<unsigned char>(data[i])) &&
                static_cast<unsigned char>(data[i]) < 0x80) {
                return true;
            }
        }
        at += 8;
    }
    for (; at < size; ++at) {
        const auto byte = static_cast<unsigned char>(data[at]);
        if (byte < 0x80 && PayloadTally::isBinaryCharacter(byte)) {
            return true;
        }
    }
    return false;
}

bool holdsBinaryCharacter(const QString &text) {
    for (const QChar c : text) {
        if (PayloadTally::isBinaryCharacter(c.unicode())) {
            return true;
        }
    }
    return false;
}

} // namespace

qint64 PayloadTally::turnBinary() {
    _binary = true;
    return 0;
}

void PayloadTally::take(bool isAscii, bool isSpace) {
    if (isSpace) {
        if (_started) {
            ++(isAscii ? _pendingAscii : _pendingOther);
        }
        return;
    }
    _started = true;
    _ascii += _pendingAscii + (isAscii ? 1 : 0);
    _other += _pendingOther + (isAscii ? 0 : 1);
    _pendingAscii = 0;
    _pendingOther = 0;
}

qint64 PayloadTally::settle() {
    const qint64 before = _tokens;
    _tokens = tokensOf(_ascii, _other);
    return _tokens - before;
}

qint64 PayloadTally::add(const QString &piece) {
    if (_binary) {
        return 0;
    }
    if (holdsBinaryCharacter(piece)) {
        return turnBinary();
    }
    forEachCodePoint(piece, [this](bool isAscii, bool isSpace) { take(isAscii, isSpace); });
    return settle();
}

qint64 PayloadTally::addUtf8(QByteArrayView piece) {
    if (_binary) {
        return 0;
    }
    const char *data = piece.data();
    const qsizetype size = piece.size();
    if (holdsBinaryControlByte(data, size)) {
        return turnBinary();
    }
    qsizetype at = 0;
    while (at < size) {
        const qsizetype runEnd = asciiRunEnd(data, at, size);
        if (runEnd > at) {
            // A run of ASCII bytes at once: its blanks at either end, the
            // rest counted whole.
            qsizetype first = at;
            while (first < runEnd && isAsciiSpace(static_cast<unsigned char>(data[first]))) {
                ++first;
            }
            if (first == runEnd) {
                if (_started) {
                    _pendingAscii += runEnd - at;
                }
            } else {
                qsizetype last = runEnd - 1;
                while (isAsciiSpace(static_cast<unsigned char>(data[last]))) {
                    --last;
                }
                _ascii += (_started ? _pendingAscii + (first - at) : 0) + (last + 1 - first);
                _other += _started ? _pendingOther : 0;
                _started = true;
                _pendingAscii = runEnd - 1 - last;
                _pendingOther = 0;
            }
            at = runEnd;
            continue;
        }
        // Other bytes up to the next ASCII byte: well-formed characters
        // taken as they come; from a malformed sequence on, the rest of the
        // run is decoded, since it counts as its replacement characters.
        qsizetype otherEnd = at + 1;
        while (otherEnd < size && static_cast<unsigned char>(data[otherEnd]) >= 0x80) {
            ++otherEnd;
        }
        while (at < otherEnd) {
            char32_t codePoint = 0;
            const int length = wellFormedSequence(reinterpret_cast<const unsigned char *>(data + at), otherEnd - at,
                                                  &codePoint);
            if (length == 0) {
                const QString decoded = decodeSerenaLogPiece(QByteArrayView(data + at, otherEnd - at));
                if (holdsBinaryCharacter(decoded)) {
                    return turnBinary();
                }
                forEachCodePoint(decoded, [this](bool isAscii, bool isSpace) { take(isAscii, isSpace); });
                at = otherEnd;
                break;
            }
            if (isBinaryCharacter(codePoint)) {
                return turnBinary();
            }
            take(false, isSpaceAboveAscii(codePoint));
            at += length;
        }
    }
    return settle();
}

TokenEstimator::TokenEstimator(SerenaLogIndex &index, QDateTime createdAt,
                               std::shared_ptr<SerenaLogSliceCache> slices)
    : _index(index),
      _slices(slices ? std::move(slices) : std::make_shared<SerenaLogSliceCache>()),
      _createdAt(std::move(createdAt)) {}

std::optional<qsizetype> TokenEstimator::payloadStart(const QString &line) {
    const QLatin1String result = serena_log::latin1(serena_log::kResultMarker);
    const QLatin1String application = serena_log::latin1(serena_log::kApplicationPayloadMarker);
    qsizetype at = line.indexOf(result);
    if (at >= 0) {
        return at + result.size();
    }
    at = line.indexOf(application);
    if (at >= 0) {
        return at + application.size();
    }
    return std::nullopt;
}

std::optional<qsizetype> TokenEstimator::payloadStart(QByteArrayView line) {
    // Both markers end with a colon, and a line holds few: the colons are
    // visited in order, the first that ends " - Result:" gives the payload,
    // else the first that ends "_log_tool_application:".
    static_assert(serena_log::kResultMarker.back() == ':' && serena_log::kApplicationPayloadMarker.back() == ':');
    const char *data = line.data();
    const qsizetype size = line.size();
    std::optional<qsizetype> applicationEnd;
    qsizetype at = 0;
    while (at < size) {
        const void *colon = std::memchr(data + at, ':', static_cast<std::size_t>(size - at));
        if (!colon) {
            break;
        }
        const qsizetype end = static_cast<const char *>(colon) - data + 1;
        if (endsWithMarker<serena_log::kResultMarker>(data, end)) {
            return end;
        }
        if (!applicationEnd && endsWithMarker<serena_log::kApplicationPayloadMarker>(data, end)) {
            applicationEnd = end;
        }
        at = end;
    }
    return applicationEnd;
}

QString TokenEstimator::mcpPayloadForTokenEstimate(const QString &line) {
    const std::optional<qsizetype> start = payloadStart(line);
    return start ? line.mid(*start).trimmed() : QString();
}

void TokenEstimator::startAfresh(const QString &key) {
    _tokenPendingBytes.insert(key, QByteArray());
    _tokenProjectPath.insert(key, key);
    _tokenOpenRecord.remove(key);
}

QCoro::Task<qint64> TokenEstimator::updateSessionTokenEstimate(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return 0;
    }
    // One update of a project at a time: a second caller shares the running
    // one rather than reading the same bytes again beside it.
    const auto running = _updatesInFlight.constFind(key);
    if (running != _updatesInFlight.constEnd()) {
        const SharedRun<qint64> shared = *running;
        co_return co_await shared.wait();
    }
    SharedRun<qint64> run;
    _updatesInFlight.insert(key, run);
    const std::weak_ptr<char> life = _life;
    run.start([this, projectPath, key]() { return update(projectPath, key); },
              [this, life, key, run]() {
                  if (life.expired()) {
                      return;
                  }
                  const auto entry = _updatesInFlight.constFind(key);
                  if (entry != _updatesInFlight.constEnd() && entry->sameAs(run)) {
                      _updatesInFlight.remove(key);
                  }
              });
    co_return co_await run.wait();
}

QCoro::Task<qint64> TokenEstimator::update(QString projectPath, QString key) {
    const qint64 total = _sessionTokens.value(key, 0);
    try {
        const std::optional<QString> path = co_await _index.findLog(projectPath);
        if (!path) {
            co_return total;
        }
        const QFileInfo file(*path);  // one look at the file for both
        if (!file.isFile()) {
            co_return total;
        }
        const qint64 length = file.size();
        const bool firstRead = !_tokenLogPath.contains(key);
        qint64 start = 0;
        if (firstRead) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            start = length > kFirstReadBytes ? length - kFirstReadBytes : 0;
        } else if (_tokenLogPath.value(key) != *path) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            start = 0;
        } else {
            start = _tokenLogOffset.value(key, length);
        }
        if (length < start) {
            startAfresh(key);
            start = 0;
        }
        if (start == length) {
            _tokenLogOffset.insert(key, length);
            co_return total;
        }

        TokenPass pass;
        pass.key = key;
        pass.current = _tokenProjectPath.value(key, key);
        pass.open = _tokenOpenRecord.value(key);
        pass.createdAtMs = _createdAt.toMSecsSinceEpoch();
        const QByteArray pending = _tokenPendingBytes.value(key);
        const bool dropCutLine = firstRead && start > 0;
        // A growth that the other readers of the log may want too is read
        // through the shared slices.
        std::optional<QByteArray> bytes;
        if (length - start <= SerenaLogSliceCache::kMaxSliceBytes) {
            bytes = _slices->read(*path, start, length);
        }
        TokenRead read;
        if (length - start > kSlicedReadBytes) {
            // Read in slices, the event loop running its other work between
            // them. The state stays untouched meanwhile: the updates of a
            // project never overlap.
            const std::weak_ptr<char> life = _life;
            read.pass = std::move(pass);
            read.lines.pending = pending;
            qint64 at = start;
            while (at < length) {
                const qint64 end = std::min(length, at + kSliceBytes);
                SerenaLogLinesRead lines;
                const auto scan = [&read](QByteArrayView complete, bool) { scanTokenLines(complete, read.pass); };
                lines = readSerenaLogLines(*path, at, end, read.lines.pending, dropCutLine && !read.lines.complete, scan,
                                           !read.lines.begun);
                read.lines.bytesRead += lines.bytesRead;
                read.lines.complete = read.lines.complete || lines.complete;
                read.lines.begun = read.lines.begun || lines.begun;
                read.lines.pending = lines.pending;
                if (lines.bytesRead < end - at) {
                    break;  // the file ended first
                }
                at = end;
                if (at < length) {
                    co_await nextLoopTurn();
                    if (life.expired()) {
                        co_return total;  // the estimator is gone: nothing to store
                    }
                }
            }
        } else {
            read = readTokens(*path, start, length, bytes, pending, dropCutLine, std::move(pass));
        }
        _tokenLogOffset.insert(key, start + read.lines.bytesRead);
        _tokenPendingBytes.insert(key, read.lines.pending);
        if (!read.lines.complete) {
            co_return total;
        }
        if (read.pass.activated) {
            _tokenProjectPath.insert(key, read.pass.current);
        }
        _tokenOpenRecord.insert(key, read.pass.open);
        const qint64 updated = total + read.pass.sum;
        _sessionTokens.insert(key, updated);
        co_return updated;
    } catch (const std::exception &) {
        co_return total;
    }
}

} // namespace vendrel
