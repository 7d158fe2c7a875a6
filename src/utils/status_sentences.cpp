/*
 * Joins message parts into one line, adding a full stop only where two parts would otherwise run
 * together.
 */
#include "utils/status_sentences.h"

#include <QRegularExpression>

namespace vendrel {

namespace {

bool endsSentence(const QString &part) {
    qsizetype end = part.size();
    // A closing quote or bracket after the sentence's mark.
    while (end > 0 && QStringLiteral("\"')]\u201D\u2019").contains(part.at(end - 1))) {
        --end;
    }
    return end > 0 && QStringLiteral(".!?:\u2026").contains(part.at(end - 1));
}

} // namespace

QString joinSentences(const QStringList &parts) {
    QStringList kept;
    for (const QString &part : parts) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty()) {
            kept << trimmed;
        }
    }
    QString line;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            line += QLatin1Char(' ');
        }
        line += kept.at(i);
        // The last part keeps its end: "Saved" and "Restarting" give "Saved. Restarting".
        if (i + 1 < kept.size() && !endsSentence(kept.at(i))) {
            line += QLatin1Char('.');
        }
    }
    return line;
}

QString oneLineStatus(const QString &text) {
    // Text without a line break is returned untouched, not even trimmed.
    if (!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r'))) {
        return text;
    }
    static const QRegularExpression lineBreaks(QStringLiteral("\r\n|\n|\r"));
    return joinSentences(text.split(lineBreaks));
}

} // namespace vendrel
