/*
 * Edits two of Serena's YAML files as plain lines, without a YAML parser, so that text outside the
 * touched keys keeps its wording and comments. The two patch functions split a text, change the
 * list of lines and join it again; they touch no files, and a second pass over their own result
 * changes nothing. The coroutine at the end supplies the disk side for the global configuration:
 * it finds the home folder, lets Serena create a missing file, and writes the patched text back
 * when it differs.
 */
#include "services/serena/serena_config_patches.h"

#include "core/errors.h"
#include "core/process_runner.h"
#include "core/storage/app_paths.h"
#include "core/storage/atomic_file.h"
#include "services/processes/executable_resolver.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <chrono>

namespace vendrel {

namespace {

// Both patches work on lines split at "\n" after every CR LF and lone CR
// became "\n"; the result goes back to CR LF when the text had any.
struct Lines {
    QStringList lines;
    bool crlf = false;
};

Lines splitLines(const QString &text) {
    Lines result;
    result.crlf = text.contains(QLatin1String("\r\n"));
    QString normalized = text;
    // The pairs go first: if lone CRs were replaced before them, "a\r\nb" would turn into "a\n\nb"
    // and gain an empty line.
    normalized.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    normalized.replace(u'\r', u'\n');
    result.lines = normalized.split(u'\n');
    return result;
}

QString joinLines(const Lines &lines) {
    QString text = lines.lines.join(u'\n');
    if (lines.crlf) {
        text.replace(QLatin1String("\n"), QLatin1String("\r\n"));
    }
    return text;
}

// An empty line counts as top-level, which also keeps front() from being called on an empty text.
// Callers that care about blank lines test for them separately.
bool isTopLevel(const QString &line) { return line.isEmpty() || !line.front().isSpace(); }

} // namespace

QStringList serenaExcludedTools() {
    return {QStringLiteral("open_dashboard"), QStringLiteral("onboarding"), QStringLiteral("activate_project"),
            QStringLiteral("delete_memory"), QStringLiteral("rename_memory")};
}

QString lifecyclePromptSentence() {
    return QStringLiteral(
        "Vendrel: To avoid connector timeouts, use process_start for servers and for finite shell commands "
        "expected to run longer than about 20 seconds (for example full tests, builds, or packaging), then "
        "inspect progress with process_status/process_logs instead of blocking execute_shell_command. "
        "process_start defaults to window_mode=hidden; use window_mode=visible only when the user explicitly "
        "needs an interactive Windows console.");
}

QStringList serenaDashboardKeys() {
    return {QStringLiteral("web_dashboard"), QStringLiteral("web_dashboard_open_on_launch")};
}

QString patchSerenaGlobalConfig(const QString &text) {
    Lines lines = splitLines(text);
    for (const QString &key : serenaDashboardKeys()) {
        // The colon belongs to the prefix because one key begins with the other: without it,
        // web_dashboard would also match the line of web_dashboard_open_on_launch.
        const QString prefix = key + ":";
        const QString replacement = key + ": false";
        bool found = false;
        for (QString &line : lines.lines) {
            if (isTopLevel(line) && line.startsWith(prefix)) {
                line = replacement;
                found = true;
                break;
            }
        }
        if (!found) {
            // A missing key is set off by one blank line. "a: 1\n" splits into "a: 1" and an empty
            // piece, which already serves as that blank line; for the second key the last line is
            // the first key's, so an empty one is added.
            if (!lines.lines.isEmpty() && !lines.lines.last().isEmpty()) {
                lines.lines << QString();
            }
            lines.lines << replacement;
        }
    }
    return joinLines(lines);
}

QString patchChatGptContext(const QString &text) {
    static const QString keyPrefix = QStringLiteral("excluded_tools:");
    Lines lines = splitLines(text);
    QStringList &all = lines.lines;

    int keyIndex = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (isTopLevel(all.at(i)) && all.at(i).startsWith(keyPrefix)) {
            keyIndex = i;
            break;
        }
    }
    if (keyIndex < 0) {
        throw StateError(QStringLiteral("Serena ChatGPT context does not define excluded_tools."));
    }

    QStringList listed;
    const QString inlineValue = all.at(keyIndex).mid(keyPrefix.size()).trimmed();
    // Handles the list written on the key's own line: [a, "b"] yields a and b, while [] yields
    // nothing. Any other text after the colon adds no names.
    if (inlineValue.startsWith(u'[') && inlineValue.endsWith(u']')) {
        const QString inner = inlineValue.mid(1, inlineValue.size() - 2).trimmed();
        if (!inner.isEmpty()) {
            static const QRegularExpression quotes(QStringLiteral("^[\"']|[\"']$"));
            for (const QString &piece : inner.split(u',')) {
                QString name = piece.trimmed();
                name.replace(quotes, QString());
                if (!name.isEmpty()) {
                    listed << name;
                }
            }
        }
    }

