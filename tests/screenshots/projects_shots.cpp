// The Projects page over the prepared projects (running, stopped, failed,
// discovered), the remove confirmations (of a project and of a discovered
// card), the New MCP project dialog (empty,
// mid-run, failed and done), the language picker and the project editor;
// then, over a second controller with a state set by hand, the page of a
// first run (no project at all) and the states a list meets less often: a
// project starting, one with a long error, long names and paths, AI
// activity and a reconnecting tunnel.
#include "app/main_window.h"
#include "screenshot_fixture.h"

#include "features/projects/new_mcp_project_dialog.h"
#include "features/projects/project_editor_dialog.h"
#include "features/projects/project_language_field.h"
#include "features/projects/projects_page.h"
#include "features/projects/provision_failure_text.h"
#include "features/projects/provision_progress_panel.h"
#include "features/projects/remove_project_dialog.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "support/app_controller_test_access.h"
#include "widgets/form_field.h"
#include "widgets/overlay_host.h"

#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

namespace vendrel::shots {

namespace {

void scrollToEnd(QScrollArea *scroll) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
}

ToolStatus installedTool(const char *name) {
    ToolStatusData data;
    data.name = QString::fromLatin1(name);
    data.installed = true;
    data.version = QStringLiteral("1.0.0");
    data.path = QStringLiteral("/usr/local/bin/") + data.name;
    data.message = QString();
    return ToolStatus(data);
}

TunnelProfile tunnelProfile(const char *name, TunnelProfileState state, const char *message, bool connected = false,
                            bool active = false) {
    TunnelProfileData data;
    data.name = QString::fromLatin1(name);
    data.path = QStringLiteral("/home/dev/.config/tunnel-client/") + data.name + QStringLiteral(".yaml");
    data.state = state;
    data.lastMessage = QString::fromLatin1(message);
    data.isAiConnected = connected;
    data.isAiActive = active;
    data.isAiClientSeen = active;
    data.aiClientName = active || connected ? QStringLiteral("ChatGPT") : QString();
    return TunnelProfile(data);
}

ProjectProfile managedProject(const char *id, const QString &name, const QString &path, const char *profile,
                              bool autoStart = true, bool autoRestart = true) {
    ProjectProfileData data;
    data.id = QString::fromLatin1(id);
    data.name = name;
    data.projectPath = path;
    data.tunnelProfile = QString::fromLatin1(profile);
    data.autoStart = autoStart;
    data.autoRestart = autoRestart;
    return ProjectProfile(data);
}

ProjectRuntime runtime(ManagedProcessState serena, ManagedProcessState tunnel, const QString &message) {
    ProjectRuntimeData data;
    data.serenaState = serena;
    data.tunnelState = tunnel;
    data.lastMessage = message;
    return ProjectRuntime(data);
}

// A second window over a controller that never starts: its projects,
// profiles and runtimes are exactly what is set here.
struct ProjectStates {
    FixedColorSchemeSource desktop{SystemColorScheme::light};
    std::unique_ptr<AppController> controller;
    // The window as the program arranges it, holding the root.
    std::unique_ptr<MainWindow> window;
    VendrelApp *root = nullptr;

    ProjectStates() {
        AppControllerOptions options;
        options.secureStore = std::make_shared<MemorySecureStore>();
        options.platformApiBaseUrl = QString();
        options.localeName = [] { return QStringLiteral("en_US"); };
        options.environment.gitHubApiUrl = QStringLiteral("http://127.0.0.1:9/github");
        options.environment.pypiUrl = QStringLiteral("http://127.0.0.1:9/pypi");
        controller = std::make_unique<AppController>(nullptr, std::move(options));
        AppControllerTestAccess access(*controller);
        // Every tool is there: the start-up check opens no dialog.
        EnvironmentStatusData environment;
        environment.uv = installedTool("uv");
        environment.serena = installedTool("serena");
        environment.tunnelClient = installedTool("tunnel-client");
        access.setEnvironmentStatus(EnvironmentStatus(environment));
        access.setVersion(QStringLiteral("0.1.0.65"));
        access.setSnapshot(ManagerSnapshot(ManagerSnapshotData{}));
        window = std::make_unique<MainWindow>();
        window->setAttribute(Qt::WA_DontShowOnScreen);
        root = new VendrelApp(controller.get(), &desktop);
        window->setCentralWidget(root);
        window->show();
        root->shell()->select(ShellSection::projects);
    }

    void apply(const Variant &variant) {
        AppControllerTestAccess access(*controller);
        access.setThemePreference(variant.theme);
        access.setLanguage(variant.language);
        access.notify();
        window->resize(variant.size);
    }

