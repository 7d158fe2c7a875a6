#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>
#include <optional>

namespace vendrel {

// Opening files without being held up or misled by what stands at a path.
//
// Reading takes regular files only: a named pipe, a device, a socket or a
// folder is refused at once with the reason (the open never waits for a
// pipe's writer), and a whole-file read refuses a file larger than the
// caller's bound before reading it.
//
// The application's own files (its logs and state files) are opened for
// writing without following a link: a link, a named pipe or a second hard
// link found at such a path is removed and a fresh file made in its place,
// so whatever it pointed at is never truncated or appended to.
class FileAccess {
public:
    enum class Links { follow, refuse };
    // Where writes go: at the end of what the file holds; from the start of
    // the emptied file; at the end of the emptied file, wherever another
    // writer has cut it to since (a child's standard error).
    enum class Write { append, truncate, truncateThenAppend };

    // Owner read and write: the permissions of the application's own files.
    static constexpr QFileDevice::Permissions ownerOnly =
        QFileDevice::Permissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    struct Opened {
        std::unique_ptr<QFile> file;  // open; null when the path could not be used
        QString error;                // why not, in English; "" when nothing is there
        bool missing = false;         // nothing at the path
        qint64 size = 0;              // the file's size when it was opened
        explicit operator bool() const { return file != nullptr; }
    };

    // A regular file opened for reading (or a resource of the program, a
    // path beginning with ":/"). With Links::refuse a link at the path is
    // refused too. Never blocks.
    static Opened openForReading(const QString &path, Links links = Links::follow);

    struct Read {
        std::optional<QByteArray> bytes;  // set on success
        QString error;                    // why not; "" when nothing is there
        bool missing = false;
    };
    // The whole of a regular file that holds at most maximumBytes; a larger
    // one is refused without reading it.
    static Read readWhole(const QString &path, qint64 maximumBytes, Links links = Links::follow);

    // One of the application's own files opened for writing, at its end or
    // emptied, created when missing. A new file gets the given permissions
    // (none: the system's default for a new file); an existing one is given
    // them when they differ. Never follows a link and never blocks.
    static Opened openOwnFile(const QString &path, Write mode,
                              std::optional<QFileDevice::Permissions> permissions = ownerOnly);
    // The same as a raw descriptor, closed on exec, for a child's standard
    // stream; -1 with the reason in error.
    static int openOwnFileDescriptor(const QString &path, Write mode, QString *error,
                                     std::optional<QFileDevice::Permissions> permissions = ownerOnly);
    // The same for a name in a folder opened with openOwnFolder.
    static int openOwnFileDescriptorAt(int folder, const QString &name, Write mode, QString *error,
                                       std::optional<QFileDevice::Permissions> permissions = ownerOnly);

    // One of the application's own folders opened as a descriptor (closed
    // on exec), for files opened relative to it; with create, made (as
    // makePrivateFolder does) when missing. A link at the path is not
    // followed, even to a folder: -1 with the reason in error, as for
    // anything else that is not a folder.
    static int openOwnFolder(const QString &path, bool create, QString *error = nullptr);

    // Creates the folder with any missing parents (each new one for the
    // owner only) and gives the folder itself owner-only access (0700),
    // whatever the umask. False with the reason in error when it cannot.
    static bool makePrivateFolder(const QString &path, QString *error = nullptr);
};

} // namespace vendrel
