// The in-window dialogs and the pages in the window arrangement the program
// builds (the main window holding the root view): they speak the window's
// language wherever they are parented, and while a dialog is open it holds
// the keyboard.

#include "app/main_window.h"
#include "app/vendrel_app.h"

#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/project_language_field.h"
#include "features/projects/projects_page.h"
#include "widgets/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/uninstall_report_dialog.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_navigation.h"
#include "features/shell/shell_section.h"
#include "features/shell/shell_status_bar.h"
#include "features/shell/shell_top_bar.h"
#include "platform/system_color_scheme.h"
#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"
#include "support/test_support.h"
#include "ui_foundation/app_localizations.h"
#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/focus_ring.h"
#include "widgets/overlay_host.h"
#include "widgets/profile_dialogs.h"
#include "widgets/profile_last_activity_chip.h"
#include "widgets/wrapping_label.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSet>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// The real controller (not initialised) with one project and its profile,
// and the window as the entry routine arranges it.
class WindowArrangement {
public:
    explicit WindowArrangement(AppLanguage language) {
        fixture.access().setLanguage(language);
        ManagerSnapshotData data;
        data.projects = {test::makeProject(QStringLiteral("p1"), QStringLiteral("alpha"))};
        data.profiles = {test::makeProfile(QStringLiteral("alpha"))};
        data.dataDirectoryPath = fixture.appData.path();
        fixture.access().setSnapshot(ManagerSnapshot(std::move(data)));
        // No tool found, so the required tools dialog has something to
        // say; the start-up check that would open it by itself is done.
        fixture.access().setEnvironmentStatus(EnvironmentStatus(EnvironmentStatusData{}));
        fixture.access().setStartupToolCheckDone();
        root = new VendrelApp(fixture.controller.get(), &scheme);
        window.setCentralWidget(root);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        test::pumpEvents();
    }
    ~WindowArrangement() {
        // The root watches the controller: it goes first.
        delete window.takeCentralWidget();
    }

    // The top dialog of whichever host holds one.
    OverlayDialog *openDialog() const {
        for (OverlayHost *host : window.findChildren<OverlayHost *>()) {
            if (OverlayDialog *dialog = host->topDialog()) {
                return dialog;
            }
        }
        return nullptr;
    }

    test::ControllerFixture fixture;
    FixedColorSchemeSource scheme{SystemColorScheme::light};
    MainWindow window;
    VendrelApp *root = nullptr;
};

// The texts a person reads on the dialog.
QStringList shownTexts(QWidget *dialog) {
    QStringList texts;
    for (QWidget *widget : dialog->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(dialog)) {
            continue;
        }
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            texts << label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            texts << button->text() << button->accessibleName();
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            texts << edit->placeholderText();
        } else if (auto *elided = qobject_cast<ElidedLabel *>(widget)) {
            texts << elided->text();
        }
    }
    texts.removeAll(QString());
    return texts;
}

// The English texts that a language (Thai unless told) words differently.
QSet<QString> englishOnlyTexts(AppLanguage language = AppLanguage::thai) {
    QSet<QString> english;
    for (const QString &key : AppLocalizations::keys(AppLanguage::english)) {
        const std::optional<QString> en = AppLocalizations::tableText(AppLanguage::english, key);
        const std::optional<QString> th = AppLocalizations::tableText(language, key);
        if (en && th && *en != *th && en->trimmed().size() > 1) {
            english.insert(en->trimmed());
        }
    }
    return english;
}

struct DialogCase {
    const char *name;
    std::function<QCoro::Task<void>(QWidget *context, AppController *controller)> open;
};

