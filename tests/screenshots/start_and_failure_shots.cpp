// What the window tells where it used to tell something untrue: the
// running project once its tunnel has opened its start-up MCP session (Serena
// listed its tools in its log; no AI activity came of it), a New MCP project
// run that stops at its real cause, and Import folder offering only the
// tunnel profiles that exist. English, the default size, both themes.
#include "screenshot_fixture.h"

#include "features/profiles/profiles_page.h"
#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/projects_page.h"
#include "features/shell/manager_shell.h"
#include "widgets/app_action_button.h"
#include "widgets/console_log_view.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"

#include <QDir>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace vendrel::shots {

void startAndFailureShots(ScreenshotFixture &fixture, const Variant &variant) {
    if (variant.language != AppLanguage::english || variant.size != QSize(1320, 820)) {
        return;
    }
    AppController &controller = fixture.controller();
    VendrelApp &root = fixture.root();
    OverlayHost *host = root.overlayHost();

    // A project started with no AI client at all: its tunnel opened its
    // start-up MCP session and Serena listed its 29 tools in its log. Ready
    // (or connected), never AI active.
    const std::optional<ProjectProfile> docs = projectById(controller, ScreenshotFixture::stoppedProjectId());
    const bool startedHere = docs && !controller.runtimeFor(*docs).hasActiveProcess();
    if (startedHere) {
        test::runTask(controller.startProject(*docs));
        test::waitUntil(
            [&] {
                const std::optional<TunnelProfile> observed = controller.observedProfileForProject(*docs);
                if (!observed || observed->state() != TunnelProfileState::ready) {
                    test::runTask(controller.refreshRuntime());
                    return false;
                }
                return true;
            },
            std::chrono::seconds(60));
    }
    for (int i = 0; i < 2; ++i) {
        test::runTask(controller.refreshRuntime());
    }
    root.shell()->select(ShellSection::projects);
    auto *projects = static_cast<ProjectsPage *>(root.shell()->page());
    projects->scrollArea()->verticalScrollBar()->setValue(0);
    fixture.save(QStringLiteral("truth-after-start-projects"), variant);
    root.shell()->select(ShellSection::profiles);
    auto *profiles = static_cast<ProfilesPage *>(root.shell()->page());
    if (docs) {
        profiles->selectProfile(docs->tunnelProfile());
    }
    test::pumpEvents(std::chrono::milliseconds(600));
    // The console from Serena's tool list on, where the tunnel's session
    // opened.
    if (auto *console = profiles->findChild<ConsoleLogView *>()) {
        for (QTextBlock block = console->document()->lastBlock(); block.isValid(); block = block.previous()) {
            if (block.text().contains(QLatin1String("Starting MCP server with"))) {
                QTextCursor cursor(block);
                console->setTextCursor(cursor);
                console->verticalScrollBar()->setValue(console->verticalScrollBar()->maximum());
                console->ensureCursorVisible();
                console->verticalScrollBar()->setValue(block.firstLineNumber());
                break;
            }
        }
    }
    fixture.save(QStringLiteral("truth-after-start-profiles"), variant);

    // A new project in a folder without any language to detect: the run
    // stops at its first stage, names the cause and the way on.
    root.shell()->select(ShellSection::projects);
    auto *page = static_cast<ProjectsPage *>(root.shell()->page());
    const QString notes = fixture.projectsFolder() + QStringLiteral("/notes");
    QDir().mkpath(notes);
    test::writeAll(notes + QStringLiteral("/notes.txt"), "to do\n");
    auto *create = new NewMcpProjectDialog(&controller, page);
    host->open(create);
    create->nameField()->setText(QStringLiteral("Notes"));
    create->folderField()->setText(notes);
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef"));
    create->validateAndConnect();
    test::waitUntil([&] { return !create->values().running; }, std::chrono::seconds(60));
    test::pumpEvents(std::chrono::milliseconds(400));
    create->scrollArea()->verticalScrollBar()->setValue(create->scrollArea()->verticalScrollBar()->maximum());
    fixture.save(QStringLiteral("truth-new-project-cause"), variant);
    const_cast<NewMcpProjectValues &>(create->values()).succeeded = true; // closes without asking
    host->dismissTop();
    fixture.settle();

    // Import folder: the profiles that exist are named, and one that does
    // not is refused on Save.
    std::shared_ptr<ProjectEditorValues> values =
        test::runTask(openProjectEditorValues(&controller, std::nullopt, notes, QStringLiteral("New Project")));
    auto *editor = new ProjectEditorDialog(&controller, values, page);
    host->open(editor);
    fixture.save(QStringLiteral("truth-import-offer"), variant);
    editor->tunnelProfileField()->lineEdit()->setText(QStringLiteral("serena-local"));
    editor->save();
    fixture.settle();
    fixture.save(QStringLiteral("truth-import-profile"), variant);
    // The typed profile makes the editor ask before it goes: discard it.
    fixture.dismissTopDiscarding();

    // The project is stopped again: the next variants' shots show it (and
    // edit it) stopped.
    if (startedHere) {
        test::runTask(controller.stopProject(*docs));
        test::runTask(controller.refreshRuntime());
        fixture.settle();
    }
}

} // namespace vendrel::shots
