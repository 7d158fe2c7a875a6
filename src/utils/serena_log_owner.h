#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>

namespace vendrel {

// How a Serena log names the project it serves. A Serena server announces
// each project it switches to with an activation line; its first lines may
// instead carry a "project_root=" marker.

// Matches a whole trimmed activation line; group 1 is the activated folder
// (the text after the last " at ").
const QRegularExpression &serenaActivationLinePattern();

// The activated folder of an activation line, not normalised; none for any
// other line.
std::optional<QString> serenaActivationProjectPath(const QString &line);

// The folder of the first "project_root=" marker in a text, trimmed; none
// when there is none or it is empty.
std::optional<QString> serenaProjectRootMarker(const QString &text);

// The owner folder of a log text: its first activation line, else its first
// project root marker, else none. Not normalised.
std::optional<QString> serenaLogOwnerProjectPath(const QString &text);

// The text up to and including its last line end (LF or CR); "" when it has
// none. Bytes cut at an arbitrary point (a file's head, a file being
// written) end in a line that is not complete: its folder may be cut short.
QString completeSerenaLogText(const QString &text);

// The project key of a folder: backslashes turned into "/", runs of "/"
// collapsed, trimmed and lower-cased. A trailing "/" stays.
QString normalizeSerenaProjectPath(const QString &path);

// Whether a project key (of an activation or a marker) lies in the project
// of another key: equal, or below it after a "/". An empty project key owns
// nothing.
bool serenaProjectPathBelongsTo(const QString &candidateKey, const QString &projectKey);

// Serena log bytes as text: UTF-8 with malformed sequences replaced.
QString decodeSerenaLogBytes(const QByteArray &bytes);

// Splits text into lines: CR LF and then lone CR become LF, then split at
// LF. The piece after a final LF (empty) is kept, so the last element is
// always the unfinished rest.
QStringList splitSerenaLogLines(const QString &text);

} // namespace vendrel
