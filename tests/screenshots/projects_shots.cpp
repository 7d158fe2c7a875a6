// The Projects page over the prepared projects (running, stopped, failed,
// discovered), the remove confirmation, the New MCP project dialog (empty,
// and mid-run), the language picker and the project editor.
#include "screenshot_fixture.h"

#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/project_language_field.h"
#include "features/projects/projects_page.h"
#include "features/projects/remove_project_dialog.h"
#include "features/shell/manager_shell.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"

#include <QLineEdit>

namespace vendrel::shots {

namespace {

std::optional<ProjectProfile> projectById(AppController &controller, const QString &id) {
    for (const ProjectProfile &project : controller.effectiveProjects()) {
        if (project.id() == id) {
            return project;
        }
    }
    return std::nullopt;
}

} // namespace

void projectsShots(ScreenshotFixture &fixture, const Variant &variant) {
    VendrelApp &root = fixture.root();
    root.shell()->select(ShellSection::projects);
    fixture.save(QStringLiteral("projects"), variant);
    OverlayHost *host = root.overlayHost();
    auto *page = static_cast<ProjectsPage *>(root.shell()->page());

    host->open(makeRemoveProjectDialog(page, QStringLiteral("Payments API")));
    fixture.save(QStringLiteral("projects-remove"), variant);
    host->dismissTop();
    fixture.settle();

    auto *create = new NewMcpProjectDialog(&fixture.controller(), page);
    host->open(create);
    fixture.save(QStringLiteral("projects-new"), variant);
    // Typed values and a run that stopped at its fourth stage.
    create->nameField()->setText(QStringLiteral("Web.App 2"));
    create->folderField()->setText(fixture.projectsFolder());
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef"));
    create->setLanguages(QSet<QString>{QStringLiteral("python"), QStringLiteral("typescript"), QStringLiteral("zig")});
    create->applyChosenFolder(fixture.projectsFolder());
    auto &values = const_cast<NewMcpProjectValues &>(create->values());
    values.progress.insert(ProvisionStage::prepareSerena,
                           ProvisionProgress(ProvisionStage::prepareSerena, ProvisionStageState::passed,
                                             QStringLiteral("Serena project prepared at .serena/project.yml")));
    values.progress.insert(ProvisionStage::initializeProfile,
                           ProvisionProgress(ProvisionStage::initializeProfile, ProvisionStageState::passed,
                                             QStringLiteral("Profile web-app-2-mcp created")));
    values.progress.insert(ProvisionStage::startTunnel,
                           ProvisionProgress(ProvisionStage::startTunnel, ProvisionStageState::warning,
                                             QStringLiteral("WARNING: the health port is already in use; a free one was chosen")));
    values.progress.insert(ProvisionStage::validateProfile,
                           ProvisionProgress(ProvisionStage::validateProfile, ProvisionStageState::failed,
                                             QStringLiteral("doctor: control plane key rejected (401)")));
    values.error = QStringLiteral("doctor: control plane key rejected (401)");
    create->refresh();
    fixture.save(QStringLiteral("projects-new-failed"), variant);
    host->dismissTop();
    fixture.settle();

    auto *picker = new ProjectLanguagePicker(
        QSet<QString>{QStringLiteral("rust"), QStringLiteral("zig"), QStringLiteral("c++")}, page);
    host->open(picker);
    fixture.save(QStringLiteral("projects-languages"), variant);
    host->dismissTop();
    fixture.settle();

    if (const std::optional<ProjectProfile> project = projectById(fixture.controller(), ScreenshotFixture::stoppedProjectId())) {
        std::shared_ptr<ProjectEditorValues> values =
            test::runTask(openProjectEditorValues(&fixture.controller(), *project, QString(), QStringLiteral("New Project")));
        host->open(new ProjectEditorDialog(&fixture.controller(), values, page));
        fixture.save(QStringLiteral("projects-edit"), variant);
        host->dismissTop();
        fixture.settle();
    }
    root.shell()->select(ShellSection::overview);
}

} // namespace vendrel::shots
