/*
 * Maps a section to a new page widget and opens the required tools dialog; the shell uses both
 * functions as its defaults. The parent owns the returned page, though the shell deletes it
 * earlier when its section is left.
 */
#include "features/shell/page_factory.h"

#include "features/activity/activity_page.h"
#include "features/overview/overview_page.h"
#include "features/profiles/profiles_page.h"
#include "features/projects/project_dialogs.h"
#include "features/projects/projects_page.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/setup_page.h"
#include "widgets/command_feedback.h"

#include <QPointer>

namespace vendrel {

QWidget *createShellPage(ShellSection section, AppController *controller, QWidget *parent) {
    switch (section) {
    case ShellSection::overview: return new OverviewPage(controller, parent);
    case ShellSection::projects: return new ProjectsPage(controller, parent);
    case ShellSection::profiles: {
        auto *page = new ProfilesPage(controller, parent);
        // The banner's "New MCP project" opens the same dialog as the
        // Projects page.
        QObject::connect(page, &ProfilesPage::newProjectRequested, page, [page, controller] {
            // The command holds the page through a QPointer and tests it when it starts, since
            // leaving the section destroys the page.
            startCommand(page, [context = QPointer<QWidget>(page), controller]() -> QCoro::Task<void> {
                if (context != nullptr) {
                    co_await openNewMcpProjectDialog(context, controller);
                }
            });
        });
        return page;
    }
    case ShellSection::activity: return new ActivityPage(controller, parent);
    case ShellSection::setup: return new SetupPage(controller, parent);
    }
    // Reached for a section that no case handles, so the caller still gets a page to put in its
    // layout.
    return new ProjectsPage(controller, parent);
}

QCoro::Task<void> openRequiredToolsDialog(QWidget *context, AppController *controller) {
    co_await showRequiredToolsDialog(context, controller);
}

} // namespace vendrel
