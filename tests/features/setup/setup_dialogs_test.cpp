/*
 * Drives the dialogs for missing tools, a new credential and an uninstall report through their
 * buttons and keys, then checks the dialog, the overlay host, the controller and the clipboard.
 * The SetupDialogs fixture shows a real window, owns a controller built on offline tools, and can
 * start a dialog's coroutine without awaiting it; `closed` turns true when that coroutine returns.
 * A test therefore opens a dialog, acts on it, lets events or the clock run, and only then looks
 * at `closed` and the overlay depth. Which tools count as installed starts from a status the test
 * injects.
 */
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/uninstall_report_dialog.h"
#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"
#include "support/environment_setup_fixture.h"
#include "support/fake_peers.h"
#include "support/fake_releases.h"
#include "support/offline_tools.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"
#include "widgets/toast.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <optional>

#include <QProcess>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

ToolStatus tool(const char *name, bool installed, const char *latest = "") {
    ToolStatusData data;
    data.name = QString::fromLatin1(name);
    data.installed = installed;
    data.latestVersion = QString::fromLatin1(latest);
    return ToolStatus(data);
}

// The versions differ in their blanks so that trimming can be seen: " 1.6.0 " has to appear as
// "1.6.0", and Serena's version of blanks alone has to count as no version at all.
EnvironmentStatus environment(bool uv, bool serena, bool tunnelClient) {
    EnvironmentStatusData data;
    data.uv = tool("uv", uv, "0.9.5");
    data.serena = tool("Serena", serena, "  ");
    data.tunnelClient = tool("tunnel-client", tunnelClient, " 1.6.0 ");
    return EnvironmentStatus(data);
}

class SetupDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests look at `closed` and the overlay depth after pumping events briefly, which leaves
        // no time for an animation to play out.
        setMotionEnabled(false);
        window.resize(1000, 760);
        window.show();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with `host`
        // still null. Focus, scroll ranges and positions read later also need a window that is
        // really shown.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        host = OverlayHost::of(&window);
    }

    template <typename T>
    T *top() const {
        // Gives null both when no dialog is open and when the one on top is of another type, so
        // one null check in a test covers both.
        return qobject_cast<T *>(host->topDialog());
    }

    // Opens a dialog as the page does, without awaiting it; `closed` turns
    // true once the step returns. Gives the dialog on top, none when nothing
    // opened.
    template <typename T>
    T *openUnawaited(std::function<QCoro::Task<void>()> show) {
        // Has to come before the coroutine starts. The task runs at once up to its first
        // suspension, and when there is nothing to open it runs to its end inside emplace; a reset
        // after that would wipe out the true it had just set.
        closed = false;
        // Replaces the task of the dialog opened before, so a test that opens several in a loop
        // closes each one before the next round.
        opening.emplace(showThenMarkClosed(std::move(show)));
        return top<T>();
    }
    RequiredToolsDialog *openRequiredTools() {
        return openUnawaited<RequiredToolsDialog>([this] { return showRequiredToolsDialog(&window, f.controller.get()); });
    }

    // The server and the folder stand before `f` because its initializer uses them: members are
    // built in the order they are declared and destroyed in reverse, so both also outlive the
    // controller.
    test::HttpFixtureServer server;
    QTemporaryDir programFolder;
    test::ControllerFixture f{test::offlineTools(server, programFolder)};
    QWidget window;
    OverlayHost *host = nullptr;
    bool closed = false;
    // Last, so that it goes before what the dialog uses.
    std::optional<QCoro::Task<void>> opening;

private:
    // Takes `show` by value so that the callable lives in this coroutine's frame. A lambda that is
    // itself a coroutine reads its captures from the lambda object, which must therefore still
    // exist when it resumes after the dialog closes.
    QCoro::Task<void> showThenMarkClosed(std::function<QCoro::Task<void>()> show) {
        co_await show();
        closed = true;
    }
};

