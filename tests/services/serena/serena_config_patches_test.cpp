/*
 * Checks the text patches that turn off Serena's web dashboard and extend its ChatGPT context, the
 * lookup of Serena's home directory, and the task that applies the dashboard patch on disk. The
 * two patch tests push strings through tables of cases and feed each result back in, so a patch
 * must leave its own output unchanged. The other tests set up environment variables or a tool
 * environment before the code under test runs. Fake peers record how serena was called, which
 * shows whether the configuration was created or merely edited.
 */
#include "services/serena/serena_config_patches.h"

#include "core/errors.h"
#include "support/error_capture.h"
#include "support/fake_peers.h"
#include "support/qt_printers.h"
#include "support/serena_tool_environment.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

struct PatchCase {
    const char *label;
    QString input;
    QString expected;
};

// The two-space indent keeps the sentence inside the block text of prompt. It is computed during
// static initialisation, so lifecyclePromptSentence() must not rely on a dynamically initialised
// global of another source file.
const QString kPromptLine = "  " + lifecyclePromptSentence();
// The order is the one in which missing names are appended. The trailing line break is part of the
// constant, so the case that ends with the list chops one character.
const QString kFiveExcluded = QStringLiteral(
    "  - open_dashboard\n  - onboarding\n  - activate_project\n  - delete_memory\n  - rename_memory\n");

} // namespace

