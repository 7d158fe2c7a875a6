#pragma once

#include "services/serena/serena_log_index.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

namespace vendrel {

// Estimated tokens of a text: a quarter token per ASCII code point and two
// thirds of a token per other code point, rounded up.
qint64 estimateMcpPayloadTokens(const QString &text);

// Keeps, per project, a running estimate of the tokens of the tool calls and
// tool results that Serena logged since this estimator was made, reading
// each project's log incrementally.
class TokenEstimator {
public:
    static constexpr qint64 kFirstReadBytes = 524288;

    // Lines stamped before createdAt (local time) are not counted.
    TokenEstimator(SerenaLogIndex &index, QDateTime createdAt);

    // The payload of a tool line: the text after " - Result:", else after
    // "_log_tool_application:", trimmed; empty when it has neither.
    static QString mcpPayloadForTokenEstimate(const QString &line);

    // Reads what the project's log gained since the last call and gives the
    // project's new total. Never raises; the total never goes down.
    QCoro::Task<qint64> updateSessionTokenEstimate(QString projectPath);
    // The project's total so far (0 when never estimated).
    qint64 sessionTokens(const QString &projectKey) const { return _sessionTokens.value(projectKey, 0); }

private:
    void startAfresh(const QString &key);

    SerenaLogIndex &_index;
    QDateTime _createdAt;
    QHash<QString, QString> _tokenLogPath;
    QHash<QString, qint64> _tokenLogOffset;
    QHash<QString, QByteArray> _tokenPendingBytes;
    QHash<QString, QString> _tokenProjectPath;
    QHash<QString, qint64> _sessionTokens;
};

} // namespace vendrel
