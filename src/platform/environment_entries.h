#pragma once

#include <QString>

namespace vendrel {

// Whether a variable can be written into a child's environment at all: a key
// that is not empty and holds neither "=" nor NUL, and a value without NUL.
// Entries that fail are dropped without a report.
bool isExpressibleEnvironmentEntry(const QString &key, const QString &value);

} // namespace vendrel
