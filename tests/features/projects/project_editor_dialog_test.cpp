/*
 * Tests a dialog that imports or edits a project, and the functions that turn its values into a
 * stored record. In the dialog tests both writes are scripted and take 100 ms each on a manual
 * clock: the languages go first, and the project follows only if that write succeeds. An import
 * skips the language write. Some fields are locked when saving starts, while others are still read
 * when the record is built after the first write. The record tests call the functions directly and
 * need no window.
 */
#include "features/projects/project_editor_dialog.h"

#include "controllers/profile_linking.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "features/projects/project_language_field.h"
#include "support/app_controller_fixture.h"
#include "widgets/app_action_button.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"
#include "widgets/toggle_switch.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// The keys differ only in id and name, which is enough to see which one was saved.
RuntimeCredential credential(const QString &id, const QString &name) {
    return RuntimeCredential(id, QStringLiteral("OpenAI"), name, QStringLiteral("sk-…"), false, true);
}

// A project whose values differ from those a new one gets, such as a delay of 9 seconds instead of
// 2 and autostart off, so a test can see which of them survive a save.
ProjectProfile storedProject() {
    ProjectProfileData d;
    d.id = QStringLiteral("discovered-profile:shop-mcp");
    d.name = QStringLiteral("Shop");
    d.projectPath = QStringLiteral("/work/shop");
    d.launchSerenaSeparately = true;
    d.serenaExecutable = QStringLiteral("/opt/serena");
    d.serenaArguments = QStringLiteral("start-mcp-server --port 9121");
    d.serenaMcpUrl = QStringLiteral("http://127.0.0.1:9121/mcp");
    d.tunnelExecutable = QStringLiteral("/usr/bin/tunnel-client");
    d.tunnelProfile = QStringLiteral("shop-mcp");
    d.tunnelArguments = QStringLiteral("run --verbose --profile {profile}");
    // Differs from the project's folder; saving puts /work/shop in its place.
    d.workingDirectory = QStringLiteral("/elsewhere");
    d.autoStart = false;
    d.autoRestart = true;
    d.startupDelaySeconds = 9;
    // The platform and the client below are also replaced on saving, by OpenAI and ChatGPT.
    d.aiPlatform = QStringLiteral("Other");
    d.aiClient = QStringLiteral("Other client");
    // None of the fixture's keys has this id, so the dialog has to fall back to the first one,
    // cred-1.
    d.runtimeCredentialId = QStringLiteral("cred-gone");
    return ProjectProfile(d);
}

// Opens dialogs with two known keys and keeps what they write in savedLanguages and saved, so a
// test can check both the content and whether a write took place.
class ProjectEditorDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMotionEnabled(false);
        fixture.access().setCredentials({credential(QStringLiteral("cred-1"), QStringLiteral("Work")),
                                         credential(QStringLiteral("cred-2"), QStringLiteral("Home"))});
        window.resize(1000, 800);
        setLocalizationScope(&window, AppLanguage::english);
        window.show();
    }

    // A dialog whose two writes are scripted and wait on the manual clock.
    ProjectEditorDialog *open(std::optional<ProjectProfile> project, const QString &initialPath = {}) {
        // Loading the values is a coroutine, so it is run to its end before the dialog is built on
        // them. Without a project the dialog imports, and initialPath supplies the folder.
        std::shared_ptr<ProjectEditorValues> values = fixture.run(
            openProjectEditorValues(fixture.controller.get(), std::move(project), initialPath, QStringLiteral("New Project")));
        ProjectEditorDialog::Commands commands;
        commands.saveLanguages = [this](std::optional<QStringList> languages, QString name,
                                        QString path) -> QCoro::Task<bool> {
            // Noted when the write starts, so an entry here does not mean that the write
            // succeeded.
            savedLanguages.push_back(languages);
            (void)name;
            (void)path;
            auto clock = fixture.clock;
            co_await clock->sleep(100ms);
            // Read after the wait, so the flag counts as it stands when the write ends.
            co_return languagesWritten;
        };
        commands.saveProject = [this](ProjectProfile project) -> QCoro::Task<void> {
            auto clock = fixture.clock;
            co_await clock->sleep(100ms);
            // Added only when the write ends. Until the clock has passed its 100 ms, saved stays
            // as it was.
            saved.push_back(project);
        };
        auto *dialog = new ProjectEditorDialog(fixture.controller.get(), values, &window, commands);
        OverlayHost::of(&window)->open(dialog);
        test::pumpEvents();
        return dialog;
    }

    test::ControllerFixture fixture;
    QWidget window;
    // Each entry is one call; the entry itself has no value when no choice of languages was
    // passed.
    std::vector<std::optional<QStringList>> savedLanguages;
    std::vector<ProjectProfile> saved;
    bool languagesWritten = true;
};

