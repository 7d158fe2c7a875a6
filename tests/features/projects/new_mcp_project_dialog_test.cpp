/*
 * Tests a dialog that collects a project's name, folder, tunnel id, profile name, port and
 * languages and starts a provisioning run with them, and the panel that shows the run's stages. A
 * scripted coroutine stands in for the run: each start is recorded in calls, the steps in script
 * go back through the progress callback on a manual clock, and result is the outcome. A test sets
 * script and result before it clicks the main button, then advances the clock to look at the
 * dialog during or after the run. The last two tests check the summary lines and their
 * translations without the dialog.
 */
#include "features/projects/new_mcp_project_dialog.h"
#include "services/tunnels/tunnel_profile_file_editor.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "features/projects/project_language_field.h"
#include "features/projects/provision_failure_text.h"
#include "features/projects/provision_progress_panel.h"
#include "widgets/confirmation_dialog.h"
#include "support/app_controller_fixture.h"
#include "widgets/app_action_button.h"
#include "widgets/form_field.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using Stage = ProvisionStage;
using State = ProvisionStageState;

// What the dialog handed to the provisioning.
struct ProvisionCall {
    QString credentialId;
    // No value when the port field is blank or holds no plain number. The range is not checked
    // before this point: 70000 arrives as 70000.
    std::optional<int> port;
    QString profile;
    // No value means that no choice of languages was made. An empty list means that one was made
    // but nothing in it could be sent, as when only zig is picked.
    std::optional<QStringList> languages;
    // Typed text arrives trimmed: a name entered with blanks around Shop is plain Shop here.
    QString name;
    QString folder;
    QString tunnelId;
};

// Gives each test a shown window, two runtime keys and a real, empty folder. Dialogs come from
// open() and are made ready to run by fill(); the results are read from the dialog's own fields,
// from calls and from reported.
class NewMcpProjectDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With motion off, a dialog that opens or closes is settled once the events are pumped, so
        // no test has to wait for an animation.
        setMotionEnabled(false);
        // Two keys let a test tell the default choice, cred-1, from a changed one, cred-2.
        fixture.access().setCredentials({RuntimeCredential(QStringLiteral("cred-1"), QStringLiteral("OpenAI"),
                                                           QStringLiteral("Work"), QStringLiteral("sk-…1234"), false, true),
                                         RuntimeCredential(QStringLiteral("cred-2"), QStringLiteral("OpenAI"),
                                                           QStringLiteral("Home"), QStringLiteral("sk-…9876"), false, true)});
        window.resize(1000, 800);
        // Set before any dialog is opened in the window, because the tests compare whole English
        // sentences.
        setLocalizationScope(&window, AppLanguage::english);
        // Shown, because some tests read keyboard focus and laid-out positions, which a hidden
        // window would not give.
        window.show();
    }

    // A dialog whose provisioning is scripted: it reports what `script` says,
    // waiting on the manual clock between reports.
    NewMcpProjectDialog *open() {
        auto *dialog = new NewMcpProjectDialog(
            fixture.controller.get(), &window,
            [this](QString credentialId, std::optional<int> port, NewMcpProjectDialog::ProgressCallback onProgress,
                   QString profile, std::optional<QStringList> languages, QString name, QString folder,
                   QString tunnelId) -> QCoro::Task<bool> {
                // Recorded before the first wait. A QCoro task starts running as soon as it is
                // called, so the entry is there right after the dialog starts a run, even if the
                // clock has not moved.
                calls.push_back({credentialId, port, profile, languages, name, folder, tunnelId});
                auto clock = fixture.clock;
                // The steps and the outcome are copied before the first wait, so a test may set up
                // its next run without changing the one in progress. They are read when a run
                // starts, not in open(), so one dialog can go through several runs with different
                // scripts.
                const auto steps = script;
                const bool outcome = result;
                for (const ProvisionProgress &step : steps) {
                    onProgress(step);
                    ++reported;
                    // The wait comes after the report, so the first report is sent at 0 ms and the
                    // run ends 100 ms after the last one: two steps report at 0 and 100 ms and
                    // finish at 200 ms. With an empty script the loop is skipped and the run ends
                    // at once.
                    co_await clock->sleep(100ms);
                }
                co_return outcome;
            });
        OverlayHost::of(&window)->open(dialog);
        // Lets the events posted by opening run, so the caller gets a dialog that is already shown
        // and laid out.
        test::pumpEvents();
        return dialog;
    }

    // Types in what a run needs. The profile field is left out, because setting the name to Shop
    // makes the dialog suggest shop-mcp by itself. The folder has to be a real one, since the
    // click on the main button checks that it exists.
    void fill(NewMcpProjectDialog *dialog, const QString &tunnelId = QStringLiteral("tunnel_0123456789abcdef0123456789abcdef")) {
        dialog->nameField()->lineEdit()->setText(QStringLiteral("Shop"));
        dialog->folderField()->lineEdit()->setText(folder.path());
        dialog->tunnelIdField()->lineEdit()->setText(tunnelId);
    }

    // Members are destroyed in reverse order, so the controller in here outlives the window that
    // the dialogs were opened on.
    test::ControllerFixture fixture;
    QWidget window;
    // Exists on disk for the length of the test. The paths below it named missing and gone are not
    // created, which makes them folders that do not exist.
    QTemporaryDir folder;
    // One entry for each run started. A click refused by a check adds none, so the size tells
    // whether a run began.
    std::vector<ProvisionCall> calls;
    QList<ProvisionProgress> script;
    bool result = true;
    // Counts the reports of all runs in a test and is not set back between them, so compare it
    // with a value taken earlier.
    int reported = 0;
};

