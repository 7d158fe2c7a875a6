#include "services/tunnels/tunnel_admin_http_client.h"

#include "core/async_event.h"
#include "core/background_task.h"
#include "core/errors.h"
#include "core/loopback_host.h"
#include "platform/socket_send.h"
#include "utils/http1_response_parser.h"
#include "utils/strict_utf8.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <deque>
#include <limits>
#include <vector>

namespace vendrel {

namespace {

enum class Step { open, head, body };

QString stepName(Step step) {
    switch (step) {
    case Step::open:
        return QStringLiteral("opening the request");
    case Step::head:
        return QStringLiteral("waiting for the response");
    case Step::body:
        return QStringLiteral("reading the response body");
    }
    return QString();
}

// A kept connection that the tunnel had closed: nothing was answered, so
// the request may be sent once more on a fresh connection.
class KeptConnectionClosed : public TunnelAdminRequestError {
public:
    using TunnelAdminRequestError::TunnelAdminRequestError;
};

struct SocketDeleter {
    void operator()(QTcpSocket *socket) const {
        socket->disconnect();
        // Closed and freed from the event loop: this may run inside one of
        // the socket's own signals (an answer read inline, below).
        socket->deleteLater();
    }
};

} // namespace

// One keep-alive connection to a tunnel's admin port.
struct TunnelAdminConnection {
    std::unique_ptr<QTcpSocket, SocketDeleter> socket;
    bool busy = false;
    qint64 idleDeadline = 0;              // monotonic ms; only while idle
    bool watchedIdle = false;             // on the watchdog's idle list
    std::shared_ptr<AsyncEvent> wake;     // armed by the request that uses it

    // From the socket's own signals: the waiting request resumes at once,
    // inside the signal, so an answer costs no extra event-loop round.
    // Time-outs, the client's close and a freed connection slot resume it
    // from the event loop (notifyLater), so the waker finishes its step first.
    void notify() const {
        // Held here: the resumed request may arm a new wake meanwhile.
        if (const std::shared_ptr<AsyncEvent> armed = wake) {
            armed->setNow();
        }
    }
    void notifyLater() const {
        if (const std::shared_ptr<AsyncEvent> armed = wake) {
            armed->set();
        }
    }
    bool usable() const { return socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0; }
    // Whether an idle connection can carry the next request. The event loop
    // may not have run since its last answer, so what the tunnel sent
    // meanwhile (stray bytes, or the end of the connection) is taken in
    // first: stray bytes would be read as the next request's answer.
    bool reusable() const {
        if (usable()) {
            socket->waitForReadyRead(0);
        }
        return usable();
    }
};

// The connections to one host and port, and the requests waiting for one.
struct TunnelAdminHost {
    QString host;
    quint16 port = 0;
    std::vector<std::shared_ptr<TunnelAdminConnection>> connections;
    std::deque<std::shared_ptr<AsyncEvent>> waiting;

    void remove(const std::shared_ptr<TunnelAdminConnection> &connection) {
        std::erase(connections, connection);
    }
    void wakeNextWaiting() {
        while (!waiting.empty()) {
            const std::shared_ptr<AsyncEvent> next = waiting.front();
            waiting.pop_front();
            if (!next->isSet()) {
                next->set();
                return;
            }
        }
    }
};

struct TunnelAdminRequestState {
    Step step = Step::open;
    qint64 deadline = 0;  // monotonic ms at which the current step gives up
    std::optional<Step> timedOut;
    bool finished = false;
    std::shared_ptr<AsyncEvent> wake;
    std::weak_ptr<TunnelAdminConnection> connection;

    void notify() const {
        if (const std::shared_ptr<AsyncEvent> armed = wake) {
            armed->set();
        }
    }
};

// Gives up on request steps that passed their limit and closes connections
// idle for too long. One sleeper per client at a time; it never sleeps
// longer than one step limit, so a request that starts while it sleeps is
// never late.
struct TunnelAdminWatchdog {
    std::shared_ptr<Clock> clock;
    qint64 stepLimit = 0;
    std::vector<std::weak_ptr<TunnelAdminRequestState>> requests;
    std::vector<std::pair<std::weak_ptr<TunnelAdminHost>, std::weak_ptr<TunnelAdminConnection>>> idle;
    bool running = false;