// Only the folder is given, so the test shows what the rest of a new record is filled with. The
// tunnel profile stays empty and does not keep the record from being saved.
TEST_F(ProjectEditorDialogTest, ImportOfAFolderStoresANewRecord) {
    ProjectEditorDialog *dialog = open(std::nullopt, QStringLiteral("D:\\work\\shop"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("shop"));
    EXPECT_EQ(dialog->pathField()->text(), QStringLiteral("D:\\work\\shop"));
    // No profile name of its own making: none is listed for the folder.
    EXPECT_EQ(dialog->tunnelProfileField()->text(), QString());
    EXPECT_EQ(dialog->tunnelExecutableField()->text(), QStringLiteral("tunnel-client"));
    EXPECT_TRUE(dialog->autoStartSwitch()->isChecked());
    EXPECT_TRUE(dialog->autoRestartSwitch()->isChecked());
    EXPECT_EQ(dialog->languageField(), nullptr);
    EXPECT_EQ(dialog->credentialBox()->currentIndex(), 0);

    QPointer<ProjectEditorDialog> guard(dialog);
    dialog->saveButton()->click();
    // A new project has just the one write, which ends at 100 ms.
    fixture.advance(150ms);
    test::flushDeletes();
    EXPECT_TRUE(savedLanguages.empty()) << "a new project's languages are not written";
    ASSERT_EQ(saved.size(), 1u);
    const ProjectProfile &p = saved[0];
    // Starts as false for an empty id, which would otherwise pass because the loop has nothing to
    // look at.
    bool digits = !p.id().isEmpty();
    for (const QChar c : p.id()) {
        digits = digits && c.isDigit();
    }
    EXPECT_TRUE(digits) << p.id().toStdString();
    // The id counts microseconds. The same moment in milliseconds is a thousand times smaller,
    // about 1.7 million million, and would fail here.
    EXPECT_GT(p.id().toLongLong(), 1700000000000000LL);
    EXPECT_EQ(p.tunnelArguments(), QStringLiteral("run --profile {profile}"));
    EXPECT_EQ(p.startupDelaySeconds(), 2);
    EXPECT_EQ(p.serenaExecutable(), QStringLiteral("serena"));
    EXPECT_FALSE(p.launchSerenaSeparately());
    EXPECT_EQ(p.workingDirectory(), QStringLiteral("D:\\work\\shop"));
    EXPECT_EQ(p.runtimeCredentialId(), QStringLiteral("cred-1"));
    EXPECT_TRUE(guard.isNull()) << "closed after the save";
}

TEST_F(ProjectEditorDialogTest, EditKeepsSerenaSettingsTunnelArgumentsAndDelayAndResetsTheFixedFields) {
    const ProjectProfile project = storedProject();
    ProjectEditorDialog *dialog = open(project);
    EXPECT_NE(dialog->languageField(), nullptr);
    // The stored key is gone: the first one is chosen and saved.
    EXPECT_EQ(dialog->credentialBox()->currentIndex(), 0);
    // Languages the field does not know, abc and zig, are mixed with two that it knows.
    dialog->languageField()->setSelection(QSet<QString>{QStringLiteral("zig"), QStringLiteral("python"),
                                                        QStringLiteral("abc"), QStringLiteral("dart")});
    // The field reports through the dialog's callback when the picker applies;
    // here the values are set as that callback does.
    const_cast<ProjectEditorValues &>(dialog->values()).languages = dialog->languageField()->selection();
    dialog->saveButton()->click();
    // Covers both writes, which end at 100 and 200 ms.
    fixture.advance(250ms);
    ASSERT_EQ(savedLanguages.size(), 1u);
    // Nothing is dropped. The known languages come first and the unknown ones after them, each
    // group in alphabetical order.
    EXPECT_EQ(savedLanguages[0], (std::optional<QStringList>(QStringList{"dart", "python", "abc", "zig"})));
    ASSERT_EQ(saved.size(), 1u);
    const ProjectProfileData &d = saved[0].data();
    // Most rows expect the stored value back. The working directory follows the project folder,
    // platform and client get their fixed values, and the lost key gives way to cred-1.
    const struct {
        const char *field;
        QString actual;
        QString expected;
    } rows[] = {
        {"id", d.id, project.id()},
        {"name", d.name, QStringLiteral("Shop")},
        {"projectPath", d.projectPath, QStringLiteral("/work/shop")},
        {"serenaExecutable", d.serenaExecutable, QStringLiteral("/opt/serena")},
        {"serenaArguments", d.serenaArguments, QStringLiteral("start-mcp-server --port 9121")},
        {"serenaMcpUrl", d.serenaMcpUrl, QStringLiteral("http://127.0.0.1:9121/mcp")},
        {"tunnelExecutable", d.tunnelExecutable, QStringLiteral("/usr/bin/tunnel-client")},
        {"tunnelProfile", d.tunnelProfile, QStringLiteral("shop-mcp")},
        {"tunnelArguments", d.tunnelArguments, QStringLiteral("run --verbose --profile {profile}")},
        {"workingDirectory", d.workingDirectory, QStringLiteral("/work/shop")},
        {"aiPlatform", d.aiPlatform, QStringLiteral("OpenAI")},
        {"aiClient", d.aiClient, QStringLiteral("ChatGPT")},
        {"runtimeCredentialId", d.runtimeCredentialId, QStringLiteral("cred-1")},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.field;
    }
    EXPECT_TRUE(d.launchSerenaSeparately);
    EXPECT_FALSE(d.autoStart);
    EXPECT_TRUE(d.autoRestart);
    EXPECT_EQ(d.startupDelaySeconds, 9);
}

// Arguments that spell out the profile name must follow a rename, or the tunnel would be started
// with the old profile. The name is replaced only where it stands as a whole word; the {profile}
// placeholder needs no change.
TEST(ProjectEditorRecordTest, HandWrittenTunnelArgumentsFollowARenamedProfile) {
    // The backslash row checks that the new name is inserted letter for letter and not read as a
    // reference in a replacement pattern. An empty new name leaves the arguments alone, since
    // there is nothing to put in.
    struct Case {
        const char *stored;
        const char *newProfile;
        const char *expected;
    };
    // The stored project's profile is shop-mcp.
    const Case cases[] = {
        {"run --profile shop-mcp --log-level debug", "shop-mcp", "run --profile shop-mcp --log-level debug"},
        {"run --profile shop-mcp --log-level debug", "shop-2", "run --profile shop-2 --log-level debug"},
        {"run --verbose --profile {profile}", "shop-2", "run --verbose --profile {profile}"},
        {"run --profile=shop-mcp", "shop-2", "run --profile=shop-2"},
        {"run --profile \"shop-mcp\" --name shop-mcp", "shop-2", "run --profile \"shop-2\" --name shop-2"},
        // Longer names and paths that only contain the old name stay.
        {"run --profile shop-mcp-old --config /etc/shop-mcp/a.yaml", "shop-2",
         "run --profile shop-mcp-old --config /etc/shop-mcp/a.yaml"},
        {"run --profile shop-mcp", "back\\1slash", "run --profile back\\1slash"},
        {"run --profile shop-mcp", "", "run --profile shop-mcp"},
        {"", "shop-2", ""},
    };
    for (const Case &c : cases) {
        ProjectProfileData stored = storedProject().data();
        stored.tunnelArguments = QString::fromUtf8(c.stored);
        ProjectEditorValues values;
        values.project = ProjectProfile(stored);
        values.name = stored.name;
        values.path = stored.projectPath;
        // The blanks around the name check that it is trimmed before it goes into the arguments.
        values.tunnelProfile = QStringLiteral("  %1 ").arg(QString::fromUtf8(c.newProfile));
        const ProjectProfile record = projectFromEditorValues(values, 1);
        EXPECT_EQ(record.tunnelArguments(), QString::fromUtf8(c.expected)) << c.stored << " -> " << c.newProfile;
        EXPECT_EQ(record.startupDelaySeconds(), 9);
    }
}

TEST(ProjectEditorRecordTest, ADiscoveredProjectLaunchesTheLoopbackSerenaItsProfileForwardsToInTheFolderGiven) {
    // The folder in here is the one the user saves, not the one the profile names: the second case
    // lists /work/old and still expects /work/site.
    const QString serenaArguments = QStringLiteral(
        "start-mcp-server --transport streamable-http --host 127.0.0.1 --port 24282 --context chatgpt "
        "--project \"/work/site\" --open-web-dashboard false --log-level INFO");
    const struct {
        const char *what;
        QString profileFolder; // the folder the listed profile names
        QString forwardedTo;   // the MCP URL the profile forwards to
        QString path;          // the folder the user saves
        bool launches;
    } cases[] = {
        {"a profile naming no folder", QString(), QStringLiteral("http://127.0.0.1:24282/mcp"),
         QStringLiteral("/work/site"), true},
        {"the folder changed from the profile's", QStringLiteral("/work/old"), QStringLiteral("http://localhost:24282/mcp"),
         QStringLiteral("/work/site"), true},
        {"a Serena elsewhere", QString(), QStringLiteral("https://mcp.example.com/mcp"), QStringLiteral("/work/site"),
         false},
        {"an MCP server on another path", QStringLiteral("/work/site"), QStringLiteral("http://127.0.0.1:24282/sse"),
         QStringLiteral("/work/site"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TunnelProfileData listed;
        listed.name = QStringLiteral("site-mcp");
        listed.mcpServerUrl = c.forwardedTo;
        listed.projectPath = c.profileFolder;
        ProjectEditorValues values;
        // The project comes from the profile alone, with no stored record behind it, as for a
        // profile that was found but not yet saved.
        values.project = discoveredProjectForProfile(TunnelProfile(listed), std::nullopt);
        values.forwardedMcpUrl = c.forwardedTo;
        values.name = QStringLiteral("Site");
        values.path = c.path;
        values.tunnelProfile = listed.name;
        values.tunnelExecutable = QStringLiteral("tunnel-client");
        const ProjectProfile record = projectFromEditorValues(values, 1);
        // Saving keeps the id of the discovered project instead of giving it a new one.
        EXPECT_EQ(record.id(), values.project->id());
        EXPECT_EQ(record.projectPath(), c.path);
        EXPECT_EQ(record.launchSerenaSeparately(), c.launches);
        // Without a launch both the URL and the arguments stay empty, so the record holds no
        // settings for a Serena it does not start.
        EXPECT_EQ(record.serenaMcpUrl(), c.launches ? c.forwardedTo : QString());
        EXPECT_EQ(record.serenaArguments(), c.launches ? serenaArguments : QString());
    }
}

TEST(ProjectEditorRecordTest, NewIdsAreMicrosecondsSinceTheEpoch) {
    using namespace std::chrono;
    const qint64 before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // Five different readings, taken as fast as the clock moves.
    std::vector<qint64> ids;
    // Readings equal to the last one are skipped, so the five ids differ from their neighbours
    // however coarse the clock is.
    while (ids.size() < 5) {
        const qint64 id = newProjectIdMicros();
        if (ids.empty() || id != ids.back()) {
            ids.push_back(id);
        }
    }
    const qint64 after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    bool allWholeMilliseconds = true;
    for (qint64 id : ids) {
        EXPECT_GE(id, before);
        EXPECT_LE(id, after);
        // One id that is not a multiple of 1000 is enough to show a finer clock. Five true
        // microsecond readings that all end in 000 are very unlikely, which is why several are
        // taken.
        allWholeMilliseconds = allWholeMilliseconds && id % 1000 == 0;
    }
    EXPECT_FALSE(allWholeMilliseconds) << "milliseconds times 1000 are no microseconds";
}

// Three parts: a blank name is ignored, a save under way locks some views while others still
// count, and a failed language write ends the save.
TEST_F(ProjectEditorDialogTest, SavingDisablesOnlyWhatItHasReadAndAFailedLanguageWriteKeepsTheDialog) {
    ProjectEditorDialog *dialog = open(storedProject());
    dialog->nameField()->lineEdit()->setText(QStringLiteral("   "));
    dialog->saveButton()->click();
    EXPECT_FALSE(dialog->values().saving) << "a blank name does nothing";
    EXPECT_TRUE(savedLanguages.empty());

    dialog->nameField()->lineEdit()->setText(QStringLiteral(" Shop 2 "));
    dialog->saveButton()->click();
    EXPECT_TRUE(dialog->values().saving);
    // Views marked false are locked for the length of the save. Those marked true stay open, and
    // the edits below show that the profile name and autostart are taken over even after the
    // click.
    const struct {
        const char *view;
        QWidget *widget;
        bool enabled;
    } views[] = {
        {"path", dialog->pathField(), false},
        {"folder button", dialog->folderButton(), false},
        {"languages", dialog->languageField(), false},
        {"auto restart", dialog->autoRestartSwitch(), false},
        {"save", dialog->saveButton(), false},
        {"name", dialog->nameField(), true},
        {"tunnel profile", dialog->tunnelProfileField(), true},
        {"tunnel executable", dialog->tunnelExecutableField(), true},
        {"runtime key", dialog->credentialBox(), true},
        {"auto start", dialog->autoStartSwitch(), true},
        {"cancel", dialog->cancelButton(), true},
    };
    for (const auto &v : views) {
        EXPECT_EQ(v.widget->isEnabled(), v.enabled) << v.view;
    }
    // Read when the record is built, after the languages were written.
    dialog->tunnelProfileField()->lineEdit()->setText(QStringLiteral(" late-profile "));
    // The stored project has autostart off, so this click turns it on while the language write is
    // still waiting.
    dialog->autoStartSwitch()->click();
    // The languages are written at 100 ms, the record is then built from the fields as they are,
    // and it is stored at 200 ms.
    fixture.advance(250ms);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name(), QStringLiteral("Shop 2"));
    EXPECT_EQ(saved[0].tunnelProfile(), QStringLiteral("late-profile"));
    EXPECT_TRUE(saved[0].autoStart());

    // A failed language write: the dialog stays with the status text.
    languagesWritten = false;
    dialog = open(storedProject());
    dialog->saveButton()->click();
    // The language write fails at 100 ms, and no second write follows, so 150 ms are enough.
    fixture.advance(150ms);
    EXPECT_FALSE(dialog->values().saving);
    EXPECT_TRUE(dialog->errorLabel()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->errorLabel()->text(), fixture.controller->statusMessage());
    // Still the one record from the first part: nothing is stored when the languages could not be
    // written.
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_TRUE(dialog->saveButton()->isEnabled());
}

// Cancel closes the dialog but does not call the save back. Both writes have to finish without it,
// and the record must hold the values it had.
TEST_F(ProjectEditorDialogTest, CancelWhileSavingClosesAndTheSaveGoesOn) {
    ProjectEditorDialog *dialog = open(storedProject());
    QPointer<ProjectEditorDialog> guard(dialog);
    dialog->saveButton()->click();
    dialog->cancelButton()->click();
    // Deletes the dialog before the clock moves, so both writes end after it is gone.
    test::flushDeletes();
    EXPECT_TRUE(guard.isNull());
    fixture.advance(250ms);
    EXPECT_EQ(savedLanguages.size(), 1u);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].name(), QStringLiteral("Shop"));
}

} // namespace
} // namespace vendrel