// The suggestion follows the name while the profile field holds the dialog's own suggestion or
// nothing; other text in the field stops it. The table at the end checks the function that builds
// the suggestion.
TEST_F(NewMcpProjectDialogTest, ProfileNameFollowsTheProjectNameUntilTheUserWritesOne) {
    NewMcpProjectDialog *dialog = open();
    QLineEdit *name = dialog->nameField()->lineEdit();
    QLineEdit *profile = dialog->profileField()->lineEdit();
    QTest::keyClicks(name, QStringLiteral("Web.App 2"));
    EXPECT_EQ(profile->text(), QStringLiteral("web-app-2-mcp"));
    // The cursor ends up behind the last character, which is position 13 for web-app-2-mcp.
    EXPECT_EQ(profile->cursorPosition(), profile->text().size());
    // No letter or digit is left in this name, so the field is emptied instead of getting a bare
    // -mcp.
    name->setText(QStringLiteral("!!! ..."));
    EXPECT_EQ(profile->text(), QString());

    // A name of the user's own is left alone...
    name->setText(QStringLiteral("Shop"));
    EXPECT_EQ(profile->text(), QStringLiteral("shop-mcp"));
    profile->setText(QStringLiteral("my-profile"));
    name->setText(QStringLiteral("Shop 2"));
    EXPECT_EQ(profile->text(), QStringLiteral("my-profile"));
    // ...until it is emptied.
    profile->clear();
    name->setText(QStringLiteral("Shop 3"));
    EXPECT_EQ(profile->text(), QStringLiteral("shop-3-mcp"));
    EXPECT_EQ(dialog->values().profileName, QStringLiteral("shop-3-mcp"));

    // Letters are lowered, each stretch of characters other than a-z and 0-9 becomes one dash, and
    // dashes at the ends are dropped before -mcp is added: Ünïcode loses Ü and ï and gives
    // n-code-mcp. Of the 128 characters, -mcp takes 4, which leaves 124 for the name. With 123
    // letters, a blank and b, the cut at 124 falls right after the dash; that dash is dropped as
    // well, so 123 letters remain.
    const struct {
        QString name;
        QString suggestion;
    } cases[] = {{QStringLiteral("  Web.App 2 "), QStringLiteral("web-app-2-mcp")},
                 {QStringLiteral("--A__b--"), QStringLiteral("a-b-mcp")},
                 {QStringLiteral("Ünïcode"), QStringLiteral("n-code-mcp")},
                 {QStringLiteral("!!!"), QString()},
                 {QStringLiteral("客户门户 v2"), QStringLiteral("v2-mcp")},
                 {QStringLiteral("ระบบจัดการคลังสินค้า"), QString()},
                 // tunnel-client takes at most 128 characters.
                 {QString(200, QLatin1Char('a')), QString(124, QLatin1Char('a')) + QStringLiteral("-mcp")},
                 {QString(123, QLatin1Char('a')) + QStringLiteral(" b"),
                  QString(123, QLatin1Char('a')) + QStringLiteral("-mcp")},
                 {QString(), QString()}};
    for (const auto &c : cases) {
        const QString suggestion = suggestTunnelProfileName(c.name);
        EXPECT_EQ(suggestion, c.suggestion) << c.name.toStdString();
        // A suggestion must pass the same check as a name typed by hand. The empty string is let
        // through because it means that there is no suggestion.
        EXPECT_TRUE(suggestion.isEmpty() || TunnelProfileFileEditor::isAcceptedProfileName(suggestion))
            << suggestion.toStdString();
    }
}

