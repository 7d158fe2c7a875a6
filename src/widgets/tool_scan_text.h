#pragma once

#include <QString>

class QObject;

namespace vendrel {

// A tool scan's version or message as a card shows it. The scan stores the
// English "Not detected" and "Not scanned" for a version it could not read
// and a tool it has not looked at yet; those two read in the context's
// language. Every other text (a version, a path, an error) stays as it is.
QString toolScanText(const QObject *context, const QString &stored);

} // namespace vendrel
