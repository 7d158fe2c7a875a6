// The fake Serena: start-mcp-server over Streamable HTTP with its log file,
// project create, project health-check, init and --version.

#include "fake_context.h"
#include "fake_http_server.h"
#include "fake_roles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include <csignal>

namespace fake {

namespace {

// Set by the SIGTERM handler in ignoreSigterm and cleared by the timer there. A volatile
// sig_atomic_t is a type the standard lets a handler write, so this must not become a richer
// object. It is a flag and not a counter: several signals between two ticks give one record.
volatile std::sig_atomic_t sigtermSeen = 0;

// Local time with a comma before the milliseconds, as in "14:05:09,007". The clock is read at each
// call, so a line carries the time at which it was expanded and not the time of the server's
// start.
QString serenaTime() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")); }

// A SERENA_HOME of blanks counts as unset, because the value is trimmed before it is tested. The
// result has no slash added at its end, so callers put "/logs/" or "/serena_config.yml" behind it
// themselves.
QString serenaHome() {
    const QString home = qEnvironmentVariable("SERENA_HOME").trimmed();
    return home.isEmpty() ? QDir::homePath() + "/.serena" : home;
}

// Where Serena writes a server's log: "<Serena home>/logs/<date>/
// mcp_<date>-<time>_<pid>.txt", the Serena home being SERENA_HOME when it is
// set, else ~/.serena. Empty when there is no home at all.
QString serenaLogPath(const QDateTime &started) {
    // This needs its own test, because serenaHome() appends "/.serena" to the home folder and so
    // would turn an empty home into a path that looks usable.
    if (qEnvironmentVariable("SERENA_HOME").trimmed().isEmpty() && QDir::homePath().isEmpty()) {
        return {};
    }
    // Folder and file name come from the same moment, so a start near midnight cannot name one day
    // in the folder and another in the file. Process 4242 started at 14:05:09 gets a name that
    // ends in "-140509_4242.txt"; the process id keeps two servers of the same second apart.
    return serenaHome() + "/logs/" + started.toString(QStringLiteral("yyyy-MM-dd")) + "/mcp_" +
           started.toString(QStringLiteral("yyyyMMdd-HHmmss")) + "_" +
           QString::number(QCoreApplication::applicationPid()) + ".txt";
}

// Appends lines to the server's log, as Serena writes them.
class SerenaLog {
public:
    // An empty path gives a log that drops what it is told: the file is not opened and write()
    // then does nothing. Callers therefore need no check of their own when a script turns the log
    // off.
    explicit SerenaLog(QString path) : _file(std::move(path)) {
        if (!_file.fileName().isEmpty()) {
            // QFile does not make missing folders, so the dated folder has to exist before the
            // file is opened.
            QDir().mkpath(QFileInfo(_file.fileName()).absolutePath());
            // Append keeps what the file already holds; WriteOnly alone would cut it to nothing.
            _file.open(QIODevice::WriteOnly | QIODevice::Append);
        }
    }
    // Flushes after each call, so a test that follows the file sees the line at once and nothing
    // waits in the buffer if the process is killed. Line breaks inside the text are written as
    // they are, and one more is added at the end.
    void write(const QString &line) {
        if (_file.isOpen()) {
            _file.write(line.toUtf8() + "\n");
            _file.flush();
        }
    }
    QString path() const { return _file.fileName(); }

private:
    // A QFile cannot be copied, so neither can a SerenaLog. startMcpServer holds it in a
    // shared_ptr for that reason, and the timers and request handlers share the one open file.
    QFile _file;
};

// Serena's Streamable HTTP endpoint as FastMCP answers it: a GET that
// accepts an event stream but names no session is refused with 400
// "Missing session ID"; one that does not accept an event stream gets 406.
QJsonObject mcpEndpoint(const HttpRequest &request) {
    // The body is put together as text, without JSON escaping, so a message given here must hold
    // no quote, backslash or line break.
    const auto refusal = [](int status, const QString &message) {
        return QJsonObject{{"status", status},
                           {"headers", QJsonObject{{"Content-Type", "application/json"}}},
                           {"body", "{\"jsonrpc\":\"2.0\",\"id\":\"server-error\",\"error\":{\"code\":-32600,"
                                    "\"message\":\"" + message + "\"}}"}};
    };
    // A substring test, so a list such as "application/json, text/event-stream" counts as
    // accepting the stream. The header names are looked up in lower case.
    const bool acceptsStream = request.headers.value("accept").contains("text/event-stream");
    if (request.method == "GET" && acceptsStream && !request.headers.contains("mcp-session-id")) {
        return refusal(400, QStringLiteral("Bad Request: Missing session ID"));
    }
    // What is left ends here: a GET that does not accept a stream, one that names a session, and a
    // POST that servedToolCall did not take. No event stream is ever opened by this endpoint.
    return refusal(406, QStringLiteral("Not Acceptable: Client must accept text/event-stream"));
}

// The last choice of the request handler, reached when neither a scripted endpoint nor
// servedToolCall gave an answer. The path must be exactly "/mcp"; "/mcp/" is answered with 404.
QJsonObject defaultEndpoint(const HttpRequest &request) {
    if (request.path == "/mcp") {
        return mcpEndpoint(request);
    }
    return QJsonObject{{"status", 404}, {"body", "Not Found"}};
}

// Runs each entry of a list of {"text", "afterMs"} (or plain texts) through
// the sink at its time.
void schedule(const QJsonArray &entries, const std::function<void(const QJsonObject &)> &sink) {
    for (const QJsonValue &value : entries) {
        // A plain text "x" becomes {"text": "x"}, so a sink has one shape to read.
        const QJsonObject entry = value.isObject() ? value.toObject() : QJsonObject{{"text", value.toString()}};
        const int after = entry.value("afterMs").toInt(0);
        // Entries without a positive delay run inside this call, in list order, before the event
        // loop turns. With "a", then "b" after 50 ms, then "c", the sink gets a and c at once and
        // b about 50 ms later.
        if (after <= 0) {
            sink(entry);
        } else {
            // The sink and the entry are captured by copy, because the parameter and the loop
            // variable are gone when the timer fires. Such an entry needs a running event loop, so
            // it comes out only once exec() has been entered.
            QTimer::singleShot(after, QCoreApplication::instance(), [sink, entry] { sink(entry); });
        }
    }
}

// One tool call as Serena logs it: the application record with the tool's
// name and arguments, then the result record whose text keeps its real line
// breaks, so the lines after the first carry no record prefix of their own.
// Entry keys: "tool" (read_file), "arguments", "result", "afterMs".
void writeToolCall(SerenaLog &log, const QJsonObject &entry, const std::function<QString(const QString &)> &expand) {
    const QString tool = entry.value("tool").toString(QStringLiteral("read_file"));
    const QString arguments = entry.value("arguments").toString();
    // Tool and arguments are filled in before expand() runs, so placeholders inside scripted
    // arguments are replaced too. Both go through one arg() call, which keeps a "%2" inside the
    // tool name from being taken as the second slot.
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.tools.tools_base:_log_tool_application:"
                                    "155 - %1: %2")
                         .arg(tool, arguments)));
    // Only the record's prefix is expanded; the result is added afterwards, so text in braces
    // within a result reaches the log unchanged. A result "a\nb" gives a line ending in "Result:
    // a" and then a bare line "b".
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.tools.tools_base:task:214 - Result: ")) +
              entry.value("result").toString());
}

