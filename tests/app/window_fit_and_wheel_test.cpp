// The window the entry routine builds, as a user meets it on a given
// screen and with the mouse wheel: it opens within the screen's free area
// at any scale, and the wheel scrolls the page or dialog unless a value
// control has the keyboard focus.
#include "app/main_window.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/projects_page.h"
#include "features/setup/environment_panels.h"
#include "features/setup/setup_page.h"
#include "features/shell/shell_section.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "support/live_main_window.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/form_field.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

// A turn of the mouse wheel over the widget, delivered as the window system
// delivers it: to the window, which finds the widget under the pointer and
// hands the wheel on up its parents until one takes it.
void turnWheelOver(QWidget *over, int notches) {
    QWidget *top = over->window();
    const QPoint centre = over->rect().center();
    QWheelEvent wheel(QPointF(over->mapTo(top, centre)), QPointF(over->mapToGlobal(centre)), QPoint(),
                      QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    QApplication::instance()->notify(top->windowHandle(), &wheel);
    test::pumpEvents();
}

class WindowWithThreeKeysTest : public ::testing::Test {
protected:
    WindowWithThreeKeysTest() : path("PATH", test::fakesDirectory() + ":" + qEnvironmentVariable("PATH")) {
        CredentialService credentials(secrets, AppPaths::current());
        for (const char *alias : {"KbdKey", "Personal", "Work"}) {
            test::runTask(credentials.save(QStringLiteral("OpenAI"), QString::fromLatin1(alias),
                                           QStringLiteral("sk-wheel-") + QString::fromLatin1(alias) +
                                               QStringLiteral("-0123456789")));
        }
    }

    test::TemporaryAppData appData;
    test::ScopedEnvironment path;
    std::shared_ptr<MemorySecureStore> secrets = std::make_shared<MemorySecureStore>();
};

// Three keys in New MCP project: the wheel turned over the Runtime API Key
// box scrolls the dialog and leaves the chosen key (and the focus) alone;
// once the box has the keyboard focus the wheel changes the key.
TEST_F(WindowWithThreeKeysTest, TheWheelOverTheKeyBoxScrollsTheDialogUnlessTheBoxHasTheFocus) {
    test::LiveMainWindow app(secrets);
    app.start();
    ASSERT_TRUE(app.waitForStartup());
    test::runTask(app.controller().refreshCredentials());
    auto *page = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app.waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QComboBox *box = dialog->credentialBox();
    ASSERT_TRUE(app.waitUntilShown([&] { return box->count() >= 3; })) << box->count();
    box->setCurrentIndex(0);
    const QString chosen = box->currentText();

    QScrollBar *bar = dialog->scrollArea()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the dialog's content fits: there is nothing to scroll";
    dialog->nameField()->lineEdit()->setFocus(Qt::OtherFocusReason);
    dialog->scrollArea()->ensureWidgetVisible(box, 0, 0);
    test::pumpEvents();
    const int notches = bar->value() < bar->maximum() ? 1 : -1;
    const int before = bar->value();

    turnWheelOver(box, notches);
    EXPECT_EQ(box->currentText(), chosen) << "the wheel changed the key unseen";
    EXPECT_FALSE(box->hasFocus()) << "the wheel gave the box the focus";
    EXPECT_NE(bar->value(), before) << "the wheel did not scroll the dialog";

    // With the focus, the box is the user's: the wheel changes the key.
    dialog->scrollArea()->ensureWidgetVisible(box, 0, 0);
    box->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(app.waitUntilShown([&] { return box->hasFocus(); }));
    const int index = box->currentIndex();
    const int scrolled = bar->value();
    turnWheelOver(box, index + 1 < box->count() ? 1 : -1);
    EXPECT_NE(box->currentIndex(), index);
    EXPECT_EQ(bar->value(), scrolled);
    // Tab and a click still give it the focus; the wheel does not.
    EXPECT_EQ(box->focusPolicy(), Qt::StrongFocus);
}

// Like buttons name their own object and the browse button says what it
// does: the three keys' delete buttons on the Environment page, and the
// folder button beside New MCP project's folder field.
TEST_F(WindowWithThreeKeysTest, LikeButtonsNameTheirOwnKeyAndTheBrowseButtonSaysWhatItDoes) {
    test::LiveMainWindow app(secrets);
    app.start();
    ASSERT_TRUE(app.waitForStartup());
    test::runTask(app.controller().refreshCredentials());
    auto *setup = app.open<SetupPage>(ShellSection::setup);
    ASSERT_NE(setup, nullptr);
    QStringList names;
    ASSERT_TRUE(app.waitUntilShown([&] {
        names.clear();
        for (AppActionButton *button : setup->credentialPanel()->findChildren<AppActionButton *>()) {
            if (button->isVisible() && button->text() == QStringLiteral("Remove credential")) {
                names << QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
            }
        }
        return names.size() == 3;
    })) << names.join(u'|').toStdString();
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("Remove key KbdKey"), QStringLiteral("Remove key Personal"),
                                  QStringLiteral("Remove key Work")}));

    auto *page = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app.waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    QAbstractButton *browse = nullptr;
    for (AppActionButton *button : dialog->folderField()->findChildren<AppActionButton *>()) {
        browse = button;
    }
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(browse)->text(QAccessible::Name),
              QStringLiteral("Choose project folder"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog->credentialBox())->text(QAccessible::Name),
              QStringLiteral("Runtime API Key"));
}