QList<DialogCase> inWindowDialogs() {
    const auto profile = [](AppController *c) { return c->snapshot()->profiles().constFirst(); };
    return {
        {"Add Runtime API Key",
         [](QWidget *w, AppController *c) -> QCoro::Task<void> { co_await showCredentialDialog(w, c); }},
        {"remove confirmation",
         [](QWidget *w, AppController *) -> QCoro::Task<void> {
             auto *dialog = new ConfirmationDialog(localizedText(w, QStringLiteral("removeCredentialTitle")),
                                                   localizedText(w, QStringLiteral("removeCredentialDetail")),
                                                   localizedText(w, QStringLiteral("remove")), 0,
                                                   ConfirmationDialog::ConfirmStyle::filled, w);
             co_await askConfirmation(w, dialog);
         }},
        {"uninstall report",
         [](QWidget *w, AppController *) {
             return showUninstallReport(w, ToolUninstallReport(QStringLiteral("Serena"), true, QStringLiteral("done")));
         }},
        {"required tools", [](QWidget *w, AppController *c) { return showRequiredToolsDialog(w, c); }},
        {"New MCP project", [](QWidget *w, AppController *c) { return showNewMcpProjectDialog(w, c); }},
        {"project editor",
         [](QWidget *w, AppController *c) {
             return showProjectEditorDialog(w, c, c->snapshot()->projects().constFirst(), QString());
         }},
        {"language picker",
         [](QWidget *w, AppController *) -> QCoro::Task<void> {
             co_await showProjectLanguagePicker(w, ProjectLanguages());
         }},
        {"profile configuration",
         [profile](QWidget *w, AppController *c) { return showProfileConfigDialog(w, c, profile(c)); }},
        {"profile YAML", [profile](QWidget *w, AppController *c) { return showProfileYamlDialog(w, c, profile(c)); }},
        {"output", [](QWidget *w, AppController *) { return showOutputDialog(w, QStringLiteral("ok"), QString()); }},
    };
}

class InWindowDialogsTest : public ::testing::Test {
protected:
    void SetUp() override { setMotionEnabled(false); }
};

// Opens a dialog over the window as the pages do: parented to the main
// window, not to the root. The task ends when the dialog is closed.
test::PendingTask<bool> openOverWindow(const DialogCase &c, WindowArrangement &arrangement) {
    return test::PendingTask<bool>([](DialogCase c, QWidget *w, AppController *controller) -> QCoro::Task<bool> {
        co_await c.open(w, controller);
        co_return true;
    }(c, &arrangement.window, arrangement.fixture.controller.get()));
}

TEST_F(InWindowDialogsTest, EveryDialogSpeaksTheWindowsLanguage) {
    const QSet<QString> english = englishOnlyTexts();
    ASSERT_FALSE(english.isEmpty());
    WindowArrangement arrangement(AppLanguage::thai);
    for (const DialogCase &c : inWindowDialogs()) {
        SCOPED_TRACE(c.name);
        test::PendingTask<bool> shown = openOverWindow(c, arrangement);
        ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
        OverlayDialog *dialog = arrangement.openDialog();
        EXPECT_EQ(localizationLanguage(dialog), AppLanguage::thai);
        const QStringList texts = shownTexts(dialog);
        EXPECT_FALSE(texts.isEmpty());
        for (const QString &text : texts) {
            EXPECT_FALSE(english.contains(text.trimmed())) << "English on a Thai dialog: " << text.toStdString();
        }
        dialog->reject();
        ASSERT_TRUE(test::waitUntil([&] { return shown.done(); }, 10000ms));
    }
}

