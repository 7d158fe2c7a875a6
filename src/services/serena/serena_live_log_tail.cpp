#include "services/serena/serena_live_log_tail.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>

#include <stdexcept>

namespace vendrel {

SerenaLiveLogTail::SerenaLiveLogTail(SerenaLogIndex &index, std::shared_ptr<Clock> clock)
    : _index(index), _clock(clock ? std::move(clock) : Clock::system()) {}

QCoro::Task<bool> SerenaLiveLogTail::primeSerenaLiveTail(QString projectPath,
                                                         std::optional<QDateTime> lastAiActivityAt) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return false;
    }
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
    co_return true;
}

void SerenaLiveLogTail::forget(const QString &key) {
    _liveTailPath.remove(key);
    _liveTailResolvedAt.remove(key);
    _liveTailOffset.remove(key);
    _liveTailPending.remove(key);
}

QCoro::Task<QString> SerenaLiveLogTail::readSerenaLiveDelta(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return QString();
    }
    std::optional<QString> path;
    if (_liveTailPath.contains(key)) {
        path = _liveTailPath.value(key);
    }
    const auto resolved = _liveTailResolvedAt.constFind(key);
    if (!path || resolved == _liveTailResolvedAt.constEnd() ||
        _clock->monotonicMs() - *resolved >= kLookupReuseMs) {
        path = co_await _index.findLog(projectPath);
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
        const QByteArray added = readFileSlice(*path, start, length - start);
        _liveTailOffset.insert(key, length);

        const QByteArray bytes = _liveTailPending.value(key) + added;
        const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
        if (lastLineFeed < 0) {
            _liveTailPending.insert(key, bytes);
            co_return QString();
        }
        _liveTailPending.insert(key, bytes.mid(lastLineFeed + 1));
        QStringList lines = splitSerenaLogLines(decodeSerenaLogBytes(bytes.left(lastLineFeed + 1)));
        lines.removeLast();  // the empty piece after the final line feed

        QString current = _liveTailProjectPath.value(key, key);
        QString delta;
        for (const QString &line : lines) {
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
                _liveTailProjectPath.insert(key, current);
            }
            if (serenaProjectPathBelongsTo(current, key)) {
                // A continuation line belongs to the record above it (whose
                // project is the current one) and is shown as written; only
                // record lines carry escaped line breaks.
                delta += SerenaLogRecordReader::isRecordLine(line) ? SerenaLogRecordReader::restoreSerenaRawLayout(line)
                                                                   : line;
                delta += QLatin1Char('\n');
            }
        }
        co_return delta;
    } catch (const std::exception &) {
        forget(key);
        co_return QString();
    }
}

} // namespace vendrel
