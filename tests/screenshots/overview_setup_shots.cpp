#include "overview_setup_shots.h"

#include "ui_foundation/localized_text.h"
#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "platform/system_color_scheme.h"
#include "controllers/app_controller.h"
#include "core/storage/app_paths.h"
#include "features/overview/token_usage_chart.h"
#include "widgets/confirmation_dialog.h"
#include "features/setup/credential_dialog.h"
#include "features/setup/required_tools_dialog.h"
#include "features/setup/setup_page.h"
#include "features/setup/uninstall_report_dialog.h"
#include "features/shell/manager_shell.h"
#include "features/shell/page_factory.h"
#include "platform/memory_secure_store.h"
#include "services/usage/token_usage_service.h"
#include "support/app_controller_test_access.h"
#include "widgets/app_action_button.h"
#include "widgets/material_icons.h"
#include "widgets/overlay_host.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cstdio>

namespace vendrel {

namespace {

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

bool save(QWidget *widget, const QString &path) {
    settle();
    const bool ok = widget->grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    return ok;
}

TunnelProfile profile(const char *name, TunnelProfileState state, bool connected, bool active, const char *message,
                      std::optional<QDateTime> lastActivity = std::nullopt) {
    TunnelProfileData data;
    data.lastAiActivityAt = lastActivity;
    data.name = QString::fromLatin1(name);
    data.path = QStringLiteral("/home/dev/.config/tunnel-client/") + data.name + QStringLiteral(".yaml");
    data.state = state;
    data.isAiConnected = connected;
    data.isAiActive = active;
    data.isAiClientSeen = active;
    data.lastMessage = QString::fromLatin1(message);
    return TunnelProfile(data);
}

ToolStatus tool(const char *name, bool installed, const char *version, const char *latest, bool update,
                const char *path) {
    ToolStatusData data;
    data.name = QString::fromLatin1(name);
    data.installed = installed;
    data.version = QString::fromLatin1(version);
    data.latestVersion = QString::fromLatin1(latest);
    data.updateAvailable = update;
    data.path = QString::fromLatin1(path);
    data.message = installed ? QString() : QStringLiteral("Not found on PATH");
    return ToolStatus(data);
}

} // namespace

struct OverviewSetupShots::State {
    QTemporaryDir data;
    QByteArray oldAppData = qgetenv("APPDATA");
    QByteArray oldHome = qgetenv("HOME");
    std::unique_ptr<AppController> controller;
};

OverviewSetupShots::OverviewSetupShots(std::shared_ptr<Clock> clock) : _state(std::make_unique<State>()) {
    // A private data folder holding the fixture history.
    qputenv("APPDATA", _state->data.path().toUtf8());
    qputenv("HOME", (_state->data.path() + QStringLiteral("/home")).toUtf8());
    QDir().mkpath(_state->data.path() + QStringLiteral("/home"));
    const AppPaths paths = AppPaths::current();
    QDir().mkpath(paths.root().path());
    QFile::copy(QStringLiteral(VENDREL_SCREENSHOT_FIXTURES) + QStringLiteral("/token-usage.json"),
                paths.root().filePath(TokenUsageService::cacheFileName));
    TokenUsageService usage(QString(), paths, clock);
    const TokenUsageSnapshot history = usage.bindCached(QStringLiteral("screenshots-installation"));

    AppControllerOptions options;
    options.clock = clock;
    options.secureStore = std::make_shared<MemorySecureStore>();
    options.localeName = [] { return QStringLiteral("en_US"); };
    options.platformApiBaseUrl = QString();
    // Nothing of the tool world reaches the network.
    options.environment.gitHubApiUrl = QStringLiteral("http://127.0.0.1:9/github");
    options.environment.pypiUrl = QStringLiteral("http://127.0.0.1:9/pypi");
    options.environment.executableDirectory = _state->data.path();
    _state->controller = std::make_unique<AppController>(nullptr, std::move(options));
    AppController &c = *_state->controller;
    // A window in the tray: the Overview asks for no new estimate.
    c.setUiMode(false, false, false);

    AppControllerTestAccess access(c);
    ManagerSnapshotData snapshot;
    const QDateTime now = clock->now();
    snapshot.profiles = {
        profile("alpha-api", TunnelProfileState::ready, true, true, "Healthy", now.addSecs(-12)),
        // Connected since yesterday: its line says the day.
        profile("docs-site", TunnelProfileState::ready, true, false, "Healthy", now.addDays(-1).addSecs(-95 * 60)),
        profile("ml-pipeline", TunnelProfileState::ready, false, false, "Healthy"),
        profile("staging-gateway", TunnelProfileState::starting, false, false, "Starting"),
        profile("legacy-crm", TunnelProfileState::stopped, false, false, "Stopped"),
    };
    snapshot.dataDirectoryPath = QStringLiteral("/home/dev/.local/share/VendrelMivlo");
    snapshot.totalEstimatedTokens = history.totalEstimatedTokens();
    snapshot.estimatedTokensByProfile = history.estimatedTokensByProfile();
    access.setSnapshot(ManagerSnapshot(snapshot));
    access.setTokenUsage(history);
    EnvironmentStatusData env;
    env.uv = tool("uv", true, "uv 0.9.5", "0.9.5", false, "/home/dev/.local/bin/uv");
    env.serena = tool("Serena", true, "serena 0.1.4 (git sha: 5c1e0a2)", "0.2.0", true,
                      "/home/dev/.local/share/uv/tools/serena-agent/bin/serena");
    env.tunnelClient = tool("tunnel-client", false, "Not detected", "1.6.0", false, "");
    env.codexPluginInstalled = true;
    env.runtimeCredentialCount = 2;
    access.setEnvironmentStatus(EnvironmentStatus(env));
    access.setCredentials({
        RuntimeCredential(QStringLiteral("env"), QStringLiteral("OpenAI"), QStringLiteral("OPENAI_API_KEY"),
                          QStringLiteral("sk-…7Q2c"), true, true),
        RuntimeCredential(QStringLiteral("1"), QStringLiteral("Claude"), QStringLiteral("Team"),
                          QStringLiteral("sk-ant-…9f0D"), false, true),
    });
    access.setStartupEnabled(true);
    access.setStartupToolCheckDone();
    access.setVersion(QStringLiteral("0.1.0.65"));
    access.setUpdateStatus(UpdateStatus(UpdatePhase::available, QStringLiteral("https://updates.example.com/releases/windows"),
                                        QStringLiteral("0.1.0.70"), QStringLiteral("Version 0.1.0.70 is available.")));
    access.setStatusMessage(QStringLiteral("Environment scanned: 2 of 3 required tools ready"));
}

OverviewSetupShots::~OverviewSetupShots() {
    _state->controller.reset();
    qputenv("APPDATA", _state->oldAppData);
    qputenv("HOME", _state->oldHome);
}

int OverviewSetupShots::render(const QString &folder, const QString &suffix, ThemePreference theme,
                               AppLanguage language, int width, int height) {
    AppController *c = _state->controller.get();
    AppControllerTestAccess(*c).setThemePreference(theme);
    AppControllerTestAccess(*c).setLanguage(language);
    int failures = 0;
    // The pages in the window as the program arranges it: the main window
    // holding the root view and its shell; the start-up tool check has been
    // done, so it opens nothing here.
    static FixedColorSchemeSource desktop(SystemColorScheme::light);
    auto frame = std::make_unique<MainWindow>();
    frame->setAttribute(Qt::WA_DontShowOnScreen);
    auto *root = new VendrelApp(c, &desktop);
    frame->setCentralWidget(root);
    frame->resize(width, height);
    ManagerShell *shell = root->shell();
    // The root watches the controller: it goes before the controller does.
    const auto dropRoot = qScopeGuard([&frame] { delete frame->takeCentralWidget(); });
    // The shell reports a visible window; back in the tray, the Overview
    // asks for no estimate that would replace the prepared history.
    const auto inTray = [c] { c->setUiMode(false, false, false); };
    inTray();
    frame->show();
    settle();
    // The page as it opens, then scrolled to its end.
    const auto savePage = [&](const QString &name) {
        failures += save(frame.get(), folder + QStringLiteral("/") + name + suffix) ? 0 : 1;
        if (auto *scroll = shell->page()->findChild<QScrollArea *>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            failures += save(frame.get(), folder + QStringLiteral("/") + name + QStringLiteral("-end") + suffix) ? 0 : 1;
            scroll->verticalScrollBar()->setValue(0);
        }
    };
    savePage(QStringLiteral("overview"));
    // The heatmap's week and month ranges: their labels in the language's
    // date order.
    if (auto *chart = shell->page()->findChild<TokenUsageChart *>()) {
        for (const auto &[range, name] : {std::pair{TokenHeatmapRange::week, "overview-heatmap-week"},
                                          std::pair{TokenHeatmapRange::month, "overview-heatmap-month"}}) {
            chart->rangeButton(range)->click();
            settle();
            failures += save(frame.get(), folder + QStringLiteral("/") + QLatin1String(name) + suffix) ? 0 : 1;
        }
        chart->rangeButton(TokenHeatmapRange::day)->click();
        settle();
    }
    {
        // Busy while the page opens, so its environment check does not run here.
        AppControllerTestAccess(*c).beginBusy(QString(), true);
        shell->select(ShellSection::setup);
        inTray();
        settle();
        AppControllerTestAccess(*c).endBusy(QString(), true);
        auto *page = qobject_cast<SetupPage *>(shell->page());
        if (page != nullptr) {
            page->rebuild();
        }
        savePage(QStringLiteral("environment"));

        OverlayHost *host = OverlayHost::of(frame.get());
        const auto shot = [&](OverlayDialog *dialog, const char *name) {
            host->open(dialog);
            failures += save(frame.get(), folder + QStringLiteral("/") + QLatin1String(name) + suffix) ? 0 : 1;
            dialog->reject();
            settle();
        };
        const LocalizedValues tool = {{QStringLiteral("tool"), QStringLiteral("Serena Agent")}};
        shot(new RequiredToolsDialog(c, *c->environmentStatus(), frame.get()), "dialog-required-tools");
        auto *credential = new CredentialDialog(c, frame.get());
        credential->aliasEdit()->setText(QStringLiteral("Production"));
        credential->secretEdit()->setText(QStringLiteral("sk-shown-only-as-bullets"));
        shot(credential, "dialog-credential");
        // Save with nothing typed: each field says what it lacks.
        auto *missing = new CredentialDialog(c, frame.get());
        host->open(missing);
        missing->saveButton()->click();
        settle();
        failures += save(frame.get(), folder + QStringLiteral("/dialog-credential-missing") + suffix) ? 0 : 1;
        missing->reject();
        settle();
        shot(new ConfirmationDialog(localizedText(frame.get(), QStringLiteral("uninstallToolTitle"), tool),
                                    localizedText(frame.get(), QStringLiteral("uninstallSerenaDetail")),
                                    localizedText(frame.get(), QStringLiteral("uninstallConfirm")), icons::deleteIcon,
                                    ConfirmationDialog::ConfirmStyle::tonal, frame.get()),
             "dialog-uninstall");
        shot(new UninstallReportDialog(ToolUninstallReport(
                 QStringLiteral("Serena"), true, QStringLiteral("Serena was removed with uv."),
                 {QStringLiteral("Stopped the managed runtime of alpha-api."),
                  QStringLiteral("Ran: uv tool uninstall serena-agent"),
                  QStringLiteral("Environment status was re-scanned after uninstall.")}),
                                             frame.get()),
             "dialog-uninstall-report");
    }
    shell->select(ShellSection::overview);
    inTray();
    settle();
    return failures;
}

} // namespace vendrel