// With "ignoreSigterm", as a Serena busy in a tool call: SIGTERM is noted
// as a "signal" record and ignored, so only SIGKILL ends the server.
void ignoreSigterm(FakeContext &context, const QJsonObject &script) {
    // Without the key no handler is installed, and SIGTERM keeps the action it had.
    if (!script.value("ignoreSigterm").toBool(false)) {
        return;
    }
    // The timer's lambda captures nothing and reaches the context through this pointer, so the
    // context has to live as long as the event loop runs.
    static FakeContext *noted = nullptr;
    noted = &context;
    // Zeroed flags leave out SA_RESETHAND, so the handler stays in place after the first signal
    // and later SIGTERMs are ignored as well.
    struct sigaction action {};
    action.sa_handler = [](int) {
        // Only what is safe in a handler: the record is written by the timer below.
        sigtermSeen = 1;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    // The handler may not write files, so this timer does it from the event loop, where
    // appendRecord can be called like any other function.
    auto *poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [] {
        if (sigtermSeen == 0) {
            return;
        }
        // Cleared before the record is written: a signal that arrives during the write sets the
        // flag again and is noted at the next tick instead of being lost.
        sigtermSeen = 0;
        noted->appendRecord("calls.jsonl", QJsonObject{{"role", noted->role()},
                                                       {"kind", "signal"},
                                                       {"signal", "SIGTERM"},
                                                       {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                                                       {"time", nowStamp()},
                                                       {"ignored", true}});
    });
    // The record follows the signal by about 20 ms at most while the event loop is free.
    poll->start(20);
}

// The class name Serena gives a tool: read_file -> ReadFileTool.
QString toolClassName(const QString &tool) {
    // Only the first letter of each part is raised and the rest is kept: find_referencing_symbols
    // gives FindReferencingSymbolsTool. Doubled or outer underscores add nothing, because empty
    // parts are skipped.
    QString name;
    for (const QString &part : tool.split(u'_', Qt::SkipEmptyParts)) {
        name += part.left(1).toUpper() + part.mid(1);
    }
    return name + QStringLiteral("Tool");
}

// A whole tool call as Serena logs it while it serves one: the MCP request,
// the task scheduled and started on its executor, the application record,
// the result over as many lines as it has, and the completion with its
// duration.
void writeServedToolCall(SerenaLog &log, int task, const QString &tool, const QString &arguments,
                         const QString &result, const std::function<QString(const QString &)> &expand) {
    // Task 7 of read_file is named "Task-7:ReadFileTool". The same name stands in the scheduling,
    // start and completion lines, which is what lets a reader of the log tie the three together.
    const QString taskName = QStringLiteral("Task-%1:%2").arg(task).arg(toolClassName(tool));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] mcp.server.lowlevel.server:_handle_request:720 - "
                                    "Processing request of type CallToolRequest")));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] serena.task_executor:issue_task:192 - Scheduling ")) +
              taskName);
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.task_executor:_process_task_queue:"
                                    "134 - Starting execution of ")) +
              taskName);
    // Has to stand between the start and the completion line, since the application and result
    // records belong inside the task they report.
    writeToolCall(log, QJsonObject{{"tool", tool}, {"arguments", arguments}, {"result", result}}, expand);
    // The duration is fixed text and not measured, so a test can compare the line exactly.
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.task_executor:_process_task_queue:"
                                    "160 - ")) +
              taskName + QStringLiteral(" completed in 0.006 seconds"));
}

