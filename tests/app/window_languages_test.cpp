// The window's languages as the user meets them: the window the entry
// routine builds, switched from its own language menu.
#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "features/overview/overview_page.h"
#include "features/overview/token_usage_chart.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/projects_page.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/environment_panels.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/setup_page.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_section.h"
#include "features/shell/shell_top_bar.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "support/live_main_window.h"
#include "support/test_support.h"
#include "ui_foundation/folder_picker.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/script_fonts.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/form_field.h"
#include "widgets/toast.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// Drives a real main window through its own widgets and checks that its texts, fonts, error notes
// and focus are right in English, Thai and Chinese. Each test calls launch() first to get a
// started window with the tools dialog out of the way, then choose() to switch language. Tests
// that loop over languages reuse one window, so each round has to close its dialogs before the
// next begins. The secret store is shared between fixture and window, which lets a test seed keys
// beforehand or look at what a dialog saved.
class WindowLanguagesTest : public ::testing::Test {
protected:
    // The fakes directory goes in front of the inherited PATH, so a program name found in both
    // places resolves to the fake. This is set before launch() builds a window, so the window's
    // checks already run against it.
    WindowLanguagesTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {}

    std::unique_ptr<test::LiveMainWindow> launch() {
        auto app = std::make_unique<test::LiveMainWindow>(secrets);
        app->start();
        // An EXPECT, because a fatal ASSERT can't be used in a function that returns a value;
        // after a timeout the test goes on with the window as it is.
        EXPECT_TRUE(app->waitUntilShown([&] { return app->shell().preflightAnswered(); }, 60000));
        test::pumpEvents(100ms);
        // The loop ends as soon as the top dialog is absent or of another type, since the cast
        // then gives null. Pumping after each click lets the dismissed dialog go before
        // topDialog() is asked again.
        while (auto *tools = qobject_cast<RequiredToolsDialog *>(app->topDialog())) {
            tools->laterButton()->click();
            test::pumpEvents(50ms);
        }
        return app;
    }

    // Looks entries up by the language code in their data, because their visible text changes:
    // Thai reads "Thai (no font installed)" when no face has the script. Gives null for a code the
    // menu lacks.
    static QAction *menuEntry(QToolButton *button, const QString &code) {
        for (QAction *action : button->menu()->actions()) {
            if (action->data().toString() == code) {
                return action;
            }
        }
        return nullptr;
    }

    // Chooses a language from the top bar's menu, as the user does.
    static void choose(test::LiveMainWindow &app, AppLanguage language) {
        QAction *entry = menuEntry(app.shell().topBar()->languageButton(), AppLanguageInfo::code(language));
        // A fatal failure here leaves choose() but not the test that called it, so the caller's
        // next checks still run, in the old language.
        ASSERT_NE(entry, nullptr);
        entry->trigger();
        // Waits for the root to report the new language, then pumps once more so that work queued
        // by the switch is done before the caller reads texts.
        ASSERT_TRUE(app.waitUntilShown([&] { return app.root().language() == language; }));
        test::pumpEvents(50ms);
    }

