#pragma once

#include "utils/file_slice.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <optional>

namespace vendrel {

// One read of a Serena log's bytes serves every reader that needs them in
// the same refresh: the console records, the token estimate and the live
// tail of an observer ask here for the bytes they read. The last slice read
// of each file is kept together with the file's identity (length,
// modification time, file id); a request within that slice while the file is
// still exactly the same is served from memory, and one that starts before
// it reads only the missing front. A file that changed in any way is read
// again, so nothing stale is ever served.
class SerenaLogSliceCache {
public:
    // Larger slices are not kept: their readers read them in chunks.
    static constexpr qint64 kMaxSliceBytes = 1048576;
    static constexpr int kMaxFiles = 8;

    // The bytes of the file from start to length (fewer when the file ends
    // first), length being the file's length as the caller measured it.
    // Raises std::runtime_error naming the file when it cannot be read.
    QByteArray read(const QString &path, qint64 start, qint64 length);

    // How many reads went to a file, and how many bytes they read.
    qint64 fileReads() const { return _fileReads; }
    qint64 bytesRead() const { return _bytesRead; }

private:
    struct Slice {
        FileIdentity identity;
        qint64 start = 0;
        QByteArray bytes;  // from start to the file's length
        quint64 used = 0;
    };

    void readFile(QByteArray &bytes, const QString &path, qint64 start, qint64 count);
    void keep(const QString &path, Slice slice);

    QHash<QString, Slice> _slices;
    quint64 _uses = 0;
    qint64 _fileReads = 0;
    qint64 _bytesRead = 0;
};

} // namespace vendrel
