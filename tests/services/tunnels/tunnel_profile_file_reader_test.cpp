#include "services/tunnels/tunnel_profile_file_reader.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {
TunnelProfile parse(const QString &yaml) {
    return TunnelProfileFileReader::parseProfileYaml(QStringLiteral("/p/alpha.yaml"), QStringLiteral("alpha"), yaml);
}
} // namespace

TEST(TunnelProfileListingTest, ReadsNameTabPathLinesAndSkipsTheRest) {
    const QString output = QStringLiteral(
        "  alpha \t  /p/alpha.yaml  \r\n"
        "no tab here\n"
        "\t/p/nameless.yaml\n"
        "pathless\t   \r"
        "\n"
        "beta\t/p/beta.yaml\tmore\n"
        // A name listed again is the profile listed already.
        "alpha\t/p/alpha-copy.yaml");
    const QList<TunnelProfileListing> listings = TunnelProfileFileReader::parseProfileListing(output);
    const QList<TunnelProfileListing> expected = {
        {QStringLiteral("alpha"), QStringLiteral("/p/alpha.yaml")},
        {QStringLiteral("beta"), QStringLiteral("/p/beta.yaml\tmore")},
    };
    EXPECT_EQ(listings, expected);
    EXPECT_TRUE(TunnelProfileFileReader::parseProfileListing(QString()).isEmpty());
}

