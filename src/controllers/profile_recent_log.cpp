/*
 * Reads the tail of a log from disk on each call and returns it as text. profileRecentLog tries
 * the runtime log of the linked project first, and turns to the tunnel's error log when there is
 * no snapshot, store, linked project or line to show. Runtime logs may be continued backwards into
 * the older file, the error log is not.
 */
#include "controllers/profile_recent_log.h"

#include "controllers/app_controller.h"
#include "controllers/profile_linking.h"
#include "core/storage/file_access.h"
#include "services/settings/project_store.h"
#include "services/supervision/runtime_log.h"
#include "services/tunnels/tunnel_client_commands.h"

#include <QStringList>

namespace vendrel {

QString lastLinesOfFile(const QString &path, int maxLines) {
    constexpr qint64 kMostBytes = 64 * 1024;
    if (path.isEmpty() || maxLines <= 0) {
        return QString();
    }
    // The application's own log: a link or pipe at its place shows nothing.
    const FileAccess::Opened opened = FileAccess::openForReading(path, FileAccess::Links::refuse);
    if (!opened) {
        return QString();
    }
    const qint64 size = opened.size;
    const bool cut = size > kMostBytes;
    if (cut) {
        opened.file->seek(size - kMostBytes);
    }
    QStringList lines = QString::fromUtf8(opened.file->read(kMostBytes)).split(QLatin1Char('\n'));
    // The seek can land inside a line, or inside a UTF-8 character, so the first piece is dropped
    // whenever the start was skipped.
    if (cut && !lines.isEmpty()) {
        lines.removeFirst(); // begun mid-line
    }
    for (QString &line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
    }
    // Blank lines at the end go before the limit is applied: "a\nb\n" with maxLines 1 gives "b",
    // not the empty piece after the last newline.
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) {
        lines.removeLast();
    }
    if (lines.size() > maxLines) {
        lines = lines.mid(lines.size() - maxLines);
    }
    return lines.join(QStringLiteral("\r\n"));
}

QString lastLinesOfRuntimeLog(const QString &path, int maxLines) {
    QString lines = lastLinesOfFile(path, maxLines);
    // Just after the log moved on to a new file, the lines before come from
    // the one it left.
    const int shown = lines.isEmpty() ? 0 : static_cast<int>(lines.count(QStringLiteral("\r\n"))) + 1;
    // Only the shortfall is asked of the older log: with 40 wanted and 12 found, it supplies at
    // most 28, placed in front.
    if (!path.isEmpty() && shown < maxLines) {
        const QString older = lastLinesOfFile(RuntimeLog::olderPath(path), maxLines - shown);
        if (!older.isEmpty()) {
            lines = lines.isEmpty() ? older : older + QStringLiteral("\r\n") + lines;
        }
    }
    return lines;
}

QString profileRecentLog(const AppController &controller, const TunnelProfile &profile, int maxLines) {
    const std::optional<ManagerSnapshot> &snapshot = controller.snapshot();
    const auto &store = controller.services().projectStore;
    if (snapshot && store) {
        if (const ProjectProfile *project = linkedManagedProject(profile, *snapshot)) {
            const QString lines = lastLinesOfRuntimeLog(store->getLogFile(*project), maxLines);
            if (!lines.isEmpty()) {
                return lines;
            }
        }
    }
    return lastLinesOfFile(TunnelClientCommands::errorLogFile(profile.name()), maxLines);
}

} // namespace vendrel
