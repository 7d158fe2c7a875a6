/*
 * Converts the results of a tool scan to JSON and back. Reading starts from a data struct holding
 * the defaults; the read helpers overwrite a field only when its member is present and not null,
 * and throw through wrongType when the type does not fit. Nested tools pass through readTool to
 * ToolStatus::fromJson, so one wrong member inside a tool ends the whole read. The keys are
 * spelled out separately in toJson and fromJson and must change together.
 */
#include "models/environment_status.h"

#include "core/errors.h"

#include <limits>

namespace vendrel {

namespace {

// The member's value, or none when it is missing or null.
const Json *presentMember(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    return value == nullptr || value->is_null() ? nullptr : value;
}

// Never returns, so the readers can convert the value straight after their check without a second
// branch.
[[noreturn]] void wrongType(const char *key, const char *type) {
    throw ArgumentError(QStringLiteral("The member \"%1\" must be %2.").arg(QLatin1String(key), QLatin1String(type)));
}

// The field must hold its default beforehand, since an absent member leaves it untouched: without
// "version" a tool keeps "Not detected", while an empty text replaces it.
void readText(const Json &object, const char *key, QString &field) {
    if (const Json *value = presentMember(object, key)) {
        if (!value->is_string()) {
            wrongType(key, "a text");
        }
        field = fromStd(value->get<std::string>());
    }
}

void readBool(const Json &object, const char *key, bool &field) {
    if (const Json *value = presentMember(object, key)) {
        if (!value->is_boolean()) {
            wrongType(key, "a boolean");
        }
        field = value->get<bool>();
    }
}

void readInt(const Json &object, const char *key, int &field) {
    if (presentMember(object, key) != nullptr) {
        const std::optional<qint64> number = jsonInteger(object, key);
        // The range is checked on the 64-bit number before narrowing: with a 32-bit int,
        // 3000000000 raises the error instead of turning into another number.
        if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max()) {
            wrongType(key, "a whole number");
        }
        field = static_cast<int>(*number);
    }
}

ToolStatus readTool(const Json &object, const char *key) {
    const Json *value = jsonMember(object, key);
    // The object check must come first, because ToolStatus::fromJson throws on anything else.
    return value != nullptr && value->is_object() ? ToolStatus::fromJson(*value) : ToolStatus();
}

} // namespace

Json ToolStatus::toJson() const {
    Json json = Json::object();
    json["name"] = toStd(_d.name);
    json["installed"] = _d.installed;
    json["path"] = toStd(_d.path);
    json["version"] = toStd(_d.version);
    json["latestVersion"] = toStd(_d.latestVersion);
    json["updateAvailable"] = _d.updateAvailable;
    json["updateMessage"] = toStd(_d.updateMessage);
    json["message"] = toStd(_d.message);
    return json;
}

ToolStatus ToolStatus::fromJson(const Json &object) {
    if (!object.is_object()) {
        throw ArgumentError(QStringLiteral("A tool status must be a JSON object."));
    }
    ToolStatusData f;
    readText(object, "name", f.name);
    readBool(object, "installed", f.installed);
    readText(object, "path", f.path);
    readText(object, "version", f.version);
    readText(object, "latestVersion", f.latestVersion);
    readBool(object, "updateAvailable", f.updateAvailable);
    readText(object, "updateMessage", f.updateMessage);
    readText(object, "message", f.message);
    return ToolStatus(std::move(f));
}

Json EnvironmentStatus::toJson() const {
    Json json = Json::object();
    json["uv"] = _d.uv.toJson();
    json["serena"] = _d.serena.toJson();
    json["tunnelClient"] = _d.tunnelClient.toJson();
    json["codexPluginInstalled"] = _d.codexPluginInstalled;
    json["runtimeCredentialCount"] = _d.runtimeCredentialCount;
    json["message"] = toStd(_d.message);
    return json;
}

EnvironmentStatus EnvironmentStatus::fromJson(const Json &object) {
    if (!object.is_object()) {
        throw ArgumentError(QStringLiteral("An environment status must be a JSON object."));
    }
    EnvironmentStatusData f;
    f.uv = readTool(object, "uv");
    f.serena = readTool(object, "serena");
    f.tunnelClient = readTool(object, "tunnelClient");
    readBool(object, "codexPluginInstalled", f.codexPluginInstalled);
    readInt(object, "runtimeCredentialCount", f.runtimeCredentialCount);
    readText(object, "message", f.message);
    return EnvironmentStatus(std::move(f));
}

// These overloads must stay in the namespace of the status types, where the JSON library finds
// them by argument-dependent lookup.
void to_json(Json &json, const ToolStatus &status) { json = status.toJson(); }
void to_json(Json &json, const EnvironmentStatus &status) { json = status.toJson(); }

} // namespace vendrel
