#pragma once

#include <QString>

namespace vendrel {

// The first of two outputs that is not blank, trimmed; else the fallback.
QString usefulText(const QString &first, const QString &second, const QString &fallback);

// The first piece of a text split at every run of CR and LF, trimmed.
QString firstLineOf(const QString &text);

} // namespace vendrel
