#include "services/serena/serena_log_record_reader.h"

#include "utils/file_slice.h"
#include "utils/serena_log_bytes.h"
#include "utils/serena_log_format.h"
#include "utils/serena_log_owner.h"
#include "utils/worker_thread.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vendrel {

namespace {

bool isAsciiOnly(QStringView text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

bool isToolLine(const QString &line) {
    return line.contains(serena_log::latin1(serena_log::kToolApplicationMarker)) ||
           line.contains(serena_log::latin1(serena_log::kResultMarker));
}

// A tail read from a byte offset without its partial first line (kept
// whole when it holds no line feed), and without the byte-order mark that
// decoding the whole read would drop at its start. cut: the read may start
// inside a line (any read that does not start the file).
QByteArrayView withoutCutFirstLine(QByteArrayView tail, bool cut) {
    QByteArrayView lines = withoutSerenaLogSliceBom(tail);
    if (cut) {
        const qsizetype lineFeed = lines.indexOf('\n');
        if (lineFeed >= 0) {
            lines = lines.sliced(lineFeed + 1);
        }
    }
    return lines;
}

// One record found in the bytes, decoded only when it is among those kept.
struct RecordSpan {
    qint64 msecs = 0;  // 0: the epoch
    QByteArrayView head;
    // A record line (restored); else the text before the first record line
    // of the read, as written.
    bool recordLine = false;
    // The continuation lines, blank lines inside the record included.
    std::vector<QByteArrayView> more;
    qint64 order = 0;
};

} // namespace

SerenaLogRecordReader::SerenaLogRecordReader(SerenaLogIndex &index, std::shared_ptr<SerenaLogSliceCache> slices)
    : _index(index), _slices(slices ? std::move(slices) : std::make_shared<SerenaLogSliceCache>()) {}

bool SerenaLogRecordReader::startsWithTimestamp(const QString &line, std::optional<QDateTime> *time) {
    SerenaLogStampParser stamps;
    std::optional<qint64> msecs;
    if (!stamps.parse(line.toUtf8(), time ? &msecs : nullptr)) {
        return false;
    }
    if (time) {
        *time = msecs ? std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(*msecs).toLocalTime()) : std::nullopt;
    }
    return true;
}

QString SerenaLogRecordReader::restoreSerenaRawLayout(const QString &line) {
    if (!isToolLine(line) || !line.contains(QLatin1Char('\\'))) {
        return line;
    }
    QString out;
    out.reserve(line.size());
    const qsizetype size = line.size();
    qsizetype i = 0;
    while (i < size) {
        const QChar ch = line.at(i);
        if (ch != QLatin1Char('\\')) {
            out.append(ch);
            ++i;
            continue;
        }
        qsizetype run = 0;
        while (i + run < size && line.at(i + run) == QLatin1Char('\\')) {
            ++run;
        }
        const qsizetype next = i + run;
        if (next >= size) {
            out.append(QString(run, QLatin1Char('\\')));
            break;
        }
        const QChar letter = line.at(next);
        if (letter == QLatin1Char('n') || letter == QLatin1Char('r') || letter == QLatin1Char('t')) {
            out.append(QString(run / 2, QLatin1Char('\\')));
            if (run % 2 == 1) {
                out.append(letter == QLatin1Char('n')   ? QLatin1Char('\n')
                           : letter == QLatin1Char('r') ? QLatin1Char('\r')
                                                        : QLatin1Char('\t'));
            } else {
                out.append(letter);
            }
            i = next + 1;
        } else {
            out.append(QString(run, QLatin1Char('\\')));
            i = next;
        }
    }
    return out;
}

