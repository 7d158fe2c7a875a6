// One exchange with the platform API, bounded in time and size.

#include "services/usage/token_usage_service.h"

#include "core/background_task.h"
#include "core/bounded_reply_reader.h"
#include "core/errors.h"
#include "core/http_get.h"
#include "utils/json_reading.h"
#include "utils/strict_utf8.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace vendrel {

namespace {

// Tells which limit ended the exchange. The reply's own error can't show this, because a reply
// ended with abort() reads as cancelled whatever the reason was.
enum class Failure { none, connectTimeout, timeout };

// State shared by the request coroutine and its watcher. Both hold it through a shared_ptr,
// because the watcher may still be asleep when the request has returned or thrown.
struct Exchange {
    bool done = false;
    bool connected = false; // the request went out or an answer came in
    qint64 startedMs = 0;
    qint64 lastActivityMs = 0;
    Failure failure = Failure::none;
    // Turns null once the reply is deleted, so a late time-out finds nothing to abort instead of a
    // dangling pointer.
    QPointer<QNetworkReply> reply;
};

// Leaves the deletion to the event loop: the coroutine can resume while the reply is still
// emitting a signal, and deleting it there would pull the object from under its own call.
struct DeleteLater {
    void operator()(QObject *object) const {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
};

// Six significant digits without trailing zeros: 15000 ms gives "15" and 1500 ms gives "1.5".
QString secondsText(std::chrono::milliseconds duration) {
    return QString::number(duration.count() / 1000.0, 'g', 6);
}

// The message of a refused answer: its "message", else its "error", else the
// whole text; a generic one when all are blank.
QString refusalMessage(const Json &object, const QString &text, int status) {
    // A blank value doesn't end the search: with "message" set to spaces and "error" set to
    // "quota", the result is "quota".
    for (const char *key : {"message", "error"}) {
        const Json *value = jsonMember(object, key);
        if (value != nullptr && !value->is_null()) {
            const QString message = jsonText(*value).trimmed();
            if (!message.isEmpty()) {
                return message;
            }
        }
    }
    const QString whole = text.trimmed();
    if (!whole.isEmpty()) {
        return whole;
    }
    return "Token usage API returned HTTP " + QString::number(status) + ".";
}

} // namespace

// Sends one request and returns the answer as a JSON object. Failures leave as exceptions:
// TimeoutError for a quiet or overlong exchange, HttpStatusError for a status outside 200 to 299,
// NetworkError for a refused address, a failed connection or an unreadable answer.
QCoro::Task<Json> TokenUsageService::_requestJson(QByteArray method, QString path, std::optional<Json> body) {
    const QUrl url(apiBaseUrl() + path, QUrl::StrictMode);
    if (!isAllowedTransferUrl(url)) {
        // The path is left out of the message because it carries the installation id.
        throw NetworkError("Refused to send token usage to " +
                           url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemovePath) +
                           ": only HTTPS addresses are allowed.");
    }
    // Clock and limits are copied so that the watcher, which can outlast this call, needs nothing
    // from the service object.
    const std::shared_ptr<Clock> clock = _clock;
    const TokenUsageRequestLimits limits = _limits;
    const QString host = url.host();

    QNetworkRequest request(url);
    // With manual redirects a 3xx comes back as an ordinary answer and ends below as an
    // HttpStatusError; the usage data is not sent on to another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Content-Type", "application/json; charset=utf-8");
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Connection", "keep-alive");
    BoundedReplyReader::prepare(request);

    auto exchange = std::make_shared<Exchange>();
    exchange->startedMs = clock->monotonicMs();
    exchange->lastActivityMs = exchange->startedMs;

    std::unique_ptr<QNetworkReply, DeleteLater> reply;
    if (body) {
        reply.reset(_client->sendCustomRequest(request, method, dumpJson(*body)));
    } else if (method == "GET") {
        reply.reset(_client->get(request));
    } else {
        reply.reset(_client->sendCustomRequest(request, method));
    }
    exchange->reply = reply.get();

    BoundedReplyReader::Options reading;
    reading.maximumBodyBytes = limits.maximumBodyBytes;
    BoundedReplyReader reader(reply.get(), reading);

