#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>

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

} // namespace vendrel::test
