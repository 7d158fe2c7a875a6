#pragma once

// The rolling console delta written down exactly as its rule reads: every
// overlap size from the largest down, each comparing freshly sliced line
// lists. The yardstick for the linear implementation, shared by its tests and
// its benchmark.

#include <QString>
#include <QStringList>

#include <algorithm>

namespace vendrel::test {

inline QString referenceRollingDelta(const QString &previous, const QString &current) {
    if (current.isEmpty() || current == previous) {
        return QString();
    }
    if (previous.isEmpty()) {
        return current;
    }
    if (current.startsWith(previous)) {
        return current.mid(previous.size());
    }
    auto lines = [](QString text) {
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text.split(QLatin1Char('\n'));
    };
    const QStringList before = lines(previous);
    const QStringList after = lines(current);
    for (qsizetype overlap = std::min(before.size(), after.size()); overlap >= 1; --overlap) {
        if (before.mid(before.size() - overlap) == after.mid(0, overlap)) {
            const QStringList rest = after.mid(overlap);
            if (rest.isEmpty()) {
                return QString();
            }
            return QLatin1Char('\n') + rest.join(QLatin1Char('\n'));
        }
    }
    return current;
}

} // namespace vendrel::test
