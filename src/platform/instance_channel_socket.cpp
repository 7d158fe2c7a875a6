/*
 * Gives a TCP socket and a local socket the same small interface. A constructor fills one of two
 * guarded pointers, and each method picks its branch by the one that is set. The sockets are not
 * owned: when one is deleted elsewhere its pointer turns null, and the methods then act as on an
 * absent connection.
 */
#include "platform/instance_channel_socket.h"

#include "platform/local_peer_credentials.h"

#include <QLocalSocket>
#include <QTcpSocket>

namespace vendrel {

InstanceChannelSocket::InstanceChannelSocket(QTcpSocket *socket) : _tcp(socket) {}

InstanceChannelSocket::InstanceChannelSocket(QLocalSocket *socket) : _local(socket) {}

// With neither socket left this returns the null local pointer, which is what isNull tests.
QIODevice *InstanceChannelSocket::device() const {
    if (_tcp) {
        return _tcp.data();
    }
    return _local.data();
}

bool InstanceChannelSocket::isNull() const { return device() == nullptr; }

bool InstanceChannelSocket::isConnected() const {
    if (_tcp) {
        return _tcp->state() == QAbstractSocket::ConnectedState;
    }
    return _local && _local->state() == QLocalSocket::ConnectedState;
}

// Not the opposite of isConnected: while a socket is connecting or closing, both are false. A
// deleted socket counts as unconnected, so code waiting for the end does not wait on it forever.
bool InstanceChannelSocket::isUnconnected() const {
    if (_tcp) {
        return _tcp->state() == QAbstractSocket::UnconnectedState;
    }
    return !_local || _local->state() == QLocalSocket::UnconnectedState;
}

// Drops bytes not yet sent, unlike close.
void InstanceChannelSocket::abort() {
    if (_tcp) {
        _tcp->abort();
    } else if (_local) {
        _local->abort();
    }
}

void InstanceChannelSocket::close() {
    if (_tcp) {
        _tcp->disconnectFromHost();
    } else if (_local) {
        _local->disconnectFromServer();
    }
}

// The connections are returned so that the caller can undo them when its wait is over. The socket
// is also the context, so they end with it at the latest. One event can call changed more than
// once, a failure through both the error and the state signal, so changed should look at the
// current state rather than count calls. Without a socket the list is empty and changed is not
// called.
std::vector<QMetaObject::Connection> InstanceChannelSocket::onChange(std::function<void()> changed) const {
    std::vector<QMetaObject::Connection> connections;
    if (_tcp) {
        QTcpSocket *socket = _tcp.data();
        connections.push_back(QObject::connect(socket, &QAbstractSocket::stateChanged, socket, changed));
        connections.push_back(QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, changed));
        connections.push_back(QObject::connect(socket, &QIODevice::bytesWritten, socket, changed));
        connections.push_back(QObject::connect(socket, &QIODevice::readyRead, socket, changed));
    } else if (_local) {
        QLocalSocket *socket = _local.data();
        connections.push_back(QObject::connect(socket, &QLocalSocket::stateChanged, socket, changed));
        connections.push_back(QObject::connect(socket, &QLocalSocket::errorOccurred, socket, changed));
        connections.push_back(QObject::connect(socket, &QIODevice::bytesWritten, socket, changed));
        connections.push_back(QObject::connect(socket, &QIODevice::readyRead, socket, changed));
    }
    return connections;
}

// The connection ends when context is destroyed, so closed may use what lives as long as context.
// A disconnection that happened before this call is not reported.
void InstanceChannelSocket::onDisconnected(QObject *context, std::function<void()> closed) const {
    if (_tcp) {
        QObject::connect(_tcp.data(), &QAbstractSocket::disconnected, context, closed);
    } else if (_local) {
        QObject::connect(_local.data(), &QLocalSocket::disconnected, context, closed);
    }
}

std::optional<LocalPeerCredentials> InstanceChannelSocket::peer() const {
    // Nothing is given for TCP, nor once the local socket has been deleted.
    if (!_local) {
        return std::nullopt;
    }
    return LocalPeerCredentials::of(_local->socketDescriptor());
}

} // namespace vendrel
