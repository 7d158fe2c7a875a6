#pragma once

#include "core/storage/app_paths.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// The tunnel profile last shown on the Activity page, kept in
// activity-view.json as {"lastProfileName":"alpha"}.
class ActivityPreferenceService {
public:
    explicit ActivityPreferenceService(AppPaths paths = AppPaths::current()) : _paths(std::move(paths)) {}

    static QString fileName() { return QStringLiteral("activity-view.json"); }

    // The stored name, trimmed; none when there is none, it is blank or the
    // file is unusable.
    std::optional<QString> loadLastProfileNameSync() const;
    // Stores the trimmed name; a blank name changes nothing. Raises when the
    // file cannot be written.
    QCoro::Task<void> saveLastProfileName(QString profileName) const;

private:
    AppPaths _paths;
};

} // namespace vendrel
