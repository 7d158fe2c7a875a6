// A crash that takes both of a project's processes, against the fake
// tunnel-client and Serena, on the real clock with the real monitor: the
// tunnel is killed with SIGKILL and Serena 100 ms later (the tunnel's end is
// seen first and its recovery begins), or both at the same instant. For each
// kind it prints, over the cycles, the time from the first kill to "Running"
// again with new processes, both ports listening and /readyz answering 200,
// and how many recoveries backed off or named Serena's exit twice.
//
// Goal: both kinds recovered in about the time of one full restart, none
// backing off.
//
//   build/bench/supervisor_double_death_bench [cycles=3]

#include "core/clock.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "services/supervision/ownership_guard_service.h"
#include "services/supervision/process_supervisor.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <signal.h>

using namespace vendrel;
using vendrel::bench::pump;
using vendrel::bench::runTask;

namespace {

// Listening on port 0 lets the system choose an unused port. The server closes when it goes out of
// scope, which frees the number for the fake that is told to listen there.
int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Blocks for up to 200 ms and drops the connection on return. Success shows only that something
// accepts connections on the port, which is why the tunnel is asked for /readyz as well.
bool listening(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    return socket.waitForConnected(200);
}

bool readyz200(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(200)) {
        return false;
    }
    // The status line is enough to judge the answer, so reading stops at the first line end. Each
    // wait lasts at most 500 ms; silence or an early close leaves a text without the 200 prefix,
    // which counts as not ready.
    socket.write("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(500)) {
        answer += socket.readAll();
    }
    return answer.startsWith("HTTP/1.1 200");
}

// upMs holds recovered cycles only. A cycle without one is counted in failed, either because a pid
// was missing before the kill or because the wait ran out.
struct Kind {
    const char *name;
    int apartMs;
    std::vector<qint64> upMs;
    int failed = 0;
    int backedOff = 0;
    int namedTwice = 0;
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0 and is raised to 1, so "abc" runs one cycle while no
    // argument runs three.
    const int cycles = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3;

    QTemporaryDir root;
    const QString control = root.filePath(QStringLiteral("control"));
    const QString folder = root.filePath(QStringLiteral("project"));
    QDir().mkpath(control + "/profiles");
    QDir().mkpath(folder);
    QDir().mkpath(root.filePath(QStringLiteral("home/.serena")));
    // Set before AppPaths::current() is called and before any process is launched, since child
    // processes inherit this environment. The fakes' folder goes first in PATH so that a lookup by
    // name finds them ahead of installed programs.
    qputenv("APPDATA", root.path().toUtf8());
    qputenv("HOME", root.filePath(QStringLiteral("home")).toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.toUtf8());
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    qputenv("PATH", (fakes + ":" + qEnvironmentVariable("PATH")).toUtf8());
    {
        QFile config(root.filePath(QStringLiteral("home/.serena/serena_config.yml")));
        config.open(QIODevice::WriteOnly);
        config.write("web_dashboard: false\nweb_dashboard_open_on_launch: false\n");
    }

    // Both ports are chosen before the profile is written because it names them. The Serena port
    // must agree in the profile, the launch arguments and serenaMcpUrl, and the admin port in the
    // profile and the probes.
    const int adminPort = freePort();
    const int serenaPort = freePort();
    const QString serenaUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
    {
        QFile profile(control + "/profiles/double.yaml");
        profile.open(QIODevice::WriteOnly);
        profile.write(QStringLiteral("name: double\ntunnel_id: tun-double\ncontrol_plane:\n  api_key: "
                                     "env:CONTROL_PLANE_API_KEY\nhealth:\n  listen_addr: \"127.0.0.1:%1\"\nmcp:\n  "
                                     "server_urls:\n    - name: serena\n      url: \"%2\"\n")
                          .arg(adminPort)
                          .arg(serenaUrl)
                          .toUtf8());
    }

    const std::shared_ptr<Clock> clock = Clock::system();
    CredentialService credentials(std::make_shared<MemorySecureStore>(), AppPaths::current(), clock);
    QString credentialId;
    // The coroutine reaches its captures through the lambda object, so that object is a named
    // local that outlives the run. credentialId is filled in by the time runTask returns and is
    // needed for the project's data below.
    auto save = [&]() -> QCoro::Task<void> {
        credentialId = (co_await credentials.save(QStringLiteral("OpenAI"), QStringLiteral("double"),
                                                  QStringLiteral("sk-double-0123456789abcdef")))
                           .id();
    };
    runTask(save(), 60000);
    OwnershipGuardService guard;
    ProjectStore store(AppPaths::current());
    ProcessSupervisor supervisor(credentials, guard, store, ProcessSupervisorOptions{clock, {}});

    ProjectProfileData d;
    d.id = QStringLiteral("double");
    d.name = QStringLiteral("Double");
    d.projectPath = folder;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = fakes + "/serena";
    d.serenaArguments =
        QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2").arg(serenaPort).arg(folder);
    d.serenaMcpUrl = serenaUrl;
    d.tunnelExecutable = fakes + "/tunnel-client";
    d.tunnelProfile = QStringLiteral("double");
    d.startupDelaySeconds = 2;
    d.runtimeCredentialId = credentialId;
    const ProjectProfile project(d);

