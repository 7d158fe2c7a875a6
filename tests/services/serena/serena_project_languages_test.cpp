/*
 * Checks the handling of the `language_servers` entry in a project's YAML text and the guess at a
 * project's languages from the files in its folder. Parsing passes ids through the same kind of
 * clean-up that `normalizeLanguageId` is tested for, and rewriting is checked against parsing, so
 * what is written must be read back as the same ids. The text functions work on strings alone;
 * detection gets real temporary folders.
 */
#include "services/serena/serena_project_languages.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vendrel;

namespace {

struct TextCase {
    const char *label;
    QString input;
    QStringList expected;
};

// `ids` is both the input of the rewrite and what parsing its result must give. They are therefore
// written in lower case and without repeats, the form in which a block is read back.
struct ReplaceCase {
    const char *label;
    QString input;
    QStringList ids;
    QString expected;
};

} // namespace

// A comment is cut off only where a blank stands before the hash, quotes only where the same mark
// opens and closes the value. What remains is trimmed and put in lower case, also inside the
// quotes: `" Rust "` becomes `rust`, while `"go'` keeps both marks.
TEST(SerenaProjectLanguagesTest, NormalizesIdsWithoutAnyAliasTable) {
    const QList<QPair<QString, QString>> cases{
        {"  'TypeScript' # web", "typescript"},
        {" Python ", "python"},
        {"\"\"", ""},
        {"\"go'", "\"go'"},
        {"'ruby\"", "'ruby\""},
        {"\" Rust \"", "rust"},
        {"c#sharp", "c#sharp"}, // a hash without a blank before it is no comment
        {"# only a comment", "# only a comment"},
        {"'x", "'x"},
        {"", ""},
    };
    for (const auto &[input, expected] : cases) {
        EXPECT_EQ(normalizeLanguageId(input), expected) << input.toStdString();
    }
}

// An inline list counts only if its closing bracket ends the line; with a comment after it, the
// lines below are read as a block instead. The two forms differ on repeats: inline keeps both
// pythons, a block keeps the first. Inside a block a comment indented deeper than the key is
// skipped, whereas one at the key's indentation, an empty line or another key ends it.
TEST(SerenaProjectLanguagesTest, ReadsInlineAndBlockLists) {
    const QList<TextCase> cases{
        {"inline with quotes and a comment inside",
         "project_name: x\nlanguage_servers: [Python, 'go', \"swift\" # mobile]\n", {"python", "go", "swift"}},
        {"inline keeps repeats", "language_servers: [python, Python]", {"python", "python"}},
        {"inline empty", "language_servers: []\n", {}},
        {"inline followed by a comment is read as a block", "language_servers: [python] # main\nother: 1\n", {}},
        {"inline followed by a comment, then items", "language_servers: [python] # main\n  - go\n", {"go"}},
        {"block with comments after items and between them",
         "language_servers:\n  - python # main\n    # deeper comment\n  - 'Go'\n  - python\nother: 1\n",
         {"python", "go"}},
        {"a comment at the key's indentation ends the block",
         "language_servers:\n  - python\n# note\n  - go\n", {"python"}},
        {"items at the key's own indentation", "tool:\n  language_servers:\n  - rust\n  - cpp\n  name: x\n",
         {"rust", "cpp"}},
        {"a less indented line ends the block", "a:\n  language_servers:\n    - java\nb:\n    - php\n", {"java"}},
        {"any other line ends the block", "language_servers:\n  - java\n  b: 1\n  - php\n", {"java"}},
        {"an empty line ends the block", "language_servers:\n  - dart\n\n  - go\n", {"dart"}},
        {"CR LF line breaks", "project_name: x\r\nlanguage_servers:\r\n  - csharp\r\n  - typescript\r\n",
         {"csharp", "typescript"}},
        {"no final line break", "language_servers:\n  - elixir", {"elixir"}},
        {"the first key counts", "language_servers:\n  - go\nlanguage_servers:\n  - rust\n", {"go"}},
        {"key missing", "project_name: x\nlanguages:\n  - python\n", {}},
        {"empty text", "", {}},
    };
    for (const TextCase &c : cases) {
        EXPECT_EQ(parseLanguageServers(c.input), c.expected) << c.label;
    }
}

