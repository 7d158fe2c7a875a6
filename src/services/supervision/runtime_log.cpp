#include "services/supervision/runtime_log.h"

#include "core/storage/file_access.h"

#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vendrel {

namespace {

// What is queued is written at once past this, whoever flushes next.
constexpr qsizetype kMostQueued = 4 * 1024 * 1024;

} // namespace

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
    RuntimeLog log(path);
    return log.write(localTime, tag, text);
}

RuntimeLog::RuntimeLog(QString path) : _path(std::move(path)) {}

RuntimeLog::~RuntimeLog() { flush(); }

void RuntimeLog::add(const QDateTime &localTime, const QString &tag, const QString &text) {
    try {
        _queued += formatLine(localTime, tag, text);
    } catch (...) {
        return; // a line that cannot be made is not written
    }
    if (_queued.size() > kMostQueued) {
        flush();
    }
}

bool RuntimeLog::write(const QDateTime &localTime, const QString &tag, const QString &text) {
    add(localTime, tag, text);
    return flush();
}

bool RuntimeLog::flush() {
    if (_queued.isEmpty()) {
        return true;
    }
    const QByteArray batch = std::exchange(_queued, QByteArray());
    try {
        if (_file && !_stillAtPath()) {
            _close(); // removed or replaced: a new log begins at the path
        }
        if (!_file && !_open()) {
            return false;
        }
        if (_size > 0 && _size + batch.size() > rotateAtBytes) {
            _rotate();
            if (!_file && !_open()) {
                return false;
            }
        }
        const bool written = _file->write(batch) == batch.size() && _file->flush();
        if (!written) {
            _close();
            return false;
        }
        _size += batch.size();
        return true;
    } catch (...) {
        _close();
        return false;
    }
}

bool RuntimeLog::_open() {
    if (!FileAccess::makePrivateFolder(QFileInfo(_path).absolutePath())) {
        return false;
    }
    // The log is ours: a link or pipe put in its place is replaced by a
    // fresh log, never written through.
    FileAccess::Opened opened = FileAccess::openOwnFile(_path, FileAccess::Write::append);
    if (!opened) {
        return false;
    }
    struct stat info {};
    if (::fstat(opened.file->handle(), &info) != 0) {
        return false;
    }
    _file = std::move(opened.file);
    _size = info.st_size;
    _device = static_cast<quint64>(info.st_dev);
    _inode = static_cast<quint64>(info.st_ino);
    return true;
}

bool RuntimeLog::_stillAtPath() const {
    struct stat info {};
    return ::lstat(QFile::encodeName(_path).constData(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<quint64>(info.st_dev) == _device && static_cast<quint64>(info.st_ino) == _inode;
}

void RuntimeLog::_close() {
    if (_file) {
        _file->close();
        _file.reset();
    }
    _size = 0;
}

void RuntimeLog::_rotate() {
    const QByteArray here = QFile::encodeName(_path);
    const QString older = olderPath(_path);
    bool moved = false;
    if (_size <= rotateAtBytes) {
        moved = ::rename(here.constData(), QFile::encodeName(older).constData()) == 0;
    } else {
        // Grown past the bound before it had one: only its last part is
        // kept, from the first whole line on.
        const FileAccess::Opened reading = FileAccess::openForReading(_path, FileAccess::Links::refuse);
        if (reading && reading.file->seek(reading.size - rotateAtBytes)) {
            QByteArray tail = reading.file->read(rotateAtBytes);
            tail.remove(0, tail.indexOf('\n') + 1);
            const FileAccess::Opened kept = FileAccess::openOwnFile(older, FileAccess::Write::truncate);
            moved = kept && kept.file->write(tail) == tail.size() && kept.file->flush() && ::unlink(here.constData()) == 0;
        }
    }
    _close();
    if (!moved) {
        // Nowhere to put it: the log begins afresh in its place rather than
        // grow without end.
        FileAccess::Opened emptied = FileAccess::openOwnFile(_path, FileAccess::Write::truncate);
        if (emptied) {
            emptied.file->close();
        }
    }
}

} // namespace vendrel
