#pragma once

#include <QString>

#include <optional>

namespace vendrel {

// True when an error text shows that the machine has run out of socket
// resources: the Windows markers (WSAENOBUFS, 10055, a full queue) and their
// Linux counterparts (ENOBUFS, EMFILE, no free local address).
bool isSystemSocketPressure(const QString &reason);

// The global pause of automatic recoveries while sockets are exhausted, and
// the shared throttle of its log line. Times are monotonic milliseconds.
class SocketPressureGate {
public:
    static constexpr qint64 pauseMs = 45'000;
    static constexpr qint64 logThrottleMs = 15'000;

    // Starts or extends the pause to now + 45 s (it never moves earlier).
    // True when the caller should write the note: the first arming, or the
    // first one at least 15 s after the last note, whichever project it is.
    bool arm(qint64 nowMs);
    bool active(qint64 nowMs) const { return _until && nowMs < *_until; }
    std::optional<qint64> until() const { return _until; }

    static QString note(const QString &reason);

private:
    std::optional<qint64> _until;
    std::optional<qint64> _lastLogAt;
};

} // namespace vendrel
