#include "services/supervision/runtime_log.h"

#include "core/storage/file_access.h"

#include <QFileInfo>
#include <QStringList>

namespace vendrel {

QByteArray RuntimeLog::formatLine(const QDateTime &localTime, const QString &tag, const QString &text) {
    // QDateTime keeps milliseconds; the microsecond digits would follow only
    // when they were not zero, which at this resolution they always are.
    const QString stamp = localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QByteArray prefix = stamp.toUtf8();
    prefix += " [";
    prefix += tag.toUtf8();
    prefix += "] ";
    // A peer's text may hold line breaks of any kind (CR LF, a bare CR or
    // LF): each of its lines becomes a line of its own, empty ones dropped,
    // so every line of the log has the stamp and the tag.
    QString flat = text;
    flat.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    QStringList pieces = flat.split(u'\n', Qt::SkipEmptyParts);
    if (pieces.isEmpty()) {
        pieces << QString();
    }
    QByteArray lines;
    for (const QString &piece : pieces) {
        lines += prefix;
        lines += piece.toUtf8();
        lines += "\r\n";
    }
    return lines;
}

bool RuntimeLog::append(const QString &path, const QDateTime &localTime, const QString &tag, const QString &text) {
    try {
        if (!FileAccess::makePrivateFolder(QFileInfo(path).absolutePath())) {
            return false;
        }
        // The log is ours: a link or pipe put in its place is replaced by a
        // fresh log, never written through.
        FileAccess::Opened opened = FileAccess::openOwnFile(path, FileAccess::Write::append);
        if (!opened) {
            return false;
        }
        const QByteArray line = formatLine(localTime, tag, text);
        const bool written = opened.file->write(line) == line.size() && opened.file->flush();
        opened.file->close();
        return written;
    } catch (...) {
        return false;
    }
}

} // namespace vendrel
