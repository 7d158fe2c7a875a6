/*
 * Builds argument lists for outside tools and turns their text output into process ids. Both
 * parsers split the output into lines the same way and skip lines they cannot read, so headers and
 * blank lines need no special case.
 */
#include "platform/windows_process_inspector.h"

#include <QRegularExpression>

namespace vendrel {

namespace {

// A run of CR and LF counts as one break, so CR LF output splits like LF output.
const QRegularExpression &lineBreaks() {
    static const QRegularExpression pattern(QStringLiteral("[\\r\\n]+"));
    return pattern;
}

} // namespace

QStringList WindowsProcessInspector::_commandLineArguments(qint64 pid) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
            QStringLiteral("(Get-CimInstance Win32_Process -Filter \"ProcessId = %1\").CommandLine").arg(pid)};
}

// SilentlyContinue keeps a missing process from printing an error; the output is then empty and
// parses to an empty list.
QStringList WindowsProcessInspector::_tunnelClientIdArguments() {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
            QStringLiteral("(Get-Process tunnel-client -ErrorAction SilentlyContinue).Id")};
}

QStringList WindowsProcessInspector::_netstatArguments() {
    return {QStringLiteral("-ano"), QStringLiteral("-p"), QStringLiteral("tcp")};
}

QStringList WindowsProcessInspector::_taskkillArguments(qint64 pid) {
    return {QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/T"), QStringLiteral("/F")};
}

QList<qint64> WindowsProcessInspector::_parseListeningPids(const QString &netstatOutput, int port) {
    static const QRegularExpression blanks(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    // The colon is part of the match: for port 80 an address ending in ":80" fits, but ":8080" and
    // ":180" do not.
    const QString suffix = u':' + QString::number(port);
    QList<qint64> pids;
    for (const QString &raw : netstatOutput.split(lineBreaks())) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || !line.toUpper().contains(QStringLiteral("LISTENING"))) {
            continue;
        }
        const QStringList fields = line.split(blanks);
        // A row holds protocol, local address, foreign address, state and pid, so index 1 is the
        // local address and the last field the owner.
        if (fields.size() < 5 || !fields.at(1).endsWith(suffix)) {
            continue;
        }
        bool ok = false;
        const qint64 pid = fields.last().toLongLong(&ok);
        // A process listening on several addresses of the port has a row for each, hence the
        // duplicate check.
        if (ok && !pids.contains(pid)) {
            pids.append(pid);
        }
    }
    return pids;
}

QList<qint64> WindowsProcessInspector::_parseProcessIds(const QString &output) {
    QList<qint64> pids;
    for (const QString &raw : output.split(lineBreaks())) {
        bool ok = false;
        const qint64 pid = raw.trimmed().toLongLong(&ok);
        if (ok) {
            pids.append(pid);
        }
    }
    return pids;
}

} // namespace vendrel
