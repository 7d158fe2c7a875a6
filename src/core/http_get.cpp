/*
 * Fetches one HTTP resource as a coroutine, following redirects itself. httpGet() checks the
 * address, opens the output file if one is named and sends one request per hop; a
 * BoundedReplyReader takes in each answer while a watcher coroutine enforces a time limit for each
 * phase. Loop, signal handlers and watcher share one TransferState. The outcome is judged after
 * the loop in a fixed order: time-out, refused redirect, read or write failure, then the status.
 */
#include "core/http_get.h"

#include "core/background_task.h"
#include "core/bounded_reply_reader.h"
#include "core/errors.h"
#include "core/loopback_host.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>

namespace vendrel {

HttpStatusError::HttpStatusError(const QString &message, int status, QUrl url)
    : std::runtime_error(message.toStdString()), _status(status), _url(std::move(url)) {}

NetworkError::NetworkError(const QString &message) : std::runtime_error(message.toStdString()) {}

namespace {

// Each phase has its own limit, counted from phaseStart; a followed redirect returns to
// connecting.
enum class Phase { connecting, awaitingHead, readingBody };

// Held jointly because the watcher may still be asleep after httpGet() has returned. The QPointer
// turns null when its reply is deleted, so the watcher never aborts a dead one.
struct TransferState {
    Phase phase = Phase::connecting;
    qint64 phaseStart = 0;
    bool done = false;
    bool timedOut = false;
    QString timeoutMessage;
    QString refusal;    // a redirect that was not followed, or one too many
    QPointer<QNetworkReply> reply; // the hop in flight
};

QString secondsText(std::chrono::milliseconds duration) {
    // Up to six significant digits without trailing zeros: 1500 ms gives 1.5 and 10000 ms gives
    // 10.
    return QString::number(duration.count() / 1000.0, 'g', 6);
}

bool isRedirectStatus(int status) {
    // Other 3xx codes, such as 304, go back to the caller as final answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct DeleteLater {
    void operator()(QObject *object) const {
        if (object != nullptr) {
            object->deleteLater();
        }
    }
};

// Why isAllowedTransferUrl refuses an address, as the end of a sentence.
QString transferRefusalReason(const QUrl &url) {
    if (!url.userInfo().isEmpty()) {
        return QStringLiteral("addresses with a user name or password are not allowed.");
    }
    return QStringLiteral("only HTTPS addresses are allowed.");
}

} // namespace

QString byteSizeText(qint64 bytes) {
    // A unit is used only when it divides evenly, so the text stays exact: 1572864 gives 1536 KiB,
    // and 1500 gives 1500 bytes.
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) {
        return QString::number(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) {
        return QString::number(bytes / 1024) + " KiB";
    }
    return QString::number(bytes) + " bytes";
}

bool isAllowedTransferUrl(const QUrl &url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) {
        return true;
    }
    if (scheme != QLatin1String("http")) {
        return false;
    }
    return isLoopbackHost(url.host());
}

// Checks an address while it is still text: the host as written must be the host that QUrl parsed,
// apart from letter case. The comparison uses the encoded form, so an internationalised name
// passes only when written that way.
bool isAllowedTransferAddress(const QString &text) {
    // Some URL readers treat a backslash as a slash, which would end the host at a different
    // place.
    if (text.contains(QLatin1Char('\\'))) {
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    // The authority as written: between "//" and the path, query or fragment.
    const qsizetype start = text.indexOf(QLatin1String("//"));
    if (start < 0) {
        return false;
    }
    qsizetype end = text.size();
    for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
        const qsizetype at = text.indexOf(stop, start + 2);
        if (at >= 0) {
            end = std::min(end, at);
        }
    }
    const QString authority = text.mid(start + 2, end - start - 2);
    // Looked for in the text itself, because userInfo() is also empty when nothing stands before
    // the sign.
    if (authority.contains(QLatin1Char('@'))) {
        return false;
    }
    // The host as written, without its port.
    QString host = authority;
    const qsizetype colon = host.lastIndexOf(QLatin1Char(':'));
    // A colon before the closing bracket belongs to an IPv6 address: "[::1]:8080" is cut to
    // "[::1]", and "[::1]" stays whole.
    if (colon >= 0 && colon > host.lastIndexOf(QLatin1Char(']'))) {
        host.truncate(colon);
    }
    QString parsed = url.host(QUrl::FullyEncoded);
    // QUrl gives an IPv6 host without the brackets that the written form carries.
    if (parsed.contains(QLatin1Char(':'))) {
        parsed = QLatin1Char('[') + parsed + QLatin1Char(']');
    }
    if (host.compare(parsed, Qt::CaseInsensitive) != 0) {
        return false;
    }
    return isAllowedTransferUrl(url);
}

