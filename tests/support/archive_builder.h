#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace vendrel::test {

// One entry of a test archive.
struct ArchiveEntry {
    enum class Kind { file, directory, symlink, hardlink };
    QString name;
    QByteArray content;      // a file's bytes
    Kind kind = Kind::file;
    QString linkTarget;      // for links
    int mode = 0755;

    static ArchiveEntry file(QString name, QByteArray content, int mode = 0755) {
        return ArchiveEntry{std::move(name), std::move(content), Kind::file, {}, mode};
    }
    static ArchiveEntry directory(QString name) { return ArchiveEntry{std::move(name), {}, Kind::directory, {}, 0755}; }
    static ArchiveEntry symlink(QString name, QString target) {
        return ArchiveEntry{std::move(name), {}, Kind::symlink, std::move(target), 0777};
    }
    static ArchiveEntry hardlink(QString name, QString target) {
        return ArchiveEntry{std::move(name), {}, Kind::hardlink, std::move(target), 0755};
    }
};

enum class ArchiveFormat { zip, tarGz };

// Builds an archive in memory with libarchive's writer; entry names are
// stored exactly as given (even "../x" or "/abs").
QByteArray buildArchive(ArchiveFormat format, const QList<ArchiveEntry> &entries);

} // namespace vendrel::test
