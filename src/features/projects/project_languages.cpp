/*
 * Holds the fixed table of offered languages and the functions that look up, order and parse
 * language ids. The table's order is the display order, and an id absent from it counts as custom.
 * Lookups compare ids exactly, so typed text has to be normalized before it is stored or looked
 * up; parseCustomLanguageIds does that itself.
 */
#include "features/projects/project_languages.h"

#include <QRegularExpression>

#include <algorithm>

namespace vendrel {

// Built on the first call and kept for the life of the program, so references into it stay valid.
// Adding an entry turns an equal custom id from a chip into a check box in the picker.
const QList<ProjectLanguageOption> &projectLanguageOptions() {
    static const QList<ProjectLanguageOption> options = {
        {QStringLiteral("dart"), QStringLiteral("Dart / Mivlo")},
        {QStringLiteral("typescript"), QStringLiteral("TypeScript / Node.js")},
        {QStringLiteral("python"), QStringLiteral("Python")},
        {QStringLiteral("go"), QStringLiteral("Go")},
        {QStringLiteral("csharp"), QStringLiteral("C# / .NET")},
        {QStringLiteral("rust"), QStringLiteral("Rust")},
        {QStringLiteral("java"), QStringLiteral("Java")},
        {QStringLiteral("kotlin"), QStringLiteral("Kotlin")},
        {QStringLiteral("cpp"), QStringLiteral("C / C++")},
        {QStringLiteral("swift"), QStringLiteral("Swift")},
        {QStringLiteral("php"), QStringLiteral("PHP")},
        {QStringLiteral("ruby"), QStringLiteral("Ruby")},
        {QStringLiteral("elixir"), QStringLiteral("Elixir")},
        {QStringLiteral("angular"), QStringLiteral("Angular")},
        {QStringLiteral("svelte"), QStringLiteral("Svelte")},
        {QStringLiteral("vue"), QStringLiteral("Vue")},
        {QStringLiteral("deno"), QStringLiteral("Deno")},
        {QStringLiteral("html"), QStringLiteral("HTML")},
        {QStringLiteral("bash"), QStringLiteral("Bash")},
        {QStringLiteral("powershell"), QStringLiteral("PowerShell")},
        {QStringLiteral("lua"), QStringLiteral("Lua")},
        {QStringLiteral("scala"), QStringLiteral("Scala")},
        {QStringLiteral("terraform"), QStringLiteral("Terraform")},
        {QStringLiteral("yaml"), QStringLiteral("YAML")},
        {QStringLiteral("json"), QStringLiteral("JSON")},
    };
    return options;
}

// Case matters: "rust" is known, "Rust" is not.
bool isKnownProjectLanguage(const QString &id) {
    const auto &options = projectLanguageOptions();
    return std::any_of(options.begin(), options.end(), [&](const ProjectLanguageOption &o) { return o.id == id; });
}

QString projectLanguageLabel(const QString &id) {
    for (const ProjectLanguageOption &option : projectLanguageOptions()) {
        if (option.id == id) {
            return option.label;
        }
    }
    return id;
}

QString normalizeProjectLanguageId(const QString &text) { return text.trimmed().toLower(); }

// Walks the table, not the set, which yields the order and drops custom ids in one pass: "go",
// "zig" and "dart" give "dart", "go".
QStringList knownProjectLanguageIds(const QSet<QString> &ids) {
    QStringList known;
    for (const ProjectLanguageOption &option : projectLanguageOptions()) {
        if (ids.contains(option.id)) {
            known << option.id;
        }
    }
    return known;
}

QStringList orderedProjectLanguageIds(const QSet<QString> &ids) {
    QStringList ordered = knownProjectLanguageIds(ids);
    QStringList custom;
    for (const QString &id : ids) {
        if (!isKnownProjectLanguage(id)) {
            custom << id;
        }
    }
    // Set iteration order is unspecified, so without the sort equal sets could produce different
    // lists.
    std::sort(custom.begin(), custom.end());
    return ordered + custom;
}

// Keeps the order of typing and the first of any duplicates. "C++, my_lang my_lang c#" gives "c++"
// and "my_lang"; note that "c++" is not mapped to the known "cpp" and so counts as custom.
QStringList parseCustomLanguageIds(const QString &text) {
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    static const QRegularExpression valid(QStringLiteral("^[a-z0-9_+-]+$"));
    QStringList ids;
    // A separator at either end produces an empty piece, as in " go,", which the emptiness test
    // below discards.
    for (const QString &piece : text.split(separators)) {
        const QString id = normalizeProjectLanguageId(piece);
        if (!id.isEmpty() && valid.match(id).hasMatch() && !ids.contains(id)) {
            ids << id;
        }
    }
    return ids;
}

} // namespace vendrel
