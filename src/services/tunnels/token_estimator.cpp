#include "services/tunnels/token_estimator.h"

#include "services/serena/serena_log_record_reader.h"
#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>

#include <cmath>

namespace vendrel {

qint64 estimateMcpPayloadTokens(const QString &text) {
    if (text.isEmpty()) {
        return 0;
    }
    qint64 ascii = 0;
    qint64 other = 0;
    const qsizetype size = text.size();
    const QChar *data = text.constData();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = data[i].unicode();
        if (unit < 128) {
            ++ascii;
        } else {
            ++other;
            // A surrogate pair is one code point.
            if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(data[i + 1].unicode())) {
                ++i;
            }
        }
    }
    return static_cast<qint64>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

TokenEstimator::TokenEstimator(SerenaLogIndex &index, QDateTime createdAt)
    : _index(index), _createdAt(std::move(createdAt)) {}

QString TokenEstimator::mcpPayloadForTokenEstimate(const QString &line) {
    static const QString result = QStringLiteral(" - Result:");
    static const QString application = QStringLiteral("_log_tool_application:");
    qsizetype at = line.indexOf(result);
    if (at >= 0) {
        return line.mid(at + result.size()).trimmed();
    }
    at = line.indexOf(application);
    if (at >= 0) {
        return line.mid(at + application.size()).trimmed();
    }
    return QString();
}

void TokenEstimator::startAfresh(const QString &key) {
    _tokenPendingBytes.insert(key, QByteArray());
    _tokenProjectPath.insert(key, key);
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

        const QStringList lines = splitSerenaLogLines(decodeSerenaLogBytes(bytes));
        QString current = _tokenProjectPath.value(key, key);
        std::optional<QDateTime> time;
        qint64 sum = 0;
        for (const QString &line : lines) {
            if (line.isEmpty()) {
                continue;
            }
            if (auto folder = serenaActivationProjectPath(line)) {
                current = normalizeSerenaProjectPath(*folder);
                _tokenProjectPath.insert(key, current);
            }
            if (!serenaProjectPathBelongsTo(current, key)) {
                continue;
            }
            std::optional<QDateTime> stamp;
            if (SerenaLogRecordReader::startsWithTimestamp(line, &stamp)) {
                time = stamp;
            }
            const QString payload = mcpPayloadForTokenEstimate(line);
            if (!payload.isEmpty() && (!time || *time >= _createdAt)) {
                sum += estimateMcpPayloadTokens(payload);
            }
        }
        const qint64 updated = total + sum;
        _sessionTokens.insert(key, updated);
        co_return updated;
    } catch (const std::exception &) {
        co_return total;
    }
}

} // namespace vendrel
