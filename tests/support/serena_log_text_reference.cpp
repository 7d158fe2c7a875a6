/*
 * Turns Serena's log into token counts, console records, a last-activity time and live text,
 * working on decoded lines. The readers ask the log index for a file, read a slice of it, split it
 * into lines and use startsWithTimestamp to tell a record line from a continuation. Outside the
 * history search, activation lines switch the current project, and lines are kept while that
 * project belongs to the one asked for. The token estimator and the live tail remember an offset
 * and an unfinished line per project between calls, while the record reader rereads the tail of
 * the log and caches the outcome by file identity.
 */
#include "support/serena_log_text_reference.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/file_slice.h"
#include "utils/serena_log_format.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vendrel::test::reference {

namespace {

// Gives nothing for text that does not fit the layout and for numbers that make no real date or
// time, such as hour 25.
std::optional<QDateTime> parseSerenaTime(const QString &text) {
    static const QRegularExpression layout(QString::fromLatin1(serena_log::latin1(serena_log::kTimeLayoutPattern)));
    const QRegularExpressionMatch match = layout.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int millis = 0;
    if (match.hasCaptured(7)) {
        // The fraction is cut or padded on the right to three digits, because it is a decimal part
        // and not a count: 5 becomes 500 ms, 05 becomes 50 ms and 123456 becomes 123 ms.
        millis = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    }
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), millis);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    const QDateTime local(date, time);
    if (!local.isValid()) {
        return std::nullopt;
    }
    return local;
}

// Both shares are added before rounding up, so this has to be given running totals: 10 ASCII and 3
// other characters give 2.5 + 2 = 4.5, hence 5 tokens.
qint64 tokensOf(qint64 ascii, qint64 other) {
    return static_cast<qint64>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

template <typename Visit>
void forEachCodePoint(const QString &text, Visit &&visit) {
    const qsizetype size = text.size();
    const QChar *data = text.constData();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i].unicode();
        // A surrogate pair is visited once, as a single non-ASCII character that is no space. A
        // surrogate without its partner takes the path below and counts as one character by
        // itself.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            ++i;
            visit(false, false);
            continue;
        }
        visit(unit < 128, data[i].isSpace());
    }
}

} // namespace

// True means that the line opens a record, even when its time cannot be parsed; *time is then
// empty. Without a match *time is left as it was. Callers that need no time pass null.
bool startsWithTimestamp(const QString &line, std::optional<QDateTime> *time) {
    static const QRegularExpression pattern(QString::fromLatin1(serena_log::latin1(serena_log::kTimestampPattern)));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) {
        return false;
    }
    if (time) {
        QString text = match.captured(1);
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma >= 0) {
            text[comma] = QLatin1Char('.');
        }
        *time = parseSerenaTime(text);
    }
    return true;
}

qint64 PayloadTally::add(const QString &piece) {
    // A record that shows binary data (a character that stands for bytes
    // that were not UTF-8, or a control character other than tab, the line
    // breaks and escape) counts nothing from that piece on.
    const auto binary = [](QChar c) {
        const char16_t unit = c.unicode();
        return unit == 0xFFFD || unit < 0x09 || (unit > 0x0D && unit < 0x20 && unit != 0x1B);
    };
    // The whole piece is checked before any of it is counted, so text ahead of the binary
    // character in the same piece adds nothing either. Tokens already returned for earlier pieces
    // stay counted.
    _binary = _binary || std::any_of(piece.cbegin(), piece.cend(), binary);
    if (_binary) {
        return 0;
    }
    // Blanks are held back until text follows them, so leading and trailing blanks cost nothing:
    // in "ab  c" the two blanks are added together with the c, giving 5 ASCII characters.
    forEachCodePoint(piece, [this](bool isAscii, bool isSpace) {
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
    });
    // Returns the growth of the rounded total, so the returns add up to the estimate for the whole
    // record however it was split: "abcde" gives 2 (1.25 rounded up), and "fgh" after it gives 0,
    // since 8 / 4 is still 2.
    const qint64 before = _tokens;
    _tokens = tokensOf(_ascii, _other);
    return _tokens - before;
}

