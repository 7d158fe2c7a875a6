/*
 * Stages a live controller and a main window over scripted peer processes, then writes grabs of
 * its widgets to disk. start() has to run first, because it creates the controller, window and
 * root that apply(), openDialog() and the window form of save() dereference. Ports, profile names
 * and the credential id chosen early in start() go into both the peer scripts and the stored
 * projects, so the two sides agree. From then on apply() switches the variant, settle() drains the
 * event queue after each change, and save() adds failed writes to a running count. Teardown runs
 * from the page states inwards to the peers.
 */
#include "screenshot_fixture.h"

#include "ui_foundation/motion.h"
#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/project_store.h"
#include "support/app_controller_test_access.h"
#include "support/serena_tool_environment.h"
#include "widgets/app_action_button.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/overlay_host.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace vendrel::shots {

using namespace std::chrono_literals;

// Theme, language and both dimensions all go in, so shots of one name in different variants don't
// overwrite each other. The leading dash lets save() append it straight to the name.
QString Variant::suffix() const {
    return QStringLiteral("-%1-%2-%3x%4.png")
        .arg(ThemePreferenceLabel::storageValue(theme), AppLanguageInfo::code(language))
        .arg(size.width())
        .arg(size.height());
}

// Returns the first match as a ProjectProfile of its own, not a reference into the controller's
// list.
std::optional<ProjectProfile> projectById(AppController &controller, const QString &id) {
    for (const ProjectProfile &project : controller.effectiveProjects()) {
        if (project.id() == id) {
            return project;
        }
    }
    return std::nullopt;
}

// Sizes vary fastest, then languages, then themes. Without a filter this gives 2 x 3 x 2 = 12
// variants; with "en,th" it gives 8. Entries are compared exactly and not trimmed, so a space
// after a comma keeps that code from matching, and a filter that matches nothing yields an empty
// list.
QList<Variant> allVariants() {
    // VENDREL_SCREENSHOT_LANGUAGES=en,th renders only those languages.
    const QStringList wanted =
        qEnvironmentVariable("VENDREL_SCREENSHOT_LANGUAGES").split(QLatin1Char(','), Qt::SkipEmptyParts);
    QList<Variant> variants;
    for (const ThemePreference theme : {ThemePreference::light, ThemePreference::dark}) {
        for (const AppLanguage language : {AppLanguage::english, AppLanguage::thai, AppLanguage::chinese}) {
            // An empty list means no filter. This relies on SkipEmptyParts above: without it an
            // unset variable would split into one empty string and exclude every language.
            if (!wanted.isEmpty() && !wanted.contains(AppLanguageInfo::code(language))) {
                continue;
            }
            for (const QSize size : {QSize(1320, 820), QSize(900, 620)}) {
                variants.append(Variant{theme, language, size});
            }
        }
    }
    return variants;
}

// The fakes directory goes in front of the inherited PATH, so a lookup by name reaches a fake
// before an installed program of the same name.
ScreenshotFixture::ScreenshotFixture(QString folder)
    : _folder(std::move(folder)),
      _path("PATH", test::fakesDirectory() + QStringLiteral(":") + qEnvironmentVariable("PATH")),
      _secrets(std::make_shared<MemorySecureStore>()) {
    QDir().mkpath(_folder);
    // The process id keeps this profile name apart from that of another run going on at the same
    // time.
    _discoveredProfile = QStringLiteral("shot-discovered-") + QString::number(QCoreApplication::applicationPid());
}

ScreenshotFixture::~ScreenshotFixture() {
    _pageStates.clear();
    // The root watches the controller: it goes first.
    if (_window) {
        // takeCentralWidget() hands ownership back to the caller, hence the explicit delete. _root
        // is a plain pointer to the same widget and must be cleared with it.
        delete _window->takeCentralWidget();
        _root = nullptr;
        _window.reset();
    }
    if (_controller) {
        // Shutdown runs to its end while the controller still exists and the peers are still up;
        // they are stopped only after it is destroyed.
        test::runTask(_controller->shutdown());
    }
    _controller.reset();
    _peers.stopAll();
}

// Reads _credentialId, so a profile made before start() has saved the credential carries an empty
// id. The project folder is created here, named after the id, so two projects need different ids
// to have separate folders.
ProjectProfile ScreenshotFixture::_project(const QString &id, const QString &name, int serenaPort,
                                           const QString &profile, bool autoStart, bool autoRestart) const {
    const QString folder = _appData.filePath(QStringLiteral("projects/") + id);
    QDir().mkpath(folder);
    const QString url = QStringLiteral("http://127.0.0.1:%1/mcp").arg(serenaPort);
    ProjectProfileData d;
    d.id = id;
    d.name = name;
    d.projectPath = folder;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = test::FakePeers::executable(QStringLiteral("serena"));
    // The port must be the one in the URL above, or the profile would point at a server that
    // listens elsewhere. The folder is substituted last, so a percent sign in its path isn't taken
    // for a placeholder.
    d.serenaArguments =
        QStringLiteral("start-mcp-server --transport streamable-http --port %1 --project %2").arg(serenaPort).arg(folder);
    d.serenaMcpUrl = url;
    d.tunnelExecutable = test::FakePeers::executable(QStringLiteral("tunnel-client"));
    d.tunnelProfile = profile;
    d.startupDelaySeconds = 0;
    d.autoStart = autoStart;
    d.autoRestart = autoRestart;
    d.runtimeCredentialId = _credentialId;
    return ProjectProfile(d);
}