// The Remove question of a discovered card, in Thai, at every width the
// dialog takes: no line of its explanation ends with an opening quote whose
// word starts the next line, and the explanation is as tall as its lines.
TEST_F(InWindowDialogsTest, TheThaiRemoveQuestionOfADiscoveredCardKeepsEachQuoteWithItsWord) {
    WindowArrangement arrangement(AppLanguage::thai);
    // A profile that no project names: its card is a discovered one.
    ManagerSnapshotData data;
    data.projects = arrangement.fixture.controller->snapshot()->projects();
    data.profiles = arrangement.fixture.controller->snapshot()->profiles();
    data.profiles.append(test::makeProfile(QStringLiteral("found")));
    data.dataDirectoryPath = arrangement.fixture.appData.path();
    arrangement.fixture.access().setSnapshot(ManagerSnapshot(std::move(data)));
    arrangement.fixture.access().notify();
    auto *destination = arrangement.window.findChild<QAbstractButton *>(QStringLiteral("destination-projects"));
    ASSERT_NE(destination, nullptr);
    destination->click();
    test::pumpEvents();
    auto *page = qobject_cast<ProjectsPage *>(arrangement.root->shell()->page());
    ASSERT_NE(page, nullptr);
    ProjectCard *discovered = nullptr;
    for (ProjectCard *card : page->cards()) {
        if (card->isDiscovered()) {
            discovered = card;
        }
    }
    ASSERT_NE(discovered, nullptr);
    QAbstractButton *remove = discovered->button(ProjectCard::Button::remove);
    ASSERT_TRUE(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
    OverlayDialog *dialog = arrangement.openDialog();

    const QString detail = localizedText(dialog, QStringLiteral("discoveredRemoveDetail"));
    ASSERT_TRUE(detail.contains(QChar(0x201C)));
    WrappingLabel *body = nullptr;
    for (auto *label : dialog->findChildren<WrappingLabel *>()) {
        if (label->text() == detail) {
            body = label;
        }
    }
    ASSERT_NE(body, nullptr);
    // The height of one line of Thai (its face is taller than the first one).
    const int lineHeight = body->fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), 0, detail.left(8)).height();
    for (int width = 200; width <= 560; width += 2) {
        SCOPED_TRACE(width);
        dialog->resize(width, dialog->heightForWidth(width));
        test::pumpEvents();
        const QStringList lines = body->shownLines();
        ASSERT_FALSE(lines.isEmpty());
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const QString line = lines.at(i).trimmed();
            EXPECT_FALSE(line.endsWith(QChar(0x201C))) << "line " << i << ": " << line.toStdString();
        }
        EXPECT_EQ(lines.join(QString()), detail);
        EXPECT_GE(body->height(), int(lines.size()) * lineHeight);
    }
    dialog->reject();
}

// The controls a screen reader cannot name: every shown button, text field
// and drop-down whose accessible name is empty.
QStringList unnamedControls(QWidget *top) {
    QStringList unnamed;
    for (QWidget *widget : top->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(top) || !(qobject_cast<QAbstractButton *>(widget) != nullptr ||
                                           qobject_cast<QLineEdit *>(widget) != nullptr ||
                                           qobject_cast<QComboBox *>(widget) != nullptr)) {
            continue;
        }
        // A combo box's own line edit, and a field's own buttons, are read
        // with their owner.
        if (qobject_cast<QComboBox *>(widget->parentWidget()) != nullptr ||
            qobject_cast<QLineEdit *>(widget->parentWidget()) != nullptr) {
            continue;
        }
        // A name, or (a drop-down, whose name is its value) a label.
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        if (face == nullptr || (face->text(QAccessible::Name).trimmed().isEmpty() &&
                                face->relations(QAccessible::Label).isEmpty())) {
            unnamed << QStringLiteral("%1 \"%2\" in %3")
                           .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                                widget->parentWidget() != nullptr ? widget->parentWidget()->objectName() : QString());
        }
    }
    return unnamed;
}

// Every page and every in-window dialog, in each language, as assistive
// technology reads them: no control without a name.
TEST_F(InWindowDialogsTest, EveryControlOfEveryPageAndDialogHasAName) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        WindowArrangement arrangement(language);
        for (const ShellSectionInfo &section : shellSections()) {
            SCOPED_TRACE(section.name.toStdString());
            auto *destination = arrangement.window.findChild<QAbstractButton *>(QStringLiteral("destination-") +
                                                                                section.name);
            ASSERT_NE(destination, nullptr);
            destination->click();
            test::pumpEvents();
            EXPECT_EQ(unnamedControls(&arrangement.window), QStringList());
        }
        for (const DialogCase &c : inWindowDialogs()) {
            SCOPED_TRACE(c.name);
            test::PendingTask<bool> shown = openOverWindow(c, arrangement);
            ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
            OverlayDialog *dialog = arrangement.openDialog();
            EXPECT_EQ(unnamedControls(dialog), QStringList());
            dialog->reject();
            ASSERT_TRUE(test::waitUntil([&] { return shown.done(); }, 10000ms));
        }
    }
}