TEST_F(SetupDialogs, RequiredToolsOpensOnlyForAMissingTool) {
    // No scan yet, then everything installed: nothing opens.
    for (const std::optional<EnvironmentStatus> &status :
         {std::optional<EnvironmentStatus>(), std::optional<EnvironmentStatus>(environment(true, true, true))}) {
        f.access().setEnvironmentStatus(status);
        EXPECT_EQ(openRequiredTools(), nullptr);
        // True without any event being pumped, as the step returns straight away when no dialog is
        // needed.
        EXPECT_TRUE(closed);
        EXPECT_EQ(host->depth(), 0);
    }

    const struct {
        EnvironmentStatus status;
        QStringList listed;
    } cases[] = {
        {environment(true, true, false), {QStringLiteral("tunnel-client")}},
        {environment(false, false, false), {QStringLiteral("uv"), QStringLiteral("Serena"), QStringLiteral("tunnel-client")}},
    };
    for (const auto &c : cases) {
        // Built directly from a status, without the host or the controller's own status, since
        // only the contents matter here. The lists are compared in order: uv, Serena,
        // tunnel-client.
        RequiredToolsDialog dialog(f.controller.get(), c.status);
        EXPECT_EQ(dialog.listedTools(), c.listed);
    }
    // Target versions: trimmed, or "Latest stable" in every language.
    RequiredToolsDialog all(f.controller.get(), environment(false, false, false));
    // Gathers the text of every label, so the check does not depend on which label shows which
    // version.
    QStringList texts;
    for (QLabel *label : all.findChildren<QLabel *>()) {
        texts.append(label->text());
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Target version: 0.9.5")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Target version: Latest stable")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Target version: 1.6.0")));
}