    static void start(const std::shared_ptr<TunnelAdminWatchdog> &self) {
        if (!self->running) {
            self->running = true;
            fireAndForget(run(self), QStringLiteral("tunnel admin time-outs"));
        }
    }

    void sweep(qint64 now) {
        // An aborted socket resumes its request inline, and that request may
        // add entries meanwhile: the lists are walked by index over the
        // entries present at the start, holding no reference into them.
        const std::size_t requestCount = requests.size();
        for (std::size_t i = 0; i < requestCount; ++i) {
            const std::shared_ptr<TunnelAdminRequestState> request = requests[i].lock();
            if (request && !request->finished && request->deadline <= now) {
                request->timedOut = request->step;
                if (const auto connection = request->connection.lock()) {
                    connection->socket->abort();
                }
                request->notify();
            }
        }
        const std::size_t idleCount = idle.size();
        for (std::size_t i = 0; i < idleCount; ++i) {
            const std::shared_ptr<TunnelAdminHost> host = idle[i].first.lock();
            const std::shared_ptr<TunnelAdminConnection> connection = idle[i].second.lock();
            if (host && connection && !connection->busy && connection->idleDeadline <= now) {
                host->remove(connection);
            }
        }
        std::erase_if(requests, [](const auto &entry) {
            const auto request = entry.lock();
            return !request || request->finished || request->timedOut;
        });
        std::erase_if(idle, [](const auto &entry) {
            const auto host = entry.first.lock();
            const auto connection = entry.second.lock();
            const bool drop = !host || !connection || connection->busy ||
                              std::find(host->connections.begin(), host->connections.end(), connection) ==
                                  host->connections.end();
            if (drop && connection) {
                connection->watchedIdle = false;
            }
            return drop;
        });
    }

