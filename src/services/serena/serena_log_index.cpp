/*
 * Finds the log file that belongs to a project by combining a list of recent log files, the
 * project each log names and whether its process still runs. A lookup enters at findLog, which
 * first tries the log chosen last time, then walks the candidates from newest to oldest. Each
 * candidate is matched by the owner in its head or, failing that, by an activation scan that
 * resumes where it last stopped. Folder scans and activation scans are shared: a caller that
 * arrives while one runs waits for its result. Time windows, folder times and a scan counter
 * decide when remembered answers expire.
 */
#include "services/serena/serena_log_index.h"

#include "services/serena/serena_config_patches.h"

#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"
#include "utils/strict_utf8.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdlib>

namespace vendrel {

namespace {

// The owner project key named by the complete lines of the file's head. The
// line cut at the end of the head (or not yet finished by Serena) is left
// out: a folder cut short there would tie the log to the wrong project for
// good.
std::optional<QString> headOwner(const QString &file) {
    const QByteArray head = readFileSlice(file, 0, SerenaLogIndex::kOwnerHeadBytes);
    if (auto folder = serenaLogOwnerProjectPath(completeSerenaLogText(decodeSerenaLogBytes(head)))) {
        return normalizeSerenaProjectPath(*folder);
    }
    return std::nullopt;
}

// A folder's modification time in ms since the epoch; none when it is gone.
std::optional<qint64> folderModifiedMs(const QString &folder) {
    const QFileInfo info(folder);
    if (!info.exists()) {
        return std::nullopt;
    }
    const QDateTime modified = info.lastModified();
    if (!modified.isValid()) {
        return std::nullopt;
    }
    return modified.toMSecsSinceEpoch();
}

} // namespace

// Without a clock or log root the system's own are used. The process probe may stay empty;
// pidAlive then answers false.
SerenaLogIndex::SerenaLogIndex(Options options)
    : _clock(options.clock ? std::move(options.clock) : Clock::system()),
      _pidAlive(std::move(options.pidAlive)),
      _logRoot(options.logRoot ? std::move(options.logRoot) : std::function<std::optional<QString>()>(&defaultLogRoot)) {}

std::optional<QString> SerenaLogIndex::defaultLogRoot() {
    // Serena writes its logs in its own home, the one its configuration
    // lives in.
    const std::optional<QString> home = serenaHomeDirectory();
    if (!home) {
        return std::nullopt;
    }
    return *home + QStringLiteral("/logs");
}

// Takes the digits between the last underscore and the .txt ending: mcp_20250102_4711.txt gives
// 4711. Digits too long for a qint64 give none, as does a name without them.
std::optional<qint64> SerenaLogIndex::serenaLogProcessId(const QString &file) {
    static const QRegularExpression pattern(QStringLiteral(R"(_([0-9]+)\.txt$)"));
    const QRegularExpressionMatch match = pattern.match(QFileInfo(file).fileName());
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 pid = match.captured(1).toLongLong(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return pid;
}

// Stamps must come from the same monotonic clock, not from file times. The bound is exclusive: an
// age of exactly windowMs is already too old.
bool SerenaLogIndex::within(qint64 stampMs, qint64 windowMs) const {
    return _clock->monotonicMs() - stampMs < windowMs;
}

bool SerenaLogIndex::searchedFoldersChanged() const {
    if (_searchedFoldersUnsettled) {
        return true;
    }
    for (const auto &[folder, modified] : _searchedFolderTimes) {
        // Both sides are optional, so a folder that vanished or appeared since the scan counts as
        // changed, while one missing both times does not.
        if (folderModifiedMs(folder) != modified) {
            return true;
        }
    }
    return false;
}

// No probe and a failing probe both mean not running, so a lookup never fails here; findLog can
// still fall back to the newest matching log.
QCoro::Task<bool> SerenaLogIndex::pidAlive(qint64 pid) {
    if (!_pidAlive) {
        co_return false;
    }
    try {
        co_return co_await _pidAlive(pid);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<QStringList> SerenaLogIndex::recentCandidates() {
    // Folder times reveal added and removed files, but not writes to an existing log. The age
    // limit covers those, since writes change the order by modification time.
    if (_serenaLogCandidatesAt && within(*_serenaLogCandidatesAt, kCandidateReuseMs) && !searchedFoldersChanged()) {
        QStringList reused = _serenaLogCandidates;  // a member in co_return would be moved away
        co_return reused;
    }
    if (_serenaLogCandidatesScan) {
        // The copy keeps the run usable while waiting, because the member may be reset in the
        // meantime.
        const SharedRun<QStringList> running = *_serenaLogCandidatesScan;
        co_return co_await running.wait();
    }
    SharedRun<QStringList> run;
    // The slot is filled before the start: the scan has no suspension point and could finish
    // inside start, where the cleanup must find its own run.
    _serenaLogCandidatesScan = run;
    run.start([this]() { return scanRecentCandidates(); },
              [this, run]() {
                  // Only its own entry is cleared. After dropRunningScans a newer run may sit in
                  // the slot, and an older one finishing must not remove it.
                  if (_serenaLogCandidatesScan && _serenaLogCandidatesScan->sameAs(run)) {
                      _serenaLogCandidatesScan.reset();
                  }
              });
    co_return co_await run.wait();
}

QCoro::Task<QStringList> SerenaLogIndex::scanRecentCandidates() {
    const std::optional<QString> root = _logRoot();
    _searchedFolderTimes.clear();
    _searchedFoldersUnsettled = false;
    if (!root) {
        co_return QStringList{};
    }
    // Folder times are file system times: they are judged against the
    // system's own clock. Each is read before its folder is listed, so an
    // entry made in between shows as a change at the next lookup.
    const qint64 scanStartMs = QDateTime::currentMSecsSinceEpoch();
    const auto remember = [this, scanStartMs](const QString &folder) {
        const std::optional<qint64> modified = folderModifiedMs(folder);
        // A folder touched this close to the scan could change again without its recorded time
        // moving, as file system times can be coarse. The list then counts as changed at the next
        // lookup, until a scan finds the folders at rest.
        if (modified && std::abs(*modified - scanStartMs) <= kFolderTimeSettleMs) {
            _searchedFoldersUnsettled = true;
        }
        _searchedFolderTimes.append({folder, modified});
    };
    remember(*root);
    if (!QFileInfo(*root).isDir()) {
        co_return QStringList{};
    }
    QStringList folders;
    const QFileInfoList entries = QDir(*root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        folders.append(entry.filePath());
    }
    // Descending by name, so the cut below keeps the highest names. With dated names, 2025-03-02
    // comes before 2025-03-01.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return b < a; });
    if (folders.size() > kFoldersSearched) {
        folders = folders.mid(0, kFoldersSearched);
    }

    struct Candidate {
        QString path;
        QDateTime modified;
    };
    std::vector<Candidate> candidates;
    for (const QString &folder : folders) {
        remember(folder);
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
        for (const QFileInfo &file : files) {
            const QString name = file.fileName();
            if (!name.startsWith(QLatin1String("mcp_")) || !name.endsWith(QLatin1String(".txt"))) {
                continue;
            }
            const QDateTime modified = file.lastModified();
            if (!modified.isValid()) {
                continue;
            }
            candidates.push_back(Candidate{file.filePath(), modified});
        }
    }
    // Newest first, which findLog relies on when it takes the first match. Equal times keep the
    // folder order from above.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.modified > b.modified; });
    QStringList list;
    for (const Candidate &candidate : candidates) {
        if (list.size() >= kCandidatesKept) {
            break;
        }
        list.append(candidate.path);
    }
    _serenaLogCandidates = list;
    _serenaLogCandidatesAt = _clock->monotonicMs();
    // Marks a rebuilt list. findLog compares this count to tell whether a fruitless search has
    // already seen the present candidates.
    ++_candidateScans;
    co_return list;
}

QCoro::Task<std::optional<QString>> SerenaLogIndex::ownerProject(QString file) {
    const auto cached = _serenaLogOwnerCache.constFind(file);
    if (cached != _serenaLogOwnerCache.constEnd()) {
        const std::optional<QString> owner = *cached;
        co_return owner;
    }
    std::optional<QString> owner;
    try {
        owner = headOwner(file);
    } catch (const std::exception &) {
        owner.reset();
    }
    // The answer is kept per path, even when it is none or the read failed, so the head is read
    // once. Logs without an owner here are left to currentProjectPath, which does follow later
    // growth.
    _serenaLogOwnerCache.insert(file, owner);
    co_return owner;
}

// One scan per file at a time: two overlapping scans would both start from the same stored length
// and partial line.
QCoro::Task<std::optional<QString>> SerenaLogIndex::currentProjectPath(QString file) {
    const auto running = _ownerScansInFlight.constFind(file);
    if (running != _ownerScansInFlight.constEnd()) {
        const SharedRun<std::optional<QString>> scan = *running;
        co_return co_await scan.wait();
    }
    SharedRun<std::optional<QString>> run;
    _ownerScansInFlight.insert(file, run);
    run.start([this, file]() { return scanCurrentProjectPath(file); },
              [this, file, run]() {
                  const auto entry = _ownerScansInFlight.constFind(file);
                  if (entry != _ownerScansInFlight.constEnd() && entry->sameAs(run)) {
                      _ownerScansInFlight.remove(file);
                  }
              });
    co_return co_await run.wait();
}

QCoro::Task<std::optional<QString>> SerenaLogIndex::scanCurrentProjectPath(QString file) {
    const auto stored = [this, &file]() -> std::optional<QString> {
        const auto project = _ownerScanProject.constFind(file);
        if (project == _ownerScanProject.constEnd()) {
            return std::nullopt;
        }
        return *project;
    };
    try {
        qint64 scanned = _ownerScanLength.value(file, 0);
        const qint64 length = fileLength(file);
        // A file shorter than what was scanned has been replaced or cut, so the project and
        // partial line from its old content are dropped and reading starts again at 0.
        if (length < scanned) {
            _ownerScanProject.remove(file);
            _ownerScanPartialLine.remove(file);
            scanned = 0;
        }
        if (length == scanned) {
            co_return stored();
        }

        std::optional<QString> current;
        QString unfinished;
        qint64 scannedTo = length;
        // A long log seen for the first time is read only at its head and tail. The head gives the
        // starting project, and activations in the tail replace it, the last one winning.
        if (scanned == 0 && length > kFirstScanSplitBytes) {
            current = headOwner(file);
            QByteArray tail = readFileSlice(file, length - kFirstScanTailBytes, kFirstScanTailBytes);
            // A character cut at the end is read whole by the next scan.
            tail.chop(incompleteUtf8TailLength(tail));
            scannedTo = length - kFirstScanTailBytes + tail.size();
            const QStringList pieces = splitSerenaLogLines(decodeSerenaLogBytes(tail));
            for (const QString &piece : pieces) {
                if (auto folder = serenaActivationProjectPath(piece)) {
                    current = normalizeSerenaProjectPath(*folder);
                }
            }
            unfinished = pieces.last();
        } else {
            QByteArray added = readFileSlice(file, scanned, length - scanned);
            // A character cut at the end is read whole by the next scan:
            // the unfinished line is kept as text.
            added.chop(incompleteUtf8TailLength(added));
            // Counts only the bytes consumed. With 1000 scanned, a length of 1200 and 2 bytes of a
            // cut character, this is 1198, where the next scan begins.
            scannedTo = scanned + added.size();
            // The unfinished line of the last scan goes in front, so an activation line written in
            // two parts is recognised once it is whole.
            const QString text = _ownerScanPartialLine.value(file) + decodeSerenaLogBytes(added);
            const QStringList pieces = splitSerenaLogLines(text);
            current = stored();
            // The last piece has no line feed yet. It is skipped here and stored as the partial
            // line for the next scan.
            for (qsizetype i = 0; i + 1 < pieces.size(); ++i) {
                if (auto folder = serenaActivationProjectPath(pieces.at(i))) {
                    current = normalizeSerenaProjectPath(*folder);
                }
            }
            // The owner line is looked for only when reading from the start of the file, and an
            // activation found above takes precedence.
            if (!current && scanned == 0) {
                if (auto folder = serenaLogOwnerProjectPath(completeSerenaLogText(text))) {
                    current = normalizeSerenaProjectPath(*folder);
                }
            }
            unfinished = pieces.last();
        }
        // Position and partial line are stored together, even without a project. They must match,
        // or the next scan would lose or repeat text.
        _ownerScanLength.insert(file, scannedTo);
        _ownerScanPartialLine.insert(file, unfinished);
        if (current && !current->isEmpty()) {
            _ownerScanProject.insert(file, *current);
            co_return current;
        }
        co_return std::nullopt;
    } catch (const std::exception &) {
        // A failed read leaves the stored position as it was, so the next call tries the same
        // bytes again.
        co_return stored();
    }
}

QCoro::Task<bool> SerenaLogIndex::matchesProject(QString file, QString projectKey) {
    // An owner named in the head settles the question; the activation scan runs only for logs
    // without one.
    std::optional<QString> owner = co_await ownerProject(file);
    if (!owner) {
        owner = co_await currentProjectPath(file);
    }
    if (!owner) {
        co_return false;
    }
    co_return serenaProjectPathBelongsTo(*owner, projectKey);
}

QCoro::Task<std::optional<QString>> SerenaLogIndex::findLog(QString projectPath) {
    const QString trimmed = projectPath.trimmed();
    const QString key = normalizeSerenaProjectPath(trimmed);
    if (trimmed.isEmpty() || key.isEmpty()) {
        co_return std::nullopt;
    }
    const auto chosen = _serenaLogPathByProject.constFind(key);
    const std::optional<QString> previous =
        chosen == _serenaLogPathByProject.constEnd() ? std::nullopt : std::optional<QString>(*chosen);
    const auto lookedUp = _serenaLogLookupAt.constFind(key);
    const bool recentSearch = lookedUp != _serenaLogLookupAt.constEnd() && within(*lookedUp, kProjectChoiceReuseMs);

    // A fruitless search holds until the candidate list is rebuilt or its
    // folders change: a just-started server's log is looked for at once.
    const auto searchedScan = _serenaLogLookupScan.constFind(key);
    const bool sameCandidates = searchedScan != _serenaLogLookupScan.constEnd() && *searchedScan == _candidateScans;
    if (!previous && recentSearch && sameCandidates && !searchedFoldersChanged()) {
        co_return std::nullopt;
    }
    // The earlier choice is checked again for project and process before reuse. Reuse does not
    // renew the lookup time, so once kProjectChoiceReuseMs has passed a full search runs and can
    // pick a newer log.
    if (previous && QFileInfo(*previous).isFile() && recentSearch) {
        const bool serves = co_await matchesProject(*previous, key);
        if (serves) {
            const std::optional<qint64> pid = serenaLogProcessId(*previous);
            // A name without a process id cannot be checked and counts as running here, unlike in
            // the search below.
            bool running = true;
            if (pid) {
                running = co_await pidAlive(*pid);
            }
            if (running) {
                co_return previous;
            }
        }
    }

    _serenaLogLookupAt.insert(key, _clock->monotonicMs());
    const QStringList candidates = co_await recentCandidates();
    // Read after the wait, so that a rebuild caused by this very lookup is included in the count.
    _serenaLogLookupScan.insert(key, _candidateScans);
    std::optional<QString> firstServing;
    std::optional<QString> live;
    for (const QString &candidate : candidates) {
        const bool serves = co_await matchesProject(candidate, key);
        if (!serves) {
            continue;
        }
        if (!firstServing) {
            // Kept as the fallback. If the newest match has ended and an older one still runs, the
            // older is chosen; if none runs, the newest match is.
            firstServing = candidate;
        }
        const std::optional<qint64> pid = serenaLogProcessId(candidate);
        if (!pid) {
            continue;
        }
        const bool running = co_await pidAlive(*pid);
        if (running) {
            live = candidate;
            break;
        }
    }
    const std::optional<QString> result = live ? live : firstServing;
    if (result) {
        _serenaLogPathByProject.insert(key, *result);
    } else {
        // Forgetting the old choice lets the next lookup take the early exit for fruitless
        // searches.
        _serenaLogPathByProject.remove(key);
    }
    co_return result;
}

// Forgets the shared runs without touching stored results. Callers already waiting hold their own
// copies, and later lookups start new scans.
void SerenaLogIndex::dropRunningScans() {
    _ownerScansInFlight.clear();
    _serenaLogCandidatesScan.reset();
}

} // namespace vendrel
