#include "services/serena/serena_log_record_reader.h"

#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>
#include <QTimeZone>

#include <algorithm>

namespace vendrel {

namespace {

QDateTime epoch() { return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }

bool isToolLine(const QString &line) {
    return line.contains(QLatin1String("serena.tools.tools_base:_log_tool_application")) ||
           line.contains(QLatin1String(" - Result:"));
}

// Text after a cut at a byte offset: the partial first line is dropped.
QString dropCutFirstLine(const QString &text) {
    const qsizetype lineFeed = text.indexOf(QLatin1Char('\n'));
    return lineFeed < 0 ? text : text.mid(lineFeed + 1);
}

} // namespace

SerenaLogRecordReader::SerenaLogRecordReader(SerenaLogIndex &index) : _index(index) {}

const QRegularExpression &SerenaLogRecordReader::serenaTimestampPattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}(?:[,.]\d+)?))"));
    return pattern;
}

std::optional<QDateTime> SerenaLogRecordReader::parseSerenaTime(const QString &text) {
    static const QRegularExpression layout(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?$)"));
    const QRegularExpressionMatch match = layout.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int millis = 0;
    if (match.hasCaptured(7)) {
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

bool SerenaLogRecordReader::startsWithTimestamp(const QString &line, std::optional<QDateTime> *time) {
    const QRegularExpressionMatch match = serenaTimestampPattern().match(line);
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
    static const QRegularExpression completed(QStringLiteral(R"(\btask-\d+:[^\s]+\s+completed in\b)"));
    static const QRegularExpression ended(QStringLiteral(R"(\btask-\d+:[^\s]+\s+(?:failed|cancelled|canceled)\b)"));
    static const char *const inProgressMarks[] = {
        "calltoolrequest",   "scheduling task-",       "starting execution of task-", "tools_base:_log_tool_application",
        "executeshellcommandtool", "readfiletool",     "searchforpatterntool",        "findsymboltool",
        "replacecontenttool", "create_text_file",      "replace_content"};
    for (qsizetype i = records.size() - 1; i >= 0; --i) {
        const ConsoleRecord &record = records.at(i);
        if (!record.time.isValid() || record.time.toMSecsSinceEpoch() < 1) {
            continue;
        }
        const QString text = record.head().toLower();
        if (completed.match(text).hasMatch() || ended.match(text).hasMatch()) {
            return SerenaActivityState{record.time, false};
        }
        for (const char *mark : inProgressMarks) {
            if (text.contains(QLatin1String(mark))) {
                return SerenaActivityState{record.time, true};
            }
        }
    }
    return std::nullopt;
}

QList<ConsoleRecord> SerenaLogRecordReader::recordsOfLines(const QStringList &lines, const QString &projectKey,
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
            close();
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
            }
            seenRecordLine = true;
            if (serenaProjectPathBelongsTo(current, projectKey)) {
                records.append(ConsoleRecord{stamp ? stamp->toUTC() : epoch(), restoreSerenaRawLayout(line), order++});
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
        if (record.continuationAt < 0) {
            record.continuationAt = record.text.size();
        }
        record.text += pendingBlanks + QLatin1Char('\n') + line;
        pendingBlanks.clear();
    }
    return records;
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
        const qint64 length = fileLength(*path);
        const auto cached = _serenaRecordCache.constFind(key);
        if (cached != _serenaRecordCache.constEnd() && cached->path == *path && cached->length == length) {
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

        QString current = anyActivation ? QString() : key;
        QList<ConsoleRecord> records = recordsOfLines(lines, key, current);
        if (records.size() > kRecordsKept) {
            records = records.mid(records.size() - kRecordsKept);
        }
        _serenaRecordCache.insert(key, SerenaRecordCache{*path, length, records});
        co_return records;
    } catch (const std::exception &) {
        const auto cached = _serenaRecordCache.constFind(key);
        co_return cached == _serenaRecordCache.constEnd() ? QList<ConsoleRecord>{} : cached->records;
    }
}

QCoro::Task<std::optional<QDateTime>> SerenaLogRecordReader::recoverHistoricalLastActivity(QString projectPath) {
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
        if (++read > kHistoryFilesRead) {
            break;
        }
        try {
            const qint64 length = fileLength(file);
            const qint64 start = length > kHistoryTailBytes ? length - kHistoryTailBytes : 0;
            QString text = decodeSerenaLogBytes(readFileSlice(file, start, length - start));
            if (start > 0) {
                text = dropCutFirstLine(text);
            }
            const QStringList lines = splitSerenaLogLines(text);
            for (qsizetype i = lines.size() - 1; i >= 0; --i) {
                const QString &line = lines.at(i);
                if (!line.contains(QLatin1String("serena.tools.tools_base:")) ||
                    !(line.contains(QLatin1String("_log_tool_application:")) ||
                      line.contains(QLatin1String(" - Result:")))) {
                    continue;
                }
                std::optional<QDateTime> stamp;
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

} // namespace vendrel
