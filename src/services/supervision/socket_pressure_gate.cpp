/*
 * Recognises error texts that mean the system is short of sockets, and keeps one pause deadline
 * plus the time of the last log note. The deadline moves on independently of the note's throttle.
 */
#include "services/supervision/socket_pressure_gate.h"

#include <QLatin1String>

namespace vendrel {

bool isSystemSocketPressure(const QString &reason) {
    static const QLatin1String markers[] = {
        // Windows
        QLatin1String("errno = 10055"),
        QLatin1String("error 10055"),
        QLatin1String("wsaenobufs"),
        QLatin1String("system lacked sufficient buffer space"),
        QLatin1String("because a queue was full"),
        // Linux: the errno names and their strerror texts
        QLatin1String("enobufs"),
        QLatin1String("no buffer space available"),
        QLatin1String("emfile"),
        QLatin1String("too many open files"),
        QLatin1String("eaddrnotavail"),
        QLatin1String("cannot assign requested address"),
    };
    // The markers are lower case and the search is case-sensitive, so the text is lowered first:
    // "ENOBUFS" is found as "enobufs".
    const QString lower = reason.toLower();
    for (const QLatin1String &marker : markers) {
        if (lower.contains(marker)) {
            return true;
        }
    }
    return false;
}

// Armed at 0 ms it pauses until 45000 and gives true; at 10000 the end moves to 55000 but gives
// false; at 15000 it gives true again.
bool SocketPressureGate::arm(qint64 nowMs) {
    const qint64 end = nowMs + pauseMs;
    if (!_until || end > *_until) {
        _until = end;
    }
    if (!_lastLogAt || nowMs - *_lastLogAt >= logThrottleMs) {
        _lastLogAt = nowMs;
        return true;
    }
    return false;
}

QString SocketPressureGate::note(const QString &reason) {
    return QStringLiteral("Windows socket resources are temporarily exhausted; pausing all automatic recoveries for ") +
           QString::number(pauseMs / 1000) +
           QStringLiteral("s to prevent a project-wide restart storm: ") + reason;
}

} // namespace vendrel
