#include "services/supervision/runtime_log.h"

#include "core/storage/file_access.h"

#include <QFileInfo>

namespace vendrel {

QByteArray RuntimeLog::formatLine(const QDateTime &localTime, const QString &tag, const QString &text) {
    // QDateTime keeps milliseconds; the microsecond digits would follow only
    // when they were not zero, which at this resolution they always are.
    const QString stamp = localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    QByteArray line = stamp.toUtf8();
    line += " [";
    line += tag.toUtf8();
    line += "] ";
    line += text.toUtf8();
    line += "\r\n";
    return line;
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
