#include "services/supervision/tunnel_admin_port_repair_service.h"

#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

using namespace vendrel;

namespace {

// A loopback port held by someone else for the life of the object.
struct HeldPort {
    QTcpServer server;
    HeldPort() { EXPECT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0)); }
    int port() const { return server.serverPort(); }
};

// A search over the ports of the run, from the given place in it. The
// ports a test needs free or taken are its own, drawn where every test
// draws its ports and held until the search is to find them so.
TunnelAdminPortRepairService searchOver(const test::HeldLoopbackPorts &ports, int from = 0) {
    return TunnelAdminPortRepairService([from] { return from; }, {ports.first(), ports.last()});
}

TunnelProfile profileAt(const QString &path, const QString &name = "serena-local") {
    TunnelProfileData d;
    d.name = name;
    d.path = path;
    d.rawYaml = QString::fromUtf8(test::readAll(path));
    d.healthAddress = "127.0.0.1:1";
    d.state = TunnelProfileState::ready;
    d.pid = 4242;
    return TunnelProfile(d);
}

QStringList folderEntries(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

TEST(TunnelAdminPortRepairServiceTest, LeavesFilesItCannotOrNeedNotRepairUntouched) {
    HeldPort held;
    const QString port = QString::number(held.port());
    test::HeldLoopbackPorts free(1);
    struct Case {
        const char *label;
        QString yaml;
    };
    const Case cases[] = {
        {"localhost", "listen_addr: localhost:" + port + "\n"},
        {"any address", "listen_addr: 0.0.0.0:" + port + "\n"},
        {"other loopback", "listen_addr: 127.0.0.2:" + port + "\n"},
        {"two lines", "listen_addr: 127.0.0.1:" + port + "\nlisten_addr: 127.0.0.1:" + port + "\n"},
        {"quotes do not match", "listen_addr: \"127.0.0.1:" + port + "'\n"},
        {"port out of range", "listen_addr: 127.0.0.1:70000\n"},
        {"port zero", "listen_addr: 127.0.0.1:0\n"},
        {"no listen_addr", "url: http://127.0.0.1:9121/mcp\n"},
        {"free port", "listen_addr: 127.0.0.1:" + QString::number(free.first()) + "\n"},
    };
    free.releaseAll();
    ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(free.first()));
    TunnelAdminPortRepairService service;
    for (const Case &c : cases) {
        QTemporaryDir dir;
        const QString path = dir.filePath("serena-local.yaml");
        test::writeAll(path, c.yaml.toUtf8());
        const auto result = test::runTask(service.repairIfBlocked(profileAt(path)));
        EXPECT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(QString::fromUtf8(test::readAll(path)), c.yaml) << c.label;
        EXPECT_EQ(folderEntries(dir.path()), QStringList{"serena-local.yaml"}) << c.label;
    }

    QTemporaryDir dir;
    TunnelProfileData missing;
    missing.name = "gone";
    missing.path = dir.filePath("gone.yaml");
    EXPECT_FALSE(test::runTask(service.repairIfBlocked(TunnelProfile(missing))).has_value());
    EXPECT_TRUE(folderEntries(dir.path()).isEmpty());
}

TEST(TunnelAdminPortRepairServiceTest, MovesABlockedPortKeepingQuotesCommentAndLineEnds) {
    HeldPort held;
    QTemporaryDir dir;
    const QString path = dir.filePath("serena-local.yaml");
    const QString before = "name: serena-local\r\nhealth:\r\n  listen_addr :  '127.0.0.1:" +
                           QString::number(held.port()) +
                           "'   # admin endpoints\r\nmcp:\r\n  url: http://127.0.0.1:9121/mcp\r\n";
    test::writeAll(path, before.toUtf8());

    test::HeldLoopbackPorts ports(1);
    const TunnelAdminPortRepairService service = searchOver(ports);
    ports.releaseAll();
    const auto result = test::runTask(service.repairIfBlocked(profileAt(path)));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->oldPort(), held.port());
    EXPECT_EQ(result->newPort(), ports.first());

    const QString expected = "name: serena-local\r\nhealth:\r\n  listen_addr :  '127.0.0.1:" +
                             QString::number(result->newPort()) +
                             "'   # admin endpoints\r\nmcp:\r\n  url: http://127.0.0.1:9121/mcp\r\n";
    EXPECT_EQ(QString::fromUtf8(test::readAll(path)), expected);

    const TunnelProfile &repaired = result->profile();
    EXPECT_EQ(repaired.rawYaml(), expected);
    EXPECT_EQ(repaired.healthAddress(), "127.0.0.1:" + QString::number(result->newPort()));
    EXPECT_FALSE(repaired.pid().has_value());
    EXPECT_EQ(repaired.state(), TunnelProfileState::stopped);
    EXPECT_EQ(repaired.lastMessage(), QString("Admin/Health port repaired: %1 -> %2")
                                          .arg(held.port())
                                          .arg(result->newPort()));
    EXPECT_EQ(repaired.name(), "serena-local");

    // The folder holds the profile and its backup with the old text, no temporary file.
    const QStringList entries = folderEntries(dir.path());
    ASSERT_EQ(entries.size(), 2) << entries.join(",").toStdString();
    EXPECT_EQ(entries[0], "serena-local.yaml");
    EXPECT_TRUE(entries[1].startsWith("serena-local.yaml.bak-admin-port-"));
    EXPECT_EQ(QString::fromUtf8(test::readAll(dir.filePath(entries[1]))), before);
}