    // The texts of a text field's own context menu, without their shortcuts.
    static QStringList contextMenuTexts(test::LiveMainWindow &app) {
        // Takes the first line edit found anywhere in the window, so a page with a text field has
        // to be open before this is called.
        QLineEdit *field = app.window().findChild<QLineEdit *>();
        if (field == nullptr) {
            ADD_FAILURE() << "no text field in the window";
            return {};
        }
        // The menu is built anew on each call and so carries the translation in force now. Qt
        // hands it to the caller, hence the unique_ptr.
        std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
        QStringList texts;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator()) {
                // Qt puts the shortcut after a tab, so "&Copy\tCtrl+C" becomes "&Copy". The
                // mnemonic's ampersand stays, and the expected texts include it.
                texts << action->text().section(QLatin1Char('\t'), 0, 0);
            }
        }
        return texts;
    }

    // The folder picker's confirm and cancel texts, from the dialog itself.
    static QStringList folderDialogButtons(test::LiveMainWindow &app) {
        // The task is held rather than awaited: it stays pending while the dialog is open, and
        // that is when the button texts can be read.
        QCoro::Task<std::optional<QString>> picking = openFolderDialog(&app.window());
        QFileDialog *dialog = nullptr;
        // The result is not looked at because the null check below covers a timeout.
        app.waitUntilShown([&] {
            dialog = app.window().findChild<QFileDialog *>();
            return dialog != nullptr;
        });
        if (dialog == nullptr) {
            ADD_FAILURE() << "no folder dialog";
            return {};
        }
        QStringList texts{dialog->labelText(QFileDialog::Accept)};
        // The confirm text comes first and the cancel text second. Without a button box or a
        // Cancel button the list has one entry, which an exact two-text comparison reports as a
        // failure.
        if (auto *box = dialog->findChild<QDialogButtonBox *>()) {
            if (QPushButton *cancel = box->button(QDialogButtonBox::Cancel)) {
                texts << cancel->text();
            }
        }
        // Rejecting the dialog is what lets the task finish. It is then run to its end, and must
        // yield no folder, before the coroutine goes out of scope.
        dialog->reject();
        EXPECT_FALSE(test::runTask(std::move(picking)).has_value());
        test::pumpEvents(20ms);
        return texts;
    }

    // Keeps the menu's order and skips nothing, so comparing with an exact list also catches an
    // added, missing or moved entry.
    static QStringList themeEntries(test::LiveMainWindow &app) {
        QStringList texts;
        for (QAction *action : app.shell().topBar()->appearanceButton()->menu()->actions()) {
            texts << action->text().section(QLatin1Char('\t'), 0, 0);
        }
        return texts;
    }

    // Members are built in this order and destroyed in reverse, so the temporary data outlives the
    // PATH override and the store. A window held in a test's local variable goes before all three.
    test::TemporaryAppData appData;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
};

// Qt's own controls (a text field's menu, the folder dialog) speak the
// window's language where the system ships the toolkit's translations
// (Chinese); the folder picker's confirm button, the theme names and the
// menus' tooltips follow every language.
TEST_F(WindowLanguagesTest, TheToolkitsOwnTextsFollowTheWindowsLanguage) {
    auto app = launch();
    // The Activity page's search field stands for every text field.
    app->open(ShellSection::activity);
    QToolButton *language = app->shell().topBar()->languageButton();
    // Fatal because it is the baseline: if "&Copy" were missing in English too, its absence after
    // the switch to Chinese would prove nothing.
    ASSERT_TRUE(contextMenuTexts(*app).contains(QStringLiteral("&Copy")));
    // value(0) gives an empty string for an empty list, so a dialog that never appeared shows up
    // as a failed comparison and not as a crash.
    EXPECT_EQ(folderDialogButtons(*app).value(0), QStringLiteral("Select"));
    EXPECT_EQ(themeEntries(*app), (QStringList{"System", "Light", "Dark"}));

    choose(*app, AppLanguage::chinese);
    const QStringList chinese = contextMenuTexts(*app);
    EXPECT_FALSE(chinese.contains(QStringLiteral("&Copy"))) << chinese.join(u'|').toStdString();
    // filter() matches part of a text, so a mnemonic added to the Chinese word does no harm. The
    // size of 1 demands exactly one copy and one paste entry.
    EXPECT_TRUE(chinese.filter(QStringLiteral("复制")).size() == 1 && chinese.filter(QStringLiteral("粘贴")).size() == 1)
        << chinese.join(u'|').toStdString();
    EXPECT_EQ(folderDialogButtons(*app), (QStringList{"选择", "取消"}));
    EXPECT_EQ(themeEntries(*app), (QStringList{"跟随系统", "浅色", "深色"}));
    EXPECT_EQ(language->accessibleName(), QStringLiteral("语言：中文"));
    EXPECT_EQ(app->shell().topBar()->appearanceButton()->accessibleName(), QStringLiteral("外观：跟随系统"));
    // The toolkit's reasons inside error messages stay English, as the
    // messages around them are.
    EXPECT_EQ(QCoreApplication::translate("QAbstractSocket", "Connection refused"), QStringLiteral("Connection refused"));
    EXPECT_EQ(QCoreApplication::translate("QIODevice", "No such file or directory"),
              QStringLiteral("No such file or directory"));

    // The system has no Thai for the toolkit: its own texts go back to
    // English, the program's own are Thai.
    choose(*app, AppLanguage::thai);
    // Coming straight from Chinese, this also shows that the toolkit's Chinese texts are taken
    // away again and do not linger under a language without its own.
    EXPECT_TRUE(contextMenuTexts(*app).contains(QStringLiteral("&Copy")));
    EXPECT_EQ(folderDialogButtons(*app).value(0), QStringLiteral("เลือก"));
    EXPECT_EQ(themeEntries(*app), (QStringList{"ตามระบบ", "สว่าง", "มืด"}));
    EXPECT_EQ(language->accessibleName(), QStringLiteral("ภาษา: ไทย"));

    choose(*app, AppLanguage::english);
    EXPECT_TRUE(contextMenuTexts(*app).contains(QStringLiteral("&Copy")));
    EXPECT_EQ(folderDialogButtons(*app), (QStringList{"Select", "Cancel"}));
    EXPECT_EQ(language->accessibleName(), QStringLiteral("Language: English"));
}