// The order matters: credential before _project(), scripts and profiles before the processes they
// steer, stored projects before initialize(). The result reflects only the wait for the prepared
// states; a discovered tunnel that fails to start is reported on stderr and changes nothing else.
bool ScreenshotFixture::start() {
    // Animations are off before any widget exists, so a grab doesn't catch one halfway; settle()
    // drains events but doesn't wait for time to pass.
    setMotionEnabled(false);
    const QString pid = QString::number(QCoreApplication::applicationPid());
    CredentialService credentials(_secrets, AppPaths::current());
    _credentialId = test::runTask(credentials.save(QStringLiteral("OpenAI"), QStringLiteral("Shots"),
                                                   QStringLiteral("sk-shots-0123456789abcdef")))
                        .id();
    _runningSerenaPort = test::freeLoopbackPort();
    const int stoppedSerenaPort = test::freeLoopbackPort();
    _failedSerenaPort = test::freeLoopbackPort();
    const QString runningProfile = QStringLiteral("shot-api-") + pid;
    const QString stoppedProfile = QStringLiteral("shot-docs-") + pid;
    const QString failedProfile = QStringLiteral("shot-billing-") + pid;
    const auto url = [](int port) { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(port); };
    _peers.writeProfile(runningProfile, test::freeLoopbackPort(), QStringLiteral("tunnel_api"), url(_runningSerenaPort));
    _peers.writeProfile(stoppedProfile, test::freeLoopbackPort(), QStringLiteral("tunnel_docs"), url(stoppedSerenaPort));
    _peers.writeProfile(failedProfile, test::freeLoopbackPort(), QStringLiteral("tunnel_billing"), url(_failedSerenaPort));
    // Serena of the running project answers tool calls for the whole run,
    // so that its log streams into the consoles.
    Json calls = Json::array();
    // Each row holds tool name, arguments and result. The loop below picks rows with i % 4, so
    // adding or removing a row means changing that number too.
    const char *tools[][3] = {
        {"find_symbol", "name_path=PaymentService/charge, include_body=True", "[{\"name_path\": \"PaymentService/charge\", \"kind\": \"Method\", \"body_location\": {\"start_line\": 41, \"end_line\": 88}}]"},
        {"read_file", "relative_path=src/payments/service.py, start_line=40, end_line=52", "    def charge(self, order: Order) -> Receipt:\n        amount = order.total()\n        return self._gateway.capture(amount)"},
        {"search_for_pattern", "substring_pattern=idempotency_key, relative_path=src", "{\"src/payments/service.py\": [\"  61: key = order.idempotency_key\"]}"},
        {"get_symbols_overview", "relative_path=src/payments/gateway.py", "[{\"name\": \"Gateway\", \"kind\": 5}, {\"name\": \"capture\", \"kind\": 12}]"},
    };
    for (int i = 0; i < 700; ++i) {
        const auto &tool = tools[i % 4];
        // The delay grows by 1400 per call: 1500 for the first, 2900 for the second, 980100 for
        // the last.
        calls.push_back(Json{{"tool", tool[0]}, {"arguments", tool[1]}, {"result", tool[2]}, {"afterMs", 1500 + i * 1400}});
    }
    // The last argument tells scripts for the same program and subcommand apart: the port for
    // serena, the profile name for tunnel-client.
    _peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"), Json{{"toolCalls", calls}},
                  QString::number(_runningSerenaPort));
    // Serena of the failed project gives up at once.
    _peers.script(QStringLiteral("serena"), QStringLiteral("start-mcp-server"),
                  Json{{"exitAfterMs", 300}, {"exitCode", 1}, {"stderr", "error: port already in use\n"}},
                  QString::number(_failedSerenaPort));
    // The running and the discovered tunnel answer from a script of their
    // own, which the shots of a page may rewrite while they run.
    _peers.script(QStringLiteral("tunnel-client"), QStringLiteral("run"), Json{{"endpoints", Json::object()}},
                  runningProfile);
    _peers.script(QStringLiteral("tunnel-client"), QStringLiteral("run"), Json{{"endpoints", Json::object()}},
                  _discoveredProfile);
    // A tunnel-client someone started by hand, for a profile no project has.
    const int discoveredAdmin = test::freeLoopbackPort();
    _peers.writeProfile(_discoveredProfile, discoveredAdmin, QStringLiteral("tunnel_discovered"));
    if (_peers.startTunnel(_discoveredProfile, discoveredAdmin) == 0) {
        std::fprintf(stderr, "the discovered tunnel did not start\n");
    }

    // Serena's uv environment, so the start-up installs the lifecycle tools.
    _serenaEnvironment = std::make_unique<test::SerenaToolEnvironment>();

    ProjectStore store(AppPaths::current());
    // The two flags are autoStart and autoRestart. The running and failed projects start by
    // themselves, which the wait below depends on since nothing here starts them; the failed one
    // has no restart, so it can stay failed.
    test::runTask(store.save({
        _project(runningProjectId(), QStringLiteral("Payments API"), _runningSerenaPort, runningProfile, true, true),
        _project(stoppedProjectId(), QStringLiteral("Docs site"), stoppedSerenaPort, stoppedProfile, false, true),
        _project(failedProjectId(), QStringLiteral("Billing worker"), _failedSerenaPort, failedProfile, true, false),
    }));

    AppControllerOptions options;
    // The same store the credential was saved to above, so the id in the profiles can be resolved.
    options.secureStore = _secrets;
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    // A fixed locale keeps the shots independent of the machine's own settings.
    options.localeName = [] { return QStringLiteral("en_US"); };
    options.environment.lifecycleAssetPath = test::assetsDirectory() + QStringLiteral("/serena/lifecycle_tools.py");
    _controller = std::make_unique<AppController>(nullptr, std::move(options));
    test::runTask(_controller->initialize());

    _window = std::make_unique<MainWindow>();
    // Must be set before show(): the window then counts as visible and gets laid out without
    // appearing on the desktop.
    _window->setAttribute(Qt::WA_DontShowOnScreen);
    _root = new VendrelApp(_controller.get(), &_desktop);
    _window->setCentralWidget(_root);
    _window->resize(1320, 820);
    _window->show();

    // Looks the project up afresh on each poll. An id not listed yet gives a default runtime
    // instead of an error, so polling can go on.
    const auto stateOf = [this](const QString &id) {
        for (const ProjectProfile &project : _controller->effectiveProjects()) {
            if (project.id() == id) {
                return _controller->runtimeFor(project);
            }
        }
        return ProjectRuntime();
    };
    const bool ready = test::waitUntil(
        [&] {
            const ProjectRuntime running = stateOf(runningProjectId());
            const ProjectRuntime failed = stateOf(failedProjectId());
            return running.serenaState() == ManagedProcessState::running &&
                   running.tunnelState() == ManagedProcessState::running &&
                   failed.serenaState() == ManagedProcessState::failed;
        },
        30000ms);
    // A timeout doesn't abort: the window stays usable, the refresh below still runs, and the
    // caller learns of it from the return value.
    if (!ready) {
        std::fprintf(stderr, "the prepared projects did not reach their states: %s / %s\n",
                     qPrintable(stateOf(runningProjectId()).lastMessage()),
                     qPrintable(stateOf(failedProjectId()).lastMessage()));
    }
    test::runTask(_controller->refreshRuntime());
    settle();
    return ready;
}