TEST(TunnelAdminPortRepairServiceTest, NewPortAvoidsPortsOfSiblingProfilesAndBusyPorts) {
    HeldPort held;
    // A sibling profile names the port where the search starts (in double
    // quotes), another program holds the next one, so the one after is
    // chosen. Files that are not .yaml do not count.
    test::HeldLoopbackPorts ports(3);
    const int start = ports.first();
    QTemporaryDir dir;
    const QString path = dir.filePath("a.yaml");
    test::writeAll(path, ("listen_addr: \"127.0.0.1:" + QString::number(held.port()) + "\"\n").toUtf8());
    test::writeAll(dir.filePath("b.YAML"), ("  listen_addr: \"127.0.0.1:" + QString::number(start) + "\"\n").toUtf8());
    test::writeAll(dir.filePath("c.yml"), ("listen_addr: 127.0.0.1:" + QString::number(start + 2) + "\n").toUtf8());
    QDir(dir.path()).mkpath("sub.yaml");

    const TunnelAdminPortRepairService service = searchOver(ports);
    ports.release(start);
    ports.release(start + 2);
    ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(start));
    ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(start + 2));
    ASSERT_FALSE(TunnelAdminPortRepairService::isPortBindable(start + 1));
    const auto result = test::runTask(service.repairIfBlocked(profileAt(path, "a")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->newPort(), start + 2);
    EXPECT_EQ(QString::fromUtf8(test::readAll(path)), "listen_addr: \"127.0.0.1:" + QString::number(start + 2) + "\"\n");
}

TEST(TunnelAdminPortRepairServiceTest, APipeADeviceOrAHugeFileInTheFolderIsPassedOverAndTheOthersStillCount) {
    HeldPort held;
    test::HeldLoopbackPorts ports(2);
    const int start = ports.first();
    QTemporaryDir dir;
    const QString path = dir.filePath("a.yaml");
    test::writeAll(path, ("listen_addr: 127.0.0.1:" + QString::number(held.port()) + "\n").toUtf8());
    // Reading the pipe would wait for ever, the device and the sparse
    // 2 GiB file would fill memory.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe.yaml")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.filePath("zero.yaml")));
    {
        QFile huge(dir.filePath("huge.yaml"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.write("listen_addr: 127.0.0.1:" + QByteArray::number(start + 1) + "\n") > 0);
        ASSERT_TRUE(huge.resize(qint64(2) << 30));
    }
    test::writeAll(dir.filePath("b.yaml"), ("listen_addr: 127.0.0.1:" + QString::number(start) + "\n").toUtf8());

    EXPECT_EQ(TunnelAdminPortRepairService::portsNamedInFolder(dir.path()), (QSet<int>{held.port(), start}));
    const TunnelAdminPortRepairService service = searchOver(ports);
    ports.releaseAll();
    ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(start + 1));
    const auto result = test::runTask(service.repairIfBlocked(profileAt(path, "a")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->newPort(), start + 1);
}

TEST(TunnelAdminPortRepairServiceTest, PortSearchWrapsFromTheTopOfTheRange) {
    HeldPort held;
    // The search starts at the top of the range, which this test holds.
    test::HeldLoopbackPorts ports(2);
    QTemporaryDir dir;
    const QString path = dir.filePath("a.yaml");
    test::writeAll(path, ("listen_addr: 127.0.0.1:" + QString::number(held.port()) + "\n").toUtf8());
    const TunnelAdminPortRepairService service = searchOver(ports, ports.last() - ports.first());
    ports.release(ports.first());
    ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(ports.first()));
    ASSERT_FALSE(TunnelAdminPortRepairService::isPortBindable(ports.last()));
    const auto result = test::runTask(service.repairIfBlocked(profileAt(path, "a")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->newPort(), ports.first());
}

TEST(TunnelAdminPortRepairServiceTest, PortBindabilityTable) {
    HeldPort held;
    EXPECT_FALSE(TunnelAdminPortRepairService::isPortBindable(0));
    EXPECT_FALSE(TunnelAdminPortRepairService::isPortBindable(-1));
    EXPECT_FALSE(TunnelAdminPortRepairService::isPortBindable(65536));
    EXPECT_FALSE(TunnelAdminPortRepairService::isPortBindable(held.port()));
    const int port = held.port();
    held.server.close();
    EXPECT_TRUE(TunnelAdminPortRepairService::isPortBindable(port));
}

TEST(TunnelAdminPortRepairServiceTest, NewPortAlsoAvoidsMcpUrlPortsAndOtherListenHostsOfTheFolder) {
    HeldPort held;
    test::HeldLoopbackPorts ports(5);
    const int start = ports.first();
    QTemporaryDir dir;
    const QString path = dir.filePath("a.yaml");
    // The profile's own MCP URL and a stopped sibling's listen address on
    // another host and its MCP URL all count; a remote URL's port does not.
    test::writeAll(path, ("listen_addr: 127.0.0.1:" + QString::number(held.port()) + "\nurl: http://127.0.0.1:" +
                          QString::number(start) + "/mcp\n")
                             .toUtf8());
    test::writeAll(dir.filePath("b.yaml"), ("listen_addr: localhost:" + QString::number(start + 1) +
                                            "\n  url: \"http://localhost:" + QString::number(start + 2) +
                                            "/mcp\"\nurl: http://example.com:" + QString::number(start + 3) + "/\n")
                                               .toUtf8());

    EXPECT_EQ(TunnelAdminPortRepairService::portsNamedInFolder(dir.path()),
              (QSet<int>{held.port(), start, start + 1, start + 2}));
    const TunnelAdminPortRepairService service = searchOver(ports);
    ports.releaseAll();
    for (int port = start; port <= start + 4; ++port) {
        ASSERT_TRUE(TunnelAdminPortRepairService::isPortBindable(port));
    }
    const auto result = test::runTask(service.repairIfBlocked(profileAt(path, "a")));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->newPort(), start + 3);
}

