/*
 * Writes a token count in short form, choosing the unit by size and then correcting the choice for
 * rounding.
 */
#include "utils/token_usage_formatter.h"

#include <array>

namespace vendrel {

namespace {

struct Unit {
    double size;
    QChar letter;
};

} // namespace

QString formatEstimatedTokens(std::int64_t tokens) {
    const QString approx = QStringLiteral("\u2248");
    // Negative counts also end here, written without a unit.
    if (tokens < 1000) {
        return approx + QString::number(tokens);
    }
    // Largest first; the one above a unit is the next entry back.
    static const std::array<Unit, 4> units{{{1e12, QLatin1Char('T')},
                                            {1e9, QLatin1Char('B')},
                                            {1e6, QLatin1Char('M')},
                                            {1e3, QLatin1Char('K')}}};
    const double count = static_cast<double>(tokens);
    std::size_t index = 0;
    // Stops at K at the latest, which fits since the count is at least 1000.
    while (index + 1 < units.size() && units[index].size > count) {
        ++index;
    }
    double quotient = count / units[index].size;
    // From 999.9995 on, three decimals round up to 1000.000, so the next larger unit is taken:
    // 999,999,500 is 999.9995 in M and becomes 1.000B. T has none above it and keeps growing.
    if (index > 0 && quotient >= 999.9995) {
        --index;
        quotient = count / units[index].size;
    }
    return approx + QString::number(quotient, 'f', 3) + units[index].letter;
}

} // namespace vendrel
