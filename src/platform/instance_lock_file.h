#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace vendrel {

// A lock on a file that one process holds for as long as it lives: the
// kernel lets it go when the process ends, however it ends, so a crash
// leaves nothing stale behind.
class InstanceLockFile {
public:
    struct Taken {
        std::unique_ptr<InstanceLockFile> lock;  // set when this process now holds it
        // Set when another open of the file holds it: the holder's process
        // id, 0 when the system does not tell.
        std::optional<qint64> holderPid;
        QString error;                          // why it could not be tried at all
    };
    // Takes the lock on path (created for the owner only when missing)
    // without waiting.
    static Taken take(const QString &path);

    ~InstanceLockFile();
    InstanceLockFile(const InstanceLockFile &) = delete;
    InstanceLockFile &operator=(const InstanceLockFile &) = delete;

    const QString &path() const { return _path; }

private:
    InstanceLockFile(QString path, int fd) : _path(std::move(path)), _fd(fd) {}

    QString _path;
    int _fd = -1;
};

} // namespace vendrel
