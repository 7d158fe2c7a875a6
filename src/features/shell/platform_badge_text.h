#pragma once

#include <QString>

class QObject;

namespace vendrel {

// The version part of an operating-system version text: its first dotted
// number of two to four parts ("10.0.26100" in "10.0.26100 Build 1"), else
// the whole text, trimmed.
QString osVersionLabel(const QString &versionText);

// The operating system the program runs on, as the rail's badge names it:
// "Windows <version>", or on Linux "Linux" and the distribution's name.
QString currentOsName();

// "Cross-platform · <operating system>" in the context's language.
QString platformBadgeText(const QObject *context);

} // namespace vendrel
