/*
 * Checks how the holder of a listening port is found from kernel tables, with no real process or
 * port involved. The first test feeds single table lines to the parser; the second builds a small
 * imitation of /proc in a temporary directory and lets find join its two halves: a table line
 * gives the socket's inode and owner, and a descriptor link naming that inode gives the process.
 * The second test then takes pieces of that tree away, so its steps depend on their order.
 */
#include "platform/port_holder_lookup.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace vendrel;

namespace {

// Lines as the kernel writes them; port 45871 is B32F.
const QByteArray kHeader = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                           "inode\n";

QByteArray tcpLine(const QByteArray &local, const QByteArray &state, uint uid, quint64 inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000  " +
           QByteArray::number(uid) + "        0 " + QByteArray::number(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
}

} // namespace

TEST(PortHolderLookupTest, OnlyAListenerOnThePortAtLoopbackOrEveryAddressCounts) {
    struct Case {
        const char *label;
        QByteArray line;
        std::optional<quint64> inode;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1 listening", tcpLine("0100007F:B32F", "0A", 1000, 77), 77, true},
        {"every address", tcpLine("00000000:B32F", "0A", 1000, 78), 78, false},
        {"::1", tcpLine("00000000000000000000000001000000:B32F", "0A", 1000, 79), 79, true},
        {"every IPv6 address", tcpLine("00000000000000000000000000000000:B32F", "0A", 1000, 80), 80, false},
        {"::ffff:127.0.0.1", tcpLine("0000000000000000FFFF00000100007F:B32F", "0A", 1000, 81), 81, true},
        {"a connection, not a listener", tcpLine("0100007F:B32F", "01", 1000, 82), std::nullopt, false},
        {"another port", tcpLine("0100007F:B330", "0A", 1000, 83), std::nullopt, false},
        {"another address", tcpLine("0200007F:B32F", "0A", 1000, 84), std::nullopt, false},
        {"no inode", tcpLine("0100007F:B32F", "0A", 1000, 0), std::nullopt, false},
        {"the header", kHeader, std::nullopt, false},
        {"cut short", "   0: 0100007F:B32F 00000000:0000 0A\n", std::nullopt, false},
        {"empty", "", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const auto listener = PortHolderLookup::listenerIn(c.line, 45871);
        // An assertion, since the optional is dereferenced below and must agree with the case
        // before that.
        ASSERT_EQ(listener.has_value(), c.inode.has_value());
        if (listener) {
            EXPECT_EQ(listener->inode, *c.inode);
            EXPECT_EQ(listener->uid, 1000u);
            EXPECT_EQ(listener->loopback, c.loopback);
        }
    }
}

TEST(PortHolderLookupTest, FindsTheProcessWhoseDescriptorNamesTheSocket) {
    QTemporaryDir proc;
    const QString root = proc.path();
    ASSERT_TRUE(QDir().mkpath(root + "/net"));
    // An every-address listener of user 0 and the loopback one of user 1000:
    // the loopback one is the lock's rival.
    test::writeAll(root + "/net/tcp", kHeader + tcpLine("00000000:B32F", "0A", 0, 500) +
                                          tcpLine("0100007F:1F90", "0A", 1000, 600));
    // The loopback listener stands in the second table, after a match in the first, so find cannot
    // stop at the first line with the right port. Inode 600 listens on 1F90, which is 8080, and
    // must be passed over.
    test::writeAll(root + "/net/tcp6", kHeader + tcpLine("00000000000000000000000001000000:B32F", "0A", 1000, 700));
    // Process 40 has other sockets, 41 holds socket 700, 42 cannot be looked at.
    for (const char *pid : {"40", "41", "42", "self"}) {
        ASSERT_TRUE(QDir().mkpath(root + "/" + pid + "/fd"));
    }
    // 7000 begins with 700, so a comparison by prefix would wrongly name process 40.
    ASSERT_TRUE(QFile::link("socket:[7000]", root + "/40/fd/3"));
    ASSERT_TRUE(QFile::link("/dev/null", root + "/40/fd/0"));
    ASSERT_TRUE(QFile::link("socket:[700]", root + "/41/fd/5"));
    ASSERT_TRUE(QFile::link("/usr/bin/some-server", root + "/41/exe"));
    // Without permissions the directory cannot be listed by an ordinary user; the search has to go
    // on past it.
    QFile::setPermissions(root + "/42/fd", QFile::Permissions());

    std::optional<PortHolder> holder = PortHolderLookup::find(45871, root);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->uid, std::optional<uint>(1000));
    EXPECT_EQ(holder->pid, std::optional<qint64>(41));
    EXPECT_EQ(holder->program, "/usr/bin/some-server");

    // Without the executable's link the command name is given.
    QFile::remove(root + "/41/exe");
    test::writeAll(root + "/41/comm", "some-server\n");
    // The line end that closes comm is not part of the name.
    EXPECT_EQ(PortHolderLookup::find(45871, root)->program, "some-server");

    // A socket no listed process holds (another user's): its owner only.
    QFile::remove(root + "/41/fd/5");
    // The owner comes from the table line, so it is still known when no descriptor link leads to a
    // process.
    holder = PortHolderLookup::find(45871, root);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->uid, std::optional<uint>(1000));
    EXPECT_FALSE(holder->pid.has_value());
    EXPECT_TRUE(holder->program.isEmpty());

    // Nothing listens on the port.
    EXPECT_FALSE(PortHolderLookup::find(45872, root).has_value());
    // Permissions are given back before the temporary directory is cleaned up.
    QFile::setPermissions(root + "/42/fd", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}