// The arguments of a tools/call as Serena's application record shows them:
// key=value pairs, texts in single quotes.
QString argumentText(const QJsonObject &arguments) {
    QStringList pairs;
    // A QJsonObject is walked in key order and not in the order of the request: {"b": 1, "a": "x"}
    // gives a='x', b=1.
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        // A QJsonDocument takes an object or an array at its top, so a bare value is wrapped in an
        // array and the two brackets are cut off again: true becomes [true] and then true.
        const QString value = it.value().isString() ? "'" + it.value().toString() + "'"
                                                    : QString::fromUtf8(QJsonDocument(QJsonArray{it.value()})
                                                                            .toJson(QJsonDocument::Compact))
                                                          .mid(1)
                                                          .chopped(1);
        pairs << it.key() + "=" + value;
    }
    return pairs.join(QStringLiteral(", "));
}

// The tools Serena loads, and the 29 it exposes in the ChatGPT context, as
// the released Serena names them in its start-up and session lines.
const QStringList &loadedTools() {
    // 35 names in the order of the "Loaded tools" line, which takes its count from this list.
    // exposedTools() derives its own list from it, so a name added here is also offered to clients
    // unless it is hidden there.
    static const QStringList tools = {
        QStringLiteral("read_file"), QStringLiteral("create_text_file"), QStringLiteral("list_dir"),
        QStringLiteral("find_file"), QStringLiteral("replace_content"), QStringLiteral("delete_lines"),
        QStringLiteral("replace_lines"), QStringLiteral("insert_at_line"), QStringLiteral("search_for_pattern"),
        QStringLiteral("restart_language_server"), QStringLiteral("get_symbols_overview"),
        QStringLiteral("find_symbol"), QStringLiteral("find_referencing_symbols"),
        QStringLiteral("replace_symbol_body"), QStringLiteral("insert_after_symbol"),
        QStringLiteral("insert_before_symbol"), QStringLiteral("rename_symbol"), QStringLiteral("write_memory"),
        QStringLiteral("read_memory"), QStringLiteral("list_memories"), QStringLiteral("delete_memory"),
        QStringLiteral("edit_memory"), QStringLiteral("execute_shell_command"), QStringLiteral("activate_project"),
        QStringLiteral("remove_project"), QStringLiteral("switch_modes"), QStringLiteral("get_current_config"),
        QStringLiteral("check_onboarding_performed"), QStringLiteral("onboarding"),
        QStringLiteral("think_about_collected_information"), QStringLiteral("think_about_task_adherence"),
        QStringLiteral("think_about_whether_you_are_done"), QStringLiteral("summarize_changes"),
        QStringLiteral("prepare_for_new_conversation"), QStringLiteral("initial_instructions")};
    return tools;
}

// Built once, at the first call, by leaving six names out of loadedTools(): 35 - 6 = 29. The
// start-up lines, the session line and the tools/list answer all use it, so what is logged and
// what a client is told stay in step.
const QStringList &exposedTools() {
    static const QStringList tools = [] {
        // These must be spelled exactly as in loadedTools(); a name that matches nothing hides
        // nothing, and the count of exposed tools would then be off.
        const QStringList hidden = {QStringLiteral("delete_lines"), QStringLiteral("replace_lines"),
                                    QStringLiteral("insert_at_line"), QStringLiteral("remove_project"),
                                    QStringLiteral("switch_modes"), QStringLiteral("summarize_changes")};
        QStringList exposed;
        for (const QString &tool : loadedTools()) {
            if (!hidden.contains(tool)) {
                exposed << tool;
            }
        }
        // Sorted by name, unlike the loaded tools, which keep the order they are listed in.
        exposed.sort();
        return exposed;
    }();
    return tools;
}

