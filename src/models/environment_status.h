#pragma once

#include "core/json.h"

#include <QString>

namespace vendrel {

// Every field of a tool status, with the values a missing JSON key reads as.
struct ToolStatusData {
    QString name{};
    bool installed = false;
    QString path{};
    QString version = QStringLiteral("Not detected");
    QString latestVersion{};
    bool updateAvailable = false;
    QString updateMessage{};
    QString message = QStringLiteral("Not scanned");

    bool operator==(const ToolStatusData &) const = default;
};

// The state of one required tool after a scan.
class ToolStatus {
public:
    ToolStatus() = default;
    explicit ToolStatus(ToolStatusData data) : _d(std::move(data)) {}

    const QString &name() const { return _d.name; }
    bool installed() const { return _d.installed; }
    const QString &path() const { return _d.path; }
    const QString &version() const { return _d.version; }
    const QString &latestVersion() const { return _d.latestVersion; }
    bool updateAvailable() const { return _d.updateAvailable; }
    const QString &updateMessage() const { return _d.updateMessage; }
    const QString &message() const { return _d.message; }
    const ToolStatusData &data() const { return _d; }

    // The eight camelCase keys in field order.
    Json toJson() const;
    // A missing or null key gives the field's default; a value of another
    // type raises ArgumentError naming the key.
    static ToolStatus fromJson(const Json &object);

private:
    ToolStatusData _d;
};

// Every field of an environment status, with the values a missing JSON key
// reads as.
struct EnvironmentStatusData {
    ToolStatus uv{};
    ToolStatus serena{};
    ToolStatus tunnelClient{};
    bool codexPluginInstalled = false;
    int runtimeCredentialCount = 0;
    QString message{};
};

// The result of one scan of the required tools; the content of
// environment-status.json.
class EnvironmentStatus {
public:
    EnvironmentStatus() = default;
    explicit EnvironmentStatus(EnvironmentStatusData data) : _d(std::move(data)) {}

    const ToolStatus &uv() const { return _d.uv; }
    const ToolStatus &serena() const { return _d.serena; }
    const ToolStatus &tunnelClient() const { return _d.tunnelClient; }
    bool codexPluginInstalled() const { return _d.codexPluginInstalled; }
    int runtimeCredentialCount() const { return _d.runtimeCredentialCount; }
    const QString &message() const { return _d.message; }
    const EnvironmentStatusData &data() const { return _d; }

    // The six keys in field order, the tools nested.
    Json toJson() const;
    // Strict like ToolStatus::fromJson, except that a tool entry that is not
    // an object reads as a tool of defaults. Raises ArgumentError when the
    // value is not an object or a member has the wrong type.
    static EnvironmentStatus fromJson(const Json &object);

private:
    EnvironmentStatusData _d;
};

void to_json(Json &json, const ToolStatus &status);
void to_json(Json &json, const EnvironmentStatus &status);

} // namespace vendrel