    const auto touched = [exchange, clock]() {
        exchange->connected = true;
        exchange->lastActivityMs = clock->monotonicMs();
    };
    // A time-out ends the exchange at once; the reader hands the end on
    // from the event loop.
    const auto stop = [exchange](Failure failure) {
        // The first reason is kept.
        if (exchange->failure == Failure::none) {
            exchange->failure = failure;
        }
        if (exchange->reply) {
            exchange->reply->abort();
        }
    };
    QNetworkReply *raw = reply.get();
    QObject::connect(raw, &QNetworkReply::uploadProgress, raw, [touched](qint64 sent, qint64) {
        // Progress with zero bytes sent is no proof of a connection, so it must not switch the
        // watcher from the connect limit to the inactivity limit.
        if (sent > 0) {
            touched();
        }
    });
    QObject::connect(raw, &QNetworkReply::requestSent, raw, touched);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, touched);
    QObject::connect(raw, &QNetworkReply::readyRead, raw, touched);

    // The watcher: connecting, each quiet stretch and the whole exchange are
    // bounded on the service's clock.
    fireAndForgetCall(
        [exchange, clock, limits, stop]() -> QCoro::Task<void> {
            // No timer is restarted on activity; each wake works the deadlines out again. With an
            // inactivity limit of 30 s and data last seen at second 20, a wake at second 30 finds
            // the deadline at 50 and sleeps 20 s more.
            while (!exchange->done) {
                const qint64 now = clock->monotonicMs();
                const qint64 overallDeadline = exchange->startedMs + limits.overall.count();
                const qint64 stepDeadline = exchange->connected
                                                ? exchange->lastActivityMs + limits.inactivity.count()
                                                : exchange->startedMs + limits.connect.count();
                // Tested apart from activity, so an answer that trickles in steadily still ends at
                // the overall limit.
                if (now >= overallDeadline) {
                    stop(Failure::timeout);
                    co_return;
                }
                if (now >= stepDeadline) {
                    stop(exchange->connected ? Failure::timeout : Failure::connectTimeout);
                    co_return;
                }
                co_await clock->sleep(std::chrono::milliseconds(std::min(overallDeadline, stepDeadline) - now));
            }
        },
        QStringLiteral("token usage request time-out"));

    co_await reader.finished();
    // Lets the watcher leave its loop at its next wake instead of timing out a finished exchange.
    exchange->done = true;
    QObject::disconnect(raw, nullptr, nullptr, nullptr);
    const QByteArray answer = reader.takeBody();

    // The recorded time-out is looked at first, since the abort also leaves an error on the reply
    // that would otherwise be reported as an unreachable host.
    switch (exchange->failure) {
    case Failure::timeout:
        throw TimeoutError(timeoutMessage);
    case Failure::connectTimeout:
        throw NetworkError("Connecting to " + host + " timed out after " + secondsText(limits.connect) + " s.");
    case Failure::none:
        break;
    }
    if (!reader.failure().isEmpty()) {
        throw NetworkError(reader.failure());
    }
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The attribute is absent when no HTTP head arrived, and toInt() then gives 0.
    if (status == 0) {
        throw NetworkError("Could not reach " + host + ": " + raw->errorString());
    }
    const bool success = status >= 200 && status <= 299;
    // Qt sets an error for refused statuses such as 404 too, so only together with a 2xx does it
    // mean a broken transfer.
    if (success && raw->error() != QNetworkReply::NoError) {
        // The answer was cut off after its head.
        throw NetworkError("Could not reach " + host + ": " + raw->errorString());
    }

    const std::optional<QString> text = decodeStrictUtf8(answer);
    if (!text) {
        throw NetworkError("The answer of " + host + " is not valid UTF-8 text.");
    }
    Json object = Json::object();
    // A blank body, as with a 204, counts as an empty object, and so does valid JSON of another
    // kind, such as an array.
    if (!text->trimmed().isEmpty()) {
        Json decoded = co_await parseJsonOffLoop(answer);
        if (decoded.is_object()) {
            object = std::move(decoded);
        }
    }
    // Thrown only after decoding, because the message is taken from the answer's body.
    if (!success) {
        throw HttpStatusError(refusalMessage(object, *text, status), status, url);
    }
    co_return object;
}

} // namespace vendrel
