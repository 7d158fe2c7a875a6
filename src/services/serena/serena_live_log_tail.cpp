#include "services/serena/serena_live_log_tail.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/console_log_formatter.h"
#include "utils/file_slice.h"
#include "utils/serena_log_bytes.h"
#include "utils/serena_log_format.h"
#include "utils/serena_log_owner.h"
#include "utils/worker_thread.h"

#include <QFileInfo>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace vendrel {


namespace {

// The newest lines of a delta, as many as a console shows (its last
// kConsoleTextMaxChars characters from a line start), and the count of the
// lines before them, built without ever holding much more of a long delta
// than that. The buffers are made once and written over.
class NewestLines {
public:
    // The one of the calling thread, emptied. Its buffers stay with the
    // thread (a worker of the shared pool or the event loop's): a fresh
    // megabyte for every read would cost more in the memory's first touch
    // than decoding the read.
    static NewestLines &ofThisThread() {
        thread_local NewestLines newest;
        newest._text.resize(0);
        newest._droppedLines = 0;
        newest._startsLine = true;
        return newest;
    }
    // The buffer that the next piece is written into, reused piece after
    // piece.
    QString &piece() {
        _piece.resize(0);
        return _piece;
    }
    void add(const QString &piece) {
        _text += piece;
        if (_text.size() <= kHeld) {
            return;
        }
        // Only the newest characters are kept from here on; the lines of
        // those let go are counted.
        qsizetype dropped = _text.size() - kConsoleTextMaxChars;
        if (_text.at(dropped).isLowSurrogate()) {
            ++dropped; // never half a character
        }
        _droppedLines += countConsoleLineFeeds(QStringView(_text).first(dropped));
        _startsLine = _text.at(dropped - 1) == QLatin1Char('\n');
        _text.remove(0, dropped);
    }
    SerenaLiveDelta take() const {
        const qsizetype start = newestConsoleLinesStart(_text, kConsoleTextMaxChars, _startsLine);
        const QStringView before = QStringView(_text).first(start);
        // A copy: the buffer itself stays this thread's, to be written over.
        return SerenaLiveDelta(QStringView(_text).sliced(start).toString(),
                               _droppedLines + countConsoleLineFeeds(before));
    }

private:
    // Twice what is kept, so that the front is let go once per that many
    // characters, not at every piece.
    static constexpr qsizetype kHeld = 2 * kConsoleTextMaxChars;

    NewestLines() { _text.reserve(kHeld); }

    QString _text;
    qint64 _droppedLines = 0;
    bool _startsLine = true;  // _text begins a line
    QString _piece;
};

} // namespace

SerenaLiveLogTail::SerenaLiveLogTail(SerenaLogIndex &index, std::shared_ptr<Clock> clock,
                                     std::shared_ptr<SerenaLogSliceCache> slices)
    : _index(index),
      _clock(clock ? std::move(clock) : Clock::system()),
      _slices(slices ? std::move(slices) : std::make_shared<SerenaLogSliceCache>()) {}

QCoro::Task<bool> SerenaLiveLogTail::primeSerenaLiveTail(QString projectPath,
                                                         std::optional<QDateTime> lastAiActivityAt) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return false;
    }
    // A read still running from before is of no use to the view that primes.
    ++_liveTailGeneration[key];
    const std::optional<QString> path = co_await _index.findLog(projectPath);
    if (!path || !QFileInfo(*path).isFile()) {
        co_return false;
    }
    const QFileInfo info(*path);
    const QDateTime modified = info.lastModified();
    if (!info.exists() || !modified.isValid()) {
        throw std::runtime_error(("Cannot read the modification time of " + *path).toStdString());
    }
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
    ++_liveTailGeneration[key];
    co_return true;
}

void SerenaLiveLogTail::forget(const QString &key) {
    ++_liveTailGeneration[key];
    _liveTailPath.remove(key);
    _liveTailResolvedAt.remove(key);
    _liveTailOffset.remove(key);
    _liveTailPending.remove(key);
}

QString SerenaLiveLogTail::deltaOfLines(QByteArrayView lines, const QString &projectKey, QString &current,
                                       bool *activated) {
    QString delta;
    appendDeltaOfLines(delta, lines, projectKey, current, activated);
    return delta;
}

