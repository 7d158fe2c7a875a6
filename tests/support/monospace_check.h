#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QString>

#include <cmath>

// The printable ASCII characters whose advance in the font differs from that
// of "0", listed; empty when text in that font lines up in columns. This is
// what a reader sees, whatever the font claims of itself.
inline QString charactersOutOfColumn(const QFont &font) {
    const QFontMetricsF metrics(font);
    const qreal column = metrics.horizontalAdvance(QLatin1Char('0'));
    QString uneven;
    for (char16_t c = 0x21; c < 0x7f; ++c) {
        if (std::abs(metrics.horizontalAdvance(QChar(c)) - column) > 0.01) {
            uneven += QChar(c);
        }
    }
    return uneven;
}