// A key counts when it starts at column zero and its name ends at the colon, so an indented
// web_dashboard and web_dashboard_port are left alone. The whole line is replaced, trailing
// comment included, whatever the value was. A missing key is appended after a blank line and
// without a final line break: text that ends in a line feed gains one more before the key, text
// that does not gains two.
TEST(SerenaConfigPatchesTest, TheGlobalConfigurationGetsTheDashboardOff) {
    const QList<PatchCase> cases{
        {"both keys true, in place, CR LF kept",
         "gui_log_window: true\r\nweb_dashboard: true  # on\r\nnested:\r\n  web_dashboard: true\r\n"
         "web_dashboard_open_on_launch: true\r\nlog_level: 20\r\n",
         "gui_log_window: true\r\nweb_dashboard: false\r\nnested:\r\n  web_dashboard: true\r\n"
         "web_dashboard_open_on_launch: false\r\nlog_level: 20\r\n"},
        {"neither key, with a final line break", "gui_log_window: false\n",
         "gui_log_window: false\n\nweb_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
        {"only an indented key", "tools:\n  web_dashboard: true\n",
         "tools:\n  web_dashboard: true\n\nweb_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
        {"a longer key is another key", "web_dashboard_port: 24282\nweb_dashboard_open_on_launch: yes",
         "web_dashboard_port: 24282\nweb_dashboard_open_on_launch: false\n\nweb_dashboard: false"},
        {"already patched", "web_dashboard: false\nweb_dashboard_open_on_launch: false\n",
         "web_dashboard: false\nweb_dashboard_open_on_launch: false\n"},
        {"lone CR line breaks become LF", "a: 1\rweb_dashboard: true\r",
         "a: 1\nweb_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
        {"empty text", "", "\nweb_dashboard: false\n\nweb_dashboard_open_on_launch: false"},
    };
    for (const PatchCase &c : cases) {
        const QString once = patchSerenaGlobalConfig(c.input);
        EXPECT_EQ(once.toStdString(), c.expected.toStdString()) << c.label;
        EXPECT_EQ(patchSerenaGlobalConfig(once), once) << c.label << " (applied twice)";
    }
}

// Names are merged in order: a list of onboarding, "quoted", onboarding keeps one onboarding and
// the quoted entry, then gains the other four of the five. An inline list becomes a block list
// without its quotes, and blank and comment lines inside a block list disappear. The prompt
// sentence goes just before excluded_tools, followed by a blank line, unless the text already
// holds it.
TEST(SerenaConfigPatchesTest, TheChatGptContextGetsTheExcludedToolsAndThePromptLine) {
    const QList<PatchCase> cases{
        {"inline list in quotes",
         "description: ChatGPT\nprompt: |\n  Be brief.\nexcluded_tools: [\"create_text_file\", 'read_memory', "
         "think]\ntool_description_overrides: {}\n",
         "description: ChatGPT\nprompt: |\n  Be brief.\n" + kPromptLine +
             "\n\nexcluded_tools:\n  - create_text_file\n  - read_memory\n  - think\n" + kFiveExcluded +
             "tool_description_overrides: {}\n"},
        {"a block that already holds one of the five",
         "prompt: |\n  Hi.\nexcluded_tools:\n  - onboarding\n\n    # why\n  - \"quoted\"\n  - onboarding\n\n\n"
         "next: 1\n",
         "prompt: |\n  Hi.\n" + kPromptLine +
             "\n\nexcluded_tools:\n  - onboarding\n  - \"quoted\"\n  - open_dashboard\n  - activate_project\n"
             "  - delete_memory\n  - rename_memory\nnext: 1\n"},
        {"an empty inline list at the end, CR LF, no final line break",
         "mode: x\r\nexcluded_tools: []",
         QString("mode: x\n" + kPromptLine + "\n\nexcluded_tools:\n" + kFiveExcluded.chopped(1))
             .replace("\n", "\r\n")},
        {"the prompt sentence already there",
         "prompt: |\n  " + lifecyclePromptSentence() + " More.\nexcluded_tools:\n  - rename_memory\n",
         "prompt: |\n  " + lifecyclePromptSentence() +
             " More.\nexcluded_tools:\n  - rename_memory\n  - open_dashboard\n  - onboarding\n"
             "  - activate_project\n  - delete_memory\n"},
    };
    for (const PatchCase &c : cases) {
        const QString once = patchChatGptContext(c.input);
        EXPECT_EQ(once.toStdString(), c.expected.toStdString()) << c.label;
        EXPECT_EQ(patchChatGptContext(once), once) << c.label << " (applied twice)";
        EXPECT_EQ(once.count(lifecyclePromptSentence()), 1) << c.label;
    }
}

// The list has to exist already: the patch raises an error rather than adding the key. An indented
// key, a similar name and empty text count as missing.
TEST(SerenaConfigPatchesTest, AContextWithoutATopLevelExcludedToolsKeyIsRefused) {
    for (const QString &text : {QStringLiteral("description: x\nprompt: y\n"),
                                QStringLiteral("nested:\n  excluded_tools: []\n"),
                                QStringLiteral("excluded_tool: [a]\n"), QString()}) {
        EXPECT_EQ(test::errorOf([&] { patchChatGptContext(text); }),
                  "Bad state: Serena ChatGPT context does not define excluded_tools.")
            << text.toStdString();
    }
}

// SERENA_HOME is used as the directory itself, while USERPROFILE and HOME get /.serena added.
// Values are trimmed first and a blank one counts as unset, so two spaces in SERENA_HOME lead to
// /profile/.serena.
TEST(SerenaConfigPatchesTest, SerenasHomeComesFromSerenaHomeThenUserProfileThenHome) {
    struct Case {
        const char *label;
        QString serenaHome, userProfile, home;
        std::optional<QString> expected;
    };
    const QList<Case> cases{
        {"SERENA_HOME trimmed", " /opt/serena ", "/profile", "/home/me", "/opt/serena"},
        {"blank SERENA_HOME", "  ", "/profile", "/home/me", "/profile/.serena"},
        {"HOME when nothing else", "", "", " /home/me ", "/home/me/.serena"},
        {"none", "", "", "", std::nullopt},
    };
    for (const Case &c : cases) {
        // All three are set for each case, even to empty text, because a value inherited from the
        // machine would otherwise decide the result.
        test::ScopedEnvironment serenaHome("SERENA_HOME", c.serenaHome);
        test::ScopedEnvironment userProfile("USERPROFILE", c.userProfile);
        test::ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(serenaHomeDirectory(), c.expected) << c.label;
    }
}

TEST(SerenaConfigPatchesTest, TheDashboardIsTurnedOffAfterSerenaInitMadeTheConfiguration) {
    test::FakePeers peers;
    test::TemporaryAppData appData;
    test::SerenaToolEnvironment serena;
    const QString executable = serena.binDirectory() + "/serena";
    test::runTask(ensureSerenaWebDashboardDisabled(executable));
    // No blank lines and a kept final line break mean that both keys were replaced in place in the
    // file serena init wrote; an appended key looks like the one in the second half of this test.
    EXPECT_EQ(test::readAll(serena.globalConfigPath()),
              QByteArray("language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n"));
    const auto calls = peers.calls("serena");
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls.first().argv, QStringList({"init", "--language-backend", "LSP"}));

    // An existing configuration is only patched, CR LF kept; serena is not run again.
    test::writeAll(serena.globalConfigPath(), "web_dashboard: true\r\nlog_level: 20\r\n");
    test::runTask(ensureSerenaWebDashboardDisabled(executable));
    EXPECT_EQ(test::readAll(serena.globalConfigPath()),
              QByteArray("web_dashboard: false\r\nlog_level: 20\r\n\r\nweb_dashboard_open_on_launch: false"));
    EXPECT_EQ(peers.calls("serena").size(), 1);
}

TEST(SerenaConfigPatchesTest, AWrapperCommandIsNeverRunWithSerenasArguments) {
    // A project's Serena command may be a wrapper: given "init", a shell
    // looks for a script of that name and uvx fetches and runs a tool named
    // init. The serena the tool scan finds makes the configuration instead.
    test::FakePeers peers;
    test::TemporaryAppData appData;
    test::SerenaToolEnvironment serena;
    QTemporaryDir wrappers;
    const QString uvx = wrappers.filePath("uvx");
    const QString uvxRuns = wrappers.filePath("uvx-runs");
    // A run would append its arguments to uvx-runs and exit with 2, so it could not go unnoticed.
    test::writeAll(uvx, ("#!/bin/sh\necho \"$*\" >> '" + uvxRuns +
                         "'\necho 'error: Failed to resolve tool requirement' >&2\nexit 2\n")
                            .toUtf8());
    // Without the execute permission the script could not start, and a missing uvx-runs would
    // prove nothing.
    ASSERT_TRUE(QFile::setPermissions(uvx, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    for (const QString &wrapper : {QStringLiteral("/bin/sh"), uvx}) {
        SCOPED_TRACE(wrapper.toStdString());
        // An existing configuration is only patched, so the file from the first wrapper has to go
        // or the second would cause no init.
        QFile::remove(serena.globalConfigPath());
        // Recorded calls add up over the loop: 0 becomes 1 for the first wrapper, 1 becomes 2 for
        // the second.
        const qsizetype before = peers.calls("serena").size();
        EXPECT_EQ(test::errorOf([&] { test::runTask(ensureSerenaWebDashboardDisabled(wrapper)); }), "(no error)");
        EXPECT_EQ(test::readAll(serena.globalConfigPath()),
                  QByteArray("language_backend: LSP\nweb_dashboard: false\nweb_dashboard_open_on_launch: false\n"));
        const auto calls = peers.calls("serena");
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.last().argv, QStringList({"init", "--language-backend", "LSP"}));
    }
    EXPECT_FALSE(QFileInfo::exists(uvxRuns)) << test::readAll(uvxRuns).toStdString();
}

// The executable does not exist either, yet the error names the home directory, so that is
// resolved before anything is started.
TEST(SerenaConfigPatchesTest, WithoutAnyHomeFolderNothingRuns) {
    test::ScopedEnvironment serenaHome("SERENA_HOME", "");
    test::ScopedEnvironment userProfile("USERPROFILE", "");
    test::ScopedEnvironment home("HOME", "");
    EXPECT_EQ(test::errorOf([] { test::runTask(ensureSerenaWebDashboardDisabled("/nonexistent/serena")); }),
              "Bad state: Unable to resolve Serena home directory.");
}
