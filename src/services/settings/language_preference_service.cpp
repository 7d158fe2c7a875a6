/*
 * Loads and saves the interface language as a code in a small preference file, falling back to the
 * system's locale when the file cannot be read.
 */
#include "services/settings/language_preference_service.h"

#include "core/storage/preference_file.h"

namespace vendrel {

namespace {
// Loading and saving share this key; changing it would leave languages already stored unread.
const char *const languageKey = "language";
}

LanguagePreferenceService::LanguagePreferenceService(AppPaths paths, std::function<QString()> localeName)
    : _paths(std::move(paths)), _localeName(std::move(localeName)) {}

AppLanguage LanguagePreferenceService::systemDefault() const {
    // Calling an empty std::function throws, so one passed as localeName means the system's
    // locale.
    return AppLanguageInfo::fromLocaleName(_localeName ? _localeName() : AppLanguageInfo::systemLocaleName());
}

AppLanguage LanguagePreferenceService::loadSync() const {
    const PreferenceText stored = readPreferenceText(_paths.filePath(fileName()), languageKey);
    if (!stored.readable) {
        return systemDefault();
    }
    return AppLanguageInfo::fromCode(stored.value);
}

QCoro::Task<void> LanguagePreferenceService::save(AppLanguage language) const {
    return writePreferenceText(_paths, fileName(), QString::fromLatin1(languageKey), AppLanguageInfo::code(language));
}

} // namespace vendrel
