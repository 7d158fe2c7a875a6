/*
 * Names files built into the executable by their Qt resource paths, and keeps a copy of the icon
 * on disk in step with the built-in one. Each failure on the way, thrown or returned, ends as an
 * empty path.
 */
#include "core/embedded_assets.h"

#include "core/storage/atomic_file.h"
#include "core/storage/file_access.h"

#include <QDir>
#include <QFile>

#include <optional>

namespace vendrel::embedded_assets {

QString applicationIcon() { return QStringLiteral(":/vendrel/assets/app_icon.png"); }

QString lifecycleToolsModule() { return QStringLiteral(":/vendrel/assets/serena/lifecycle_tools.py"); }

QString applicationIconFile(const QString &dataFolder) {
    if (dataFolder.isEmpty()) {
        return QString();
    }
    try {
        QFile embedded(applicationIcon());
        if (!embedded.open(QIODevice::ReadOnly)) {
            return QString();
        }
        const QByteArray image = embedded.readAll();
        const QString path = QDir(dataFolder).filePath(QStringLiteral("app_icon.png"));
        const std::optional<QByteArray> present = readFileIfExists(path);
        // Compared by content, so an unchanged icon costs only a read, while a missing or
        // different file is written anew.
        if (!present || *present != image) {
            // The data folder is the user's alone, whoever makes it first.
            if (!FileAccess::makePrivateFolder(dataFolder)) {
                return QString();
            }
            writePrivateFileAtomically(path, image);
        }
        return path;
    } catch (...) {
        return QString();
    }
}

} // namespace vendrel::embedded_assets