// On a machine without a Thai face the menu still names every language
// readably, and choosing Thai says once why its texts are boxes.
TEST_F(WindowLanguagesTest, ALanguageWithoutAFaceIsNamedReadablyAndReportedOnce) {
    // The replacement reports no family for Thai and asks Qt for the other scripts. It is in place
    // before launch(), so the language menu is built with it.
    const ScriptFonts::FamilySource previous =
        ScriptFonts::setFamilySource([](QFontDatabase::WritingSystem system) {
            return system == QFontDatabase::Thai ? QStringList() : QFontDatabase::families(system);
        });
    // The family source outlives the test, so a destructor puts the old one back even when an
    // ASSERT returns early. The window is declared after this object and is therefore destroyed
    // first, while the replacement still holds.
    struct Restore {
        ScriptFonts::FamilySource source;
        ~Restore() { ScriptFonts::setFamilySource(source); }
    } restore{previous};
    auto app = launch();
    QToolButton *language = app->shell().topBar()->languageButton();
    EXPECT_EQ(menuEntry(language, QStringLiteral("th"))->text(), QStringLiteral("Thai (no font installed)"));
    EXPECT_EQ(menuEntry(language, QStringLiteral("en"))->text(), QStringLiteral("English"));
    // 中文 in a face that has Chinese.
    QAction *chinese = menuEntry(language, QStringLiteral("zh"));
    EXPECT_EQ(chinese->text(), QStringLiteral("中文"));
    const QStringList chineseFaces = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    // Without a Chinese face the loop below could find no match whatever the menu did, so the test
    // stops here with the reason.
    ASSERT_FALSE(chineseFaces.isEmpty()) << "the test machine has a Chinese face";
    bool drawn = false;
    // One Chinese family in the entry's font list is enough, since Qt falls back along that list
    // for characters a family lacks.
    for (const QString &family : chinese->font().families()) {
        drawn = drawn || chineseFaces.contains(family);
    }
    EXPECT_TRUE(drawn) << chinese->font().families().join(u',').toStdString();

    choose(*app, AppLanguage::thai);
    ASSERT_TRUE(app->waitUntilShown([&] { return Toast::of(&app->window()) != nullptr; }));
    Toast *toast = Toast::of(&app->window());
    EXPECT_TRUE(toast->isShowing());
    EXPECT_TRUE(toast->text().startsWith(QStringLiteral("No installed font can show Thai text"))) << toast->text().toStdString();
    // Hiding the toast by hand makes the last check meaningful: if it shows after English and Thai
    // are chosen again, it was raised a second time.
    toast->hide();
    choose(*app, AppLanguage::english);
    choose(*app, AppLanguage::thai);
    test::pumpEvents(50ms);
    EXPECT_FALSE(toast->isShowing()) << "told once";
}

