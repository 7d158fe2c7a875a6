#pragma once

#include "core/clock.h"
#include "services/serena/serena_log_index.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace vendrel::test {

// Lines in the layout of Serena's log: level, local date and time with
// milliseconds, thread in brackets, logger:function:line, " - ", message.
QString serenaLogLine(const QDateTime &time, const QString &source, const QString &message,
                      const QString &level = QStringLiteral("INFO"));
// "Activating <name> at <folder>" from serena.agent:_activate_project.
QString serenaActivationLine(const QDateTime &time, const QString &folder);
// A tool application line of serena.tools.tools_base.
QString serenaToolLine(const QDateTime &time, const QString &text);
// A tool result line: " - Result: " and the text.
QString serenaResultLine(const QDateTime &time, const QString &text);

// A Serena log root (<home>/.serena/logs) in a temporary folder.
class SerenaLogTree {
public:
    SerenaLogTree();
    QString home() const { return _dir.path(); }
    QString root() const;
    // A folder of the temporary tree (not under the log root), for projects.
    QString projectFolder(const QString &name) const;
    // Writes (replaces) a log file <root>/<folder>/<name>; sets its
    // modification time when given. Gives the path.
    QString writeLog(const QString &folder, const QString &name, const QByteArray &content,
                     std::optional<QDateTime> modified = std::nullopt) const;
    static void append(const QString &path, const QByteArray &bytes);
    static void setModified(const QString &path, const QDateTime &modified);

private:
    QTemporaryDir _dir;
};

// A log tree with a Serena log index over it on a manual clock standing at
// 2026-01-15 12:00 local time. Processes named in alive count as running;
// rootReads counts the index's looks at the log root.
struct SerenaLogIndexRig {
    static QDateTime start() { return QDateTime(QDate(2026, 1, 15), QTime(12, 0, 0)); }

    SerenaLogTree tree;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(start());
    QList<qint64> alive;
    int rootReads = 0;
    SerenaLogIndex index{SerenaLogIndex::Options{
        clock, [this](qint64 pid) -> QCoro::Task<bool> { co_return alive.contains(pid); },
        [this]() -> std::optional<QString> {
            ++rootReads;
            return tree.root();
        }}};
    QString project = tree.projectFolder(QStringLiteral("app"));

    // Writes (replaces) <root>/day/<name>.
    QString writeLog(const QByteArray &content, const QString &name = QStringLiteral("mcp_a.txt"),
                     std::optional<QDateTime> modified = std::nullopt) const {
        return tree.writeLog(QStringLiteral("day"), name, content, modified);
    }
};

} // namespace vendrel::test
