/*
 * Judges a host by its text alone: no name is ever looked up.
 */
#include "core/loopback_host.h"

#include <QHostAddress>

namespace vendrel {

bool isLoopbackHost(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    QString bare = host;
    // QHostAddress does not parse URL brackets, so "[::1]" is cut to "::1" first.
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']'))) {
        bare = bare.mid(1, bare.size() - 2);
    }
    const QHostAddress address(bare);
    return !address.isNull() && address.isLoopback();
}

} // namespace vendrel