    static QCoro::Task<void> run(std::shared_ptr<TunnelAdminWatchdog> self) {
        while (true) {
            self->sweep(self->clock->monotonicMs());
            if (self->requests.empty() && self->idle.empty()) {
                self->running = false;
                co_return;
            }
            qint64 earliest = std::numeric_limits<qint64>::max();
            for (const auto &entry : self->requests) {
                earliest = std::min(earliest, entry.lock()->deadline);
            }
            for (const auto &entry : self->idle) {
                earliest = std::min(earliest, entry.second.lock()->idleDeadline);
            }
            const qint64 wait = std::min(earliest - self->clock->monotonicMs(), self->stepLimit);
            co_await self->clock->sleep(std::chrono::milliseconds(std::max<qint64>(0, wait)));
        }
    }
};

namespace {

// Latin-1 bytes of the text, '?' for any other character.
void appendLatin1(QByteArray &bytes, QStringView text) {
    const qsizetype start = bytes.size();
    bytes.resize(start + text.size());
    char *out = bytes.data() + start;
    for (const QChar c : text) {
        *out++ = c.unicode() < 256 ? static_cast<char>(c.unicode()) : '?';
    }
}

// The request line and headers of a GET, built in one buffer.
QByteArray requestHead(const QUrl &url, const QString &hostName, quint16 port,
                       const TunnelAdminRequestOptions &options) {
    QByteArrayView accept = "*/*";
    qsizetype extraSize = 0;
    for (const auto &[name, value] : options.headers) {
        if (name.compare("Accept", Qt::CaseInsensitive) == 0) {
            accept = value;
        } else {
            extraSize += name.size() + value.size() + 4;
        }
    }
    const QString path = url.path(QUrl::FullyEncoded);
    const QString query = url.hasQuery() ? url.query(QUrl::FullyEncoded) : QString();
    QByteArray request;
    request.reserve(128 + path.size() + query.size() + hostName.size() + accept.size() + extraSize);
    request.append("GET ");
    if (path.isEmpty()) {
        request.append('/');
    } else {
        appendLatin1(request, path);
    }
    if (url.hasQuery()) {
        request.append('?');
        appendLatin1(request, query);
    }
    request.append(" HTTP/1.1\r\nHost: ");
    const bool bracketed = hostName.contains(QLatin1Char(':'));
    if (bracketed) {
        request.append('[');
    }
    appendLatin1(request, hostName);
    if (bracketed) {
        request.append(']');
    }
    char digits[8];
    const auto [digitsEnd, error] = std::to_chars(std::begin(digits), std::end(digits), port);
    request.append(':').append(digits, digitsEnd - digits);
    request.append("\r\nAccept: ").append(accept);
    request.append("\r\nConnection: ").append(options.keepAlive ? "keep-alive" : "close");
    request.append("\r\nUser-Agent: Vendrel\r\n");
    for (const auto &[name, value] : options.headers) {
        if (name.compare("Accept", Qt::CaseInsensitive) != 0) {
            request.append(name).append(": ").append(value).append("\r\n");
        }
    }
    request.append("\r\n");
    return request;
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
    // An endpoint listening on every address (0.0.0.0, [::]) is one of this
    // machine's: it is asked through loopback, the only address probed.
    QUrl url(base);
    const QHostAddress host(url.host());
    if (host == QHostAddress(QHostAddress::AnyIPv4) || host == QHostAddress(QHostAddress::AnyIPv6)) {
        url.setHost(host.protocol() == QAbstractSocket::IPv6Protocol ? QStringLiteral("::1")
                                                                      : QStringLiteral("127.0.0.1"));
        base = url.toString();
    }
    return base;
}

TunnelAdminRequestError::TunnelAdminRequestError(const QString &message, QString reason)
    : std::runtime_error(message.toStdString()), _reason(std::move(reason)) {}

TunnelAdminHttpClient::TunnelAdminHttpClient(std::shared_ptr<Clock> clock, std::chrono::milliseconds stepTimeout)
    : _clock(clock ? std::move(clock) : Clock::system()),
      _stepTimeout(stepTimeout),
      _watchdog(std::make_shared<TunnelAdminWatchdog>()) {
    _watchdog->clock = _clock;
    _watchdog->stepLimit = std::max<qint64>(1, _stepTimeout.count());
}

TunnelAdminHttpClient::~TunnelAdminHttpClient() {
    _alive.reset();
    close();
}

int TunnelAdminHttpClient::connectionCount(const QString &host, int port) const {
    const auto entry = _hosts.constFind(host + QLatin1Char(':') + QString::number(port));
    return entry == _hosts.constEnd() ? 0 : static_cast<int>((*entry)->connections.size());
}

QUrl TunnelAdminHttpClient::endpointUrl(const QString &baseUrl, QLatin1StringView path) {
    // A handful of tunnels with a few endpoints each; addresses no longer in
    // use are dropped all at once should the list ever grow past that.
    constexpr qsizetype kMaxBaseUrls = 64;
    auto entry = _endpoints.find(baseUrl);
    if (entry == _endpoints.end()) {
        if (_endpoints.size() >= kMaxBaseUrls) {
            _endpoints.clear();
        }
        entry = _endpoints.insert(baseUrl, {});
    }
    for (const auto &[knownPath, url] : *entry) {
        if (knownPath == path) {
            return url;
        }
    }
    const QUrl url(baseUrl + path);
    entry->emplace_back(QString(path), url);
    return url;
}

QCoro::Task<TunnelAdminResponse> TunnelAdminHttpClient::get(QUrl url, TunnelAdminRequestOptions options) {
    // A kept connection that the tunnel closed meanwhile fails before any
    // answer; such a request is sent once more on a fresh connection.
    try {
        co_return co_await exchange(url, options, true);
    } catch (const KeptConnectionClosed &) {
        // Sent again below: a handler may not wait.
    }
    co_return co_await exchange(url, options, false);
}

QCoro::Task<TunnelAdminResponse> TunnelAdminHttpClient::exchange(QUrl url, TunnelAdminRequestOptions options,
                                                                 bool allowRetry) {
    // The address is spelled out only for an error.
    const auto target = [&url]() { return url.toString(); };
    const auto failure = [&target](const QString &reason) {
        return TunnelAdminRequestError("The tunnel admin request to " + target() + " failed: " + reason, reason);
    };
    if (_closed) {
        throw TunnelAdminRequestError(QStringLiteral("The tunnel admin client is closed."));
    }
    const QString hostName = url.host();
    const int urlPort = url.port(80);
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0 || hostName.isEmpty() || urlPort <= 0) {
        throw failure(QStringLiteral("only plain http addresses with a host are supported"));
    }
    // The endpoints probed are those of processes on this machine; an
    // address a profile names elsewhere is never connected to.
    if (!isLoopbackHost(hostName)) {
        throw failure(hostName + QStringLiteral(" is not a loopback address of this machine, and only those are probed"));
    }
    const quint16 port = static_cast<quint16>(urlPort);
    const QString key = hostName + QLatin1Char(':') + QString::number(port);
    std::shared_ptr<TunnelAdminHost> host = _hosts.value(key);
    if (!host) {
        host = std::make_shared<TunnelAdminHost>();
        host->host = hostName;
        host->port = port;
        _hosts.insert(key, host);
    }

