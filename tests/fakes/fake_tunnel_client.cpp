// The fake tunnel-client: profiles list, run, init, doctor, health, --version
// and codex plugin uninstall, as the manager drives them.

#include "fake_context.h"
#include "fake_http_server.h"
#include "fake_roles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <csignal>
#include <optional>
#include <unistd.h>

namespace fake {

namespace {

// Where profiles live: "--profile-dir", else TUNNEL_CLIENT_PROFILE_DIR, else
// "<control>/profiles" in a test, else a folder of the user's home. Two
// processes can so run one profile name from two folders.
QString profilesDirectory(const FakeContext &context) {
    // An option that is given but empty is passed over, just as an empty environment variable is,
    // so the next place in the order is tried.
    if (const auto folder = context.option(QStringLiteral("--profile-dir")); folder && !folder->isEmpty()) {
        return *folder;
    }
    if (const QString folder = qEnvironmentVariable("TUNNEL_CLIENT_PROFILE_DIR"); !folder.isEmpty()) {
        return folder;
    }
    if (!context.controlDirectory().isEmpty()) {
        return context.controlDirectory() + "/profiles";
    }
    return QDir::homePath() + "/.tunnel-client/profiles";
}

// One line for each profile: the name, a tab and the absolute path, sorted by file name.
// completeBaseName() drops only the last ending, so "team.a.yaml" is listed as "team.a". A missing
// folder gives an empty listing.
QString defaultListing(const FakeContext &context) {
    QString text;
    QDir dir(profilesDirectory(context));
    const QStringList files = dir.entryList({QStringLiteral("*.yaml")}, QDir::Files, QDir::Name);
    for (const QString &file : files) {
        text += QFileInfo(file).completeBaseName() + "\t" + dir.absoluteFilePath(file) + "\n";
    }
    return text;
}

// The path of a profile as the listing names it (a scripted listing first).
QString profilePath(FakeContext &context, const QString &name) {
    // Looks a name up in the same listing that "profiles list" prints, so run and doctor follow a
    // listing that a test has scripted. A scripted but empty "stdout" counts as a listing without
    // profiles and does not fall back to the folder.
    const QJsonObject script = context.peekScript(QStringLiteral("profiles-list"));
    const QString text = script.contains("stdout") ? script.value("stdout").toString() : defaultListing(context);
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
        const int tab = line.indexOf('\t');
        // Lines without a tab, or with nothing before it, are not entries and are passed over.
        // When a name is listed twice, the first line wins.
        if (tab > 0 && line.left(tab).trimmed() == name) {
            return line.mid(tab + 1).trimmed();
        }
    }
    return {};
}

// Finds the first line with this key at any indentation and gives its value without quotes or
// trailing comment: tunnel_id: "t1" # main gives t1. The key goes into the pattern unescaped, so
// it may itself be a pattern, which runProfile makes use of. Gives an empty text when nothing
// matches.
QString yamlValue(const QString &yaml, const QString &key) {
    const QRegularExpression pattern(QStringLiteral("^\\s*%1\\s*:\\s*[\"']?([^\"'\\r\\n#]+)").arg(key),
                                     QRegularExpression::MultilineOption);
    const auto match = pattern.match(yaml);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}


// ---------------------------------------------------------------- configuration

// Why tunnel-client refuses a profile's configuration, or "" when it takes
// it: an unknown top-level key, a value of the wrong type, a config_version
// other than 1, a secret that cannot be resolved, a malformed tunnel id.
QString profileRefusal(const QString &yaml) {
    // Goes through the checks in order: the top-level keys, the version, the tunnel id, then the
    // secrets. Key errors are gathered and reported together, while the later checks stop at the
    // first problem.
    static const QStringList known = {"name", "config_version", "tunnel_id", "control_plane", "health", "mcp",
                                      "log", "logging"};
    static const QRegularExpression topKey(QStringLiteral("^([A-Za-z_][A-Za-z0-9_-]*)\\s*:(.*)$"));
    // The strict YAML decoder's errors, as the released client prints them:
    // a head line, then one indented line per field, naming its line.
    QStringList unmarshal;
    const QStringList lines = yaml.split('\n');
    for (qsizetype number = 0; number < lines.size(); ++number) {
        const QString &line = lines.at(number);
        // Blank lines, comments, list items and indented lines are swapped for an empty text that
        // cannot match, so only keys at the left edge are examined.
        const auto match = topKey.match(line.trimmed().isEmpty() || line.startsWith(' ') || line.startsWith('\t') ||
                                                line.startsWith('#') || line.startsWith('-')
                                            ? QString()
                                            : line.trimmed());
        if (!match.hasMatch()) {
            continue;
        }
        const QString key = match.captured(1);
        const QString value = match.captured(2).trimmed();
        // The loop counts from 0 while the message counts lines from 1.
        const QString at = "  line " + QString::number(number + 1) + ": ";
        // These sections must hold nested keys, so a value on the key's own line is of the wrong
        // type: "health: on" gives "cannot unmarshal !!str `on` into config.HealthConfig". A
        // comment behind the colon is allowed.
        if (!known.contains(key)) {
            unmarshal.append(at + "field " + key + " not found in type config.Profile");
        } else if ((key == "health" || key == "mcp" || key == "control_plane") && !value.isEmpty() &&
                   !value.startsWith('#')) {
            static const QHash<QString, QString> types = {
                {"health", "HealthConfig"}, {"mcp", "MCPConfig"}, {"control_plane", "ControlPlaneConfig"}};
            unmarshal.append(at + "cannot unmarshal !!str `" + value + "` into config." + types.value(key));
        }
    }
    if (!unmarshal.isEmpty()) {
        return "load profile: yaml: unmarshal errors:\n" + unmarshal.join('\n');
    }
    const QString version = yamlValue(yaml, QStringLiteral("config_version"));
    // A profile without a version is accepted; initProfile() writes none.
    if (!version.isEmpty()) {
        bool number = false;
        // toInt() takes whole numbers only, so "1.0" is refused as not an integer, while "2" is
        // read and then refused as unsupported.
        const int parsed = version.toInt(&number);
        if (!number) {
            return "load profile: config_version must be an integer, got \"" + version + "\"";
        }
        if (parsed != 1) {
            return "unsupported config_version " + version + " (this tunnel-client reads version 1)";
        }
    }
    const QString tunnelId = yamlValue(yaml, QStringLiteral("tunnel_id"));
    // A letter or digit first, then up to 127 more characters, so 128 in all. Blanks and slashes
    // do not fit.
    static const QRegularExpression idShape(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$"));
    if (!tunnelId.isEmpty() && !idShape.match(tunnelId).hasMatch()) {
        return "invalid tunnel_id \"" + tunnelId + "\"";
    }
    static const QRegularExpression secret(
        QStringLiteral("^\\s*([A-Za-z_]+)\\s*:\\s*[\"']?(env|file):([^\"'\\s#]*)"), QRegularExpression::MultilineOption);
    // Checked last, and each message starts with "resolve ". doctor() relies on that prefix to
    // tell a missing key from a broken configuration, so the wording and the order must stay as
    // they are.
    for (auto it = secret.globalMatch(yaml); it.hasNext();) {
        const auto match = it.next();
        const QString field = match.captured(1);
        const QString source = match.captured(3);
        // A variable that holds only blanks counts as not set.
        if (match.captured(2) == "env" && qEnvironmentVariable(source.toUtf8().constData()).trimmed().isEmpty()) {
            return "resolve " + field + ": environment variable " + source + " is not set";
        }
        if (match.captured(2) == "file" && readText(source).trimmed().isEmpty()) {
            return "resolve " + field + ": open " + source + ": no such file or empty";
        }
    }
    return {};
}

// ---------------------------------------------------------------- OAuth discovery

// The first MCP server URL of a profile, or "" (a command server has none).
QString mcpServerUrl(const QString &yaml) {
    // Takes the first "url" key at any depth, with or without a leading list dash and quotes. The
    // value ends at a quote, a blank or a #.
    static const QRegularExpression url(QStringLiteral("^\\s*-?\\s*url\\s*:\\s*[\"']?([^\"'\\s#]+)"),
                                        QRegularExpression::MultilineOption);
    const auto match = url.match(yaml);
    return match.hasMatch() ? match.captured(1) : QString();
}

// At start-up tunnel-client fetches the OAuth metadata of its MCP server.
// Gives "" when the server answered, else why it did not; the answer is
// not retried for the life of the process.
QString oauthDiscoveryFailure(const QString &yaml) {
    const QUrl url(mcpServerUrl(yaml));
    // A profile whose server is a command has no URL; there is nothing to fetch, so that is no
    // failure.
    if (!url.isValid() || url.host().isEmpty()) {
        return {};
    }
    // A URL without a port gets the usual one of its scheme: 443 for https, else 80.
    const quint16 port = static_cast<quint16>(url.port(url.scheme() == "https" ? 443 : 80));
    const QString where = url.host() + ":" + QString::number(port);
    QTcpSocket socket;
    socket.connectToHost(url.host(), port);
    // The waiting calls work without an event loop, which is not running yet when runProfile calls
    // this. They hold up the start by as much as 1.5 seconds for each wait.
    if (!socket.waitForConnected(1500)) {
        // A refused connection is given in the client's own words, because the text ends up in the
        // /readyz answer; other errors use Qt's wording.
        return "fetch protected resource metadata: dial tcp " + where + ": " +
               (socket.error() == QAbstractSocket::ConnectionRefusedError ? QStringLiteral("connect: connection refused")
                                                                          : socket.errorString());
    }
    // The server's own path goes behind the well-known one, so a server at "/mcp" is asked for
    // "/.well-known/oauth-protected-resource/mcp".
    socket.write("GET /.well-known/oauth-protected-resource" + url.path().toUtf8() + " HTTP/1.1\r\nHost: " +
                 where.toUtf8() + "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    // The first line is enough for the decision below, so reading stops there. The loop also ends
    // when the server closes or stays silent for 1.5 seconds.
    while (!reply.contains("\r\n") && socket.waitForReadyRead(1500)) {
        reply += socket.readAll();
    }
    // Any HTTP status counts as an answer, a 404 included; only silence or something other than
    // HTTP is a failure.
    if (!reply.startsWith("HTTP/")) {
        return "fetch protected resource metadata from " + where + ": no answer";
    }
    return {};
}

// One JSON-RPC request posted to an MCP server, as tunnel-client's start-up
// probe sends it; gives the HTTP status (0: no answer) and the session the
// server named.
struct McpAnswer {
    // Stays 0 when the connection or the answer fails, which no real HTTP status is, so callers
    // need only test the range.
    int status = 0;
    QString session;
};

// Posts the body over a connection of its own and reads the head of the answer. The timeout holds
// for each wait and not for the whole call, so a slow server can take longer than timeoutMs in
// all.
McpAnswer postMcp(const QUrl &url, const QByteArray &body, const QString &session, int timeoutMs) {
    const quint16 port = static_cast<quint16>(url.port(url.scheme() == "https" ? 443 : 80));
    QTcpSocket socket;
    socket.connectToHost(url.host(), port);
    if (!socket.waitForConnected(timeoutMs)) {
        return {};
    }
    QByteArray request = "POST " + url.path().toUtf8() + " HTTP/1.1\r\nHost: " + url.host().toUtf8() + ":" +
                         QByteArray::number(port) +
                         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
    // The opening request has no session yet, so the header is left out there instead of being
    // sent empty.
    if (!session.isEmpty()) {
        request += "Mcp-Session-Id: " + session.toUtf8() + "\r\n";
    }
    // The length is that of the body in bytes and has to match exactly, or the server would wait
    // for more or cut the request short.
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket.write(request);
    QByteArray reply;
    // Only the head is waited for. The status and the session stand there, and the body is not
    // used.
    while (!reply.contains("\r\n\r\n") && socket.waitForReadyRead(timeoutMs)) {
        reply += socket.readAll();
    }
    const qsizetype headEnd = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/") || headEnd < 0) {
        return {};
    }
    McpAnswer answer;
    const QList<QByteArray> lines = reply.left(headEnd).split('\n');
    // "HTTP/1.1 200 OK" is split at its blanks and the second part is taken. value() gives an
    // empty text when it is missing, which becomes 0 and so reads as no answer.
    answer.status = lines.value(0).split(' ').value(1).toInt();
    for (const QByteArray &line : lines.mid(1)) {
        const qsizetype colon = line.indexOf(':');
        // HTTP header names ignore case, so the name is lowered before it is compared. trimmed()
        // also removes the carriage return that splitting at "\n" leaves behind.
        if (colon > 0 && line.left(colon).trimmed().toLower() == "mcp-session-id") {
            answer.session = QString::fromLatin1(line.mid(colon + 1).trimmed());
        }
    }
    return answer;
}

// The start-up probe of the MCP server: an MCP session is opened and its
// tools listed. Until that has succeeded once, /readyz answers 503 "mcp
// startup probe pending". A profile whose server is a command has no URL to
// probe.
bool mcpStartupProbe(const QString &yaml, int timeoutMs) {
    const QUrl url(mcpServerUrl(yaml));
    if (!url.isValid() || url.host().isEmpty()) {
        return true;
    }
    // This has to come first: the session named in its answer goes along with the two requests
    // below.
    const McpAnswer opened = postMcp(
        url,
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
        R"("clientInfo":{"name":"tunnel-client","version":"0.9.0-fake"}}})",
        {}, timeoutMs);
    // This status decides the outcome. A fake Serena scripted with "refuseSessions" answers 503
    // here, which keeps the probe pending.
    if (opened.status < 200 || opened.status > 299) {
        return false;
    }
    postMcp(url, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", opened.session, timeoutMs);
    postMcp(url, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})", opened.session, timeoutMs);
    return true;
}

// ---------------------------------------------------------------- run files and SIGTERM

// The URL and PID files a running profile keeps; SIGTERM removes them.
QString runFile(const FakeContext &context, const QString &name, const QString &suffix) {
    // Keeps the files of a test inside its control directory, away from the user's home. The
    // profile name is part of the file name, so two profiles running side by side do not share
    // files.
    const QString base = context.controlDirectory().isEmpty() ? QDir::homePath() + "/.tunnel-client"
                                                              : context.controlDirectory();
    return base + "/run/" + name + suffix;
}

// The read end at 0 and the write end at 1 of the pipe that carries a signal from the handler to
// the event loop. Global, because a signal handler is given nothing but the signal's number.
int sigtermPipe[2] = {-1, -1};

// Does no more than write one byte, since write() is among the few calls a signal handler may
// make. The notifier set up in handleSigterm() does the real work from the event loop.
void onSigterm(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(sigtermPipe[1], &byte, 1);
}

// On SIGTERM tunnel-client removes its URL and PID files, closes its
// control-plane session and exits 0; with "ignoreSigterm" it notes the
// signal and runs on (only SIGKILL ends it then). Either way the signal is
// logged as a "signal" record.
void handleSigterm(FakeContext &context, const QJsonObject &script, const QString &name) {
    // Made before the handler is installed, so the handler finds a pipe to write to. If it cannot
    // be made, SIGTERM keeps its usual action.
    if (::pipe(sigtermPipe) != 0) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onSigterm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    auto *notifier = new QSocketNotifier(sigtermPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    const bool ignore = script.value("ignoreSigterm").toBool(false);
    // The name is copied because the caller's variables are not to be relied on later; the context
    // is held by reference and must outlive the event loop.
    QObject::connect(notifier, &QSocketNotifier::activated, [&context, ignore, name] {
        char byte = 0;
        // The byte has to be taken out, or the notifier would fire again at once. One byte is read
        // for each signal, so two SIGTERMs give two records.
        [[maybe_unused]] const ssize_t got = ::read(sigtermPipe[0], &byte, 1);
        context.appendRecord("calls.jsonl", QJsonObject{{"role", context.role()},
                                                        {"kind", "signal"},
                                                        {"signal", "SIGTERM"},
                                                        {"pid", static_cast<qint64>(::getpid())},
                                                        {"time", nowStamp()},
                                                        {"ignored", ignore}});
        if (ignore) {
            return;
        }
        QFile::remove(runFile(context, name, ".url"));
        QFile::remove(runFile(context, name, ".pid"));
        // _Exit() flushes no streams and runs no destructors or exit handlers, so waiting output
        // has to be pushed out by hand before it.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    });
}

// {now} and {tunnelId} are left for the server's expansion to fill in. {now} makes the poll gauge
// a positive number, so the health command finds a successful poll unless a test scripts other
// metrics.
QString defaultMetrics() {
    return QStringLiteral(
        "# TYPE commands_poll_last_successful_timestamp_seconds gauge\n"
        "commands_poll_last_successful_timestamp_seconds {now}\n"
        "commands_queue_length 0\n"
        "dispatcher_worker_pool_occupancy 0\n"
        "dispatcher_worker_pool_capacity 8\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",http_response_status_code=\"200\","
        "url_path=\"/v1/tunnels/{tunnelId}/response\"} 0\n");
}

// The client's answers when nothing stands in the way. Only an unknown path sets a status; the
// others leave it to the server. The words "ready" and "live" are what endpointReport() looks for,
// so they must not be changed alone.
QJsonObject defaultEndpoint(const QString &path) {
    QJsonObject endpoint;
    if (path == "/readyz") {
        endpoint.insert("body", "ready");
    } else if (path == "/healthz") {
        endpoint.insert("body", "live");
    } else if (path == "/api/status") {
        endpoint.insert("headers", QJsonObject{{"Content-Type", "application/json"}});
        endpoint.insert("body", QStringLiteral("{\"client_instance_id\":\"fake-client-{pid}\",\"control_plane_tunnel_id\":"
                                               "\"{tunnelId}\",\"channels\":[{\"name\":\"serena\",\"enabled\":true,"
                                               "\"probe_status\":\"ok\",\"transport_kind\":\"http\",\"details\":[]}]}"));
    } else if (path == "/metrics") {
        endpoint.insert("body", defaultMetrics());
    } else if (path == "/api/logs") {
        endpoint.insert("headers", QJsonObject{{"Content-Type", "application/json"}});
        endpoint.insert("body", "{\"events\":[]}");
    } else if (path == "/ui") {
        endpoint.insert("headers", QJsonObject{{"Content-Type", "text/html"}});
        endpoint.insert("body", "<html><body>tunnel-client {profile}</body></html>");
    } else {
        endpoint.insert("status", 404);
        endpoint.insert("body", "not found");
    }
    return endpoint;
}

// The steps are ordered so that a start that fails leaves nothing behind: the profile is checked
// first, then the MCP server is asked, then the port is bound, and only after that are the URL and
// PID files written and the signal handler set.
int runProfile(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString());
    const QJsonObject script = context.loadScript(QStringLiteral("run"), name);
    context.applyDelay(script);
    // Asked for by the script only. Profiles that name the key as an env: secret are also checked
    // by profileRefusal() further down.
    if (script.value("requireControlPlaneKey").toBool(false) && qEnvironmentVariableIsEmpty("CONTROL_PLANE_API_KEY")) {
        context.writeOutput(script, {1, {}, QStringLiteral("error: CONTROL_PLANE_API_KEY is not set\n")});
        return 1;
    }
    const QString path = name.isEmpty() ? QString() : profilePath(context, name);
    const QString yaml = path.isEmpty() ? QString() : readText(path);
    // No name, an unlisted name and an empty file all end here as a profile that was not found.
    // This is the one refusal whose exit code a script can change.
    if (yaml.isEmpty()) {
        context.writeOutput(script, {1, {}, "error: profile \"" + name + "\" was not found\n"});
        return script.value("exitCode").toInt(1);
    }
    if (const QString refusal = profileRefusal(yaml); !refusal.isEmpty()) {
        context.writeOutput(script, {1, {}, "configure tunnel-client: " + refusal + "\n"});
        return 1;
    }
    const QString listen = yamlValue(yaml, QStringLiteral("listen_addr"));
    // The key is a pattern that takes either spelling. Its group is non-capturing, because
    // yamlValue() reads the value from the first captured group.
    const QString tunnelId = yamlValue(yaml, QStringLiteral("(?:tunnel_id|tunnel-id)"));
    // The scheme is put in front so that QUrl splits host and port: "localhost:8080" gives host
    // "localhost" and port 8080. A missing listen_addr gives no usable host and is refused below.
    const QUrl address = QUrl::fromUserInput(QStringLiteral("http://") + listen);
    const QString host = address.host();
    if (host != "127.0.0.1" && host != "localhost") {
        context.writeOutput(script, {1, {}, "error: refusing to listen on " + listen + "\n"});
        return 1;
    }
    // The values for placeholders in answer bodies, such as {tunnelId} in /api/status and
    // {profile} in the /ui page.
    const QList<std::pair<QString, QString>> extra = {
        {QStringLiteral("profile"), name},
        {QStringLiteral("tunnelId"), tunnelId},
        {QStringLiteral("port"), QString::number(address.port())}};

    // Decided once at start-up: only a new process tries again.
    const QString oauthFailure = oauthDiscoveryFailure(yaml);
    // The MCP start-up probe is tried again every second until it passes.
    auto probed = std::make_shared<bool>(oauthFailure.isEmpty() && mcpStartupProbe(yaml, 1500));
    // After a failed OAuth discovery no probe has been made and none is begun here: /readyz
    // reports that failure for as long as the process lives.
    if (oauthFailure.isEmpty() && !*probed) {
        auto *retry = new QTimer(QCoreApplication::instance());
        QObject::connect(retry, &QTimer::timeout, [retry, probed, yaml] {
            // The wait is shorter than the 1500 ms at the start, because this runs inside the
            // event loop and the endpoints answer nothing while it blocks.
            if (mcpStartupProbe(yaml, 300)) {
                *probed = true;
                retry->stop();
            }
        });
        retry->start(1000);
    }
    // While its control-plane session is re-established the released client
    // answers /readyz with 503 "control plane reconnecting"; /healthz stays
    // live. "reconnects": [{"afterMs", "forMs"}], from the process's start.
    auto since = std::make_shared<QElapsedTimer>();
    // The clock starts here, after the script's delay and the start-up probes, so the times in
    // "reconnects" count from this point.
    since->start();
    const QJsonArray reconnects = script.value("reconnects").toArray();
    const auto reconnecting = [since, reconnects]() {
        const qint64 now = since->elapsed();
        for (const QJsonValue &window : reconnects) {
            const qint64 from = window.toObject().value("afterMs").toInteger(0);
            const qint64 length = window.toObject().value("forMs").toInteger(0);
            // The start of a window belongs to it and its end does not: afterMs 500 with forMs 200
            // covers 500 to 699 ms, and at 700 the client is ready again. A window without forMs
            // has no length and never applies.
            if (now >= from && now < from + length) {
                return true;
            }
        }
        return false;
    };
    // Only /readyz is held back, and the first reason that applies is the one reported: OAuth,
    // then the probe, then a reconnect. The probe's state is shared with the retry timer, so the
    // answer changes as soon as a retry succeeds.
    const auto builtIn = [oauthFailure, probed, reconnecting](const QString &path) {
        if (path == "/readyz" && !oauthFailure.isEmpty()) {
            return QJsonObject{{"status", 503}, {"body", "oauth discovery failed: " + oauthFailure}};
        }
        if (path == "/readyz" && !*probed) {
            return QJsonObject{{"status", 503}, {"body", "mcp startup probe pending"}};
        }
        if (path == "/readyz" && reconnecting()) {
            return QJsonObject{{"status", 503}, {"body", "control plane reconnecting"}};
        }
        return defaultEndpoint(path);
    };
    auto *server = new FakeHttpServer(
        [&context, builtIn](const HttpRequest &request) {
            // Read again for each request, so a test can change an answer while the client runs.
            const QJsonObject endpoints = context.reloadScript().value("endpoints").toObject();
            if (endpoints.contains(request.path)) {
                // A scripted endpoint replaces what the client itself would answer.
                QJsonObject endpoint = defaultEndpoint(request.path);
                const QJsonObject scripted = endpoints.value(request.path).toObject();
                // The scripted keys are laid over the default answer, so {"status": 503} for
                // /readyz changes the status and keeps the body "ready". As builtIn is not asked,
                // the probe and the reconnect windows have no say in a scripted endpoint.
                for (auto it = scripted.begin(); it != scripted.end(); ++it) {
                    endpoint.insert(it.key(), it.value());
                }
                // The default body would otherwise stand beside the scripted "bodyJson" in the
                // same answer.
                if (scripted.contains("bodyJson")) {
                    endpoint.remove("body");
                }
                return endpoint;
            }
            return builtIn(request.path);
        },
        [&context, address](const HttpRequest &request) {
            context.logRequest(address.port(), request.method, request.path, request.query);
        },
        [&context, extra](const QString &body) { return context.expand(body, extra); },
        script.value("keepAlive").toBool(false));
    // Stands before the run files are written, so a second start of a running profile fails
    // without replacing the files of the first.
    if (!server->listen(static_cast<quint16>(address.port()))) {
        context.writeOutput(script, {1, {}, "error: listen tcp " + listen + ": bind: address already in use\n"});
        return 1;
    }
    writeText(runFile(context, name, ".url"), "http://" + listen + "\n");
    writeText(runFile(context, name, ".pid"), QString::number(::getpid()) + "\n");
    // Set once both files are there, so that a SIGTERM handled by the loop finds them to remove.
    handleSigterm(context, script, name);
    // Comes after the port, the files and the handler, so a caller that waits for this line can
    // rely on all three.
    context.writeOutput(script, {0, "tunnel-client " + name + ": admin endpoints on http://" + listen + "\n", {}});
    context.startSideEffects(script);
    context.startRepeatedOutput(script);
    return QCoreApplication::exec();
}

int initProfile(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString()).trimmed();
    const QJsonObject script = context.loadScript(QStringLiteral("init"), name);
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const auto tunnelId = context.option(QStringLiteral("--tunnel-id"));
        const auto url = context.option(QStringLiteral("--mcp-server-url"));
        const auto listen = context.option(QStringLiteral("--health-listen-addr"));
        // The options must be present, but only the name is tested for being empty; other values
        // go into the profile as given and are judged when it is run.
        if (name.isEmpty() || !tunnelId || !url || !listen) {
            return {2, {}, QStringLiteral("error: init needs --profile, --tunnel-id, --mcp-server-url and --health-listen-addr\n")};
        }
        const QString path = profilesDirectory(context) + "/" + name + ".yaml";
        // An existing profile is kept unless --force is given, and the test comes before anything
        // is written.
        if (QFileInfo::exists(path) && !context.hasFlag(QStringLiteral("--force"))) {
            return {1, {}, "error: profile \"" + name + "\" already exists; pass --force to replace it\n"};
        }
        // The keys are the ones that profileRefusal(), yamlValue() and mcpServerUrl() read back,
        // so a change here needs one there. The API key is written as a reference to the
        // environment, not as its value, so run refuses the profile until the variable is set.
        const QString yaml = QStringLiteral("# tunnel-client profile\n"
                                            "name: %1\n"
                                            "tunnel_id: %2\n"
                                            "control_plane:\n"
                                            "  api_key: env:CONTROL_PLANE_API_KEY\n"
                                            "health:\n"
                                            "  listen_addr: \"%3\"\n"
                                            "mcp:\n"
                                            "  server_urls:\n"
                                            "    - name: serena\n"
                                            "      url: \"%4\"\n")
                                 .arg(name, *tunnelId, *listen, *url);
        writeText(path, yaml);
        return {0, "Initialized profile " + name + " at " + path + "\n", {}};
    });
}

// The checks of doctor: the profile loads, the health listen address can
// be bound (a running "run" of the profile holds it unless another address
// is given with --health.listen-addr) and the control-plane key resolves.
int doctor(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString());
    const QJsonObject script = context.loadScript(QStringLiteral("doctor"), name);
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        // An unlisted profile ends the command at once with a plain error, even with --json; the
        // checks below need a file to read.
        const QString path = profilePath(context, name);
        if (path.isEmpty()) {
            return {1, {}, "error: profile \"" + name + "\" was not found\n"};
        }
        const QString yaml = readText(path);
        QList<std::pair<QString, QString>> failures;
        QStringList passed;
        const QString refusal = profileRefusal(yaml);
        // profileRefusal() gives one reason only. Its prefix decides which check that reason
        // fails: the key check for "resolve ", else the configuration check.
        const bool keyProblem = refusal.startsWith("resolve ");
        if (!refusal.isEmpty() && !keyProblem) {
            failures.append({QStringLiteral("config"), refusal});
        } else {
            passed << QStringLiteral("config");
        }
        // An address given on the command line takes the place of the profile's own, which lets a
        // profile be checked while it is running and holding its port.
        const QString listen =
            context.option(QStringLiteral("--health.listen-addr")).value_or(yamlValue(yaml, QStringLiteral("listen_addr")));
        const QUrl address = QUrl::fromUserInput(QStringLiteral("http://") + listen);
        QTcpServer probe;
        // Binds the port for real to find out whether it is free. QHostAddress reads numeric
        // addresses only, so "localhost" is translated first. A missing port is -1 in QUrl and
        // becomes 0, for which the system picks any free port.
        if (!probe.listen(QHostAddress(address.host() == "localhost" ? QStringLiteral("127.0.0.1") : address.host()),
                          static_cast<quint16>(std::max(0, address.port())))) {
            failures.append({QStringLiteral("health_listener"),
                             "listen tcp " + listen + ": bind: address already in use"});
        } else {
            passed << QStringLiteral("health_listener");
        }
        // Lets go of the port so that a run of the profile can bind it afterwards.
        probe.close();
        if (keyProblem) {
            // Cuts off the part up to the first colon and the blank behind it: "resolve api_key:
            // environment variable X is not set" becomes "environment variable X is not set".
            failures.append({QStringLiteral("control_plane_api_key"), refusal.mid(refusal.indexOf(':') + 2)});
        } else {
            passed << QStringLiteral("control_plane_api_key");
        }
        const bool ok = failures.isEmpty();
        if (context.hasFlag(QStringLiteral("--json"))) {
            QJsonArray checks;
            for (const QString &check : passed) {
                checks.append(QJsonObject{{"name", check}, {"ok", true}});
            }
            // Failed checks come after the passed ones and not in the order they were made; only
            // they carry a "detail".
            for (const auto &[check, detail] : failures) {
                checks.append(QJsonObject{{"name", check}, {"ok", false}, {"detail", detail}});
            }
            const QJsonObject report{{"profile", name}, {"ok", ok}, {"checks", checks}};
            // The exit code follows the checks in the same way for JSON and for plain text.
            return {ok ? 0 : 1, QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) + "\n", {}};
        }
        QString text;
        for (const QString &check : passed) {
            text += check + " OK\n";
        }
        for (const auto &[check, detail] : failures) {
            text += check + " FAIL " + detail + "\n";
        }
        text += ok ? "Profile " + name + ": configuration OK\n" : "Profile " + name + ": doctor found problems\n";
        return {ok ? 0 : 1, text, {}};
    });
}

