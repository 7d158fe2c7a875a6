#pragma once

// Reads back what a console shows of numbered lines: which of them are on
// screen, in order, and what the skip notes ("… 1,234 lines skipped") count.

#include <QList>
#include <QRegularExpression>
#include <QString>

namespace vendrel::test {

struct ShownLines {
    QList<qint64> numbers;  // the numbered lines on screen, in order
    qint64 noted = 0;       // the lines the skip notes count
    int notes = 0;
    bool ordered = true;    // numbers only rise
};

// numbered: a pattern whose first group is a line's number.
inline ShownLines readShownLines(const QString &plainText, const QRegularExpression &numbered) {
    static const QRegularExpression note(QStringLiteral("^\u2026 ([0-9,]+) lines skipped$"));
    ShownLines shown;
    for (const QString &line : plainText.split(QLatin1Char('\n'))) {
        if (const QRegularExpressionMatch m = note.match(line); m.hasMatch()) {
            shown.noted += m.captured(1).remove(QLatin1Char(',')).toLongLong();
            ++shown.notes;
        } else if (const QRegularExpressionMatch m = numbered.match(line); m.hasMatch()) {
            const qint64 n = m.captured(1).toLongLong();
            shown.ordered = shown.ordered && (shown.numbers.isEmpty() || n > shown.numbers.last());
            shown.numbers.append(n);
        }
    }
    return shown;
}

} // namespace vendrel::test
