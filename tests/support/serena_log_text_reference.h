/*
 * Declares three readers that share a log index and keep their state in hashes keyed by normalised
 * project path, so one object can follow several projects. The index is held by reference and must
 * outlive them. Their coroutines use members after awaiting it, so a reader must also outlive the
 * tasks it has started.
 */
#pragma once

// The readers of Serena's log as they were written on decoded text, kept
// whole as the reference that the readers on bytes must agree with.

#include "core/clock.h"
#include "services/serena/serena_log_index.h"
#include "services/serena/serena_log_record_reader.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel::test::reference {

bool startsWithTimestamp(const QString &line, std::optional<QDateTime> *time);

// Running token count of a single record, fed piece by piece; a new record needs a new object, as
// nothing resets it.
class PayloadTally {
public:
    qint64 add(const QString &piece);

private:
    qint64 _ascii = 0;
    qint64 _other = 0;
    // Blanks seen since the last text, which join the totals above once more text arrives.
    qint64 _pendingAscii = 0;
    qint64 _pendingOther = 0;
    bool _started = false;
    bool _binary = false;
    // The rounded total at the last call, from which the next call works out its increase.
    qint64 _tokens = 0;
};

class TokenEstimator {
public:
    static constexpr qint64 kFirstReadBytes = 524288;

    TokenEstimator(SerenaLogIndex &index, QDateTime createdAt) : _index(index), _createdAt(std::move(createdAt)) {}
    QCoro::Task<qint64> updateSessionTokenEstimate(QString projectPath);

private:
    void startAfresh(const QString &key);

    SerenaLogIndex &_index;
    QDateTime _createdAt;
    QHash<QString, QString> _tokenLogPath;
    QHash<QString, qint64> _tokenLogOffset;
    // Bytes read beyond the last line feed; the offset already includes them, so losing them would
    // lose the start of a line.
    QHash<QString, QByteArray> _tokenPendingBytes;
    QHash<QString, QString> _tokenProjectPath;
    QHash<QString, qint64> _sessionTokens;
    // Holds the tally itself and not just a flag, so rounding carries on across calls.
    QHash<QString, std::optional<PayloadTally>> _tokenOpenRecord;
};

class RecordReader {
public:
    static constexpr qint64 kTailBytes = 220000;
    static constexpr int kRecordsKept = 520;
    static constexpr qint64 kFirstRecordNumber = 1000000;
    static constexpr int kHistoryFilesRead = 24;
    // An older log is searched back this far from its end, read whole.
    static constexpr qint64 kHistoryLookBackBytes = 8 * 1024 * 1024;

    explicit RecordReader(SerenaLogIndex &index) : _index(index) {}

    // current is both input and output, so the caller chooses the project that applies to lines
    // ahead of the first activation.
    static QList<ConsoleRecord> recordsOfLines(const QStringList &lines, const QString &projectKey, QString &current,
                                               qint64 firstOrder = kFirstRecordNumber);
    QCoro::Task<QList<ConsoleRecord>> readSerenaNativeRecords(QString projectPath);
    QCoro::Task<std::optional<QDateTime>> recoverHistoricalLastActivity(QString projectPath);

private:
    SerenaLogIndex &_index;
    QHash<QString, SerenaRecordCache> _serenaRecordCache;
};

class LiveLogTail {
public:
    static constexpr qint64 kLookupReuseMs = 5000;
    static constexpr qint64 kStartBytes = 220000;
    static constexpr qint64 kStaleAfterMs = 90000;

    LiveLogTail(SerenaLogIndex &index, std::shared_ptr<Clock> clock) : _index(index), _clock(std::move(clock)) {}
    QCoro::Task<bool> primeSerenaLiveTail(QString projectPath, std::optional<QDateTime> lastAiActivityAt);
    QCoro::Task<QString> readSerenaLiveDelta(QString projectPath);

private:
    void forget(const QString &key);

    SerenaLogIndex &_index;
    std::shared_ptr<Clock> _clock;
    QHash<QString, QString> _liveTailPath;
    // Monotonic milliseconds of the last index lookup, unaffected by changes of the wall clock.
    QHash<QString, qint64> _liveTailResolvedAt;
    QHash<QString, qint64> _liveTailOffset;
    QHash<QString, QByteArray> _liveTailPending;
    QHash<QString, QString> _liveTailProjectPath;
};

} // namespace vendrel::test::reference