// Both preferences are set before the single notify(), so listeners see the new pair together. The
// size goes to the main window, and the root follows as its central widget.
void ScreenshotFixture::apply(const Variant &variant) {
    AppControllerTestAccess access(*_controller);
    access.setThemePreference(variant.theme);
    access.setLanguage(variant.language);
    access.notify();
    _window->resize(variant.size);
    settle();
}

// Several passes, because handling one event, such as a layout request, can post further ones. It
// doesn't wait for timers that are due later.
void ScreenshotFixture::settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Searches the whole widget tree, so hosts nested below the root count too; the first host with an
// open dialog wins.
OverlayDialog *ScreenshotFixture::openDialog() const {
    for (OverlayHost *host : _window->findChildren<OverlayHost *>()) {
        if (OverlayDialog *dialog = host->topDialog()) {
            return dialog;
        }
    }
    return nullptr;
}

// Matches on the object name, so other confirmation dialogs are left alone. With no dialog open
// the cast yields null and nothing happens.
void ScreenshotFixture::discardIfAsked() {
    if (auto *question = qobject_cast<ConfirmationDialog *>(openDialog());
        question != nullptr && question->objectName() == QLatin1String("discardQuestion")) {
        question->confirmButton()->click();
        settle();
    }
}

// The settle() in between gives a question raised by the dismissal time to open before
// discardIfAsked() looks for it.
void ScreenshotFixture::dismissTopDiscarding() {
    _root->overlayHost()->dismissTop();
    settle();
    discardIfAsked();
}

bool ScreenshotFixture::save(const QString &name, const Variant &variant) { return save(_window.get(), name, variant); }

// For the name "projects" a light English 900 by 620 variant ends in
// projects-light-en-900x620.png. An existing file of that name is overwritten. A failed write
// doesn't stop the run; it is printed to stderr and counted in failures.
bool ScreenshotFixture::save(QWidget *widget, const QString &name, const Variant &variant) {
    settle();
    const QString path = _folder + QStringLiteral("/") + name + variant.suffix();
    const bool ok = widget->grab().save(path);
    std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
    failures += ok ? 0 : 1;
    return ok;
}

} // namespace vendrel::shots
