#include "services/serena/serena_live_log_tail.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/console_log_formatter.h"
#include "utils/file_slice.h"
#include "utils/serena_log_bytes.h"
#include "utils/serena_log_format.h"
#include "utils/serena_log_owner.h"
#include "utils/worker_thread.h"

#include <QFileInfo>

#include <algorithm>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace vendrel {


namespace {

// A delta as a console shows it (shortenedConsoleText), built without ever
// holding more of a long delta than the console keeps of it: its first
// characters, its last ones and its length. The buffers are made once, at
// their full size, and written over.
class ShownDelta {
public:
    // The one of the calling thread, emptied. Its buffers stay with the
    // thread (a worker of the shared pool or the event loop's): a fresh
    // megabyte for every read would cost more in the memory's first touch
    // than decoding the read.
    static ShownDelta &ofThisThread() {
        thread_local ShownDelta shown;
        shown._size = 0;
        shown._head.resize(0);
        shown._used = 0;
        return shown;
    }
    // The buffer that the next piece is written into, reused piece after
    // piece.
    QString &piece() {
        _piece.resize(0);
        return _piece;
    }
    void add(const QString &piece) {
        const qsizetype size = piece.size();
        _size += size;
        if (_head.size() < kHeadKept) {
            _head += QStringView(piece).left(kHeadKept - _head.size());
        }
        QChar *last = _last.data();
        if (_used + size <= kLastKept) {
            std::copy_n(piece.constData(), size, last + _used);
            _used += size;
            return;
        }
        // Only the last characters are kept from here on: the delta is
        // longer than a console shows whole.
        if (size >= kTailKept) {
            std::copy_n(piece.constData() + size - kTailKept, kTailKept, last);
        } else {
            std::copy(last + _used - (kTailKept - size), last + _used, last);
            std::copy_n(piece.constData(), size, last + kTailKept - size);
        }
        _used = kTailKept;
    }
    QString text() const {
        const QStringView last(_last.constData(), _used);
        // While the delta is short enough to be shown whole, all of it is
        // held.
        return _size <= kConsoleTextMaxChars ? last.toString() : shortenedConsoleText(_head, _size, last);
    }

private:
    static constexpr qsizetype kHeadKept = kConsoleTextHeadChars + 1;
    static constexpr qsizetype kTailKept = kConsoleTextTailChars + 1;
    // Room for a whole delta that is shown whole, and for the tail kept of
    // a longer one.
    static constexpr qsizetype kLastKept = kConsoleTextMaxChars + kTailKept;

    ShownDelta() {
        _head.reserve(kHeadKept);
        _last.resize(kLastKept);
    }

    qsizetype _size = 0;
    QString _head;
    QString _last;  // its first _used characters
    qsizetype _used = 0;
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

QCoro::Task<QString> SerenaLiveLogTail::readSerenaLiveDelta(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return QString();
    }
    if (_readsInFlight.contains(key)) {
        co_return QString();
    }
    _readsInFlight.insert(key);
    const std::weak_ptr<char> life = _life;
    QString delta = co_await readDelta(projectPath, key);
    if (!life.expired()) {
        _readsInFlight.remove(key);
    }
    co_return delta;
}

QCoro::Task<QString> SerenaLiveLogTail::readDelta(QString projectPath, QString key) {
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
            co_return QString();
        }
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
            co_return QString();
        }

        struct Read {
            SerenaLogLinesRead lines;
            QString delta;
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
            ShownDelta &shown = ShownDelta::ofThisThread();
            const auto walk = [&](QByteArrayView lines, bool) {
                QString &piece = shown.piece();
                appendDeltaOfLines(piece, lines, key, read.current, &read.activated);
                shown.add(piece);
            };
            read.lines = bytes ? walkSerenaLogLines(*bytes, pending, false, walk)
                               : readSerenaLogLines(path, start, length, pending, false, walk);
            read.delta = shown.text();
            return read;
        };
        const quint64 generation = _liveTailGeneration.value(key);
        Read read;
        if (length - start > kWorkerThreadBytes) {
            read = co_await onWorkerThread(std::move(work));
            if (life.expired() || _liveTailGeneration.value(key) != generation) {
                co_return QString();  // the tail moved on meanwhile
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
        co_return QString();
    }
}

} // namespace vendrel
