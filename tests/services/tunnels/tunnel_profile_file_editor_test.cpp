#include "services/tunnels/tunnel_profile_file_editor.h"
#include "services/tunnels/tunnel_profile_file_reader.h"

#include "core/errors.h"
#include "support/error_capture.h"
#include "support/qt_printers.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// A profile folder with one profile file and a project folder beside it.
struct ProfileFolder {
    QTemporaryDir dir;
    QString profiles;
    QString project;

    ProfileFolder() {
        profiles = dir.filePath("profiles");
        project = dir.filePath("my project");
        QDir().mkpath(profiles);
        QDir().mkpath(project);
    }

    TunnelProfile write(const QString &name, const QString &yaml, const QString &mcpServerUrl = {}) {
        const QString path = QDir(profiles).filePath(name + ".yaml");
        test::writeAll(path, yaml.toUtf8());
        TunnelProfileData d;
        d.name = name;
        d.path = path;
        d.rawYaml = yaml;
        d.mcpServerUrl = mcpServerUrl;
        return TunnelProfile(d);
    }

    QStringList entries() const { return QDir(profiles).entryList(QDir::Files, QDir::Name); }
};

const QString kUrlProfile = "name: alpha\n"
                            "health:\n"
                            "  listen_addr: 127.0.0.1:18080   # admin\n"
                            "mcp:\n"
                            "  server_urls:\n"
                            "    - name: serena\n"
                            "      url: \"http://127.0.0.1:9121/mcp\"  # serena\n"
                            "      url: http://127.0.0.1:9999/mcp\n"
                            "listen_addr: 127.0.0.1:1\n";

} // namespace

TEST(TunnelProfileFileEditorTest, EditsOnlyTheFirstLineOfEachKeyKeepingCommentsAndLineBreaks) {
    struct Case {
        const char *label;
        QString yaml;
        QString listen;
        QString url;
        QString expected;
    };
    const Case cases[] = {
        {"unquoted value: the comment follows the closing quote", kUrlProfile, " 127.0.0.1:19000 ",
         "http://127.0.0.1:9200/mcp",
         "name: alpha\nhealth:\n  listen_addr: \"127.0.0.1:19000\"# admin\nmcp:\n  server_urls:\n"
         "    - name: serena\n      url: \"http://127.0.0.1:9200/mcp\"  # serena\n      url: http://127.0.0.1:9999/mcp\n"
         "listen_addr: 127.0.0.1:1\n"},
        {"quoted values keep the blanks before their comments",
         "listen_addr: '127.0.0.1:18080'   # admin\nurl: \"http://x:1/mcp\"\n", "localhost:18081",
         "http://127.0.0.1:9200/mcp",
         "listen_addr: \"localhost:18081\"   # admin\nurl: \"http://127.0.0.1:9200/mcp\"\n"},
        {"CR LF line ends stay", "listen_addr: 127.0.0.1:18080\r\nurl: http://127.0.0.1:9121/mcp # s\r\n",
         "127.0.0.1:19000", "http://127.0.0.1:9200/mcp",
         "listen_addr: \"127.0.0.1:19000\"\r\nurl: \"http://127.0.0.1:9200/mcp\"# s\r\n"},
    };
    for (const Case &c : cases) {
        ProfileFolder folder;
        const TunnelProfile profile = folder.write("alpha", c.yaml);
        const ProfileConfigurationEdit edit = TunnelProfileFileEditor::planConfigurationUpdate(
            c.listen, "ignored in URL mode", c.url, " alpha ", profile, folder.project);
        EXPECT_EQ(edit.text.toStdString(), c.expected.toStdString()) << c.label;
        EXPECT_EQ(edit.name, "alpha") << c.label;
        EXPECT_FALSE(edit.movesFile) << c.label;
    }
}

