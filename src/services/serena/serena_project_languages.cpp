/*
 * Guesses a project's language ids from its folder and reads or rewrites the ids listed in its
 * project file, keeping no state between calls except constant tables and patterns. Detection
 * lists the folder once and runs the names through two tables, frameworks before languages.
 * Reading and rewriting both let classifyBlockLine decide where the id list ends, so a change
 * there moves both. Ids that are read pass through normalizeLanguageId, while ids given to the
 * rewrite are written as they come, so callers tidy them first.
 */
#include "services/serena/serena_project_languages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace vendrel {

namespace {

// Names of the entries directly in the folder; a folder gives an empty name,
// so only file names take part in the suffix tests.
QStringList listEntryNames(const QString &folder) {
    std::error_code error;
    const std::filesystem::path root(QFile::encodeName(folder).toStdString());
    std::filesystem::directory_iterator it(root, error);
    if (error) {
        throw std::runtime_error(("Cannot list the folder " + QDir::toNativeSeparators(folder) + ": " +
                                  QString::fromLocal8Bit(error.message().c_str()))
                                     .toStdString());
    }
    QStringList names;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            break;
        }
        // A separate error code keeps a failed type test from ending the listing: the entry then
        // counts as a file and its name is kept. Links are followed, so a link to a folder gives
        // an empty name too.
        std::error_code typeError;
        const bool isFolder = it->is_directory(typeError);
        names << (isFolder ? QString() : QFile::decodeName(it->path().filename().native().c_str()));
    }
    // An iterator that fails to advance becomes the end iterator, which ends the loop without
    // entering its body again. This check tells that from a finished listing, so a partial list is
    // never returned.
    if (error) {
        throw std::runtime_error(("Cannot list the folder " + QDir::toNativeSeparators(folder) + ": " +
                                  QString::fromLocal8Bit(error.message().c_str()))
                                     .toStdString());
    }
    return names;
}

// Gives the characters themselves, not just their number, so that a rewritten block can repeat the
// key's own mix of tabs and blanks. A tab counts as one.
QString leadingWhitespace(const QString &line) {
    int length = 0;
    while (length < line.size() && line.at(length).isSpace()) {
        ++length;
    }
    return line.left(length);
}

const QRegularExpression &lineBreakPattern() {
    static const QRegularExpression pattern(QStringLiteral("\\r?\\n"));
    return pattern;
}

// How a line after the `language_servers` key stands to its block list.
enum class BlockLine { End, Comment, Item };

// An empty line, a line indented less than the key, a comment not indented
// deeper than the key and any line that is no "- " item end the block.
BlockLine classifyBlockLine(const QString &line, int keyIndent) {
    static const QRegularExpression itemStart(QStringLiteral("^-\\s+"));
    if (line.trimmed().isEmpty()) {
        return BlockLine::End;
    }
    // Items may stand at the key's own depth: below a key at indent 0, "- go" is an item at indent
    // 0 as well as at 2.
    const int indent = static_cast<int>(leadingWhitespace(line).size());
    if (indent < keyIndent) {
        return BlockLine::End;
    }
    const QString rest = line.mid(indent);
    // A comment at the key's depth is taken to belong to what follows, so a rewrite leaves it
    // alone; a deeper one is part of the block.
    if (rest.startsWith(u'#')) {
        return indent > keyIndent ? BlockLine::Comment : BlockLine::End;
    }
    return itemStart.match(rest).hasMatch() ? BlockLine::Item : BlockLine::End;
}

} // namespace

