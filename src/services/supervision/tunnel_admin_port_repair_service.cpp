/*
 * Checks whether the loopback port in a tunnel profile can still be bound and, if not, rewrites
 * that one line with a port that can. The ports named by the profiles in the same folder are
 * gathered first, so the search does not hand out one that another profile claims. The file is
 * backed up before it is replaced, and the caller gets an updated profile to go on with. Cases
 * with nothing to repair give none, while failures on the way to a repair are thrown.
 */
#include "services/supervision/tunnel_admin_port_repair_service.h"

#include "core/errors.h"
#include "core/loopback_host.h"
#include "core/storage/atomic_file.h"
#include "core/storage/file_access.h"
#include "services/tunnels/tunnel_profile_file_editor.h"
#include "services/tunnels/tunnel_profile_file_reader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QUrl>

#include <stdexcept>
#include <utility>

namespace vendrel {

namespace {

Q_LOGGING_CATEGORY(portRepairLog, "vendrel.port-repair")

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

// A profile file's bytes: a regular file of a profile's size, never a pipe
// or device (which would hold the event loop) nor a huge file.
FileAccess::Read readProfile(const QString &path) {
    return FileAccess::readWhole(path, TunnelProfileFileReader::kMaximumFileBytes);
}

// Unlike the folder scan, which passes over an unreadable file, this throws, because a repair
// cannot go on without the profile's own bytes.
QByteArray readBytes(const QString &path) {
    FileAccess::Read read = readProfile(path);
    if (!read.bytes) {
        fail(QStringLiteral("Cannot read"), path, read.missing ? QStringLiteral("the file does not exist") : read.error);
    }
    return std::move(*read.bytes);
}

// Group 4 is a run of digits of any length, so a number too big for an int gives none. A value
// such as 70000 still comes through, and the caller checks the range.
std::optional<int> portOf(const QRegularExpressionMatch &match) {
    bool ok = false;
    const int port = match.captured(4).toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return port;
}

// An explicit port of an address or URL ("127.0.0.1:18080", "http://host:1/x"),
// with its host; none without an explicit port.
std::optional<std::pair<QString, int>> explicitPort(const QString &address) {
    QString text = address.trimmed();
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("http://"));
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.port() < 1) {
        return std::nullopt;
    }
    return std::make_pair(url.host().toLower(), url.port());
}

// Wider than the pattern used for the rewrite: it takes any host, since it only collects ports to
// avoid. The value ends at a quote, a line break or a "#", and explicitPort trims the spaces left
// over.
const QRegularExpression &anyListenAddress() {
    static const QRegularExpression pattern(QStringLiteral("^\\s*listen_addr\\s*:\\s*[\"']?([^\"'\r\n#]+)"),
                                            QRegularExpression::MultilineOption);
    return pattern;
}

const QRegularExpression &anyUrl() {
    static const QRegularExpression pattern(QStringLiteral("^\\s*url\\s*:\\s*[\"']?([^\"'\r\n#]+)"),
                                            QRegularExpression::MultilineOption);
    return pattern;
}

} // namespace