std::optional<SerenaActivityState> SerenaLogRecordReader::latestSerenaToolState(const QList<ConsoleRecord> &records) {
    // Only records of a tool being executed count: the MCP call, its task
    // (named after the tool's class) scheduled, started and ended, and the
    // tool's application record. Serena's start-up, its tool lists ("Loaded
    // tools", "Starting MCP server with 29 tools: [...]") and its other
    // configuration lines name tools too, and tasks of its own (a language
    // server starting) run on the same executor: none of them is activity.
    static const QRegularExpression ended(
        QStringLiteral(R"(\btask-\d+:\S*tool\s+(?:completed in|failed|cancelled|canceled)\b)"));
    static const QRegularExpression running(
        QStringLiteral(R"(\bcalltoolrequest\b|\btools_base:_log_tool_application\b|)"
                       R"(\b(?:scheduling|starting execution of) task-\d+:\S*tool\b)"));
    for (qsizetype i = records.size() - 1; i >= 0; --i) {
        const ConsoleRecord &record = records.at(i);
        if (!record.time.isValid() || record.time.toMSecsSinceEpoch() < 1) {
            continue;
        }
        // Most records name no tool at all: those are passed over without
        // a lower-case copy of their line. For a line of ASCII alone a
        // search that ignores case finds just what one in its lower-case
        // copy would; any other line is looked at in its copy.
        const QStringView head = record.head();
        if (!head.contains(QLatin1String("task-"), Qt::CaseInsensitive) &&
            !head.contains(QLatin1String("calltoolrequest"), Qt::CaseInsensitive) &&
            !head.contains(QLatin1String("_log_tool_application"), Qt::CaseInsensitive) && isAsciiOnly(head)) {
            continue;
        }
        const QString text = head.toString().toLower();
        if (!text.contains(QLatin1String("task-")) && !text.contains(QLatin1String("calltoolrequest")) &&
            !text.contains(QLatin1String("_log_tool_application"))) {
            continue;
        }
        if (ended.match(text).hasMatch()) {
            return SerenaActivityState{record.time, false};
        }
        if (running.match(text).hasMatch()) {
            return SerenaActivityState{record.time, true};
        }
    }
    return std::nullopt;
}

QList<ConsoleRecord> SerenaLogRecordReader::recordsOfTail(QByteArrayView tail, qint64 start,
                                                          const QString &projectKey) {
    const QByteArrayView lines = withoutCutFirstLine(tail, start > 0);
    const char *const sliceEnd = lines.data() + lines.size();
    const auto atSliceEnd = [sliceEnd](QByteArrayView piece) { return piece.data() + piece.size() == sliceEnd; };
    const auto activatedFolder = [&](QByteArrayView line) -> std::optional<QString> {
        if (findSerenaLogMarker<serena_log::kActivationMarker>(line) < 0) {
            return std::nullopt;
        }
        return serenaActivationProjectPath(decodeSerenaLogPiece(line, atSliceEnd(line)));
    };

    // Any line of the tail (a continuation line too) that activates a
    // project makes the lines before the first activation no project's.
    bool anyActivation = false;
    if (findSerenaLogMarker<serena_log::kActivationMarker>(lines) >= 0) {
        forEachSerenaLogLine(lines, [&](QByteArrayView line, qsizetype, bool) {
            anyActivation = anyActivation || activatedFolder(line).has_value();
        });
    }
    QString current = anyActivation ? QString() : projectKey;

    std::vector<RecordSpan> spans;
    qint64 order = kFirstRecordNumber;
    // The record being built, when it belongs to the project; its blank
    // continuation lines wait until a line with text follows them.
    bool open = false;
    bool seenRecordLine = false;
    std::vector<QByteArrayView> pendingBlanks;
    bool belongs = serenaProjectPathBelongsTo(current, projectKey);
    SerenaLogStampParser stamps;
    forEachSerenaLogLine(lines, [&](QByteArrayView line, qsizetype, bool) {
        std::optional<qint64> msecs;
        if (stamps.parse(line, &msecs)) {
            open = false;
            pendingBlanks.clear();
            if (mayBeSerenaActivation(line, stamps.prefixEnd())) {
                if (auto folder = activatedFolder(line)) {
                    current = normalizeSerenaProjectPath(*folder);
                    belongs = serenaProjectPathBelongsTo(current, projectKey);
                }
            }
            seenRecordLine = true;
            if (belongs) {
                spans.push_back(RecordSpan{msecs.value_or(0), line, true, {}, order++});
                open = true;
            }
            return;
        }
        if (isBlankSerenaLogLine(line, atSliceEnd(line))) {
            if (open) {
                pendingBlanks.push_back(line);
            }
            return;
        }
        if (!open) {
            // Text before the first record line of this read ends a record
            // whose start lies before it: a record of its own, without a
            // time, when the lines there are the project's. After a record
            // line of another project, it is that record's.
            if (seenRecordLine || !belongs) {
                return;
            }
            spans.push_back(RecordSpan{0, line, false, {}, order++});
            open = true;
            return;
        }
        std::vector<QByteArrayView> &more = spans.back().more;
        more.insert(more.end(), pendingBlanks.begin(), pendingBlanks.end());
        more.push_back(line);
        pendingBlanks.clear();
    });

    const auto decoded = [&](QString &out, QByteArrayView piece) {
        if (atSliceEnd(piece)) {
            out += decodeSerenaLogPiece(piece, true);
        } else {
            appendDecodedSerenaLogPiece(out, piece);
        }
    };
    const std::size_t first = spans.size() > static_cast<std::size_t>(kRecordsKept) ? spans.size() - kRecordsKept : 0;
    QList<ConsoleRecord> records;
    records.reserve(static_cast<qsizetype>(spans.size() - first));
    for (std::size_t i = first; i < spans.size(); ++i) {
        const RecordSpan &span = spans[i];
        ConsoleRecord record{QDateTime::fromMSecsSinceEpoch(span.msecs, Qt::UTC), QString(), span.order,
                             span.recordLine ? -1 : 0};
        if (!span.recordLine || !span.head.contains('\\') || !isSerenaToolLine(span.head)) {
            decoded(record.text, span.head);
        } else if (atSliceEnd(span.head)) {
            record.text = restoreSerenaRawLayout(decodeSerenaLogPiece(span.head, true));
        } else {
            appendRestoredSerenaLogLine(record.text, span.head);
        }
        for (const QByteArrayView piece : span.more) {
            if (record.continuationAt < 0) {
                record.continuationAt = record.text.size();
            }
            record.text += QLatin1Char('\n');
            decoded(record.text, piece);
        }
        records.append(std::move(record));
    }
    return records;
}

