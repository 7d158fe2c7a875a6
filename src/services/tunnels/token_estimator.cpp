#include "services/tunnels/token_estimator.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>

#include <cmath>

namespace vendrel {

namespace {

qint64 tokensOf(qint64 ascii, qint64 other) {
    return static_cast<qint64>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

// Calls visit(isAscii, isSpace) once per code point; a surrogate pair is one
// code point.
template <typename Visit>
void forEachCodePoint(const QString &text, Visit &&visit) {
    const qsizetype size = text.size();
    const QChar *data = text.constData();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
            ++i;
            visit(false, false);
            continue;
        }
        visit(unit < 128, data[i].isSpace());
    }
}

} // namespace

qint64 estimateMcpPayloadTokens(const QString &text) {
    qint64 ascii = 0;
    qint64 other = 0;
    forEachCodePoint(text, [&](bool isAscii, bool) { ++(isAscii ? ascii : other); });
    return tokensOf(ascii, other);
}

qint64 PayloadTally::add(const QString &piece) {
    forEachCodePoint(piece, [this](bool isAscii, bool isSpace) {
        if (isSpace) {
            if (_started) {
                ++(isAscii ? _pendingAscii : _pendingOther);
            }
            return;
        }
        _started = true;
        _ascii += _pendingAscii + (isAscii ? 1 : 0);
        _other += _pendingOther + (isAscii ? 0 : 1);
        _pendingAscii = 0;
        _pendingOther = 0;
    });
    const qint64 before = _tokens;
    _tokens = tokensOf(_ascii, _other);
    return _tokens - before;
}

TokenEstimator::TokenEstimator(SerenaLogIndex &index, QDateTime createdAt)
    : _index(index), _createdAt(std::move(createdAt)) {}

std::optional<qsizetype> TokenEstimator::payloadStart(const QString &line) {
    static const QString result = QStringLiteral(" - Result:");
    static const QString application = QStringLiteral("_log_tool_application:");
    qsizetype at = line.indexOf(result);
    if (at >= 0) {
        return at + result.size();
    }
    at = line.indexOf(application);
    if (at >= 0) {
        return at + application.size();
    }
    return std::nullopt;
}

QString TokenEstimator::mcpPayloadForTokenEstimate(const QString &line) {
    const std::optional<qsizetype> start = payloadStart(line);
    return start ? line.mid(*start).trimmed() : QString();
}

void TokenEstimator::startAfresh(const QString &key) {
    _tokenPendingBytes.insert(key, QByteArray());
    _tokenProjectPath.insert(key, key);
    _tokenOpenRecord.remove(key);
}

QCoro::Task<qint64> TokenEstimator::updateSessionTokenEstimate(QString projectPath) {
    const QString key = normalizeSerenaProjectPath(projectPath.trimmed());
    if (key.isEmpty()) {
        co_return 0;
    }
    const qint64 total = _sessionTokens.value(key, 0);
    try {
        const std::optional<QString> path = co_await _index.findLog(projectPath);
        if (!path || !QFileInfo(*path).isFile()) {
            co_return total;
        }
        const qint64 length = fileLength(*path);
        const bool firstRead = !_tokenLogPath.contains(key);
        qint64 start = 0;
        if (firstRead) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            start = length > kFirstReadBytes ? length - kFirstReadBytes : 0;
        } else if (_tokenLogPath.value(key) != *path) {
            _tokenLogPath.insert(key, *path);
            startAfresh(key);
            start = 0;
        } else {
            start = _tokenLogOffset.value(key, length);
        }
        if (length < start) {
            startAfresh(key);
            start = 0;
        }
        if (start == length) {
            _tokenLogOffset.insert(key, length);
            co_return total;
        }
        const QByteArray added = readFileSlice(*path, start, length - start);
        _tokenLogOffset.insert(key, start + added.size());

        QByteArray bytes = _tokenPendingBytes.value(key) + added;
        const qsizetype lastLineFeed = bytes.lastIndexOf('\n');
        if (lastLineFeed < 0) {
            _tokenPendingBytes.insert(key, bytes);
            co_return total;
        }
        _tokenPendingBytes.insert(key, bytes.mid(lastLineFeed + 1));
        bytes.truncate(lastLineFeed + 1);
        if (firstRead && start > 0) {
            bytes.remove(0, bytes.indexOf('\n') + 1);
        }

        QStringList lines = splitSerenaLogLines(decodeSerenaLogBytes(bytes));
        lines.removeLast();  // the empty piece after the final line feed
        QString current = _tokenProjectPath.value(key, key);
        // A record's payload runs on through its continuation lines, which
        // may come with a later read: the open record lives between reads.
        std::optional<PayloadTally> open = _tokenOpenRecord.value(key);
        qint64 sum = 0;
        for (const QString &line : lines) {
            std::optional<QDateTime> time;
            if (!SerenaLogRecordReader::startsWithTimestamp(line, &time)) {
                if (open) {
                    sum += open->add(QLatin1Char('\n') + line);
                }
                continue;
            }
            open.reset();
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
                _tokenProjectPath.insert(key, current);
            }
            const std::optional<qsizetype> start = payloadStart(line);
            if (!start || !serenaProjectPathBelongsTo(current, key) || (time && *time < _createdAt)) {
                continue;
            }
            open.emplace();
            sum += open->add(line.mid(*start));
        }
        _tokenOpenRecord.insert(key, open);
        const qint64 updated = total + sum;
        _sessionTokens.insert(key, updated);
        co_return updated;
    } catch (const std::exception &) {
        co_return total;
    }
}

} // namespace vendrel