// A chosen folder gives the project its name only while the name field is empty. The new name then
// leads to a profile suggestion, just as typing it would.
TEST_F(NewMcpProjectDialogTest, AChosenFolderNamesAnUnnamedProject) {
    const struct {
        std::optional<QString> path;
        std::optional<QString> name;
    } cases[] = {{QStringLiteral("D:\\work\\shop\\"), QStringLiteral("shop")},
                 {QStringLiteral("/home/me/site//"), QStringLiteral("site")},
                 {QStringLiteral("plain"), QStringLiteral("plain")},
                 {QStringLiteral("   "), std::nullopt},
                 {std::nullopt, std::nullopt}};
    for (const auto &c : cases) {
        EXPECT_EQ(folderName(c.path), c.name) << c.path.value_or(QStringLiteral("<none>")).toStdString();
    }

    NewMcpProjectDialog *dialog = open();
    dialog->applyChosenFolder(QStringLiteral("D:\\work\\shop\\"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("shop"));
    EXPECT_EQ(dialog->profileField()->text(), QStringLiteral("shop-mcp"));
    // The path itself is shown as it was chosen, with its last backslash; only the name is cut out
    // of it.
    EXPECT_EQ(dialog->folderField()->text(), QStringLiteral("D:\\work\\shop\\"));
    // The name field holds shop by now, so the second folder changes the folder field alone.
    dialog->applyChosenFolder(QStringLiteral("/srv/other"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("shop"));
    EXPECT_EQ(dialog->folderField()->text(), QStringLiteral("/srv/other"));
    // A path that names nothing gives the default name.
    dialog->nameField()->lineEdit()->clear();
    dialog->applyChosenFolder(QStringLiteral("/"));
    EXPECT_EQ(dialog->nameField()->text(), QStringLiteral("MCP Project"));
}

// The checks come in two levels. The button is enabled as soon as the required fields hold text;
// what the text says is looked at on the click, and a refused click starts no run.
TEST_F(NewMcpProjectDialogTest, ValidateAndConnectChecksInOrderAndSendsTrimmedValues) {
    NewMcpProjectDialog *dialog = open();
    AppActionButton *main = dialog->mainButton();
    EXPECT_FALSE(main->isEnabled());
    dialog->nameField()->lineEdit()->setText(QStringLiteral("  Shop  "));
    // A path that does not exist still counts as filled in. The button is off at this point only
    // because the tunnel id is empty.
    dialog->folderField()->lineEdit()->setText(folder.filePath(QStringLiteral("missing")));
    EXPECT_FALSE(main->isEnabled());
    // The prefix is compared with regard to case, so the capital T will be refused on the click.
    // Being some text, it is still enough to enable the button.
    dialog->tunnelIdField()->lineEdit()->setText(QStringLiteral("Tunnel_abc"));
    EXPECT_TRUE(main->isEnabled()) << "the health port is not required";

    // The folder is checked first, then the tunnel id's prefix; each is
    // told under its own field, not under the stages.
    main->click();
    EXPECT_EQ(dialog->folderField()->error(), QStringLiteral(
        "Project folder does not exist. Choose an existing folder; empty folders are supported."));
    EXPECT_TRUE(dialog->progressPanel()->errorText().isEmpty());
    // The blanks check that the path is trimmed before it is looked up; without that, the next
    // click would report a missing folder again and never reach the tunnel id.
    dialog->folderField()->lineEdit()->setText(QStringLiteral(" ") + folder.path() + QStringLiteral(" "));
    EXPECT_TRUE(dialog->folderField()->error().isEmpty()) << "typing clears the error";
    main->click();
    EXPECT_EQ(dialog->tunnelIdField()->error(), QStringLiteral("OpenAI tunnel ID must start with tunnel_."));
    EXPECT_TRUE(dialog->folderField()->error().isEmpty());
    EXPECT_TRUE(calls.empty());

    // Each row gives a port text and a language choice, and what the run must receive for them.
    // Text that is no plain number, such as abc or +80, is sent as no port and does not stop the
    // run. Languages go in as a set and come out as an ordered list without zig, so zig alone
    // leaves an empty list, which differs from making no choice.
    const struct {
        QString port;
        std::optional<int> sent;
        ProjectLanguages languages;
        std::optional<QStringList> sentLanguages;
    } cases[] = {
        {QStringLiteral(""), std::nullopt, std::nullopt, std::nullopt},
        {QStringLiteral("abc"), std::nullopt, QSet<QString>{QStringLiteral("zig")}, QStringList{}},
        {QStringLiteral(" 8080 "), 8080, QSet<QString>{QStringLiteral("zig"), QStringLiteral("python"), QStringLiteral("dart")},
         QStringList{QStringLiteral("dart"), QStringLiteral("python")}},
        {QStringLiteral("70000"), 70000, std::nullopt, std::nullopt},
        {QStringLiteral("+80"), std::nullopt, std::nullopt, std::nullopt},
    };
    dialog->tunnelIdField()->lineEdit()->setText(QStringLiteral("  tunnel_0123456789abcdef0123456789abcdef  "));
    // A failed run keeps the dialog open with its button ready for another try, so one dialog
    // serves all rows. After a success the button would be Done and the next click would close the
    // dialog.
    result = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port.toStdString());
        dialog->healthPortField()->lineEdit()->setText(c.port);
        dialog->setLanguages(c.languages);
        const std::size_t before = calls.size();
        dialog->mainButton()->click();
        fixture.advance(50ms);
        // Has to stop the test if no run began, because calls.back() below would then read the
        // wrong entry, or none at all.
        ASSERT_EQ(calls.size(), before + 1);
        const ProvisionCall &call = calls.back();
        EXPECT_EQ(call.credentialId, QStringLiteral("cred-1"));
        EXPECT_EQ(call.port, c.sent);
        EXPECT_EQ(call.languages, c.sentLanguages);
        EXPECT_EQ(call.name, QStringLiteral("Shop"));
        EXPECT_EQ(call.folder, folder.path());
        EXPECT_EQ(call.profile, QStringLiteral("shop-mcp"));
        EXPECT_EQ(call.tunnelId, QStringLiteral("tunnel_0123456789abcdef0123456789abcdef"));
        // The script is empty, so the run is over by now and the next row may click again.
        EXPECT_FALSE(dialog->values().running);
    }
    // The second key replaces the first.
    dialog->credentialBox()->setCurrentIndex(1);
    dialog->mainButton()->click();
    fixture.advance(50ms);
    EXPECT_EQ(calls.back().credentialId, QStringLiteral("cred-2"));
}