TEST(TunnelAdminPortRepairServiceTest, ARepairKeepsTheFilesModeAndMarkAndRefusesTextThatIsNotUtf8) {
    HeldPort held;
    test::HeldLoopbackPorts ports(1);
    const TunnelAdminPortRepairService service = searchOver(ports);
    ports.releaseAll();
    const QByteArray listen = "  listen_addr: 127.0.0.1:" + QByteArray::number(held.port()) + "\n";
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    {
        // A profile may name a key file: only its owner reads it, before and after.
        QTemporaryDir dir;
        const QString path = dir.filePath("serena-local.yaml");
        const QByteArray before = "\xEF\xBB\xBFname: \xE0\xB8\x97\xE0\xB8\xB5\xE0\xB8\xA1\nhealth:\n" + listen;
        test::writeAll(path, before);
        ASSERT_TRUE(QFile::setPermissions(path, ownerOnly));
        const QFile::Permissions mode = QFile::permissions(path);
        const auto result = test::runTask(service.repairIfBlocked(profileAt(path)));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(QFile::permissions(path), mode);
        EXPECT_EQ(test::readAll(path), "\xEF\xBB\xBFname: \xE0\xB8\x97\xE0\xB8\xB5\xE0\xB8\xA1\nhealth:\n  listen_addr: "
                                       "127.0.0.1:" +
                                           QByteArray::number(result->newPort()) + "\n");
    }
    {
        // Bytes that are not UTF-8 would be lost: the file is left as it is.
        QTemporaryDir dir;
        const QString path = dir.filePath("serena-local.yaml");
        const QByteArray before = "name: caf\xE9\nhealth:\n" + listen;
        test::writeAll(path, before);
        ASSERT_TRUE(QFile::setPermissions(path, ownerOnly));
        const QFile::Permissions mode = QFile::permissions(path);
        try {
            test::runTask(service.repairIfBlocked(profileAt(path)));
            ADD_FAILURE() << "expected a refusal";
        } catch (const std::exception &error) {
            EXPECT_EQ(QString::fromUtf8(error.what()),
                      "Bad state: Profile file " + QDir::toNativeSeparators(path) +
                          " holds text that is not UTF-8; change it in a text editor so that nothing else in it is "
                          "lost.");
        }
        EXPECT_EQ(test::readAll(path), before);
        EXPECT_EQ(QFile::permissions(path), mode);
        EXPECT_EQ(folderEntries(dir.path()), QStringList{"serena-local.yaml"});
    }
}