namespace {
std::optional<qsizetype> payloadStart(const QString &line) {
    static const QString result = QString::fromLatin1(serena_log::latin1(serena_log::kResultMarker));
    static const QString application = QString::fromLatin1(serena_log::latin1(serena_log::kApplicationPayloadMarker));
    // The result marker is looked for first and wins even when the application marker stands
    // earlier in the line. The returned position may be the end of the line, which makes an empty
    // payload.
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

} // namespace

// Drops what belongs to the old position in a log: the unfinished line, the current project and
// the open record. The session total is kept, so counting continues from it, and the caller sets
// the new offset.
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
    // Taken before the try block so that the early returns and the catch can hand back the last
    // known total.
    const qint64 total = _sessionTokens.value(key, 0);
    try {
        const std::optional<QString> path = co_await _index.findLog(projectPath);
        if (!path || !QFileInfo(*path).isFile()) {
            co_return total;
        }
        const qint64 length = fileLength(*path);
        const bool firstRead = !_tokenLogPath.contains(key);
        qint64 start = 0;
        if (firstRead) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            // A first read goes back at most kFirstReadBytes: a log of 600000 bytes is read from
            // 75712. A log that replaces a followed one is read from 0 instead, since it is taken
            // as part of the running session.
            start = length > kFirstReadBytes ? length - kFirstReadBytes : 0;
        } else if (_tokenLogPath.value(key) != *path) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            start = 0;
        } else {
            start = _tokenLogOffset.value(key, length);
        }
        // A log shorter than the offset was truncated or written anew, so the old position means
        // nothing in it.
        if (length < start) {
            startAfresh(key);
            start = 0;
        }
        if (start == length) {
            _tokenLogOffset.insert(key, length);
            co_return total;
        }
        const QByteArray added = readFileSlice(*path, start, length - start);
        // Advances by the bytes actually received and not by the length asked for, so a short read
        // is completed by the next call.
        _tokenLogOffset.insert(key, start + added.size());

        QByteArray bytes = _tokenPendingBytes.value(key) + added;
        const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
        if (lastLineFeed < 0) {
            _tokenPendingBytes.insert(key, bytes);
            co_return total;
        }
        // Bytes after the last line feed wait for the next call. Cutting there also keeps
        // multi-byte characters whole, because the byte 0x0A never occurs inside a UTF-8 sequence.
        _tokenPendingBytes.insert(key, bytes.mid(lastLineFeed + 1));
        bytes.truncate(lastLineFeed + 1);
        // A first read that starts inside the log most likely starts inside a line, whose
        // remainder must not be taken for a continuation.
        if (firstRead && start > 0) {
            bytes.remove(0, bytes.indexOf('\n') + 1);
        }

        QStringList lines = splitSerenaLogLines(decodeSerenaLogBytes(bytes));
        // Left in, the empty piece after the closing line feed would reach an open record as one
        // more blank line.
        lines.removeLast();
        QString current = _tokenProjectPath.value(key, key);
        // A record left open by the previous call goes on here, so continuation lines written
        // later still count towards it.
        std::optional<PayloadTally> open = _tokenOpenRecord.value(key);
        qint64 sum = 0;
        for (const QString &line : lines) {
            std::optional<QDateTime> time;
            if (!startsWithTimestamp(line, &time)) {
                if (open) {
                    sum += open->add(QLatin1Char('\n') + line);
                }
                continue;
            }
            open.reset();
            // The switch comes before the ownership test, so an activation line is itself judged
            // by the project it names.
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
                _tokenProjectPath.insert(key, current);
            }
            const std::optional<qsizetype> start = payloadStart(line);
            // Records stamped before this estimator's creation time are left out; a record without
            // a readable time is counted. Since open was reset above, the continuation lines of a
            // skipped record are skipped too.
            if (!start || !serenaProjectPathBelongsTo(current, key) || (time && *time < _createdAt)) {
                continue;
            }
            open.emplace();
            sum += open->add(line.mid(*start));
        }
        // Stored even when empty, so that a record closed in this call is not resumed by the next
        // one.
        _tokenOpenRecord.insert(key, open);
        const qint64 updated = total + sum;
        _sessionTokens.insert(key, updated);
        co_return updated;
    } catch (const std::exception &) {
        co_return total;
    }
}