// The profile name is held to what tunnel-client takes, and to a name
// without .yaml, before any step runs; a name that keeps the rule is sent
// as typed, trimmed.
TEST_F(NewMcpProjectDialogTest, AProfileNameThatWouldBeRefusedLaterIsRefusedUnderItsFieldFirst) {
    const QString characters = QStringLiteral("A tunnel profile name may use only the letters a–z and A–Z, digits, "
                                              "'.', '_' and '-', and starts with a letter or digit.");
    const QString yaml =
        QStringLiteral("A tunnel profile name may not end in .yaml: tunnel-client adds it to the file name itself.");
    // The limits are tested on both sides: 129 letters are refused and 128 pass. The .yaml ending
    // is compared without regard to case, so shop.YAML gets the second message although its
    // characters are all allowed.
    const struct {
        QString typed;
        QString refusal; // empty: accepted
    } cases[] = {
        {QStringLiteral("คลังสินค้า-mcp"), characters},
        {QStringLiteral("客户门户-mcp"), characters},
        {QStringLiteral("-shop"), characters},
        {QStringLiteral("shop mcp"), characters},
        {QStringLiteral("shop/mcp"), characters},
        {QString(129, QLatin1Char('a')), characters},
        {QStringLiteral("shop.YAML"), yaml},
        {QStringLiteral(" Shop.v2_mcp-1 "), QString()},
        {QString(128, QLatin1Char('a')), QString()},
    };
    NewMcpProjectDialog *dialog = open();
    fill(dialog);
    result = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed.toStdString());
        // Replaces the shop-mcp that the dialog suggested when fill() set the name, or the text of
        // the row before.
        dialog->profileField()->lineEdit()->setText(c.typed);
        const std::size_t before = calls.size();
        dialog->mainButton()->click();
        // Gives the run of an accepted name time to finish, so the button is enabled again for the
        // next row.
        fixture.advance(50ms);
        EXPECT_EQ(dialog->profileField()->error(), c.refusal);
        if (c.refusal.isEmpty()) {
            ASSERT_EQ(calls.size(), before + 1);
            EXPECT_EQ(calls.back().profile, c.typed.trimmed());
        } else {
            EXPECT_EQ(calls.size(), before) << "a step ran";
            // A refusal also moves the keyboard to the field that needs correcting.
            EXPECT_TRUE(dialog->profileField()->lineEdit()->hasFocus());
        }
    }
}

// Everything except the key is filled in, so the missing key is the one reason left to show. The
// tooltip, the panel's summary and the hint must all give the same sentence.
TEST_F(NewMcpProjectDialogTest, WithoutARuntimeKeyValidateStaysDisabled) {
    // Done before open(), so the dialog starts without keys and its key box has no entry.
    fixture.access().setCredentials({});
    NewMcpProjectDialog *dialog = open();
    fill(dialog);
    EXPECT_EQ(dialog->credentialBox()->count(), 0);
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    // The dialog says why, where the user looks, and offers the way on.
    const QString reason = QStringLiteral("Add a runtime API key to continue: the tunnel needs one to connect.");
    EXPECT_EQ(dialog->notReadyReason(), std::optional<QString>(reason));
    EXPECT_TRUE(dialog->mainButton()->toolTip().contains(reason)) << dialog->mainButton()->toolTip().toStdString();
    EXPECT_EQ(dialog->progressPanel()->summary(), reason);
    EXPECT_EQ(dialog->validateHint()->text(), reason);
    EXPECT_TRUE(dialog->validateHint()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->addKeyButton()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->addKeyButton()->isEnabled());
    // The reason fills the row up to Cancel instead of sharing it with empty room.
    QLabel *hint = dialog->validateHint();
    // Both edges are mapped to the dialog's coordinates, because positions of widgets with
    // different parents cannot be compared directly. The gap may be 24 pixels at most.
    const int hintEnd = hint->mapTo(dialog, QPoint(hint->width(), 0)).x();
    const int cancelStart = dialog->cancelButton()->mapTo(dialog, QPoint()).x();
    EXPECT_LE(cancelStart - hintEnd, 24);
    // Whether the sentence fits on one line depends on the font in use, so the one-line height is
    // expected only when it does fit.
    if (hint->fontMetrics().horizontalAdvance(reason) <= hint->width()) {
        EXPECT_EQ(hint->heightForWidth(hint->width()), hint->fontMetrics().height());
    }
}