// The lines Serena writes while it starts, before it activates the project.
void writeStartUpLines(SerenaLog &log, const std::function<QString(const QString &)> &expand) {
    // The configuration file is only named here. It is neither read nor created; init() writes one
    // at the same path.
    const QString config = serenaHome() + "/serena_config.yml";
    // The texts are collected with their placeholders still in them and expanded in the loop
    // below, one by one, just before each is written. {pid} and {ppid} are not among the values
    // startMcpServer passes along, so they are left to the context's own expansion.
    const QStringList lines = {
        QStringLiteral("INFO  {time} [MainThread] serena.cli:start_mcp_server:183 - Initializing Serena MCP server"),
        "INFO  {time} [MainThread] serena.cli:start_mcp_server:184 - Storing logs in " + log.path(),
        "INFO  {time} [MainThread] serena.config.serena_config:from_config_file:417 - Loading Serena configuration "
        "from " + config,
        QStringLiteral("INFO  {time} [MainThread] serena.agent:__init__:212 - Starting Serena server (version=0.1.4-fake, "
                       "process id={pid}, parent process id={ppid})"),
        "INFO  {time} [MainThread] serena.agent:__init__:213 - Configuration file: " + config,
        QStringLiteral("INFO  {time} [MainThread] serena.agent:__init__:215 - Loaded tools (%1): %2")
            .arg(loadedTools().size())
            .arg(loadedTools().join(QStringLiteral(", "))),
        QStringLiteral("INFO  {time} [MainThread] serena.agent:_update_active_tools:370 - Active tools (%1): %2")
            .arg(exposedTools().size())
            .arg(exposedTools().join(QStringLiteral(", "))),
        QStringLiteral("INFO  {time} [MainThread] serena.agent:__init__:239 - Number of exposed tools: %1")
            .arg(exposedTools().size()),
    };
    for (const QString &line : lines) {
        log.write(expand(line));
    }
}

// An MCP client opening a session: Serena's server starts its life for the
// session and lists every tool it offers.
void writeSessionOpened(SerenaLog &log, const QString &session, const std::function<QString(const QString &)> &expand) {
    // Each name goes in single quotes, and the line puts brackets around them, so the log shows a
    // list in the form ['find_file', 'find_symbol'].
    QStringList quoted;
    for (const QString &tool : exposedTools()) {
        quoted << "'" + tool + "'";
    }
    log.write(expand("INFO  {time} [MainThread] mcp.server.streamable_http_manager:_handle_stateful_request:233 - "
                     "Created new transport with session ID: " + session));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] serena.mcp:server_lifespan:160 - Starting MCP server "
                                    "with %1 tools: [%2]")
                         .arg(exposedTools().size())
                         .arg(quoted.join(QStringLiteral(", ")))));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] serena.mcp:server_lifespan:164 - MCP server lifetime "
                                    "setup complete")));
}

// The request's id is copied back as it came, number or text, because the client matches answers
// by it. The session header is added only when a session is passed, which only the answer to
// "initialize" does.
QJsonObject jsonAnswer(const QJsonObject &call, const QJsonObject &result, const QString &session = {}) {
    const QJsonObject answer{{"jsonrpc", "2.0"}, {"id", call.value("id")}, {"result", result}};
    QJsonObject headers{{"Content-Type", "application/json"}};
    if (!session.isEmpty()) {
        headers.insert("mcp-session-id", session);
    }
    return QJsonObject{{"status", 200},
                       {"headers", headers},
                       {"body", QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))}};
}