// The heatmap on Month, the language switched from the menu: the month
// names under its columns are the new language's at once.
TEST_F(WindowLanguagesTest, TheHeatmapsMonthsFollowALiveLanguageSwitch) {
    auto app = launch();
    auto *overview = app->open<OverviewPage>(ShellSection::overview);
    ASSERT_NE(overview, nullptr);
    // The QPointer turns null if the chart is deleted, so a language switch that rebuilt the page
    // would be caught in the loop instead of leaving a dangling pointer.
    QPointer<TokenUsageChart> chart(overview->chart());
    QTest::mouseClick(chart->rangeButton(TokenHeatmapRange::month), Qt::LeftButton);
    const TokenHeatmapGrid *grid = chart->grid();
    ASSERT_EQ(grid->columns().size(), 12);
    // The window starts in English, so with English last each of the three rounds is a real change
    // of language.
    const struct {
        AppLanguage language;
        QLocale locale;
    } cases[] = {
        {AppLanguage::thai, QLocale(QLocale::Thai, QLocale::Thailand)},
        {AppLanguage::chinese, QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China)},
        {AppLanguage::english, QLocale(QLocale::English, QLocale::UnitedStates)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(AppLanguageInfo::code(c.language).toStdString());
        choose(*app, c.language);
        // The same chart, switched in place.
        ASSERT_TRUE(chart);
        // Compares the address with the one taken before any switch; a new grid would mean the
        // view was rebuilt, not relabelled.
        ASSERT_EQ(chart->grid(), grid);
        for (int i = 0; i < grid->columns().size(); ++i) {
            const QDate month = grid->columns().at(i).date;
            // The expected name comes from the column's own date, so the test holds in any month
            // of the year. For a column dated in January the English label is "Jan".
            EXPECT_EQ(grid->shownLabel(i), c.locale.standaloneMonthName(month.month(), QLocale::ShortFormat)) << i;
        }
    }
}