// Missing inputs are named in a fixed order: project name, folder, profile name, tunnel id. A
// reason goes away when its input is filled in, and the next gap takes its place.
TEST_F(NewMcpProjectDialogTest, TheFirstMissingInputIsNamedUntilNothingIsMissing) {
    NewMcpProjectDialog *dialog = open();
    ProvisionProgressPanel *panel = dialog->progressPanel();
    // The steps build on one another and must stay in this order. Typing the name already suggests
    // a profile, so the profile is not asked for at first. Clearing it while the tunnel id is
    // still empty shows that the profile comes before the tunnel id; two blanks count as cleared.
    const struct {
        const char *field;
        // Called from the loop, one step at a time. Building the table changes nothing in the
        // dialog.
        std::function<void()> type;
        QString reasonAfter; // empty: ready
    } steps[] = {
        {"name", [&] { dialog->nameField()->lineEdit()->setText(QStringLiteral("Shop")); },
         QStringLiteral("Choose the project folder to continue.")},
        {"folder", [&] { dialog->folderField()->lineEdit()->setText(folder.path()); },
         QStringLiteral("Enter the OpenAI tunnel ID to continue.")},
        {"profile cleared", [&] { dialog->profileField()->lineEdit()->setText(QStringLiteral("  ")); },
         QStringLiteral("Enter a tunnel profile name to continue.")},
        {"profile", [&] { dialog->profileField()->lineEdit()->setText(QStringLiteral("shop-mcp")); },
         QStringLiteral("Enter the OpenAI tunnel ID to continue.")},
        {"tunnel id", [&] { dialog->tunnelIdField()->lineEdit()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef")); }, QString()},
    };
    EXPECT_TRUE(dialog->mainButton()->toolTip().contains(QStringLiteral("Enter a project name to continue.")));
    for (const auto &step : steps) {
        SCOPED_TRACE(step.field);
        step.type();
        // An empty reason stands for the ready state: button on, hint hidden, no tooltip, and the
        // summary back to counting checks.
        EXPECT_EQ(dialog->mainButton()->isEnabled(), step.reasonAfter.isEmpty());
        EXPECT_EQ(dialog->validateHint()->isVisibleTo(dialog), !step.reasonAfter.isEmpty());
        if (step.reasonAfter.isEmpty()) {
            EXPECT_TRUE(dialog->mainButton()->toolTip().isEmpty());
        } else {
            EXPECT_TRUE(dialog->mainButton()->toolTip().contains(step.reasonAfter));
        }
        EXPECT_EQ(panel->summary(), step.reasonAfter.isEmpty()
                                        ? QStringLiteral("Ready to validate · 0 of 6 checks complete.")
                                        : step.reasonAfter);
    }
}

// Runs every case once for each way out, with a new dialog each time. A pass has to end with its
// dialog closed, because all passes share one window and look at its top dialog.
TEST_F(NewMcpProjectDialogTest, EscapeOrCancelAsksBeforeDiscardingTypedInput) {
    // Only text that is more than blanks counts as input to lose: two blanks in the tunnel id
    // close without a question, while a health port alone is enough to ask.
    const struct {
        const char *name;
        std::function<void(NewMcpProjectDialog *)> type;
        bool asks;
    } cases[] = {
        {"nothing typed", [](NewMcpProjectDialog *) {}, false},
        {"a name", [](NewMcpProjectDialog *d) { d->nameField()->lineEdit()->setText(QStringLiteral("Shop")); }, true},
        {"blanks only", [](NewMcpProjectDialog *d) { d->tunnelIdField()->lineEdit()->setText(QStringLiteral("  ")); },
         false},
        {"a health port", [](NewMcpProjectDialog *d) { d->healthPortField()->lineEdit()->setText(QStringLiteral("9000")); },
         true},
    };
    for (const bool byEscape : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (byEscape ? " / Esc" : " / Cancel"));
            NewMcpProjectDialog *dialog = open();
            // Turns null when the dialog is deleted, which the plain pointer cannot show.
            QPointer<NewMcpProjectDialog> guard(dialog);
            c.type(dialog);
            // Returns nothing, as ASSERT_TRUE requires. A failure there leaves this lambda but not
            // the test.
            const auto dismiss = [&] {
                if (byEscape) {
                    ASSERT_TRUE(OverlayHost::of(&window)->dismissTop());
                } else {
                    dialog->cancelButton()->click();
                }
                test::pumpEvents();
            };
            dismiss();
            if (!c.asks) {
                // Carries out deletions that closing has put off; before this the guard could
                // still point to the dialog.
                test::flushDeletes();
                EXPECT_TRUE(guard.isNull());
                continue;
            }
            ASSERT_FALSE(guard.isNull());
            // The question is an overlay of its own above the dialog, so it is on top while the
            // dialog stays open below it.
            auto *question = qobject_cast<ConfirmationDialog *>(OverlayHost::of(&window)->topDialog());
            ASSERT_NE(question, nullptr);
            EXPECT_EQ(question->confirmButton()->text(), QStringLiteral("Discard"));
            EXPECT_EQ(question->cancelButton()->text(), QStringLiteral("Keep editing"));
            // Keep editing: everything typed is still there.
            const NewMcpProjectValues before = dialog->values();
            question->cancelButton()->click();
            test::pumpEvents();
            test::flushDeletes();
            ASSERT_FALSE(guard.isNull());
            EXPECT_EQ(OverlayHost::of(&window)->topDialog(), dialog);
            // Name and health port are the two fields that the asking cases type into.
            EXPECT_EQ(dialog->values().name, before.name);
            EXPECT_EQ(dialog->values().healthPort, before.healthPort);
            // Asked again, Discard closes it.
            dismiss();
            // Fetched again, because Keep editing closed the first question and the second
            // dismissal opens a new one.
            question = qobject_cast<ConfirmationDialog *>(OverlayHost::of(&window)->topDialog());
            ASSERT_NE(question, nullptr);
            question->confirmButton()->click();
            test::pumpEvents();
            test::flushDeletes();
            EXPECT_TRUE(guard.isNull());
            EXPECT_EQ(OverlayHost::of(&window)->topDialog(), nullptr);
        }
    }
}