namespace {

// The time given to records that have no readable one, in UTC like the stamps converted next to
// it.
QDateTime epoch() { return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }

// For slices that start inside a file, where the first line may lack its beginning: "ut\nnext"
// becomes "next". Text without a line feed comes back unchanged.
QString dropCutFirstLine(const QString &text) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
    return lineFeed < 0 ? text : text.mid(lineFeed + 1);
}

} // namespace

// Joins lines into records and numbers those kept from firstOrder without gaps. current is read
// and updated: it names the project in force before the first line and, on return, after the last.
// For a record A, a blank line and B the text is "A\n\nB"; blank lines with no text after them are
// dropped.
QList<ConsoleRecord> RecordReader::recordsOfLines(const QStringList &lines, const QString &projectKey,
                                                           QString &current, qint64 firstOrder) {
    QList<ConsoleRecord> records;
    qint64 order = firstOrder;
    // The record being built, when it belongs to the project; its blank
    // continuation lines wait until a line with text follows them.
    bool open = false;
    bool seenRecordLine = false;
    QString pendingBlanks;
    const auto close = [&]() {
        open = false;
        pendingBlanks.clear();
    };
    for (const QString &line : lines) {
        std::optional<QDateTime> stamp;
        if (startsWithTimestamp(line, &stamp)) {
            // Closing first matters for a record of another project: open stays false, and its
            // continuation lines cannot attach to the previous record.
            close();
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
            }
            seenRecordLine = true;
            if (serenaProjectPathBelongsTo(current, projectKey)) {
                records.append(ConsoleRecord{stamp ? stamp->toUTC() : epoch(), SerenaLogRecordReader::restoreSerenaRawLayout(line), order++});
                open = true;
            }
            continue;
        }
        if (line.trimmed().isEmpty()) {
            if (open) {
                pendingBlanks += QLatin1Char('\n') + line;
            }
            continue;
        }
        if (!open) {
            // Text before the first record line of this read ends a record
            // whose start lies before it: a record of its own, without a
            // time, when the lines there are the project's. After a record
            // line of another project, it is that record's.
            if (seenRecordLine || !serenaProjectPathBelongsTo(current, projectKey)) {
                continue;
            }
            records.append(ConsoleRecord{epoch(), line, order++, 0});
            open = true;
            continue;
        }
        ConsoleRecord &record = records.last();
        // Set once, at the first continuation line with text, to the length the record had until
        // then; later lines leave it alone.
        if (record.continuationAt < 0) {
            record.continuationAt = record.text.size();
        }
        record.text += pendingBlanks + QLatin1Char('\n') + line;
        pendingBlanks.clear();
    }
    return records;
}