    QStringList messages;
    QObject::connect(&supervisor, &ProcessSupervisor::events, &supervisor,
                     [&](const ProjectRuntimeEvent &event) { messages.append(event.runtime().lastMessage()); });
    // The pids passed in are those that must not count: after a kill the runtime may still show
    // the old process as running. With nullopt, as at the first start, whatever pid is present
    // passes. The blocking socket probes come last, so they run only once the states and pids
    // already fit.
    const auto bothRunning = [&](std::optional<qint64> notTunnel, std::optional<qint64> notSerena) {
        const ProjectRuntime r = supervisor.runtimeOf(project.id());
        return r.serenaState() == ManagedProcessState::running && r.tunnelState() == ManagedProcessState::running &&
               r.tunnelPid() && r.serenaPid() && r.tunnelPid() != notTunnel && r.serenaPid() != notSerena &&
               listening(adminPort) && listening(serenaPort) && readyz200(adminPort);
    };

    runTask(supervisor.start(project));
    if (!pump([&] { return bothRunning(std::nullopt, std::nullopt); }, 30000, 10)) {
        std::printf("start failed: %s\n", qPrintable(supervisor.runtimeOf(project.id()).lastMessage()));
        return 1;
    }
    supervisor.startMonitoring();

    Kind kinds[] = {{"tunnel, then Serena 100 ms later", 100, {}}, {"both at the same instant", 0, {}}};
    QElapsedTimer wall;
    wall.start();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        // Both kinds take turns on the same running project. The settling waits alone take 3 x 2 x
        // 26 s = 156 s with the default three cycles.
        for (Kind &kind : kinds) {
            // Past the start grace and a clean check: no earlier failure counts.
            pump([] { return false; }, 26000);
            const ProjectRuntime before = supervisor.runtimeOf(project.id());
            // A project that did not come back from the previous kill can arrive here without a
            // pid. It is counted as failed and skipped, since the kills below dereference both
            // pids.
            if (!before.tunnelPid() || !before.serenaPid()) {
                ++kind.failed;
                continue;
            }
            // Cleared after the settling wait, so that the counts below see only messages from
            // this recovery.
            messages.clear();
            // Taken before the first kill, so the 100 ms between the kills is part of the reported
            // time.
            const qint64 killedAt = wall.elapsed();
            bench::signalFake(control, *before.tunnelPid(), SIGKILL);
            if (kind.apartMs > 0) {
                // The event loop keeps running during this pause, which lets the supervisor notice
                // the tunnel's end while Serena is still alive. For the other kind the second kill
                // follows without a pump between.
                pump([] { return false; }, kind.apartMs);
            }
            bench::signalFake(control, *before.serenaPid(), SIGKILL);
            if (pump([&] { return bothRunning(before.tunnelPid(), before.serenaPid()); }, 90000, 10)) {
                kind.upMs.push_back(wall.elapsed() - killedAt);
            } else {
                ++kind.failed;
            }
            // Adds at most one per cycle however many messages match, and also counts cycles that
            // never recovered.
            kind.backedOff += messages.filter(QStringLiteral("next restart in")).isEmpty() ? 0 : 1;
            // SIGKILL is 9, so the text looked for is "Serena exited (-9)".
            const QString exited = QStringLiteral("Serena exited (%1)").arg(-SIGKILL);
            kind.namedTwice += std::any_of(messages.cbegin(), messages.cend(),
                                           [&](const QString &m) {
                                               // Both mentions must be in a single message: the
                                               // exit text twice, or once beside "Serena became
                                               // unavailable". The same exit named once in each of
                                               // two messages does not count.
                                               return m.count(exited) > 1 ||
                                                      (m.contains(exited) &&
                                                       m.contains(QStringLiteral("Serena became unavailable")));
                                           })
                                   ? 1
                                   : 0;
        }
    }

    for (Kind &kind : kinds) {
        // Sorting puts the minimum first and the maximum last. The median is the element at size /
        // 2: index 1 of three values, and index 2 of four, the upper of the middle two.
        std::sort(kind.upMs.begin(), kind.upMs.end());
        if (kind.upMs.empty()) {
            std::printf("%s: no recovery (%d failed)\n", kind.name, kind.failed);
            continue;
        }
        std::printf("%s: back up in min %lld ms, median %lld ms, max %lld ms over %zu; %d backed off, %d named "
                    "Serena's exit twice, %d not recovered\n",
                    kind.name, static_cast<long long>(kind.upMs.front()),
                    static_cast<long long>(kind.upMs[kind.upMs.size() / 2]),
                    static_cast<long long>(kind.upMs.back()), kind.upMs.size(), kind.backedOff, kind.namedTwice,
                    kind.failed);
    }
    // Stopped while the supervisor and the temporary folder still exist. The exit code is 1 only
    // for a failed first start; recovery results show in the printed figures alone.
    runTask(supervisor.stop(project));
    return 0;
}
