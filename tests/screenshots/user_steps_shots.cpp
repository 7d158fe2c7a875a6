// The window after the user's own steps, as they happen: a dialog that
// opens with the keyboard in it, the question before typed input is lost,
// the Remove question on Cancel, a key added from New MCP project counted
// on the Overview at once, the running card, and a discovered card taken
// off the page, and an Activity search that matches nothing. English at
// the default size, light and dark.
#include "screenshot_fixture.h"

#include "features/activity/activity_page.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_card.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/projects_page.h"
#include "features/setup/credential_dialog.h"
#include "features/shell/manager_shell.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"
#include "widgets/scrolling_page.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <chrono>

namespace vendrel::shots {

namespace {

using namespace std::chrono_literals;

template <typename Dialog>
Dialog *waitForTop(OverlayHost *host) {
    Dialog *found = nullptr;
    test::waitUntil([&] { return (found = qobject_cast<Dialog *>(host->topDialog())) != nullptr; }, 10000ms);
    return found;
}

void scrollTo(QScrollArea *scroll, bool end) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    scroll->verticalScrollBar()->setValue(end ? scroll->verticalScrollBar()->maximum() : 0);
}

} // namespace

void userStepsShots(ScreenshotFixture &fixture, const Variant &variant) {
    if (variant.language != AppLanguage::english || variant.size != QSize(1320, 820)) {
        return;
    }
    VendrelApp &root = fixture.root();
    OverlayHost *host = root.overlayHost();
    // The window has the keyboard, as on a desktop (it is never put on a
    // screen here).
    QApplication::setActiveWindow(&fixture.window());
    root.shell()->select(ShellSection::projects);
    fixture.settle();
    auto *page = static_cast<ProjectsPage *>(root.shell()->page());

    // The running project's card, as the supervisor last said.
    fixture.save(QStringLiteral("running-card"), variant);

    // Edit: the keyboard is in the project's name.
    if (ProjectCard *card = page->card(ScreenshotFixture::stoppedProjectId())) {
        QTest::mouseClick(card->button(ProjectCard::Button::edit), Qt::LeftButton);
        if (auto *editor = waitForTop<ProjectEditorDialog>(host)) {
            fixture.save(QStringLiteral("editor-opens-with-focus"), variant);
            // Typed into, then Escape: the window asks first.
            QWidget *focus = QApplication::focusWidget() ? QApplication::focusWidget() : editor->nameField()->lineEdit();
            QTest::keyClicks(focus, QStringLiteral(" v2"));
            QTest::keyClick(focus, Qt::Key_Escape);
            if (auto *question = waitForTop<ConfirmationDialog>(host)) {
                fixture.save(QStringLiteral("discard-question"), variant);
                question->confirmButton()->click();
            }
            test::waitUntil([&] { return host->topDialog() == nullptr; }, 10000ms);
        }
        // Remove: the question opens on Cancel.
        QTest::mouseClick(page->card(ScreenshotFixture::stoppedProjectId())->button(ProjectCard::Button::remove),
                          Qt::LeftButton);
        if (waitForTop<OverlayDialog>(host) != nullptr) {
            fixture.save(QStringLiteral("remove-question-focus"), variant);
            host->dismissTop();
            test::waitUntil([&] { return host->topDialog() == nullptr; }, 10000ms);
        }
    }

    // The discovered card: its Remove takes it off the page.
    const QString discovered = QStringLiteral("discovered-profile:") + fixture.discoveredProfileName();
    if (ProjectCard *card = page->card(discovered)) {
        scrollTo(page->scrollArea(), true);
        fixture.save(QStringLiteral("discovered-card"), variant);
        QTest::mouseClick(card->button(ProjectCard::Button::remove), Qt::LeftButton);
        if (OverlayDialog *question = waitForTop<OverlayDialog>(host)) {
            fixture.save(QStringLiteral("discovered-remove"), variant);
            if (auto *remove = question->findChild<AppActionButton *>(QStringLiteral("remove"))) {
                remove->click();
            }
            test::waitUntil([&] { return page->card(discovered) == nullptr && !fixture.controller().busy(); }, 10000ms);
            scrollTo(page->scrollArea(), true);
            fixture.save(QStringLiteral("after-remove"), variant);
        }
        // The profile changes: the card is offered again (for the next variant).
        QFile file(fixture.peers().profilesDirectory() + QLatin1Char('/') + fixture.discoveredProfileName() +
                   QStringLiteral(".yaml"));
        if (file.open(QIODevice::Append)) {
            file.write("# edited\n");
            file.close();
        }
        test::runTask(fixture.controller().refreshRuntime());
        scrollTo(page->scrollArea(), false);
    }

    // A key added inside New MCP project counts on the Overview at once.
    QTest::mouseClick(page->newProjectButton(), Qt::LeftButton);
    if (auto *create = waitForTop<NewMcpProjectDialog>(host)) {
        QTest::mouseClick(create->addKeyButton(), Qt::LeftButton);
        if (auto *key = waitForTop<CredentialDialog>(host)) {
            QTest::keyClicks(key->aliasEdit(), QStringLiteral("Personal"));
            QTest::keyClicks(key->secretEdit(), QStringLiteral("sk-shot-added-0123456789"));
            key->saveButton()->click();
            test::waitUntil([&] { return host->topDialog() == create && !fixture.controller().busy(); }, 10000ms);
        }
        // Nothing typed: Cancel closes it at once, else after the question.
        create->cancelButton()->click();
        fixture.settle();
        fixture.discardIfAsked();
        test::waitUntil([&] { return host->topDialog() == nullptr; }, 10000ms);
    }
    root.shell()->select(ShellSection::overview);
    fixture.settle();
    // The readiness card, at the end of the page, counts the new key.
    if (auto *overview = qobject_cast<ScrollingPage *>(root.shell()->page())) {
        scrollTo(overview->scrollArea(), true);
    }
    fixture.save(QStringLiteral("overview-key-count"), variant);
    // A search on the Activity page that matches no profile says so once.
    root.shell()->select(ShellSection::activity);
    fixture.settle();
    if (auto *activity = qobject_cast<ActivityPage *>(root.shell()->page())) {
        activity->searchField()->setText(QStringLiteral("zz"));
        fixture.save(QStringLiteral("activity-search-miss"), variant);
        activity->searchField()->clear();
    }
    root.shell()->select(ShellSection::overview);
    fixture.settle();

    // The key goes again, for the next variant.
    for (const RuntimeCredential &credential : fixture.controller().credentials()) {
        if (credential.name() == QStringLiteral("Personal")) {
            test::runTask(fixture.controller().deleteCredential(credential));
        }
    }
    fixture.settle();
}

} // namespace vendrel::shots
