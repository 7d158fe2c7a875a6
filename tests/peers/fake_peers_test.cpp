// The fake peers behave as the tests rely on: real executables, scripted
// answers, a call log without secrets, the admin endpoints, Serena's log and
// uv's tool environment.

#include "core/errors.h"
#include "core/process_runner.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>

namespace vendrel::test {
namespace {

using namespace std::chrono_literals;

// Blocks until the fake for the role exits and returns its result, with a limit of ten seconds. It
// suits commands that end by themselves; a server that keeps serving has to be started through
// FakePeers instead.
ProcessResult run(const QString &role, const QStringList &arguments, EnvironmentOverlay environment = {},
                  bool keepKey = false) {
    RunOptions options;
    options.keepControlPlaneKey = keepKey;
    return runTask(runToCompletion(FakePeers::executable(role), arguments, 10s, environment, options));
}

// A status of 0 means that no HTTP response came, which keeps a refused connection apart from a
// real 404 or 503.
struct HttpAnswer {
    int status = 0;
    QByteArray body;
};

// The request is asynchronous, so the wait has to let events run until the reply finishes. HTTP
// error statuses are returned like any other answer. The result of the wait is not checked: after
// ten seconds the answer simply holds what has arrived, and the status check in the test fails.
HttpAnswer get(const QString &url) {
    QNetworkAccessManager manager;
    QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(url)));
    waitUntil([reply] { return reply->isFinished(); }, 10s);
    HttpAnswer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    // The body and status are copied into the answer before this, because the reply does not
    // outlive the local manager that owns it.
    reply->deleteLater();
    return answer;
}

TEST(FakePeers, AreThreeRealExecutablesThatAnswerTheirVersion) {
    FakePeers peers;
    const QList<std::pair<QString, QString>> cases = {
        {"tunnel-client", "tunnel-client 0.4.2"}, {"serena", "Serena 0.1.4"}, {"uv", "uv 0.9.5 (fake 2025-10-01)"}};
    for (const auto &[role, version] : cases) {
        SCOPED_TRACE(role.toStdString());
        const QFileInfo info(FakePeers::executable(role));
        EXPECT_TRUE(info.isFile());
        // isFile() follows links and is true for a link to a file as well, so this has to be asked
        // separately.
        EXPECT_FALSE(info.isSymLink());
        const ProcessResult result = run(role, {"--version"});
        EXPECT_TRUE(result.succeeded());
        EXPECT_EQ(result.standardOutput.trimmed(), version);
        const auto calls = peers.calls(role);
        // The log is filtered by role. All three fakes run under the same FakePeers, yet each role
        // shows exactly the one run made in its own pass of the loop.
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(QFileInfo(calls.first().exe).fileName(), role);
    }
}

TEST(FakePeers, ScriptsSetOutputExitCodeAndSequences) {
    FakePeers peers;
    // Each run takes the next element: the first exits 3 with "broken", the second prints the tool
    // line. As every run is a new process, the position in the sequence has to outlive the process
    // that used it. An element without an exit code means 0.
    peers.script("uv", "tool-list", Json{{"sequence", Json::array({Json{{"exitCode", 3}, {"stderr", "broken"}},
                                                                    Json{{"stdout", "serena-agent v1.0.0\n"}}})}});
    const ProcessResult first = run("uv", {"tool", "list"});
    EXPECT_EQ(first.exitCode, 3);
    EXPECT_EQ(first.standardError, "broken");
    for (int i = 0; i < 2; ++i) { // the last element repeats
        const ProcessResult later = run("uv", {"tool", "list"});
        EXPECT_EQ(later.exitCode, 0);
        EXPECT_EQ(later.standardOutput, "serena-agent v1.0.0\n");
    }
}

