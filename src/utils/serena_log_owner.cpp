/*
 * Finds the project folder a piece of Serena's log belongs to and turns folder texts into keys
 * that can be compared. The text is split into lines and the first one that yields an activated
 * folder wins; the root marker is searched only when no line does. Folders come out as the log
 * writes them, so both sides need normalising before the containment test.
 */
#include "utils/serena_log_owner.h"

#include "utils/serena_log_format.h"

#include <QStringDecoder>

#include <algorithm>

namespace vendrel {

const QRegularExpression &serenaActivationLinePattern() {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(?:DEBUG|INFO|WARNING|WARN|ERROR|CRITICAL)\s+\d{4}-\d{2}-\d{2}\s+\d{2}:\d{2}:\d{2}(?:[,.]\d+)?\s+\[[^\]]+\]\s+serena\.agent:_activate_project:\d+\s+- Activating .* at (.+)$)"));
    return pattern;
}

namespace {

// Group 1 of a match, trimmed; none without a match or when it is empty.
std::optional<QString> trimmedGroup(const QRegularExpressionMatch &match) {
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    QString folder = match.captured(1).trimmed();
    // A group of blanks alone, as in "project_root=  ,", matches but trims to nothing and counts
    // as no folder.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return folder;
}

} // namespace

std::optional<QString> serenaActivationProjectPath(const QString &line) {
    // Cheap test first: the estimate and the tails run this on every line.
    if (!line.contains(serena_log::latin1(serena_log::kActivationMarker))) {
        return std::nullopt;
    }
    // The pattern begins at the level word, so leading blanks would stop a match.
    return trimmedGroup(serenaActivationLinePattern().match(line.trimmed()));
}

std::optional<QString> serenaProjectRootMarker(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral(R"(project_root=([^,\]\n]+))"));
    return trimmedGroup(pattern.match(text));
}

std::optional<QString> serenaLogOwnerProjectPath(const QString &text) {
    const QStringList lines = splitSerenaLogLines(text);
    for (const QString &line : lines) {
        if (auto folder = serenaActivationProjectPath(line)) {
            return folder;
        }
    }
    return serenaProjectRootMarker(text);
}

QString completeSerenaLogText(const QString &text) {
    // lastIndexOf() gives -1 for a missing character, so without any line end this takes left(0),
    // which is empty. "ab\ncd" gives end 2 and keeps "ab\n".
    const qsizetype end = std::max(text.lastIndexOf(QLatin1Char('\n')), text.lastIndexOf(QLatin1Char('\r')));
    return text.left(end + 1);
}

QString normalizeSerenaProjectPath(const QString &path) {
    QString key;
    key.reserve(path.size());
    for (QChar ch : path) {
        if (ch == QLatin1Char('\\')) {
            ch = QLatin1Char('/');
        }
        // Tested after the backslash is turned, so mixed runs collapse too: "C:\\/a" ends as
        // "c:/a".
        if (ch == QLatin1Char('/') && key.endsWith(QLatin1Char('/'))) {
            continue;
        }
        key.append(ch);
    }
    return key.trimmed().toLower();
}

bool serenaProjectPathBelongsTo(const QString &candidateKey, const QString &projectKey) {
    if (projectKey.isEmpty()) {
        return false;
    }
    if (candidateKey == projectKey) {
        return true;
    }
    // A key such as "c:/" already ends at a folder boundary; asking for one more "/" after it
    // would miss "c:/a".
    if (projectKey.endsWith(QLatin1Char('/'))) {
        return candidateKey.startsWith(projectKey);
    }
    // The "/" keeps "/a/bc" out of "/a/b"; the size test comes first so that at() stays in range.
    return candidateKey.size() > projectKey.size() && candidateKey.startsWith(projectKey) &&
           candidateKey.at(projectKey.size()) == QLatin1Char('/');
}

QString decodeSerenaLogBytes(const QByteArray &bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    return decoder.decode(bytes);
}

QStringList splitSerenaLogLines(const QString &text) {
    QString normalized = text;
    // CR LF goes first, or each pair would become two LFs and add an empty line.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return normalized.split(QLatin1Char('\n'));
}

} // namespace vendrel
