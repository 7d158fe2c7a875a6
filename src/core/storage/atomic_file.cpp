#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vendrel {

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

void syncDirectoryOf(const QString &path) {
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

void writeFileAtomically(const QString &path, const QByteArray &data) {
    writeFileAtomically(path, data, path + ".tmp");
}

void writeFileAtomically(const QString &path, const QByteArray &data, const QString &temporary) {
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fail(QStringLiteral("Cannot write"), temporary, file.errorString());
    }
    if (file.write(data) != data.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot write"), temporary, reason);
    }
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot flush"), temporary, reason);
    }
    file.close();
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        fail(QStringLiteral("Cannot replace"), path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    syncDirectoryOf(path);
}

QString microsecondStamp() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QString::number(micros);
}

std::optional<QByteArray> readFileIfExists(const QString &path) {
    QFile file(path);
    if (!file.exists()) {
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    }
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    }
    return data;
}

std::optional<QByteArray> readFileRecoveringTemporary(const QString &path,
                                                      const std::function<bool(const QByteArray &)> &isComplete) {
    const QString temporary = path + ".tmp";
    if (!QFileInfo::exists(path) && QFileInfo(temporary).isFile()) {
        std::optional<QByteArray> left = readFileIfExists(temporary);
        if (!left || !isComplete(*left)) {
            return std::nullopt;
        }
        // Best effort: if it cannot be moved into place, its content still counts.
        std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData());
        return left;
    }
    return readFileIfExists(path);
}

} // namespace vendrel
