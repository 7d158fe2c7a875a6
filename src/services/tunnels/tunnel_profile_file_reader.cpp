/*
 * Turns tunnel-client's listing output and the text of profile files into listings and
 * TunnelProfile values. Each setting comes from the first line its regular expression matches, not
 * from a YAML tree. The project folder is then derived from the command, or from the batch file
 * that the command calls. Absent keys leave their fields empty instead of raising an error. The
 * profile editor parses its own edits here too, so a change to these patterns also changes which
 * edits it accepts.
 */
#include "services/tunnels/tunnel_profile_file_reader.h"

#include "services/tunnels/tunnel_profile_file_editor.h"
#include "utils/strict_utf8.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QStringDecoder>

namespace vendrel {

namespace {

// The multiline option lets "^" match at each line start; without it a key would be found only at
// the top of the file.
QRegularExpression lineKeyPattern(const char *pattern) {
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption);
}

} // namespace

const QRegularExpression &TunnelProfileFileReader::listenAddressPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"(^\s*listen_addr\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

const QRegularExpression &TunnelProfileFileReader::tunnelIdPattern() {
    static const QRegularExpression pattern =
        lineKeyPattern(R"(^\s*(?:tunnel_id|tunnel-id)\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

// Captures the text between the double quotes with its escapes still in it; parseProfileYaml
// unescapes it.
const QRegularExpression &TunnelProfileFileReader::commandPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"re(^\s*command\s*:\s*"((?:\\.|[^"])*)")re");
    return pattern;
}

const QRegularExpression &TunnelProfileFileReader::urlPattern() {
    static const QRegularExpression pattern = lineKeyPattern(R"(^\s*url\s*:\s*["']?([^"'\r\n#]+))");
    return pattern;
}

// The name and path returned are views into the caller's text and must not outlive it.
TunnelProfileFileReader::ListingLine TunnelProfileFileReader::readListingLine(QStringView raw) {
    // Tested before anything else, so an overlong line is neither trimmed nor searched.
    if (raw.size() > kMaximumListingLineLength) {
        return {ListingLine::refused, {}, {}};
    }
    const QStringView line = raw.trimmed();
    // The first tab divides name from path. Trimming came before, so a line that holds a name and
    // a trailing tab has no tab left here.
    const qsizetype tab = line.indexOf(u'\t');
    if (line.isEmpty() || tab < 0) {
        return {};
    }
    const QStringView name = line.first(tab).trimmed();
    const QStringView path = line.sliced(tab + 1).trimmed();
    if (name.isEmpty() || path.isEmpty()) {
        return {};
    }
    if (!TunnelProfileFileEditor::isAcceptedProfileName(name)) {
        return {ListingLine::refused, {}, {}};
    }
    return {ListingLine::listed, name, path};
}

QList<TunnelProfileListing> TunnelProfileFileReader::parseProfileListing(const QString &output, qsizetype *refused) {
    QList<TunnelProfileListing> listings;
    qsizetype skipped = 0;
    // A listing that names one profile (or one file) on every line holds
    // its text once; a text seen before is found without a copy of it.
    QHash<size_t, QString> texts;
    const auto kept = [&texts](QStringView view) {
        const size_t hash = qHash(view);
        const auto known = texts.constFind(hash);
        // The hash only finds a candidate; the texts must be equal as well. When two texts share a
        // hash, the first stays stored and the second is copied each time.
        if (known != texts.constEnd() && *known == view) {
            return *known;
        }
        QString text = view.toString();
        if (known == texts.constEnd()) {
            texts.insert(hash, text);
        }
        return text;
    };
    // A name listed again is the profile already listed: tunnel-client has
    // one profile of a name, and the first line that gives it names its file.
    QSet<QString> names;
    // Lines are looked at in place: only what is kept is copied.
    // No room is set aside by the count of lines: a listing of bare line
    // breaks would take it for as many profiles.
    const QStringView text(output);
    qsizetype start = 0;
    // "<=" lets the empty rest after a final line break pass as one more line; start then moves
    // beyond the size and the loop ends. A CR LF pair likewise yields an empty line between its
    // two characters.
    while (start <= text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != u'\n' && text[end] != u'\r') {
            ++end;
        }
        const QStringView raw = text.sliced(start, end - start);
        start = end + 1;
        const ListingLine line = readListingLine(raw);
        if (line.kind == ListingLine::refused) {
            ++skipped;
            continue;
        }
        if (line.kind == ListingLine::skipped) {
            continue;
        }
        QString keptName = kept(line.name);
        // Repeated names are dropped without being counted as refused, and their paths are not
        // copied.
        if (names.contains(keptName)) {
            continue;
        }
        names.insert(keptName);
        listings.append(TunnelProfileListing{std::move(keptName), kept(line.path)});
    }
    if (refused) {
        *refused = skipped;
    }
    return listings;
}

// Decodes leniently: invalid bytes become replacement characters, so a damaged file can still be
// shown. Such text must not be written back, which is why the editor asks isUtf8ProfileFile first.
QString TunnelProfileFileReader::decodeProfileText(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

bool TunnelProfileFileReader::isUtf8ProfileFile(const QString &path) {
    return readStrictUtf8File(path, kMaximumFileBytes).has_value();
}

QString TunnelProfileFileReader::_matchValue(const QString &text, const QRegularExpression &pattern) {
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

// Reverses escapeYaml: `a\\\"b` becomes `a\\"b` and then `a\"b`. Other YAML escapes, such as `\n`,
// stay as written.
QString TunnelProfileFileReader::_unescapeYaml(const QString &text) {
    QString unescaped = text;
    unescaped.replace(QLatin1String("\\\""), QLatin1String("\""));
    unescaped.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    return unescaped;
}

std::optional<QString> TunnelProfileFileReader::batchFileOfCommand(const QString &command) {
    static const QRegularExpression batchCall(QStringLiteral(R"re(\bcall\s+"([^"]+\.cmd)")re"),
                                              QRegularExpression::CaseInsensitiveOption);
    // A command that names its project itself needs no batch file, so none is looked up.
    if (command.toLower().contains(QLatin1String("--project"))) {
        return std::nullopt;
    }
    const QRegularExpressionMatch call = batchCall.match(command);
    if (!call.hasMatch() || call.captured(1).isEmpty()) {
        return std::nullopt;
    }
    // The batch file's path, with the platform's separators.
    return QDir::toNativeSeparators(call.captured(1));
}

QString TunnelProfileFileReader::projectPathOfCommand(const QString &command) {
    static const QRegularExpression projectArgument(QStringLiteral(R"re(--project\s+(?:"([^"]+)"|(\S+)))re"),
                                                    QRegularExpression::CaseInsensitiveOption);
    QString searched = command;
    if (const std::optional<QString> batchPath = batchFileOfCommand(command)) {
        // If the batch file cannot be read, the command itself is searched; it holds no project
        // flag at this point, so the result is empty.
        if (const std::optional<QString> text = readStrictUtf8File(*batchPath, kMaximumFileBytes)) {
            searched = *text;
        }
    }
    const QRegularExpressionMatch match = projectArgument.match(searched);
    if (!match.hasMatch()) {
        return QString();
    }
    // Group 1 is the quoted form, which may hold blanks: `--project "C:/my app"` gives C:/my app.
    // Group 2 is the bare form and ends at the first blank.
    return match.hasCaptured(1) ? match.captured(1) : match.captured(2);
}

TunnelProfile TunnelProfileFileReader::parseProfileYaml(const QString &path, const QString &name, const QString &yaml) {
    TunnelProfileData data;
    data.name = name;
    data.path = path;
    data.rawYaml = yaml;
    data.healthAddress = _matchValue(yaml, listenAddressPattern());
    data.tunnelId = _matchValue(yaml, tunnelIdPattern());
    data.mcpServerUrl = _matchValue(yaml, urlPattern());
    // Does not go through _matchValue, which would trim the command; the editor compares the
    // command exactly after an edit.
    const QRegularExpressionMatch command = commandPattern().match(yaml);
    data.command = command.hasMatch() ? _unescapeYaml(command.captured(1)) : QString();
    data.projectPath = projectPathOfCommand(data.command);
    return TunnelProfile(std::move(data));
}

} // namespace vendrel