// One GET of a tunnel admin endpoint, as the health command makes it.
struct AdminAnswer {
    // Decides how to read the rest: when it is false only error says anything, and when it is true
    // status and body hold the answer.
    bool reached = false;
    int status = 0;
    QByteArray body;
    QString error;
};

AdminAnswer adminGet(const QUrl &base, const QString &path) {
    AdminAnswer answer;
    QTcpSocket socket;
    socket.connectToHost(base.host(), static_cast<quint16>(base.port(80)));
    if (!socket.waitForConnected(2000)) {
        answer.error = socket.errorString();
        return answer;
    }
    socket.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + base.host().toUtf8() +
                 "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    // Reads until the server closes, as the request asks it to, because the whole body is needed.
    // With a server that keeps the connection open, the loop ends after two seconds of silence.
    while (socket.waitForReadyRead(2000)) {
        reply += socket.readAll();
    }
    const qsizetype headerEnd = reply.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
    // Without a complete head or a status to read, the answer counts as not reached, so callers do
    // not mistake it for a status of 0.
    if (headerEnd < 0 || statusLine.size() < 2) {
        answer.error = QStringLiteral("malformed HTTP answer");
        return answer;
    }
    answer.reached = true;
    answer.status = statusLine.at(1).toInt();
    // The body starts behind the four bytes of the blank line that ends the head.
    answer.body = reply.mid(headerEnd + 4);
    return answer;
}

