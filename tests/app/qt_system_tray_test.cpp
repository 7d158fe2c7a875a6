#include "app/qt_system_tray.h"

#include "support/fake_status_notifier_watcher.h"
#include "support/held_process.h"
#include "support/private_bus.h"
#include "support/test_support.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <signal.h>

using namespace vendrel;
using namespace vendrel::test;

namespace {

// One entry of a com.canonical.dbusmenu layout.
struct MenuNode {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuNode> children;
};

MenuNode readNode(const QDBusArgument &argument) {
    MenuNode node;
    argument.beginStructure();
    argument >> node.id >> node.properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.push_back(readNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

QString describe(const MenuNode &node) {
    if (node.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator")) {
        return QStringLiteral("---");
    }
    const bool enabled = node.properties.value(QStringLiteral("enabled"), true).toBool();
    return node.properties.value(QStringLiteral("label")).toString() + (enabled ? QString() : QStringLiteral(" (off)"));
}

// The tray probe on the test's X display and private bus, what it prints
// and its stages (on standard error) collected as they come. One the test
// leaves running (a wait that failed) is ended here: killed through a hold
// on it and waited for, and its stages are printed.
class TrayProbe {
public:
    TrayProbe(const QString &display, const QString &busAddress) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { output += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { stages += process.readAllStandardError(); });
        process.start(QStringLiteral(VENDREL_TRAY_PROBE), {assetsDirectory() + QStringLiteral("/app_icon.png")});
        if (process.waitForStarted(10000)) {
            _held = HeldProcess::child(process.processId());
        }
    }
    ~TrayProbe() {
        if (!end()) {
            ADD_FAILURE() << "the tray probe did not end";
        }
        if (::testing::Test::HasFailure() && !_told) {
            std::fprintf(stderr, "%s\n", said().c_str());
        }
    }
    TrayProbe(const TrayProbe &) = delete;
    TrayProbe &operator=(const TrayProbe &) = delete;

    bool started() const { return _held != nullptr; }
    // Pumps the event loop until the condition holds, at most for the
    // timeout; a probe that has ended meanwhile (seen through the hold on
    // it) ends the wait at once, and what it printed, its stages among it,
    // is printed then. Gives whether the condition held.
    bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
        waitUntil([&] { return condition() || !_held || !_held->running(); }, timeout);
        if (condition()) {
            return true;
        }
        if (!_held || !_held->running()) {
            // What it wrote before it ended, read to the end of its pipes.
            process.waitForFinished(10000);
            output += process.readAllStandardOutput();
            stages += process.readAllStandardError();
            if (condition()) {
                return true;
            }
            std::fprintf(stderr, "the tray probe ended (exit code %d); %s\n", process.exitCode(), said().c_str());
            _told = true;
        }
        return false;
    }
    // Kills it if it still runs and waits until it has ended; false when it
    // did not end.
    bool end() {
        if (process.state() != QProcess::NotRunning && _held) {
            _held->signal(SIGKILL);
        }
        const bool ended = process.state() == QProcess::NotRunning || process.waitForFinished(10000);
        output += process.readAllStandardOutput();
        stages += process.readAllStandardError();
        return ended;
    }
    std::string said() const {
        return "the tray probe printed: " + output.toStdString() + "\nits stages: " + stages.toStdString();
    }

    QProcess process;
    QByteArray output;
    QByteArray stages;

private:
    std::unique_ptr<HeldProcess> _held;
    bool _told = false;
};

} // namespace