TEST_F(NewMcpProjectDialogTest, ProgressIsShownLiveAndASuccessOffersTheNextStep) {
    // Eight reports, sent from 0 to 700 ms, with the end of the run at 800 ms. startTunnel passes
    // before validateProfile begins, unlike the order in the panel, so the step number shown can
    // be told apart from a stage's place in the list.
    script = {ProvisionProgress(Stage::prepareSerena, State::running),
              ProvisionProgress(Stage::prepareSerena, State::passed, QStringLiteral("Serena project ready")),
              ProvisionProgress(Stage::initializeProfile, State::passed),
              ProvisionProgress(Stage::startTunnel, State::passed),
              ProvisionProgress(Stage::validateProfile, State::running),
              ProvisionProgress(Stage::validateProfile, State::warning, QStringLiteral("WARNING: doctor found stale keys")),
              ProvisionProgress(Stage::verifyControlPlane, State::passed),
              ProvisionProgress(Stage::registerProject, State::passed)};
    NewMcpProjectDialog *dialog = open();
    ProvisionProgressPanel *panel = dialog->progressPanel();
    EXPECT_EQ(panel->summary(), QStringLiteral("Enter a project name to continue."));
    EXPECT_EQ(panel->summaryIcon(), icons::info);
    fill(dialog);
    EXPECT_EQ(panel->summary(), QStringLiteral("Ready to validate · 0 of 6 checks complete."));
    EXPECT_EQ(panel->summaryIcon(), icons::checklist);
    dialog->mainButton()->click();
    // Only events are pumped and the clock stands still, so just the first report has arrived.
    test::pumpEvents();
    EXPECT_TRUE(dialog->values().running);
    EXPECT_FALSE(dialog->mainButton()->isEnabled());
    EXPECT_FALSE(dialog->nameField()->isEnabled());
    EXPECT_FALSE(dialog->languageField()->isEnabled());
    // Cancel is locked during a run, yet the overlay host can still dismiss the dialog, as the
    // next test does.
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    EXPECT_EQ(panel->shownState(Stage::prepareSerena), State::running);
    EXPECT_TRUE(panel->summarySpinning());
    EXPECT_EQ(panel->summary(), QStringLiteral("Validating step 1 of 6..."));

    // Five reports are in at 450 ms; the latest, validateProfile running, came at 400 ms.
    fixture.advance(450ms);
    // Three stages passed while the doctor, third in the list, runs: step 4.
    EXPECT_EQ(panel->shownState(Stage::validateProfile), State::running);
    EXPECT_EQ(panel->summary(), QStringLiteral("Validating step 4 of 6..."));
    EXPECT_EQ(panel->shownMessage(Stage::prepareSerena), QStringLiteral("Serena project ready"));

    // The clock is now at 850 ms, past the end of the run at 800 ms.
    fixture.advance(400ms);
    EXPECT_FALSE(dialog->values().running);
    EXPECT_TRUE(dialog->values().succeeded);
    // The keyboard is on Done, the one thing left to do.
    EXPECT_EQ(dialog->window()->focusWidget(), dialog->mainButton());
    EXPECT_EQ(panel->summary(), QStringLiteral("Validation completed with 1 warning."));
    EXPECT_EQ(panel->summaryIcon(), icons::warning);
    EXPECT_TRUE(dialog->successBox()->isVisibleTo(dialog));
    EXPECT_FALSE(dialog->cancelButton()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->mainButton()->text(), QStringLiteral("Done"));
    EXPECT_TRUE(dialog->nameField()->isEnabled()) << "inputs come back after the run";
    QPointer<NewMcpProjectDialog> guard(dialog);
    // Done closes at once, without the question about typed input, although the fields are still
    // filled.
    dialog->mainButton()->click();
    test::flushDeletes();
    EXPECT_TRUE(guard.isNull());
}