namespace vendrel {
namespace {

// The height of the window decides: with enough room the body shows all fields, with less the
// dialog shrinks and its body scrolls.
TEST_F(ProjectEditorDialogTest, TheDialogGrowsWithItsFieldsAndScrollsOnlyInAShortWindow) {
    ProjectEditorDialog *dialog = open(storedProject());
    auto *scroll = dialog->findChild<QScrollArea *>();
    ASSERT_NE(scroll, nullptr);
    // 800 px: every field is in view, nothing to scroll.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);
    // A widget that is scrolled or clipped out of view has an empty visible region, so a height
    // above 0 means that part of the switch can be seen.
    EXPECT_TRUE(dialog->autoRestartSwitch()->visibleRegion().boundingRect().height() > 0);
    EXPECT_TRUE(window.rect().contains(dialog->geometry()));

    // 420 px: the dialog stays inside the window and its body scrolls.
    window.resize(1000, 420);
    // The new size reaches the dialog through events, so they must run before its geometry is
    // read.
    test::pumpEvents();
    EXPECT_TRUE(window.rect().contains(dialog->geometry()));
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // The folder button sits on the path box, not on its label.
    const QRect path = dialog->pathField()->editor()->geometry();
    // The centres may differ by one pixel, which leaves room for rounding when the two heights are
    // not both odd or both even.
    EXPECT_NEAR(dialog->folderButton()->geometry().center().y(), path.center().y(), 1);
}

} // namespace
} // namespace vendrel
