/*
 * Reads, writes and edits a project's settings, and derives from its two process states what may
 * be done and shown. Reading is lenient: fromJson starts from defaults, pickKey chooses the
 * spelling for each field, and a value that cannot be read leaves the default. toJson writes the
 * PascalCase keys only and adjusts a few values on the way out. Changes to settings or runtime go
 * through copyWith, which edits a copy of the data and leaves the original as it was.
 */
#include "models/project_profile.h"

#include <algorithm>

namespace vendrel {

namespace {

// The key a field is read from: the PascalCase one, or the camelCase one
// when the first is missing or null. A wrong-typed PascalCase value is still
// the one read, so the field falls back to its default rather than to the
// other key.
const char *pickKey(const Json &object, const char *pascalKey, const char *camelKey) {
    const Json *value = jsonMember(object, pascalKey);
    return value == nullptr || value->is_null() ? camelKey : pascalKey;
}

// The key is chosen anew for each field, so one object may mix both spellings, for example "Id"
// beside "projectPath".
void readText(const Json &object, const char *pascalKey, const char *camelKey, QString &field) {
    if (const std::optional<QString> value = jsonString(object, pickKey(object, pascalKey, camelKey))) {
        field = *value;
    }
}

void readBool(const Json &object, const char *pascalKey, const char *camelKey, bool &field) {
    if (const std::optional<bool> value = jsonBool(object, pickKey(object, pascalKey, camelKey))) {
        field = *value;
    }
}

void readInteger(const Json &object, const char *pascalKey, const char *camelKey, qint64 &field) {
    if (const std::optional<qint64> value = jsonInteger(object, pickKey(object, pascalKey, camelKey))) {
        field = *value;
    }
}

} // namespace

ProjectProfile ProjectProfile::fromJson(const Json &object) {
    ProjectProfileData f;
    // Anything but an object gives a profile of defaults instead of an error, so the caller cannot
    // tell it from an empty object.
    if (!object.is_object()) {
        return ProjectProfile(std::move(f));
    }
    readText(object, "Id", "id", f.id);
    readText(object, "Name", "name", f.name);
    readText(object, "ProjectPath", "projectPath", f.projectPath);
    readBool(object, "LaunchSerenaSeparately", "launchSerenaSeparately", f.launchSerenaSeparately);
    readText(object, "SerenaExecutable", "serenaExecutable", f.serenaExecutable);
    readText(object, "SerenaArguments", "serenaArguments", f.serenaArguments);
    readText(object, "SerenaMcpUrl", "serenaMcpUrl", f.serenaMcpUrl);
    readText(object, "TunnelExecutable", "tunnelExecutable", f.tunnelExecutable);
    readText(object, "TunnelProfile", "tunnelProfile", f.tunnelProfile);
    readText(object, "TunnelArguments", "tunnelArguments", f.tunnelArguments);
    readText(object, "WorkingDirectory", "workingDirectory", f.workingDirectory);
    readBool(object, "AutoStart", "autoStart", f.autoStart);
    readBool(object, "AutoRestart", "autoRestart", f.autoRestart);
    readInteger(object, "StartupDelaySeconds", "startupDelaySeconds", f.startupDelaySeconds);
    readText(object, "AiPlatform", "aiPlatform", f.aiPlatform);
    readText(object, "AiClient", "aiClient", f.aiClient);
    readText(object, "RuntimeCredentialId", "runtimeCredentialId", f.runtimeCredentialId);
    return ProjectProfile(std::move(f));
}

Json ProjectProfile::toJson() const {
    Json json = Json::object();
    json["Id"] = toStd(_d.id);
    json["Name"] = toStd(_d.name);
    json["ProjectPath"] = toStd(_d.projectPath);
    json["LaunchSerenaSeparately"] = _d.launchSerenaSeparately;
    json["SerenaExecutable"] = toStd(_d.serenaExecutable);
    json["SerenaArguments"] = toStd(_d.serenaArguments);
    json["SerenaMcpUrl"] = toStd(_d.serenaMcpUrl);
    json["TunnelExecutable"] = toStd(_d.tunnelExecutable);
    json["TunnelProfile"] = toStd(_d.tunnelProfile);
    json["TunnelArguments"] = toStd(_d.tunnelArguments);
    json["WorkingDirectory"] = toStd(_d.workingDirectory);
    json["AutoStart"] = _d.autoStart;
    json["AutoRestart"] = _d.autoRestart;
    // A negative delay is kept when read and raised only here: -5 in memory is written as 0, while
    // 30 stays 30.
    json["StartupDelaySeconds"] = std::max<qint64>(0, _d.startupDelaySeconds);
    // An empty platform or client is written as the name given here, so emptiness does not survive
    // saving and loading.
    json["AiPlatform"] = toStd(_d.aiPlatform.isEmpty() ? QStringLiteral("OpenAI") : _d.aiPlatform);
    json["AiClient"] = toStd(_d.aiClient.isEmpty() ? QStringLiteral("ChatGPT") : _d.aiClient);
    json["RuntimeCredentialId"] = toStd(_d.runtimeCredentialId);
    return json;
}

// An unset change keeps the present value, while a set one replaces it even when it is an empty
// text, which is how a text is cleared. Fields not named below, the id among them, carry over from
// the copy.
ProjectProfile ProjectProfile::copyWith(const ProjectProfileChanges &changes) const {
    ProjectProfileData f = _d;
    f.projectPath = changes.projectPath.value_or(f.projectPath);
    f.launchSerenaSeparately = changes.launchSerenaSeparately.value_or(f.launchSerenaSeparately);
    f.serenaExecutable = changes.serenaExecutable.value_or(f.serenaExecutable);
    f.serenaArguments = changes.serenaArguments.value_or(f.serenaArguments);
    f.serenaMcpUrl = changes.serenaMcpUrl.value_or(f.serenaMcpUrl);
    f.tunnelProfile = changes.tunnelProfile.value_or(f.tunnelProfile);
    f.workingDirectory = changes.workingDirectory.value_or(f.workingDirectory);
    f.runtimeCredentialId = changes.runtimeCredentialId.value_or(f.runtimeCredentialId);
    return ProjectProfile(std::move(f));
}

void to_json(Json &json, const ProjectProfile &profile) { json = profile.toJson(); }

const ProjectRuntime &ProjectRuntime::defaultRuntime() {
    // Built on the first call, once even when threads race, and kept until the program ends, so
    // callers may hold on to the reference.
    static const ProjectRuntime runtime;
    return runtime;
}

ProjectRuntime ProjectRuntime::copyWith(const ProjectRuntimeChanges &changes) const {
    ProjectRuntimeData f = _d;
    f.serenaState = changes.serenaState.value_or(f.serenaState);
    f.tunnelState = changes.tunnelState.value_or(f.tunnelState);
    // The pid may itself be none, and an unset change already means "keep", so removing a pid
    // needs the separate clear flag below.
    if (changes.serenaPid) {
        f.serenaPid = changes.serenaPid;
    }
    if (changes.tunnelPid) {
        f.tunnelPid = changes.tunnelPid;
    }
    f.restartCount = changes.restartCount.value_or(f.restartCount);
    f.lastMessage = changes.lastMessage.value_or(f.lastMessage);
    if (changes.startedAt) {
        f.startedAt = changes.startedAt;
    }
    // The clear flags come after the new values and therefore win: a change with tunnelPid 42 and
    // clearTunnelPid set ends without a pid.
    if (changes.clearSerenaPid) {
        f.serenaPid.reset();
    }
    if (changes.clearTunnelPid) {
        f.tunnelPid.reset();
    }
    if (changes.clearStartedAt) {
        f.startedAt.reset();
    }
    f.stopping = changes.stopping.value_or(f.stopping);
    return ProjectRuntime(std::move(f));
}

namespace {
// The states of isInTransition are all among these, so a state that is active but not in
// transition can only be running.
bool isActive(ManagedProcessState state) {
    return state == ManagedProcessState::starting || state == ManagedProcessState::running ||
           state == ManagedProcessState::restarting;
}
bool isInTransition(ManagedProcessState state) {
    return state == ManagedProcessState::starting || state == ManagedProcessState::restarting;
}
} // namespace

bool ProjectRuntime::hasActiveProcess() const { return isActive(_d.serenaState) || isActive(_d.tunnelState); }

// In effect at least one process is running and neither is starting or restarting. Serena running
// beside a stopped tunnel may restart; beside a starting tunnel it may not.
bool ProjectRuntime::canRestartProcess() const {
    return hasActiveProcess() && !_d.stopping && !isInTransition(_d.serenaState) && !isInTransition(_d.tunnelState);
}

QString ProjectRuntime::statusText() const {
    using S = ManagedProcessState;
    // Asked first because the process states may still say running while the project stops, and
    // would otherwise decide the text.
    if (_d.stopping) {
        return QStringLiteral("Stopping");
    }
    if (_d.serenaState == S::running && _d.tunnelState == S::running) {
        return QStringLiteral("Running");
    }
    // One restarting process is enough, whatever the other does: running beside restarting shows
    // "Restarting", since "Running" above needs both.
    if (_d.serenaState == S::restarting || _d.tunnelState == S::restarting) {
        return QStringLiteral("Restarting");
    }
    if (_d.serenaState == S::stopped && _d.tunnelState == S::stopped) {
        return QStringLiteral("Stopped");
    }
    // Takes every remaining pair, such as one process running and the other stopped, or one
    // starting while none restarts.
    return QStringLiteral("Attention");
}

} // namespace vendrel
