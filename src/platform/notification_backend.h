#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>

namespace vendrel {

// The desktop's notification facility: shows a short notice and takes it
// away again. Failures are raised; the callers decide what to ignore.
class NotificationBackend {
public:
    virtual ~NotificationBackend() = default;

    // Prepares the facility for this application; raises when it is not
    // there.
    virtual QCoro::Task<void> initialize() = 0;
    // Shows a notice with a plain-text title and body and gives its id. The
    // facility may take it away by itself after expireAfter. With replacesId
    // (not 0) the notice of that id is replaced in place when it is still
    // there.
    virtual QCoro::Task<quint32> show(QString title, QString body, std::chrono::milliseconds expireAfter,
                                      quint32 replacesId) = 0;
    // Takes the notice away; nothing happens when it is gone already.
    virtual QCoro::Task<void> close(quint32 id) = 0;
};

} // namespace vendrel