    void firstRun() {
        AppControllerTestAccess access(*controller);
        access.setSnapshot(ManagerSnapshot(ManagerSnapshotData{}));
        access.setStatusMessage(QStringLiteral("Ready"));
        access.notify();
    }

    void unusualStates() {
        AppControllerTestAccess access(*controller);
        ManagerSnapshotData snapshot;
        snapshot.projects = {
            managedProject("starting", QStringLiteral("Checkout service"), QStringLiteral("/home/dev/src/checkout"),
                           "checkout-mcp"),
            managedProject("failing", QStringLiteral("Search indexer"), QStringLiteral("/home/dev/src/search-indexer"),
                           "search-indexer-mcp", true, false),
            managedProject("long", QStringLiteral("Customer portal and partner integrations (staging, EU region)"),
                           QStringLiteral("/home/dev/work/clients/northwind/customer-portal-and-partner-integrations/"
                                          "services/staging-eu-west-1/backend"),
                           "customer-portal-and-partner-integrations-staging-eu-mcp"),
            managedProject("active", QStringLiteral("Analytics gateway"), QStringLiteral("/home/dev/src/analytics"),
                           "analytics-mcp"),
            managedProject("reconnecting", QStringLiteral("Mobile backend"), QString(), "mobile-backend-mcp"),
            managedProject("waiting", QStringLiteral("Billing worker"), QStringLiteral("/home/dev/src/billing"),
                           "billing-mcp", false),
            managedProject("stopped", QStringLiteral("Docs site"), QStringLiteral("/home/dev/src/docs"), "docs-mcp",
                           false),
        };
        snapshot.profiles = {
            tunnelProfile("analytics-mcp", TunnelProfileState::ready, "Healthy", true, true),
            tunnelProfile("checkout-mcp", TunnelProfileState::starting, "Starting"),
            tunnelProfile("legacy-crm", TunnelProfileState::stopped, "Stopped"),
            tunnelProfile("mobile-backend-mcp", TunnelProfileState::starting, "Restarting tunnel-client (attempt 2)"),
            // Processes up, the tunnel not ready yet; and a presence still
            // cached just after a stop.
            tunnelProfile("billing-mcp", TunnelProfileState::stopped, "Stopped"),
            tunnelProfile("docs-mcp", TunnelProfileState::ready, "Healthy", true),
        };
        access.setSnapshot(ManagerSnapshot(snapshot));
        access.setRuntime(QStringLiteral("starting"),
                          runtime(ManagedProcessState::running, ManagedProcessState::starting,
                                  QStringLiteral("Starting tunnel-client")));
        access.setRuntime(QStringLiteral("failing"),
                          runtime(ManagedProcessState::running, ManagedProcessState::failed,
                                  QStringLiteral("Tunnel not ready: tunnel-client exited with code 1: control plane "
                                                 "rejected the runtime API key (401 Unauthorized); check the key chosen "
                                                 "for this project and start it again")));
        access.setRuntime(QStringLiteral("long"), runtime(ManagedProcessState::stopped, ManagedProcessState::stopped,
                                                          QStringLiteral("Stopped by user")));
        access.setRuntime(QStringLiteral("active"),
                          runtime(ManagedProcessState::running, ManagedProcessState::running,
                                  QStringLiteral("Running - Tunnel PID 48211, Serena PID 48190")));
        access.setRuntime(QStringLiteral("reconnecting"),
                          runtime(ManagedProcessState::running, ManagedProcessState::restarting,
                                  QStringLiteral("Tunnel confirmed unavailable; restarting tunnel only (attempt 2)")));
        ProjectRuntimeData waiting = runtime(ManagedProcessState::running, ManagedProcessState::running,
                                             QStringLiteral("Running - Tunnel PID 51230, Serena PID 51201"))
                                         .data();
        waiting.tunnelPid = 51230;
        access.setRuntime(QStringLiteral("waiting"), ProjectRuntime(waiting));
        access.setRuntime(QStringLiteral("stopped"), runtime(ManagedProcessState::stopped, ManagedProcessState::stopped,
                                                             QStringLiteral("Stopped by user")));
        access.setStatusMessage(QStringLiteral("Started Checkout service"));
        access.notify();
    }

