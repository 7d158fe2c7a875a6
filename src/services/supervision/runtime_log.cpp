#include "services/supervision/runtime_log.h"

#include <QDir>
#include <QFile>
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
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder)) {
            return false;
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            return false;
        }
        const QByteArray line = formatLine(localTime, tag, text);
        const bool written = file.write(line) == line.size() && file.flush();
        file.close();
        return written;
    } catch (...) {
        return false;
    }
}

} // namespace vendrel
