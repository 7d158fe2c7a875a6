#pragma once

#include "services/serena/serena_log_index.h"
#include "services/serena/serena_log_slice_cache.h"
#include "utils/file_slice.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QByteArrayView>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// One entry of a profile's console. Records sort by time, then by order:
// tunnel events are numbered from 0, Serena records from 1,000,000, so at
// equal times tunnel events come first. A record without a known time
// carries the epoch.
//
// A Serena record is one record line (a level and a time at its start)
// with the continuation lines below it (every line that does not start
// so, a tool result's text or a stack trace), joined by line feeds.
struct ConsoleRecord {
    QDateTime time;  // UTC
    QString text;
    qint64 order = 0;
    // Where the continuation lines start in text (at the line feed before
    // them); -1 when the record is its record line alone, 0 when its record
    // line lies before what was read.
    qsizetype continuationAt = -1;

    // The record line (restored), without the continuation lines.
    QStringView head() const { return QStringView(text).first(continuationAt < 0 ? text.size() : continuationAt); }
};

// The console records last read from one log file in one state of it.
struct SerenaRecordCache {
    QString path;
    FileIdentity identity;
    QList<ConsoleRecord> records;
};

// The newest Serena tool activity: a tool call under way, or a tool task
// that completed, failed or was cancelled.
struct SerenaActivityState {
    QDateTime time;  // UTC
    bool inProgress = false;
};

// Reads the tail of a project's Serena log into console records and finds
// the newest tool activity in them.
class SerenaLogRecordReader {
public:
    static constexpr qint64 kTailBytes = 220000;
    static constexpr int kRecordsKept = 520;
    static constexpr qint64 kFirstRecordNumber = 1000000;
    static constexpr int kHistoryFilesRead = 24;
    // An older log is searched for its last tool line backwards from its
    // end, a chunk at a time, at most kHistoryLookBackBytes back; one
    // recovery reads at most kHistoryBytesPerRecovery over all the logs.
    static constexpr qint64 kHistoryChunkBytes = 262144;
    static constexpr qint64 kHistoryLookBackBytes = 8 * 1024 * 1024;
    static constexpr qint64 kHistoryBytesPerRecovery = 32 * 1024 * 1024;

    // The log's bytes are read through slices shared with the log's other
    // readers (none: a cache of its own).
    explicit SerenaLogRecordReader(SerenaLogIndex &index, std::shared_ptr<SerenaLogSliceCache> slices = {});

    // Whether the line starts with a level and a time, that is, begins a
    // record (any other line continues the record above it); and when it
    // does, the local time it names (none when that does not parse: exactly
    // one blank must stand between date and time).
    static bool startsWithTimestamp(const QString &line, std::optional<QDateTime> *time);
    // Turns the escaped line breaks, carriage returns and tabs of a tool
    // record line back into real ones. Continuation lines are never given
    // to it: they hold the tool's text as written.
    static QString restoreSerenaRawLayout(const QString &line);
    // The newest tool state among the records, or none; only record lines
    // are looked at, never the text a tool read or wrote.
    static std::optional<SerenaActivityState> latestSerenaToolState(const QList<ConsoleRecord> &records);

    // Serena's records in the bytes of a log read from `start` to the end
    // of the file, as the line ownership rule gives them to the project key:
    // a read that does not start at the beginning drops its cut first line;
    // the lines before the tail's first activation belong to no project when
    // it holds one, to the project otherwise. Blank lines inside a record
    // are kept, blank lines at its end dropped; lines before the first
    // record line form a record of their own, without a time (the epoch).
    // Only the newest 520 records are decoded and given.
    static QList<ConsoleRecord> recordsOfTail(QByteArrayView tail, qint64 start, const QString &projectKey);
    // The time (UTC) of the newest tool line with a time in the bytes of a
    // log read from `start`, or none.
    static std::optional<QDateTime> newestToolLineTime(QByteArrayView tail, qint64 start);
    // The newest tool line with a time in bytes read from `start` (in file
    // order): its time (milliseconds since the epoch) and where it starts
    // in the file. cutFirst: the bytes may start inside a line, which is
    // then not looked at.
    struct ToolLine {
        qint64 msecs = 0;
        qint64 at = 0;
    };
    static std::optional<ToolLine> newestToolLine(QByteArrayView bytes, qint64 start, bool cutFirst);

    // The project's records in file order, at most 520; never raises. The
    // log is read again only when its length or modification time changed.
    QCoro::Task<QList<ConsoleRecord>> readSerenaNativeRecords(QString projectPath);
    // The time (UTC) of the newest tool line in the project's newest logs,
    // or none: the logs are looked at newest first, at most 24 of them, each
    // searched backwards from its end up to 8 MiB for its last tool line.
    // A log is read again only when its length or modification time
    // changed; of a log that only grew, only what it gained is read.
    QCoro::Task<std::optional<QDateTime>> recoverHistoricalLastActivity(QString projectPath);

    // How many times the older logs were read.
    qint64 historyFileReads() const { return _historyFileReads; }

private:
    SerenaLogIndex &_index;
    std::shared_ptr<SerenaLogSliceCache> _slices;
    QHash<QString, SerenaRecordCache> _serenaRecordCache;
    // The newest tool line found in each older log, in the state it was read.
    struct HistoryRead {
        FileIdentity identity;
        std::optional<ToolLine> newest;
        // Where the last whole line read ends (after its line feed); -1 when
        // that is not known, and a log that grew is read again whole.
        qint64 linesEnd = -1;
    };
    // The log's newest tool line in its state `identity`, read backwards
    // from its end (only what it gained since `known`, when it only grew);
    // what it reads is taken from *budget. None when the budget ran out
    // first. Raises when the file cannot be read.
    QCoro::Task<std::optional<HistoryRead>> _readHistory(QString file, FileIdentity identity,
                                                         std::optional<HistoryRead> known, qint64 *budget);
    QHash<QString, HistoryRead> _historyReads;
    qint64 _historyFileReads = 0;
};

} // namespace vendrel
