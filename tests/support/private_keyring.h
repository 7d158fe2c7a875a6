#pragma once

#include "support/private_bus.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace vendrel {
class ProcessHandle;
}

namespace vendrel::test {

// A GNOME Keyring of the test's own, on a D-Bus session of its own, with its
// login collection unlocked: a test can lock it without disturbing the
// tests that share the session's keyring. The daemon ends with its bus (a
// test killed half-way takes its bus along); one that outlives it is ended
// through the hold taken on it at its start.
class PrivateKeyring {
public:
    PrivateKeyring();
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring &) = delete;
    PrivateKeyring &operator=(const PrivateKeyring &) = delete;

    // Whether the keyring answers on its bus; why not in failure().
    bool started() const { return _started; }
    const QString &failure() const { return _failure; }
    const QString &address() const { return _bus.address(); }
    QDBusConnection connect(const QString &name) { return _bus.connect(name); }

    // Locks the login collection (the default one) through the Secret
    // Service's own Lock call; false when the keyring refused.
    bool lockLogin();

private:
    PrivateBus _bus;
    QTemporaryDir _home;
    std::unique_ptr<ProcessHandle> _daemon;
    bool _started = false;
    QString _failure;
};

// Stands in for the window that GNOME Keyring shows to ask for a
// keyring's password: it owns the system prompter's name on the keyring's
// bus and counts the prompts it is asked to show. `dismiss` turns each one
// down at once (as a prompter with no display does); `neverAnswer` accepts
// it and never shows anything, as a window nobody sees; the prompt then
// ends as dismissed when the stand-in goes away.
class StandInPrompter final : public QDBusVirtualObject {
public:
    enum class Answer { dismiss, neverAnswer };
    StandInPrompter(PrivateKeyring &keyring, Answer answer);
    ~StandInPrompter() override;

    bool registered() const { return _registered; }
    int prompts() const { return _prompts.load(); }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;
    QString introspect(const QString &path) const override;

private:
    QDBusConnection _connection;
    Answer _answer;
    bool _registered = false;
    std::atomic<int> _prompts{0};
};

} // namespace vendrel::test