// The window as small as a 1920x1080 screen at 200 % leaves it (944 x 492
// with the frame, below its usual minimum): New MCP project still fits it,
// its fields scroll between the title and the actions, and the actions and
// the reason beside them lie below the fields instead of over them.
TEST_F(WindowWithThreeKeysTest, NewProjectKeepsItsActionsBelowItsFieldsInTheSmallestWindow) {
    test::LiveMainWindow app(secrets);
    app.start();
    ASSERT_TRUE(app.waitForStartup());
    MainWindow &window = app.window();
    const QSize small = MainWindow::sizeWithin(QSize(960, 540), QSize(MainWindow::kFrameAllowanceWidth,
                                                                      MainWindow::kFrameAllowanceHeight));
    window.setMinimumSize(small);
    window.resize(small);
    test::pumpEvents();
    auto *page = app.open<ProjectsPage>(ShellSection::projects);
    ASSERT_NE(page, nullptr);
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    auto *dialog = app.waitForDialog<NewMcpProjectDialog>();
    ASSERT_NE(dialog, nullptr);
    test::pumpEvents();
    const QRect inWindow = dialog->parentWidget()->rect();
    EXPECT_TRUE(inWindow.contains(dialog->geometry()));
    const QRect fields = dialog->scrollArea()->geometry();
    EXPECT_TRUE(dialog->rect().contains(fields)) << "the fields run past the dialog";
    for (QWidget *below : {static_cast<QWidget *>(dialog->mainButton()), static_cast<QWidget *>(dialog->cancelButton()),
                           dialog->findChild<QWidget *>(QStringLiteral("validateHint"))}) {
        ASSERT_NE(below, nullptr);
        if (!below->isVisible()) {
            continue;
        }
        const QRect at(below->mapTo(dialog, QPoint(0, 0)), below->size());
        SCOPED_TRACE(below->objectName().toStdString());
        EXPECT_GT(at.top(), fields.bottom()) << "an action lies over the fields";
        EXPECT_TRUE(dialog->rect().contains(at)) << "an action runs past the dialog";
    }
    EXPECT_GT(dialog->scrollArea()->verticalScrollBar()->maximum(), 0) << "the fields do not scroll";
}

// The screens a laptop's scaling gives (QT_SCALE_FACTOR on a screen of the
// given pixels): the real window opens inside the free area, centred, its
// title bar on screen, its minimum no larger than the free area. Each runs
// in a program of its own, the test binary itself, on an offscreen screen
// of that size.
TEST(WindowOpeningTest, TheWindowOpensWithinTheScreenAtEveryScale) {
    const struct {
        int width;
        int height;
        const char *scale;
    } screens[] = {
        {1920, 1080, "1.5"}, {1920, 1080, "2"}, {2560, 1440, "2"}, {1600, 1000, "1"}, {1366, 768, "1"},
    };
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    for (const auto &s : screens) {
        SCOPED_TRACE(QStringLiteral("%1x%2 at %3").arg(s.width).arg(s.height).arg(QLatin1String(s.scale)).toStdString());
        const QString config = folder.filePath(QStringLiteral("screen-%1x%2.json").arg(s.width).arg(s.height));
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral(R"({"screens": [{"name": "probe", "x": 0, "y": 0, "width": %1, "height": %2, )"
                                  R"("logicalDpi": 96, "dpr": 1}]})")
                       .arg(s.width)
                       .arg(s.height)
                       .toUtf8());
        file.close();
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QLatin1String(s.scale));
        environment.insert(QStringLiteral("VENDREL_WINDOW_PROBE"), QStringLiteral("1"));
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=WindowOpeningProbe.*"), QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_TRUE(probe.waitForStarted());
        ASSERT_TRUE(probe.waitForFinished(150000));
        const QString output = QString::fromUtf8(probe.readAll());
        EXPECT_EQ(probe.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("window probe checked"))) << output.toStdString();
    }
}

// The other side of the test above: runs only in the program it starts.
TEST(WindowOpeningProbe, TheRealWindowOpensWithinThisScreen) {
    if (qEnvironmentVariable("VENDREL_WINDOW_PROBE") != QLatin1String("1")) {
        GTEST_SKIP() << "runs in the program WindowOpeningTest starts";
    }
    test::TemporaryAppData appData;
    test::LiveMainWindow app(std::make_shared<MemorySecureStore>());
    app.keepOpeningSize = true;
    app.start();
    MainWindow &window = app.window();
    ASSERT_TRUE(app.waitUntilShown([&] { return window.isVisible(); }));
    test::pumpEvents(50ms);
    const QRect available = window.screen()->availableGeometry();
    const QRect frame = window.frameGeometry();
    std::cout << "available " << available.width() << "x" << available.height() << " frame " << frame.x() << ","
              << frame.y() << " " << frame.width() << "x" << frame.height() << " minimum "
              << window.minimumWidth() << "x" << window.minimumHeight() << std::endl;
    EXPECT_TRUE(available.contains(frame)) << "the window with its frame is larger than the screen's free area";
    EXPECT_GE(frame.top(), available.top()) << "the title bar is above the screen";
    EXPECT_LE(window.minimumWidth(), available.width());
    EXPECT_LE(window.minimumHeight(), available.height());
    EXPECT_LE(std::abs(frame.center().x() - available.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - available.center().y()), 1);
    // As large as it would be, up to the screen.
    EXPECT_GE(window.width(), std::min(MainWindow::kWidth, available.width() - MainWindow::kFrameAllowanceWidth));
    EXPECT_GE(window.height(), std::min(MainWindow::kHeight, available.height() - MainWindow::kFrameAllowanceHeight));
    // What the window holds needs no more than the window: the pages scroll.
    EXPECT_LE(window.minimumSizeHint().height(), window.height());
    EXPECT_LE(window.minimumSizeHint().width(), window.width());
    std::cout << "window probe checked" << std::endl;
}

} // namespace
} // namespace vendrel