// A 2xx status alone is not enough: the body must also hold the expected word. The body is lowered
// first, so the word has to be given in lower case.
QJsonObject endpointReport(const QString &url, const AdminAnswer &answer, const char *expected) {
    const bool ok = answer.reached && answer.status >= 200 && answer.status <= 299 &&
                    QString::fromUtf8(answer.body).toLower().contains(QLatin1String(expected));
    QJsonObject report{{"url", url}, {"ok", ok}};
    // A status is null in the report when nothing answered. The error is null on success, else the
    // server's own body, such as "mcp startup probe pending", or the socket's error.
    report.insert("status", answer.reached ? QJsonValue(answer.status) : QJsonValue());
    report.insert("error", ok ? QJsonValue() : QJsonValue(answer.reached ? QString::fromUtf8(answer.body).trimmed()
                                                                          : answer.error));
    return report;
}

// The poll gauge tunnel-client's own metrics carry: the time of the last
// successful control-plane poll, in seconds since the epoch; none when the
// line is missing.
std::optional<double> pollGauge(const QByteArray &metrics) {
    // Takes the gauge with or without a label set in braces and needs a single value to the end of
    // the line. Lines that start with "# TYPE" do not fit, since the name must stand first.
    static const QRegularExpression line(
        QStringLiteral(R"(^commands_poll_last_successful_timestamp_seconds(?:\{[^}]*\})?\s+(\S+)\s*$)"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(metrics));
    bool ok = false;
    const double value = match.hasMatch() ? match.captured(1).toDouble(&ok) : 0.0;
    // A value that is no number gives none, just like a missing line, so the caller sees a single
    // case for both.
    return ok ? std::optional<double>(value) : std::nullopt;
}

// `health --url U [--require-control-plane-poll] [--json]`, as the released
// tunnel-client answers: it asks U/healthz, U/readyz and U/metrics and
// prints its whole report (indented JSON) on standard output. An unreachable
// or dead tunnel exits 1 with a one-line error object. A missing or zero
// poll gauge fails the report (exit 2) when the poll is required.
int health(FakeContext &context) {
    const QString url = context.option(QStringLiteral("--url")).value_or(QString());
    const QJsonObject script = context.loadScript(QStringLiteral("health"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        if (script.contains("stdout") || script.contains("stderr")) {
            return {};  // the test gives the answer: the tunnel is not asked
        }
        const QUrl base(url);
        const AdminAnswer live = adminGet(base, QStringLiteral("/healthz"));
        // Stops here before the other two endpoints are asked, so an unreachable tunnel costs one
        // wait and not three.
        if (!live.reached) {
            return {1, "{\"ok\":false,\"error\":\"" + live.error + "\"}\n", {}};
        }
        if (live.status < 200 || live.status > 299) {
            return {1, QStringLiteral("{\"ok\":false,\"error\":\"healthz did not answer live\"}\n"), {}};
        }
        const AdminAnswer ready = adminGet(base, QStringLiteral("/readyz"));
        const AdminAnswer metrics = adminGet(base, QStringLiteral("/metrics"));
        // A default QJsonValue is null, so a report without a gauge shows "value": null and not 0,
        // which would mean that no poll has succeeded yet.
        QJsonValue gaugeValue;
        bool polled = false;
        if (metrics.reached) {
            if (const std::optional<double> gauge = pollGauge(metrics.body)) {
                // Cut to whole seconds for the report, while the test below uses the full value.
                gaugeValue = static_cast<qint64>(*gauge);
                polled = *gauge > 0;
            }
        }
        const bool required = context.hasFlag(QStringLiteral("--require-control-plane-poll"));

        QJsonObject poll{{"url", url + "/metrics"}, {"ok", polled}};
        poll.insert("value", gaugeValue);
        poll.insert("error", metrics.reached ? QJsonValue() : QJsonValue(metrics.error));
        // The poll alone decides between pass and fail, and only when it is required. A /readyz
        // that is not ready shows up in its own part of the report but does not change the result
        // or the exit code.
        const bool pass = !required || polled;
        const QJsonObject report{{"locator", url},
                                 {"base_url", url},
                                 {"ui_url", url + "/ui"},
                                 {"healthz", endpointReport(url + "/healthz", live, "live")},
                                 {"readyz", endpointReport(url + "/readyz", ready, "ready")},
                                 {"control_plane_poll", poll},
                                 {"result", pass ? "pass" : "fail"}};
        const QString text = QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Indented));
        return {pass ? 0 : 2, text, {}};
    });
}

