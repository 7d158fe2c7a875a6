#include "services/processes/detached_process_launcher.h"

#include "core/storage/file_access.h"
#include "platform/environment_entries.h"
#include "platform/linux_hidden_process_launcher.h"

#include <QRegularExpression>

namespace vendrel {

namespace {

QString launchErrorText(const QString &executable, const QStringList &arguments, const QString &message) {
    QString command = executable;
    if (!arguments.isEmpty()) {
        command += u' ' + arguments.join(u' ');
    }
    return message + u'\n' + command;
}

// The lines of the last 64 KiB of a process's standard error file; none when
// the file cannot be read.
QStringList standardErrorTail(const QString &standardErrorFile) {
    if (standardErrorFile.isEmpty()) {
        return {};
    }
    const FileAccess::Opened opened = FileAccess::openForReading(standardErrorFile, FileAccess::Links::refuse);
    if (!opened) {
        return {};
    }
    constexpr qint64 tail = 64 * 1024;
    if (opened.size > tail) {
        opened.file->seek(opened.size - tail);
    }
    return QString::fromUtf8(opened.file->read(tail)).split(QRegularExpression(QStringLiteral("[\r\n]+")));
}

} // namespace

ProcessLaunchError::ProcessLaunchError(QString executable, QStringList arguments, QString message)
    : ProcessStartError(launchErrorText(executable, arguments, message)), _executable(std::move(executable)),
      _arguments(std::move(arguments)), _message(std::move(message)) {}

QCoro::Task<qint64> DetachedProcessLauncher::start(QString executable, QStringList arguments,
                                                    EnvironmentOverlay environment, QString workingDirectory,
                                                    QString standardErrorFile) {
    EnvironmentOverlay expressible;
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (isExpressibleEnvironmentEntry(it.key(), it.value())) {
            expressible.insert(it.key(), it.value());
        }
    }
    const LinuxHiddenProcessLauncher::Outcome outcome = LinuxHiddenProcessLauncher::start(
        executable, arguments, buildChildEnvironment(expressible, false), workingDirectory, standardErrorFile);
    if (outcome.pid <= 0) {
        throw ProcessLaunchError(executable, arguments, "Process launch failed: " + outcome.error + ".");
    }
    co_return outcome.pid;
}

QString DetachedProcessLauncher::lastErrorLine(const QString &standardErrorFile) {
    const QStringList lines = standardErrorTail(standardErrorFile);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty()) {
            return it->trimmed();
        }
    }
    return {};
}

QString DetachedProcessLauncher::lastErrorLineStartingWith(const QString &standardErrorFile, const QString &marker) {
    if (marker.isEmpty()) {
        return {};
    }
    const QStringList lines = standardErrorTail(standardErrorFile);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const qsizetype at = it->indexOf(marker);
        if (at >= 0) {
            return it->mid(at).trimmed();
        }
    }
    return {};
}

void DetachedProcessLauncher::boundErrorFile(const QString &standardErrorFile, qint64 maxBytes) {
    if (standardErrorFile.isEmpty()) {
        return;
    }
    // One look at the file (the monitor asks every few seconds; a missing
    // file reads as empty); the writer appends, so it goes on at the new end.
    // Only the file itself is ever cut, never what a link there points at.
    const FileAccess::Opened opened = FileAccess::openForReading(standardErrorFile, FileAccess::Links::refuse);
    if (opened && opened.size > maxBytes) {
        FileAccess::openOwnFile(standardErrorFile, FileAccess::Write::truncateThenAppend);
    }
}

} // namespace vendrel
