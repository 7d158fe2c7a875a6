#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <deque>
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
//
// A peer's output can fill the log many times over while the supervisor says
// little: the supervisor's own lines (the last `keptOwnBytes` of them) begin
// each new log, so two moves on still leave what the supervisor did.
//
// The log's folder is opened without following a link, as the error files'
// is: a link put in its place is not written through, and nothing is written.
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
    // How much of the supervisor's own lines a new log begins with.
    static constexpr qsizetype keptOwnBytes = 256 * 1024;
    // Who wrote a line: the supervisor, or a peer whose output it logs.
    enum class Origin { own, peer };
    // Where the log goes once it reached the bound.
    static QString olderPath(const QString &path) { return path + QStringLiteral(".1"); }

    // "2026-01-31T09:05:07.123 [MANAGER] Starting tunnel-client" + CR LF, in
    // UTF-8. The time is written without a zone; a text with line breaks of
    // its own (CR LF, CR or LF) gives one such line per non-empty line. So
    // that the log is safe to read in a terminal, every other control
    // character but the tab is written as a visible escape ("\x1b").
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
    void add(const QDateTime &localTime, const QString &tag, const QString &text, Origin origin = Origin::own);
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
    void _keepOwn(QByteArray lines);
    QByteArray _ownLines() const;

    QString _path;
    QByteArray _name;      // the log's name in its folder, encoded
    QByteArray _olderName; // the older log's
    QByteArray _queued;
    QByteArray _queuedOwn; // the supervisor's lines among the queued
    std::deque<QByteArray> _kept; // the supervisor's lines last written
    qsizetype _keptBytes = 0;
    int _folder = -1; // the log's folder while the log is open
    std::unique_ptr<QFile> _file;
    qint64 _size = 0;
    // The open file's identity, to tell whether the path still names it.
    quint64 _device = 0;
    quint64 _inode = 0;
};

} // namespace vendrel
