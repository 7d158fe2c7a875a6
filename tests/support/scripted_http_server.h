#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <memory>

class QTcpSocket;

namespace vendrel::test {

// A small HTTP/1.1 server on 127.0.0.1 whose answer per path is scripted by
// the test. Unscripted paths answer 404.
class ScriptedHttpServer : public QObject {
public:
    enum class Behaviour {
        answer,         // status line, headers and the whole body
        silent,         // read the request, never answer
        headOnly,       // status line and headers, then stall before the body
        closeAtOnce,    // close the connection without answering
    };
    struct Reply {
        int status = 200;
        QByteArray body;
        Behaviour behaviour = Behaviour::answer;
        bool chunked = false;
    };

    ScriptedHttpServer();
    ~ScriptedHttpServer() override;

    quint16 port() const;
    // "127.0.0.1:<port>", the form of a profile's listen_addr.
    QString address() const;

    void setReply(const QString &path, Reply reply);
    void setReply(const QString &path, int status, const QByteArray &body) { setReply(path, Reply{status, body}); }
    void removeReply(const QString &path);

    // Sends the status line and headers (not the body) to every request
    // held by a silent reply, so the client moves on to reading the body.
    void releaseHeldHeads();

    int requestCount(const QString &path) const { return _counts.value(path, 0); }
    int totalRequests() const;
    int connectionCount() const { return _connections; }
    void closeAll();

private:
    void handle(QTcpSocket *socket);

    QTcpServer _server;
    QHash<QString, Reply> _replies;
    QHash<QString, int> _counts;
    QHash<QTcpSocket *, QByteArray> _buffers;
    QList<QTcpSocket *> _held;
    int _connections = 0;
};

} // namespace vendrel::test