int codexPluginUninstall(FakeContext &context) {
    const QJsonObject script = context.loadScript(QStringLiteral("codex-plugin-uninstall"));
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const QString root = QDir::homePath() + "/.codex/plugins";
        QStringList removed;
        QDirIterator it(root, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Matches the folder's own name without regard to case, at any depth below the plugins
            // folder.
            if (QFileInfo(path).fileName().compare(QStringLiteral("tunnel-mcp"), Qt::CaseInsensitive) == 0) {
                removed << path;
            }
        }
        // The folders are collected first and removed afterwards, so nothing disappears under the
        // iterator while it is walking the tree.
        for (const QString &path : removed) {
            QDir(path).removeRecursively();
        }
        // Exits 0 whether or not a plugin was there, so the command can be repeated; only the
        // message tells the two cases apart.
        return {0, removed.isEmpty() ? QStringLiteral("No Codex tunnel plugin is installed.\n")
                                     : QStringLiteral("Codex tunnel plugin uninstalled.\n"),
                {}};
    });
}

} // namespace

// Chooses the command by its leading words, which do not include the program's name. run stays in
// the event loop until it is stopped, while the others hand a single outcome to runOneShot() and
// end. Words that match nothing go to unknownCommand().
int runTunnelClient(FakeContext &context) {
    const QStringList &args = context.arguments();
    const QString first = args.value(0);
    if (first == "--version") {
        return context.runOneShot(context.loadScript(QStringLiteral("version")),
                                  [] { return FakeContext::Outcome{0, QStringLiteral("tunnel-client 0.4.2\n"), {}}; });
    }
    if (first == "profiles" && args.value(1) == "list") {
        return context.runOneShot(context.loadScript(QStringLiteral("profiles-list")),
                                  [&] { return FakeContext::Outcome{0, defaultListing(context), {}}; });
    }
    if (first == "run") {
        return runProfile(context);
    }
    if (first == "init") {
        return initProfile(context);
    }
    if (first == "doctor") {
        return doctor(context);
    }
    if (first == "health") {
        return health(context);
    }
    if (first == "codex" && args.value(1) == "plugin" && args.value(2) == "uninstall") {
        return codexPluginUninstall(context);
    }
    return unknownCommand(context);
}

} // namespace fake
