#pragma once

// Projects for the idle benchmarks: each with its tunnel-client profile in
// the fakes' control folder, a Serena of its own on a free port and the
// fake programs as its executables.

#include "models/project_profile.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>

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

} // namespace vendrel::bench