// The new block has its items two blanks deeper than the key, whatever the old layout was, so a
// key indented by two gets items indented by four. Comments within the old block go with it, and
// line breaks follow the style of the text. Without the key, the entry goes after `project_name`,
// or to the top if there is none, set off by empty lines.
TEST(SerenaProjectLanguagesTest, RewritesOnlyTheLanguageServersEntry) {
    const QList<ReplaceCase> cases{
        {"block under an unindented key; other lines kept byte for byte",
         "# Serena project\nproject_name: \"demo\"  # quoted\nlanguage_servers:\n- python\n  # old comment\n- go\n"
         "ignored_paths: ['a', \"b\"]\n",
         {"typescript"},
         "# Serena project\nproject_name: \"demo\"  # quoted\nlanguage_servers:\n  - typescript\n"
         "ignored_paths: ['a', \"b\"]\n"},
        {"inline value on the key line",
         "language_servers: [python, go] # two\nread_only: false\n", {"rust", "go"},
         "language_servers:\n  - rust\n  - go\nread_only: false\n"},
        {"items at the key's indentation inside a mapping",
         "tool:\n  language_servers:\n  - a\n    # deeper\n  - b\n  other: 1\n", {"x", "y"},
         "tool:\n  language_servers:\n    - x\n    - y\n  other: 1\n"},
        {"CR LF kept on every line, no final line break kept",
         "a: 1\r\nlanguage_servers: [python]\r\nb: 2", {"go", "dart"},
         "a: 1\r\nlanguage_servers:\r\n  - go\r\n  - dart\r\nb: 2"},
        {"an empty line ends the replaced block", "language_servers:\n  - a\n\n  - b\n", {"c"},
         "language_servers:\n  - c\n\n  - b\n"},
        {"key missing: inserted after project_name",
         "project_name: demo\nencoding: utf-8\n", {"python"},
         "project_name: demo\n\nlanguage_servers:\n  - python\n\nencoding: utf-8\n"},
        {"key missing and no project_name: inserted at the top", "encoding: utf-8\n", {"go", "rust"},
         "language_servers:\n  - go\n  - rust\n\nencoding: utf-8\n"},
        {"key missing, CR LF, no final line break", "project_name: demo\r\nencoding: utf-8", {"php"},
         "project_name: demo\r\n\r\nlanguage_servers:\r\n  - php\r\n\r\nencoding: utf-8"},
    };
    for (const ReplaceCase &c : cases) {
        const QString once = replaceLanguageServers(c.input, c.ids);
        EXPECT_EQ(once, c.expected) << c.label;
        // Compares by way of the parser, so a layout that looks right but could not be read back
        // would fail here.
        EXPECT_EQ(parseLanguageServers(once), c.ids) << c.label;
        // A second rewrite must find the entry the first one wrote. For the texts that had no key
        // this shows that no second entry and no further empty lines are added.
        EXPECT_EQ(replaceLanguageServers(once, c.ids), once) << c.label << " (applied twice)";
    }
}

// The text already has the layout that a rewrite produces, so saving the same ids gives back the
// identical string. The order of the ids is part of the content: swapping the two must change the
// text.
TEST(SerenaProjectLanguagesTest, SavingTheListedIdsChangesNothing) {
    const QString text = "project_name: demo\nlanguage_servers:\n  - python\n  - typescript\nencoding: utf-8\n";
    EXPECT_EQ(replaceLanguageServers(text, {"python", "typescript"}), text);
    EXPECT_NE(replaceLanguageServers(text, {"typescript", "python"}), text);
}

// The result follows a fixed order and not that of the files: `mix.exs` is listed first, yet
// elixir comes last. Of the framework markers the first match alone counts, so `deno.json` hides
// `package.json`. A script file is a separate sign that adds typescript at the end, as `main.ts`
// does after angular.
TEST(SerenaProjectLanguagesTest, DetectsLanguagesFromTheFolderInTableOrder) {
    struct DetectCase {
        const char *label;
        QStringList entries; // a trailing "/" makes a folder
        QStringList expected;
    };
    // The case with `PYPROJECT.TOML` expects nothing because it counts on a file system that tells
    // upper from lower case; on one that does not, the same name could be found.
    const QList<DetectCase> cases{
        {"framework chain, then scripts at the end", {"angular.json", "package.json", "main.ts"},
         {"angular", "typescript"}},
        {"node and python", {"package.json", "server.py"}, {"typescript", "python"}},
        {"only the first framework of the chain", {"deno.json", "package.json"}, {"deno"}},
        {"svelte config is also a script", {"svelte.config.ts", "App.swift"}, {"svelte", "swift", "typescript"}},
        {"suffixes compare letter case", {"MAIN.PY"}, {}},
        {"file names compare letter case on this file system", {"PYPROJECT.TOML"}, {}},
        {"a folder named like a source file", {"pkg.py/", "lib.rs/"}, {}},
        {"csharp by solution", {"App.sln"}, {"csharp"}},
        {"python by requirements", {"requirements.txt"}, {"python"}},
        {"one marker file each",
         {"mix.exs", "Gemfile", "composer.json", "pom.xml", "Cargo.toml", "go.mod", "pubspec.yaml"},
         {"dart", "go", "rust", "java", "php", "ruby", "elixir"}},
        {"cpp by build file", {"CMakeLists.txt"}, {"cpp"}},
        {"cpp by source", {"main.c"}, {"cpp"}},
        {"a header of another kind", {"x.hpp"}, {}},
        {"typescript by script", {"index.jsx"}, {"typescript"}},
        {"gradle kotlin", {"build.gradle.kts"}, {"java"}},
        {"nothing known", {"README.md", ".serena/"}, {}},
    };
    for (const DetectCase &c : cases) {
        // A new folder for each case, removed at the end of the round, keeps the entries of one
        // case from being detected in the next.
        QTemporaryDir dir;
        for (const QString &entry : c.entries) {
            if (entry.endsWith('/')) {
                QDir().mkpath(dir.filePath(entry));
            } else {
                // All files get the same content, so the outcome can depend on nothing but their
                // names and on whether they are files or folders.
                test::writeAll(dir.filePath(entry), "x");
            }
        }
        EXPECT_EQ(detectLanguages(dir.path()), c.expected) << c.label;
    }
}

TEST(SerenaProjectLanguagesTest, AFolderThatCannotBeListedIsAnError) {
    QTemporaryDir dir;
    // The path inside the temporary folder was never created. An exception keeps this apart from a
    // folder that can be listed but has no known files, which gives an empty list.
    EXPECT_THROW(detectLanguages(dir.filePath("missing")), std::runtime_error);
}