    const std::shared_ptr<Clock> clock = _clock;
    const std::shared_ptr<TunnelAdminWatchdog> watchdog = _watchdog;
    const std::weak_ptr<bool> alive = _alive;
    const qint64 limit = _stepTimeout.count();
    auto state = std::make_shared<TunnelAdminRequestState>();
    state->deadline = clock->monotonicMs() + limit;
    watchdog->requests.push_back(state);
    TunnelAdminWatchdog::start(watchdog);
    ++_inFlight;

    std::shared_ptr<TunnelAdminConnection> connection;
    bool reused = false;
    bool received = false;
    const auto arm = [&state, &connection]() {
        auto event = std::make_shared<AsyncEvent>();
        state->wake = event;
        if (connection) {
            connection->wake = event;
        }
        return event;
    };
    // Ends this request's use of the client; gives the connection back when
    // it can carry another request.
    const auto finish = [&](bool keep) {
        state->finished = true;
        if (alive.expired()) {
            return;
        }
        --_inFlight;
        if (connection) {
            connection->wake.reset();
            if (keep && !_closed && connection->usable()) {
                connection->busy = false;
                connection->idleDeadline = clock->monotonicMs() + kIdleConnectionTimeout.count();
                // Listed once: a connection reused between two sweeps
                // keeps its one entry, with the new deadline.
                if (!connection->watchedIdle) {
                    connection->watchedIdle = true;
                    watchdog->idle.emplace_back(host, connection);
                }
                TunnelAdminWatchdog::start(watchdog);
            } else {
                host->remove(connection);
            }
        }
        host->wakeNextWaiting();
    };
    const auto stopped = [&]() {
        if (alive.expired() || _closed) {
            throw TunnelAdminRequestError("The tunnel admin request to " + target() +
                                          " failed: the tunnel admin client was closed");
        }
        if (state->timedOut) {
            throw TimeoutError("The tunnel admin request to " + target() + " timed out while " +
                               stepName(*state->timedOut) + ".");
        }
    };
    const auto advance = [&](Step step) {
        state->step = step;
        state->deadline = clock->monotonicMs() + limit;
    };