// Groups: 1 is the key with its indentation, 2 the quote or nothing, 3 the address, 4 the port, 5
// trailing blanks and a comment. The \2 requires the closing quote to equal the opening one. The
// rewrite is built from these groups, so their numbers must stay in step with portOf and
// repairIfBlocked.
const QRegularExpression &TunnelAdminPortRepairService::_listenAddress() {
    // (*ANYCRLF): a profile written with CR LF line ends matches as well.
    static const QRegularExpression pattern(
        QStringLiteral("(*ANYCRLF)^([ \\t]*listen_addr[ \\t]*:[ \\t]*)([\"']?)(127\\.0\\.0\\.1):(\\d+)\\2([ "
                       "\\t]*(?:#[^\\r\\n]*)?)$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

// Found out by really listening and closing again, so the answer holds for that moment only. Port
// 0 must be refused here: listening on it lets the system choose a port and would prove nothing.
bool TunnelAdminPortRepairService::isPortBindable(int port) {
    if (port < 1 || port > 65535) {
        return false;
    }
    QTcpServer server;
    const bool bound = server.listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port));
    server.close();
    return bound;
}

int TunnelAdminPortRepairService::_drawStart() const {
    const int span = _range.last - _range.first;
    if (_startOffset) {
        const int start = _startOffset();
        // Brings any offset into 0..span, negative ones too, as % keeps the sign in C++. With the
        // default range, -1 becomes (-1 + 30001) % 30001 = 30000, the last port.
        return ((start % (span + 1)) + span + 1) % (span + 1);
    }
    return static_cast<int>(QRandomGenerator::system()->bounded(span + 1));
}

std::optional<int> TunnelAdminPortRepairService::findFreePort(const QSet<int> &excludedPorts) const {
    const int span = _range.last - _range.first + 1;
    const int start = _drawStart();
    for (int i = 0; i < span; ++i) {
        // Wraps past the end: with the default range and start 30000, the first candidate is 48000
        // and the next 18000. Each port is tried once at most.
        const int candidate = _range.first + ((start + i) % span);
        if (!excludedPorts.contains(candidate) && isPortBindable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A listen_addr port counts whatever its host, but a url only on a loopback host, since a port on
// another machine takes none here. Lines commented out do not match, as only white space may come
// before the key.
QSet<int> TunnelAdminPortRepairService::portsNamedInProfileText(const QString &text) {
    QSet<int> ports;
    QRegularExpressionMatchIterator others = anyListenAddress().globalMatch(text);
    while (others.hasNext()) {
        if (const auto found = explicitPort(others.next().captured(1))) {
            ports.insert(found->second);
        }
    }
    QRegularExpressionMatchIterator urls = anyUrl().globalMatch(text);
    while (urls.hasNext()) {
        const auto found = explicitPort(urls.next().captured(1));
        if (found && isLoopbackHost(found->first)) {
            ports.insert(found->second);
        }
    }
    return ports;
}

QSet<int> TunnelAdminPortRepairService::portsNamedInFolder(const QString &folderPath) {
    const QDir folder(folderPath);
    if (!folder.exists()) {
        fail(QStringLiteral("Cannot list"), folder.path(), QStringLiteral("the folder does not exist"));
    }
    QSet<int> ports;
    // Hidden and system entries are listed too, so a profile with a leading dot still reserves its
    // ports.
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (!entry.isFile() || !entry.absoluteFilePath().toLower().endsWith(QLatin1String(".yaml"))) {
            continue;
        }
        // One file that is no profile (too large, unreadable, swapped for a
        // pipe meanwhile) is passed over; the others still count.
        const FileAccess::Read read = readProfile(entry.absoluteFilePath());
        if (!read.bytes) {
            if (!read.missing) {
                qCWarning(portRepairLog).noquote() << "Passing over" << entry.absoluteFilePath()
                                                   << "while looking for used ports:" << read.error;
            }
            continue;
        }
        ports.unite(portsNamedInProfileText(TunnelProfileFileReader::decodeProfileText(*read.bytes)));
    }
    return ports;
}

// Nothing is awaited inside, so the file work and the port search run without a suspension. Every
// check that gives none comes before the first write, so in those cases the file is untouched.
QCoro::Task<std::optional<TunnelAdminPortRepairResult>>
TunnelAdminPortRepairService::repairIfBlocked(TunnelProfile profile) const {
    const QString path = profile.path();
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        co_return std::nullopt;
    }
    const QByteArray bytes = readBytes(path);
    const QString text = TunnelProfileFileReader::decodeProfileText(bytes);
    const QRegularExpression &pattern = _listenAddress();
    QRegularExpressionMatchIterator matches = pattern.globalMatch(text);
    std::optional<QRegularExpressionMatch> only;
    int count = 0;
    while (matches.hasNext()) {
        only = matches.next();
        ++count;
    }
    // With two matching lines it would be unclear which one to change, so the file is left alone.
    // Past this point the match kept by the loop is the sole one.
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

    QSet<int> used = portsNamedInFolder(QFileInfo(path).absolutePath());
    // Keeps the blocked port out even if it is released during the search or the scan passed over
    // this profile.
    used.insert(*oldPort);
    const std::optional<int> newPort = findFreePort(used);
    if (!newPort) {
        throw StateError(QStringLiteral("No bindable loopback Admin/Health port is available."));
    }

    // Only a file that reads back whole is rewritten; its mode and a
    // leading byte-order mark stay as they were.
    TunnelProfileFileEditor::decodeRewritableText(bytes, path);
    const QFile::Permissions permissions = QFile::permissions(path);
    const QString replacement = only->captured(1) + only->captured(2) + QStringLiteral("127.0.0.1:") +
                                QString::number(*newPort) + only->captured(2) + only->captured(5);
    const QString newText =
        text.left(only->capturedStart(0)) + replacement + text.mid(only->capturedEnd(0));

    const QString stamp = microsecondStamp();
    const QString backup = path + ".bak-admin-port-" + stamp;
    const QString temporary = path + ".tmp-admin-port-" + stamp;
    // The backup must exist before the profile is touched. QFile::copy does not overwrite, so a
    // backup already under that name also ends the repair here.
    if (!QFile::copy(path, backup)) {
        fail(QStringLiteral("Cannot back up"), path, QStringLiteral("the copy to %1 failed").arg(backup));
    }
    try {
        writeFileAtomically(path, TunnelProfileFileEditor::encodeLikeFile(newText, bytes), temporary, permissions);
    } catch (...) {
        // A half-written temporary file is removed before the error goes on to the caller; the
        // backup stays in the folder.
        QFile::remove(temporary);
        throw;
    }
    if (QFileInfo::exists(temporary)) {
        QFile::remove(temporary);
    }

    // The returned profile has to agree with the file just written, so the text and the health
    // address change together. It is marked stopped and without a process id, ready for a launch
    // on the new port.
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
