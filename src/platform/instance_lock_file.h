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
    // without waiting. A folder in the file's place is moved out of the way
    // first (removed when empty, else renamed beside it).
    static Taken take(const QString &path);

    // Clears a folder standing at path, where a file of ours belongs: an
    // empty one is removed, any other renamed to "<path>.stray" (or
    // "<path>.stray-2" and on), so nothing in it is lost. True when nothing
    // is in the way any more (also when there was no folder); else false
    // with the reason in error.
    static bool moveFolderOutOfTheWay(const QString &path, QString *error = nullptr);

    // The holder's note in the lock file (one line, at most 4 KiB): what a
    // later launch needs to reach it. "" when there is none.
    static QString readNote(const QString &path);
    // Replaces the note; false when it cannot be written.
    bool writeNote(const QString &note);

    ~InstanceLockFile();
    InstanceLockFile(const InstanceLockFile &) = delete;
    InstanceLockFile &operator=(const InstanceLockFile &) = delete;

    const QString &path() const { return _path; }
    // The open file the lock is held on (closed when a program is run). A
    // command handed it holds the lock too, for as long as it keeps it: the
    // lock ends when the last of them has closed it.
    int descriptor() const { return _fd; }

private:
    InstanceLockFile(QString path, int fd) : _path(std::move(path)), _fd(fd) {}

    QString _path;
    int _fd = -1;
};

} // namespace vendrel