TEST(TunnelProfileFileEditorTest, UrlModeKeepsTheProfileUrlWhenNoneIsGiven) {
    ProfileFolder folder;
    const TunnelProfile profile =
        folder.write("alpha", "listen_addr: 127.0.0.1:18080\nurl: http://127.0.0.1:9121/mcp\n", "http://127.0.0.1:9121/mcp");
    const ProfileConfigurationEdit edit = TunnelProfileFileEditor::planConfigurationUpdate(
        "127.0.0.1:18080", "", "", "alpha", profile, folder.project);
    EXPECT_EQ(edit.text, "listen_addr: \"127.0.0.1:18080\"\nurl: \"http://127.0.0.1:9121/mcp\"\n");
}

TEST(TunnelProfileFileEditorTest, CommandModeQuotesTheProjectFolder) {
    struct Case {
        const char *label;
        QString command;
        QString expectedLine;
    };
    ProfileFolder folder;
    const QString project = QDir(folder.project).absolutePath();
    // The folder in double quotes, escaped once more inside the YAML string.
    const QString escapedProject = "\\\"" + project + "\\\"";
    const Case cases[] = {
        {"bare folder", "serena start-mcp-server --project old/folder --context chatgpt",
         "  command: \"serena start-mcp-server --project " + escapedProject + " --context chatgpt\"  # mcp"},
        {"quoted folder with blanks, any letter case", "serena --PROJECT \"C:\\\\Old Dir\" --x",
         "  command: \"serena --PROJECT " + escapedProject + " --x\"  # mcp"},
    };
    for (const Case &c : cases) {
        const TunnelProfile profile = folder.write(
            "beta", "listen_addr: 127.0.0.1:18080\nmcp:\n  command: \"old --project x\"  # mcp\n  command: \"keep\"\n");
        const ProfileConfigurationEdit edit = TunnelProfileFileEditor::planConfigurationUpdate(
            "127.0.0.1:18081", c.command, "", "beta", profile, folder.project + "/");
        EXPECT_EQ(edit.text.toStdString(),
                  ("listen_addr: \"127.0.0.1:18081\"\nmcp:\n" + c.expectedLine + "\n  command: \"keep\"\n").toStdString())
            << c.label;
    }
}

