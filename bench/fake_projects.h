#pragma once

// Projects for the idle benchmarks: each with its tunnel-client profile in
// the fakes' control folder, a Serena of its own on a free port and the
// fake programs as its executables.

#include "core/storage/app_paths.h"
#include "models/project_profile.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"

#include "bench_support.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <memory>

#include <unistd.h>

namespace vendrel::bench {

inline int freePort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// The fake tunnel-client serves its admin endpoints as the real one does,
// keeping each connection for further requests.
inline void serveAdminEndpointsWithKeepAlive(const QString &control) {
    QDir().mkpath(control + QStringLiteral("/tunnel-client"));
    QFile script(control + QStringLiteral("/tunnel-client/run.json"));
    script.open(QIODevice::WriteOnly);
    script.write(R"({"keepAlive": true})");
}

inline QList<ProjectProfile> makeFakeProjects(int count, const QString &dataFolder, const QString &control,
                                              const QString &credentialId, bool autoStart) {
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    QDir().mkpath(control + QStringLiteral("/profiles"));
    QList<ProjectProfile> projects;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("idle-%1-%2").arg(::getpid()).arg(i);
        const QString folder = dataFolder + QStringLiteral("/projects/") + name;
        QDir().mkpath(folder);
        const int adminPort = freePort();
        const int serenaPort = freePort();
        const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
        QFile profile(control + QStringLiteral("/profiles/") + name + QStringLiteral(".yaml"));
        profile.open(QIODevice::WriteOnly);
        profile.write(QStringLiteral("name: %1\ntunnel_id: tun-%1\ncontrol_plane:\n  api_key: env:CONTROL_PLANE_API_KEY\n"
                                     "health:\n  listen_addr: \"127.0.0.1:%2\"\nmcp:\n  server_urls:\n"
                                     "    - name: serena\n      url: \"%3\"\n")
                          .arg(name)
                          .arg(adminPort)
                          .arg(url)
                          .toUtf8());
        profile.close();
        ProjectProfileData d;
        d.id = name;
        d.name = name;
        d.projectPath = folder;
        d.launchSerenaSeparately = true;
        d.serenaExecutable = fakes + QStringLiteral("/serena");
        d.serenaArguments = QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2")
                                .arg(serenaPort)
                                .arg(folder);
        d.serenaMcpUrl = url;
        d.tunnelExecutable = fakes + QStringLiteral("/tunnel-client");
        d.tunnelProfile = name;
        d.startupDelaySeconds = 0;
        d.autoStart = autoStart;
        d.runtimeCredentialId = credentialId;
        projects.append(ProjectProfile(d));
    }
    return projects;
}

// The bench's key saved through the credentials; its id.
inline QString saveBenchKey(CredentialService &credentials) {
    QString credentialId;
    runTask([&]() -> QCoro::Task<void> {
        credentialId = (co_await credentials.save(QStringLiteral("OpenAI"), QStringLiteral("bench"),
                                                  QStringLiteral("sk-bench-0123456789abcdef")))
                           .id();
    }());
    return credentialId;
}

// A bench key in the secure store, and that many fake projects using it
// (auto-start ones unless told otherwise) stored as the managed projects of
// the data folder.
inline QList<ProjectProfile> storeFakeProjects(const std::shared_ptr<MemorySecureStore> &secrets, int count,
                                               const QString &dataFolder, const QString &control,
                                               bool autoStart = true) {
    CredentialService credentials(secrets, AppPaths::current());
    const QList<ProjectProfile> projects =
        makeFakeProjects(count, dataFolder, control, saveBenchKey(credentials), autoStart);
    ProjectStore store(AppPaths::current());
    runTask(store.save(projects));
    return projects;
}

// The bench's own user: home and data in `dataFolder`, the fakes' control
// folder, the fakes first on PATH, no control-plane key of the caller's, and
// the fake tunnel-client's admin endpoints kept alive.
inline void useFakePeers(const QString &dataFolder, const QString &control) {
    qputenv("APPDATA", dataFolder.toUtf8());
    qputenv("HOME", dataFolder.toUtf8());
    qputenv("VENDREL_FAKE_CONTROL", control.toUtf8());
    const QString fakes = QStringLiteral(VENDREL_FAKES_DIR);
    qputenv("PATH", (fakes + QStringLiteral(":") + qEnvironmentVariable("PATH")).toUtf8());
    qunsetenv("CONTROL_PLANE_API_KEY");
    serveAdminEndpointsWithKeepAlive(control);
}

// Waits until Serena and the tunnel of every project run, as runtimeOf
// tells; false when they do not within the time.
template <typename RuntimeOf>
bool waitUntilAllRunning(const QList<ProjectProfile> &projects, RuntimeOf runtimeOf, int timeoutMs = 90000) {
    return pump(
        [&] {
            for (const ProjectProfile &project : projects) {
                const ProjectRuntime runtime = runtimeOf(project);
                if (runtime.serenaState() != ManagedProcessState::running ||
                    runtime.tunnelState() != ManagedProcessState::running) {
                    return false;
                }
            }
            return true;
        },
        timeoutMs);
}

} // namespace vendrel::bench
