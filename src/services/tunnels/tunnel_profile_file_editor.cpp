/*
 * Changes a profile's YAML file by replacing single values inside its text. A change of settings
 * takes two steps: planning checks the values, edits the text in memory and parses it back with
 * the reader, and writing then puts the finished edit on disk. Replacing the whole text goes to
 * disk directly, through the same strict decoding, backup and temporary file. Refused input raises
 * StateError, whereas a missing source file or a failed delete raises a runtime_error. Nothing is
 * kept between calls, so the edit struct carries all that writing needs.
 */
#include "services/tunnels/tunnel_profile_file_editor.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "services/tunnels/tunnel_profile_file_reader.h"
#include "utils/strict_utf8.h"

#include <QDir>

#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <stdexcept>

namespace vendrel {

namespace {

const QString kNameMessage =
    QStringLiteral("Profile name must be a valid file name without .yaml or path separators.");
const QString kListenMessage =
    QStringLiteral("Health listen address must contain a valid port, for example 127.0.0.1:18080.");
const QString kUrlMessage = QStringLiteral("Serena MCP URL must be a valid local http URL.");
const QString kCommandLinesMessage =
    QStringLiteral("MCP command must be a single line without control characters.");

// Group 1 holds the indentation, key and colon, group 2 what follows the value, such as a comment
// or a carriage return. Only the old value between them, quoted or bare, falls outside the groups
// and is replaced.
const QRegularExpression &listenPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(\\s*listen_addr\\s*:\\s*)(?:\"[^\"]*\"|'[^']*'|[^#\\r\\n]*)(\\s*(?:#.*)?)$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

// Only blanks may stand before the key, so a line such as "base_url: x" does not match.
const QRegularExpression &urlPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(\\s*url\\s*:\\s*)(?:\"[^\"]*\"|'[^']*'|[^#\\r\\n]*)(\\s*(?:#.*)?)$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

// Only a double-quoted command matches. The `\\.` branch steps over escaped quotes, so `"run \"a
// b\""` is taken up to its last quote instead of ending at the first inner one.
const QRegularExpression &commandPattern() {
    static const QRegularExpression pattern(
        QStringLiteral("^(\\s*command\\s*:\\s*)\"(?:\\\\.|[^\"])*\"(\\s*(?:#.*)?)$"),
        QRegularExpression::MultilineOption);
    return pattern;
}

// Works on the command after YAML unescaping. Group 1 keeps the flag and its spacing; the argument
// is a quoted string or a run of non-blank characters. A blank must follow the flag, so
// "--project=x" is not found.
const QRegularExpression &projectPattern() {
    static const QRegularExpression pattern(QStringLiteral("(--project\\s+)(?:\"(?:\\\\.|[^\"])*\"|\\S+)"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// The text with its first match replaced by group 1, the value in double
// quotes and group 2; none when the pattern does not match.
std::optional<QString> replaceQuotedValue(const QString &text, const QRegularExpression &pattern,
                                          const QString &value) {
    // Only the first match is changed, which is also the line the reader takes its value from. The
    // pieces are joined by hand because a regular expression replacement would read a "\1" in the
    // value as a group reference.
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const QString line =
        match.captured(1) + '"' + TunnelProfileFileEditor::escapeYaml(value) + '"' + match.captured(2);
    return text.left(match.capturedStart(0)) + line + text.mid(match.capturedEnd(0));
}

// Why a setting would not read back from the file as written.
QString readBackMessage(const QString &setting, const QString &value) {
    // These characters get a message of their own because they end or alter a value when it is
    // read; the general message covers whatever else differs.
    static const QRegularExpression cut(QStringLiteral("[\"'#\\\\]"));
    if (cut.match(value).hasMatch()) {
        return setting + QStringLiteral(" cannot contain quotes, \"#\" or backslashes: the profile file would not "
                                        "read it back as written.");
    }
    return setting + QStringLiteral(" would not read back from the profile file as written; edit the profile's "
                                    "YAML instead.");
}

bool isValidListenAddress(const QString &address) {
    QString text = address;
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("http://"));
    }
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.port() >= 1 && url.port() <= 65535;
}

// An address without a port passes, since 80 is then assumed; an explicit port 0 does not.
bool isValidMcpUrl(const QString &address) {
    const QUrl url(address, QUrl::StrictMode);
    return url.isValid() && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 &&
           !url.host().isEmpty() && url.port(80) != 0;
}

[[noreturn]] void fileError(const QString &what, const QString &path, const QString &reason) {
    throw std::runtime_error((what + " " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
}

// F + ".bak": a copy of the file as it is now, replacing an older backup
// only once the new one is complete. The file's permissions go with it.
void backUp(const QString &path) {
    if (!QFileInfo(path).isFile()) {
        fileError(QStringLiteral("Cannot back up"), path, QStringLiteral("the file does not exist"));
    }
    copyFileAtomically(path, path + ".bak", QFile::permissions(path));
}

// Writes the bytes to the temporary file, which has the permissions given
// before anything is written, flushed to disk, and moves it onto the
// target. A temporary file whose move failed stays.
void writeThrough(const QString &temporary, const QString &target, QFile::Permissions permissions,
                  const QByteArray &bytes) {
    writeFileAtomically(target, bytes, temporary, permissions);
}

const QByteArray kByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

[[noreturn]] void refuseNonUtf8(const QString &path) {
    throw StateError("Profile file " + QDir::toNativeSeparators(path) +
                     " holds text that is not UTF-8; change it in a text editor so that nothing else in it is lost.");
}

} // namespace

// The order matters. Escaping quotes first would turn `a"b` into `a\"b` and then into `a\\"b`,
// where the quote is bare again and ends the YAML string early.
QString TunnelProfileFileEditor::escapeYaml(const QString &text) {
    QString escaped = text;
    escaped.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    escaped.replace(QLatin1String("\""), QLatin1String("\\\""));
    return escaped;
}

// Compares ASCII ranges because QChar's own letter test accepts other alphabets too. The empty
// test must come first, as front() and begin() + 1 need at least one character.
bool TunnelProfileFileEditor::isAcceptedProfileName(QStringView name) {
    const auto letterOrDigit = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
    };
    if (name.isEmpty() || name.size() > 128 || !letterOrDigit(name.front().unicode())) {
        return false;
    }
    return std::all_of(name.begin() + 1, name.end(), [&](QChar c) {
        return letterOrDigit(c.unicode()) || c == u'.' || c == u'_' || c == u'-';
    });
}

bool TunnelProfileFileEditor::hasControlCharacters(const QString &text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A value has to stay on its own line of the file: a line break inside it could start a
        // new key. The ranges are the C0 controls, DEL with the C1 controls, and the two Unicode
        // separators.
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029) {
            return true;
        }
    }
    return false;
}

// Checks come first, then the edits on the profile's raw text, then a parse of the result. As
// every refusal is raised before an edit is returned, a caller that holds one can pass it on to
// writeConfigurationEdit.
ProfileConfigurationEdit TunnelProfileFileEditor::planConfigurationUpdate(
    const QString &listenAddress, const QString &command, const QString &mcpServerUrl, const QString &profileName,
    const TunnelProfile &profile, const QString &projectFolder) {
    const QString name = profileName.trimmed();
    const QString folder = projectFolder.trimmed();
    const QString listen = listenAddress.trimmed();
    const QString trimmedCommand = command.trimmed();

    // The ".yaml" test is needed beside the accepted-name test, which allows dots: "dev.yaml"
    // would otherwise become the file "dev.yaml.yaml".
    if (name.isEmpty() || name.endsWith(QLatin1String(".yaml"), Qt::CaseInsensitive) ||
        name.contains('/') || name.contains('\\') || !isAcceptedProfileName(name)) {
        throw StateError(kNameMessage);
    }
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        throw StateError("Serena project folder does not exist: " + folder);
    }
    if (hasControlCharacters(listen) || !isValidListenAddress(listen)) {
        throw StateError(kListenMessage);
    }

    const QString url = mcpServerUrl.trimmed();
    // A URL given now or already in the profile selects URL mode, and the command is then ignored.
    // An empty new URL keeps the profile's present one, which is still checked and written again.
    const bool urlMode = !url.isEmpty() || !profile.mcpServerUrl().trimmed().isEmpty();
    QString urlToWrite;
    QString newCommand;
    if (urlMode) {
        urlToWrite = url.isEmpty() ? profile.mcpServerUrl() : url;
        if (hasControlCharacters(urlToWrite) || !isValidMcpUrl(urlToWrite)) {
            throw StateError(kUrlMessage);
        }
    } else {
        if (trimmedCommand.isEmpty()) {
            throw StateError(QStringLiteral("MCP command is required."));
        }
        const QRegularExpressionMatch project = projectPattern().match(trimmedCommand);
        if (!project.hasMatch()) {
            throw StateError(QStringLiteral("MCP command does not contain --project."));
        }
        // Forward slashes spare the path from backslash escaping inside the command's own quotes.
        // A quote in the path is escaped here for the command; escapeYaml later escapes the result
        // once more for the file.
        QString absolute = QDir(folder).absolutePath();
        absolute.replace('\\', '/');
        absolute.replace(QLatin1String("\""), QLatin1String("\\\""));
        // Only the first project argument changes: with the folder C:/work/app, `serve --project
        // old --port 1` becomes `serve --project "C:/work/app" --port 1`.
        newCommand = trimmedCommand.left(project.capturedStart(0)) + project.captured(1) + '"' + absolute + '"' +
                     trimmedCommand.mid(project.capturedEnd(0));
        // Checked after joining, so control characters from the command and from the folder are
        // both caught.
        if (hasControlCharacters(newCommand)) {
            throw StateError(kCommandLinesMessage);
        }
    }

    // A file listed with replacement characters for bytes that are not
    // UTF-8 would lose those bytes if its text were written back.
    if (QFileInfo(profile.path()).isFile() && !TunnelProfileFileReader::isUtf8ProfileFile(profile.path())) {
        refuseNonUtf8(profile.path());
    }
    std::optional<QString> text = replaceQuotedValue(profile.rawYaml(), listenPattern(), listen);
    if (!text) {
        throw StateError(QStringLiteral("Profile YAML does not contain health.listen_addr."));
    }
    if (urlMode) {
        // Works on the text that already holds the new listen address, so both changes end up in
        // one result.
        text = replaceQuotedValue(*text, urlPattern(), urlToWrite);
        if (!text) {
            throw StateError(QStringLiteral("Profile YAML does not contain mcp.server_urls.url."));
        }
    } else {
        text = replaceQuotedValue(*text, commandPattern(), newCommand);
        if (!text) {
            throw StateError(QStringLiteral("Profile YAML does not contain a quoted mcp command."));
        }
    }

    // The file must give back what was asked for: tunnel-client and this
    // system read a value up to its first quote or "#", and take the first
    // line of each key.
    const TunnelProfile readBack = TunnelProfileFileReader::parseProfileYaml(profile.path(), name, *text);
    if (readBack.healthAddress() != listen) {
        throw StateError(readBackMessage(QStringLiteral("Health listen address"), listen));
    }
    // The reader trims what it finds, so a URL carried over from the profile is trimmed for the
    // comparison too.
    if (urlMode && readBack.mcpServerUrl() != urlToWrite.trimmed()) {
        throw StateError(readBackMessage(QStringLiteral("Serena MCP URL"), urlToWrite));
    }
    if (!urlMode && readBack.command() != newCommand) {
        // The empty value selects the general message, since quotes and backslashes are allowed in
        // a command: they are escaped on writing and unescaped on reading.
        throw StateError(readBackMessage(QStringLiteral("MCP command"), QString()));
    }

    ProfileConfigurationEdit edit;
    edit.name = name;
    edit.text = *text;
    edit.sourcePath = QFileInfo(profile.path()).absoluteFilePath();
    edit.targetPath = QDir(QFileInfo(profile.path()).absolutePath()).filePath(name + ".yaml");
    // Where the file system ignores letter case, "Dev.yaml" and "dev.yaml" are one file. Treating
    // that as a move would make the test below find the profile itself and refuse the change.
    edit.movesFile = edit.targetPath.compare(edit.sourcePath, Qt::CaseInsensitive) != 0;
    if (edit.movesFile && QFileInfo::exists(edit.targetPath)) {
        throw StateError("Profile '" + name + "' already exists.");
    }
    return edit;
}

void TunnelProfileFileEditor::writeConfigurationEdit(const ProfileConfigurationEdit &edit, const QString &stamp) {
    // The file may have changed since the edit was planned.
    const std::optional<QByteArray> old = readFileIfExists(edit.sourcePath);
    // A missing file passes this test and is refused by backUp, before anything is written.
    if (old && !decodeStrictUtf8(*old)) {
        refuseNonUtf8(edit.sourcePath);
    }
    // Taken from the source because the target may not exist yet; a moved profile thus keeps the
    // access rights it had.
    const QFile::Permissions permissions = QFile::permissions(edit.sourcePath);
    backUp(edit.sourcePath);
    // The temporary file lies beside the target, so the final move stays within one directory.
    writeThrough(edit.targetPath + ".tmp-" + stamp, edit.writtenPath(), permissions,
                 encodeLikeFile(edit.text, old.value_or(QByteArray())));
    // The old file goes only after the new one is in place, so a failure before this leaves the
    // source as it was. A delete that fails because the file is already gone is no error;
    // otherwise both files remain and the caller is told.
    if (edit.movesFile && !QFile::remove(edit.sourcePath) && QFileInfo::exists(edit.sourcePath)) {
        fileError(QStringLiteral("Cannot delete"), edit.sourcePath, QStringLiteral("the old profile file stays"));
    }
}

// The text returned can differ from the one given, as its line breaks may have been converted.
// Callers that keep the profile's text should keep the returned one. The file must exist already:
// backUp raises an error for a missing one, so this cannot create a profile.
QString TunnelProfileFileEditor::replaceProfileText(const QString &path, const QString &text, const QString &stamp) {
    const std::optional<QByteArray> old = readFileIfExists(path);
    std::optional<QString> oldText;
    if (old) {
        oldText = decodeStrictUtf8(*old);
        if (!oldText) {
            refuseNonUtf8(path);
        }
    }
    const QString written = keepLineBreakStyle(oldText.value_or(QString()), text);
    const QFile::Permissions permissions = QFile::permissions(path);
    backUp(path);
    writeThrough(path + ".tmp-" + stamp, path, permissions, encodeLikeFile(written, old.value_or(QByteArray())));
    return written;
}

QString TunnelProfileFileEditor::decodeRewritableText(const QByteArray &bytes, const QString &path) {
    std::optional<QString> text = decodeStrictUtf8(bytes);
    if (!text) {
        refuseNonUtf8(path);
    }
    return *std::move(text);
}

QByteArray TunnelProfileFileEditor::encodeLikeFile(const QString &text, const QByteArray &oldBytes) {
    QByteArray bytes = text.toUtf8();
    // The second test avoids a double mark when the text itself already begins with one.
    if (oldBytes.startsWith(kByteOrderMark) && !bytes.startsWith(kByteOrderMark)) {
        bytes.prepend(kByteOrderMark);
    }
    return bytes;
}

QString TunnelProfileFileEditor::keepLineBreakStyle(const QString &oldText, const QString &newText) {
    const qsizetype oldFeeds = oldText.count('\n');
    // Every line feed must belong to a CR LF pair. "a\r\nb\n" has two feeds but one pair, so it
    // counts as mixed and the new text is left alone.
    const bool oldIsCrLf = oldFeeds > 0 && oldText.count(QLatin1String("\r\n")) == oldFeeds;
    // A new text with any carriage return is kept as it is, since the replacement below would turn
    // its "\r\n" into "\r\r\n".
    if (!oldIsCrLf || newText.contains('\r')) {
        return newText;
    }
    QString converted = newText;
    converted.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    return converted;
}

} // namespace vendrel