// Starts the server in a fixed order: options are checked, the log is opened and its first lines
// written, the port is bound, and only then is the start reported and scripted activity begun.
// Gives 2 for unusable options, 1 when the port cannot be bound, else what the event loop returns.
int startMcpServer(FakeContext &context) {
    const QString portText = context.option(QStringLiteral("--port")).value_or(QString());
    const QString project = context.option(QStringLiteral("--project")).value_or(QString());
    // A call without --transport counts as stdio and is therefore refused below.
    const QString transport = context.option(QStringLiteral("--transport")).value_or(QStringLiteral("stdio"));
    const QJsonObject script = context.loadScript(QStringLiteral("start-mcp-server"), portText);
    context.applyDelay(script);
    bool portOk = false;
    const int port = portText.toInt(&portOk);
    // Port 0 is refused because it would ask the system for any free port, which the caller could
    // not know. The upper bound is what the cast to quint16 further down can hold.
    if (transport != "streamable-http" || !portOk || port <= 0 || port > 65535) {
        context.writeOutput(script, {2, {}, QStringLiteral("error: this server needs --transport streamable-http and --port\n")});
        return 2;
    }
    // The last part of the path: "/work/demo" gives "demo". A path that ends in a slash gives an
    // empty name.
    const QString projectName = QFileInfo(project).fileName();
    const QList<std::pair<QString, QString>> extra = {{QStringLiteral("project"), project},
                                                      {QStringLiteral("projectName"), projectName},
                                                      {QStringLiteral("port"), portText}};
    // The fixed values are captured by copy, since this lambda is itself copied into timers and
    // request handlers. The time is added at each call, so a line written an hour after the start
    // carries its own time.
    auto expandLine = [&context, extra](const QString &text) {
        QList<std::pair<QString, QString>> all = extra;
        all.append({QStringLiteral("time"), serenaTime()});
        return context.expand(text, all);
    };

    const QDateTime started = QDateTime::currentDateTime();
    QString logPath;
    // With "log": false the path stays empty, and the writes further down turn into nothing
    // without further checks.
    if (script.value("log").toBool(true)) {
        logPath = serenaLogPath(started);
    }
    auto log = std::make_shared<SerenaLog>(logPath);
    // The path holds a time and a process id that a test cannot foretell, so it is recorded for
    // the test to find. It is recorded as empty when there is no log.
    context.appendRecord("calls.jsonl", QJsonObject{{"role", context.role()},
                                                    {"kind", "serena-log"},
                                                    {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                                                    {"path", logPath}});
    // "defaultLog": false leaves out the start-up and activation lines only; the listening line
    // and those for sessions and tool calls are still written.
    if (script.value("defaultLog").toBool(true)) {
        writeStartUpLines(*log, expandLine);
        if (!project.isEmpty()) {
            log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.agent:_activate_project:436 - "
                                                 "Activating {projectName} at {project}")));
        }
    }

    // JSON-RPC posted to /mcp is served: "initialize" opens a session (logged
    // as Serena logs one, its tool list included), "tools/list" lists the
    // tools, a notification is accepted, and a tools/call is logged as Serena
    // logs a tool call and answered with the call's result.
    // With "refuseSessions" no session opens (a Serena whose server cannot
    // take clients): "initialize" is answered 503.
    auto tasks = std::make_shared<int>(0);
    // Read once at the start, unlike "endpoints", which is read anew for each request.
    const bool refuseSessions = script.value("refuseSessions").toBool(false);
    // Gives no value when the request is not one it serves, and the handler below then goes on to
    // defaultEndpoint(). The task counter is shared with the scripted tool calls, so task numbers
    // run on across both.
    const auto servedToolCall = [log, expandLine, tasks, refuseSessions](const HttpRequest &request)
        -> std::optional<QJsonObject> {
        if (request.method != "POST" || request.path != "/mcp") {
            return std::nullopt;
        }
        // A body that is not a JSON object gives an empty object and so an empty method. It
        // matches none of the cases below and ends in the 406 of mcpEndpoint().
        const QJsonObject call = QJsonDocument::fromJson(request.body).object();
        const QString method = call.value("method").toString();
        // Stands before the session is opened, so a refused client leaves no session lines in the
        // log.
        if (method == "initialize" && refuseSessions) {
            return QJsonObject{{"status", 503}, {"body", "Service Unavailable"}};
        }
        if (method == "initialize") {
            // 32 hex digits without braces or dashes. The id is logged and sent but not kept, so
            // later requests are served whatever session they name.
            const QString session = QUuid::createUuid().toString(QUuid::Id128);
            writeSessionOpened(*log, session, expandLine);
            // The client's own protocol version is sent back, so any client finds its version
            // accepted; the fixed one is used only when the request names none.
            return jsonAnswer(call,
                              QJsonObject{{"protocolVersion", call.value("params").toObject().value("protocolVersion")
                                                                  .toString(QStringLiteral("2025-03-26"))},
                                          {"capabilities", QJsonObject{{"tools", QJsonObject{{"listChanged", false}}}}},
                                          {"serverInfo", QJsonObject{{"name", "Serena"}, {"version", "0.1.4-fake"}}}},
                              session);
        }
        // A JSON-RPC notification expects no reply, so it gets a bare 202 instead of an answer
        // object.
        if (method.startsWith(QStringLiteral("notifications/"))) {
            return QJsonObject{{"status", 202}, {"body", ""}};
        }
        if (method == "tools/list") {
            log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] mcp.server.lowlevel.server:_handle_request:"
                                                 "720 - Processing request of type ListToolsRequest")));
            QJsonArray tools;
            for (const QString &tool : exposedTools()) {
                tools.append(QJsonObject{{"name", tool}, {"inputSchema", QJsonObject{{"type", "object"}}}});
            }
            return jsonAnswer(call, QJsonObject{{"tools", tools}});
        }
        if (method != "tools/call") {
            return std::nullopt;
        }
        const QJsonObject params = call.value("params").toObject();
        const QString tool = params.value("name").toString(QStringLiteral("read_file"));
        // Two lines on purpose: the log then holds a result whose second line has no record
        // prefix. The same text goes to the log and to the client, so a test can compare the two.
        const QString result = QStringLiteral("%1 done\nsecond line of the result").arg(tool);
        // The counter is raised before it is used, so the first call is Task-1.
        writeServedToolCall(*log, ++*tasks, tool, argumentText(params.value("arguments").toObject()), result,
                            expandLine);
        return jsonAnswer(call, QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", result}}}}});
    };
    auto *server = new FakeHttpServer(
        [&context, servedToolCall](const HttpRequest &request) {
            // The script is read again for each request, so a test can change the answers while
            // the server runs. An entry for the exact path wins, then "*", then the served
            // methods, then the default endpoint.
            const QJsonObject endpoints = context.reloadScript().value("endpoints").toObject();
            if (endpoints.contains(request.path)) {
                return endpoints.value(request.path).toObject();
            }
            // "*" also takes the posts to /mcp that have no entry of their own, so with it no
            // session is opened and no tool call is logged.
            if (endpoints.contains("*")) {
                return endpoints.value("*").toObject();
            }
            if (const std::optional<QJsonObject> served = servedToolCall(request)) {
                return *served;
            }
            return defaultEndpoint(request);
        },
        [&context, port](const HttpRequest &request) {
            context.logRequest(port, request.method, request.path, request.query);
        },
        [&context, extra](const QString &body) { return context.expand(body, extra); });
    // By now the start-up lines are in the log. A log that ends without the listening line below
    // therefore belongs to a start that failed here.
    if (!server->listen(static_cast<quint16>(port))) {
        context.writeOutput(script, {1, {}, "[Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                                                portText + "): address already in use\n"});
        return 1;
    }
    log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.cli:start_mcp_server:230 - Streamable HTTP "
                                         "server listening on http://127.0.0.1:{port}/mcp")));
    // Written to standard error, and only once the port is bound, so whoever waits for this line
    // can connect straight away.
    context.writeOutput(script, {0, {}, expandLine(QStringLiteral("INFO  {time} [MainThread] serena.cli - Serena MCP "
                                                                  "server started on port {port}\n"))});
    schedule(script.value("logLines").toArray(),
             [log, expandLine](const QJsonObject &entry) { log->write(expandLine(entry.value("text").toString())); });
    // With "served" an entry writes the full sequence from request to completion and uses up a
    // task number. Without it only the application and result records are written, and the counter
    // stays as it is.
    schedule(script.value("toolCalls").toArray(), [log, expandLine, tasks](const QJsonObject &entry) {
        if (entry.value("served").toBool(false)) {
            writeServedToolCall(*log, ++*tasks, entry.value("tool").toString(QStringLiteral("read_file")),
                                entry.value("arguments").toString(), entry.value("result").toString(), expandLine);
        } else {
            writeToolCall(*log, entry, expandLine);
        }
    });
    // Lines for the process's own streams, not for the log file. A "base64" entry skips the
    // expansion, as its bytes may not be text; either kind gets one line break.
    schedule(script.value("lines").toArray(), [expandLine](const QJsonObject &entry) {
        // "base64": bytes no JSON text holds (a line that is not UTF-8).
        const QByteArray text = entry.contains("base64")
                                    ? QByteArray::fromBase64(entry.value("base64").toString().toLatin1()) + "\n"
                                    : (expandLine(entry.value("text").toString()) + "\n").toUtf8();
        // Any value but "stderr", a missing one included, means standard output.
        FILE *stream = entry.value("stream").toString() == "stderr" ? stderr : stdout;
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
        // Standard output is usually block-buffered when it goes to a pipe, so without the flush a
        // timed line would reach the reader late.
        std::fflush(stream);
    });
    context.startSideEffects(script);
    // A Serena that floods its streams, from its event loop while it serves.
    context.startRepeatedOutput(script);
    ignoreSigterm(context, script);
    return QCoreApplication::exec();
}

