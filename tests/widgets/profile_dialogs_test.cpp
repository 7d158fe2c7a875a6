/*
 * Works the profile dialogs as a user does: it starts a dialog's coroutine, finds the widgets by
 * object name, clicks, and checks what the dialog, the toast, the status text and the saved file
 * then say. OpenDialog tells when the dialog function has returned, and settle() lets queued
 * events run, which is needed after opening a dialog and after each click before looking at the
 * result. The profiles and keys come from a snapshot that a test sets before it opens a dialog.
 * Saving also waits on the fixture's manual clock, so those tests advance it in a loop.
 */
#include "widgets/profile_dialogs.h"

#include "ui_foundation/folder_picker.h"
#include "ui_foundation/motion.h"
#include "support/app_controller_fixture.h"
#include "support/fake_peers.h"
#include "support/monospace_check.h"
#include "widgets/app_action_button.h"
#include "widgets/overlay_host.h"
#include "widgets/toast.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace vendrel;
using namespace vendrel::test;

namespace {

// Describes a file that is not on disk: the path is only made up from the name. A test that saves
// must put in a real path and that file's YAML. An empty url makes a profile that has just the
// legacy command.
TunnelProfile profile(const QString &name, const QString &url, const QString &folder = {}) {
    TunnelProfileData data;
    data.name = name;
    data.path = QStringLiteral("/profiles/") + name + QStringLiteral(".yaml");
    data.mcpServerUrl = url;
    data.projectPath = folder;
    data.command = QStringLiteral("serena start-mcp-server --project /p");
    data.healthAddress = QStringLiteral("127.0.0.1:18080");
    data.rawYaml = QStringLiteral("health:\n  listen_addr: 127.0.0.1:18080\n");
    data.state = TunnelProfileState::stopped;
    return TunnelProfile(data);
}

// A dialog function started now; done once it has returned.
class OpenDialog {
public:
    // A QCoro task starts at once and runs on when its Task object is dropped, so the result of
    // watch() can be ignored. The dialog is then under way when the constructor returns, at the
    // latest up to its first wait.
    explicit OpenDialog(QCoro::Task<void> &&task) : _done(std::make_shared<bool>(false)) {
        watch(std::move(task), _done);
    }
    bool done() const { return *_done; }

private:
    // Static, with all it needs passed by value: a coroutine copies its parameters into its own
    // frame but would keep only a pointer to the object. The shared flag can therefore still be
    // set if the OpenDialog has gone before the dialog ends.
    static QCoro::Task<void> watch(QCoro::Task<void> task, std::shared_ptr<bool> done) {
        co_await std::move(task);
        *done = true;
    }
    std::shared_ptr<bool> _done;
};

// The id goes into the label as well, so key("k1") shows in the drop-down as "Key k1 (OpenAI)" and
// the tests can tell keys apart by their text.
RuntimeCredential key(const QString &id) {
    return RuntimeCredential(id, QStringLiteral("OpenAI"), QStringLiteral("Key ") + id, QStringLiteral("sk-…"), false,
                             true);
}

class ProfileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With motion off, opening and closing need no animation time, and settle() is enough to
        // see the result.
        setMotionEnabled(false);
        window.resize(1200, 900);
        window.show();
    }
    void snapshot(const QList<TunnelProfile> &profiles, const QList<ProjectProfile> &projects = {}) {
        ManagerSnapshotData data;
        data.profiles = profiles;
        data.projects = projects;
        fx.access().setSnapshot(ManagerSnapshot(data));
    }
    static void settle() {
        // Handling one event can queue others, so a single round may stop half-way. The number of
        // rounds is fixed, which means this never waits for something that takes time.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    OverlayDialog *top() { return OverlayHost::of(&window)->topDialog(); }
    // Null both when no dialog is open and when the top one has no child of that type and name.
    // Tests use the second to show that a field is absent.
    template <typename T>
    T *field(const char *name) {
        return top() ? top()->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }

    // Declared before the window and so destroyed after it: the controller is still there while
    // the window and its dialogs are taken down.
    ControllerFixture fx;
    QWidget window;
};

} // namespace

