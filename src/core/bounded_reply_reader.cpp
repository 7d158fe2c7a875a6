#include "core/bounded_reply_reader.h"

#include "core/http_get.h"

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <utility>

namespace vendrel {

struct BoundedReplyState {
    QPointer<QNetworkReply> reply;
    QString host;
    BoundedReplyReader::Options options;
    AsyncEvent done;
    QString failure;
    bool stopped = false;
    int status = 0;
    bool keeping = true;
    QByteArray body;
    qint64 kept = 0;
    qint64 dropped = 0;
    QList<QMetaObject::Connection> connections;

    // Ends the transfer now. The reply reports its end inside this call;
    // nothing here is touched after it but this state, which each signal
    // handler holds for the length of its call.
    void stop() {
        stopped = true;
        if (reply) {
            reply->abort();
        }
    }

    QString tooLargeMessage() const {
        return "The answer of " + host + " is larger than " + byteSizeText(options.maximumBodyBytes) +
               ", so it was not accepted.";
    }

    void fail(const QString &reason) {
        failure = reason;
        body.clear();
        stop();
    }

    void head() {
        const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (code == 0 || code == status) {
            return;
        }
        status = code;
        keeping = !options.keepsBody || options.keepsBody(status);
        if (!keeping) {
            return;
        }
        // Only the body as it is stored was asked for (see prepare()), so
        // Qt hands a compressed one over undecoded: it is of no use, and
        // what it would expand to is unknown.
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") {
            fail("The answer of " + host + " came compressed (" +
                 QString::fromLatin1(encoding.left(40)).simplified() +
                 ") although an uncompressed one was asked for, so it was not accepted.");
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > options.maximumBodyBytes) {
            fail(tooLargeMessage());
        }
    }

    void read() {
        while (!stopped && reply && reply->bytesAvailable() > 0) {
            if (status == 0) {
                head();
                if (stopped) {
                    return;
                }
            }
            const QByteArray chunk = reply->read(BoundedReplyReader::kReadBufferBytes);
            if (chunk.isEmpty()) {
                return;
            }
            if (!keeping) {
                dropped += chunk.size();
                if (dropped > BoundedReplyReader::kMaximumDroppedBytes) {
                    stop();
                }
                continue;
            }
            kept += chunk.size();
            if (kept > options.maximumBodyBytes) {
                fail(tooLargeMessage());
                return;
            }
            if (!options.sink) {
                body += chunk;
            } else if (options.sink->write(chunk) != chunk.size()) {
                fail("Cannot write " + options.sink->fileName() + ": " + options.sink->errorString());
                return;
            }
        }
    }

    void end() {
        read();
        done.set();
    }
};

void BoundedReplyReader::prepare(QNetworkRequest &request) {
    // Set by hand, this also turns Qt's own decoding off.
    request.setRawHeader("Accept-Encoding", "identity");
}

BoundedReplyReader::BoundedReplyReader(QNetworkReply *reply, Options options)
    : _state(std::make_shared<BoundedReplyState>()) {
    _state->reply = reply;
    _state->host = reply->url().host();
    _state->options = std::move(options);
    // The bound reaches the network thread only once the transfer there has
    // begun; a request with a body begins a turn of the event loop later
    // (after this), and until the bound reaches it the network thread takes
    // in the whole stream. So it is set again once that turn has run, and
    // when the request has gone out.
    reply->setReadBufferSize(kReadBufferBytes);
    const QPointer<QNetworkReply> bounded(reply);
    const auto bind = [bounded]() {
        if (bounded) {
            bounded->setReadBufferSize(kReadBufferBytes);
        }
    };
    QMetaObject::invokeMethod(reply, bind, Qt::QueuedConnection);
    const std::shared_ptr<BoundedReplyState> state = _state;
    _state->connections = {
        QObject::connect(reply, &QNetworkReply::requestSent, reply, bind),
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state]() { state->head(); }),
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [state]() { state->read(); }),
        QObject::connect(reply, &QNetworkReply::finished, reply, [state]() { state->end(); }),
    };
    if (reply->isFinished()) {
        _state->end();
    }
}

BoundedReplyReader::~BoundedReplyReader() {
    for (const QMetaObject::Connection &connection : _state->connections) {
        QObject::disconnect(connection);
    }
}

AsyncEvent::Awaiter BoundedReplyReader::finished() const { return _state->done.wait(); }

const QString &BoundedReplyReader::failure() const { return _state->failure; }

QByteArray BoundedReplyReader::takeBody() { return std::exchange(_state->body, QByteArray()); }

} // namespace vendrel