void SerenaLiveLogTail::appendDeltaOfLines(QString &delta, QByteArrayView lines, const QString &projectKey,
                                           QString &current, bool *activated) {
    SerenaLogStampParser stamps;
    delta.reserve(delta.size() + lines.size());
    bool belongs = serenaProjectPathBelongsTo(current, projectKey);
    // The lines shown as they are read, with their line feeds, are decoded
    // in one go: the run of them not yet decoded starts at verbatimFrom.
    const bool verbatimEnds = !lines.contains('\r');
    qsizetype verbatimFrom = -1;
    const auto flush = [&](qsizetype upTo) {
        if (verbatimFrom >= 0) {
            appendDecodedSerenaLogPiece(delta, lines.sliced(verbatimFrom, upTo - verbatimFrom));
            verbatimFrom = -1;
        }
    };
    forEachSerenaLogLine(lines, [&](QByteArrayView line, qsizetype offset, bool last) {
        if (last) {
            flush(offset);
            return;  // the empty piece after the final line feed
        }
        if (findSerenaLogMarker<serena_log::kActivationMarker>(line) >= 0) {
            if (auto folder = serenaActivationProjectPath(decodeSerenaLogPiece(line))) {
                current = normalizeSerenaProjectPath(*folder);
                *activated = true;
                belongs = serenaProjectPathBelongsTo(current, projectKey);
            }
        }
        if (!belongs) {
            flush(offset);
            return;
        }
        // A continuation line belongs to the record above it (whose project
        // is the current one) and is shown as written; only tool record
        // lines carry escaped line breaks.
        const bool restored = line.contains('\\') && isSerenaToolLine(line) && stamps.parse(line, nullptr);
        if (verbatimEnds && !restored) {
            if (verbatimFrom < 0) {
                verbatimFrom = offset;
            }
            return;
        }
        flush(offset);
        if (restored) {
            appendRestoredSerenaLogLine(delta, line);
        } else {
            appendDecodedSerenaLogPiece(delta, line);
        }
        delta += QLatin1Char('\n');
    });
}

QCoro::Task<SerenaLiveDelta> SerenaLiveLogTail::readSerenaLiveDelta(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return SerenaLiveDelta();
    }
    if (_readsInFlight.contains(key)) {
        co_return SerenaLiveDelta();
    }
    _readsInFlight.insert(key);
    const std::weak_ptr<char> life = _life;
    SerenaLiveDelta delta = co_await readDelta(projectPath, key);
    if (!life.expired()) {
        _readsInFlight.remove(key);
    }
    co_return delta;
}

QCoro::Task<SerenaLiveDelta> SerenaLiveLogTail::readDelta(QString projectPath, QString key) {
    const std::weak_ptr<char> life = _life;
    std::optional<QString> path;
    if (_liveTailPath.contains(key)) {
        path = _liveTailPath.value(key);
    }
    const auto resolved = _liveTailResolvedAt.constFind(key);
    if (!path || resolved == _liveTailResolvedAt.constEnd() ||
        _clock->monotonicMs() - *resolved >= kLookupReuseMs) {
        path = co_await _index.findLog(projectPath);
        if (life.expired()) {
            co_return SerenaLiveDelta();
        }
        _liveTailResolvedAt.insert(key, _clock->monotonicMs());
    }
    if (!path) {
        co_return SerenaLiveDelta();
    }
    // One look at the file per poll: whether it is still a file, and its
    // length, which says whether it grew.
    const QFileInfo info(*path);
    if (!info.isFile()) {
        forget(key);
        co_return SerenaLiveDelta();
    }
    try {
        const qint64 length = info.size();
        qint64 start = 0;
        const auto followed = _liveTailPath.constFind(key);
        if (followed == _liveTailPath.constEnd() || *followed != *path) {
            _liveTailPath.insert(key, *path);
            _liveTailPending.insert(key, QByteArray());
            _liveTailProjectPath.insert(key, key);
            ++_liveTailGeneration[key];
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
            co_return SerenaLiveDelta();
        }

        struct Read {
            SerenaLogLinesRead lines;
            SerenaLiveDelta delta;
            QString current;
            bool activated = false;
        };
        // A growth that the other readers of the log may want too is read
        // through the shared slices; a larger one in chunks.
        std::optional<QByteArray> bytes;
        if (length - start <= SerenaLogSliceCache::kMaxSliceBytes) {
            bytes = _slices->read(*path, start, length);
        }
        auto work = [path = *path, start, length, bytes, pending = _liveTailPending.value(key), key,
                     current = _liveTailProjectPath.value(key, key)]() {
            Read read;
            read.current = current;
            NewestLines &newest = NewestLines::ofThisThread();
            const auto walk = [&](QByteArrayView lines, bool) {
                QString &piece = newest.piece();
                appendDeltaOfLines(piece, lines, key, read.current, &read.activated);
                newest.add(piece);
            };
            read.lines = bytes ? walkSerenaLogLines(*bytes, pending, false, walk)
                               : readSerenaLogLines(path, start, length, pending, false, walk);
            read.delta = newest.take();
            return read;
        };
        const quint64 generation = _liveTailGeneration.value(key);
        Read read;
        if (length - start > kWorkerThreadBytes) {
            read = co_await onWorkerThread(std::move(work));
            if (life.expired() || _liveTailGeneration.value(key) != generation) {
                co_return SerenaLiveDelta();  // the tail moved on meanwhile
            }
        } else {
            read = work();
        }
        _liveTailOffset.insert(key, length);
        _liveTailPending.insert(key, read.lines.pending);
        if (read.activated) {
            _liveTailProjectPath.insert(key, read.current);
        }
        co_return read.delta;
    } catch (const std::exception &) {
        if (!life.expired()) {
            forget(key);
        }
        co_return SerenaLiveDelta();
    }
}

} // namespace vendrel
