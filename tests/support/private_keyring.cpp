/*
 * Runs gnome-keyring-daemon on a private bus with temporary data and runtime folders, and can
 * answer its password prompts from within the test. The keyring's constructor needs its steps in
 * this order: bus, environment, launcher, bus name, process handle. A failure up to the bus name
 * leaves a reason in _failure and _started false. The destructor ends the bus first and falls back
 * on the handle. The prompter talks to the daemon over a second connection to the same bus.
 */
#include "support/private_keyring.h"

#include "support/test_support.h"

#include "platform/process_inspector.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

namespace vendrel::test {

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

// Polls every 20 ms. The last running() call decides, not the deadline, so a process that ends
// during the final sleep still counts as ended.
bool waitForEnd(const ProcessHandle &process, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout);
    while (process.running() && !deadline.hasExpired()) {
        QThread::msleep(20);
    }
    return !process.running();
}

} // namespace

PrivateKeyring::PrivateKeyring() {
    if (!_bus.started()) {
        _failure = QStringLiteral("the private D-Bus daemon did not start");
        return;
    }
    const QString data = _home.filePath(QStringLiteral("data"));
    const QString runtime = _home.filePath(QStringLiteral("run"));
    QDir().mkpath(data);
    QDir().mkpath(runtime);
    // The XDG rules want a runtime folder that its owner alone can enter, whatever the umask gave
    // mkpath.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), _bus.address());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    // This variable would point the new daemon at the session's own keyring.
    environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess daemon;
    daemon.setProcessEnvironment(environment);
    // It forks its daemon and ends once that one runs; the password given
    // on its input unlocks (and here creates) the login collection.
    daemon.start(QStringLiteral("gnome-keyring-daemon"),
                 {QStringLiteral("--unlock"), QStringLiteral("--components=secrets")});
    if (!daemon.waitForStarted(30000)) {
        _failure = QStringLiteral("gnome-keyring-daemon could not be started: ") + daemon.errorString();
        return;
    }
    daemon.write("vendrel-private-test");
    // The daemon reads the password up to the end of its input, so it would wait on without this.
    // The text has no newline because that would become part of the password.
    daemon.closeWriteChannel();
    if (!daemon.waitForFinished(60000) || daemon.exitCode() != 0) {
        _failure = QStringLiteral("gnome-keyring-daemon did not start its daemon: ") +
                   QString::fromUtf8(daemon.readAllStandardError());
        return;
    }
    QDBusConnection bus = _bus.connect(QStringLiteral("keyring-watch"));
    // The launcher's exit does not prove that the name is taken yet, so the bus is asked until it
    // is.
    _started = waitUntil([&] { return bus.interface()->isServiceRegistered(kSecrets).value(); },
                         std::chrono::seconds(60));
    if (!_started) {
        _failure = QStringLiteral("the keyring never took its name on the bus");
        return;
    }
    // The daemon is the process that owns the name: held from here on, it
    // is known for the one that still owned the name after the hold.
    const uint pid = bus.interface()->servicePid(kSecrets).value();
    // Between the first lookup and open() the process could end and its pid pass to another. If
    // open() gives null or the second lookup differs, _daemon stays empty while _started stays
    // true, and the destructor then has nothing to wait for or end.
    std::unique_ptr<ProcessHandle> held = ProcessInspector::system()->open(pid);
    if (held && bus.interface()->servicePid(kSecrets).value() == pid) {
        _daemon = std::move(held);
    }
}

PrivateKeyring::~PrivateKeyring() {
    // The bus has to go before the wait, since its loss is what makes the daemon leave; the other
    // way round the wait would run its full 10 seconds.
    _bus.stop();
    if (!_daemon || waitForEnd(*_daemon, std::chrono::seconds(10))) {
        return;
    }
    const std::shared_ptr<const ProcessInspector> inspector = ProcessInspector::system();
    // A request comes first and force only after another 10 seconds, so a stubborn daemon holds
    // the destructor for about 20 seconds.
    inspector->requestTreeTermination(*_daemon);
    if (!waitForEnd(*_daemon, std::chrono::seconds(10))) {
        inspector->terminateTree(*_daemon);
    }
}

bool PrivateKeyring::lockLogin() {
    QDBusMessage call = QDBusMessage::createMethodCall(kSecrets, QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath(kLogin)});
    // Blocks for up to 60 seconds. An error reply, a timeout included, is not a ReplyMessage and
    // gives false.
    const QDBusMessage reply = connect(QStringLiteral("keyring-lock")).call(call, QDBus::Block, 60000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

StandInPrompter::StandInPrompter(PrivateKeyring &keyring, Answer answer)
    : _connection(keyring.connect(QStringLiteral("prompter"))), _answer(answer) {
    // The object goes up before the name, so whoever sees the name can already reach the object.
    // If the path is refused, the name is not requested at all.
    _registered = _connection.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), this) &&
                  _connection.registerService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
}

StandInPrompter::~StandInPrompter() {
    // Closing the connection gives the name up: a prompt still waiting on
    // this stand-in ends then.
    _connection.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"));
    QDBusConnection::disconnectFromBus(_connection.name());
}

bool StandInPrompter::handleMessage(const QDBusMessage &message, const QDBusConnection &connection) {
    if (message.interface() != QStringLiteral("org.gnome.keyring.internal.Prompter")) {
        // False leaves the message to Qt's own handling of calls nobody took.
        return false;
    }
    if (message.member() == QStringLiteral("BeginPrompting")) {
        ++_prompts;
    }
    if (_answer == Answer::dismiss) {
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"),
                                                 QStringLiteral("no window to prompt in")));
    } else {
        // The empty reply accepts the call, but nothing ever reports a result, so the caller keeps
        // waiting for one.
        connection.send(message.createReply());
    }
    return true;
}

QString StandInPrompter::introspect(const QString &) const { return {}; }

} // namespace vendrel::test