namespace {

// One row of the detection table: the id is added when a named file is
// present, a listed name ends with a suffix, or a listed name matches the
// pattern (suffixes and patterns compare letter case exactly).
struct DetectionRow {
    // Points at a string literal, so the row owns nothing here.
    const char *id;
    QStringList files;
    QStringList suffixes;
    QString pattern;
};

// Framework rows: only the first that holds counts.
const QList<DetectionRow> &frameworkRows() {
    // Order is priority: a folder with both angular.json and package.json gives angular from this
    // table, and the typescript row is not reached.
    static const QList<DetectionRow> rows{
        {"angular", {"angular.json"}, {}, {}},
        {"svelte", {"svelte.config.js", "svelte.config.ts"}, {}, {}},
        {"deno", {"deno.json", "deno.jsonc"}, {}, {}},
        {"typescript", {"package.json", "tsconfig.json", "jsconfig.json"}, {}, {}},
    };
    return rows;
}

const QList<DetectionRow> &languageRows() {
    // Every row that holds counts, and row order is the order of the resulting ids. The typescript
    // row repeats an id of the framework table; detectLanguages drops the repeat.
    static const QList<DetectionRow> rows{
        {"csharp", {}, {".csproj", ".sln"}, {}},
        {"python", {"pyproject.toml", "requirements.txt"}, {".py"}, {}},
        {"dart", {"pubspec.yaml"}, {}, {}},
        {"go", {"go.mod"}, {}, {}},
        {"rust", {"Cargo.toml"}, {}, {}},
        {"java", {"pom.xml", "build.gradle", "build.gradle.kts"}, {}, {}},
        {"php", {"composer.json"}, {}, {}},
        {"ruby", {"Gemfile"}, {}, {}},
        {"elixir", {"mix.exs"}, {}, {}},
        {"cpp", {"CMakeLists.txt"}, {}, QStringLiteral("\\.(cpp|cc|c|h)$")},
        {"swift", {}, {".swift"}, {}},
        {"typescript", {}, {}, QStringLiteral("\\.(ts|tsx|js|jsx)$")},
    };
    return rows;
}

bool rowHolds(const DetectionRow &row, const QString &folder, const QStringList &names) {
    for (const QString &file : row.files) {
        // Asked of the file system instead of the listed names, so a folder with that name does
        // not count and letter case follows the file system's rules.
        if (QFileInfo(folder + "/" + file).isFile()) {
            return true;
        }
    }
    const QRegularExpression pattern(row.pattern);
    for (const QString &name : names) {
        if (name.isEmpty()) {
            continue;
        }
        for (const QString &suffix : row.suffixes) {
            if (name.endsWith(suffix, Qt::CaseSensitive)) {
                return true;
            }
        }
        // An empty pattern would match every name, so rows without one must be kept from this
        // test.
        if (!row.pattern.isEmpty() && pattern.match(name).hasMatch()) {
            return true;
        }
    }
    return false;
}

} // namespace

// With package.json, main.py and app.ts in the folder, the framework table gives typescript, the
// language table adds python and then typescript again, which is dropped: the result is
// typescript, python.
QStringList detectLanguages(const QString &folder) {
    const QStringList names = listEntryNames(folder);
    QStringList ids;
    const auto add = [&ids](const char *id) {
        const QString text = QLatin1String(id);
        if (!ids.contains(text)) {
            ids << text;
        }
    };
    for (const DetectionRow &row : frameworkRows()) {
        if (rowHolds(row, folder, names)) {
            add(row.id);
            break;
        }
    }
    for (const DetectionRow &row : languageRows()) {
        if (rowHolds(row, folder, names)) {
            add(row.id);
        }
    }
    return ids;
}

QString normalizeLanguageId(const QString &id) {
    QString value = id.trimmed();
    // The blank before the # is required, so an id such as c# stays whole. The comment goes before
    // the quotes are tested: in "go" # main the last character is a quote only after the cut.
    const int comment = value.indexOf(QLatin1String(" #"));
    if (comment >= 0) {
        value = value.left(comment).trimmed();
    }
    // The size test keeps a lone quote character from being taken as both ends of a pair.
    if (value.size() >= 2) {
        const QChar first = value.front();
        const QChar last = value.back();
        if ((first == u'"' && last == u'"') || (first == u'\'' && last == u'\'')) {
            value = value.mid(1, value.size() - 2).trimmed();
        }
    }
    return value.toLower();
}

