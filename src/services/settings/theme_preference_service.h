#pragma once

#include "core/storage/app_paths.h"
#include "models/app_preferences.h"

#include <qcoro/qcorotask.h>

namespace vendrel {

// The colour theme, kept in appearance.json as {"themeMode":"dark"}.
class ThemePreferenceService {
public:
    explicit ThemePreferenceService(AppPaths paths) : _paths(std::move(paths)) {}

    static QString fileName() { return QStringLiteral("appearance.json"); }

    // The stored theme; system when there is none or the file is unusable.
    ThemePreference loadSync() const;
    // Replaces the file; raises when it cannot be written.
    QCoro::Task<void> save(ThemePreference theme) const;

private:
    AppPaths _paths;
};

} // namespace vendrel