// The focus stops a screen reader cannot name: every shown control that
// Tab reaches (a page's scroll area, a list, a console, an editor as much
// as a button) whose accessible name is empty.
QStringList unnamedFocusStops(QWidget *top) {
    QStringList unnamed;
    for (QWidget *widget : top->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(top) || !widget->isEnabled() || widget->focusProxy() != nullptr ||
            (widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
            continue;
        }
        // A field's own buttons and a drop-down's own line edit are read
        // with their owner.
        if (qobject_cast<QComboBox *>(widget->parentWidget()) != nullptr ||
            qobject_cast<QLineEdit *>(widget->parentWidget()) != nullptr) {
            continue;
        }
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        if (face == nullptr || face->text(QAccessible::Name).trimmed().isEmpty()) {
            unnamed << QStringLiteral("%1 \"%2\" in %3")
                           .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                                widget->parentWidget() != nullptr ? widget->parentWidget()->objectName() : QString());
        }
    }
    return unnamed;
}

// Every page and every in-window dialog, in each language: every focus
// stop says what it is; a drop-down is named by its field, not by the entry
// it shows; the last-activity chips are read as they are shown.
TEST_F(InWindowDialogsTest, EveryFocusStopOfEveryPageAndDialogSaysWhatItIs) {
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        WindowArrangement arrangement(language);
        for (const ShellSectionInfo &section : shellSections()) {
            SCOPED_TRACE(section.name.toStdString());
            arrangement.root->shell()->select(section.section);
            test::pumpEvents();
            EXPECT_EQ(unnamedFocusStops(&arrangement.window), QStringList());
            for (ProfileLastActivityChip *chip : arrangement.window.findChildren<ProfileLastActivityChip *>()) {
                if (!chip->isVisibleTo(&arrangement.window)) {
                    continue;
                }
                QAccessibleInterface *face = QAccessible::queryAccessibleInterface(chip);
                ASSERT_NE(face, nullptr);
                EXPECT_EQ(face->role(), QAccessible::StaticText);
                EXPECT_TRUE(face->text(QAccessible::Name).startsWith(chip->label())) << face->text(QAccessible::Name).toStdString();
                if (!chip->compact()) {
                    EXPECT_TRUE(face->text(QAccessible::Name).endsWith(chip->secondaryText()));
                }
            }
        }
        for (const DialogCase &c : inWindowDialogs()) {
            SCOPED_TRACE(c.name);
            test::PendingTask<bool> shown = openOverWindow(c, arrangement);
            ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
            OverlayDialog *dialog = arrangement.openDialog();
            EXPECT_EQ(unnamedFocusStops(dialog), QStringList());
            for (QComboBox *box : dialog->findChildren<QComboBox *>()) {
                if (!box->isVisibleTo(dialog) || box->count() == 0) {
                    continue;
                }
                QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
                ASSERT_NE(face, nullptr);
                EXPECT_NE(face->text(QAccessible::Name), box->currentText()) << "a drop-down named by its value";
                EXPECT_EQ(face->text(QAccessible::Value), box->currentText());
                EXPECT_EQ(face->role(), QAccessible::ComboBox);
            }
            dialog->reject();
            ASSERT_TRUE(test::waitUntil([&] { return shown.done(); }, 10000ms));
        }
    }
}

