/*
 * Runs a separate dbus-daemon on a socket under _dir and hands out connections to it. The
 * constructor blocks until the daemon has printed its address; if it does not start, the address
 * stays empty. stop() closes the connections that connect() noted before it ends the daemon, and
 * may be called again.
 */
#include "support/private_bus.h"

#include "support/own_process.h"

#include <QDeadlineTimer>

namespace vendrel::test {

PrivateBus::PrivateBus() {
    const QString socket = _dir.filePath(QStringLiteral("bus"));
    _daemon.setProgram(QStringLiteral("dbus-daemon"));
    _daemon.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                          QStringLiteral("--address=unix:path=") + socket, QStringLiteral("--print-address=1")});
    // A test killed half-way leaves no bus behind it (nor what ends with
    // the bus).
    endWithThisProcess(_daemon);
    _daemon.start();
    if (!_daemon.waitForStarted(10000)) {
        return;
    }
    QDeadlineTimer deadline(10000);
    QByteArray printed;
    // The line can arrive in pieces; all reads share one limit of 10 s.
    while (!printed.contains('\n') && !deadline.hasExpired()) {
        if (!_daemon.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            break;
        }
        printed += _daemon.readAllStandardOutput();
    }
    _address = QString::fromUtf8(printed.left(printed.indexOf('\n'))).trimmed();
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
    for (const QString &name : _connections) {
        QDBusConnection::disconnectFromBus(name);
    }
    _connections.clear();
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.terminate();
        if (!_daemon.waitForFinished(5000)) {
            _daemon.kill();
            _daemon.waitForFinished(5000);
        }
    }
}

QDBusConnection PrivateBus::connect(const QString &name) {
    // Qt's connection names are process-wide, so the object's address is added: "app" on a bus at
    // 0x5a0 becomes "app-5a0", and two buses can use the same name.
    const QString unique = name + QStringLiteral("-") + QString::number(reinterpret_cast<quintptr>(this), 16);
    _connections.push_back(unique);
    return QDBusConnection::connectToBus(_address, unique);
}

} // namespace vendrel::test
