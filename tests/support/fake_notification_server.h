#pragma once

#include <QDBusConnection>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace vendrel::test {

// A test-side org.freedesktop.Notifications that records what it is sent.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notice {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        uint id = 0;
    };

    explicit FakeNotificationServer(QStringList capabilities) : _capabilities(std::move(capabilities)) {}

    // Owns the name and the object path on the connection.
    bool registerOn(QDBusConnection connection) {
        return connection.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                         QDBusConnection::ExportAllSlots) &&
               connection.registerService(QStringLiteral("org.freedesktop.Notifications"));
    }

    std::vector<Notice> notices;
    std::vector<uint> closed;
    int capabilityQueries = 0;

public Q_SLOTS:
    QStringList GetCapabilities() {
        ++capabilityQueries;
        return _capabilities;
    }
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout) {
        // As a server does: a notice still shown is replaced in place and
        // keeps its id; any other id gives a new notice.
        const bool replaces = replacesId != 0 && _shown.contains(replacesId);
        Notice notice{appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout,
                      replaces ? replacesId : _nextId++};
        notices.push_back(notice);
        _shown.insert(notice.id, notice);
        return notice.id;
    }
    void CloseNotification(uint id) {
        closed.push_back(id);
        _shown.remove(id);
    }

public:
    // What the desktop shows now, by id: the latest text of each notice not
    // closed.
    const QMap<uint, Notice> &shownNow() const { return _shown; }

private:
    QStringList _capabilities;
    QMap<uint, Notice> _shown;
    uint _nextId = 41;
};

} // namespace vendrel::test