TEST_F(SetupDialogs, RequiredToolsIgnoresEscAndTheScrimAndClosesOnlyThroughLater) {
    f.access().setEnvironmentStatus(environment(true, false, false));
    auto *dialog = openRequiredTools();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->isDismissible());
    QTest::keyClick(dialog, Qt::Key_Escape);
    // Clicks the dialog's parent near its top left corner, outside the dialog itself.
    QTest::mouseClick(dialog->parentWidget(), Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_FALSE(host->dismissTop());
    // A close would reach `closed` only once events have run, so checking it without this would
    // prove little.
    QCoreApplication::processEvents();
    EXPECT_FALSE(closed);
    EXPECT_EQ(host->topDialog(), dialog);

    // A failed installation keeps it open with the controller's text as the
    // error and offers the installation again.
    QTest::mouseClick(dialog->startButton(), Qt::LeftButton);
    // While it runs neither button can be used and nothing dismisses it.
    ASSERT_TRUE(dialog->state().installing);
    EXPECT_FALSE(dialog->laterButton()->isEnabled());
    EXPECT_FALSE(dialog->startButton()->isEnabled());
    EXPECT_EQ(dialog->startButton()->text(), QStringLiteral("Installing…"));
    EXPECT_FALSE(host->dismissTop());
    // The predicate reads the dialog, which works because a failed installation leaves it open.
    // The success test waits for `closed` instead, since there the dialog goes away.
    ASSERT_TRUE(test::driveUntil(*f.clock, [&] { return !dialog->state().installing; }, std::chrono::milliseconds(50)));
    ASSERT_EQ(host->topDialog(), dialog);
    EXPECT_FALSE(dialog->state().installing);
    // Compared with the controller's message instead of fixed words, first in the state and then
    // in the label, so that what is stored and what is shown have to agree.
    EXPECT_EQ(dialog->state().error, f.controller->statusMessage());
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("requiredToolsError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), f.controller->statusMessage());
    EXPECT_TRUE(dialog->startButton()->isEnabled());
    EXPECT_TRUE(dialog->laterButton()->isEnabled());
    // The failure leaves the list as it was: the injected status has uv installed, so the other
    // two are still to be done.
    EXPECT_EQ(dialog->listedTools(), (QStringList{QStringLiteral("Serena"), QStringLiteral("tunnel-client")}));
    EXPECT_FALSE(closed);

    QTest::mouseClick(dialog->laterButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(closed);
    EXPECT_EQ(host->depth(), 0);
}

TEST_F(SetupDialogs, RequiredToolsInstallsWhatIsMissingAndClosesOnSuccess) {
    // uv and Serena on PATH; tunnel-client only as a published release.
    test::FakePeers fakes;
    // The status injected below says that uv and Serena are installed; these programs make that
    // true on disk as well.
    test::placeFake(QStringLiteral("uv"), f.emptyBin.path() + QStringLiteral("/uv"));
    test::placeFake(QStringLiteral("serena"), f.emptyBin.path() + QStringLiteral("/serena"));
    // Serena in uv's tool environment, where a new project can use it.
    QProcess uv;
    uv.start(f.emptyBin.path() + QStringLiteral("/uv"), {"tool", "install", "-p", "3.13", "serena-agent"});
    // Stops the test here if the preparation fails, with uv's own error output, instead of letting
    // it show up later as a failed installation in the dialog.
    ASSERT_TRUE(uv.waitForFinished(10000));
    ASSERT_EQ(uv.exitCode(), 0) << uv.readAllStandardError().toStdString();
    // Published on the same server the fixture's offline tools were given, and before the button
    // is pressed, so the installation has a release to find.
    test::publishFakeTunnelClientRelease(server, QStringLiteral("0.4.2"));
    f.access().setEnvironmentStatus(environment(true, true, false));
    auto *dialog = openRequiredTools();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->listedTools(), QStringList{QStringLiteral("tunnel-client")});

    QTest::mouseClick(dialog->startButton(), Qt::LeftButton);
    ASSERT_TRUE(test::driveUntil(*f.clock, [&] { return closed; }, std::chrono::milliseconds(50)));
    EXPECT_EQ(host->depth(), 0);
    // The status is optional, so it is checked before it is read. The injected one had
    // tunnel-client missing; finding it installed, with a path in the data folder's bin, shows
    // that the installation replaced that status.
    ASSERT_TRUE(f.controller->environmentStatus());
    EXPECT_TRUE(f.controller->environmentStatus()->tunnelClient().installed());
    EXPECT_EQ(f.controller->environmentStatus()->tunnelClient().path(),
              f.appData.dataRoot() + QStringLiteral("/bin/tunnel-client"));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Required tools are installed and ready."));
    EXPECT_FALSE(f.controller->busy());
}

// Each row fills in a fresh dialog and presses Save. A row that saves closes at once; a row that
// does not must name every missing field, keep the input and then close through Cancel and
// Discard. Both ways end in the same checks that the fields were emptied and the key was not
// repeated in a message.
TEST_F(SetupDialogs, CredentialSaveNeedsEveryFieldAndNeverShowsTheSecret) {
    // The curly quotes and the double dash must come back unchanged. The searches below look for
    // the plain tail only, so a message that altered the quotes would still be caught.
    const QString secret = QStringLiteral("sk-live-\u201cquoted\u201d--secret-4242");
    struct Case {
        const char *name;
        int platform; // index in the list
        QString other;
        QString alias;
        QString key;
        bool saves;
        // What the platform name, alias and key fields then say is missing.
        QStringList missing = {QString(), QString(), QString()};
    };
    const QString needsPlatform = QStringLiteral("Enter the platform's name to save the key.");
    const QString needsAlias = QStringLiteral("Enter an alias to save the key.");
    const QString needsKey = QStringLiteral("Enter the runtime API key to save it.");
    const Case cases[] = {
        {"other without a name", 5, QStringLiteral("   "), QStringLiteral("Team"), secret, false,
         {needsPlatform, QString(), QString()}},
        {"blank alias", 0, QString(), QStringLiteral("  "), secret, false, {QString(), needsAlias, QString()}},
        {"blank key", 1, QString(), QStringLiteral("Team"), QStringLiteral(" \t "), false,
         {QString(), QString(), needsKey}},
        {"nothing typed", 0, QString(), QString(), QString(), false, {QString(), needsAlias, needsKey}},
        {"other and nothing typed", 5, QString(), QString(), QString(), false, {needsPlatform, needsAlias, needsKey}},
        {"named platform", 2, QString(), QStringLiteral("Team"), secret, true},
        {"other with a name", 5, QStringLiteral(" Mistral "), QStringLiteral("Team"), secret, true},
    };
    QStringList logged;
    // qInstallMessageHandler takes a plain function pointer, so the lambda cannot capture
    // `logged`; it reaches the list through this static pointer instead.
    static QStringList *sink = nullptr;
    sink = &logged;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &message) { sink->append(message); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto *dialog =
            openUnawaited<CredentialDialog>([this]() -> QCoro::Task<void> { co_await showCredentialDialog(&window, f.controller.get()); });
        ASSERT_NE(dialog, nullptr);
        // A new dialog starts on OpenAI again, whatever platform the row before had chosen.
        EXPECT_EQ(dialog->values().platform, QStringLiteral("OpenAI"));
        EXPECT_EQ(dialog->secretEdit()->echoMode(), QLineEdit::Password);
        // Password echo hides the key on screen, and this hint asks the input method to keep it
        // out of predictive text.
        EXPECT_TRUE(dialog->secretEdit()->inputMethodHints().testFlag(Qt::ImhNoPredictiveText));
        dialog->platformField()->setCurrentIndex(c.platform);
        // Entry 5 is "Other", the one choice that needs a name typed in. The rows with another
        // platform have an empty `other`, so the next line types nothing into the hidden field.
        EXPECT_EQ(dialog->otherPlatformField()->isVisibleTo(dialog), c.platform == 5);
        QTest::keyClicks(dialog->otherPlatformField()->lineEdit(), c.other);
        QTest::keyClicks(dialog->aliasEdit(), c.alias);
        dialog->secretEdit()->insert(c.key); // as pasted
        // This holds for the key made of blanks as well: it is kept as it is, and being blank only
        // stops it from being saved.
        EXPECT_EQ(dialog->values().secret, c.key); // taken exactly as typed
        QString clearedAtClose = QStringLiteral("(not closed)");
        // Reads the fields at the moment the dialog finishes, while they can still be read.
        // Joining the three texts lets one comparison with an empty string cover them all, and the
        // starting text makes that comparison fail if the signal never came.
        QObject::connect(dialog, &OverlayDialog::finished, [&clearedAtClose, dialog] {
            clearedAtClose = dialog->secretEdit()->text() + dialog->values().secret + dialog->aliasEdit()->text();
        });
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        f.pump();
        EXPECT_EQ(closed, c.saves);
        if (!c.saves) {
            EXPECT_EQ(host->topDialog(), dialog);
            EXPECT_EQ(dialog->secretEdit()->text(), c.key); // the inputs stay as they are
            // Each field that holds nothing says so, and the first of them
            // has the keyboard.
            const QList<FormField *> fields{dialog->otherPlatformField(), dialog->aliasField(), dialog->keyField()};
            // `fields` and `missing` share one order, platform name, alias, key, so the same index
            // pairs a field with its expected note.
            for (qsizetype i = 0; i < fields.size(); ++i) {
                EXPECT_EQ(fields[i]->error(), c.missing[i]) << i;
            }
            // Finds the first field expected to complain. "other and nothing typed" gives index 0,
            // the platform name, although all three are empty; "blank key" gives index 2.
            const auto first = std::find_if(c.missing.cbegin(), c.missing.cend(),
                                            [](const QString &text) { return !text.isEmpty(); });
            // The iterator is used as an index below, which needs a row that does not save to list
            // at least one missing field.
            ASSERT_NE(first, c.missing.cend());
            EXPECT_EQ(QApplication::focusWidget(), fields[first - c.missing.cbegin()]->lineEdit());
            // Typing into a field answers its note.
            QTest::keyClicks(fields[first - c.missing.cbegin()]->lineEdit(), QStringLiteral("x"));
            EXPECT_EQ(fields[first - c.missing.cbegin()]->error(), QString());
            // Cancel asks before the typed input goes; Discard closes.
            QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
            f.pump();
            // The question opens over the credential dialog and is now the top one. The "x" typed
            // above means there is input to lose in every row, even in "nothing typed".
            auto *question = qobject_cast<ConfirmationDialog *>(host->topDialog());
            ASSERT_NE(question, nullptr);
            EXPECT_FALSE(closed);
            QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
            f.pump();
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(clearedAtClose, QString());
        EXPECT_FALSE(f.controller->statusMessage().contains(QStringLiteral("secret-4242")));
        // There may be no toast at all, in which case there is nothing to search.
        if (Toast *toast = Toast::of(&window)) {
            EXPECT_FALSE(toast->text().contains(QStringLiteral("secret-4242")));
        }
    }
    qInstallMessageHandler(previous);
    // Searched after the last row, so messages written while the dialogs were closing are covered
    // too.
    for (const QString &line : logged) {
        EXPECT_FALSE(line.contains(QStringLiteral("secret-4242"))) << qPrintable(line);
    }
}

// The typed name and the chosen platform are kept apart. With "Other" chosen, effectivePlatform
// gives the typed "DeepSeek"; entry 3 makes it "Grok" and hides the field without emptying it;
// going back to entry 5 brings "DeepSeek" up again.
TEST_F(SetupDialogs, CredentialOtherNameStaysWhileANamedPlatformIsChosen) {
    // Opened on the host directly instead of through the coroutine, so `closed` plays no part in
    // this test.
    auto *dialog = new CredentialDialog(f.controller.get());
    host->open(dialog);
    dialog->platformField()->setCurrentIndex(5);
    QTest::keyClicks(dialog->otherPlatformField()->lineEdit(), QStringLiteral("DeepSeek"));
    EXPECT_EQ(dialog->values().effectivePlatform(), QStringLiteral("DeepSeek"));
    dialog->platformField()->setCurrentIndex(3);
    EXPECT_FALSE(dialog->otherPlatformField()->isVisibleTo(dialog));
    EXPECT_EQ(dialog->values().effectivePlatform(), QStringLiteral("Grok"));
    dialog->platformField()->setCurrentIndex(5);
    EXPECT_EQ(dialog->otherPlatformField()->lineEdit()->text(), QStringLiteral("DeepSeek"));
    // "Other" is shown in the chosen language, its value stays "Other".
    EXPECT_EQ(dialog->platformField()->itemData(5).toString(), QStringLiteral("Other"));
    // Dismissing it closes it as Cancel does.
    EXPECT_TRUE(host->dismissTop());
}

TEST_F(SetupDialogs, UninstallReportListsStepsAndCopiesItsText) {
    const struct {
        ToolUninstallReport report;
        bool stepsShown;
    } cases[] = {
        {ToolUninstallReport(QStringLiteral("uv"), true, QStringLiteral("uv was removed."),
                             {QStringLiteral("Stopped uv (pid 42)"), QStringLiteral("Removed /home/u/.local/bin/uv")}),
         true},
        {ToolUninstallReport(QStringLiteral("Serena"), false, QStringLiteral("uv is missing.")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(qPrintable(c.report.tool()));
        auto *dialog = openUnawaited<UninstallReportDialog>([this, &c] { return showUninstallReport(&window, c.report); });
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->listedSteps(), c.report.steps());
        // Without steps the title label must not exist at all, not merely be hidden, as findChild
        // would still find a hidden one.
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("uninstallStepsTitle")) != nullptr, c.stepsShown);
        QStringList texts;
        for (QLabel *label : dialog->findChildren<QLabel *>()) {
            texts.append(label->text());
        }
        EXPECT_TRUE(texts.contains(c.report.tool() + QStringLiteral(" uninstall details")));
        EXPECT_TRUE(texts.contains(c.report.succeeded() ? QStringLiteral("Uninstall completed")
                                                        : QStringLiteral("Uninstall could not complete")));
        // Emptied first, so that text left by the row before cannot satisfy the comparison.
        QApplication::clipboard()->clear();
        QTest::mouseClick(dialog->copyButton(), Qt::LeftButton);
        EXPECT_EQ(QApplication::clipboard()->text(), c.report.copyText());
        // The copied text gives each step a line beginning with "- ", so this mark is present only
        // for the report that has steps.
        EXPECT_EQ(QApplication::clipboard()->text().contains(QStringLiteral("\n- ")), c.stepsShown);
        ASSERT_NE(Toast::of(&window), nullptr);
        EXPECT_EQ(Toast::of(&window)->text(), QStringLiteral("Uninstall details copied"));
        // Copying leaves the dialog open; it is the close button that ends the step.
        EXPECT_FALSE(closed);
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_TRUE(closed);
    }
}

