/*
 * Thin entry points that open a project dialog without showing the caller its class; each awaits
 * the dialog's own coroutine and ends with it.
 */
#include "features/projects/project_dialogs.h"

#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_editor_dialog.h"

namespace vendrel {

QCoro::Task<void> openNewMcpProjectDialog(QWidget *context, AppController *controller) {
    co_await showNewMcpProjectDialog(context, controller);
}

QCoro::Task<void> openProjectEditor(QWidget *context, AppController *controller,
                                    std::optional<ProjectProfile> project, QString initialPath) {
    co_await showProjectEditorDialog(context, controller, std::move(project), std::move(initialPath));
}

} // namespace vendrel