std::optional<SerenaLogRecordReader::ToolLine> SerenaLogRecordReader::newestToolLine(QByteArrayView bytes,
                                                                                    qint64 start, bool cutFirst) {
    const QByteArrayView lines = withoutCutFirstLine(bytes, cutFirst);
    const qint64 base = start + (lines.data() - bytes.data());
    std::optional<ToolLine> newest;
    SerenaLogStampParser stamps;
    forEachSerenaLogLine(lines, [&](QByteArrayView line, qsizetype offset, bool) {
        if (findSerenaLogMarker<serena_log::kToolsSource>(line) < 0 ||
            (findSerenaLogMarker<serena_log::kApplicationPayloadMarker>(line) < 0 &&
             findSerenaLogMarker<serena_log::kResultMarker>(line) < 0)) {
            return;
        }
        std::optional<qint64> msecs;
        if (stamps.parse(line, &msecs) && msecs) {
            newest = ToolLine{*msecs, base + offset};
        }
    });
    return newest;
}

std::optional<QDateTime> SerenaLogRecordReader::newestToolLineTime(QByteArrayView tail, qint64 start) {
    const std::optional<ToolLine> newest = newestToolLine(tail, start, start > 0);
    if (!newest) {
        return std::nullopt;
    }
    return QDateTime::fromMSecsSinceEpoch(newest->msecs, Qt::UTC);
}

QCoro::Task<QList<ConsoleRecord>> SerenaLogRecordReader::readSerenaNativeRecords(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return QList<ConsoleRecord>{};
    }
    const std::optional<QString> path = co_await _index.findLog(projectPath);
    if (!path || !QFileInfo(*path).isFile()) {
        _serenaRecordCache.remove(key);
        co_return QList<ConsoleRecord>{};
    }
    try {
        const std::optional<FileIdentity> identity = fileIdentity(*path);
        if (!identity) {
            throw std::runtime_error("the log is gone");
        }
        const auto cached = _serenaRecordCache.constFind(key);
        if (cached != _serenaRecordCache.constEnd() && cached->path == *path && cached->identity == *identity) {
            QList<ConsoleRecord> records = cached->records;  // a member in co_return would be moved away
            co_return records;
        }
        const qint64 length = identity->size;
        const qint64 start = length > kTailBytes ? length - kTailBytes : 0;
        const QList<ConsoleRecord> records = recordsOfTail(_slices->read(*path, start, length), start, key);
        _serenaRecordCache.insert(key, SerenaRecordCache{*path, *identity, records});
        co_return records;
    } catch (const std::exception &) {
        const auto cached = _serenaRecordCache.constFind(key);
        co_return cached == _serenaRecordCache.constEnd() ? QList<ConsoleRecord>{} : cached->records;
    }
}