// No invisible focus stop: a scroll area, or the project-languages box, that
// Tab stops at shows it has the keyboard (a ring around it), on every page
// and in New MCP project; a click does not ring it. The ring crosses no text
// at the stop's left edge (a page's title starts there).
TEST_F(InWindowDialogsTest, EveryFocusStopThatDrawsNoFocusOfItsOwnShowsARing) {
    WindowArrangement arrangement(AppLanguage::english);
    arrangement.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&arrangement.window));
    const auto inWindow = [](const QWidget *widget) {
        return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    };
    const auto ringOf = [&](QWidget *stop) -> FocusRing * {
        for (FocusRing *ring : stop->window()->findChildren<FocusRing *>()) {
            // Inside the stop, or around it from its parent's margin.
            if (ring->isVisible() && (ring->parentWidget() == stop || stop->isAncestorOf(ring) ||
                                      (ring->parentWidget()->isAncestorOf(stop) &&
                                       inWindow(ring).contains(inWindow(stop))))) {
                return ring;
            }
        }
        return nullptr;
    };
    const auto ringed = [&](QWidget *stop) { return ringOf(stop) != nullptr; };
    const auto textCrossedByRing = [&](QWidget *stop) {
        QStringList crossed;
        FocusRing *ring = ringOf(stop);
        if (ring == nullptr) {
            return crossed;
        }
        // The ring's line is 2 pixels wide, 1 in from its edge.
        const int lineEnd = inWindow(ring).left() + 3;
        // Where a label's text is drawn, not its whole box: a centred line
        // in a label as wide as its card keeps clear of the card's edge.
        const auto drawnText = [&](const QLabel *label) {
            const int flags = int(label->alignment()) | (label->wordWrap() ? int(Qt::TextWordWrap) : 0);
            const QRect drawn = label->fontMetrics().boundingRect(label->contentsRect(), flags, label->text());
            return drawn.translated(label->mapTo(label->window(), QPoint(0, 0)));
        };
        for (QLabel *label : stop->findChildren<QLabel *>()) {
            if (label->isVisibleTo(stop) && !label->text().isEmpty() && drawnText(label).intersects(inWindow(ring)) &&
                drawnText(label).left() < lineEnd) {
                crossed << label->text();
            }
        }
        return crossed;
    };
    const auto check = [&](QWidget *top) -> int {
        int checked = 0;
        for (QWidget *widget : top->findChildren<QWidget *>()) {
            const bool drawsNone = (qobject_cast<QAbstractScrollArea *>(widget) != nullptr &&
                                    qobject_cast<QPlainTextEdit *>(widget) == nullptr) ||
                                   qobject_cast<ProjectLanguageField *>(widget) != nullptr;
            if (!drawsNone || !widget->isVisibleTo(top) || !widget->isEnabled() ||
                (widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) {
                continue;
            }
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(QString::fromLatin1(widget->metaObject()->className()),
                                                     widget->accessibleName()).toStdString());
            widget->setFocus(Qt::TabFocusReason);
            test::pumpEvents();
            EXPECT_TRUE(widget->hasFocus());
            EXPECT_TRUE(ringed(widget)) << "an invisible focus stop";
            EXPECT_EQ(textCrossedByRing(widget), QStringList()) << "the ring crosses the text at its edge";
            widget->clearFocus();
            widget->setFocus(Qt::MouseFocusReason);
            test::pumpEvents();
            EXPECT_FALSE(ringed(widget));
            ++checked;
        }
        return checked;
    };
    int stops = 0;
    for (const ShellSectionInfo &section : shellSections()) {
        SCOPED_TRACE(section.name.toStdString());
        arrangement.root->shell()->select(section.section);
        test::pumpEvents();
        stops += check(&arrangement.window);
    }
    EXPECT_GT(stops, 0);
    for (const DialogCase &c : inWindowDialogs()) {
        if (QLatin1String(c.name) != QLatin1String("New MCP project")) {
            continue;
        }
        test::PendingTask<bool> shown = openOverWindow(c, arrangement);
        ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
        OverlayDialog *dialog = arrangement.openDialog();
        EXPECT_GT(check(dialog), 0);
        dialog->reject();
        ASSERT_TRUE(test::waitUntil([&] { return shown.done(); }, 10000ms));
    }
}

