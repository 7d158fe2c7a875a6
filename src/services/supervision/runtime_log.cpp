#include "services/supervision/runtime_log.h"

#include "core/storage/file_access.h"

#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vendrel {

namespace {

// What is queued is written at once past this, whoever flushes next.
constexpr qsizetype kMostQueued = 4 * 1024 * 1024;

// A character a terminal would act on rather than show: the C0 controls but
// the tab, DEL and the C1 controls (a CSI among them).
bool isControl(char16_t c) { return (c < 0x20 && c != u'\t') || (c >= 0x7f && c <= 0x9f); }

// The text in UTF-8, each control character written as "\x" and two hex
// digits of its code.
QByteArray terminalSafe(const QString &text) {
    if (std::none_of(text.cbegin(), text.cend(), [](QChar c) { return isControl(c.unicode()); })) {
        return text.toUtf8();
    }
    QString safe;
    safe.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (isControl(c.unicode())) {
            safe += QStringLiteral("\\x%1").arg(static_cast<uint>(c.unicode()), 2, 16, QLatin1Char('0'));
        } else {
            safe += c;
        }
    }
    return safe.toUtf8();
}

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
        lines += terminalSafe(piece);
        lines += "\r\n";
    }
    return lines;
}

bool RuntimeLog::append(const QString &path, const QDateTime &localTime, const QString &tag, const QString &text) {
    RuntimeLog log(path);
    return log.write(localTime, tag, text);
}

RuntimeLog::RuntimeLog(QString path)
    : _path(std::move(path)), _name(QFile::encodeName(QFileInfo(_path).fileName())),
      _olderName(QFile::encodeName(QFileInfo(olderPath(_path)).fileName())) {}

RuntimeLog::~RuntimeLog() { flush(); }

void RuntimeLog::add(const QDateTime &localTime, const QString &tag, const QString &text, Origin origin) {
    try {
        const QByteArray lines = formatLine(localTime, tag, text);
        _queued += lines;
        if (origin == Origin::own) {
            _queuedOwn += lines;
        }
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
    QByteArray own = std::exchange(_queuedOwn, QByteArray());
    try {
        if (_file && !_stillAtPath()) {
            _close(); // removed or replaced: a new log begins at the path
        }
        if (!_file && !_open()) {
            return false;
        }
        QByteArray carried;
        if (_size > 0 && _size + batch.size() > rotateAtBytes) {
            _rotate();
            if (!_file && !_open()) {
                return false;
            }
            // The new log begins with what the supervisor said lately, so a
            // peer's flood never leaves a log without it.
            if (_size == 0) {
                carried = _ownLines();
                if (carried.size() + batch.size() > rotateAtBytes) {
                    carried.clear();
                }
            }
        }
        const QByteArray &out = carried.isEmpty() ? batch : carried.append(batch);
        const bool written = _file->write(out) == out.size() && _file->flush();
        if (!written) {
            _close();
            return false;
        }
        _size += out.size();
        _keepOwn(std::move(own));
        return true;
    } catch (...) {
        _close();
        return false;
    }
}

bool RuntimeLog::_open() {
    // The folder as it stands at its path, never through a link put in its
    // place: what such a link points at is not ours to change or write to.
    const int folder = FileAccess::openOwnFolder(QFileInfo(_path).absolutePath(), true);
    if (folder < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(folder, &info) != 0 ||
        ((info.st_mode & 0777) != 0700 && info.st_uid == ::geteuid() && ::fchmod(folder, 0700) != 0)) {
        ::close(folder);
        return false;
    }
    // The log is ours: a link or pipe put in its place is replaced by a
    // fresh log, never written through.
    const int fd = FileAccess::openOwnFileDescriptorAt(folder, QString::fromUtf8(_name), FileAccess::Write::append,
                                                       nullptr);
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::close(folder);
        return false;
    }
    auto file = std::make_unique<QFile>(_path);
    if (!file->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        ::close(folder);
        return false;
    }
    _file = std::move(file);
    _folder = folder;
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
    if (_folder >= 0) {
        ::close(_folder);
        _folder = -1;
    }
    _size = 0;
}

void RuntimeLog::_keepOwn(QByteArray lines) {
    if (lines.isEmpty()) {
        return;
    }
    if (lines.size() > keptOwnBytes) {
        return; // larger than all that is kept: only the lines before it are
    }
    _keptBytes += lines.size();
    _kept.push_back(std::move(lines));
    while (_keptBytes > keptOwnBytes) {
        _keptBytes -= _kept.front().size();
        _kept.pop_front();
    }
}

QByteArray RuntimeLog::_ownLines() const {
    QByteArray lines;
    lines.reserve(_keptBytes);
    for (const QByteArray &piece : _kept) {
        lines += piece;
    }
    return lines;
}

void RuntimeLog::_rotate() {
    // Within the folder opened, so a link put in the folder's place since
    // is not followed.
    bool moved = false;
    if (_folder < 0) {
        _close();
        return;
    }
    if (_size <= rotateAtBytes) {
        moved = ::renameat(_folder, _name.constData(), _folder, _olderName.constData()) == 0;
    } else {
        // Grown past the bound before it had one: only its last part is
        // kept, from the first whole line on.
        const int fd = ::openat(_folder, _name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        QFile reading;
        struct stat info {};
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
                        !reading.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))) {
            ::close(fd);
        } else if (fd >= 0 && reading.seek(info.st_size - rotateAtBytes)) {
            QByteArray tail = reading.read(rotateAtBytes);
            tail.remove(0, tail.indexOf('\n') + 1);
            const int keptFd =
                FileAccess::openOwnFileDescriptorAt(_folder, QString::fromUtf8(_olderName), FileAccess::Write::truncate,
                                                    nullptr);
            QFile kept;
            if (keptFd >= 0 && !kept.open(keptFd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
                ::close(keptFd);
            } else if (keptFd >= 0) {
                moved = kept.write(tail) == tail.size() && kept.flush() &&
                        ::unlinkat(_folder, _name.constData(), 0) == 0;
            }
        }
    }
    if (!moved) {
        // Nowhere to put it: the log begins afresh in its place rather than
        // grow without end.
        const int emptied =
            FileAccess::openOwnFileDescriptorAt(_folder, QString::fromUtf8(_name), FileAccess::Write::truncate, nullptr);
        if (emptied >= 0) {
            ::close(emptied);
        }
    }
    _close();
}

} // namespace vendrel