int projectCreate(FakeContext &context) {
    // The arguments start at the command itself: 0 is "project", 1 is "create" and 2 is the
    // folder. value() gives an empty text when it is missing, which the check below turns into an
    // error.
    const QString folder = context.arguments().value(2);
    const QJsonObject script = context.loadScript(QStringLiteral("project-create"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            return {1, {}, "error: project folder " + folder + " does not exist\n"};
        }
        QStringList languages;
        const QStringList &args = context.arguments();
        // Walks the arguments by hand to collect repeated options: "--language cpp --language go"
        // gives both. The search starts behind the folder, and i + 1 < size means a trailing
        // --language without a value is passed over.
        for (int i = 3; i + 1 < args.size(); ++i) {
            if (args.at(i) == "--language") {
                languages << args.at(i + 1);
            }
        }
        const QString name = context.option(QStringLiteral("--name")).value_or(QFileInfo(folder).fileName());
        // The list items start at the left edge, because projectLanguages() reads them only in
        // that form. Without any language the heading stands alone, and the health check then
        // accepts any file.
        QString yaml = "project_name: \"" + name + "\"\nlanguage_servers:\n";
        for (const QString &language : languages) {
            yaml += "- " + language + "\n";
        }
        // Follows the list and so also marks its end for projectLanguages().
        yaml += "encoding: \"utf-8\"\n";
        writeText(folder + "/.serena/project.yml", yaml);
        return {0, "Generated project configuration at " + folder + "/.serena/project.yml\n", {}};
    });
}

