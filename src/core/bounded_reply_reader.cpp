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
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (keeping && length.isValid() && length.toLongLong() > options.maximumBodyBytes) {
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

BoundedReplyReader::BoundedReplyReader(QNetworkReply *reply, Options options)
    : _state(std::make_shared<BoundedReplyState>()) {
    _state->reply = reply;
    _state->host = reply->url().host();
    _state->options = std::move(options);
    reply->setReadBufferSize(kReadBufferBytes);
    const std::shared_ptr<BoundedReplyState> state = _state;
    _state->connections = {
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