    // The empty piece after a final line break is no line of the block: the
    // text keeps ending with a line break when the block comes last.
    const int limit = all.size() > keyIndex + 1 && all.last().isEmpty() ? all.size() - 1 : all.size();
    int end = keyIndex + 1;
    // The block runs up to the first non-blank line that starts without indentation. Blank and
    // indented lines in between belong to it and are replaced together with the key, whether or
    // not they hold a "- " item.
    while (end < limit) {
        const QString &line = all.at(end);
        if (!line.trimmed().isEmpty() && isTopLevel(line)) {
            break;
        }
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("- "))) {
            const QString name = trimmed.mid(2).trimmed();
            if (!name.isEmpty()) {
                listed << name;
            }
        }
        ++end;
    }

    QStringList names;
    // Names from the file keep their order and come first; the required ones follow if absent. A
    // file listing b, a, b therefore gives b, a and then the five tools, and the next pass finds
    // that same order.
    for (const QString &name : listed) {
        if (!names.contains(name)) {
            names << name;
        }
    }
    for (const QString &name : serenaExcludedTools()) {
        if (!names.contains(name)) {
            names << name;
        }
    }

    QStringList block{keyPrefix};
    for (const QString &name : names) {
        block << "  - " + name;
    }
    // Looked up in the whole text, so a sentence that stands anywhere on one line prevents a
    // second copy.
    const bool hasPrompt = all.join(u'\n').contains(lifecyclePromptSentence());
    all.remove(keyIndex, end - keyIndex);
    if (!hasPrompt) {
        // Prepending reverses the order: the sentence ends up first, then the blank line, then the
        // key. Its two leading spaces keep the sentence from being a top-level line, so it joins
        // the indented block above.
        block.prepend(QString());
        block.prepend("  " + lifecyclePromptSentence());
    }
    for (int i = 0; i < block.size(); ++i) {
        all.insert(keyIndex + i, block.at(i));
    }
    return joinLines(lines);
}

std::optional<QString> serenaHomeDirectory() {
    const QString serenaHome = nonBlankEnvironment("SERENA_HOME").trimmed();
    if (!serenaHome.isEmpty()) {
        return serenaHome;
    }
    for (const char *variable : {"USERPROFILE", "HOME"}) {
        const QString home = nonBlankEnvironment(variable).trimmed();
        if (!home.isEmpty()) {
            return home + "/.serena";
        }
    }
    return std::nullopt;
}

namespace {

// The Serena program that can create its configuration: the executable
// itself when it is serena; else (a shell, uvx or another wrapper, which
// would take Serena's arguments for its own) the serena the tool scan finds.
QCoro::Task<std::optional<QString>> serenaProgramFor(QString executable) {
    QString name = QFileInfo(executable.trimmed()).fileName().toLower();
    // Lower case and the cut suffix make Serena.EXE and serena equal, whatever folder they are in.
    if (name.endsWith(QLatin1String(".exe"))) {
        name.chop(4);
    }
    if (name == QLatin1String("serena")) {
        co_return executable.trimmed();
    }
    co_return co_await ExecutableResolver().resolveSerena();
}

} // namespace

QCoro::Task<void> ensureSerenaWebDashboardDisabled(QString serenaExecutable, std::shared_ptr<Clock> clock) {
    const std::optional<QString> home = serenaHomeDirectory();
    if (!home) {
        throw StateError(QStringLiteral("Unable to resolve Serena home directory."));
    }
    const QString configPath = *home + "/serena_config.yml";
    if (!QFileInfo::exists(configPath)) {
        const std::optional<QString> serena = co_await serenaProgramFor(serenaExecutable);
        if (!serena) {
            throw StateError(QStringLiteral("Unable to initialize Serena global configuration: no serena program "
                                            "was found to create it."));
        }
        const QStringList arguments{QStringLiteral("init"), QStringLiteral("--language-backend"),
                                    QStringLiteral("LSP")};
        RunOptions options;
        options.clock = clock;
        const ProcessResult result =
            co_await runToCompletion(*serena, arguments, std::chrono::seconds(20), {}, options);
        // The file is looked for again because a successful exit alone does not show that the
        // configuration was written where it is read below.
        if (result.exitCode != 0 || result.crashed || !QFileInfo::exists(configPath)) {
            throw StateError("Unable to initialize Serena global configuration: " + result.standardError);
        }
    }
    const std::optional<QByteArray> bytes = readFileIfExists(configPath);
    // Without any bytes the text is empty, and the patch then yields a configuration with just the
    // two dashboard keys.
    const QString text = QString::fromUtf8(bytes.value_or(QByteArray()));
    const QString patched = patchSerenaGlobalConfig(text);
    // A configuration that already has both keys off is left untouched on disk.
    if (patched != text) {
        writeFileAtomically(configPath, patched.toUtf8());
    }
}

bool commandStartsSerenaServer(const QString &command) {
    const QString text = command.toLower();
    return text.contains(QLatin1String("serena")) && text.contains(QLatin1String("start-mcp-server"));
}

} // namespace vendrel
