#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace vendrel::test {

// A D-Bus session daemon of the test's own, so that tests owning well-known
// names (a notification server, a tray watcher) never meet each other.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool started() const { return !_address.isEmpty(); }
    const QString &address() const { return _address; }
    // A new connection to the bus under a name unique to this process.
    QDBusConnection connect(const QString &name);
    // Closes the connections made here and ends the daemon (the destructor
    // does it too).
    void stop();

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
    QStringList _connections;
};

} // namespace vendrel::test
