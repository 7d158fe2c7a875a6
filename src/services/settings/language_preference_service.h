#pragma once

#include "core/storage/app_paths.h"
#include "models/app_preferences.h"

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel {

// The interface language, kept in language.json as {"language":"th"}.
class LanguagePreferenceService {
public:
    // localeName gives the operating system's locale name for the default
    // language; the running system's by default.
    explicit LanguagePreferenceService(AppPaths paths,
                                       std::function<QString()> localeName = &AppLanguageInfo::systemLocaleName);

    static QString fileName() { return QStringLiteral("language.json"); }

    // The stored language. A missing or unusable file gives the system's
    // language; a readable file without a language gives English.
    AppLanguage loadSync() const;
    // The language of the system's locale.
    AppLanguage systemDefault() const;
    // Stores the language's code; raises when it cannot be written.
    QCoro::Task<void> save(AppLanguage language) const;

private:
    AppPaths _paths;
    std::function<QString()> _localeName;
};

} // namespace vendrel
