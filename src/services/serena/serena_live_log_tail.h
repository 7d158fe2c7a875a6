#pragma once

#include "core/clock.h"
#include "models/serena_live_delta.h"
#include "services/serena/serena_log_index.h"
#include "services/serena/serena_log_slice_cache.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// Follows a project's Serena log as it grows and hands out the complete new
// lines of the project, once each.
class SerenaLiveLogTail {
public:
    static constexpr qint64 kLookupReuseMs = 5000;
    static constexpr qint64 kStartBytes = 220000;
    static constexpr qint64 kStaleAfterMs = 90000;
    // Larger reads are read and scanned on a worker thread, so that the
    // event loop runs on meanwhile.
    static constexpr qint64 kWorkerThreadBytes = 262144;

    // The log's bytes are read through slices shared with the log's other
    // readers (none: a cache of its own).
    SerenaLiveLogTail(SerenaLogIndex &index, std::shared_ptr<Clock> clock = {},
                      std::shared_ptr<SerenaLogSliceCache> slices = {});

    // Positions the tail at the last 220,000 bytes of the project's log.
    // False without a project, without a log, or when the profile's last AI
    // activity is more than 90 s newer than the log's last change. Raises
    // when the log vanishes between the lookup and reading its time/length.
    QCoro::Task<bool> primeSerenaLiveTail(QString projectPath, std::optional<QDateTime> lastAiActivityAt);
    // The project's complete new lines since the last call, each ended by a
    // line feed (record lines restored, the continuation lines of a record
    // as written); empty when nothing is new. New lines of more than 120,000
    // characters come as a console shows them: the newest lines within
    // their last 120,000 characters, with the count of the lines before
    // them. Never raises. While a call for the project is still reading,
    // another gets an empty delta: the bytes are the running call's. A read
    // that comes back after the tail was primed again or forgotten is
    // dropped (empty).
    QCoro::Task<SerenaLiveDelta> readSerenaLiveDelta(QString projectPath);

    // The delta of the complete lines of a read, walked from the project
    // key `current` (updated by activation lines; *activated set when one
    // was read).
    static QString deltaOfLines(QByteArrayView lines, const QString &projectKey, QString &current, bool *activated);
    // The same, appended to delta.
    static void appendDeltaOfLines(QString &delta, QByteArrayView lines, const QString &projectKey, QString &current,
                                   bool *activated);

private:
    void forget(const QString &key);
    QCoro::Task<SerenaLiveDelta> readDelta(QString projectPath, QString key);

    SerenaLogIndex &_index;
    std::shared_ptr<Clock> _clock;
    std::shared_ptr<SerenaLogSliceCache> _slices;
    QHash<QString, QString> _liveTailPath;
    QHash<QString, qint64> _liveTailResolvedAt;  // monotonic ms
    QHash<QString, qint64> _liveTailOffset;
    QHash<QString, QByteArray> _liveTailPending;
    QHash<QString, QString> _liveTailProjectPath;
    // Bumped whenever the tail of a project is primed, moved or forgotten:
    // a read begun before then is stale.
    QHash<QString, quint64> _liveTailGeneration;
    QSet<QString> _readsInFlight;
    std::shared_ptr<char> _life = std::make_shared<char>();
};

} // namespace vendrel
