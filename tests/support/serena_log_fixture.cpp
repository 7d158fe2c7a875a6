/*
 * Builds log lines in Serena's layout and keeps a temporary tree of log files for them. The
 * activation, tool and result helpers all go through serenaLogLine, so the layout is set in one
 * place. Lines come back without a line ending, and the caller joins them into the content given
 * to writeLog or append. File failures in append and setModified throw.
 */
#include "support/serena_log_fixture.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace vendrel::test {

QString serenaLogLine(const QDateTime &time, const QString &source, const QString &message, const QString &level) {
    // The level is padded to five characters and a space follows, so "INFO" is followed by two
    // spaces and "ERROR" by one. A longer level is not cut.
    return level.leftJustified(5, QLatin1Char(' ')) + QLatin1Char(' ') +
           time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")) + QStringLiteral(" [MainThread] ") +
           source + QStringLiteral(" - ") + message;
}

QString serenaActivationLine(const QDateTime &time, const QString &folder) {
    // The name is the folder's last part: "/tmp/projects/app" gives "Activating app at
    // /tmp/projects/app".
    return serenaLogLine(time, QStringLiteral("serena.agent:_activate_project:412"),
                         QStringLiteral("Activating %1 at %2").arg(QFileInfo(folder).fileName(), folder));
}

QString serenaToolLine(const QDateTime &time, const QString &text) {
    return serenaLogLine(time, QStringLiteral("serena.tools.tools_base:_log_tool_application:226"), text);
}

QString serenaResultLine(const QDateTime &time, const QString &text) {
    return serenaLogLine(time, QStringLiteral("serena.tools.tools_base:_log_tool_application:232"),
                         QStringLiteral("Result: ") + text);
}

SerenaLogTree::SerenaLogTree() { QDir().mkpath(root()); }

QString SerenaLogTree::root() const { return _dir.filePath(QStringLiteral(".serena/logs")); }

QString SerenaLogTree::projectFolder(const QString &name) const {
    const QString folder = _dir.filePath(QStringLiteral("projects/") + name);
    // The folder is created on the way, so the path given back can be used at once.
    QDir().mkpath(folder);
    return folder;
}

QString SerenaLogTree::writeLog(const QString &folder, const QString &name, const QByteArray &content,
                                std::optional<QDateTime> modified) const {
    const QString directory = root() + QLatin1Char('/') + folder;
    QDir().mkpath(directory);
    const QString path = directory + QLatin1Char('/') + name;
    writeAll(path, content);
    // The time is set after the content, since writing would move it to the present again.
    if (modified) {
        setModified(path, *modified);
    }
    return path;
}

void SerenaLogTree::append(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::Append) || file.write(bytes) != bytes.size()) {
        throw std::runtime_error(("Cannot append to " + path).toStdString());
    }
}

void SerenaLogTree::setModified(const QString &path, const QDateTime &modified) {
    QFile file(path);
    // ReadWrite keeps the content, where WriteOnly alone would empty the file; the file must be
    // open for its time to be set.
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(modified, QFileDevice::FileModificationTime)) {
        throw std::runtime_error(("Cannot set the time of " + path).toStdString());
    }
}

} // namespace vendrel::test