QCoro::Task<std::optional<SerenaLogRecordReader::HistoryRead>> SerenaLogRecordReader::_readHistory(
    QString file, FileIdentity identity, std::optional<HistoryRead> known, qint64 *budget) {
    const qint64 size = identity.size;
    const qint64 floor = size > kHistoryLookBackBytes ? size - kHistoryLookBackBytes : 0;
    // A log that only grew since it was read: its lines before hold no tool
    // line newer than the one found in them, so only what it gained is read.
    const bool grown = known && known->linesEnd >= floor && known->identity.fileId == identity.fileId &&
                       known->identity.device == identity.device && known->identity.size < size &&
                       known->linesEnd <= size;
    const qint64 lower = grown ? known->linesEnd : floor;
    // Where the bytes read may start inside a line: the read of the whole
    // look-back that does not start the file.
    const bool lowerCut = !grown && floor > 0;
    HistoryRead read{identity, std::nullopt, -1};
    qint64 end = size;
    qint64 start = std::max(lower, end - kHistoryChunkBytes);
    for (bool top = true;; top = false) {
        const qint64 count = end - start;
        if (count > *budget) {
            co_return std::nullopt;
        }
        *budget -= count;
        ++_historyFileReads;
        const QByteArray bytes = readFileSlice(file, start, count);
        if (top) {
            const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
            read.linesEnd = lastLineFeed >= 0 ? start + lastLineFeed + 1 : (start == lower && !lowerCut ? lower : -1);
        }
        const bool cut = start > lower || lowerCut;
        if (const std::optional<ToolLine> found = newestToolLine(bytes, start, cut)) {
            read.newest = found;
            co_return read;
        }
        if (start <= lower) {
            break;
        }
        // The chunk before ends with the line this one starts inside (with
        // the head of a line longer than a chunk), so that line is read whole.
        const qsizetype lineFeed = bytes.indexOf('\n');
        end = start + std::min<qint64>(lineFeed >= 0 ? lineFeed + 1 : count, kHistoryChunkBytes);
        start = std::max(lower, start - kHistoryChunkBytes);
        // One chunk at a time: the event loop is served in between.
        co_await nextLoopTurn();
    }
    if (grown && known->newest && (floor == 0 || known->newest->at > floor)) {
        read.newest = known->newest;
    }
    co_return read;
}

QCoro::Task<std::optional<QDateTime>> SerenaLogRecordReader::recoverHistoricalLastActivity(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return std::nullopt;
    }
    const QStringList candidates = co_await _index.recentCandidates();
    qint64 budget = kHistoryBytesPerRecovery;
    int read = 0;
    for (const QString &file : candidates) {
        const bool serves = co_await _index.matchesProject(file, key);
        if (!serves) {
            continue;
        }
        if (++read > kHistoryFilesRead) {
            break;
        }
        try {
            const std::optional<FileIdentity> identity = fileIdentity(file);
            if (!identity) {
                continue;
            }
            // A log that has not changed since it was read gives what it gave.
            std::optional<HistoryRead> known;
            if (const auto found = _historyReads.constFind(file); found != _historyReads.constEnd()) {
                known = *found;
            }
            if (!known || !(known->identity == *identity)) {
                std::optional<HistoryRead> fresh = co_await _readHistory(file, *identity, known, &budget);
                if (!fresh) {
                    // Read enough for once: the next recovery goes on from
                    // the logs read so far.
                    co_return std::nullopt;
                }
                if (!_historyReads.contains(file) && _historyReads.size() >= 4 * kHistoryFilesRead) {
                    // Logs that are no longer among the recent ones go
                    // first; a log read again in a new state takes its own
                    // place, so a live log that grows never empties it.
                    const QSet<QString> recent(candidates.cbegin(), candidates.cend());
                    _historyReads.removeIf([&recent](const auto &entry) { return !recent.contains(entry.key()); });
                    if (_historyReads.size() >= 4 * kHistoryFilesRead) {
                        _historyReads.clear();
                    }
                }
                _historyReads.insert(file, *fresh);
                known = std::move(fresh);
            }
            if (known->newest) {
                const QDateTime newest = QDateTime::fromMSecsSinceEpoch(known->newest->msecs, Qt::UTC);
                co_return newest;
            }
        } catch (const std::exception &) {
            continue;
        }
    }
    co_return std::nullopt;
}

} // namespace vendrel
