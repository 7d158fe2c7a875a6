#pragma once

#include "core/json.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <stdexcept>

namespace vendrel {

// A value that must be a number is something else (a text, a list, true).
class TokenUsageFormatError : public std::runtime_error {
public:
    explicit TokenUsageFormatError(const QString &message);
};

// A token count read from stored or fetched JSON: an integer as it is, a
// real number cut toward zero, null as 0. None when the number cannot be
// held in a signed 64-bit integer (too large, or not finite): the entry is
// then skipped as wrongly shaped. Raises TokenUsageFormatError for any
// value that is not a number.
std::optional<qint64> readTokenCount(const Json &value);

// a + b, held at the limits of a signed 64-bit integer instead of
// overflowing.
qint64 saturatingAdd(qint64 a, qint64 b);

// Four, two and two ASCII digits joined by "-" (the date key's shape; the
// date itself may still not exist).
bool isDateKeyShape(const QString &text);

// A tunnel profile name trimmed and lower-cased.
QString tokenUsageProfileKey(const QString &name);

// A time in UTC, ISO-8601 with milliseconds and a closing "Z".
QString tokenUsageStampText(const QDateTime &time);
// An ISO-8601 date-time in local time; none when it does not read as one.
std::optional<QDateTime> parseTokenUsageStamp(const QString &text);

} // namespace vendrel