// Every page as the window shows it, in Thai and in Chinese. The status bar
// carries the controller's own English words and is left out.
TEST_F(InWindowDialogsTest, EveryPageSpeaksTheWindowsLanguage) {
    for (AppLanguage language : {AppLanguage::thai, AppLanguage::chinese}) {
        SCOPED_TRACE(AppLanguageInfo::code(language).toStdString());
        const QSet<QString> english = englishOnlyTexts(language);
        WindowArrangement arrangement(language);
        ManagerShell *shell = arrangement.root->shell();
        for (const ShellSectionInfo &info : shellSections()) {
            SCOPED_TRACE(info.name.toStdString());
            shell->select(info.section);
            test::pumpEvents();
            QStringList texts;
            for (QWidget *view : shell->findChildren<QWidget *>()) {
                if (!view->isVisibleTo(shell) || shell->statusBar()->isAncestorOf(view)) {
                    continue;
                }
                if (auto *label = qobject_cast<QLabel *>(view)) {
                    texts << label->text();
                } else if (auto *button = qobject_cast<QAbstractButton *>(view)) {
                    texts << button->text();
                } else if (auto *elided = qobject_cast<ElidedLabel *>(view)) {
                    texts << elided->text();
                }
            }
            texts.removeAll(QString());
            EXPECT_FALSE(texts.isEmpty());
            for (const QString &text : std::as_const(texts)) {
                EXPECT_FALSE(english.contains(text.trimmed())) << "English on the page: " << text.toStdString();
            }
        }
    }
}

// The window's language reaches a dialog already open when it changes, and
// a root view moved into the window brings its language with it.
TEST_F(InWindowDialogsTest, TheWindowFollowsTheRootsLanguage) {
    WindowArrangement arrangement(AppLanguage::chinese);
    EXPECT_EQ(localizationLanguage(&arrangement.window), AppLanguage::chinese);
    auto *orphan = new QWidget(&arrangement.window);
    EXPECT_EQ(localizationLanguage(orphan), AppLanguage::chinese);
    arrangement.fixture.access().setLanguage(AppLanguage::thai);
    arrangement.fixture.access().notify();
    EXPECT_EQ(localizationLanguage(orphan), AppLanguage::thai);

    MainWindow other;
    auto *moved = arrangement.window.takeCentralWidget();
    other.setCentralWidget(moved);
    EXPECT_EQ(localizationLanguage(&other), AppLanguage::thai);
    arrangement.window.setCentralWidget(other.takeCentralWidget());
}

// The controls of a dialog, in the order Tab reaches them.
QList<QWidget *> tabCycle(QWidget *start, bool forward, int presses) {
    QList<QWidget *> visited;
    for (int i = 0; i < presses; ++i) {
        QWidget *focus = QApplication::focusWidget();
        if (focus == nullptr) {
            focus = start;
        }
        QTest::keyClick(focus, Qt::Key_Tab, forward ? Qt::NoModifier : Qt::ShiftModifier);
        visited << QApplication::focusWidget();
    }
    return visited;
}