    try {
        // Opening: a kept connection, a new one, or a wait for a free slot.
        while (!connection) {
            stopped();
            for (const auto &candidate : std::vector(host->connections)) {
                if (candidate->busy) {
                    continue;
                }
                if (candidate->reusable()) {
                    connection = candidate;
                    reused = true;
                    break;
                }
                host->remove(candidate);
            }
            if (!connection && host->connections.size() < static_cast<std::size_t>(kConnectionsPerHost)) {
                connection = std::make_shared<TunnelAdminConnection>();
                connection->socket.reset(new QTcpSocket());
                connection->socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
                // What the socket takes from the connection before the
                // answer's reader has had it: a peer sending without end
                // waits in its own buffers, not in ours.
                connection->socket->setReadBufferSize(kReadBufferBytes);
                const std::weak_ptr<TunnelAdminConnection> weak = connection;
                const auto notify = [weak]() {
                    if (const auto live = weak.lock()) {
                        live->notify();
                    }
                };
                QTcpSocket *socket = connection->socket.get();
                QObject::connect(socket, &QTcpSocket::connected, socket, notify);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, notify);
                QObject::connect(socket, &QTcpSocket::disconnected, socket, notify);
                QObject::connect(socket, &QTcpSocket::errorOccurred, socket, notify);
                host->connections.push_back(connection);
                socket->connectToHost(host->host, host->port);
            }
            if (!connection) {
                const auto event = arm();
                host->waiting.push_back(event);
                co_await event->wait();
            }
        }
        connection->busy = true;
        state->connection = connection;
        QTcpSocket *socket = connection->socket.get();
        while (socket->state() != QAbstractSocket::ConnectedState) {
            const auto event = arm();
            stopped();
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                if (socket->error() == QAbstractSocket::ConnectionRefusedError) {
                    throw TunnelAdminConnectionRefused("The tunnel admin request to " + target() + " failed: " +
                                                           socket->errorString(),
                                                       socket->errorString());
                }
                throw failure(socket->errorString());
            }
            co_await event->wait();
        }
        stopped();

        advance(Step::head);
        const QByteArray request = requestHead(url, hostName, port, options);
        // Straight onto the connection when it takes the whole request (it
        // nearly always does); what it does not take goes through the socket.
        const qint64 sent = socket->bytesToWrite() == 0 ? sendWithoutWaiting(socket->socketDescriptor(), request) : 0;
        if (sent < request.size()) {
            socket->write(sent == 0 ? request : request.mid(sent));
        }

        Http1ResponseParser parser(false, options.maximumBodyBytes > 0 ? options.maximumBodyBytes
                                                                     : Http1ResponseParser::kMaxBodyBytes);
        while (true) {
            const auto event = arm();
            // Read only when something arrived: readAll() sets aside a
            // whole read buffer even when there is nothing to read.
            const QByteArray bytes = socket->bytesAvailable() > 0 ? socket->readAll() : QByteArray();
            received = received || !bytes.isEmpty();
            parser.feed(bytes);
            if (parser.headComplete() && state->step == Step::head) {
                advance(Step::body);
            }
            if (parser.state() == Http1ResponseParser::State::complete ||
                (options.headOnly && parser.headComplete())) {
                break;
            }
            if (parser.state() == Http1ResponseParser::State::failed) {
                throw failure(parser.error());
            }
            stopped();
            if (socket->state() == QAbstractSocket::UnconnectedState) {
                if (parser.finish() == Http1ResponseParser::State::complete) {
                    break;
                }
                if (reused && allowRetry && !received) {
                    throw KeptConnectionClosed(QStringLiteral("The kept connection to ") + key + QStringLiteral(" was closed."));
                }
                throw failure(socket->errorString().isEmpty() ? parser.error() : socket->errorString());
            }
            co_await event->wait();
        }
        const bool keep = options.keepAlive && !options.headOnly && parser.keepAlive() && !parser.hasTrailingBytes();
        const std::optional<QString> body =
            options.headOnly ? std::optional<QString>(QString()) : decodeStrictUtf8(parser.body());
        const int status = parser.status();
        finish(keep);
        if (!body) {
            throw TunnelAdminRequestError("The tunnel admin endpoint " + target() +
                                          " answered a body that is not valid UTF-8.");
        }
        co_return TunnelAdminResponse{status, *body};
    } catch (...) {
        if (!state->finished) {
            finish(false);
        }
        throw;
    }
}

void TunnelAdminHttpClient::close() {
    _closed = true;
    const auto hosts = _hosts;
    _hosts.clear();
    for (const auto &host : hosts) {
        for (const auto &connection : std::vector(host->connections)) {
            connection->socket->abort();
            connection->notifyLater();
        }
        host->connections.clear();
        while (!host->waiting.empty()) {
            host->waiting.front()->set();
            host->waiting.pop_front();
        }
    }
}

} // namespace vendrel
