// The fake Serena: start-mcp-server over Streamable HTTP with its log file,
// project create, project health-check, init and --version.

#include "fake_context.h"
#include "fake_http_server.h"
#include "fake_roles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <csignal>

namespace fake {

namespace {

volatile std::sig_atomic_t sigtermSeen = 0;

QString serenaTime() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")); }

QString serenaHome() {
    const QString home = qEnvironmentVariable("SERENA_HOME").trimmed();
    return home.isEmpty() ? QDir::homePath() + "/.serena" : home;
}

// Where Serena writes a server's log: "<Serena home>/logs/<date>/
// mcp_<date>-<time>_<pid>.txt", the Serena home being SERENA_HOME when it is
// set, else ~/.serena. Empty when there is no home at all.
QString serenaLogPath(const QDateTime &started) {
    if (qEnvironmentVariable("SERENA_HOME").trimmed().isEmpty() && QDir::homePath().isEmpty()) {
        return {};
    }
    return serenaHome() + "/logs/" + started.toString(QStringLiteral("yyyy-MM-dd")) + "/mcp_" +
           started.toString(QStringLiteral("yyyyMMdd-HHmmss")) + "_" +
           QString::number(QCoreApplication::applicationPid()) + ".txt";
}

// Appends lines to the server's log, as Serena writes them.
class SerenaLog {
public:
    explicit SerenaLog(QString path) : _file(std::move(path)) {
        if (!_file.fileName().isEmpty()) {
            QDir().mkpath(QFileInfo(_file.fileName()).absolutePath());
            _file.open(QIODevice::WriteOnly | QIODevice::Append);
        }
    }
    void write(const QString &line) {
        if (_file.isOpen()) {
            _file.write(line.toUtf8() + "\n");
            _file.flush();
        }
    }
    QString path() const { return _file.fileName(); }

private:
    QFile _file;
};

// Serena's Streamable HTTP endpoint as FastMCP answers it: a GET that
// accepts an event stream but names no session is refused with 400
// "Missing session ID"; one that does not accept an event stream gets 406.
QJsonObject mcpEndpoint(const HttpRequest &request) {
    const auto refusal = [](int status, const QString &message) {
        return QJsonObject{{"status", status},
                           {"headers", QJsonObject{{"Content-Type", "application/json"}}},
                           {"body", "{\"jsonrpc\":\"2.0\",\"id\":\"server-error\",\"error\":{\"code\":-32600,"
                                    "\"message\":\"" + message + "\"}}"}};
    };
    const bool acceptsStream = request.headers.value("accept").contains("text/event-stream");
    if (request.method == "GET" && acceptsStream && !request.headers.contains("mcp-session-id")) {
        return refusal(400, QStringLiteral("Bad Request: Missing session ID"));
    }
    return refusal(406, QStringLiteral("Not Acceptable: Client must accept text/event-stream"));
}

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
        const QJsonObject entry = value.isObject() ? value.toObject() : QJsonObject{{"text", value.toString()}};
        const int after = entry.value("afterMs").toInt(0);
        if (after <= 0) {
            sink(entry);
        } else {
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
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.tools.tools_base:_log_tool_application:"
                                    "155 - %1: %2")
                         .arg(tool, arguments)));
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.tools.tools_base:task:214 - Result: ")) +
              entry.value("result").toString());
}

// With "ignoreSigterm", as a Serena busy in a tool call: SIGTERM is noted
// as a "signal" record and ignored, so only SIGKILL ends the server.
void ignoreSigterm(FakeContext &context, const QJsonObject &script) {
    if (!script.value("ignoreSigterm").toBool(false)) {
        return;
    }
    static FakeContext *noted = nullptr;
    noted = &context;
    struct sigaction action {};
    action.sa_handler = [](int) {
        // Only what is safe in a handler: the record is written by the timer below.
        sigtermSeen = 1;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    auto *poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [] {
        if (sigtermSeen == 0) {
            return;
        }
        sigtermSeen = 0;
        noted->appendRecord("calls.jsonl", QJsonObject{{"role", noted->role()},
                                                       {"kind", "signal"},
                                                       {"signal", "SIGTERM"},
                                                       {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                                                       {"time", nowStamp()},
                                                       {"ignored", true}});
    });
    poll->start(20);
}

// The class name Serena gives a tool: read_file -> ReadFileTool.
QString toolClassName(const QString &tool) {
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
    const QString taskName = QStringLiteral("Task-%1:%2").arg(task).arg(toolClassName(tool));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] mcp.server.lowlevel.server:_handle_request:720 - "
                                    "Processing request of type CallToolRequest")));
    log.write(expand(QStringLiteral("INFO  {time} [MainThread] serena.task_executor:issue_task:192 - Scheduling ")) +
              taskName);
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.task_executor:_process_task_queue:"
                                    "134 - Starting execution of ")) +
              taskName);
    writeToolCall(log, QJsonObject{{"tool", tool}, {"arguments", arguments}, {"result", result}}, expand);
    log.write(expand(QStringLiteral("INFO  {time} [SerenaAgentExecutor] serena.task_executor:_process_task_queue:"
                                    "160 - ")) +
              taskName + QStringLiteral(" completed in 0.006 seconds"));
}