// Save in Add Runtime API Key with nothing typed says what is missing, in
// the window's language, and saves nothing.
TEST_F(WindowLanguagesTest, TheKeyDialogSaysWhatIsMissingInTheWindowsLanguage) {
    auto app = launch();
    // The expected notes are written out here and not looked up, so a missing or wrong translation
    // cannot match itself.
    const struct {
        AppLanguage language;
        QString alias;
        QString key;
    } cases[] = {
        {AppLanguage::english, QStringLiteral("Enter an alias to save the key."),
         QStringLiteral("Enter the runtime API key to save it.")},
        {AppLanguage::thai, QStringLiteral("ป้อนชื่อแทนเพื่อบันทึกคีย์"), QStringLiteral("ป้อน Runtime API Key เพื่อบันทึก")},
        {AppLanguage::chinese, QStringLiteral("请输入别名以保存 Key。"), QStringLiteral("请输入运行时 API Key 以保存。")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(AppLanguageInfo::code(c.language).toStdString());
        choose(*app, c.language);
        auto *setup = app->open<SetupPage>(ShellSection::setup);
        ASSERT_NE(setup, nullptr);
        // The add button may still be disabled when the page opens, and a click on a disabled
        // button does nothing, so no dialog would come.
        ASSERT_TRUE(app->waitUntilShown([&] { return setup->credentialPanel()->addButton()->isEnabled(); }, 60000));
        QTest::mouseClick(setup->credentialPanel()->addButton(), Qt::LeftButton);
        auto *dialog = app->waitForDialog<CredentialDialog>();
        ASSERT_NE(dialog, nullptr);
        // Shows later whether the dialog still exists: it has to survive the refused save and be
        // gone after Escape.
        QPointer<CredentialDialog> guard(dialog);
        EXPECT_EQ(dialog->aliasField()->error(), QString());
        // Measured before the notes appear, as the reference for checking that they don't squeeze
        // the fields.
        const int fieldHeight = dialog->aliasEdit()->height();
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
        test::pumpEvents(50ms);
        ASSERT_TRUE(guard);
        EXPECT_EQ(app->topDialog(), dialog);
        EXPECT_EQ(dialog->aliasField()->error(), c.alias);
        EXPECT_EQ(dialog->keyField()->error(), c.key);
        // Of the three fields checked, this one must stay unmarked: a refused save names the alias
        // and the key and nothing else.
        EXPECT_EQ(dialog->otherPlatformField()->error(), QString());
        EXPECT_TRUE(app->visibleTexts().contains(c.alias)) << app->visibleTexts().join(u'|').toStdString();
        // The dialog grows by the notes; its fields keep their height.
        EXPECT_TRUE(app->waitUntilShown([&] {
            // Polled because the layout may need some event rounds to settle after the notes are
            // added.
            return dialog->aliasEdit()->height() == fieldHeight && dialog->keyField()->lineEdit()->height() == fieldHeight;
        })) << fieldHeight << " " << dialog->aliasEdit()->height();
        // The store is the one the window was launched with, so an entry written in spite of the
        // errors would show here.
        EXPECT_TRUE(secrets->entries().empty());
        // Nothing typed: Escape closes it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // Both conditions matter to the next round: the old dialog is deleted and no question has
        // taken its place on top.
        ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    }
}

// A tunnel ID mistyped by a character in New MCP project, at the window's
// default size: the refusal stands under the tunnel ID field, marked, with
// the keyboard in it and the dialog scrolled to it, in every language.
TEST_F(WindowLanguagesTest, ARefusedTunnelIdIsToldUnderItsFieldWithTheKeyboardInIt) {
    // Saves a key into the same store the window will use. The controller is told to refresh its
    // credentials after launch, before the dialog is opened.
    CredentialService credentials(secrets, AppPaths::current());
    test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                   QStringLiteral("sk-window-languages-0123456789")));
    const QString folder = appData.filePath(QStringLiteral("projects/shop"));
    ASSERT_TRUE(QDir().mkpath(folder));
    auto app = launch();
    ASSERT_EQ(app->window().size(), QSize(MainWindow::kWidth, MainWindow::kHeight));
    test::runTask(app->controller().refreshCredentials());
    // After "tunnel_" come 16 + 16 + 1 = 33 characters, one more than the 32 allowed; hence the
    // count of 33 in the expected refusal.
    const QString mistyped = QStringLiteral("tunnel_0123456789abcdef0123456789abcdeff");
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        choose(*app, language);
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        ASSERT_NE(page, nullptr);
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
        ASSERT_NE(dialog, nullptr);
        QPointer<NewMcpProjectDialog> guard(dialog);
        QTest::keyClicks(dialog->nameField()->lineEdit(), QStringLiteral("Shop"));
        QTest::keyClicks(dialog->folderField()->lineEdit(), folder);
        QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), mistyped);
        // The button is enabled despite the wrong length, so the refusal comes from the click and
        // not from a disabled button.
        ASSERT_TRUE(app->waitUntilShown([&] { return dialog->mainButton()->isEnabled(); }))
            << dialog->mainButton()->toolTip().toStdString();
        // Read down to the stages first, as a user checking them does.
        QScrollBar *bar = dialog->scrollArea()->verticalScrollBar();
        // The scroll check needs content taller than the viewport. If all of it fitted, the field
        // would be in view without any scrolling.
        ASSERT_GT(bar->maximum(), 0) << "the dialog's content fits: nothing is below the fold";
        bar->setValue(bar->maximum());
        QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);

        const QString refusal = localizedText(dialog, QStringLiteral("tunnelIdLengthError"), {{QStringLiteral("count"), 33}});
        // The refusal is looked up with the same key in each language; pinning the English wording
        // keeps a broken lookup from passing by matching itself.
        if (language == AppLanguage::english) {
            EXPECT_EQ(refusal, QStringLiteral("OpenAI tunnel ID must have exactly 32 lowercase letters or digits after "
                                              "tunnel_; this one has 33."));
        }
        FormField *field = dialog->tunnelIdField();
        QLabel *note = nullptr;
        QWidget *viewport = dialog->scrollArea()->viewport();
        // Maps the note and the edit into viewport coordinates and wants both wholly inside. The
        // note is searched for afresh on each poll, because its label may appear or be replaced
        // between two calls.
        const auto noteInView = [&] {
            note = nullptr;
            for (QLabel *label : field->findChildren<QLabel *>()) {
                if (label->text() == refusal && label->isVisibleTo(dialog)) {
                    note = label;
                }
            }
            if (note == nullptr) {
                return false;
            }
            const QRect shown(note->mapTo(viewport, QPoint(0, 0)), note->size());
            const QRect edit(field->lineEdit()->mapTo(viewport, QPoint(0, 0)), field->lineEdit()->size());
            return viewport->rect().contains(shown) && viewport->rect().contains(edit);
        };
        EXPECT_TRUE(app->waitUntilShown(noteInView)) << field->error().toStdString();
        EXPECT_EQ(field->error(), refusal);
        // Tied to its field: a screen reader reads it with the field.
        EXPECT_EQ(QAccessible::queryAccessibleInterface(field->lineEdit())->text(QAccessible::Description), refusal);
        EXPECT_TRUE(field->lineEdit()->property("vendrelInvalid").toBool());
        EXPECT_EQ(QApplication::focusWidget(), field->lineEdit());
        EXPECT_FALSE(dialog->values().running);
        // Nothing else says it: not under the stages either.
        EXPECT_EQ(app->visibleTexts().count(refusal), 1) << app->visibleTexts().join(u'|').toStdString();

        // Mended where it is: the note goes.
        QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
        EXPECT_EQ(field->error(), QString());
        EXPECT_FALSE(field->lineEdit()->property("vendrelInvalid").toBool());

        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        // Cancelling a filled-in dialog may bring up a question; if it does, it is confirmed so
        // that both dialogs close.
        if (auto *question = app->waitForDialog<ConfirmationDialog>()) {
            QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
        }
        ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    }
}

