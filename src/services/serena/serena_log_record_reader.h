#pragma once

#include "services/serena/serena_log_index.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// One entry of a profile's console. Records sort by time, then by order:
// tunnel events are numbered from 0, Serena lines from 1,000,000, so at
// equal times tunnel events come first. A record without a known time
// carries the epoch.
struct ConsoleRecord {
    QDateTime time;  // UTC
    QString text;
    qint64 order = 0;
};

// The console records last read from one log file at one length.
struct SerenaRecordCache {
    QString path;
    qint64 length = 0;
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
    static constexpr qint64 kHistoryTailBytes = 262144;

    explicit SerenaLogRecordReader(SerenaLogIndex &index);

    // Level word, blanks, then the date and time of day (group 1) with an
    // optional fraction after "," or ".".
    static const QRegularExpression &serenaTimestampPattern();
    // Whether the line starts with a level and a time; and when it does, the
    // local time it names (none when that does not parse: exactly one blank
    // must stand between date and time).
    static bool startsWithTimestamp(const QString &line, std::optional<QDateTime> *time);
    // Parses "yyyy-MM-dd HH:mm:ss" with an optional fraction after "," or "."
    // as local time.
    static std::optional<QDateTime> parseSerenaTime(const QString &text);
    // Turns the escaped line breaks, carriage returns and tabs of a tool
    // line back into real ones.
    static QString restoreSerenaRawLayout(const QString &line);
    // The newest tool state among the records, or none.
    static std::optional<SerenaActivityState> latestSerenaToolState(const QList<ConsoleRecord> &records);

    // The project's records in file order, at most 520; never raises.
    QCoro::Task<QList<ConsoleRecord>> readSerenaNativeRecords(QString projectPath);
    // The time (UTC) of the newest tool line in the project's older logs, or
    // none; reads at most 24 files of at most 256 KiB.
    QCoro::Task<std::optional<QDateTime>> recoverHistoricalLastActivity(QString projectPath);

private:
    SerenaLogIndex &_index;
    QHash<QString, SerenaRecordCache> _serenaRecordCache;
};

} // namespace vendrel