// Under an X display of its own (scripts/test-session.sh starts Xvfb and
// names it in VENDREL_TEST_DISPLAY) and a private bus with a stand-in
// watcher, the real QSystemTrayIcon registers a StatusNotifierItem; its menu
// is read back over com.canonical.dbusmenu and its "Exit application" item
// clicked there.
TEST(QtSystemTrayTest, RegistersWithTheWatcherAndExportsTheSevenItems) {
    const QString display = qEnvironmentVariable("VENDREL_TEST_DISPLAY");
    if (display.isEmpty()) {
        GTEST_SKIP() << "needs the X display of scripts/test-session.sh (VENDREL_TEST_DISPLAY)";
    }
    PrivateBus bus;
    ASSERT_TRUE(bus.started());
    FakeStatusNotifierWatcher watcher;
    QDBusConnection connection = bus.connect(QStringLiteral("watcher"));
    ASSERT_TRUE(watcher.registerOn(connection));

    TrayProbe probe(display, bus.address());
    ASSERT_TRUE(probe.started());

    ASSERT_TRUE(probe.waitFor([&] { return !watcher.items.isEmpty() && probe.output.contains("tray ready"); },
                              std::chrono::milliseconds(30000)))
        << "no StatusNotifierItem registered";
    const QString item = watcher.items.constFirst();
    // Qt names its item by the connection's bus name.
    ASSERT_FALSE(item.isEmpty());

    // The item's own properties name its menu.
    QDBusMessage menuProperty = QDBusMessage::createMethodCall(
        item, QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    menuProperty << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage menuReply = connection.call(menuProperty);
    ASSERT_EQ(menuReply.type(), QDBusMessage::ReplyMessage) << menuReply.errorMessage().toStdString();
    const QString menuPath =
        menuReply.arguments().constFirst().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());

    QStringList labels;
    std::vector<MenuNode> entries;
    // The enabled states arrive with the first sync after the tray is up.
    probe.waitFor(
        [&] {
            QDBusMessage layout = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                                 QStringLiteral("GetLayout"));
            layout << 0 << -1 << QStringList();
            const QDBusMessage reply = connection.call(layout);
            if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
                return false;
            }
            const MenuNode root = readNode(reply.arguments().at(1).value<QDBusArgument>());
            entries = root.children;
            labels.clear();
            for (const MenuNode &entry : entries) {
                labels.push_back(describe(entry));
            }
            return labels.size() == 7 && labels[3] == QLatin1String("Start all projects");
        },
        std::chrono::milliseconds(10000));
    EXPECT_EQ(labels, (QStringList{"Open Vendrel", "Hide to tray", "---", "Start all projects",
                                   "Stop all projects (off)", "---", "Exit application"}));
    ASSERT_EQ(entries.size(), 7u);

    // Clicking "Exit application" where the desktop's menu would.
    QDBusMessage click = QDBusMessage::createMethodCall(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                                        QStringLiteral("Event"));
    click << entries[6].id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
    connection.call(click);
    ASSERT_TRUE(waitUntil([&] { return probe.process.state() == QProcess::NotRunning; },
                          std::chrono::milliseconds(15000)));
    ASSERT_TRUE(probe.end());
    EXPECT_EQ(probe.process.exitCode(), 0);
    EXPECT_TRUE(probe.output.contains("menu builds: 1")) << probe.said();
}

// A panel that starts after the program (a desktop extension loading after
// an autostarted launch) still gets the icon: while no host runs, the tray
// is looked for again without Qt settling on "no tray" for good.
TEST(QtSystemTrayTest, ATrayHostThatStartsLaterGetsTheIcon) {
    const QString display = qEnvironmentVariable("VENDREL_TEST_DISPLAY");
    if (display.isEmpty()) {
        GTEST_SKIP() << "needs the X display of scripts/test-session.sh (VENDREL_TEST_DISPLAY)";
    }
    PrivateBus bus;
    ASSERT_TRUE(bus.started());
    TrayProbe probe(display, bus.address());
    ASSERT_TRUE(probe.started());
    ASSERT_TRUE(probe.waitFor([&] { return probe.output.contains("tray missing"); }, std::chrono::milliseconds(30000)));
    EXPECT_FALSE(probe.output.contains("tray ready"));

    FakeStatusNotifierWatcher watcher;
    QDBusConnection connection = bus.connect(QStringLiteral("watcher"));
    ASSERT_TRUE(watcher.registerOn(connection));
    EXPECT_TRUE(probe.waitFor([&] { return !watcher.items.isEmpty() && probe.output.contains("tray ready"); },
                              std::chrono::milliseconds(30000)))
        << "the late host got no StatusNotifierItem";
    EXPECT_TRUE(probe.end());
}