// The file name endings Serena's language servers analyse, by language.
QStringList sourceSuffixes(const QString &language) {
    // Endings are in lower case and without a dot, as hasAnalyzableFiles() compares them with a
    // lowered QFileInfo::suffix().
    static const QHash<QString, QStringList> suffixes = {
        {QStringLiteral("python"), {QStringLiteral("py"), QStringLiteral("pyi")}},
        {QStringLiteral("typescript"), {QStringLiteral("ts"), QStringLiteral("tsx"), QStringLiteral("js"),
                                        QStringLiteral("jsx"), QStringLiteral("mjs"), QStringLiteral("cjs")}},
        {QStringLiteral("javascript"), {QStringLiteral("js"), QStringLiteral("jsx"), QStringLiteral("mjs"),
                                        QStringLiteral("cjs")}},
        {QStringLiteral("cpp"), {QStringLiteral("c"), QStringLiteral("cc"), QStringLiteral("cpp"), QStringLiteral("cxx"),
                                 QStringLiteral("h"), QStringLiteral("hh"), QStringLiteral("hpp")}},
        {QStringLiteral("java"), {QStringLiteral("java")}},
        {QStringLiteral("go"), {QStringLiteral("go")}},
        {QStringLiteral("rust"), {QStringLiteral("rs")}},
        {QStringLiteral("csharp"), {QStringLiteral("cs")}},
        {QStringLiteral("dart"), {QStringLiteral("dart")}},
        {QStringLiteral("kotlin"), {QStringLiteral("kt"), QStringLiteral("kts")}},
        {QStringLiteral("ruby"), {QStringLiteral("rb")}},
        {QStringLiteral("php"), {QStringLiteral("php")}},
        {QStringLiteral("swift"), {QStringLiteral("swift")}},
    };
    // An unknown language gives an empty list, which hasAnalyzableFiles() takes to mean that any
    // file will do.
    return suffixes.value(language);
}

// The languages a project file names under language_servers.
QStringList projectLanguages(const QString &yaml) {
    QStringList languages;
    bool inList = false;
    // A small line reader and not a YAML parser. Items count only while they follow the heading
    // directly and start with "- " in the first column; the first other line, a blank one
    // included, ends the list.
    for (const QString &line : yaml.split(u'\n')) {
        if (line.startsWith(QStringLiteral("language_servers:"))) {
            inList = true;
            continue;
        }
        if (inList && line.startsWith(QStringLiteral("- "))) {
            languages << line.mid(2).trimmed();
        } else if (inList) {
            inList = false;
        }
    }
    return languages;
}

// Whether the folder holds a file one of the languages analyses (any file
// but Serena's own for a language without a known ending).
bool hasAnalyzableFiles(const QString &folder, const QStringList &languages) {
    QStringList suffixes;
    // No language at all, or a single one without known endings, is enough to let any file count.
    bool anyFile = languages.isEmpty();
    for (const QString &language : languages) {
        const QStringList known = sourceSuffixes(language);
        suffixes += known;
        anyFile = anyFile || known.isEmpty();
    }
    // Hidden entries are walked too, so a project made of dot files alone can still pass when any
    // file counts.
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Without this the project file itself would count as a source whenever any file will do,
        // and such a project would pass while otherwise empty.
        if (path.contains(QStringLiteral("/.serena/")) || path.contains(QStringLiteral("/.git/"))) {
            continue;
        }
        // The suffix is what follows the last dot, in lower case, so "view.test.TS" counts as
        // "ts".
        if (anyFile || suffixes.contains(QFileInfo(path).suffix().toLower())) {
            return true;
        }
    }
    return false;
}

