/*
 * Turns separate arguments into one command-line text: each is quoted by itself, then all are
 * joined with blanks. Backslashes are held back until the next character shows whether they must
 * be doubled.
 */
#include "platform/command_line.h"

namespace vendrel {

QString quoteCommandLineArgument(const QString &argument) {
    if (argument.isEmpty()) {
        return QStringLiteral("\"\"");
    }
    bool needsQuotes = false;
    for (const QChar c : argument) {
        if (c.unicode() <= 0x20 || c == u'"') {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes) {
        return argument;
    }
    QString quoted;
    quoted.reserve(argument.size() + 2);
    quoted += u'"';
    qsizetype pendingBackslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++pendingBackslashes;
        } else if (c == u'"') {
            // One backslash before a quote becomes three: two give the backslash back, the third
            // keeps the quote literal.
            quoted += QString(2 * pendingBackslashes + 1, u'\\');
            quoted += u'"';
            pendingBackslashes = 0;
        } else {
            quoted += QString(pendingBackslashes, u'\\');
            pendingBackslashes = 0;
            quoted += c;
        }
    }
    // Trailing backslashes are doubled, or the last would escape the closing quote.
    quoted += QString(2 * pendingBackslashes, u'\\');
    quoted += u'"';
    return quoted;
}

QString joinCommandLine(const QStringList &arguments) {
    QStringList quoted;
    quoted.reserve(arguments.size());
    for (const QString &argument : arguments) {
        quoted.append(quoteCommandLineArgument(argument));
    }
    return quoted.join(u' ');
}

} // namespace vendrel
