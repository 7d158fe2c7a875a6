/*
 * Runs HTTP GET requests as coroutines on one network access manager and bounds each stage of a
 * request with its own watcher. The reply's signals, the watchers and the waiting coroutine meet
 * in one shared state record: signals move the step forward, and a finished reply or an expired
 * watcher sets the event that wakes the coroutine. The coroutine then sorts the outcome into an
 * answer, a time-out or a request error. Closing aborts the replies in flight, which wakes their
 * coroutines the same way.
 */
#include "services/tunnel_admin_http_client.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "utils/strict_utf8.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

namespace vendrel {

namespace {

// The order of the values matters: get() compares them as integers so that a request only moves
// forward.
enum class Step { open, head, body, finished };

QString stepName(Step step) {
    switch (step) {
    case Step::open:
        return QStringLiteral("opening the request");
    case Step::head:
        return QStringLiteral("waiting for the response");
    case Step::body:
        return QStringLiteral("reading the response body");
    case Step::finished:
        break;
    }
    return QString();
}

// Shared because watchers can outlive the request: each sleeps its full limit and looks at this
// record afterwards, even when the answer came long before.
struct RequestState {
    AsyncEvent done;
    QPointer<QNetworkReply> reply;
    Step step = Step::open;
    std::optional<Step> timedOut;
};

// Gives up on the request when it is still in the given step after the limit.
void watchStep(const std::shared_ptr<RequestState> &state, Step step, const std::shared_ptr<Clock> &clock,
               std::chrono::milliseconds limit) {
    fireAndForgetCall(
        [state, step, clock, limit]() -> QCoro::Task<void> {
            co_await clock->sleep(limit);
            // A watcher acts only while its own step is current. With a 2000 ms limit and a
            // request sent after 300 ms, the opening watcher wakes at 2000 and does nothing, while
            // the one for the response head wakes at 2300.
            if (state->step == step && !state->done.isSet()) {
                // Set before abort(), which emits finished and so can wake the coroutine; get()
                // needs this value to tell a time-out from a failure.
                state->timedOut = step;
                if (state->reply) {
                    state->reply->abort();
                }
                state->done.set();
            }
        },
        QStringLiteral("admin request time-out"));
}

// Statuses Qt reports as errors but that are read answers of the server.
bool isHttpAnswer(QNetworkReply::NetworkError error) {
    // These are Qt's error numbers, not HTTP statuses: a 404 arrives as ContentNotFoundError
    // (203), a 500 as InternalServerError (401).
    const int code = static_cast<int>(error);
    return error == QNetworkReply::NoError || (code >= 201 && code < 300) || (code >= 401 && code < 500);
}

} // namespace

QString normalizeTunnelAdminBaseUrl(const QString &healthAddress) {
    QString base = healthAddress.trimmed();
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    if (!base.startsWith(QLatin1String("http"), Qt::CaseInsensitive)) {
        base.prepend(QStringLiteral("http://"));
    }
    return base;
}

TunnelAdminRequestError::TunnelAdminRequestError(const QString &message) : std::runtime_error(message.toStdString()) {}

TunnelAdminHttpClient::TunnelAdminHttpClient(std::shared_ptr<Clock> clock, std::chrono::milliseconds stepTimeout)
    : _clock(clock ? std::move(clock) : Clock::system()),
      _stepTimeout(stepTimeout),
      _manager(std::make_unique<QNetworkAccessManager>()) {
    _manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

TunnelAdminHttpClient::~TunnelAdminHttpClient() {
    // Dropped before close(), so that a coroutine woken by the abort sees the client as gone and
    // leaves its members alone.
    _alive.reset();
    close();
}

QCoro::Task<TunnelAdminResponse> TunnelAdminHttpClient::get(QUrl url) {
    if (_closed) {
        throw TunnelAdminRequestError(QStringLiteral("The tunnel admin client is closed."));
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::ConnectionCacheExpiryTimeoutSecondsAttribute, kIdleConnectionSeconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    auto state = std::make_shared<RequestState>();
    QNetworkReply *reply = _manager->get(request);
    state->reply = reply;
    _inFlight.insert(reply);

    const std::shared_ptr<Clock> clock = _clock;
    const std::chrono::milliseconds limit = _stepTimeout;
    auto advance = [state, clock, limit](Step step) {
        // A repeated metaDataChanged must not start a second watcher for the same step.
        if (state->done.isSet() || static_cast<int>(step) <= static_cast<int>(state->step)) {
            return;
        }
        state->step = step;
        if (step != Step::finished) {
            watchStep(state, step, clock, limit);
        }
    };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [advance]() { advance(Step::head); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [advance]() { advance(Step::body); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [state]() {
        state->step = Step::finished;
        state->done.set();
    });
    watchStep(state, Step::open, clock, limit);

    // The client may be destroyed during the wait, so this local copy is checked before any member
    // is used again.
    const std::weak_ptr<bool> alive = _alive;
    co_await state->done.wait();

    if (alive.expired() || !state->reply) {
        throw TunnelAdminRequestError("The tunnel admin request to " + url.toString() +
                                      " failed: the tunnel admin client was closed");
    }
    _inFlight.remove(reply);
    reply->deleteLater();
    if (state->timedOut) {
        throw TimeoutError("The tunnel admin request to " + url.toString() + " timed out while " +
                           stepName(*state->timedOut) + ".");
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A refused connection has no status. One lost midway through the body has a status, but its
    // error lies outside the accepted ranges.
    if (!reply->isFinished() || !status.isValid() || !isHttpAnswer(reply->error())) {
        const QString reason = _closed ? QStringLiteral("the tunnel admin client was closed") : reply->errorString();
        throw TunnelAdminRequestError("The tunnel admin request to " + url.toString() + " failed: " + reason);
    }
    const std::optional<QString> body = decodeStrictUtf8(reply->readAll());
    if (!body) {
        throw TunnelAdminRequestError("The tunnel admin endpoint " + url.toString() +
                                      " answered a body that is not valid UTF-8.");
    }
    co_return TunnelAdminResponse{status.toInt(), *body};
}

void TunnelAdminHttpClient::close() {
    _closed = true;
    // Iterates over a copy, because an abort can resume get(), which removes its reply from
    // _inFlight.
    const QSet<QNetworkReply *> replies = _inFlight;
    for (QNetworkReply *reply : replies) {
        reply->abort();
    }
}

} // namespace vendrel