    bool save(ScreenshotFixture &fixture, const QString &name, const Variant &variant) {
        fixture.settle();
        return fixture.save(window.get(), name, variant);
    }
};

void projectStatesShots(ScreenshotFixture &fixture, const Variant &variant) {
    std::shared_ptr<void> &slot = fixture.pageState(QStringLiteral("projects"));
    if (!slot) {
        slot = std::make_shared<ProjectStates>();
    }
    auto &states = *static_cast<ProjectStates *>(slot.get());
    states.apply(variant);
    states.firstRun();
    states.save(fixture, QStringLiteral("projects-first-run"), variant);
    states.unusualStates();
    states.save(fixture, QStringLiteral("projects-states"), variant);
    auto *page = static_cast<ProjectsPage *>(states.root->shell()->page());
    // A long name in the remove confirmation.
    OverlayHost *host = states.root->overlayHost();
    host->open(makeRemoveProjectDialog(
        page, QStringLiteral("Customer portal and partner integrations (staging, EU region)")));
    states.save(fixture, QStringLiteral("projects-states-remove"), variant);
    host->dismissTop();
    scrollToEnd(page->scrollArea());
    states.save(fixture, QStringLiteral("projects-states-end"), variant);
    page->scrollArea()->verticalScrollBar()->setValue(0);
}

void setStage(NewMcpProjectValues &values, ProvisionStage stage, ProvisionStageState state, const char *message) {
    values.progress.insert(stage, ProvisionProgress(stage, state, QString::fromUtf8(message)));
}

} // namespace