QCoro::Task<HttpResponse> httpGet(QUrl url, HttpGetOptions options) {
    if (!isAllowedTransferUrl(url)) {
        throw NetworkError("Refused to fetch " + url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) +
                           ": " + transferRefusalReason(url));
    }
    const std::shared_ptr<Clock> clock = options.clock ? options.clock : Clock::system();
    const HttpTimeouts timeouts = options.timeouts;
    const QString host = url.host();

    BoundedReplyReader::Options reading;
    reading.maximumBodyBytes = options.maximumBodyBytes > 0 ? options.maximumBodyBytes : kDefaultMaximumBodyBytes;
    // Only a successful answer's body is wanted; of redirects and refusals
    // the status is the answer.
    reading.keepsBody = [](int status) { return status >= 200 && status <= 299; };
    if (!options.bodyFile.isEmpty()) {
        reading.sink = std::make_shared<QFile>(options.bodyFile);
        if (!reading.sink->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw NetworkError("Cannot write " + options.bodyFile + ": " + reading.sink->errorString());
        }
    }

    // A client of its own; deleted (and its connections closed) once the
    // answer has been handled. Deletion is deferred because a reply may
    // still be inside one of its own signals.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager());
    // Redirects are followed here, one request per hop: every target is
    // checked before it is asked for, and Qt's own following loses the
    // answer after a second hop.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    auto state = std::make_shared<TransferState>();
    state->phaseStart = clock->monotonicMs();

    const auto enter = [state, clock](Phase phase) {
        state->phase = phase;
        state->phaseStart = clock->monotonicMs();
    };

    // One watcher for the whole transfer; it aborts the hop in flight.
    fireAndForgetCall(
        [state, clock, timeouts, host]() -> QCoro::Task<void> {
            // Sleeps to the deadline of the phase it saw, then looks again, since the phase may
            // have moved on. With limits of 10 s to connect and 30 s to answer, and the request
            // sent at 2 s, it wakes at 10 s, finds the new deadline at 32 s and sleeps 22 s more.
            while (!state->done) {
                std::chrono::milliseconds limit = timeouts.body;
                QString message;
                switch (state->phase) {
                case Phase::connecting:
                    limit = std::min(timeouts.connect, timeouts.open);
                    message = "Connecting to " + host + " timed out after " + secondsText(limit) + " s.";
                    break;
                case Phase::awaitingHead:
                    limit = timeouts.response;
                    message = host + " did not answer within " + secondsText(limit) + " s.";
                    break;
                case Phase::readingBody:
                    message = "The answer of " + host + " did not arrive in full within " + secondsText(limit) +
                              " s.";
                    break;
                }
                const qint64 deadline = state->phaseStart + limit.count();
                const qint64 now = clock->monotonicMs();
                if (now >= deadline) {
                    // Recorded before abort(), which finishes the reply: when httpGet() resumes,
                    // it must find the time-out and not take the abort for a network error.
                    state->timedOut = true;
                    state->timeoutMessage = message;
                    if (state->reply) {
                        state->reply->abort();
                    }
                    co_return;
                }
                co_await clock->sleep(std::chrono::milliseconds(deadline - now));
            }
        },
        QStringLiteral("HTTP time-out"));

    QNetworkReply *reply = nullptr;
    QByteArray body;
    QString failure;
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        for (const auto &header : options.headers) {
            request.setRawHeader(header.first, header.second);
        }
        // Comes after the caller's headers, so that an Accept-Encoding among them cannot replace
        // the one the reader relies on.
        BoundedReplyReader::prepare(request);
        reply = manager->get(request);
        state->reply = reply;
        // Every hop gets its own reader, but the copied options share one sink. Redirects write
        // nothing to it, because only 2xx bodies are kept.
        BoundedReplyReader reader(reply, reading);

        QObject::connect(reply, &QNetworkReply::requestSent, reply, [state, enter]() {
            // The check keeps a late or repeated signal from moving the phase back and restarting
            // its time.
            if (state->phase == Phase::connecting) {
                enter(Phase::awaitingHead);
            }
        });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, state, enter]() {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            // The head of a redirect does not start the body limit, as another hop is expected to
            // follow.
            if (status == 0 || (isRedirectStatus(status) && reply->hasRawHeader("location"))) {
                return;
            }
            if (state->phase != Phase::readingBody) {
                enter(Phase::readingBody);
            }
        });

        co_await reader.finished();
        // No later signal of this hop can now change the phase, which the next hop sets anew.
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        if (state->timedOut) {
            break;
        }
        if (!reader.failure().isEmpty()) {
            failure = reader.failure();
            break;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isEmpty() && reply->hasRawHeader("location")) {
            target = QUrl::fromEncoded(reply->rawHeader("location"));
        }
        if (!isRedirectStatus(status) || target.isEmpty()) {
            body = reader.takeBody();
            break;
        }
        // A relative target is resolved against this hop's address and then checked like the first
        // one, so a redirect to plain HTTP on a host that is not loopback is refused.
        const QUrl next = reply->url().resolved(target);
        if (!isAllowedTransferUrl(next)) {
            state->refusal = "Refused to follow a redirect to " +
                             next.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery) + ": " +
                             transferRefusalReason(next);
            break;
        }
        // The counter holds the redirects already followed: with a maximum of 5, the fifth is
        // followed at count 4 and the sixth refused at count 5.
        if (redirects >= options.maximumRedirects) {
            state->refusal = "Too many redirects from " + host + ".";
            break;
        }
        // Only replies left behind are deleted here. The last one belongs to the manager and is
        // still read after the loop.
        reply->deleteLater();
        url = next;
        enter(Phase::connecting);
    }
    // The watcher's sleep is not interrupted; it sees this when it wakes and ends without
    // reporting a time-out.
    state->done = true;
    if (reading.sink) {
        // Flushing brings out write errors, such as a full disk, while they can still be reported.
        // An earlier failure is kept, being the first cause.
        if (!reading.sink->flush() && failure.isEmpty()) {
            failure = "Cannot write " + reading.sink->fileName() + ": " + reading.sink->errorString();
        }
        reading.sink->close();
    }

    if (state->timedOut) {
        throw TimeoutError(state->timeoutMessage);
    }
    if (!state->refusal.isEmpty()) {
        throw NetworkError(state->refusal);
    }
    if (!failure.isEmpty()) {
        throw NetworkError(failure);
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool success = status >= 200 && status <= 299;
    // Status 0 means that no HTTP answer came. Qt also reports an error for a status such as 404,
    // or when the reader stops a long unwanted body, so the error counts only for 2xx; other
    // answers return normally with an empty body.
    if (status == 0 || (success && reply->error() != QNetworkReply::NoError)) {
        throw NetworkError("Could not reach " + host + ": " + reply->errorString());
    }
    HttpResponse response;
    response.status = status;
    response.finalUrl = reply->url();
    if (success) {
        response.body = std::move(body);
    }
    co_return response;
}

} // namespace vendrel