int projectHealthCheck(FakeContext &context) {
    const QString folder = context.arguments().value(2);
    const QJsonObject script = context.loadScript(QStringLiteral("project-health-check"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const QString projectFile = folder + "/.serena/project.yml";
        // Without the project file there is nothing to check, so the failure comes before the
        // start line is made.
        if (!QFileInfo::exists(projectFile)) {
            return {1, {}, "error: no .serena/project.yml in " + folder + "\n"};
        }
        // As Serena logs its check on standard error: its start, then what
        // it found.
        const QString start = "INFO  " + serenaTime() +
                              " [MainThread] serena.cli:health_check:612 - Starting health check for project at " +
                              folder + "\n";
        const QStringList languages = projectLanguages(readText(projectFile));
        if (!hasAnalyzableFiles(folder, languages)) {
            return {1, {},
                    start + "ERROR " + serenaTime() +
                        " [MainThread] serena.cli:health_check:631 - Health check failed: No analyzable files found "
                        "for the project's languages (" +
                        (languages.isEmpty() ? QStringLiteral("none") : languages.join(QStringLiteral(", "))) +
                        ")\n"};
        }
        // The verdict goes to standard output and the start line to standard error, so a caller
        // that reads one stream sees only its half.
        return {0, "Project health check passed for " + folder + "\n", start};
    });
}

int init(FakeContext &context) {
    const QJsonObject script = context.loadScript(QStringLiteral("init"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const QString path = serenaHome() + "/serena_config.yml";
        // An existing configuration is left untouched, so init can be run again without losing
        // edits; the message and exit code are the same either way.
        if (!QFileInfo::exists(path)) {
            writeText(path, "language_backend: " + context.option(QStringLiteral("--language-backend")).value_or("LSP") +
                                "\nweb_dashboard: true\nweb_dashboard_open_on_launch: true\n");
        }
        return {0, "Serena configuration at " + path + "\n", {}};
    });
}

// A launcher that fake uv put in place knows its environment: it runs only
// while that environment holds the serena package, and shows the version
// of the package's dist-info folder.
FakeContext::Outcome version() {
    // The note lies beside the executable under the same name plus an ending, and its text is the
    // path of the environment. Without a note the program stands on its own and gives a fixed
    // version.
    const QString note = QCoreApplication::applicationFilePath() + ".fake-environment";
    if (!QFileInfo::exists(note)) {
        return {0, QStringLiteral("Serena 0.1.4\n"), {}};
    }
    QString env = readText(note).trimmed();
    const QDir lib(env + "/lib");
    // There can be a folder for more than one Python; the first that holds the package decides,
    // and the others are not looked at.
    for (const QString &python : lib.entryList({QStringLiteral("python*")}, QDir::Dirs)) {
        const QDir site(lib.filePath(python) + "/site-packages");
        if (!QFileInfo::exists(site.filePath(QStringLiteral("serena/__init__.py")))) {
            continue;
        }
        QString found = QStringLiteral("0.1.4");
        for (const QString &info : site.entryList({QStringLiteral("serena_agent-*.dist-info")}, QDir::Dirs)) {
            // 13 is the length of "serena_agent-" and 10 that of ".dist-info".
            // "serena_agent-1.2.0.dist-info" has 28 characters, so 28 - 13 - 10 = 5 are taken from
            // position 13: "1.2.0". If several folders match, the last one listed wins.
            found = info.mid(13, info.size() - 13 - 10);
        }
        return {0, "Serena " + found + "\n", {}};
    }
    // No folder holds the package, so the launcher fails as Python does on a missing module: a
    // traceback on standard error and exit code 1.
    return {1, {},
            "Traceback (most recent call last):\n  File \"" + env +
                "/bin/serena\", line 4, in <module>\n    from serena.cli import top_level\n"
                "ModuleNotFoundError: No module named 'serena'\n"};
}

} // namespace

// Chooses the command by the leading arguments, which do not include the program's name. value()
// gives an empty text for an argument that is not there, so a call without arguments falls through
// to unknownCommand().
int runSerena(FakeContext &context) {
    const QStringList &args = context.arguments();
    const QString first = args.value(0);
    if (first == "--version") {
        return context.runOneShot(context.loadScript(QStringLiteral("version")), [] { return version(); });
    }
    if (first == "start-mcp-server") {
        return startMcpServer(context);
    }
    if (first == "project" && args.value(1) == "create") {
        return projectCreate(context);
    }
    if (first == "project" && args.value(1) == "health-check") {
        return projectHealthCheck(context);
    }
    if (first == "init") {
        return init(context);
    }
    return unknownCommand(context);
}

} // namespace fake
