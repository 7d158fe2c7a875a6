/*
 * Launches detached processes through LinuxHiddenProcessLauncher and reads back what they wrote to
 * their standard error files. start hands the descriptor of that file to LaunchedErrorFiles under
 * the new process id, which bounds its size from then on. The functions that look for the last
 * error work from the path alone, so they need no running process; they share one reader for the
 * end of the file and pick their line from the bottom up.
 */
#include "services/processes/detached_process_launcher.h"

#include "core/storage/file_access.h"
#include "platform/environment_entries.h"
#include "platform/linux_hidden_process_launcher.h"
#include "services/processes/launched_error_files.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <unistd.h>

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
    // A larger file is read from 64 KiB before its end: at 100 KiB, reading begins at 36 KiB. The
    // first line may then be only the rest of a longer one.
    if (opened.size > tail) {
        opened.file->seek(opened.size - tail);
    }
    // A run of breaks counts as one, and a text that ends in a break gives an empty last piece,
    // which is why the callers skip blank lines at the end.
    return QString::fromUtf8(opened.file->read(tail)).split(QRegularExpression(QStringLiteral("[\r\n]+")));
}

// Whether a line goes on the message above it (it is indented).
bool continues(const QString &line) { return !line.isEmpty() && line.front().isSpace() && !line.trimmed().isEmpty(); }

// The message whose first line is lines[first], from the given column on:
// that line and the indented lines below it, joined by single blanks.
QString messageFrom(const QStringList &lines, qsizetype first, qsizetype column) {
    QString message = lines.at(first).mid(column).trimmed();
    // A blank line ends the message, since continues is false for it. "Error: bad key" followed by
    // "  in profile a" gives "Error: bad key in profile a".
    for (qsizetype i = first + 1; i < lines.size() && continues(lines.at(i)); ++i) {
        message += u' ' + lines.at(i).trimmed();
    }
    return message;
}

} // namespace

// The base class is initialised first, so its text is built while the parameters are still whole;
// only then are they moved into the members.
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
    // keep takes over the descriptor. It closes it at once when the end is not watched and the
    // process is already gone, otherwise once the end is noticed.
    LaunchedErrorFiles::instance().keep(outcome.pid, outcome.standardErrorFd, outcome.endWatched);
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

QString DetachedProcessLauncher::lastErrorMessage(const QString &standardErrorFile) {
    const QStringList lines = standardErrorTail(standardErrorFile);
    qsizetype last = lines.size() - 1;
    while (last >= 0 && lines.at(last).trimmed().isEmpty()) {
        --last;
    }
    if (last < 0) {
        return {};
    }
    qsizetype first = last;
    // Climbs from the last line with text to the nearest one that is not indented. With "Error:
    // x", "  a" and "  b" it goes from index 2 to 0.
    while (first > 0 && continues(lines.at(first))) {
        --first;
    }
    // Still indented here means the top was reached without a head line, as when the 64 KiB begin
    // inside a long message.
    if (continues(lines.at(first))) {
        first = last; // no head line: the last line alone
    }
    return messageFrom(lines, first, 0);
}

QString DetachedProcessLauncher::lastErrorMessageStartingWith(const QString &standardErrorFile, const QString &marker) {
    if (marker.isEmpty()) {
        return {};
    }
    const QStringList lines = standardErrorTail(standardErrorFile);
    // Going upwards makes the latest line with the marker win. The text before the marker is
    // dropped: with the marker "Error", "12:00 Error: x" gives "Error: x".
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const qsizetype at = lines.at(i).indexOf(marker);
        if (at >= 0) {
            return messageFrom(lines, i, at);
        }
    }
    return {};
}

std::optional<ProcessEnd> DetachedProcessLauncher::endOf(qint64 pid) {
    return LaunchedChildReaper::instance().endOf(pid);
}

void DetachedProcessLauncher::boundErrorFile(const QString &standardErrorFile, qint64 maxBytes, qint64 keptBytes) {
    if (standardErrorFile.isEmpty()) {
        return;
    }
    // Only the file itself is ever cut, never what a link there (or in
    // place of its folder) points at, nor a second name of another file.
    const QFileInfo where(standardErrorFile);
    // The file is opened relative to this descriptor, so the folder that was checked is also the
    // one used, even if its path is replaced in between.
    const int folder = FileAccess::openOwnFolder(where.path(), false);
    if (folder < 0) {
        return;
    }
    LaunchedErrorFiles::boundFileIn(folder, where.fileName(), maxBytes, keptBytes);
    ::close(folder);
}

} // namespace vendrel
