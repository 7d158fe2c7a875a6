#pragma once

// An HTTP server on 127.0.0.1 whose every answer has a body without end:
// chunked without a length, or without any framing at all (ended only by
// the connection), sent as fast as the connection takes it. It runs on a
// thread of its own, so it keeps sending while the test's event loop is
// busy; the bytes it managed to send show how much a client took in.

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <exception>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vendrel::test {

class EndlessHttpServer {
public:
    enum class Framing { chunked, untilClose };
    struct Options {
        int status = 200;
        Framing framing = Framing::chunked;
        // A connection is closed after this many bytes, so a client that
        // never stops reading ends its test instead of hanging it.
        qint64 limitBytes = 512LL * 1024 * 1024;
    };

    explicit EndlessHttpServer(Options options);
    EndlessHttpServer(const EndlessHttpServer &) = delete;
    EndlessHttpServer &operator=(const EndlessHttpServer &) = delete;
    ~EndlessHttpServer();

    quint16 port() const { return _port; }
    // http://127.0.0.1:<port> followed by the path.
    QUrl url(const QString &pathAndQuery = QStringLiteral("/")) const;

    // The bytes sent after the answer's head, over all connections.
    qint64 bytesSent() const { return _sent.load(); }
    int connectionsServed() const { return _served.load(); }

    // Blocks the calling thread until the client has taken nothing for
    // 300 ms (its reading stopped), until `bytes` were sent, or while no
    // connection is being served. True when the client's reading stopped.
    bool waitUntilStalledOrSent(qint64 bytes);

private:
    void run();
    void serve(int socket);

    Options _options;
    int _listener = -1;
    int _wake[2] = {-1, -1};
    quint16 _port = 0;
    std::atomic<qint64> _sent{0};
    std::atomic<int> _served{0};
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stalled = false;
    bool _serving = false;
    std::thread _thread;
};

// Runs the task against the server with its event loop held up, as a busy
// loop would be: the loop runs until the answer's body has begun, then the
// thread is held until the client stops taking bytes (or until
// `heldUntilBytes` were sent), and then the task runs to its end. Gives the
// task's failure, none when it succeeded.
template <typename T>
std::exception_ptr failureWithLoopHeld(QCoro::Task<T> task, EndlessHttpServer &server, qint64 heldUntilBytes) {
    std::exception_ptr error;
    bool done = false;
    auto runner = [](QCoro::Task<T> running, std::exception_ptr &failure, bool &finished) -> QCoro::Task<void> {
        try {
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        finished = true;
    }(std::move(task), error, done);
    // One pass at a time, so that the client takes in as little as
    // possible before the loop is held.
    while (!done && server.bytesSent() == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    if (!done) {
        server.waitUntilStalledOrSent(heldUntilBytes);
    }
    while (!done) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return error;
}

} // namespace vendrel::test