TEST(TunnelProfileFileEditorTest, RefusesBadSettingsWithTheFirstFailingMessage) {
    ProfileFolder folder;
    const QString good = "listen_addr: 127.0.0.1:18080\nurl: http://127.0.0.1:9121/mcp\ncommand: \"s --project x\"\n";
    folder.write("taken", "listen_addr: 127.0.0.1:1\n");
    const QString nameMessage = "Profile name must be a valid file name without .yaml or path separators.";
    const QString listenMessage = "Health listen address must contain a valid port, for example 127.0.0.1:18080.";
    const QString urlMessage = "Serena MCP URL must be a valid local http URL.";
    struct Case {
        QString name;
        QString folder;
        QString listen;
        QString command;
        QString url;
        QString yaml;
        QString expected;
    };
    const QString project = folder.project;
    const Case cases[] = {
        {"", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"   ", "/missing", "", "", "", good, nameMessage},
        {"alpha.YAML", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"a/b", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"a\\b", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"-lead", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {".hidden", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"a b", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"a\nb", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"caf\u00e9", project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"a" + QString(128, 'b'), project, "127.0.0.1:1", "", "http://a:1/", good, nameMessage},
        {"alpha", "  ", "127.0.0.1:1", "", "http://a:1/", good, "Serena project folder does not exist: "},
        {"alpha", project + "/nope", "x", "", "", good, "Serena project folder does not exist: " + project + "/nope"},
        {"alpha", project, "127.0.0.1", "", "http://a:1/", good, listenMessage},
        {"alpha", project, "127.0.0.1:0", "", "http://a:1/", good, listenMessage},
        {"alpha", project, "127.0.0.1:70000", "", "http://a:1/", good, listenMessage},
        {"alpha", project, "127.0.0.1:1\nextra: key", "", "http://a:1/", good, listenMessage},
        {"alpha", project, "127.0.0.1:1", "", "https://127.0.0.1:1/mcp", good, urlMessage},
        {"alpha", project, "127.0.0.1:1", "", "http:///mcp", good, urlMessage},
        {"alpha", project, "127.0.0.1:1", "", "http://127.0.0.1:0/mcp", good, urlMessage},
        {"alpha", project, "127.0.0.1:1", "", "http://127.0.0.1:1/mcp\"\nextra: \"key", good, urlMessage},
        {"alpha", project, "127.0.0.1:1", "  ", "", good, "MCP command is required."},
        {"alpha", project, "127.0.0.1:1", "serena start --proj x", "", good, "MCP command does not contain --project."},
        {"alpha", project, "127.0.0.1:1", "serena --project x\nextra: key", "", good,
         "MCP command must be a single line without control characters."},
        {"alpha", project, "127.0.0.1:1", "", "http://a:1/", "url: x\n", "Profile YAML does not contain health.listen_addr."},
        {"alpha", project, "127.0.0.1:1", "", "http://a:1/", "listen_addr: x\n",
         "Profile YAML does not contain mcp.server_urls.url."},
        {"alpha", project, "127.0.0.1:1", "s --project x", "", "listen_addr: x\ncommand: s --project x\n",
         "Profile YAML does not contain a quoted mcp command."},
        {"taken", project, "127.0.0.1:1", "", "http://a:1/", good, "Profile 'taken' already exists."},
    };
    for (const Case &c : cases) {
        const TunnelProfile profile = folder.write("alpha", c.yaml);
        const QString before = QString::fromUtf8(test::readAll(profile.path()));
        EXPECT_EQ(test::errorOf([&] {
                      TunnelProfileFileEditor::planConfigurationUpdate(c.listen, c.command, c.url, c.name, profile,
                                                                       c.folder);
                  }),
                  "Bad state: " + c.expected)
            << c.name.toStdString() << " / " << c.listen.toStdString();
        EXPECT_EQ(folder.entries(), QStringList({"alpha.yaml", "taken.yaml"}));
        EXPECT_EQ(QString::fromUtf8(test::readAll(profile.path())), before);
    }
}

TEST(TunnelProfileFileEditorTest, EveryWrittenSettingReadsBackAsWritten) {
    ProfileFolder folder;
    const QString cutMessage = " cannot contain quotes, \"#\" or backslashes: the profile file would not read it back "
                               "as written.";
    struct Case {
        QString listen;
        QString url;      // "" : command mode
        QString command;
        bool refused;     // the value cannot be stored so that it reads back whole
        QString setting;  // the refused setting
    };
    const Case cases[] = {
        {"127.0.0.1:18080", "http://127.0.0.1:9121/mcp", "", false, ""},
        {" localhost:18080 ", "  http://[::1]:9121/mcp?x=1&y=%27 ", "", false, ""},
        {"127.0.0.1:18080", "http://127.0.0.1:9121/m%23cp", "", false, ""},
        {"127.0.0.1:18080#admin", "http://127.0.0.1:9121/mcp", "", true, "Health listen address"},
        {"127.0.0.1:18080", "http://127.0.0.1:9121/mcp#section", "", true, "Serena MCP URL"},
        {"127.0.0.1:18080", "http://127.0.0.1:9121/mcp?name='x'", "", true, "Serena MCP URL"},
        {"127.0.0.1:18080", "http://user:pa'ss@127.0.0.1:9121/mcp", "", true, "Serena MCP URL"},
        // The command is written escaped inside double quotes: quotes,
        // backslashes and "#" all read back.
        {"127.0.0.1:18080", "", "serena --project x --note \"a # b\" --path C:\\work\\ --q 'it'", false, ""},
        {"127.0.0.1:18080", "", "serena --project x --end \\", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.listen.toStdString() + " " + c.url.toStdString() + " " + c.command.toStdString());
        const QString yaml = c.url.isEmpty() ? "health:\n  listen_addr: 127.0.0.1:1\ncommand: \"s --project y\"\n"
                                             : kUrlProfile;
        const TunnelProfile profile = folder.write("alpha", yaml);
        if (c.refused) {
            EXPECT_EQ(test::errorOf([&] {
                          TunnelProfileFileEditor::planConfigurationUpdate(c.listen, c.command, c.url, "alpha", profile,
                                                                           folder.project);
                      }),
                      "Bad state: " + c.setting + cutMessage);
            continue;
        }
        const ProfileConfigurationEdit edit =
            TunnelProfileFileEditor::planConfigurationUpdate(c.listen, c.command, c.url, "alpha", profile, folder.project);
        const TunnelProfile read = TunnelProfileFileReader::parseProfileYaml(profile.path(), "alpha", edit.text);
        EXPECT_EQ(read.healthAddress(), c.listen.trimmed());
        if (!c.url.isEmpty()) {
            EXPECT_EQ(read.mcpServerUrl(), c.url.trimmed());
        } else {
            EXPECT_TRUE(read.command().startsWith("serena --project \"")) << read.command().toStdString();
            EXPECT_EQ(QDir::cleanPath(read.projectPath()), QDir(folder.project).absolutePath());
            EXPECT_EQ(read.command().section(folder.project + "\"", 1), c.command.section("--project x", 1));
        }
    }
}

TEST(TunnelProfileFileEditorTest, AProfileFileThatIsNotUtf8IsNotEditedThroughItsListedText) {
    ProfileFolder folder;
    const QByteArray bytes = "# f\xfcr Andr\xe9\n" + kUrlProfile.toUtf8();
    const QString path = QDir(folder.profiles).filePath("latin.yaml");
    test::writeAll(path, bytes);
    const TunnelProfile profile = TunnelProfileFileReader::parseProfileYaml(
        path, "latin", TunnelProfileFileReader::decodeProfileText(test::readAll(path)));
    EXPECT_EQ(profile.healthAddress(), "127.0.0.1:18080");
    EXPECT_EQ(test::errorOf([&] {
                  TunnelProfileFileEditor::planConfigurationUpdate("127.0.0.1:18081", "", "", "latin", profile,
                                                                   folder.project);
              }),
              "Bad state: Profile file " + path +
                  " holds text that is not UTF-8; change it in a text editor so that nothing else in it is lost.");
    EXPECT_EQ(test::readAll(path), bytes);
}

TEST(TunnelProfileFileEditorTest, AcceptsHostsPortsAndNamesThatTunnelClientAccepts) {
    ProfileFolder folder;
    const TunnelProfile profile = folder.write("alpha", "listen_addr: x\nurl: y\n");
    // An http URL without a port (port 80) and one whose host is not a
    // loopback address pass; so do the longest and the dotted names.
    for (const QString &url : {QString("http://127.0.0.1/mcp"), QString("HTTP://example.com:9121/mcp")}) {
        EXPECT_NO_THROW(TunnelProfileFileEditor::planConfigurationUpdate("127.0.0.1:65535", "", url, "alpha", profile,
                                                                         folder.project));
    }
    for (const QString &name : {QString("a") + QString(127, 'b'), QString("9.serena_local-2"), QString("A")}) {
        EXPECT_TRUE(TunnelProfileFileEditor::isAcceptedProfileName(name)) << name.toStdString();
    }
}

TEST(TunnelProfileFileEditorTest, RenameMovesTheFileAndKeepsTheBackupUnderTheOldName) {
    ProfileFolder folder;
    const QString yaml = "listen_addr: 127.0.0.1:18080\nurl: http://127.0.0.1:9121/mcp\n";
    const TunnelProfile profile = folder.write("alpha", yaml, "http://127.0.0.1:9121/mcp");
    const ProfileConfigurationEdit edit = TunnelProfileFileEditor::planConfigurationUpdate(
        "127.0.0.1:18090", "", "", "gamma", profile, folder.project);
    ASSERT_TRUE(edit.movesFile);
    TunnelProfileFileEditor::writeConfigurationEdit(edit, "123");
    EXPECT_EQ(folder.entries(), QStringList({"alpha.yaml.bak", "gamma.yaml"}));
    EXPECT_EQ(QString::fromUtf8(test::readAll(folder.profiles + "/alpha.yaml.bak")), yaml);
    EXPECT_EQ(QString::fromUtf8(test::readAll(folder.profiles + "/gamma.yaml")), edit.text);
    EXPECT_EQ(edit.writtenPath(), QFileInfo(folder.profiles + "/gamma.yaml").absoluteFilePath());
}

TEST(TunnelProfileFileEditorTest, ALetterCaseRenameWritesTheOldFileInPlace) {
    ProfileFolder folder;
    const TunnelProfile profile = folder.write("alpha", "listen_addr: 127.0.0.1:18080\nurl: http://127.0.0.1:1/\n", "http://127.0.0.1:1/");
    test::writeAll(folder.profiles + "/alpha.yaml.bak", "older backup");
    const ProfileConfigurationEdit edit =
        TunnelProfileFileEditor::planConfigurationUpdate("127.0.0.1:18090", "", "", "ALPHA", profile, folder.project);
    EXPECT_FALSE(edit.movesFile);
    EXPECT_EQ(edit.name, "ALPHA");
    TunnelProfileFileEditor::writeConfigurationEdit(edit, "123");
    EXPECT_EQ(folder.entries(), QStringList({"alpha.yaml", "alpha.yaml.bak"}));
    EXPECT_EQ(QString::fromUtf8(test::readAll(folder.profiles + "/alpha.yaml")), edit.text);
    EXPECT_EQ(QString::fromUtf8(test::readAll(folder.profiles + "/alpha.yaml.bak")), profile.rawYaml());
}

TEST(TunnelProfileFileEditorTest, ReplacingTheWholeTextKeepsABackupAndTheLineBreakStyle) {
    struct Case {
        const char *label;
        QString old;
        QString next;
        QString written;
    };
    const Case cases[] = {
        {"LF file, LF text", "a: 1\nb: 2\n", "a: 3\n", "a: 3\n"},
        {"CR LF file, LF text from an editor", "a: 1\r\nb: 2\r\n", "a: 3\nb: 4\n", "a: 3\r\nb: 4\r\n"},
        {"CR LF file, text that chose its own breaks", "a: 1\r\n", "a: 3\r\nb: 4\n", "a: 3\r\nb: 4\n"},
        {"mixed file", "a: 1\r\nb: 2\n", "a: 3\n", "a: 3\n"},
        {"not trimmed", "a: 1\n", "  a: 3\n\n", "  a: 3\n\n"},
    };
    for (const Case &c : cases) {
        ProfileFolder folder;
        const TunnelProfile profile = folder.write("alpha", c.old);
        EXPECT_EQ(TunnelProfileFileEditor::replaceProfileText(profile.path(), c.next, "42"), c.written) << c.label;
        EXPECT_EQ(QString::fromUtf8(test::readAll(profile.path())), c.written) << c.label;
        EXPECT_EQ(QString::fromUtf8(test::readAll(profile.path() + ".bak")), c.old) << c.label;
        EXPECT_EQ(folder.entries(), QStringList({"alpha.yaml", "alpha.yaml.bak"})) << c.label;
    }
}

TEST(TunnelProfileFileEditorTest, EscapesForDoubleQuotedYaml) {
    EXPECT_EQ(TunnelProfileFileEditor::escapeYaml("C:\\a \"b\""), "C:\\\\a \\\"b\\\"");
    EXPECT_TRUE(TunnelProfileFileEditor::hasControlCharacters("a\tb"));
    EXPECT_TRUE(TunnelProfileFileEditor::hasControlCharacters(QString("a") + QChar(0x2028)));
    EXPECT_FALSE(TunnelProfileFileEditor::hasControlCharacters("127.0.0.1:1 \u00e9"));
}
