/*
 * Builds, copies, stores and labels the displayable record of an API key. Reading and writing
 * cover four text fields only, and the two flags stay out of the JSON. A copy passes through the
 * full constructor, so a new field has to be added there, in copyWith and, if stored, in both JSON
 * methods.
 */
#include "models/runtime_credential.h"

namespace vendrel {

RuntimeCredential::RuntimeCredential(QString id, QString platform, QString name, QString preview, bool isEnvironment,
                                     bool hasSecret)
    : _id(std::move(id)), _platform(std::move(platform)), _name(std::move(name)), _preview(std::move(preview)),
      _isEnvironment(isEnvironment), _hasSecret(hasSecret) {}

// An optional that holds an empty string or false still replaces the old value; only an unset one
// keeps it.
RuntimeCredential RuntimeCredential::copyWith(const RuntimeCredentialChanges &changes) const {
    return RuntimeCredential(changes.id.value_or(_id), changes.platform.value_or(_platform),
                             changes.name.value_or(_name), changes.preview.value_or(_preview),
                             changes.isEnvironment.value_or(_isEnvironment), changes.hasSecret.value_or(_hasSecret));
}

RuntimeCredential RuntimeCredential::fromJson(const Json &object) {
    const auto text = [&](const char *key) { return jsonMemberText(object, key); };
    // The flags are fixed here because toJson does not write them: a copy marked as environment
    // comes back from its JSON unmarked.
    return RuntimeCredential(text("id"), text("platform"), text("name"), text("preview"), false, true);
}

Json RuntimeCredential::toJson() const {
    Json object = Json::object();
    object["id"] = toStd(_id);
    object["platform"] = toStd(_platform);
    object["name"] = toStd(_name);
    object["preview"] = toStd(_preview);
    return object;
}

QString RuntimeCredential::displayName() const {
    if (_isEnvironment) {
        return _name + " (" + _platform + QStringLiteral(" · environment)");
    }
    return _name + " (" + _platform + ")";
}

void to_json(Json &json, const RuntimeCredential &credential) { json = credential.toJson(); }

} // namespace vendrel
