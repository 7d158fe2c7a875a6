/*
 * Loads and stores one string in a preference file through the shared preference helpers, using
 * the same key and the same trimming both ways, so a blank name reaches neither the caller nor the
 * file.
 */
#include "services/settings/activity_preference_service.h"

#include "core/storage/preference_file.h"

namespace vendrel {

namespace {
const char *const lastProfileKey = "lastProfileName";
}

std::optional<QString> ActivityPreferenceService::loadLastProfileNameSync() const {
    const PreferenceText stored = readPreferenceText(_paths.filePath(fileName()), lastProfileKey);
    if (!stored.value) {
        return std::nullopt;
    }
    const QString name = stored.value->trimmed();
    return name.isEmpty() ? std::nullopt : std::optional<QString>(name);
}

QCoro::Task<void> ActivityPreferenceService::saveLastProfileName(QString profileName) const {
    const QString name = profileName.trimmed();
    // Returning before the write leaves the earlier name in place.
    if (name.isEmpty()) {
        co_return;
    }
    co_await writePreferenceText(_paths, fileName(), QString::fromLatin1(lastProfileKey), name);
}

} // namespace vendrel
