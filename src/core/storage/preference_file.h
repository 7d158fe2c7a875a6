#pragma once

#include "core/storage/app_paths.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace vendrel {

// What a preference file holds under one key.
struct PreferenceText {
    // The file exists, reads, decodes to a JSON object and the key holds a
    // text or nothing. False for every other case, null included.
    bool readable = false;
    // The key's text; none when the key is missing (or the file unreadable).
    std::optional<QString> value;
};

// Reads one text member of a small JSON object file. Never raises and never
// writes.
PreferenceText readPreferenceText(const QString &path, const char *key);

// Replaces the file in the application data directory with the object
// {"key":"value"}, written without white space through a flushed temporary
// file renamed over the old one. Raises what creating the directory or the
// write raises; the old file is then untouched.
QCoro::Task<void> writePreferenceText(AppPaths paths, QString fileName, QString key, QString value);

} // namespace vendrel
