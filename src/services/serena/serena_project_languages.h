#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// A project's Serena languages live in `.serena/project.yml` under the key
// `language_servers`. The file is read and edited as lines of text, never
// through a YAML parser: an edit replaces only that key's lines and keeps
// every other line as it was.

// Serena's language ids guessed from what lies directly in the folder (no
// recursion), in a fixed order; possibly empty. Raises std::runtime_error
// when the folder cannot be listed.
QStringList detectLanguages(const QString &folder);

// Tidies one language id: trimmed, a " #" comment cut off, one pair of
// matching quotes removed, lower-cased. Possibly empty.
QString normalizeLanguageId(const QString &id);

// The ids listed under `language_servers`, in file order (inline or block
// form). Empty when the key is missing or lists nothing.
QStringList parseLanguageServers(const QString &text);

// The text with its `language_servers` entry replaced by a block of the
// given ids, or such a block inserted when the key is missing. Keeps the
// text's line-break style and whether it ends with a line break.
QString replaceLanguageServers(const QString &text, const QStringList &ids);

} // namespace vendrel
