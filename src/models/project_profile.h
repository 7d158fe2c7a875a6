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

// One managed project, as projects.json stores it. Immutable: a change is a
// new copy.
class ProjectProfile {
public:
    // Every field with the value a new project takes when nothing sets it;
    // the JSON reading falls back to the same values.
    struct Fields {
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

        bool operator==(const Fields &) const = default;
    };

    ProjectProfile() = default;
    explicit ProjectProfile(Fields fields) : _f(std::move(fields)) {}

    const QString &id() const { return _f.id; }
    const QString &name() const { return _f.name; }
    const QString &projectPath() const { return _f.projectPath; }
    bool launchSerenaSeparately() const { return _f.launchSerenaSeparately; }
    const QString &serenaExecutable() const { return _f.serenaExecutable; }
    const QString &serenaArguments() const { return _f.serenaArguments; }
    const QString &serenaMcpUrl() const { return _f.serenaMcpUrl; }
    const QString &tunnelExecutable() const { return _f.tunnelExecutable; }
    const QString &tunnelProfile() const { return _f.tunnelProfile; }
    const QString &tunnelArguments() const { return _f.tunnelArguments; }
    const QString &workingDirectory() const { return _f.workingDirectory; }
    bool autoStart() const { return _f.autoStart; }
    bool autoRestart() const { return _f.autoRestart; }
    qint64 startupDelaySeconds() const { return _f.startupDelaySeconds; }
    const QString &aiPlatform() const { return _f.aiPlatform; }
    const QString &aiClient() const { return _f.aiClient; }
    const QString &runtimeCredentialId() const { return _f.runtimeCredentialId; }

    // All fields at once, for building a changed record of every field.
    const Fields &fields() const { return _f; }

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
    Fields _f;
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
};

// The run state of one project. Immutable; only copyWith changes it.
class ProjectRuntime {
public:
    struct Fields {
        ManagedProcessState serenaState = ManagedProcessState::stopped;
        ManagedProcessState tunnelState = ManagedProcessState::stopped;
        std::optional<qint64> serenaPid{};
        std::optional<qint64> tunnelPid{};
        int restartCount = 0;
        QString lastMessage = QStringLiteral("Not started");
        std::optional<QDateTime> startedAt{};

        bool operator==(const Fields &) const = default;
    };

    // The default runtime: both stopped, no process ids, no restarts,
    // "Not started", no start time.
    ProjectRuntime() = default;
    explicit ProjectRuntime(Fields fields) : _f(std::move(fields)) {}
    // The one shared default runtime.
    static const ProjectRuntime &defaultRuntime();

    ManagedProcessState serenaState() const { return _f.serenaState; }
    ManagedProcessState tunnelState() const { return _f.tunnelState; }
    const std::optional<qint64> &serenaPid() const { return _f.serenaPid; }
    const std::optional<qint64> &tunnelPid() const { return _f.tunnelPid; }
    int restartCount() const { return _f.restartCount; }
    const QString &lastMessage() const { return _f.lastMessage; }
    const std::optional<QDateTime> &startedAt() const { return _f.startedAt; }
    const Fields &fields() const { return _f; }

    ProjectRuntime copyWith(const ProjectRuntimeChanges &changes = {}) const;

    // Either process is starting, running or restarting.
    bool hasActiveProcess() const;
    bool canStartProcess() const { return !hasActiveProcess(); }
    bool canEditConfiguration() const { return !hasActiveProcess(); }
    // Active, and neither process is starting or restarting.
    bool canRestartProcess() const;
    // "Running", "Restarting", "Stopped" or "Attention".
    QString statusText() const;

private:
    Fields _f;
};

} // namespace vendrel
