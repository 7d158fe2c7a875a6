#pragma once

#include "core/clock.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace vendrel {

// A response whose status lies outside 200 to 299. Carries the address that
// was asked for.
class HttpStatusError : public std::runtime_error {
public:
    HttpStatusError(const QString &message, int status, QUrl url);
    int status() const { return _status; }
    const QUrl &url() const { return _url; }

private:
    int _status;
    QUrl _url;
};

// A transfer that failed: refused connection, a broken TLS handshake, an
// address or redirect that is not allowed, a body larger than allowed.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const QString &message);
};

// The waits of one GET. Connecting must finish within the shorter of the
// first two, the response head must arrive within `response` after the
// request was sent, and the body within `body` after the head.
struct HttpTimeouts {
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds open{4000};
    std::chrono::milliseconds response{5000};
    std::chrono::milliseconds body{5000};
};

// The bound of a body when the caller names none.
inline constexpr qint64 kDefaultMaximumBodyBytes = 16 * 1024 * 1024;

struct HttpGetOptions {
    QList<QPair<QByteArray, QByteArray>> headers; // sent in this order
    HttpTimeouts timeouts;
    int maximumRedirects = 10;
    std::shared_ptr<Clock> clock; // empty: the system clock
    // When set, a 2xx body is streamed into this file instead of memory.
    QString bodyFile;
    // The largest 2xx body accepted; 0: kDefaultMaximumBodyBytes. A larger
    // one, announced or sent in any framing, stops the transfer at once with
    // a NetworkError; so does one that comes compressed, since only the
    // stored form is asked for. Bodies of other statuses are not kept: a
    // long one is cut short and its status returned.
    qint64 maximumBodyBytes = 0;
};

struct HttpResponse {
    int status = 0;
    QByteArray body; // empty when streamed to a file
    QUrl finalUrl;
};

// A size in its largest whole unit: "512 MiB", "64 KiB", "1000 bytes".
QString byteSizeText(qint64 bytes);

// True for https:// with a host, and for http:// only when the host is a
// loopback address (127.0.0.1, ::1, localhost). An address with a user
// name or password is refused.
bool isAllowedTransferUrl(const QUrl &url);

// An address as a person typed it, judged on the host that a standard URL
// parser reads: it must parse strictly, hold no backslash and no user
// name, and write its host the one way the parser writes it back
// ("127.0.0.1", not "127.1" or "0x7f.0.0.1"); then isAllowedTransferUrl.
bool isAllowedTransferAddress(const QString &text);

// One GET on a client of its own, closed again on every path. The address
// and every redirect must pass isAllowedTransferUrl; each redirect is a new
// request, up to maximumRedirects of them. Non-2xx statuses are returned,
// not raised (their body is not kept). Raises NetworkError, or TimeoutError
// when a wait passes on the given clock.
QCoro::Task<HttpResponse> httpGet(QUrl url, HttpGetOptions options);

} // namespace vendrel
