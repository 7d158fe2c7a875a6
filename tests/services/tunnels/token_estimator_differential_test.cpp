// The token estimate on bytes against the estimate as it was written on
// decoded text (kept here, whole, as the reference): on generated logs
// appended piece by piece, both give the same total after every piece.

#include "services/tunnels/token_estimator.h"
#include "support/serena_log_fixture.h"
#include "support/serena_log_generator.h"
#include "support/test_support.h"
#include "utils/file_slice.h"
#include "utils/serena_log_owner.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cmath>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------- reference

namespace reference {

std::optional<QDateTime> parseSerenaTime(const QString &text) {
    static const QRegularExpression layout(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?$)"));
    const QRegularExpressionMatch match = layout.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    int millis = 0;
    if (match.hasCaptured(7)) {
        millis = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    }
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), millis);
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    const QDateTime local(date, time);
    if (!local.isValid()) {
        return std::nullopt;
    }
    return local;
}

bool startsWithTimestamp(const QString &line, std::optional<QDateTime> *time) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+(\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}(?:[,.]\d+)?))"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) {
        return false;
    }
    if (time) {
        QString text = match.captured(1);
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma >= 0) {
            text[comma] = QLatin1Char('.');
        }
        *time = parseSerenaTime(text);
    }
    return true;
}

qint64 tokensOf(qint64 ascii, qint64 other) {
    return static_cast<qint64>(std::ceil(static_cast<double>(ascii) / 4.0 + static_cast<double>(other) / 1.5));
}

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

class PayloadTally {
public:
    qint64 add(const QString &piece) {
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

private:
    qint64 _ascii = 0;
    qint64 _other = 0;
    qint64 _pendingAscii = 0;
    qint64 _pendingOther = 0;
    bool _started = false;
    qint64 _tokens = 0;
};

std::optional<qsizetype> payloadStart(const QString &line) {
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

class TokenEstimator {
public:
    static constexpr qint64 kFirstReadBytes = 524288;

    TokenEstimator(SerenaLogIndex &index, QDateTime createdAt) : _index(index), _createdAt(std::move(createdAt)) {}

    QCoro::Task<qint64> updateSessionTokenEstimate(QString projectPath) {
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
            lines.removeLast();
            QString current = _tokenProjectPath.value(key, key);
            std::optional<PayloadTally> open = _tokenOpenRecord.value(key);
            qint64 sum = 0;
            for (const QString &line : lines) {
                std::optional<QDateTime> time;
                if (!startsWithTimestamp(line, &time)) {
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

private:
    void startAfresh(const QString &key) {
        _tokenPendingBytes.insert(key, QByteArray());
        _tokenProjectPath.insert(key, key);
        _tokenOpenRecord.remove(key);
    }

    SerenaLogIndex &_index;
    QDateTime _createdAt;
    QHash<QString, QString> _tokenLogPath;
    QHash<QString, qint64> _tokenLogOffset;
    QHash<QString, QByteArray> _tokenPendingBytes;
    QHash<QString, QString> _tokenProjectPath;
    QHash<QString, qint64> _sessionTokens;
    QHash<QString, std::optional<PayloadTally>> _tokenOpenRecord;
};

} // namespace reference

// ---------------------------------------------------------------- tests

const QDateTime kCreated = test::SerenaLogIndexRig::start();

struct DifferentialRig : test::SerenaLogIndexRig {
    vendrel::TokenEstimator tokens{index, kCreated};
    reference::TokenEstimator expected{index, kCreated};

    // Both estimates once; gives {new, reference}.
    std::pair<qint64, qint64> update() {
        return {test::runTask(tokens.updateSessionTokenEstimate(project)),
                test::runTask(expected.updateSessionTokenEstimate(project))};
    }
};

struct Scenario {
    const char *name;
    unsigned seed;
    qsizetype headBytes;     // written before the first estimate
    qsizetype appendedBytes; // then appended in pieces
    qsizetype largestPiece;
    bool bomAtStart;
};

} // namespace

TEST(TokenEstimatorDifferentialTest, GivesTheTotalsOfTheTextReaderOnGeneratedLogs) {
    const Scenario scenarios[] = {
        {"small pieces from the start", 1, 0, 60000, 700, true},
        {"a long log first read from its last 512 KiB", 2, 900000, 200000, 5000, false},
        {"large appends read on the worker thread", 3, 20000, 3000000, 1200000, false},
        {"a log of a few lines, byte by byte", 4, 0, 4000, 3, true},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        DifferentialRig rig;
        test::SerenaLogGenerator generator(scenario.seed, kCreated.addSecs(10), rig.project,
                                           rig.tree.projectFolder(QStringLiteral("other")));
        const QByteArray activation =
            test::serenaActivationLine(kCreated.addSecs(-60), rig.project).toUtf8() + "\n";
        const QString log = rig.writeLog((scenario.bomAtStart ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + activation +
                                         generator.lines(scenario.headBytes));
        int step = 0;
        const auto [first, firstExpected] = rig.update();
        EXPECT_EQ(first, firstExpected) << "first estimate";
        for (const QByteArray &piece : generator.pieces(generator.lines(scenario.appendedBytes), scenario.largestPiece)) {
            test::SerenaLogTree::append(log, piece);
            const auto [total, expected] = rig.update();
            ASSERT_EQ(total, expected) << "after piece " << step << " of " << piece.size() << " bytes";
            ++step;
        }
        // The log replaced by a shorter one is read from its start by both.
        rig.writeLog(activation + generator.lines(3000));
        const auto [replaced, replacedExpected] = rig.update();
        EXPECT_EQ(replaced, replacedExpected) << "after the log was replaced";
        EXPECT_GT(replaced, 0);
    }
}
