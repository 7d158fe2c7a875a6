#pragma once

// A gzip stream of zeros that expands far beyond its own size (about a
// thousand times), made in a moment whatever it expands to: answers that a
// compressing or hostile server could send.

#include <QByteArray>

namespace vendrel::test {

// A whole gzip member whose content is `expandedBytes` zero bytes, rounded
// up to a whole MiB.
QByteArray gzipOfZeros(qint64 expandedBytes);

} // namespace vendrel::test
