#pragma once

#include "core/async_event.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QFile;
class QNetworkReply;
class QNetworkRequest;

namespace vendrel {

struct BoundedReplyState;

// Reads the body of one QNetworkReply as it arrives, within bounds, for
// every answer that comes from outside (documents, downloads, the platform
// API). The reply's read buffer is bounded, so the network thread takes no
// more from the connection than the event loop has read; a body that passes
// its limit, announced by its length or as it arrives in any framing
// (chunked, or ended only by the connection), stops the transfer at once,
// inside the signal that brought it, so memory stays near its resting size
// whatever the peer sends.
//
// Made right after the request is sent, before the event loop runs again;
// the request was prepared with prepare(). The reply stays the caller's.
class BoundedReplyReader {
public:
    // Asks for the body as it is stored, never compressed: Qt then decodes
    // nothing, so no answer can expand past its bound while it is decoded.
    // An answer compressed all the same is refused at its head.
    static void prepare(QNetworkRequest &request);

    // What the reply's read buffer holds at most.
    static constexpr qint64 kReadBufferBytes = 256 * 1024;
    // A body that is not kept (see Options::keepsBody) is read and dropped
    // up to this much; then the transfer stops, without an error: the
    // status is the answer.
    static constexpr qint64 kMaximumDroppedBytes = 64 * 1024;

    struct Options {
        // The largest body kept; a larger one fails with "The answer of
        // <host> is larger than <size>, so it was not accepted."
        qint64 maximumBodyBytes = 0;
        // When set, a kept body goes to this open file instead of memory.
        std::shared_ptr<QFile> sink;
        // Whether the body of an answer with this status is kept; empty:
        // every body is.
        std::function<bool(int status)> keepsBody;
    };

    BoundedReplyReader(QNetworkReply *reply, Options options);
    ~BoundedReplyReader();
    BoundedReplyReader(const BoundedReplyReader &) = delete;
    BoundedReplyReader &operator=(const BoundedReplyReader &) = delete;

    // Waits until the reply has finished (also when it was aborted). The
    // waiter resumes from the event loop, never inside the reply's signals.
    AsyncEvent::Awaiter finished() const;

    // Why the reader stopped the transfer: the body was too large or came
    // compressed, or the sink could not be written. Empty otherwise.
    const QString &failure() const;
    // The kept body (empty when it went to the sink).
    QByteArray takeBody();

private:
    std::shared_ptr<BoundedReplyState> _state;
};

} // namespace vendrel
