#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace vendrel {

// The per-project runtime log: one line per note, the local time, the tag in
// square brackets and the text, ended by CR LF. Appends only; no rotation.
class RuntimeLog {
public:
    static inline const QString manager = QStringLiteral("MANAGER");
    static inline const QString serena = QStringLiteral("SERENA");
    static inline const QString serenaError = QStringLiteral("SERENA-ERR");
    static inline const QString tunnel = QStringLiteral("TUNNEL");
    static inline const QString health = QStringLiteral("HEALTH");
    static inline const QString recovery = QStringLiteral("RECOVERY");
    static inline const QString error = QStringLiteral("ERROR");

    // "2026-01-31T09:05:07.123 [MANAGER] Starting tunnel-client" + CR LF, in
    // UTF-8. The time is written without a zone; a text with line breaks of
    // its own (CR LF, CR or LF) gives one such line per non-empty line.
    static QByteArray formatLine(const QDateTime &localTime, const QString &tag, const QString &text);

    // Creates the folder when needed and appends the line, flushed. Never
    // raises; a failure is silently dropped (gives false).
    static bool append(const QString &path, const QDateTime &localTime, const QString &tag, const QString &text);
};

} // namespace vendrel
