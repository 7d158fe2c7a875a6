/*
 * Reduces command output to a short text, either the first of two outputs that is not blank or the
 * first line of one.
 */
#include "services/processes/command_output_text.h"

#include <QRegularExpression>

namespace vendrel {

QString usefulText(const QString &first, const QString &second, const QString &fallback) {
    const QString a = first.trimmed();
    if (!a.isEmpty()) {
        return a;
    }
    const QString b = second.trimmed();
    if (!b.isEmpty()) {
        return b;
    }
    return fallback;
}

QString firstLineOf(const QString &text) {
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    // split gives at least one piece even for an empty text, so constFirst is valid. A text that
    // begins with a line break gives an empty result.
    return text.split(breaks).constFirst().trimmed();
}

} // namespace vendrel