TEST(TunnelProfileListingTest, ALineWhoseNameTunnelClientNeverGivesOrThatIsTooLongIsSkippedAndCounted) {
    const QString name128 = QStringLiteral("a") + QString(127, u'b');
    const QString longPath = QStringLiteral("/p/") + QString(TunnelProfileFileReader::kMaximumListingLineLength, u'x');
    const struct {
        const char *what;
        QString name;
        QString path;
        bool listed;
    } cases[] = {
        {"a plain name", QStringLiteral("alpha"), QStringLiteral("/p/alpha.yaml"), true},
        {"letters, digits, dot, underscore and dash", QStringLiteral("Serena-local_2.test"), QStringLiteral("/p/s.yaml"), true},
        {"a digit first", QStringLiteral("7up"), QStringLiteral("/p/7up.yaml"), true},
        {"one character", QStringLiteral("x"), QStringLiteral("/p/x.yaml"), true},
        {"128 characters", name128, QStringLiteral("/p/long.yaml"), true},
        {"129 characters", name128 + u'c', QStringLiteral("/p/long.yaml"), false},
        {"a dash first", QStringLiteral("-alpha"), QStringLiteral("/p/alpha.yaml"), false},
        {"a dot first", QStringLiteral(".alpha"), QStringLiteral("/p/alpha.yaml"), false},
        {"an underscore first", QStringLiteral("_alpha"), QStringLiteral("/p/alpha.yaml"), false},
        {"a blank inside", QStringLiteral("my tunnel"), QStringLiteral("/p/t.yaml"), false},
        {"a slash", QStringLiteral("a/b"), QStringLiteral("/p/b.yaml"), false},
        {"a letter outside ASCII", QStringLiteral("caf\u00e9"), QStringLiteral("/p/c.yaml"), false},
        {"a NUL byte", QString::fromUtf8("go\0od", 5), QStringLiteral("/p/good.yaml"), false},
        {"a line longer than the bound", QStringLiteral("alpha"), longPath, false},
        {"a name of 7,000,000 characters", QString(7000000, u'n'), QStringLiteral("/p/n.yaml"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qsizetype refused = -1;
        const QList<TunnelProfileListing> listings =
            TunnelProfileFileReader::parseProfileListing(c.name + u'\t' + c.path + u'\n', &refused);
        if (c.listed) {
            EXPECT_EQ(listings, (QList<TunnelProfileListing>{{c.name, c.path}}));
            EXPECT_EQ(refused, 0);
        } else {
            EXPECT_TRUE(listings.isEmpty());
            EXPECT_EQ(refused, 1);
        }
    }
    // Lines without a tab or with an empty side are no profile names to
    // count; the rest are counted line by line among the valid ones.
    qsizetype refused = -1;
    const QList<TunnelProfileListing> listings = TunnelProfileFileReader::parseProfileListing(
        QStringLiteral("no tab\n\t/p/x.yaml\nbad name\t/p/a.yaml\nalpha\t/p/a.yaml\r\n-x\t/p/a.yaml\r\nbeta\t/p/a.yaml"),
        &refused);
    EXPECT_EQ(listings, (QList<TunnelProfileListing>{{QStringLiteral("alpha"), QStringLiteral("/p/a.yaml")},
                                                     {QStringLiteral("beta"), QStringLiteral("/p/a.yaml")}}));
    EXPECT_EQ(refused, 2);
}

TEST(TunnelProfileFileReaderTest, KeysAreFoundAtAnyIndentationAndTheFirstMatchWins) {
    struct Case {
        const char *yaml;
        const char *health;
        const char *tunnelId;
        const char *url;
    };
    const Case cases[] = {
        {"health:\n  listen_addr: \"127.0.0.1:18123\" # admin\n", "127.0.0.1:18123", "", ""},
        {"listen_addr: 127.0.0.1:18123   # trailing comment\n", "127.0.0.1:18123", "", ""},
        {"    listen_addr:'127.0.0.1:1'\nlisten_addr: 127.0.0.1:2\n", "127.0.0.1:1", "", ""},
        {"tunnel-id: tun_b\ntunnel_id: tun_a\n", "", "tun_b", ""},
        {"x:\n  tunnel_id: \"tun_a\"\n  tunnel-id: tun_b\n", "", "tun_a", ""},
        {"mcp:\n    url: http://127.0.0.1:9121/mcp\r\n    url: http://other\r\n", "", "", "http://127.0.0.1:9121/mcp"},
        {"Listen_Addr: 127.0.0.1:3\n", "", "", ""},
        {"# listen_addr: 127.0.0.1:4\n", "", "", ""},
    };
    for (const Case &c : cases) {
        const TunnelProfile profile = parse(QString::fromUtf8(c.yaml));
        EXPECT_EQ(profile.healthAddress(), QString::fromUtf8(c.health)) << c.yaml;
        EXPECT_EQ(profile.tunnelId(), QString::fromUtf8(c.tunnelId)) << c.yaml;
        EXPECT_EQ(profile.mcpServerUrl(), QString::fromUtf8(c.url)) << c.yaml;
    }
}

TEST(TunnelProfileFileReaderTest, CommandIsUnescapedAndItsProjectFound) {
    struct Case {
        const char *yaml;
        const char *command;
        const char *project;
    };
    const Case cases[] = {
        {R"(  command: "serena start-mcp-server --project \"C:\\My Work\\App\" --transport stdio")",
         R"(serena start-mcp-server --project "C:\My Work\App" --transport stdio)", R"(C:\My Work\App)"},
        {R"(command: "serena --project /home/u/app --x")", "serena --project /home/u/app --x", "/home/u/app"},
        {R"(command: "serena --PROJECT   /srv/a")", "serena --PROJECT   /srv/a", "/srv/a"},
        {R"(command: "serena --project=/srv/a")", "serena --project=/srv/a", ""},
        {R"(command: "a \\\" b")", R"(a \" b)", ""},
        {"command: serena --project /srv/a\n", "", ""},
        {"command: 'serena --project /srv/a'\n", "", ""},
        {"other: 1\n", "", ""},
    };
    for (const Case &c : cases) {
        const TunnelProfile profile = parse(QString::fromUtf8(c.yaml));
        EXPECT_EQ(profile.command(), QString::fromUtf8(c.command)) << c.yaml;
        EXPECT_EQ(profile.projectPath(), QString::fromUtf8(c.project)) << c.yaml;
    }
}

TEST(TunnelProfileFileReaderTest, ABatchFileCalledByTheCommandNamesTheProject) {
    QTemporaryDir dir;
    const QString batch = dir.filePath(QStringLiteral("run serena.cmd"));
    test::writeAll(batch, QByteArray("@echo off\r\nuvx serena start-mcp-server --project \"/work/My App\" --transport stdio\r\n"));

    const QString existing = QStringLiteral("command: \"cmd /c call \\\"%1\\\" extra\"").arg(batch);
    EXPECT_EQ(parse(existing).projectPath(), QStringLiteral("/work/My App"));

    const QString upper = QStringLiteral("command: \"cmd /c CALL \\\"%1\\\"\"").arg(batch);
    EXPECT_EQ(parse(upper).projectPath(), QStringLiteral("/work/My App"));

    const QString missing = QStringLiteral("command: \"cmd /c call \\\"%1\\\"\"").arg(dir.filePath(QStringLiteral("gone.cmd")));
    EXPECT_EQ(parse(missing).projectPath(), QString());

    // A command that names --project itself is searched, not the batch file.
    const QString own = QStringLiteral("command: \"call \\\"%1\\\" --project /own\"").arg(batch);
    EXPECT_EQ(parse(own).projectPath(), QStringLiteral("/own"));

    // A batch file that is not UTF-8 leaves the command as the text searched.
    const QString broken = dir.filePath(QStringLiteral("broken.cmd"));
    test::writeAll(broken, QByteArray("--project /from-file \xFF\xFE\n"));
    EXPECT_EQ(parse(QStringLiteral("command: \"call \\\"%1\\\"\"").arg(broken)).projectPath(), QString());
}

TEST(TunnelProfileFileReaderTest, AFileWithoutKeysStillGivesAFreshProfile) {
    const QString yaml = QStringLiteral("version: 1\n");
    const TunnelProfile profile = parse(yaml);
    EXPECT_EQ(profile.name(), QStringLiteral("alpha"));
    EXPECT_EQ(profile.path(), QStringLiteral("/p/alpha.yaml"));
    EXPECT_EQ(profile.rawYaml(), yaml);
    EXPECT_EQ(profile.healthAddress(), QString());
    EXPECT_EQ(profile.state(), TunnelProfileState::unknown);
    EXPECT_EQ(profile.lastMessage(), QStringLiteral("Not checked"));
    EXPECT_FALSE(profile.pid().has_value());
    EXPECT_FALSE(profile.isAiConnected());
    EXPECT_FALSE(profile.lastAiActivityAt().has_value());
    EXPECT_EQ(profile.aiClientName(), QString());
}