TEST_F(InWindowDialogsTest, AnOpenDialogHoldsTheKeyboardAndTheMouse) {
    WindowArrangement arrangement(AppLanguage::english);
    arrangement.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&arrangement.window));
    ShellTopBar *topBar = arrangement.root->shell()->topBar();
    ASSERT_NE(topBar, nullptr);
    QAbstractButton *behind = topBar->languageButton();
    behind->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), behind);

    for (const DialogCase &c : inWindowDialogs()) {
        SCOPED_TRACE(c.name);
        test::PendingTask<bool> shown = openOverWindow(c, arrangement);
        ASSERT_TRUE(test::waitUntil([&] { return arrangement.openDialog() != nullptr; }, 10000ms));
        OverlayDialog *dialog = arrangement.openDialog();
        test::pumpEvents();
        ASSERT_TRUE(dialog->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == nullptr ||
                    QApplication::focusWidget()->isAncestorOf(dialog))
            << "focus starts in the dialog";

        // Tab and Shift+Tab go round the dialog's controls and never leave it.
        for (const bool forward : {true, false}) {
            const QList<QWidget *> visited = tabCycle(dialog, forward, 24);
            for (QWidget *widget : visited) {
                ASSERT_NE(widget, nullptr);
                EXPECT_TRUE(widget->isAncestorOf(dialog) || dialog->isAncestorOf(widget))
                    << (forward ? "Tab" : "Shift+Tab") << " left the dialog for "
                    << widget->metaObject()->className() << " " << widget->objectName().toStdString();
            }
            // More than one control: the presses come back round to where
            // they started.
            const QSet<QWidget *> distinct(visited.cbegin(), visited.cend());
            const qsizetype n = distinct.size();
            if (n > 1 && 2 * n <= visited.size()) {
                EXPECT_EQ(visited.at(2 * n - 1), visited.at(n - 1));
            }
        }

        // Nothing behind takes focus, a key or a click.
        behind->setFocus(Qt::OtherFocusReason);
        test::pumpEvents();
        EXPECT_FALSE(QApplication::focusWidget() == behind) << "a control behind took focus";
        int clicks = 0;
        QAbstractButton *target = nullptr;
        for (AppActionButton *button : arrangement.root->shell()->findChildren<AppActionButton *>()) {
            if (button->isVisible() && button->isEnabled()) {
                target = button;
                break;
            }
        }
        ASSERT_NE(target, nullptr);
        const QMetaObject::Connection counting =
            QObject::connect(target, &QAbstractButton::clicked, [&clicks] { ++clicks; });
        QTest::keyClick(target, Qt::Key_Space);
        QTest::mouseClick(target, Qt::LeftButton);
        QObject::disconnect(counting);
        EXPECT_EQ(clicks, 0) << "a control behind the dialog was activated";
        EXPECT_EQ(arrangement.openDialog(), dialog) << "a second dialog opened over the first";

        // Escape closes it, unless it must be answered.
        QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : dialog;
        const bool dismissible = dialog->isDismissible();
        QTest::keyClick(focus, Qt::Key_Escape);
        if (!dismissible) {
            test::pumpEvents();
            EXPECT_EQ(arrangement.openDialog(), dialog) << "Escape closed a dialog that must be answered";
            dialog->reject();
        }
        ASSERT_TRUE(test::waitUntil([&] { return shown.done(); }, 10000ms)) << "Escape did not close the dialog";
        EXPECT_EQ(arrangement.openDialog(), nullptr);
    }
    // The keyboard is back behind once no dialog is open.
    behind->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(QApplication::focusWidget(), behind);
}

// The rail takes the keyboard as every other control does: Enter, the
// keypad's Enter and Space each choose the destination that has focus.
TEST_F(InWindowDialogsTest, EnterOrSpaceOnAFocusedRailEntryOpensItsSection) {
    WindowArrangement arrangement(AppLanguage::english);
    ManagerShell *shell = arrangement.root->shell();
    ASSERT_EQ(shell->section(), ShellSection::overview);
    const struct {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        ShellSection section;
    } cases[] = {
        {"Enter", Qt::Key_Return, Qt::NoModifier, ShellSection::projects},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, ShellSection::activity},
        {"Space", Qt::Key_Space, Qt::NoModifier, ShellSection::overview},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ShellDestination *destination = shell->navigation()->destination(c.section);
        ASSERT_NE(destination, nullptr);
        destination->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(test::waitUntil([&] { return destination->hasFocus(); }, 5000ms));
        QTest::keyClick(destination, c.key, c.modifiers);
        test::pumpEvents();
        EXPECT_EQ(shell->section(), c.section);
        EXPECT_TRUE(shell->navigation()->destination(c.section)->isSelected());
    }
}

} // namespace
} // namespace vendrel
