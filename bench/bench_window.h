#pragma once

// The program's window for the window benchmarks: the real controller over
// fake projects that run on the fake tunnel-client and Serena, and its real
// window (the root view with its shell), with home and data in a folder of
// their own. Start it hidden (as with --background), show it, pick pages.

#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/app_controller.h"
#include "features/setup/required_tools_dialog.h"
#include "features/shell/manager_shell.h"
#include "platform/memory_secure_store.h"
#include "platform/system_color_scheme.h"
#include "widgets/app_action_button.h"
#include "widgets/overlay_host.h"

#include "bench_support.h"
#include "fake_projects.h"
#include "process_figures.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWindow>

#include <memory>

namespace vendrel::bench {

class BenchWindow {
public:
    // Builds the controller and the window (hidden) over `projects` fake
    // projects and initialises the controller; waits until they all run.
    explicit BenchWindow(int projects) {
        useFakePeers(_data.path(), _control.path());
        auto secrets = std::make_shared<MemorySecureStore>();
        _projects = storeFakeProjects(secrets, projects, _data.path(), _control.path());
        AppControllerOptions options;
        options.secureStore = secrets;
        options.platformApiBaseUrl = QString();  // nothing is sent anywhere
        _controller = std::make_unique<AppController>(nullptr, std::move(options));
        _window = std::make_unique<MainWindow>(new VendrelApp(_controller.get(), &_scheme));
        _controller->setUiMode(false, false, false);
        runTask(_controller->initialize());
        _allRunning = waitUntilAllRunning(
            _projects, [this](const ProjectProfile &project) { return _controller->runtimeFor(project); });
    }
    ~BenchWindow() {
        _window->hide();
        runTask(_controller->shutdown());
        _window.reset();
        _controller.reset();
        killFakeProcesses(_control.path());
        pump([this] { return fakeProcessTimes(_control.path()).empty(); }, 10000, 20);
    }
    BenchWindow(const BenchWindow &) = delete;
    BenchWindow &operator=(const BenchWindow &) = delete;

    AppController &controller() const { return *_controller; }
    MainWindow &window() const { return *_window; }
    ManagerShell &shell() const { return *static_cast<VendrelApp *>(_window->centralWidget())->shell(); }
    const QList<ProjectProfile> &projects() const { return _projects; }
    bool allRunning() const { return _allRunning; }
    QString controlFolder() const { return _control.path(); }

    // Shows the window, as the tray's Open does, once it is on screen. The
    // first time, the required tools dialog (when the start-up tool check
    // asks for one) is answered with Later, as a user at work would: a
    // dialog left open over the pages is drawn again with them.
    void show() {
        _window->show();
        pump([this] { return _window->windowHandle() != nullptr && _window->windowHandle()->isExposed(); }, 10000,
             20);
        _controller->setUiMode(true, false, false);
        pump([this] { return shell().preflightAnswered(); }, 60000);
        pump([] { return false; }, 200);
        OverlayHost *overlay = static_cast<VendrelApp *>(_window->centralWidget())->overlayHost();
        while (auto *tools = qobject_cast<RequiredToolsDialog *>(overlay != nullptr ? overlay->topDialog() : nullptr)) {
            tools->laterButton()->click();
            pump([] { return false; }, 50);
        }
    }
    // Hides it to the tray.
    void hide() {
        _window->hide();
        _controller->setUiMode(false, false, false);
    }
    // Shows the section's page (the shell tells the controller) and gives it.
    QWidget *select(ShellSection section) {
        shell().select(section);
        pump([this, section] { return shell().section() == section && shell().page() != nullptr; }, 10000);
        return shell().page();
    }

private:
    // A desktop without a colour scheme of its own: no portal asked.
    class PlainScheme final : public SystemColorSchemeSource {
    public:
        SystemColorScheme current() const override { return SystemColorScheme::noPreference; }
    };

    QTemporaryDir _data;
    QTemporaryDir _control;
    PlainScheme _scheme;
    QList<ProjectProfile> _projects;
    std::unique_ptr<AppController> _controller;
    std::unique_ptr<MainWindow> _window;
    bool _allRunning = false;
};

} // namespace vendrel::bench
