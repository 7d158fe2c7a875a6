#pragma once

#include "services/serena/serena_log_index.h"
#include "services/serena/serena_log_slice_cache.h"
#include "utils/async_tasks.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vendrel {

// Estimated tokens of a text: a quarter token per ASCII code point and two
// thirds of a token per other code point, rounded up.
qint64 estimateMcpPayloadTokens(const QString &text);

// The estimate of one record's payload, taken in piece by piece as its lines
// are read: after all pieces, tokens() is estimateMcpPayloadTokens of their
// concatenation, trimmed. Whitespace is held back until text follows it, so
// the blanks at either end never count.
//
// Binary data is no text: from the first piece that shows bytes that are
// not UTF-8 (a replacement character once decoded) or a control character
// other than tab, the line breaks and escape, the record adds nothing more.
class PayloadTally {
public:
    // Takes in the next piece; gives how much the estimate grew.
    qint64 add(const QString &piece);
    // The same for a piece of log bytes, decoded as the log's reader
    // decodes them (malformed sequences replaced).
    qint64 addUtf8(QByteArrayView piece);
    qint64 tokens() const { return _tokens; }
    // Whether the record turned out to be binary data.
    bool binary() const { return _binary; }

    // Whether a character is one that text does not hold: a control
    // character other than tab, the line breaks and escape, or the
    // replacement character that stands for bytes that were not UTF-8.
    static bool isBinaryCharacter(char32_t codePoint);

private:
    // A piece turned out to be binary: nothing more is counted, and what
    // was counted before it stands.
    qint64 turnBinary();
    void take(bool isAscii, bool isSpace);
    qint64 settle();

    bool _binary = false;

    qint64 _ascii = 0;
    qint64 _other = 0;
    qint64 _pendingAscii = 0;
    qint64 _pendingOther = 0;
    bool _started = false;
    qint64 _tokens = 0;
};

// Keeps, per project, a running estimate of the tokens of the tool calls and
// tool results that Serena logged since this estimator was made, reading
// each project's log incrementally.
class TokenEstimator {
public:
    static constexpr qint64 kFirstReadBytes = 524288;
    // Larger reads are read and scanned in slices of kSliceBytes, the event
    // loop running its other work between them: each slice holds the loop
    // for about a millisecond, and no trip to another thread (whose wake-up
    // waits for a free core on a busy machine) is needed. Smaller reads are
    // read at once.
    static constexpr qint64 kSlicedReadBytes = 2097152;
    static constexpr qint64 kSliceBytes = 1048576;

    // Lines stamped before createdAt (local time) are not counted. The log's
    // bytes are read through slices shared with the log's other readers
    // (none: a cache of its own).
    TokenEstimator(SerenaLogIndex &index, QDateTime createdAt, std::shared_ptr<SerenaLogSliceCache> slices = {});

    // The payload of a tool line: the text after " - Result:", else after
    // "_log_tool_application:", trimmed; empty when it has neither.
    static QString mcpPayloadForTokenEstimate(const QString &line);
    // Whether a record line carries a payload (either marker), and where it
    // starts in the line.
    static std::optional<qsizetype> payloadStart(const QString &line);
    static std::optional<qsizetype> payloadStart(QByteArrayView line);

    // Reads what the project's log gained since the last call and gives the
    // project's new total. Never raises; the total never goes down. Calls
    // for a project that overlap share one update.
    QCoro::Task<qint64> updateSessionTokenEstimate(QString projectPath);
    // The project's total so far (0 when never estimated).
    qint64 sessionTokens(const QString &projectKey) const { return _sessionTokens.value(projectKey, 0); }

private:
    void startAfresh(const QString &key);
    QCoro::Task<qint64> update(QString projectPath, QString key);

    SerenaLogIndex &_index;
    std::shared_ptr<SerenaLogSliceCache> _slices;
    QDateTime _createdAt;
    QHash<QString, QString> _tokenLogPath;
    QHash<QString, qint64> _tokenLogOffset;
    QHash<QString, QByteArray> _tokenPendingBytes;
    QHash<QString, QString> _tokenProjectPath;
    QHash<QString, qint64> _sessionTokens;
    // The project's record being read when the last read ended: its payload
    // tally, when it is a tool record of the project that counts. Its
    // continuation lines may come with the next read.
    QHash<QString, std::optional<PayloadTally>> _tokenOpenRecord;
    QHash<QString, SharedRun<qint64>> _updatesInFlight;
    // Tells an update that resumes after a slice whether the
    // estimator still exists.
    std::shared_ptr<char> _life = std::make_shared<char>();
};

} // namespace vendrel
