/*
 * Remembers hidden tunnel profiles as a map from normalised name to a hash of the profile's text,
 * stored as one JSON array. The map from loadSync is passed to hides, which compares it with a
 * profile without touching the disk. The map given to save replaces the whole list, so a caller
 * changing one entry must pass the others along too.
 */
#include "services/settings/dismissed_profile_store.h"

#include "core/json.h"
#include "core/storage/atomic_file.h"

#include <QCryptographicHash>

namespace vendrel {

namespace {

// " Alpha " and "alpha" share the key "alpha". Lookups use this form, so entries a caller inserts
// must be keyed the same way to be found.
QString keyOf(const QString &profileName) { return profileName.trimmed().toLower(); }

} // namespace

QString DismissedProfileStore::fingerprintOf(const TunnelProfile &profile) {
    return QString::fromLatin1(
        QCryptographicHash::hash(profile.rawYaml().toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool DismissedProfileStore::hides(const Entries &entries, const TunnelProfile &profile) {
    const auto found = entries.constFind(keyOf(profile.name()));
    return found != entries.cend() && *found == fingerprintOf(profile);
}

DismissedProfileStore::Entries DismissedProfileStore::loadSync() const {
    Entries entries;
    try {
        const std::optional<QByteArray> data = readFileIfExists(_paths.filePath(fileName()));
        if (!data) {
            return entries;
        }
        const std::optional<Json> document = tryParseJson(*data);
        if (!document || !document->is_array()) {
            return entries;
        }
        for (const Json &item : *document) {
            const Json *profile = item.is_object() ? jsonMember(item, "profile") : nullptr;
            const Json *fingerprint = item.is_object() ? jsonMember(item, "fingerprint") : nullptr;
            if (profile == nullptr || fingerprint == nullptr || !profile->is_string() || !fingerprint->is_string()) {
                // One malformed item is skipped; the rest of the list still counts.
                continue;
            }
            const QString key = keyOf(fromStd(profile->get<std::string>()));
            if (!key.isEmpty()) {
                // When two items normalise to the same key, the later one wins.
                entries.insert(key, fromStd(fingerprint->get<std::string>()));
            }
        }
    } catch (const std::exception &) {
        // Entries read before the failure are dropped too, so the result is never half a list.
        entries.clear();
    }
    return entries;
}

QCoro::Task<void> DismissedProfileStore::save(Entries entries) const {
    co_await _paths.ensureCreated();
    QStringList keys = entries.keys();
    // QHash has no fixed order; sorting gives the same entries the same file text.
    keys.sort();
    Json list = Json::array();
    for (const QString &key : std::as_const(keys)) {
        Json item = Json::object();
        item["profile"] = toStd(key);
        item["fingerprint"] = toStd(entries.value(key));
        list.push_back(std::move(item));
    }
    writeStateFileAtomically(_paths.filePath(fileName()), dumpJson(list),
                             QStringLiteral("The list of hidden profiles"));
}

} // namespace vendrel