QCoro::Task<QList<ConsoleRecord>> RecordReader::readSerenaNativeRecords(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return QList<ConsoleRecord>{};
    }
    const std::optional<QString> path = co_await _index.findLog(projectPath);
    if (!path || !QFileInfo(*path).isFile()) {
        // A log that no longer exists also drops its cached records, whereas a failed read below
        // falls back on them.
        _serenaRecordCache.remove(key);
        co_return QList<ConsoleRecord>{};
    }
    try {
        const std::optional<FileIdentity> identity = fileIdentity(*path);
        if (!identity) {
            throw std::runtime_error("the log is gone");
        }
        // The length comes from the same identity that is cached, so bytes appended in the
        // meantime are left for a later call, which will see a different identity.
        const qint64 length = identity->size;
        const auto cached = _serenaRecordCache.constFind(key);
        if (cached != _serenaRecordCache.constEnd() && cached->path == *path && cached->identity == *identity) {
            QList<ConsoleRecord> records = cached->records;  // a member in co_return would be moved away
            co_return records;
        }
        const qint64 start = length > kTailBytes ? length - kTailBytes : 0;
        QString text = decodeSerenaLogBytes(readFileSlice(*path, start, length - start));
        if (start > 0) {
            text = dropCutFirstLine(text);
        }
        const QStringList lines = splitSerenaLogLines(text);

        const bool anyActivation = std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return serenaActivationProjectPath(line).has_value();
        });

        // When the slice holds an activation, the project of the lines before it is unknown, so
        // current starts empty. Without one, the slice is taken as the requested project's, for
        // which the index picked this log.
        QString current = anyActivation ? QString() : key;
        QList<ConsoleRecord> records = recordsOfLines(lines, key, current);
        if (records.size() > kRecordsKept) {
            // Keeps the newest records with their numbers: of 600, the first 80 go and the first
            // one left is number 1000080.
            records = records.mid(records.size() - kRecordsKept);
        }
        _serenaRecordCache.insert(key, SerenaRecordCache{*path, *identity, records});
        co_return records;
    } catch (const std::exception &) {
        const auto cached = _serenaRecordCache.constFind(key);
        co_return cached == _serenaRecordCache.constEnd() ? QList<ConsoleRecord>{} : cached->records;
    }
}

// Walks the candidates in the order the index gives them and returns the last usable tool line of
// the first log that has one. It does not compare times between logs, so the result depends on
// that order.
QCoro::Task<std::optional<QDateTime>> RecordReader::recoverHistoricalLastActivity(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return std::nullopt;
    }
    const QStringList candidates = co_await _index.recentCandidates();
    int read = 0;
    for (const QString &file : candidates) {
        const bool serves = co_await _index.matchesProject(file, key);
        if (!serves) {
            continue;
        }
        // Counts logs that serve the project, including those that then fail to be read; the 25th
        // ends the search.
        if (++read > kHistoryFilesRead) {
            break;
        }
        try {
            const qint64 length = fileLength(file);
            const qint64 start = length > kHistoryLookBackBytes ? length - kHistoryLookBackBytes : 0;
            QString text = decodeSerenaLogBytes(readFileSlice(file, start, length - start));
            if (start > 0) {
                text = dropCutFirstLine(text);
            }
            const QStringList lines = splitSerenaLogLines(text);
            for (qsizetype i = lines.size() - 1; i >= 0; --i) {
                const QString &line = lines.at(i);
                if (!line.contains(serena_log::latin1(serena_log::kToolsSource)) ||
                    !(line.contains(serena_log::latin1(serena_log::kApplicationPayloadMarker)) ||
                      line.contains(serena_log::latin1(serena_log::kResultMarker)))) {
                    continue;
                }
                std::optional<QDateTime> stamp;
                // A tool line without a readable time is passed over, and the search goes on
                // upwards.
                if (startsWithTimestamp(line, &stamp) && stamp) {
                    co_return stamp->toUTC();
                }
            }
        } catch (const std::exception &) {
            continue;
        }
    }
    co_return std::nullopt;
}

// Sets the starting point for readSerenaLiveDelta without reading log text. On a false return
// nothing has been stored, so an earlier tail for the project stays in place.
QCoro::Task<bool> LiveLogTail::primeSerenaLiveTail(QString projectPath,
                                                         std::optional<QDateTime> lastAiActivityAt) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return false;
    }
    const std::optional<QString> path = co_await _index.findLog(projectPath);
    if (!path || !QFileInfo(*path).isFile()) {
        co_return false;
    }
    const QFileInfo info(*path);
    const QDateTime modified = info.lastModified();
    if (!info.exists() || !modified.isValid()) {
        throw std::runtime_error(("Cannot read the modification time of " + *path).toStdString());
    }
    // A log last written more than 90 seconds before the latest activity is taken as not the one
    // in use: 91 seconds is refused, exactly 90 accepted. A log written after the activity gives a
    // negative distance and passes.
    if (lastAiActivityAt && lastAiActivityAt->isValid() &&
        modified.msecsTo(*lastAiActivityAt) > kStaleAfterMs) {
        co_return false;
    }
    const qint64 length = fileLength(*path);
    _liveTailPath.insert(key, *path);
    _liveTailResolvedAt.insert(key, _clock->monotonicMs());
    _liveTailOffset.insert(key, length > kStartBytes ? length - kStartBytes : 0);
    _liveTailPending.insert(key, QByteArray());
    _liveTailProjectPath.insert(key, key);
    co_return true;
}