// One dialog goes through three phases: a run that fails, a click refused before a run starts, and
// a run during which the dialog is dismissed.
TEST_F(NewMcpProjectDialogTest, AFailedRunShowsTheStatusAndADismissedDialogIgnoresLaterReports) {
    // Reports at 0 and 100 ms and returns false at 200 ms, so the 300 ms below cover the whole
    // run.
    script = {ProvisionProgress(Stage::prepareSerena, State::passed),
              ProvisionProgress(Stage::initializeProfile, State::failed, QStringLiteral("Local port must be between 1 and 65535."))};
    result = false;
    NewMcpProjectDialog *dialog = open();
    fill(dialog);
    dialog->mainButton()->click();
    fixture.advance(300ms);
    ProvisionProgressPanel *panel = dialog->progressPanel();
    EXPECT_TRUE(panel->showsFailure());
    EXPECT_EQ(panel->summary(), QStringLiteral("Validation stopped — resolve the failed step and retry."));
    EXPECT_EQ(panel->summaryIcon(), icons::errorOutline);
    // In words, with the next step, which names no cause the stage did not
    // find; the stage's row keeps the real reason.
    EXPECT_EQ(panel->errorText(),
              QStringLiteral("The tunnel profile could not be created. Read why in the failed step above, then try again."));
    EXPECT_EQ(panel->shownMessage(Stage::initializeProfile), QStringLiteral("Local port must be between 1 and 65535."));
    EXPECT_FALSE(panel->errorText().contains(QStringLiteral("65535")));
    EXPECT_FALSE(dialog->serenaNotice()->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->mainButton()->isEnabled()) << "a failed run can be retried";

    // A missing folder now: the message under the folder, the old rows kept.
    dialog->folderField()->lineEdit()->setText(folder.filePath(QStringLiteral("gone")));
    // The folder check refuses this click before a new run begins, so the panel has no reason to
    // clear what the failed run left there.
    dialog->mainButton()->click();
    EXPECT_EQ(panel->summary(), QStringLiteral("Validation stopped — resolve the failed step and retry."));
    EXPECT_TRUE(dialog->folderField()->error().startsWith(QStringLiteral("Project folder does not exist.")));

    // Dismissed mid-run: the run goes on, the dialog is not touched.
    script = {ProvisionProgress(Stage::prepareSerena, State::running),
              ProvisionProgress(Stage::prepareSerena, State::passed),
              ProvisionProgress(Stage::initializeProfile, State::running)};
    // The folder must exist again, or the click would be refused and the new script would not
    // start.
    dialog->folderField()->lineEdit()->setText(folder.path());
    dialog->mainButton()->click();
    test::pumpEvents();
    // Three at this point: two from the failed run and the first report of this one, sent on the
    // click. The refused click added none.
    const int before = reported;
    QPointer<NewMcpProjectDialog> guard(dialog);
    // No question comes up although the fields are filled: during a run a dismissal closes the
    // dialog straight away.
    ASSERT_TRUE(OverlayHost::of(&window)->dismissTop());
    test::flushDeletes();
    EXPECT_TRUE(guard.isNull());
    // The other two reports come at 100 and 200 ms and the run ends at 300 ms, all after the
    // dialog was deleted, so the progress callback must still be callable by then. The count goes
    // from 3 to 5.
    fixture.advance(400ms);
    EXPECT_EQ(reported, before + 2) << "the provisioning ran to its end";
}

