#pragma once

#include "core/json.h"

#include <QString>

namespace vendrel {

// The state of one required tool after a scan.
class ToolStatus {
public:
    struct Fields {
        QString name{};
        bool installed = false;
        QString path{};
        QString version = QStringLiteral("Not detected");
        QString latestVersion{};
        bool updateAvailable = false;
        QString updateMessage{};
        QString message = QStringLiteral("Not scanned");

        bool operator==(const Fields &) const = default;
    };

    ToolStatus() = default;
    explicit ToolStatus(Fields fields) : _f(std::move(fields)) {}

    const QString &name() const { return _f.name; }
    bool installed() const { return _f.installed; }
    const QString &path() const { return _f.path; }
    const QString &version() const { return _f.version; }
    const QString &latestVersion() const { return _f.latestVersion; }
    bool updateAvailable() const { return _f.updateAvailable; }
    const QString &updateMessage() const { return _f.updateMessage; }
    const QString &message() const { return _f.message; }
    const Fields &fields() const { return _f; }

    // The eight camelCase keys in field order.
    Json toJson() const;
    // A missing or null key gives the field's default; a value of another
    // type raises ArgumentError naming the key.
    static ToolStatus fromJson(const Json &object);

private:
    Fields _f;
};

// The result of one scan of the required tools; the content of
// environment-status.json.
class EnvironmentStatus {
public:
    struct Fields {
        ToolStatus uv{};
        ToolStatus serena{};
        ToolStatus tunnelClient{};
        bool codexPluginInstalled = false;
        int runtimeCredentialCount = 0;
        QString message{};
    };

    EnvironmentStatus() = default;
    explicit EnvironmentStatus(Fields fields) : _f(std::move(fields)) {}

    const ToolStatus &uv() const { return _f.uv; }
    const ToolStatus &serena() const { return _f.serena; }
    const ToolStatus &tunnelClient() const { return _f.tunnelClient; }
    bool codexPluginInstalled() const { return _f.codexPluginInstalled; }
    int runtimeCredentialCount() const { return _f.runtimeCredentialCount; }
    const QString &message() const { return _f.message; }
    const Fields &fields() const { return _f; }

    // The six keys in field order, the tools nested.
    Json toJson() const;
    // Strict like ToolStatus::fromJson, except that a tool entry that is not
    // an object reads as a tool of defaults. Raises ArgumentError when the
    // value is not an object or a member has the wrong type.
    static EnvironmentStatus fromJson(const Json &object);

private:
    Fields _f;
};

void to_json(Json &json, const ToolStatus &status);
void to_json(Json &json, const EnvironmentStatus &status);

} // namespace vendrel
