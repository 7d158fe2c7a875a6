#pragma once

// Projects of the size a user's own projects have, as New MCP project
// stores them (about 830 bytes each in projects.json): for the tests and
// benchmarks of long project lists.

#include "models/project_profile.h"
#include "services/settings/project_store.h"

#include <QList>
#include <QString>

namespace vendrel::test {

inline ProjectProfile ordinaryProject(int i) {
    const QString number = QStringLiteral("%1").arg(i, 5, 10, QLatin1Char('0'));
    const QString folder = QStringLiteral("/home/alex/work/client-") + number;
    const int port = 9100 + i % 800;
    ProjectProfileData d;
    d.id = QStringLiteral("3f2b8c1e-7d4a-4e0b-9a61-%1").arg(i, 12, 10, QLatin1Char('0'));
    d.name = QStringLiteral("Client ") + number;
    d.projectPath = folder;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = QStringLiteral("/home/alex/.local/bin/serena");
    d.serenaArguments =
        QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project \"%2\"").arg(port).arg(folder);
    d.serenaMcpUrl = QStringLiteral("http://127.0.0.1:%1/mcp").arg(port);
    d.tunnelExecutable = QStringLiteral("/home/alex/.local/share/VendrelMivlo/bin/tunnel-client");
    d.tunnelProfile = QStringLiteral("client-") + number + QStringLiteral("-mcp");
    d.tunnelArguments = QStringLiteral("run --profile {profile}");
    d.workingDirectory = folder;
    d.autoStart = false;
    d.autoRestart = true;
    d.startupDelaySeconds = 2;
    d.aiPlatform = QStringLiteral("OpenAI");
    d.aiClient = QStringLiteral("ChatGPT");
    d.runtimeCredentialId = QStringLiteral("9d0c6a52-41f7-4b8e-b2d3-5e6f7a8b9c0d");
    return ProjectProfile(d);
}

inline QList<ProjectProfile> ordinaryProjects(int count) {
    QList<ProjectProfile> projects;
    projects.reserve(count);
    for (int i = 0; i < count; ++i) {
        projects.append(ordinaryProject(i));
    }
    return projects;
}

// An ordinary list whose text in projects.json is exactly `bytes` long: the
// last project's name takes up the rest.
inline QList<ProjectProfile> ordinaryProjectsOfBytes(qint64 bytes) {
    const qint64 each =
        ProjectStore::encode(ordinaryProjects(2)).size() - ProjectStore::encode(ordinaryProjects(1)).size();
    QList<ProjectProfile> projects = ordinaryProjects(static_cast<int>(bytes / each) - 1);
    const qint64 rest = bytes - ProjectStore::encode(projects).size();
    ProjectProfileData last = projects.last().data();
    last.name += QString(static_cast<qsizetype>(rest), QLatin1Char('n'));
    projects.last() = ProjectProfile(last);
    return projects;
}

} // namespace vendrel::test