// Shows which state wins. A failed stage comes first, then six finished stages, then the running
// flag; with none of these the line counts what is finished.
TEST(ProvisionSummaryTest, Lines) {
    // The map is keyed by stage, so it holds one entry for each and the order of the list does not
    // matter.
    const auto with = [](std::initializer_list<std::pair<Stage, State>> states) {
        QMap<Stage, ProvisionProgress> map;
        for (const auto &[stage, state] : states) {
            map.insert(stage, ProvisionProgress(stage, state));
        }
        return map;
    };
    // All six stages are finished, with two states left open. Mind the argument order: the state
    // of registerProject comes first, then that of verifyControlPlane.
    const auto all = [&](State last, State fifth) {
        return with({{Stage::prepareSerena, State::passed},
                     {Stage::initializeProfile, State::passed},
                     {Stage::validateProfile, State::passed},
                     {Stage::startTunnel, State::passed},
                     {Stage::verifyControlPlane, fifth},
                     {Stage::registerProject, last}});
    };
    EXPECT_EQ(provisionSummary(nullptr, {}, false), QStringLiteral("Ready to validate · 0 of 6 checks complete."));
    EXPECT_EQ(provisionSummary(nullptr, {}, true), QStringLiteral("Validating step 1 of 6..."));
    EXPECT_EQ(provisionSummary(nullptr, all(State::passed, State::passed), false), QStringLiteral("All validation steps passed."));
    // The running flag is still true, but no stage is left to finish, so the line already says
    // completed.
    EXPECT_EQ(provisionSummary(nullptr, all(State::warning, State::passed), true), QStringLiteral("Validation completed with 1 warning."));
    EXPECT_EQ(provisionSummary(nullptr, all(State::warning, State::warning), false), QStringLiteral("Validation completed with 2 warnings."));
    EXPECT_EQ(provisionSummary(nullptr, all(State::failed, State::passed), true),
              QStringLiteral("Validation stopped — resolve the failed step and retry."));
    // A warning counts as finished just like a pass, which makes 2 of 6.
    EXPECT_EQ(provisionSummary(nullptr, with({{Stage::prepareSerena, State::passed}, {Stage::startTunnel, State::warning}}), false),
              QStringLiteral("Ready to validate · 2 of 6 checks complete."));
}

// On a Thai or Chinese page the panel's rows and summary come from that
// language's table, with the counts in place and no English plural ending.
TEST(ProvisionSummaryTest, PanelSpeaksThePageLanguage) {
    // The first text is the title of a row; the other two are summary lines for the same two
    // progress maps in each language.
    struct Case {
        AppLanguage language;
        QString firstStage;
        QString twoWarnings;
        QString readyTwoOfSix;
    };
    const QList<Case> cases = {
        {AppLanguage::thai, QStringLiteral("เตรียมโปรเจกต์ Serena"), QStringLiteral("ตรวจความถูกต้องเสร็จแล้ว มีคำเตือน 2 รายการ"),
         QStringLiteral("พร้อมตรวจความถูกต้อง · เสร็จแล้ว 2 จาก 6 รายการ")},
        {AppLanguage::chinese, QStringLiteral("准备 Serena 项目"), QStringLiteral("验证已完成，有 2 个警告。"),
         QStringLiteral("待验证 · 已完成 2/6 项检查。")},
        {AppLanguage::english, QStringLiteral("Prepare Serena project"), QStringLiteral("Validation completed with 2 warnings."),
         QStringLiteral("Ready to validate · 2 of 6 checks complete.")},
    };
    for (const Case &c : cases) {
        // Declared before the panel, which is its child. The panel is destroyed first and leaves
        // the page, so the page does not try to delete an object on the stack.
        QWidget page;
        // Set before the panel is built, so the panel finds the language on its page from the
        // start.
        setLocalizationScope(&page, c.language);
        ProvisionProgressPanel panel(&page);
        QMap<Stage, ProvisionProgress> progress;
        progress.insert(Stage::prepareSerena, ProvisionProgress(Stage::prepareSerena, State::passed));
        progress.insert(Stage::startTunnel, ProvisionProgress(Stage::startTunnel, State::warning));
        panel.setState(progress, false, std::nullopt);
        EXPECT_EQ(panel.summary(), c.readyTwoOfSix);
        QStringList labels;
        // Gathers the text of every label in the panel, since the title only has to be among them,
        // wherever it stands.
        for (const QLabel *label : panel.findChildren<QLabel *>()) {
            labels << label->text();
        }
        EXPECT_TRUE(labels.contains(c.firstStage)) << labels.join(QLatin1Char('|')).toStdString();
        // Marks every shown stage as passed. The two warnings must be inserted after this loop:
        // inserting under an existing key replaces the value, so the loop would turn them back
        // into passes.
        for (const Stage stage : provisionStagesShown()) {
            progress.insert(stage, ProvisionProgress(stage, State::passed));
        }
        progress.insert(Stage::startTunnel, ProvisionProgress(Stage::startTunnel, State::warning));
        progress.insert(Stage::registerProject, ProvisionProgress(Stage::registerProject, State::warning));
        panel.setState(progress, false, std::nullopt);
        EXPECT_EQ(panel.summary(), c.twoWarnings);
    }
}

} // namespace
} // namespace vendrel
