/*
 * Loads and saves the colour theme as a text under one key in a small preference file.
 */
#include "services/settings/theme_preference_service.h"

#include "core/storage/preference_file.h"

namespace vendrel {

namespace {
const char *const themeKey = "themeMode";
}

ThemePreference ThemePreferenceService::loadSync() const {
    const PreferenceText stored = readPreferenceText(_paths.filePath(fileName()), themeKey);
    // The readable flag is not consulted: fromStorage picks the theme for an unusable file as
    // well.
    return ThemePreferenceLabel::fromStorage(stored.value);
}

QCoro::Task<void> ThemePreferenceService::save(ThemePreference theme) const {
    return writePreferenceText(_paths, fileName(), QString::fromLatin1(themeKey),
                               ThemePreferenceLabel::storageValue(theme));
}

} // namespace vendrel
