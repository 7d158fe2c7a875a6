/*
 * Detects the language ids of a project folder, and reads and rewrites the `language_servers` list
 * in a project file's text. detectLanguages looks only at entries directly in the folder, while
 * parseLanguageServers and replaceLanguageServers work on the text they are given and touch no
 * disk. That text is handled line by line rather than by a YAML parser, so lines outside the list
 * keep their wording and order.
 */
#include "services/serena_project_languages.h"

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
        // With an error code of its own, an entry whose type cannot be read does not stop the
        // listing: is_directory gives false and the name is kept like a file's.
        std::error_code typeError;
        const bool isFolder = it->is_directory(typeError);
        names << (isFolder ? QString() : QFile::decodeName(it->path().filename().native().c_str()));
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish without
    // reaching its own check. Without this test a partial listing would pass for a complete one.
    if (error) {
        throw std::runtime_error(("Cannot list the folder " + QDir::toNativeSeparators(folder) + ": " +
                                  QString::fromLocal8Bit(error.message().c_str()))
                                     .toStdString());
    }
    return names;
}

// Counts characters, not columns: a tab is one, so "\t  - go" has an indent of 3.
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

} // namespace

QStringList detectLanguages(const QString &folder) {
    const QStringList names = listEntryNames(folder);
    const auto has = [&folder](std::initializer_list<const char *> files) {
        for (const char *file : files) {
            if (QFileInfo(folder + "/" + QLatin1String(file)).isFile()) {
                return true;
            }
        }
        return false;
    };
    const auto endsWith = [&names](std::initializer_list<const char *> suffixes) {
        for (const QString &name : names) {
            for (const char *suffix : suffixes) {
                if (!name.isEmpty() && name.endsWith(QLatin1String(suffix), Qt::CaseSensitive)) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto matches = [&names](const QRegularExpression &pattern) {
        for (const QString &name : names) {
            if (!name.isEmpty() && pattern.match(name).hasMatch()) {
                return true;
            }
        }
        return false;
    };

    QStringList ids;
    const auto add = [&ids](const char *id) {
        const QString text = QLatin1String(id);
        if (!ids.contains(text)) {
            ids << text;
        }
    };

    // Only the first framework of this chain counts.
    if (has({"angular.json"})) {
        add("angular");
    } else if (has({"svelte.config.js", "svelte.config.ts"})) {
        add("svelte");
    } else if (has({"deno.json", "deno.jsonc"})) {
        add("deno");
    } else if (has({"package.json", "tsconfig.json", "jsconfig.json"})) {
        add("typescript");
    }
    if (endsWith({".csproj", ".sln"})) {
        add("csharp");
    }
    if (has({"pyproject.toml", "requirements.txt"}) || endsWith({".py"})) {
        add("python");
    }
    if (has({"pubspec.yaml"})) {
        add("dart");
    }
    if (has({"go.mod"})) {
        add("go");
    }
    if (has({"Cargo.toml"})) {
        add("rust");
    }
    if (has({"pom.xml", "build.gradle", "build.gradle.kts"})) {
        add("java");
    }
    if (has({"composer.json"})) {
        add("php");
    }
    if (has({"Gemfile"})) {
        add("ruby");
    }
    if (has({"mix.exs"})) {
        add("elixir");
    }
    // Anchored at the end and case-sensitive: "util.h" counts, "main.cpp.bak" and "MAIN.CPP" do
    // not.
    static const QRegularExpression cppSource(QStringLiteral("\\.(cpp|cc|c|h)$"));
    if (has({"CMakeLists.txt"}) || matches(cppSource)) {
        add("cpp");
    }
    if (endsWith({".swift"})) {
        add("swift");
    }
    // Runs whatever the framework chain chose, so a folder holding just svelte.config.js gives
    // svelte and then typescript, because that file itself ends in ".js". After a typescript hit
    // above, add drops the repeat.
    static const QRegularExpression scriptSource(QStringLiteral("\\.(ts|tsx|js|jsx)$"));
    if (matches(scriptSource)) {
        add("typescript");
    }
    return ids;
}

// The comment is cut before the quotes are tested, since the closing quote is the last character
// only then: `"CSharp" # main` becomes `"CSharp"` and then csharp. A '#' without a space before it
// stays, as in "c#". An empty pair of quotes gives an empty id, which the callers skip.
QString normalizeLanguageId(const QString &id) {
    QString value = id.trimmed();
    const int comment = value.indexOf(QLatin1String(" #"));
    if (comment >= 0) {
        value = value.left(comment).trimmed();
    }
    if (value.size() >= 2) {
        const QChar first = value.front();
        const QChar last = value.back();
        if ((first == u'"' && last == u'"') || (first == u'\'' && last == u'\'')) {
            value = value.mid(1, value.size() - 2).trimmed();
        }
    }
    return value.toLower();
}

// The first line with the key counts, at whatever indent; a commented-out key does not match,
// because only whitespace may precede it. A missing key and an empty list both give no ids.
QStringList parseLanguageServers(const QString &text) {
    const QStringList lines = text.split(lineBreakPattern());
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
    // Inline form: `[python, "Go"]` gives python, go. For `[]` the split still yields one empty
    // piece, which the isEmpty test drops.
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

    // Block form. Items may stand at the key's own indent or deeper. A blank line, a smaller
    // indent or a line that is neither an item nor a deeper comment ends the list, so the keys
    // that follow are not taken for ids.
    const int keyIndent = static_cast<int>(leadingWhitespace(lines.at(keyIndex)).size());
    for (int i = keyIndex + 1; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.trimmed().isEmpty()) {
            break;
        }
        const int indent = static_cast<int>(leadingWhitespace(line).size());
        if (indent < keyIndent) {
            break;
        }
        const QString rest = line.mid(indent);
        if (rest.startsWith(u'#')) {
            if (indent > keyIndent) {
                continue;
            }
            break;
        }
        const auto item = itemPattern.match(rest);
        if (!item.hasMatch()) {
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
    // One CRLF anywhere makes every line break of the result CRLF, because the split below forgets
    // which break each line had.
    const QString lineBreak = text.contains(QLatin1String("\r\n")) ? QStringLiteral("\r\n") : QStringLiteral("\n");
    const bool endsWithBreak = text.endsWith(u'\n');
    QStringList lines = text.split(lineBreakPattern());
    // A final break leaves an empty last piece: "a\nb\n" splits into "a", "b" and "". It is
    // removed here and the break is put back after the join, so the text does not gain or lose a
    // last line.
    if (endsWithBreak) {
        lines.removeLast();
    }

    static const QRegularExpression keyPattern(QStringLiteral("^\\s*language_servers\\s*:"));
    static const QRegularExpression itemStart(QStringLiteral("^-\\s+"));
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
        // Finds the end of the old block, with `end` one past its last line. Comments indented
        // deeper than the key belong to the block and are removed with it; a comment at the key's
        // indent ends it and stays.
        int end = keyIndex + 1;
        while (end < lines.size()) {
            const QString &line = lines.at(end);
            if (line.trimmed().isEmpty()) {
                break;
            }
            const int indent = static_cast<int>(leadingWhitespace(line).size());
            if (indent < keyIndent) {
                break;
            }
            const QString rest = line.mid(indent);
            const bool item = itemStart.match(rest).hasMatch();
            const bool deeperComment = rest.startsWith(u'#') && indent > keyIndent;
            if (!item && !deeperComment) {
                break;
            }
            ++end;
        }
        // The whole key line is replaced, which also turns an inline list into block form. The ids
        // are written as given, without quoting or normalizing.
        QStringList block{indentText + "language_servers:"};
        for (const QString &id : ids) {
            block << indentText + "  - " + id;
        }
        lines.remove(keyIndex, end - keyIndex);
        for (int i = 0; i < block.size(); ++i) {
            lines.insert(keyIndex + i, block.at(i));
        }
    } else {
        // Without a key the block goes right after the first project_name line, or to the top when
        // there is none. For "project_name: app" followed by "encoding: utf-8" and the id go,
        // insertAt is 1 and the inserted lines are a blank one, "language_servers:", "  - go" and
        // another blank one. That last blank line also marks the end of the list for
        // parseLanguageServers.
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