// The arguments of a tools/call as Serena's application record shows them:
// key=value pairs, texts in single quotes.
QString argumentText(const QJsonObject &arguments) {
    QStringList pairs;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        const QString value = it.value().isString() ? "'" + it.value().toString() + "'"
                                                    : QString::fromUtf8(QJsonDocument(QJsonArray{it.value()})
                                                                            .toJson(QJsonDocument::Compact))
                                                          .mid(1)
                                                          .chopped(1);
        pairs << it.key() + "=" + value;
    }
    return pairs.join(QStringLiteral(", "));
}

int startMcpServer(FakeContext &context) {
    const QString portText = context.option(QStringLiteral("--port")).value_or(QString());
    const QString project = context.option(QStringLiteral("--project")).value_or(QString());
    const QString transport = context.option(QStringLiteral("--transport")).value_or(QStringLiteral("stdio"));
    const QJsonObject script = context.loadScript(QStringLiteral("start-mcp-server"), portText);
    context.applyDelay(script);
    bool portOk = false;
    const int port = portText.toInt(&portOk);
    if (transport != "streamable-http" || !portOk || port <= 0 || port > 65535) {
        context.writeOutput(script, {2, {}, QStringLiteral("error: this server needs --transport streamable-http and --port\n")});
        return 2;
    }
    const QString projectName = QFileInfo(project).fileName();
    const QList<std::pair<QString, QString>> extra = {{QStringLiteral("project"), project},
                                                      {QStringLiteral("projectName"), projectName},
                                                      {QStringLiteral("port"), portText}};
    auto expandLine = [&context, extra](const QString &text) {
        QList<std::pair<QString, QString>> all = extra;
        all.append({QStringLiteral("time"), serenaTime()});
        return context.expand(text, all);
    };

    const QDateTime started = QDateTime::currentDateTime();
    QString logPath;
    if (script.value("log").toBool(true)) {
        logPath = serenaLogPath(started);
    }
    auto log = std::make_shared<SerenaLog>(logPath);
    context.appendRecord("calls.jsonl", QJsonObject{{"role", context.role()},
                                                    {"kind", "serena-log"},
                                                    {"pid", static_cast<qint64>(QCoreApplication::applicationPid())},
                                                    {"path", logPath}});
    if (script.value("defaultLog").toBool(true)) {
        log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.cli:start_mcp_server:183 - Initializing "
                                             "Serena MCP server")));
        log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.agent:__init__:212 - Starting Serena "
                                             "server (version=0.1.4-fake, process id={pid}, parent process id={ppid})")));
        if (!project.isEmpty()) {
            log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.agent:_activate_project:436 - "
                                                 "Activating {projectName} at {project}")));
        }
    }

    // A tools/call posted to /mcp is served: it is logged as Serena logs a
    // tool call, and answered with the call's result.
    auto tasks = std::make_shared<int>(0);
    const auto servedToolCall = [log, expandLine, tasks](const HttpRequest &request) -> std::optional<QJsonObject> {
        if (request.method != "POST" || request.path != "/mcp") {
            return std::nullopt;
        }
        const QJsonObject call = QJsonDocument::fromJson(request.body).object();
        if (call.value("method").toString() != "tools/call") {
            return std::nullopt;
        }
        const QJsonObject params = call.value("params").toObject();
        const QString tool = params.value("name").toString(QStringLiteral("read_file"));
        const QString result = QStringLiteral("%1 done\nsecond line of the result").arg(tool);
        writeServedToolCall(*log, ++*tasks, tool, argumentText(params.value("arguments").toObject()), result,
                            expandLine);
        const QJsonObject answer{{"jsonrpc", "2.0"},
                                 {"id", call.value("id")},
                                 {"result", QJsonObject{{"content", QJsonArray{QJsonObject{{"type", "text"},
                                                                                           {"text", result}}}}}}};
        return QJsonObject{{"status", 200},
                           {"headers", QJsonObject{{"Content-Type", "application/json"}}},
                           {"body", QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact))}};
    };
    auto *server = new FakeHttpServer(
        [&context, servedToolCall](const HttpRequest &request) {
            const QJsonObject endpoints = context.reloadScript().value("endpoints").toObject();
            if (endpoints.contains(request.path)) {
                return endpoints.value(request.path).toObject();
            }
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
    if (!server->listen(static_cast<quint16>(port))) {
        context.writeOutput(script, {1, {}, "[Errno 98] error while attempting to bind on address ('127.0.0.1', " +
                                                portText + "): address already in use\n"});
        return 1;
    }
    log->write(expandLine(QStringLiteral("INFO  {time} [MainThread] serena.cli:start_mcp_server:230 - Streamable HTTP "
                                         "server listening on http://127.0.0.1:{port}/mcp")));
    context.writeOutput(script, {0, {}, expandLine(QStringLiteral("INFO  {time} [MainThread] serena.cli - Serena MCP "
                                                                  "server started on port {port}\n"))});
    schedule(script.value("logLines").toArray(),
             [log, expandLine](const QJsonObject &entry) { log->write(expandLine(entry.value("text").toString())); });
    schedule(script.value("toolCalls").toArray(), [log, expandLine, tasks](const QJsonObject &entry) {
        if (entry.value("served").toBool(false)) {
            writeServedToolCall(*log, ++*tasks, entry.value("tool").toString(QStringLiteral("read_file")),
                                entry.value("arguments").toString(), entry.value("result").toString(), expandLine);
        } else {
            writeToolCall(*log, entry, expandLine);
        }
    });
    schedule(script.value("lines").toArray(), [expandLine](const QJsonObject &entry) {
        const QByteArray text = (expandLine(entry.value("text").toString()) + "\n").toUtf8();
        FILE *stream = entry.value("stream").toString() == "stderr" ? stderr : stdout;
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stream);
        std::fflush(stream);
    });
    context.startSideEffects(script);
    ignoreSigterm(context, script);
    return QCoreApplication::exec();
}

