/*
 * Moves a tunnel profile to another loopback port when the port in its listen_addr line cannot be
 * bound. The profile is handled as plain text: one pattern finds the address, and only that line
 * is rewritten. Ports named in the folder's .yaml files are avoided, and the remaining candidates
 * are probed by binding them. Nothing is written until a new port is found; then a backup is made,
 * the file is replaced and an updated profile copy is returned. An empty result means there was
 * nothing to repair or no single address to change, while failures throw.
 */
#include "services/tunnel_admin_port_repair_service.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace vendrel {

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

QString readText(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got, so a read that broke off shows only in the error state.
    if (file.error() != QFileDevice::NoError) {
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    }
    return QString::fromUtf8(bytes);
}

// Gives none when the digits overflow an int, such as 99999999999. A value like 70000 passes, so
// callers that need a real port check the range themselves.
std::optional<int> portOf(const QRegularExpressionMatch &match) {
    bool ok = false;
    const int port = match.captured(4).toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return port;
}

// Writes the new text beside the file and moves it over the file.
void replaceFile(const QString &path, const QString &temporary, const QByteArray &data) {
    QFile file(temporary);
    try {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fail(QStringLiteral("Cannot write"), temporary, file.errorString());
        }
        // flush() hands Qt's buffer to the system first; otherwise the fsync below would not cover
        // all the data.
        if (file.write(data) != data.size() || !file.flush()) {
            fail(QStringLiteral("Cannot write"), temporary, file.errorString());
        }
        if (::fsync(file.handle()) != 0) {
            fail(QStringLiteral("Cannot flush"), temporary, QString::fromLocal8Bit(std::strerror(errno)));
        }
        file.close();
        // std::rename replaces an existing target, which QFile::rename refuses to do. Both names
        // lie in one folder, so readers find either the old file or the new one.
        if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
            fail(QStringLiteral("Cannot replace"), path, QString::fromLocal8Bit(std::strerror(errno)));
        }
    } catch (...) {
        file.close();
        QFile::remove(temporary);
        throw;
    }
    if (QFileInfo::exists(temporary)) {
        QFile::remove(temporary);
    }
}

} // namespace

// Group 1 is the indentation, key and colon, 2 the optional quote, 3 the address, 4 the port and 5
// trailing blanks with a comment. The closing quote must equal the opening one. Only blanks may
// precede the key, so a commented-out line does not match.
const QRegularExpression &TunnelAdminPortRepairService::_listenAddress() {
    // (*ANYCRLF): a profile written with CR LF line ends matches as well.
    static const QRegularExpression pattern(
        QStringLiteral("(*ANYCRLF)^([ \\t]*listen_addr[ \\t]*:[ \\t]*)([\"']?)(127\\.0\\.0\\.1):(\\d+)\\2([ "
                       "\\t]*(?:#[^\\r\\n]*)?)$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

bool TunnelAdminPortRepairService::isPortBindable(int port) {
    // Without this check the cast would wrap 65537 to 1, and port 0 would let the system pick any
    // free port.
    if (port < 1 || port > 65535) {
        return false;
    }
    QTcpServer server;
    const bool bound = server.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
    server.close();
    return bound;
}

int TunnelAdminPortRepairService::_drawStart() const {
    const int span = lastPort - firstPort;
    if (_startOffset) {
        const int start = _startOffset();
        // Brings any offset, negative ones included, into 0 to span. With ten ports, -3 becomes 7
        // and 12 becomes 2.
        return ((start % (span + 1)) + span + 1) % (span + 1);
    }
    return static_cast<int>(QRandomGenerator::system()->bounded(span + 1));
}

QCoro::Task<std::optional<TunnelAdminPortRepairResult>>
TunnelAdminPortRepairService::repairIfBlocked(TunnelProfile profile) const {
    const QString path = profile.path();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        co_return std::nullopt;
    }
    const QString text = readText(path);
    const QRegularExpression &pattern = _listenAddress();
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    std::optional<QRegularExpressionMatch> only;
    int count = 0;
    while (matches.hasNext()) {
        only = matches.next();
        ++count;
    }
    // With no match or several, it is unclear which line to change, so the file stays as it is.
    if (count != 1) {
        co_return std::nullopt;
    }
    const std::optional<int> oldPort = portOf(*only);
    if (!oldPort || *oldPort < 1 || *oldPort > 65535) {
        co_return std::nullopt;
    }
    if (isPortBindable(*oldPort)) {
        co_return std::nullopt;
    }

    // Starting with the old port keeps the search from choosing it again, even if it has become
    // free meanwhile.
    QSet<int> used{*oldPort};
    const QFileInfo fileInfo(path);
    const QDir folder = fileInfo.absoluteDir();
    if (!folder.exists()) {
        fail(QStringLiteral("Cannot list"), folder.path(), QStringLiteral("the folder does not exist"));
    }
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        // The suffix test ignores case. It also leaves out earlier backups, whose names end in a
        // stamp, so their ports stay available.
        if (!entry.isFile() || !entry.absoluteFilePath().toLower().endsWith(QLatin1String(".yaml"))) {
            continue;
        }
        // An unreadable neighbour ends the repair with an exception, since its ports would be
        // unknown.
        QRegularExpressionMatchIterator other = pattern.globalMatch(readText(entry.absoluteFilePath()));
        while (other.hasNext()) {
            if (const std::optional<int> port = portOf(other.next())) {
                used.insert(*port);
            }
        }
    }

    const int span = lastPort - firstPort + 1;
    const int start = _drawStart();
    std::optional<int> newPort;
    for (int i = 0; i < span; ++i) {
        // Walks the range once, wrapping at its end. If it held five ports from 9000 and start
        // were 3, the order would be 9003, 9004, 9000, 9001, 9002.
        const int candidate = firstPort + ((start + i) % span);
        if (!used.contains(candidate) && isPortBindable(candidate)) {
            newPort = candidate;
            break;
        }
    }
    if (!newPort) {
        throw StateError(QStringLiteral("No bindable loopback Admin/Health port is available."));
    }

    // Reusing the captured parts keeps the indentation, quotes and trailing comment of the line.
    const QString replacement = only->captured(1) + only->captured(2) + QStringLiteral("127.0.0.1:") +
                                QString::number(*newPort) + only->captured(2) + only->captured(5);
    const QString newText =
        text.left(only->capturedStart(0)) + replacement + text.mid(only->capturedEnd(0));

    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const QString stamp = QString::number(micros);
    const QString backup = path + ".bak-admin-port-" + stamp;
    const QString temporary = path + ".tmp-admin-port-" + stamp;
    // QFile::copy does not overwrite an existing file, so a name already taken stops the repair
    // while the profile is still unchanged.
    if (!QFile::copy(path, backup)) {
        fail(QStringLiteral("Cannot back up"), path, QStringLiteral("the copy to %1 failed").arg(backup));
    }
    replaceFile(path, temporary, newText.toUtf8());

    // The returned copy matches the new file text and is marked stopped, with its process id
    // cleared.
    const TunnelProfile repaired = profile.copyWith({
        .rawYaml = newText,
        .healthAddress = QStringLiteral("127.0.0.1:") + QString::number(*newPort),
        .state = TunnelProfileState::stopped,
        .lastMessage = QStringLiteral("Admin/Health port repaired: ") + QString::number(*oldPort) + " -> " +
                       QString::number(*newPort),
        .clearPid = true,
    });
    co_return TunnelAdminPortRepairResult(repaired, *oldPort, *newPort);
}

} // namespace vendrel
