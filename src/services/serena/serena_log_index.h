#pragma once

#include "core/clock.h"
#include "utils/async_tasks.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// Tells whether a process id names a running process.
using PidAliveCheck = std::function<QCoro::Task<bool>(qint64 pid)>;

// Finds the Serena log file that serves a project. Serena writes one log per
// server process under <home>/.serena/logs/<folder>/mcp_*.txt; a server may
// switch projects (activation lines) and old logs stay behind. Reads files
// only; keeps its caches for its own life, per instance.
class SerenaLogIndex {
public:
    struct Options {
        std::shared_ptr<Clock> clock;  // empty: the system clock
        PidAliveCheck pidAlive;        // empty: no process counts as running
        // The log root; empty: the logs folder of Serena's home.
        std::function<std::optional<QString>()> logRoot;
    };

    static constexpr int kFoldersSearched = 4;
    static constexpr int kCandidatesKept = 96;
    static constexpr qint64 kCandidateReuseMs = 30000;
    static constexpr qint64 kOwnerHeadBytes = 32768;
    static constexpr qint64 kFirstScanSplitBytes = 98304;
    static constexpr qint64 kFirstScanTailBytes = 65536;
    static constexpr qint64 kProjectChoiceReuseMs = 12000;
    // A folder modified this close to a scan may change again within the
    // same timestamp tick unseen; such a scan is not trusted for reuse.
    static constexpr qint64 kFolderTimeSettleMs = 2000;

    explicit SerenaLogIndex(Options options = {});
    SerenaLogIndex(const SerenaLogIndex &) = delete;
    SerenaLogIndex &operator=(const SerenaLogIndex &) = delete;

    // "logs" in Serena's home (serenaHomeDirectory: SERENA_HOME, else
    // USERPROFILE/.serena, else HOME/.serena); none without a home.
    static std::optional<QString> defaultLogRoot();
    // The process id named by a file name ending in "_<digits>.txt".
    static std::optional<qint64> serenaLogProcessId(const QString &file);

    // Recent candidate log files, newest first, one shared scan at a time.
    // Reused for 30 s while the folders searched (and the log root, where
    // new date folders appear) keep their modification times; rebuilt at
    // once when one of them changed.
    QCoro::Task<QStringList> recentCandidates();
    // The owner project key read from the file's head (cached for good).
    QCoro::Task<std::optional<QString>> ownerProject(QString file);
    // The project key of the latest activation in the file, scanned
    // incrementally; concurrent callers share one scan of a file.
    QCoro::Task<std::optional<QString>> currentProjectPath(QString file);
    // Whether the log serves the project key.
    QCoro::Task<bool> matchesProject(QString file, QString projectKey);
    // The log file of a project folder now, or none.
    QCoro::Task<std::optional<QString>> findLog(QString projectPath);

    // Forgets the running scans (their waiters still get their results).
    void dropRunningScans();

private:
    QCoro::Task<QStringList> scanRecentCandidates();
    QCoro::Task<std::optional<QString>> scanCurrentProjectPath(QString file);
    QCoro::Task<bool> pidAlive(qint64 pid);
    bool within(qint64 stampMs, qint64 windowMs) const;
    bool searchedFoldersChanged() const;

    std::shared_ptr<Clock> _clock;
    PidAliveCheck _pidAlive;
    std::function<std::optional<QString>()> _logRoot;

    QStringList _serenaLogCandidates;
    std::optional<qint64> _serenaLogCandidatesAt;  // monotonic ms
    std::optional<SharedRun<QStringList>> _serenaLogCandidatesScan;
    // The log root and the folders the last scan listed, with their
    // modification times then (none: missing).
    QList<std::pair<QString, std::optional<qint64>>> _searchedFolderTimes;
    bool _searchedFoldersUnsettled = false;
    quint64 _candidateScans = 0;
    QHash<QString, std::optional<QString>> _serenaLogOwnerCache;
    QHash<QString, qint64> _ownerScanLength;
    QHash<QString, QString> _ownerScanProject;
    QHash<QString, QString> _ownerScanPartialLine;
    QHash<QString, SharedRun<std::optional<QString>>> _ownerScansInFlight;
    QHash<QString, QString> _serenaLogPathByProject;
    QHash<QString, qint64> _serenaLogLookupAt;  // monotonic ms
    QHash<QString, quint64> _serenaLogLookupScan;  // the candidate scan searched
};

} // namespace vendrel