// The current project may stay behind, because without a followed path the next read starts over
// and sets it again.
void LiveLogTail::forget(const QString &key) {
    _liveTailPath.remove(key);
    _liveTailResolvedAt.remove(key);
    _liveTailOffset.remove(key);
    _liveTailPending.remove(key);
}

QCoro::Task<QString> LiveLogTail::readSerenaLiveDelta(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return QString();
    }
    std::optional<QString> path;
    if (_liveTailPath.contains(key)) {
        path = _liveTailPath.value(key);
    }
    const auto resolved = _liveTailResolvedAt.constFind(key);
    // The followed path is reused for up to kLookupReuseMs before the index is asked again, which
    // spares a lookup on each poll but lets a change of log go unnoticed for that long.
    if (!path || resolved == _liveTailResolvedAt.constEnd() ||
        _clock->monotonicMs() - *resolved >= kLookupReuseMs) {
        path = co_await _index.findLog(projectPath);
        _liveTailResolvedAt.insert(key, _clock->monotonicMs());
    }
    if (!path) {
        co_return QString();
    }
    if (!QFileInfo(*path).isFile()) {
        forget(key);
        co_return QString();
    }
    try {
        const qint64 length = fileLength(*path);
        qint64 start = 0;
        const auto followed = _liveTailPath.constFind(key);
        // A new or different log starts near its end with no pending bytes; joining the old log's
        // unfinished line to it would make a line that neither log contains.
        if (followed == _liveTailPath.constEnd() || *followed != *path) {
            _liveTailPath.insert(key, *path);
            _liveTailPending.insert(key, QByteArray());
            _liveTailProjectPath.insert(key, key);
            start = length > kStartBytes ? length - kStartBytes : 0;
        } else {
            start = _liveTailOffset.value(key, length);
        }
        if (length < start) {
            _liveTailPending.insert(key, QByteArray());
            _liveTailProjectPath.insert(key, key);
            start = 0;
        }
        if (length == start) {
            _liveTailOffset.insert(key, length);
            co_return QString();
        }
        const QByteArray added = readFileSlice(*path, start, length - start);
        _liveTailOffset.insert(key, length);

        const QByteArray bytes = _liveTailPending.value(key) + added;
        const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
        // No line is complete yet, so the bytes are kept and nothing is shown; the offset has
        // already moved past them.
        if (lastLineFeed < 0) {
            _liveTailPending.insert(key, bytes);
            co_return QString();
        }
        _liveTailPending.insert(key, bytes.mid(lastLineFeed + 1));
        QStringList lines = splitSerenaLogLines(decodeSerenaLogBytes(bytes.left(lastLineFeed + 1)));
        lines.removeLast();  // the empty piece after the final line feed

        QString current = _liveTailProjectPath.value(key, key);
        QString delta;
        for (const QString &line : lines) {
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
                _liveTailProjectPath.insert(key, current);
            }
            if (serenaProjectPathBelongsTo(current, key)) {
                // A continuation line belongs to the record above it (whose
                // project is the current one) and is shown as written; only
                // record lines carry escaped line breaks.
                delta += startsWithTimestamp(line, nullptr) ? SerenaLogRecordReader::restoreSerenaRawLayout(line)
                                                                   : line;
                delta += QLatin1Char('\n');
            }
        }
        co_return delta;
    } catch (const std::exception &) {
        // After a failure the next call looks the log up again and restarts near its end instead
        // of trusting a half-updated position.
        forget(key);
        co_return QString();
    }
}

} // namespace vendrel::test::reference
