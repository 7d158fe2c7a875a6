// The fake tunnel-client: profiles list, run, init, doctor, health, --version
// and codex plugin uninstall, as the manager drives them.

#include "fake_context.h"
#include "fake_http_server.h"
#include "fake_roles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUrl>

#include <optional>

namespace fake {

namespace {

// Where profiles live: "<control>/profiles" in a test, else a folder of the
// user's home.
QString profilesDirectory(const FakeContext &context) {
    if (!context.controlDirectory().isEmpty()) {
        return context.controlDirectory() + "/profiles";
    }
    return QDir::homePath() + "/.tunnel-client/profiles";
}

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
    const QJsonObject script = context.peekScript(QStringLiteral("profiles-list"));
    const QString text = script.contains("stdout") ? script.value("stdout").toString() : defaultListing(context);
    for (const QString &line : text.split(QRegularExpression(QStringLiteral("[\r\n]+")), Qt::SkipEmptyParts)) {
        const int tab = line.indexOf('\t');
        if (tab > 0 && line.left(tab).trimmed() == name) {
            return line.mid(tab + 1).trimmed();
        }
    }
    return {};
}

QString yamlValue(const QString &yaml, const QString &key) {
    const QRegularExpression pattern(QStringLiteral("^\\s*%1\\s*:\\s*[\"']?([^\"'\\r\\n#]+)").arg(key),
                                     QRegularExpression::MultilineOption);
    const auto match = pattern.match(yaml);
    return match.hasMatch() ? match.captured(1).trimmed() : QString();
}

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

int runProfile(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString());
    const QJsonObject script = context.loadScript(QStringLiteral("run"), name);
    context.applyDelay(script);
    if (script.value("requireControlPlaneKey").toBool(false) && qEnvironmentVariableIsEmpty("CONTROL_PLANE_API_KEY")) {
        context.writeOutput(script, {1, {}, QStringLiteral("error: CONTROL_PLANE_API_KEY is not set\n")});
        return 1;
    }
    const QString path = name.isEmpty() ? QString() : profilePath(context, name);
    const QString yaml = path.isEmpty() ? QString() : readText(path);
    if (yaml.isEmpty()) {
        context.writeOutput(script, {1, {}, "error: profile \"" + name + "\" was not found\n"});
        return script.value("exitCode").toInt(1);
    }
    const QString listen = yamlValue(yaml, QStringLiteral("listen_addr"));
    const QString tunnelId = yamlValue(yaml, QStringLiteral("(?:tunnel_id|tunnel-id)"));
    const QUrl address = QUrl::fromUserInput(QStringLiteral("http://") + listen);
    const QString host = address.host();
    if (host != "127.0.0.1" && host != "localhost") {
        context.writeOutput(script, {1, {}, "error: refusing to listen on " + listen + "\n"});
        return 1;
    }
    const QList<std::pair<QString, QString>> extra = {
        {QStringLiteral("profile"), name},
        {QStringLiteral("tunnelId"), tunnelId},
        {QStringLiteral("port"), QString::number(address.port())}};

    auto *server = new FakeHttpServer(
        [&context](const HttpRequest &request) {
            const QJsonObject endpoints = context.reloadScript().value("endpoints").toObject();
            if (endpoints.contains(request.path)) {
                QJsonObject endpoint = defaultEndpoint(request.path);
                const QJsonObject scripted = endpoints.value(request.path).toObject();
                for (auto it = scripted.begin(); it != scripted.end(); ++it) {
                    endpoint.insert(it.key(), it.value());
                }
                if (scripted.contains("bodyJson")) {
                    endpoint.remove("body");
                }
                return endpoint;
            }
            return defaultEndpoint(request.path);
        },
        [&context, address](const HttpRequest &request) {
            context.logRequest(address.port(), request.method, request.path, request.query);
        },
        [&context, extra](const QString &body) { return context.expand(body, extra); },
        script.value("keepAlive").toBool(false));
    if (!server->listen(static_cast<quint16>(address.port()))) {
        context.writeOutput(script, {1, {}, "error: listen tcp " + listen + ": bind: address already in use\n"});
        return 1;
    }
    context.writeOutput(script, {0, "tunnel-client " + name + ": admin endpoints on http://" + listen + "\n", {}});
    context.startSideEffects(script);
    return QCoreApplication::exec();
}