void projectsShots(ScreenshotFixture &fixture, const Variant &variant) {
    VendrelApp &root = fixture.root();
    root.shell()->select(ShellSection::projects);
    fixture.save(QStringLiteral("projects"), variant);
    OverlayHost *host = root.overlayHost();
    auto *page = static_cast<ProjectsPage *>(root.shell()->page());
    // The end of the list: the discovered tunnel profile.
    scrollToEnd(page->scrollArea());
    fixture.save(QStringLiteral("projects-end"), variant);
    page->scrollArea()->verticalScrollBar()->setValue(0);

    host->open(makeRemoveProjectDialog(page, QStringLiteral("Payments API")));
    fixture.save(QStringLiteral("projects-remove"), variant);
    host->dismissTop();
    fixture.settle();
    host->open(makeRemoveProjectDialog(page, fixture.discoveredProfileName(), true));
    fixture.save(QStringLiteral("projects-discovered-remove"), variant);
    host->dismissTop();
    fixture.settle();

    {
        // Without a runtime key: the dialog says so and offers to add one.
        AppControllerTestAccess access(fixture.controller());
        const std::vector<RuntimeCredential> keys = fixture.controller().credentials();
        access.setCredentials({});
        auto *keyless = new NewMcpProjectDialog(&fixture.controller(), page);
        host->open(keyless);
        keyless->nameField()->setText(QStringLiteral("Web.App 2"));
        fixture.save(QStringLiteral("projects-new-no-key"), variant);
        // Esc with typed input asks first.
        host->dismissTop();
        fixture.save(QStringLiteral("projects-new-discard"), variant);
        host->dismissTop();
        const_cast<NewMcpProjectValues &>(keyless->values()).succeeded = true;
        host->dismissTop();
        fixture.settle();
        access.setCredentials(keys);
    }
    auto *create = new NewMcpProjectDialog(&fixture.controller(), page);
    host->open(create);
    fixture.save(QStringLiteral("projects-new"), variant);
    // Typed values, then a run in progress.
    create->nameField()->setText(QStringLiteral("Web.App 2"));
    create->folderField()->setText(fixture.projectsFolder());
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef"));
    create->setLanguages(QSet<QString>{QStringLiteral("python"), QStringLiteral("typescript"), QStringLiteral("zig")});
    create->applyChosenFolder(fixture.projectsFolder());
    // A tunnel ID with one character too many, Validate & Connect pressed
    // with the stages in view: refused before anything runs, told under the
    // field, which the dialog scrolls back to.
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef7"));
    scrollToEnd(create->scrollArea());
    create->validateAndConnect();
    fixture.settle();
    fixture.save(QStringLiteral("projects-new-tunnel-id"), variant);
    // A folder that does not exist: told under the folder.
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef"));
    create->folderField()->setText(fixture.projectsFolder() + QStringLiteral("/missing"));
    scrollToEnd(create->scrollArea());
    create->validateAndConnect();
    fixture.settle();
    fixture.save(QStringLiteral("projects-new-folder-missing"), variant);
    create->folderField()->setText(fixture.projectsFolder());
    // A project named without a Latin letter or digit: no profile name is
    // suggested, and the hint says what to type.
    create->nameField()->setText(QStringLiteral("ระบบจัดการคลังสินค้า"));
    fixture.settle();
    fixture.save(QStringLiteral("projects-new-profile-hint"), variant);
    // A profile name tunnel-client would refuse: refused under its field
    // before anything runs.
    create->profileField()->setText(QStringLiteral("คลังสินค้า-mcp"));
    scrollToEnd(create->scrollArea());
    create->validateAndConnect();
    fixture.settle();
    fixture.save(QStringLiteral("projects-new-profile-name"), variant);
    create->profileField()->setText(QString());
    create->nameField()->setText(QStringLiteral("Web.App 2"));
    create->tunnelIdField()->setText(QStringLiteral("tunnel_0123456789abcdef0123456789abcdef"));
    auto &values = const_cast<NewMcpProjectValues &>(create->values());
    values.running = true;
    setStage(values, ProvisionStage::prepareSerena, ProvisionStageState::passed,
             "Serena project prepared at .serena/project.yml");
    setStage(values, ProvisionStage::initializeProfile, ProvisionStageState::passed, "Profile web-app-2-mcp created");
    setStage(values, ProvisionStage::validateProfile, ProvisionStageState::running, "Running tunnel-client doctor");
    create->refresh();
    scrollToEnd(create->scrollArea());
    fixture.save(QStringLiteral("projects-new-running"), variant);
    // The run stopped at its validation.
    values.running = false;
    setStage(values, ProvisionStage::startTunnel, ProvisionStageState::warning,
             "WARNING: the health port is already in use; a free one was chosen");
    setStage(values, ProvisionStage::validateProfile, ProvisionStageState::failed,
             "doctor: control plane key rejected (401)");
    values.error = provisionFailureText(create, ProvisionStage::validateProfile, FailureCause::unspecified).sentence();
    create->refresh();
    scrollToEnd(create->scrollArea());
    fixture.save(QStringLiteral("projects-new-failed"), variant);
    // The run stopped at the tunnel's start: the way on sends the reader to
    // the failed step and to Serena's own log folder.
    setStage(values, ProvisionStage::validateProfile, ProvisionStageState::passed, "doctor: all checks passed");
    setStage(values, ProvisionStage::startTunnel, ProvisionStageState::failed,
             "tunnel-client exited with code 1: Serena MCP endpoint did not answer");
    values.error = provisionFailureText(create, ProvisionStage::startTunnel, FailureCause::unspecified).sentence();
    create->refresh();
    fixture.settle();
    scrollToEnd(create->scrollArea());
    fixture.save(QStringLiteral("projects-new-failed-start"), variant);
    // Serena not usable for new projects: the install offered in place.
    for (const ProvisionStage stage : provisionStagesShown()) {
        setStage(values, stage, ProvisionStageState::pending, "");
    }
    const ProvisionFailureText serena =
        provisionFailureText(create, ProvisionStage::prepareSerena, FailureCause::serenaUnusable);
    values.progress.insert(
        ProvisionStage::prepareSerena,
        ProvisionProgress(ProvisionStage::prepareSerena, ProvisionStageState::failed,
                          QStringLiteral("The Serena uv environment was not found at "
                                         "/home/dev/.local/share/uv/tools/serena-agent."),
                          FailureCause::serenaUnusable));
    values.error = serena.sentence();
    values.serenaUnusable = true;
    create->refresh();
    scrollToEnd(create->scrollArea());
    fixture.save(QStringLiteral("projects-new-serena"), variant);
    values.serenaUnusable = false;
    // And a run that went through.
    for (const ProvisionStage stage : provisionStagesShown()) {
        setStage(values, stage, ProvisionStageState::passed, "Done");
    }
    values.error.reset();
    values.succeeded = true;
    create->refresh();
    scrollToEnd(create->scrollArea());
    fixture.save(QStringLiteral("projects-new-done"), variant);
    host->dismissTop();
    fixture.settle();

    auto *picker = new ProjectLanguagePicker(
        QSet<QString>{QStringLiteral("rust"), QStringLiteral("zig"), QStringLiteral("c++")}, page);
    host->open(picker);
    fixture.save(QStringLiteral("projects-languages"), variant);
    host->dismissTop();
    fixture.settle();

    if (const std::optional<ProjectProfile> project = projectById(fixture.controller(), ScreenshotFixture::stoppedProjectId())) {
        std::shared_ptr<ProjectEditorValues> editor =
            test::runTask(openProjectEditorValues(&fixture.controller(), *project, QString(), QStringLiteral("New Project")));
        editor->error = QStringLiteral("Could not detect project languages automatically. Choose one or more languages "
                                       "explicitly.");
        host->open(new ProjectEditorDialog(&fixture.controller(), editor, page));
        fixture.save(QStringLiteral("projects-edit"), variant);
        host->dismissTop();
        fixture.settle();
    }
    root.shell()->select(ShellSection::overview);

    projectStatesShots(fixture, variant);
}

} // namespace vendrel::shots