TEST(FakePeers, CallLogHoldsArgumentsFolderAndOnlyADigestOfTheKey) {
    FakePeers peers;
    QTemporaryDir folder;
    // Set in this process's own environment, so both commands below could inherit it. What differs
    // is the run option: the tunnel-client run asks to keep the key, the serena run uses the
    // default and must not see it.
    ScopedEnvironment key("CONTROL_PLANE_API_KEY", "sk-secret-value");
    RunOptions options;
    options.workingDirectory = folder.path();
    options.keepControlPlaneKey = true;
    runTask(runToCompletion(FakePeers::executable("tunnel-client"), {"doctor", "--profile", "My Tunnel"}, 10s,
                            {{"VENDREL_TEST_MARK", "m1"}}, options));
    runTask(runToCompletion(FakePeers::executable("serena"), {"--version"}, 10s));

    const auto tunnel = peers.calls("tunnel-client");
    ASSERT_EQ(tunnel.size(), 1);
    EXPECT_EQ(tunnel.first().argv, QStringList({"doctor", "--profile", "My Tunnel"}));
    // Both sides are made canonical because the temporary folder may be reached through a link,
    // while a process sees its working directory resolved.
    EXPECT_EQ(QDir(tunnel.first().cwd).canonicalPath(), QDir(folder.path()).canonicalPath());
    EXPECT_EQ(tunnel.first().keySha256, sha256Hex("sk-secret-value"));
    EXPECT_EQ(tunnel.first().environment.value("VENDREL_TEST_MARK"), "m1");
    // Searches the raw file and not the parsed calls, so the key is found in whatever field it
    // might have been written to.
    EXPECT_FALSE(readAll(peers.controlDirectory() + "/calls.jsonl").contains("sk-secret-value"));
    // Every other command runs without the key.
    EXPECT_EQ(peers.calls("serena").first().keySha256, std::nullopt);
}