int initProfile(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString()).trimmed();
    const QJsonObject script = context.loadScript(QStringLiteral("init"), name);
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        const auto tunnelId = context.option(QStringLiteral("--tunnel-id"));
        const auto url = context.option(QStringLiteral("--mcp-server-url"));
        const auto listen = context.option(QStringLiteral("--health-listen-addr"));
        if (name.isEmpty() || !tunnelId || !url || !listen) {
            return {2, {}, QStringLiteral("error: init needs --profile, --tunnel-id, --mcp-server-url and --health-listen-addr\n")};
        }
        const QString path = profilesDirectory(context) + "/" + name + ".yaml";
        if (QFileInfo::exists(path) && !context.hasFlag(QStringLiteral("--force"))) {
            return {1, {}, "error: profile \"" + name + "\" already exists; pass --force to replace it\n"};
        }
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

int doctor(FakeContext &context) {
    const QString name = context.option(QStringLiteral("--profile")).value_or(QString());
    const QJsonObject script = context.loadScript(QStringLiteral("doctor"), name);
    return context.runOneShot(script, [&]() -> FakeContext::Outcome {
        if (profilePath(context, name).isEmpty()) {
            return {1, {}, "error: profile \"" + name + "\" was not found\n"};
        }
        if (context.hasFlag(QStringLiteral("--json"))) {
            return {0, "{\"profile\":\"" + name + "\",\"ok\":true}\n", {}};
        }
        return {0, "Profile " + name + ": configuration OK\n", {}};
    });
}

// One GET of a tunnel admin endpoint, as the health command makes it.
struct AdminAnswer {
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
    while (socket.waitForReadyRead(2000)) {
        reply += socket.readAll();
    }
    const qsizetype headerEnd = reply.indexOf("\r\n\r\n");
    const QList<QByteArray> statusLine = reply.left(reply.indexOf("\r\n")).split(' ');
    if (headerEnd < 0 || statusLine.size() < 2) {
        answer.error = QStringLiteral("malformed HTTP answer");
        return answer;
    }
    answer.reached = true;
    answer.status = statusLine.at(1).toInt();
    answer.body = reply.mid(headerEnd + 4);
    return answer;
}

QJsonObject endpointReport(const QString &url, const AdminAnswer &answer, const char *expected) {
    const bool ok = answer.reached && answer.status >= 200 && answer.status <= 299 &&
                    QString::fromUtf8(answer.body).toLower().contains(QLatin1String(expected));
    QJsonObject report{{"url", url}, {"ok", ok}};
    report.insert("status", answer.reached ? QJsonValue(answer.status) : QJsonValue());
    report.insert("error", ok ? QJsonValue() : QJsonValue(answer.reached ? QString::fromUtf8(answer.body).trimmed()
                                                                          : answer.error));
    return report;
}

// The poll gauge tunnel-client's own metrics carry: the time of the last
// successful control-plane poll, in seconds since the epoch; none when the
// line is missing.
std::optional<double> pollGauge(const QByteArray &metrics) {
    static const QRegularExpression line(
        QStringLiteral(R"(^commands_poll_last_successful_timestamp_seconds(?:\{[^}]*\})?\s+(\S+)\s*$)"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(metrics));
    bool ok = false;
    const double value = match.hasMatch() ? match.captured(1).toDouble(&ok) : 0.0;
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
        if (!live.reached) {
            return {1, "{\"ok\":false,\"error\":\"" + live.error + "\"}\n", {}};
        }
        if (live.status < 200 || live.status > 299) {
            return {1, QStringLiteral("{\"ok\":false,\"error\":\"healthz did not answer live\"}\n"), {}};
        }
        const AdminAnswer ready = adminGet(base, QStringLiteral("/readyz"));
        const AdminAnswer metrics = adminGet(base, QStringLiteral("/metrics"));
        const std::optional<double> gauge = metrics.reached ? pollGauge(metrics.body) : std::nullopt;
        const bool polled = gauge && *gauge > 0;
        const bool required = context.hasFlag(QStringLiteral("--require-control-plane-poll"));

        QJsonObject poll{{"url", url + "/metrics"}, {"ok", polled}};
        poll.insert("value", gauge ? QJsonValue(static_cast<qint64>(*gauge)) : QJsonValue());
        poll.insert("error", metrics.reached ? QJsonValue() : QJsonValue(metrics.error));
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
            if (QFileInfo(path).fileName().compare(QStringLiteral("tunnel-mcp"), Qt::CaseInsensitive) == 0) {
                removed << path;
            }
        }
        for (const QString &path : removed) {
            QDir(path).removeRecursively();
        }
        return {0, removed.isEmpty() ? QStringLiteral("No Codex tunnel plugin is installed.\n")
                                     : QStringLiteral("Codex tunnel plugin uninstalled.\n"),
                {}};
    });
}

} // namespace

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
