#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace vendrel {

// The values a project copy may change; a member left empty keeps the old
// value.
struct ProjectProfileChanges {
    std::optional<QString> projectPath{};
    std::optional<bool> launchSerenaSeparately{};
    std::optional<QString> serenaExecutable{};
    std::optional<QString> serenaArguments{};
    std::optional<QString> serenaMcpUrl{};
    std::optional<QString> tunnelProfile{};
    std::optional<QString> workingDirectory{};
    std::optional<QString> runtimeCredentialId{};
};

// Every field of a project, with the value a new project takes when nothing
// sets it; the JSON reading falls back to the same values.
struct ProjectProfileData {
    QString id{};
    QString name = QStringLiteral("New Project");
    QString projectPath{};
    bool launchSerenaSeparately = false;
    QString serenaExecutable = QStringLiteral("serena");
    QString serenaArguments{};
    QString serenaMcpUrl{};
    QString tunnelExecutable = QStringLiteral("tunnel-client");
    QString tunnelProfile = QStringLiteral("serena-local");
    QString tunnelArguments = QStringLiteral("run --profile {profile}");
    QString workingDirectory{};
    bool autoStart = true;
    bool autoRestart = true;
    qint64 startupDelaySeconds = 2;
    QString aiPlatform = QStringLiteral("OpenAI");
    QString aiClient = QStringLiteral("ChatGPT");
    QString runtimeCredentialId{};

    bool operator==(const ProjectProfileData &) const = default;
};

// One managed project, as projects.json stores it. Immutable: a change is a
// new copy.
class ProjectProfile {
public:
    ProjectProfile() = default;
    explicit ProjectProfile(ProjectProfileData data) : _d(std::move(data)) {}

    const QString &id() const { return _d.id; }
    const QString &name() const { return _d.name; }
    const QString &projectPath() const { return _d.projectPath; }
    bool launchSerenaSeparately() const { return _d.launchSerenaSeparately; }
    const QString &serenaExecutable() const { return _d.serenaExecutable; }
    const QString &serenaArguments() const { return _d.serenaArguments; }
    const QString &serenaMcpUrl() const { return _d.serenaMcpUrl; }
    const QString &tunnelExecutable() const { return _d.tunnelExecutable; }
    const QString &tunnelProfile() const { return _d.tunnelProfile; }
    const QString &tunnelArguments() const { return _d.tunnelArguments; }
    const QString &workingDirectory() const { return _d.workingDirectory; }
    bool autoStart() const { return _d.autoStart; }
    bool autoRestart() const { return _d.autoRestart; }
    qint64 startupDelaySeconds() const { return _d.startupDelaySeconds; }
    const QString &aiPlatform() const { return _d.aiPlatform; }
    const QString &aiClient() const { return _d.aiClient; }
    const QString &runtimeCredentialId() const { return _d.runtimeCredentialId; }

    // All fields at once, for building a changed record of every field.
    const ProjectProfileData &data() const { return _d; }

    // Reads a project from a decoded JSON object. Never fails: each field is
    // taken from its PascalCase key, or from its camelCase key when the
    // PascalCase one is missing or null; a value of another type (2.0 for an
    // integer, "true" for a boolean) gives the field's default. A value that
    // is not an object reads as an empty one.
    static ProjectProfile fromJson(const Json &object);

    // The 17 PascalCase keys in field order. A negative start-up delay is
    // written as 0 and an empty AI platform or client as its default.
    Json toJson() const;

    // Only the location, Serena, tunnel profile, working directory and
    // credential can change; id, name and the rest are always kept.
    ProjectProfile copyWith(const ProjectProfileChanges &changes = {}) const;

private:
    ProjectProfileData _d;
};

void to_json(Json &json, const ProjectProfile &profile);

// The state of one of a project's processes. Never stored.
enum class ManagedProcessState { stopped, starting, running, restarting, failed };

// A runtime copy's changes. A value left empty keeps the old one; a clear
// flag empties its field and wins over a value given for it.
struct ProjectRuntimeChanges {
    std::optional<ManagedProcessState> serenaState{};
    std::optional<ManagedProcessState> tunnelState{};
    std::optional<qint64> serenaPid{};
    std::optional<qint64> tunnelPid{};
    std::optional<int> restartCount{};
    std::optional<QString> lastMessage{};
    std::optional<QDateTime> startedAt{};
    bool clearSerenaPid = false;
    bool clearTunnelPid = false;
    bool clearStartedAt = false;
    std::optional<bool> stopping{};
};

// Every field of a project runtime, with the values of the default runtime.
struct ProjectRuntimeData {
    ManagedProcessState serenaState = ManagedProcessState::stopped;
    ManagedProcessState tunnelState = ManagedProcessState::stopped;
    std::optional<qint64> serenaPid{};
    std::optional<qint64> tunnelPid{};
    int restartCount = 0;
    QString lastMessage = QStringLiteral("Not started");
    std::optional<QDateTime> startedAt{};
    // A stop of the project is under way.
    bool stopping = false;

    bool operator==(const ProjectRuntimeData &) const = default;
};

// The run state of one project. Immutable; only copyWith changes it.
class ProjectRuntime {
public:
    // The default runtime: both stopped, no process ids, no restarts,
    // "Not started", no start time.
    ProjectRuntime() = default;
    explicit ProjectRuntime(ProjectRuntimeData data) : _d(std::move(data)) {}
    // The one shared default runtime.
    static const ProjectRuntime &defaultRuntime();

    ManagedProcessState serenaState() const { return _d.serenaState; }
    ManagedProcessState tunnelState() const { return _d.tunnelState; }
    const std::optional<qint64> &serenaPid() const { return _d.serenaPid; }
    const std::optional<qint64> &tunnelPid() const { return _d.tunnelPid; }
    int restartCount() const { return _d.restartCount; }
    const QString &lastMessage() const { return _d.lastMessage; }
    const std::optional<QDateTime> &startedAt() const { return _d.startedAt; }
    bool stopping() const { return _d.stopping; }
    const ProjectRuntimeData &data() const { return _d; }

    ProjectRuntime copyWith(const ProjectRuntimeChanges &changes = {}) const;

    // Either process is starting, running or restarting.
    bool hasActiveProcess() const;
    bool canStartProcess() const { return !hasActiveProcess(); }
    bool canEditConfiguration() const { return !hasActiveProcess(); }
    // Active, neither process is starting or restarting, and no stop is
    // under way.
    bool canRestartProcess() const;
    // "Stopping" while a stop is under way; otherwise "Running",
    // "Restarting", "Stopped" or "Attention".
    QString statusText() const;

private:
    ProjectRuntimeData _d;
};

} // namespace vendrel