TEST_F(SetupDialogs, UninstallReportStepsTakeTheirHeightUpToTheLimit) {
    QStringList many;
    // Forty rows would fit into the limit of 300 pixels only at 7.5 pixels or less each, so this
    // list has to scroll with any readable font.
    for (int i = 0; i < 40; ++i) {
        many.append(QStringLiteral("Removed /home/u/.local/share/uv/tools/serena-agent/file-%1").arg(i));
    }
    const struct {
        QStringList steps;
        bool scrolls;
    } cases[] = {
        {{QStringLiteral("Stopped uv (pid 42)"), QStringLiteral("Removed /home/u/.local/bin/uv")}, false},
        {many, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.steps.size());
        // The task is held in a local until the round ends, by which time the dialog has been
        // closed. The dialog is already on the host when this call returns.
        auto task = showUninstallReport(&window, ToolUninstallReport(QStringLiteral("uv"), true,
                                                                     QStringLiteral("uv was removed."), c.steps));
        auto *dialog = top<UninstallReportDialog>();
        ASSERT_NE(dialog, nullptr);
        // Lets the layout settle, since the scroll range and the positions below are read from it.
        test::pumpEvents();
        auto *scroll = dialog->findChild<QScrollArea *>();
        ASSERT_NE(scroll, nullptr);
        // A maximum above 0 means that the steps are taller than the area showing them.
        EXPECT_EQ(scroll->verticalScrollBar()->maximum() > 0, c.scrolls);
        EXPECT_LE(scroll->height(), 300);
        // The actions follow the steps without a gap between them.
        const int stepsEnd = scroll->mapTo(dialog, QPoint(0, scroll->height())).y();
        // Both edges are mapped into the dialog's coordinates, because positions relative to
        // different parents could not be compared. Less than 40 pixels allows for normal spacing
        // but not for unused room left under a short list.
        const int actionsTop = dialog->closeButton()->mapTo(dialog, QPoint(0, 0)).y();
        EXPECT_LT(actionsTop - stepsEnd, 40);
        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
    }
}

} // namespace
} // namespace vendrel
