#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <memory>

namespace vendrel {

// The per-project runtime log: one line per note, the local time, the tag in
// square brackets and the text, ended by CR LF.
//
// One writer per log keeps the file open: lines are queued and written in
// one piece, flushed once, by the next flush. The log is bounded on disk:
// once a write would take it past `rotateAtBytes`, it becomes `<log>.1`
// (replacing the older one) and a new log begins, so a project holds at most
// about twice the bound. A log grown larger before (by an earlier version)
// keeps only its last `rotateAtBytes` in `<log>.1`.
class RuntimeLog {
public:
    static inline const QString manager = QStringLiteral("MANAGER");
    static inline const QString serena = QStringLiteral("SERENA");
    static inline const QString serenaError = QStringLiteral("SERENA-ERR");
    static inline const QString tunnel = QStringLiteral("TUNNEL");
    static inline const QString health = QStringLiteral("HEALTH");
    static inline const QString recovery = QStringLiteral("RECOVERY");
    static inline const QString error = QStringLiteral("ERROR");

    static constexpr qint64 rotateAtBytes = 10 * 1024 * 1024;
    // Where the log goes once it reached the bound.
    static QString olderPath(const QString &path) { return path + QStringLiteral(".1"); }

    // "2026-01-31T09:05:07.123 [MANAGER] Starting tunnel-client" + CR LF, in
    // UTF-8. The time is written without a zone; a text with line breaks of
    // its own (CR LF, CR or LF) gives one such line per non-empty line.
    static QByteArray formatLine(const QDateTime &localTime, const QString &tag, const QString &text);

    // One line at once, by a writer of its own: creates the folder when
    // needed and appends the line, flushed. Never raises; a failure is
    // silently dropped (gives false).
    static bool append(const QString &path, const QDateTime &localTime, const QString &tag, const QString &text);

    explicit RuntimeLog(QString path);
    ~RuntimeLog(); // writes what is still queued
    RuntimeLog(const RuntimeLog &) = delete;
    RuntimeLog &operator=(const RuntimeLog &) = delete;

    const QString &path() const { return _path; }
    bool hasQueued() const { return !_queued.isEmpty(); }
    // Queues the line for the next flush.
    void add(const QDateTime &localTime, const QString &tag, const QString &text);
    // Writes what is queued in one piece and flushes it; a file that is no
    // longer the one at the path (removed, replaced) is let go and the log
    // opened afresh. Never raises; on a failure what was queued is dropped
    // and false given.
    bool flush();
    // add, then flush.
    bool write(const QDateTime &localTime, const QString &tag, const QString &text);

private:
    bool _open();
    bool _stillAtPath() const;
    void _close();
    void _rotate();

    QString _path;
    QByteArray _queued;
    std::unique_ptr<QFile> _file;
    qint64 _size = 0;
    // The open file's identity, to tell whether the path still names it.
    quint64 _device = 0;
    quint64 _inode = 0;
};

} // namespace vendrel
