#pragma once

#include "core/json.h"

#include <QString>

#include <optional>

namespace vendrel {

struct RuntimeCredentialChanges {
    std::optional<QString> id = std::nullopt;
    std::optional<QString> platform = std::nullopt;
    std::optional<QString> name = std::nullopt;
    std::optional<QString> preview = std::nullopt;
    std::optional<bool> isEnvironment = std::nullopt;
    std::optional<bool> hasSecret = std::nullopt;
};

// What may be shown of one runtime API key. The secret itself is never held
// here; it stays in the secure store.
class RuntimeCredential {
public:
    RuntimeCredential() = default;
    RuntimeCredential(QString id, QString platform, QString name, QString preview, bool isEnvironment,
                      bool hasSecret);

    const QString &id() const { return _id; }
    const QString &platform() const { return _platform; }
    const QString &name() const { return _name; }
    const QString &preview() const { return _preview; }
    bool isEnvironment() const { return _isEnvironment; }
    bool hasSecret() const { return _hasSecret; }

    RuntimeCredential copyWith(const RuntimeCredentialChanges &changes) const;

    // One object of runtime-credentials.json: the four keys read as text
    // (numbers and booleans written out, missing or null as ""); not from
    // the environment, with a secret.
    static RuntimeCredential fromJson(const Json &object);
    // {"id", "platform", "name", "preview"}, in this order.
    Json toJson() const;

    // "name (platform)", or "name (platform · environment)".
    QString displayName() const;

    bool operator==(const RuntimeCredential &other) const = default;

private:
    QString _id;
    QString _platform;
    QString _name;
    QString _preview;
    bool _isEnvironment = false;
    bool _hasSecret = false;
};

// Lets the JSON encoder write a credential directly.
void to_json(Json &json, const RuntimeCredential &credential);

} // namespace vendrel
