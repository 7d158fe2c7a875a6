#pragma once

#include <QString>
#include <QStringList>

namespace vendrel {

// Quotes one argument so that the Microsoft C runtime's command-line parsing
// gives it back unchanged: an empty text becomes "", a text without blanks,
// control characters or double quotes stays as it is, anything else is put
// in double quotes with backslashes doubled where they precede a quote.
QString quoteCommandLineArgument(const QString &argument);

// The arguments quoted and joined with one blank: the single-text form of a
// command line in which an argument holding blanks is still one argument.
QString joinCommandLine(const QStringList &arguments);

} // namespace vendrel
