/*
 * Turns loosely typed JSON numbers, date keys and time stamps into the bounded, fixed forms the
 * usage history works with. The functions hold no state. A number that does not fit gives none, so
 * its reader can go on, while a value of another kind raises and ends the reading.
 */
#include "services/usage/token_usage_numbers.h"

#include <cmath>
#include <limits>

namespace vendrel {

TokenUsageFormatError::TokenUsageFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}

std::optional<qint64> readTokenCount(const Json &value) {
    if (value.is_null()) {
        return 0;
    }
    // Unsigned values also count as integers for the JSON library, hence the second test: without
    // it 2^63 would be read as signed and miss the range check below. Negative counts pass; the
    // caller must reject them.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        return value.get<std::int64_t>();
    }
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return static_cast<qint64>(raw);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is exactly representable; every double below it and at or
        // above -2^63 truncates into range.
        constexpr double limit = 9223372036854775808.0;
        if (!std::isfinite(number) || number >= limit || number < -limit) {
            return std::nullopt;
        }
        return static_cast<qint64>(std::trunc(number));
    }
    throw TokenUsageFormatError(QStringLiteral("The token usage data holds %1 where a number belongs.")
                                    .arg(QString::fromLatin1(value.type_name())));
}

qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    // A sum overflows only when both signs agree, so the sign of b alone tells which limit was
    // passed: max + 1 stays max.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

bool isDateKeyShape(const QString &text) {
    // The size is tested first because at() needs a valid index. The fixed width lets date keys be
    // compared as strings in date order.
    if (text.size() != 10 || text.at(4) != u'-' || text.at(7) != u'-') {
        return false;
    }
    for (int i = 0; i < 10; ++i) {
        if (i == 4 || i == 7) {
            continue;
        }
        const QChar c = text.at(i);
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

QString tokenUsageProfileKey(const QString &name) { return name.trimmed().toLower(); }

QString tokenUsageStampText(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

std::optional<QDateTime> parseTokenUsageStamp(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        parsed = QDateTime::fromString(trimmed, Qt::ISODate);
    }
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return parsed.toLocalTime();
}

} // namespace vendrel