TEST(FakePeers, TunnelClientInitListsAndServesTheProfile) {
    FakePeers peers;
    // The port is only picked here. It goes into the profile through init's --health-listen-addr,
    // and startTunnel later gets the same number, so the two must stay equal.
    const int admin = freeLoopbackPort();
    const ProcessResult init = run("tunnel-client", {"init", "--profile", "alpha", "--tunnel-id", "tun-a",
                                                     "--mcp-server-url", "http://127.0.0.1:18111/mcp",
                                                     "--health-listen-addr", QString("127.0.0.1:%1").arg(admin)});
    ASSERT_TRUE(init.succeeded()) << init.standardError.toStdString();
    const QString path = peers.profilesDirectory() + "/alpha.yaml";
    EXPECT_TRUE(readAll(path).contains(QString("listen_addr: \"127.0.0.1:%1\"").arg(admin).toUtf8()));
    EXPECT_EQ(run("tunnel-client", {"profiles", "list"}).standardOutput, "alpha\t" + path + "\n");
    // A second init without --force refuses.
    EXPECT_EQ(run("tunnel-client", {"init", "--profile", "alpha", "--tunnel-id", "t", "--mcp-server-url", "u",
                                    "--health-listen-addr", "127.0.0.1:1"})
                  .exitCode,
              1);

    peers.script("tunnel-client", "run", Json{{"endpoints", {{"/readyz", {{"status", 503}, {"body", "warming up"}}}}}},
                 "alpha");
    // The requests below are sent at once and without a retry, so startTunnel must come back only
    // when the admin endpoints answer. It gives the process id, or 0 when the start failed.
    ASSERT_NE(peers.startTunnel("alpha", admin), 0);
    const QString base = QString("http://127.0.0.1:%1").arg(admin);
    const HttpAnswer ready = get(base + "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "warming up");
    // Only /readyz was scripted; the other endpoints keep the fake's own answers.
    EXPECT_EQ(get(base + "/healthz").body, "live");
    // The id is still tun-a, so the refused second init, which named tunnel "t", has left the
    // first profile as it was.
    EXPECT_TRUE(get(base + "/api/status").body.contains("\"control_plane_tunnel_id\":\"tun-a\""));
    // The space at the end is part of the check: in the metrics text format it divides a name from
    // its value, so a longer name with the same beginning does not match.
    EXPECT_TRUE(get(base + "/metrics").body.contains("commands_poll_last_successful_timestamp_seconds "));
    EXPECT_EQ(get(base + "/nowhere").status, 404);

    // The running fake reads its script again at each request.
    peers.script("tunnel-client", "run", Json{{"endpoints", {{"/readyz", {{"body", "ready"}}}}}}, "alpha");
    // The new script gives a body but no status, and that means 200. The process is the one
    // started above, which answered 503 before.
    EXPECT_EQ(get(base + "/readyz").status, 200);

    // The health command is a process of its own that asks the running tunnel over HTTP, so it
    // depends on the tunnel started above still serving.
    const ProcessResult health = run("tunnel-client", {"health", "--url", base, "--require-control-plane-poll", "--json"});
    EXPECT_TRUE(health.succeeded());
    const Json report = parseJson(health.standardOutput);
    EXPECT_EQ(report["result"], "pass");
    EXPECT_EQ(report["control_plane_poll"]["ok"], true);
    // The get() calls above make six: /readyz twice, and /healthz, /api/status, /metrics and
    // /nowhere once each. It is a lower bound because the health command sends requests of its
    // own.
    EXPECT_GE(peers.requests().size(), 6);
}

TEST(FakePeers, TunnelClientHealthFailsWithItsWholeReportWhileNoPollHasSucceeded) {
    FakePeers peers;
    const int admin = freeLoopbackPort();
    peers.writeProfile("alpha", admin);
    const QString base = QString("http://127.0.0.1:%1").arg(admin);
    // Used unchanged for three situations: a tunnel without the gauge, one with the gauge at zero,
    // and, after the loop, no tunnel at all.
    const QStringList arguments{"health", "--url", base, "--require-control-plane-poll", "--json"};
    // The gauge missing, then at zero: tunnel-client has not polled yet.
    for (const char *metrics : {"commands_queue_length 0\n", "commands_poll_last_successful_timestamp_seconds 0\n"}) {
        SCOPED_TRACE(metrics);
        peers.script("tunnel-client", "run", Json{{"endpoints", {{"/metrics", {{"body", metrics}}}}}}, "alpha");
        const qint64 pid = peers.startTunnel("alpha", admin);
        ASSERT_NE(pid, 0);
        const ProcessResult failed = run("tunnel-client", arguments);
        // Exit 2 stands for a tunnel that answered but failed a check. Exit 1, tested after the
        // loop, stands for one that could not be reached, and callers can tell the two apart by
        // this.
        EXPECT_EQ(failed.exitCode, 2);
        // Trimmed first, because a report on a single line would also contain a newline at its
        // end.
        EXPECT_TRUE(failed.standardOutput.trimmed().contains('\n')) << "the report is printed indented";
        const Json report = parseJson(failed.standardOutput);
        for (const char *key : {"locator", "base_url", "ui_url", "healthz", "readyz", "control_plane_poll", "result"}) {
            EXPECT_TRUE(report.contains(key)) << key;
        }
        EXPECT_EQ(report["result"], "fail");
        EXPECT_EQ(report["healthz"]["ok"], true);
        EXPECT_EQ(report["control_plane_poll"]["ok"], false);
        EXPECT_EQ(report["control_plane_poll"]["url"], (base + "/metrics").toStdString());
        // The check is not ok and still has no error: /metrics itself was read, it just shows no
        // successful poll.
        EXPECT_TRUE(report["control_plane_poll"]["error"].is_null());
        // Without the requirement the same report passes.
        EXPECT_EQ(run("tunnel-client", {"health", "--url", base, "--json"}).exitCode, 0);
        // The kill serves both ends of the loop: after the first pass it frees the admin port for
        // the next start, after the second it leaves nothing listening for the unreachable case.
        ASSERT_TRUE(peers.signal(pid, SIGKILL));
        // Gone means its port is free for the next start on it.
        ASSERT_TRUE(waitUntil([&] { return !peers.runningPids().contains(pid); }));
    }
    // A tunnel that does not answer at all: exit 1, one line.
    const ProcessResult down = run("tunnel-client", arguments);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_EQ(parseJson(down.standardOutput)["ok"], false);
}

// The bytes \xfc and \xe9 are not valid UTF-8 where they stand. Mind the literals when editing: a
// hex escape takes in every hex digit that follows, so a letter from a to f right after it would
// become part of the number. Here an r, a dash and a newline escape end them.
TEST(FakePeers, TunnelClientRunsAProfileThatIsNotUtf8) {
    FakePeers peers;
    const int admin = freeLoopbackPort();
    // Latin-1 bytes in comments: tunnel-client refuses unknown keys.
    peers.writeProfileBytes("latin", QByteArray("# Profil f\xfcr den Caf\xe9-Server\nname: latin\ntunnel_id: tun-l\n"
                                                "# owner: Andr\xe9\nhealth:\n  listen_addr: \"127.0.0.1:") +
                                         QByteArray::number(admin) + "\"\n");
    EXPECT_TRUE(run("tunnel-client", {"profiles", "list"}).standardOutput.startsWith("latin\t"));
    ASSERT_NE(peers.startTunnel("latin", admin), 0);
    // The id comes from a line below the first comment with such bytes, and the port from below
    // the second, so reading has gone on past both.
    EXPECT_TRUE(get(QString("http://127.0.0.1:%1/api/status").arg(admin)).body.contains("\"tun-l\""));
}

TEST(FakePeers, TunnelClientRunFailsForAnUnknownProfileOrABusyPort) {
    FakePeers peers;
    EXPECT_EQ(run("tunnel-client", {"run", "--profile", "missing"}).exitCode, 1);
    QTcpServer blocker;
    // Port 0 lets the system choose a free one. The blocker lives to the end of the test, so the
    // port is certainly taken when the fake tries to listen on it.
    ASSERT_TRUE(blocker.listen(QHostAddress::LocalHost, 0));
    peers.writeProfile("busy", blocker.serverPort());
    const ProcessResult busy =
        run("tunnel-client", {"run", "--profile", "busy"}, {{"CONTROL_PLANE_API_KEY", "sk-fake-peers-test"}});
    EXPECT_EQ(busy.exitCode, 1);
    // An unknown profile ends with exit 1 too, so the message is needed to show that the port was
    // the reason.
    EXPECT_TRUE(busy.standardError.contains("address already in use"));
}

TEST(FakePeers, SerenaServesHttpAndWritesItsLog) {
    FakePeers peers;
    TemporaryAppData home;
    QTemporaryDir project;
    const int port = freeLoopbackPort();
    peers.script("serena", "start-mcp-server",
                 Json{{"logLines", Json::array({"INFO  {time} [MainThread] serena.tools.tools_base:_log_tool_application:"
                                                "155 - ReadFileTool: read"})}});
    // start() does not wait for the process to end, nor for its port to open; hence the wait for
    // the port before the first request.
    peers.start("serena", {"start-mcp-server", "--transport", "streamable-http", "--port", QString::number(port),
                           "--project", project.path(), "--context", "chatgpt"});
    ASSERT_TRUE(waitForListening(port));
    // A plain GET does not ask for an event stream, which MCP's streamable HTTP transport requires
    // of a GET, so 406 is the proper answer here and shows that the endpoint is served.
    EXPECT_EQ(get(QString("http://127.0.0.1:%1/mcp").arg(port)).status, 406);

    // The fake records its log file as an entry of the kind "serena-log", apart from its ordinary
    // calls. Any such entry will do, as only one Serena was started.
    const auto log = peers.waitForCall("serena", [](const FakeCall &) { return true; }, 5s, "serena-log");
    ASSERT_TRUE(log);
    const QString path = jsonString(log->raw, "path").value_or("");
    const QFileInfo file(path);
    EXPECT_EQ(file.absolutePath(), home.path() + "/home/.serena/logs/" + QDate::currentDate().toString("yyyy-MM-dd"));
    EXPECT_TRUE(file.fileName().startsWith("mcp_"));
    EXPECT_TRUE(file.fileName().endsWith(QString("_%1.txt").arg(log->pid)));
    // The file's path is known before its lines are all written, so the test waits for the
    // scripted line. The activation line checked next must be in the file by then.
    ASSERT_TRUE(waitUntil([&] { return readAll(path).contains("ReadFileTool"); }, 5s));
    const QString text = QString::fromUtf8(readAll(path));
    // The multi-line option lets ^ and $ match at each line of the log and not just at the ends of
    // the text. The project path is escaped because it may hold characters with a meaning in a
    // pattern.
    EXPECT_TRUE(text.contains(QRegularExpression(
        "^INFO\\s+\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} \\[MainThread\\] serena\\.agent:_activate_project:\\d+ - "
        "Activating \\S+ at " + QRegularExpression::escape(project.path()) + "$",
        QRegularExpression::MultilineOption)));
}

TEST(FakePeers, SerenaLogsUnderSerenaHomeWithMultiLineToolResults) {
    FakePeers peers;
    TemporaryAppData home;
    const QString serenaHome = home.path() + "/serena-home";
    QTemporaryDir project;
    const int port = freeLoopbackPort();
    peers.script("serena", "start-mcp-server",
                 Json{{"toolCalls", Json::array({{{"tool", "read_file"},
                                                  {"arguments", "relative_path='notes.md'"},
                                                  {"result", "# Notes\nfirst line\n\n  indented {line}"}}})}});
    peers.start("serena",
                {"start-mcp-server", "--transport", "streamable-http", "--port", QString::number(port), "--project",
                 project.path()},
                FakeStartOptions{{}, {{"SERENA_HOME", serenaHome}}});
    const auto log = peers.waitForCall("serena", [](const FakeCall &) { return true; }, 5s, "serena-log");
    ASSERT_TRUE(log);
    const QString path = jsonString(log->raw, "path").value_or("");
    // With SERENA_HOME set, logs/ lies directly in that folder; without it, as in the test before,
    // it lies in .serena under the home folder.
    EXPECT_EQ(QFileInfo(path).absolutePath(), serenaHome + "/logs/" + QDate::currentDate().toString("yyyy-MM-dd"));
    // The word stands in the last line of the scripted result, so the lines before it have been
    // written when it appears.
    ASSERT_TRUE(waitUntil([&] { return readAll(path).contains("indented"); }, 5s));
    const QStringList lines = QString::fromUtf8(readAll(path)).split('\n');
    // indexOf() with a pattern wants the whole line to match, hence the leading ".*" for the time
    // and source in front.
    const qsizetype result = lines.indexOf(QRegularExpression(".* - Result: # Notes"));
    // Greater than 0, not just found: the line before it is read next.
    ASSERT_GT(result, 0);
    EXPECT_TRUE(lines.at(result - 1).contains("serena.tools.tools_base:_log_tool_application:155 - read_file: "
                                               "relative_path='notes.md'"));
    EXPECT_TRUE(lines.at(result).startsWith("INFO  "));
    // Of the result's four lines only the first gets a log prefix. The other three follow as they
    // are, with the empty line, the indentation and the braces kept.
    EXPECT_EQ(lines.mid(result + 1, 3), QStringList({"first line", "", "  indented {line}"}));
}

TEST(FakePeers, SerenaPreparesProjectsAndItsConfiguration) {
    FakePeers peers;
    TemporaryAppData home;
    QTemporaryDir project;
    const ProcessResult created =
        run("serena", {"project", "create", project.path(), "--name", "Demo", "--language", "python"});
    ASSERT_TRUE(created.succeeded());
    // Compared as a whole, so a change to the fake's project file, even in order or quoting, shows
    // up here.
    EXPECT_EQ(readAll(project.path() + "/.serena/project.yml"),
              "project_name: \"Demo\"\nlanguage_servers:\n- python\nencoding: \"utf-8\"\n");
    // As Serena: nothing to analyse in the project's languages fails the
    // check, after its start is logged.
    const ProcessResult empty = run("serena", {"project", "health-check", project.path()});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_TRUE(empty.standardError.startsWith("INFO  ")) << empty.standardError.toStdString();
    EXPECT_TRUE(empty.standardError.contains("No analyzable files found")) << empty.standardError.toStdString();
    // Markdown is not one of the project's languages, which were set to python alone, so the check
    // still fails. It passes once src/main.py is there.
    writeAll(project.path() + "/README.md", "# Demo\n");
    EXPECT_EQ(run("serena", {"project", "health-check", project.path()}).exitCode, 1);
    writeAll(project.path() + "/src/main.py", "print('demo')\n");
    EXPECT_TRUE(run("serena", {"project", "health-check", project.path()}).succeeded());
    ASSERT_TRUE(run("serena", {"init", "--language-backend", "LSP"}).succeeded());
    // The configuration lands under the temporary home, so TemporaryAppData has to be alive before
    // the init command runs.
    EXPECT_TRUE(readAll(home.path() + "/home/.serena/serena_config.yml").contains("web_dashboard: true"));
}

TEST(FakePeers, UvInstallsListsAndRemovesTheSerenaTool) {
    FakePeers peers;
    TemporaryAppData home;
    const QString tools = home.path() + "/tools";
    const QString bin = home.path() + "/bin";
    // Each uv call is a new process that learns of the two folders only through this overlay, so
    // every call has to be given it to see the same tools.
    const EnvironmentOverlay env{{"UV_TOOL_DIR", tools}, {"UV_TOOL_BIN_DIR", bin}};
    EXPECT_EQ(run("uv", {"tool", "dir"}, env).standardOutput.trimmed(), tools);
    EXPECT_EQ(run("uv", {"tool", "list"}, env).standardOutput, "");

    ASSERT_TRUE(run("uv", {"tool", "install", "-p", "3.13", "serena-agent"}, env).succeeded());
    EXPECT_TRUE(run("uv", {"tool", "list"}, env).standardOutput.startsWith("serena-agent v0.1.4\n"));
    // The folder python3.13 follows from the "-p 3.13" given to install, and the version in the
    // dist-info name is the one the list shows.
    EXPECT_TRUE(QFileInfo::exists(tools + "/serena-agent/lib/python3.13/site-packages/serena/tools/tools_base.py"));
    EXPECT_TRUE(QFileInfo::exists(tools + "/serena-agent/lib/python3.13/site-packages/serena_agent-0.1.4.dist-info/RECORD"));
    // The launcher is a working Serena.
    EXPECT_EQ(runTask(runToCompletion(bin + "/serena", {"--version"}, 10s)).standardOutput.trimmed(), "Serena 0.1.4");

    EXPECT_EQ(run("uv", {"tool", "upgrade", "serena-agent"}, env).standardOutput,
              "Updated serena-agent v0.1.4 -> v0.1.5\n");
    ASSERT_TRUE(run("uv", {"tool", "uninstall", "serena-agent"}, env).succeeded());
    EXPECT_FALSE(QFileInfo::exists(tools + "/serena-agent"));
    EXPECT_FALSE(QFileInfo::exists(bin + "/serena"));
    // The tool is already gone, and removing it again is an error with a code of its own, not a
    // silent success.
    EXPECT_EQ(run("uv", {"tool", "uninstall", "serena-agent"}, env).exitCode, 2);
}

TEST(FakePeers, HangsCrashesAndSpawnedChildrenAreScriptable) {
    FakePeers peers;
    peers.script("serena", "version", Json{{"hang", true}});
    // The timeout is measured on this clock, which moves only when told to, so the twelve seconds
    // pass at once and never early.
    auto clock = std::make_shared<ManualClock>();
    RunOptions options;
    options.clock = clock;
    auto pending = runToCompletion(FakePeers::executable("serena"), {"--version"}, 12s, {}, options);
    // The command runs as soon as runToCompletion is called, before its task is awaited. The clock
    // may move only after the fake has logged its call; otherwise the timeout could come before
    // there is a hanging process to leave behind.
    ASSERT_TRUE(peers.waitForCall("serena", [](const FakeCall &) { return true; }));
    clock->advance(12s);
    EXPECT_THROW(runTask(std::move(pending)), TimeoutError);
    EXPECT_EQ(peers.runningPids().size(), 1); // left running, ended by the clean-up

    peers.script("uv", "self-update", Json{{"crashAfterMs", 10}});
    const ProcessResult crashed = run("uv", {"self", "update"});
    EXPECT_TRUE(crashed.crashed);

    const int admin = freeLoopbackPort();
    peers.writeProfile("tree", admin);
    peers.script("tunnel-client", "run", Json{{"spawnChild", {{"grandchild", true}}}});
    const qint64 pid = peers.startTunnel("tree", admin);
    ASSERT_NE(pid, 0);
    // Two are the child and the grandchild, so descendants are counted at every depth. They appear
    // some time after the tunnel itself, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return peers.descendantsOf(pid).size() == 2; }, 5s));
    const QList<qint64> running = peers.runningPids();
    EXPECT_TRUE(running.contains(pid));
    for (qint64 descendant : peers.descendantsOf(pid)) {
        EXPECT_TRUE(running.contains(descendant));
    }
    // Has to end the whole tree and also the serena that has been hanging since the first part, or
    // the list below would not be empty.
    peers.stopAll();
    EXPECT_TRUE(peers.runningPids().isEmpty());
}

TEST(FakePeers, ALoggedProcessCountsAsRunningOnlyWithItsOwnStartTime) {
    FakePeers peers;
    // A fake logs the start time /proc shows for it.
    peers.script("serena", "version", Json{{"hang", true}});
    const qint64 fake = peers.start("serena", {"--version"});
    const std::optional<FakeCall> call = peers.waitForCall("serena", [](const FakeCall &) { return true; });
    ASSERT_TRUE(call);
    EXPECT_EQ(call->pid, fake);
    // Read while the fake still hangs: once it has ended and been reaped, /proc has no start time
    // to compare with.
    EXPECT_EQ(jsonInteger(call->raw, "startTicks"), processStartTicks(fake));
    peers.stopAll();

    // A process outside the control folder, which its environment does not name.
    QProcess other;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("VENDREL_FAKE_CONTROL"));
    other.setProcessEnvironment(environment);
    other.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(other.waitForStarted(5000));
    const qint64 pid = other.processId();
    const std::optional<qint64> started = processStartTicks(pid);
    ASSERT_TRUE(started);
    // Held from here: a later process given its id is not it.
    const std::unique_ptr<HeldProcess> held = HeldProcess::child(pid);
    ASSERT_TRUE(held);
    // Writes a call record by hand, as if the process were a fake uv. The pid is the same in both
    // uses and only the start time differs, since a pid alone can be given to another process
    // later.
    const auto logAs = [&](qint64 ticks) {
        writeAll(peers.controlDirectory() + "/calls.jsonl",
                 dumpJson(Json{{"role", "uv"}, {"kind", "call"}, {"pid", pid}, {"startTicks", ticks}}) + "\n");
    };

    // A record of an earlier process that had this pid: not this one, and
    // the clean-up leaves it alone.
    logAs(*started - 1);
    // One tick off is the smallest possible difference, so the start times must be compared
    // exactly.
    EXPECT_FALSE(peers.runningPids().contains(pid));
    peers.stopAll();
    EXPECT_TRUE(processRuns(pid));

    // Its own record: it runs, and the clean-up ends it.
    logAs(*started);
    EXPECT_TRUE(peers.runningPids().contains(pid));
    peers.stopAll();
    // There is no wait here, so stopAll must return only after the process has ended.
    EXPECT_FALSE(held->running());
    EXPECT_FALSE(peers.runningPids().contains(pid));
}

} // namespace
} // namespace vendrel::test