int projectCreate(FakeContext &context) {
    const QString folder = context.arguments().value(2);
    const QJsonObject script = context.loadScript(QStringLiteral("project-create"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
            return {1, {}, "error: project folder " + folder + " does not exist\n"};
        }
        QStringList languages;
        const QStringList &args = context.arguments();
        for (int i = 3; i + 1 < args.size(); ++i) {
            if (args.at(i) == "--language") {
                languages << args.at(i + 1);
            }
        }
        const QString name = context.option(QStringLiteral("--name")).value_or(QFileInfo(folder).fileName());
        QString yaml = "project_name: \"" + name + "\"\nlanguage_servers:\n";
        for (const QString &language : languages) {
            yaml += "- " + language + "\n";
        }
        yaml += "encoding: \"utf-8\"\n";
        writeText(folder + "/.serena/project.yml", yaml);
        return {0, "Generated project configuration at " + folder + "/.serena/project.yml\n", {}};
    });
}

int projectHealthCheck(FakeContext &context) {
    const QString folder = context.arguments().value(2);
    const QJsonObject script = context.loadScript(QStringLiteral("project-health-check"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        if (!QFileInfo::exists(folder + "/.serena/project.yml")) {
            return {1, {}, "error: no .serena/project.yml in " + folder + "\n"};
        }
        return {0, "Project health check passed for " + folder + "\n", {}};
    });
}

int init(FakeContext &context) {
    const QJsonObject script = context.loadScript(QStringLiteral("init"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const QString path = serenaHome() + "/serena_config.yml";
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
    const QString note = QCoreApplication::applicationFilePath() + ".fake-environment";
    if (!QFileInfo::exists(note)) {
        return {0, QStringLiteral("Serena 0.1.4\n"), {}};
    }
    QString env = readText(note).trimmed();
    const QDir lib(env + "/lib");
    for (const QString &python : lib.entryList({QStringLiteral("python*")}, QDir::Dirs)) {
        const QDir site(lib.filePath(python) + "/site-packages");
        if (!QFileInfo::exists(site.filePath(QStringLiteral("serena/__init__.py")))) {
            continue;
        }
        QString found = QStringLiteral("0.1.4");
        for (const QString &info : site.entryList({QStringLiteral("serena_agent-*.dist-info")}, QDir::Dirs)) {
            found = info.mid(13, info.size() - 13 - 10);
        }
        return {0, "Serena " + found + "\n", {}};
    }
    return {1, {},
            "Traceback (most recent call last):\n  File \"" + env +
                "/bin/serena\", line 4, in <module>\n    from serena.cli import top_level\n"
                "ModuleNotFoundError: No module named 'serena'\n"};
}

} // namespace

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