TEST_F(ProfileDialogsTest, ConfigurationStartsFromTheProfileAndItsLinkedProject) {
    // Present in the snapshot of every case, but just the two profiles called alpha take from it.
    // Its key is k2, the second in the list, so a result of k2 cannot come from picking the first
    // key.
    const ProjectProfile linked = [] {
        ProjectProfileData data = makeProject(QStringLiteral("p1"), QStringLiteral("alpha")).data();
        data.projectPath = QStringLiteral("/work/alpha-project");
        data.runtimeCredentialId = QStringLiteral("k2");
        return ProjectProfile(data);
    }();
    const struct {
        const char *label;
        TunnelProfile profile;
        std::vector<RuntimeCredential> keys;
        QString path;
        std::optional<QString> key;
    } cases[] = {
        {"linked project: its key and folder", profile(QStringLiteral("alpha"), QStringLiteral("http://127.0.0.1:9121/mcp")),
         {key(QStringLiteral("k1")), key(QStringLiteral("k2"))}, QStringLiteral("/work/alpha-project"), QStringLiteral("k2")},
        {"own folder wins", profile(QStringLiteral("alpha"), QString(), QStringLiteral("/own")),
         {key(QStringLiteral("k1")), key(QStringLiteral("k2"))}, QStringLiteral("/own"), QStringLiteral("k2")},
        {"discovered profile: no key", profile(QStringLiteral("beta"), QString()), {key(QStringLiteral("k1"))}, QString(),
         std::nullopt},
        {"no project, no keys", profile(QStringLiteral("gamma"), QString()), {}, QString(), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        snapshot({c.profile}, {linked});
        fx.access().setCredentials(c.keys);
        // The profile's own folder goes before the project's, so "/own" stays and
        // "/work/alpha-project" only fills a gap. Beta has no project and gets no key although k1
        // is there to choose: none is picked on the user's behalf.
        const ProfileConfigValues values = ProfileConfigValues::initial(*fx.controller, c.profile);
        EXPECT_EQ(values.projectPath, c.path);
        EXPECT_EQ(values.credentialId, c.key);
        EXPECT_EQ(values.showsUrl, !c.profile.mcpServerUrl().isEmpty());
        EXPECT_FALSE(values.apply);
    }
}

TEST_F(ProfileDialogsTest, ConfigurationShowsTheUrlOrTheLegacyCommandAndRelabelsSave) {
    for (const bool withUrl : {true, false}) {
        SCOPED_TRACE(withUrl ? "url" : "command");
        const TunnelProfile p = profile(QStringLiteral("alpha"), withUrl ? QStringLiteral("http://127.0.0.1:9121/mcp") : QString());
        ProjectProfileData project = makeProject(QStringLiteral("p1"), QStringLiteral("alpha")).data();
        project.runtimeCredentialId = QStringLiteral("k1");
        snapshot({p}, {ProjectProfile(project)});
        // The project's key is again the second one. A drop-down left at its first entry would
        // show "Key k0 (OpenAI)" and fail below.
        fx.access().setCredentials({key(QStringLiteral("k0")), key(QStringLiteral("k1"))});
        OpenDialog dialog(showProfileConfigDialog(&window, fx.controller.get(), p));
        settle();
        ASSERT_NE(top(), nullptr);
        EXPECT_EQ(field<QLineEdit>("serenaMcpUrlField") != nullptr, withUrl);
        EXPECT_EQ(field<QPlainTextEdit>("mcpCommandField") != nullptr, !withUrl);
        EXPECT_EQ(field<QComboBox>("runtimeKeyField")->currentText(), QStringLiteral("Key k1 (OpenAI)"));
        // The drop-down reads as one: its arrow is drawn at its end.
        EXPECT_EQ(field<QComboBox>("runtimeKeyField")
                      ->findChildren<QWidget *>(QStringLiteral("dropDownArrow"), Qt::FindDirectChildrenOnly)
                      .size(),
                  1);

        auto *save = field<AppActionButton>("saveButton");
        EXPECT_EQ(save->text(), QStringLiteral("Save"));
        // setChecked sends its signal directly, so the button has its new text on the next line
        // without a settle().
        field<QCheckBox>("applyField")->setChecked(true);
        EXPECT_EQ(save->text(), QStringLiteral("Save & Apply"));
        field<QCheckBox>("applyField")->setChecked(false);
        EXPECT_EQ(save->text(), QStringLiteral("Save"));

        QTest::mouseClick(field<AppActionButton>("cancelButton"), Qt::LeftButton);
        settle();
        EXPECT_TRUE(dialog.done());
    }
}

TEST_F(ProfileDialogsTest, SaveAndApplyWithoutAKeySavesTheFileAndClosesWithTheStatusText) {
    FakePeers peers;
    const QString url = QStringLiteral("http://127.0.0.1:9121/mcp");
    const QString file = peers.writeProfile(QStringLiteral("alpha"), freeLoopbackPort(), QStringLiteral("tun-a"), url);
    QTemporaryDir picked;
    // The save goes to a real file, so the profile takes its path and YAML from what was just
    // written. The made-up path of the helper would have nothing behind it.
    TunnelProfileData data = profile(QStringLiteral("alpha"), url).data();
    data.path = file;
    data.rawYaml = QString::fromUtf8(readAll(file));
    const TunnelProfile p(data);
    snapshot({p});
    fx.access().setCredentials({});
    const QString folder = picked.path();
    // The captured folder lives in the lambda object, not in the coroutine's frame. That holds
    // here because the body returns without ever suspending; a picker that waited would need the
    // lambda kept alive meanwhile.
    const FolderPicker previous = setFolderPicker([folder](QWidget *) -> QCoro::Task<std::optional<QString>> {
        co_return folder;
    });
    OpenDialog dialog(showProfileConfigDialog(&window, fx.controller.get(), p));
    settle();
    EXPECT_EQ(field<QComboBox>("runtimeKeyField")->count(), 0) << "no keys: an empty drop-down";
    QTest::mouseClick(field<AppActionButton>("browseProjectFolder"), Qt::LeftButton);
    settle();
    EXPECT_EQ(field<QLineEdit>("projectPathField")->text(), folder);
    field<QLineEdit>("healthAddressField")->setText(QStringLiteral("127.0.0.1:18555"));
    field<QCheckBox>("applyField")->setChecked(true);
    QTest::mouseClick(field<AppActionButton>("saveButton"), Qt::LeftButton);
    // Up to 300 steps of 10 ms, so three seconds on the manual clock at most, and it stops as soon
    // as the dialog has closed.
    for (int i = 0; i < 300 && !dialog.done(); ++i) {
        fx.clock->advance(std::chrono::milliseconds(10));
        settle();
    }
    EXPECT_TRUE(dialog.done()) << "the dialog closes after every save";
    // There is no key, so the apply is refused after the file has been written. The closed dialog
    // can no longer show that, and the status text has to.
    EXPECT_EQ(fx.controller->statusMessage(), QStringLiteral("Runtime API Key is required before applying alpha."));
    EXPECT_TRUE(QString::fromUtf8(readAll(file)).contains(QStringLiteral("127.0.0.1:18555")))
        << "the file is saved before the apply fails";
    // The picker is shared by the whole process; later tests would otherwise be given this test's
    // folder.
    setFolderPicker(previous);
}

TEST_F(ProfileDialogsTest, ARefusedYamlSaveKeepsTheDialogOpenAndSaysWhy) {
    const TunnelProfile p = profile(QStringLiteral("alpha"), QString());
    snapshot({p});
    OpenDialog dialog(showProfileYamlDialog(&window, fx.controller.get(), p));
    settle();
    auto *editor = field<QPlainTextEdit>("yamlEditor");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->toPlainText(), p.rawYaml());
    EXPECT_EQ(charactersOutOfColumn(editor->font()), QString()) << "YAML is edited in columns";
    // Blanks and line breaks alone count as empty, and the refusal must not tidy them away in the
    // editor.
    editor->setPlainText(QStringLiteral("   \n  "));
    QTest::mouseClick(field<AppActionButton>("saveButton"), Qt::LeftButton);
    // The toast may not exist before the save has been refused, so it is looked up anew in each
    // round. The limit is 50 steps of 10 ms, half a second on the manual clock.
    for (int i = 0; i < 50 && !(Toast::of(&window) && Toast::of(&window)->isShowing()); ++i) {
        fx.clock->advance(std::chrono::milliseconds(10));
        settle();
    }
    EXPECT_FALSE(dialog.done()) << "a refused save keeps the dialog";
    ASSERT_NE(Toast::of(&window), nullptr);
    // The toast repeats the controller's status text, so the reason is worded in one place.
    EXPECT_EQ(Toast::of(&window)->text(), fx.controller->statusMessage());
    EXPECT_EQ(Toast::of(&window)->text(), QStringLiteral("Profile YAML cannot be empty."));
    EXPECT_EQ(field<QPlainTextEdit>("yamlEditor")->toPlainText(), QStringLiteral("   \n  ")) << "the typed text stays";
    QTest::mouseClick(field<AppActionButton>("cancelButton"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dialog.done());
}

TEST_F(ProfileDialogsTest, TheOutputDialogShowsItsTextReadOnly) {
    OpenDialog dialog(showOutputDialog(&window, QStringLiteral("<b>doctor</b> ok\nall good"), QStringLiteral("Doctor · alpha")));
    settle();
    auto *text = field<QPlainTextEdit>("outputText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(charactersOutOfColumn(text->font()), QString());
    // The tags come back as typed. Output read as HTML would lose them, and toPlainText would give
    // "doctor ok".
    EXPECT_EQ(text->toPlainText(), QStringLiteral("<b>doctor</b> ok\nall good"));
    QTest::mouseClick(field<AppActionButton>("closeButton"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(dialog.done());
}