QStringList parseLanguageServers(const QString &text) {
    const QStringList lines = text.split(lineBreakPattern());
    // Only blanks may stand before the key, so a commented-out key does not match. The first line
    // that matches wins.
    static const QRegularExpression keyPattern(QStringLiteral("^\\s*language_servers\\s*:\\s*(.*)$"));
    static const QRegularExpression itemPattern(QStringLiteral("^-\\s+(.+?)\\s*$"));

    int keyIndex = -1;
    QString value;
    for (int i = 0; i < lines.size(); ++i) {
        const auto match = keyPattern.match(lines.at(i));
        if (match.hasMatch()) {
            keyIndex = i;
            value = match.captured(1).trimmed();
            break;
        }
    }
    if (keyIndex < 0) {
        return {};
    }

    QStringList ids;
    // The inline form must open and close on the key's own line. Repeated ids are kept here,
    // whereas the block form below drops them.
    if (value.startsWith(u'[') && value.endsWith(u']')) {
        const QString inner = value.mid(1, value.size() - 2);
        for (const QString &piece : inner.split(u',')) {
            const QString id = normalizeLanguageId(piece);
            if (!id.isEmpty()) {
                ids << id;
            }
        }
        return ids;
    }

    const int keyIndent = static_cast<int>(leadingWhitespace(lines.at(keyIndex)).size());
    for (int i = keyIndex + 1; i < lines.size(); ++i) {
        const BlockLine kind = classifyBlockLine(lines.at(i), keyIndent);
        if (kind == BlockLine::Comment) {
            continue;
        }
        // Trimming removes the indent that the pattern does not allow for. A dash followed only by
        // blanks loses them too, so it no longer matches and ends the list.
        const auto item = itemPattern.match(lines.at(i).trimmed());
        if (kind == BlockLine::End || !item.hasMatch()) {
            break;
        }
        const QString id = normalizeLanguageId(item.captured(1));
        if (!id.isEmpty() && !ids.contains(id)) {
            ids << id;
        }
    }
    return ids;
}

QString replaceLanguageServers(const QString &text, const QStringList &ids) {
    // One \r\n anywhere sets the break for the whole result, because the lines are split without
    // their breaks and joined anew.
    const QString lineBreak = text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    const bool endsWithBreak = text.endsWith(u'\n');
    QStringList lines = text.split(lineBreakPattern());
    // Splitting "a\n" gives "a" and an empty string. The empty one is taken off so that it is not
    // treated as a line, and the final break is put back after joining.
    if (endsWithBreak) {
        lines.removeLast();
    }

    static const QRegularExpression keyPattern(QStringLiteral("^\\s*language_servers\\s*:"));
    static const QRegularExpression projectNamePattern(QStringLiteral("^\\s*project_name\\s*:"));

    int keyIndex = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (keyPattern.match(lines.at(i)).hasMatch()) {
            keyIndex = i;
            break;
        }
    }

    if (keyIndex >= 0) {
        const QString indentText = leadingWhitespace(lines.at(keyIndex));
        const int keyIndent = static_cast<int>(indentText.size());
        int end = keyIndex + 1;
        // Comments between the items fall inside this range and are removed with them, as is an
        // inline value on the key's line. The line that ends the block stays.
        while (end < lines.size() && classifyBlockLine(lines.at(end), keyIndent) != BlockLine::End) {
            ++end;
        }
        QStringList block{indentText + "language_servers:"};
        for (const QString &id : ids) {
            block << indentText + "  - " + id;
        }
        lines.remove(keyIndex, end - keyIndex);
        for (int i = 0; i < block.size(); ++i) {
            lines.insert(keyIndex + i, block.at(i));
        }
    } else {
        // Zero means that no project_name line was found, and the block goes to the top. With
        // project_name on the first line, insertAt is 1 and the result is that line, a blank one,
        // the key, the items and another blank one.
        int insertAt = 0;
        for (int i = 0; i < lines.size(); ++i) {
            if (projectNamePattern.match(lines.at(i)).hasMatch()) {
                insertAt = i + 1;
                break;
            }
        }
        QStringList block;
        if (insertAt > 0 && !lines.at(insertAt - 1).trimmed().isEmpty()) {
            block << QString();
        }
        block << QStringLiteral("language_servers:");
        for (const QString &id : ids) {
            block << "  - " + id;
        }
        // The closing blank line ends the block for classifyBlockLine, whatever line comes after
        // it.
        block << QString();
        for (int i = 0; i < block.size(); ++i) {
            lines.insert(insertAt + i, block.at(i));
        }
    }

    QString result = lines.join(lineBreak);
    if (endsWithBreak) {
        result += lineBreak;
    }
    return result;
}

} // namespace vendrel
