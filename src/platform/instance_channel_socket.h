#pragma once

#include "platform/local_peer_credentials.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

class QIODevice;
class QLocalSocket;
class QTcpSocket;

namespace vendrel {

// One end of a single-instance connection, over loopback TCP or a local
// socket: what the request exchange needs of either, in one shape.
class InstanceChannelSocket {
public:
    explicit InstanceChannelSocket(QTcpSocket *socket);
    explicit InstanceChannelSocket(QLocalSocket *socket);

    QIODevice *device() const;
    bool isNull() const;
    bool isConnected() const;
    bool isUnconnected() const;
    void abort();
    // Closes this end once what was written has left.
    void close();
    // Calls changed whenever the connection moves on: its state changed,
    // bytes arrived or left, or it failed.
    std::vector<QMetaObject::Connection> onChange(std::function<void()> changed) const;
    // Calls closed once, in context, when the peer has closed.
    void onDisconnected(QObject *context, std::function<void()> closed) const;
    // The process at the other end, for a local socket.
    std::optional<LocalPeerCredentials> peer() const;

private:
    QPointer<QTcpSocket> _tcp;
    QPointer<QLocalSocket> _local;
};

} // namespace vendrel