// A project named without a Latin letter or digit (Thai, Chinese) gets no
// profile name: the hint says what to type. A profile name tunnel-client
// would refuse is refused under its field before any step runs, in the
// user's language and with the rule.
TEST_F(WindowLanguagesTest, AProfileNameTunnelClientRefusesIsToldUnderItsFieldBeforeAnyStep) {
    CredentialService credentials(secrets, AppPaths::current());
    test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("first"),
                                   QStringLiteral("sk-window-languages-0123456789")));
    const QString folder = appData.filePath(QStringLiteral("projects/inventory"));
    ASSERT_TRUE(QDir().mkpath(folder));
    auto app = launch();
    test::runTask(app->controller().refreshCredentials());
    const QString tunnelId = QStringLiteral("tunnel_0123456789abcdef0123456789abcdef");
    struct Case {
        AppLanguage language;
        QString projectName;
        QString profileName;
    };
    // The English round uses a Thai project name on purpose: what matters is the script of the
    // name, not the language of the window.
    const Case cases[] = {
        {AppLanguage::english, QStringLiteral("ระบบจัดการคลังสินค้า"), QStringLiteral("คลังสินค้า-mcp")},
        {AppLanguage::thai, QStringLiteral("ระบบจัดการคลังสินค้า"), QStringLiteral("คลังสินค้า-mcp")},
        {AppLanguage::chinese, QStringLiteral("客户门户"), QStringLiteral("客户门户-mcp")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(AppLanguageInfo::code(c.language).toStdString());
        choose(*app, c.language);
        auto *page = app->open<ProjectsPage>(ShellSection::projects);
        ASSERT_NE(page, nullptr);
        QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
        auto *dialog = app->waitForDialog<NewMcpProjectDialog>();
        ASSERT_NE(dialog, nullptr);
        QPointer<NewMcpProjectDialog> guard(dialog);
        FormField *field = dialog->profileField();
        // Looks at labels inside the profile field alone, so the same text elsewhere in the dialog
        // does not count.
        const auto shownUnder = [&](const QString &text) {
            for (QLabel *label : field->findChildren<QLabel *>()) {
                if (label->text() == text && label->isVisibleTo(dialog)) {
                    return true;
                }
            }
            return false;
        };
        // Typed through an input method, as Thai and Chinese are.
        dialog->nameField()->lineEdit()->insert(c.projectName);
        // With no Latin letter or digit to build from, the suggested profile name is empty, not a
        // bare suffix.
        EXPECT_EQ(field->text(), QString());
        const QString hint = localizedText(dialog, QStringLiteral("profileNameNeedsLatinLetters"));
        if (c.language == AppLanguage::english) {
            EXPECT_EQ(hint, QStringLiteral("The project name has no Latin letters or digits; name the profile "
                                           "yourself, for example inventory-mcp."));
        }
        EXPECT_TRUE(shownUnder(hint)) << app->visibleTexts().join(u'|').toStdString();
        // The two hints exclude each other: a field left empty must not claim that its name was
        // generated.
        EXPECT_FALSE(shownUnder(localizedText(dialog, QStringLiteral("autoGeneratedProfileName"))));

        QTest::keyClicks(dialog->folderField()->lineEdit(), folder);
        field->lineEdit()->insert(c.profileName);
        // This ID has exactly 16 + 16 = 32 characters after the prefix, so the profile name is the
        // one thing left to refuse.
        QTest::keyClicks(dialog->tunnelIdField()->lineEdit(), tunnelId);
        ASSERT_TRUE(app->waitUntilShown([&] { return dialog->mainButton()->isEnabled(); }))
            << dialog->mainButton()->toolTip().toStdString();
        QScrollBar *bar = dialog->scrollArea()->verticalScrollBar();
        // Scrolls to the bottom first, so finding the note in view later means the refusal
        // scrolled back to it.
        bar->setValue(bar->maximum());
        QTest::mouseClick(dialog->mainButton(), Qt::LeftButton);

        const QString refusal = localizedText(dialog, QStringLiteral("profileNameCharactersError"));
        if (c.language == AppLanguage::english) {
            EXPECT_EQ(refusal, QStringLiteral("A tunnel profile name may use only the letters a–z and A–Z, digits, "
                                              "'.', '_' and '-', and starts with a letter or digit."));
        }
        QWidget *viewport = dialog->scrollArea()->viewport();
        const auto noteInView = [&] {
            for (QLabel *label : field->findChildren<QLabel *>()) {
                if (label->text() == refusal && label->isVisibleTo(dialog)) {
                    const QRect shown(label->mapTo(viewport, QPoint(0, 0)), label->size());
                    return viewport->rect().contains(shown);
                }
            }
            return false;
        };
        EXPECT_TRUE(app->waitUntilShown(noteInView)) << field->error().toStdString();
        EXPECT_EQ(field->error(), refusal);
        EXPECT_TRUE(field->lineEdit()->property("vendrelInvalid").toBool());
        EXPECT_EQ(QApplication::focusWidget(), field->lineEdit());
        // No step ran: the Serena project was not written into the folder.
        EXPECT_FALSE(dialog->values().running);
        // All three rounds share this folder, so a project written in an earlier round would fail
        // the later ones as well.
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/.serena")));
        EXPECT_EQ(app->visibleTexts().count(refusal), 1) << app->visibleTexts().join(u'|').toStdString();

        // Turns "客户门户-mcp" into "客户门户-mc", which still breaks the rule, yet the error must go: an
        // edit clears the note, and the name is not judged again at that point.
        QTest::keyClick(field->lineEdit(), Qt::Key_Backspace);
        EXPECT_EQ(field->error(), QString());

        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
        if (auto *question = app->waitForDialog<ConfirmationDialog>()) {
            QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
        }
        // The next round opens a new dialog from the same page, so this one must be deleted and
        // nothing left on top.
        ASSERT_TRUE(app->waitUntilShown([&] { return guard.isNull() && app->topDialog() == nullptr; }));
    }
}

} // namespace
} // namespace vendrel
