/*
 * Builds the entry routine over recording desktop parts and a shared in-memory store, then drives
 * the resulting window through mouse clicks and a pumped event loop. The constructor only sets up
 * options and callbacks; start() takes the lock and runs the routine, and the controller is known
 * here once the routine has called makeController. The accessors for window, controller, root and
 * shell check little, so they are for use after start(). The quit callback sets _exited, which
 * exit() waits for and the destructor checks.
 */
#include "support/live_main_window.h"

#include "app/app_entry_controller.h"
#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "features/setup/required_tools_dialog.h"
#include "features/shell/manager_shell.h"
#include "features/shell/shell_navigation.h"
#include "platform/memory_secure_store.h"
#include "support/test_support.h"
#include "widgets/app_action_button.h"
#include "widgets/elided_label.h"
#include "widgets/overlay_host.h"
#include "widgets/status_badge.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <chrono>
#include <stdexcept>

namespace vendrel::test {

LiveMainWindow::LiveMainWindow(std::shared_ptr<MemorySecureStore> secrets,
                               std::function<void(AppControllerOptions &)> adjust)
    : _secrets(std::move(secrets)), _adjust(std::move(adjust)), _tray(new RecordingSystemTray()),
      _notifications(std::make_shared<RecordingNotificationBackend>()) {
    EntryOptions options;
    options.lock.port = 0;
    options.makeController = [this](DesktopLifecycleService &desktop) {
        AppControllerOptions controllerOptions;
        controllerOptions.secureStore = _secrets;
        controllerOptions.platformApiBaseUrl = QString(); // nothing is sent anywhere
        controllerOptions.localeName = [] { return QStringLiteral("en_US"); };
        controllerOptions.environment.lifecycleAssetPath =
            assetsDirectory() + QStringLiteral("/serena/lifecycle_tools.py");
        // The test's changes come last, so they win over the defaults set above. An empty function
        // is skipped because calling it would throw.
        if (_adjust) {
            _adjust(controllerOptions);
        }
        auto controller = std::make_unique<AppEntryController>(desktop, std::move(controllerOptions));
        // The routine gets ownership with the return; the plain pointer kept here is valid only as
        // long as the routine keeps the controller.
        _controller = controller.get();
        return controller;
    };
    options.makeNotifications = [this] {
        // The backend is shared, so the test can still read what was recorded after the service is
        // gone.
        return std::make_unique<NotificationService>(_notifications, Clock::system());
    };
    // Ownership of the tray passes to the caller while _tray keeps pointing at it. This may run
    // only once: a second call would give one object two owners.
    options.makeTray = [this] { return std::unique_ptr<SystemTray>(_tray); };
    options.iconPath = assetsDirectory() + QStringLiteral("/app_icon.png");
    // Quitting only raises the flag, so the test process itself goes on.
    options.quit = [this] { _exited = true; };
    _entry = std::make_unique<EntryRoutine>(std::move(options));
}

// Without a controller there is nothing to shut down, as when start() was never called or did not
// get the lock.
LiveMainWindow::~LiveMainWindow() {
    if (_controller != nullptr && !_exited) {
        exit();
    }
}

void LiveMainWindow::start(const QStringList &arguments) {
    if (!runTask(_entry->acquireLock())) {
        throw std::runtime_error("the single-instance lock is held");
    }
    runTask(_entry->start(arguments));
    // With --background the window is neither resized nor waited for, since the wait for a window
    // that stays hidden would run out and throw.
    if (_entry->window() != nullptr && !arguments.contains(QStringLiteral("--background"))) {
        if (!keepOpeningSize) {
            _entry->window()->resize(MainWindow::kWidth, MainWindow::kHeight);
        }
        if (!QTest::qWaitForWindowExposed(_entry->window())) {
            throw std::runtime_error("the main window was never shown");
        }
    }
    pumpEvents();
}

void LiveMainWindow::exit() {
    if (_exited) {
        return;
    }
    // The quit callback may come only after more events, so the loop is pumped for up to 60 s
    // until it has set the flag.
    _tray->choose(QStringLiteral("exit_app"));
    waitUntilShown([this] { return _exited; }, 60000);
}

// Both waits run even when the first one fails, so a false answer can take about 90 s: 30 s for
// the snapshot, then 60 s for the tool check.
bool LiveMainWindow::waitForStartup(bool answerTools) {
    const bool refreshed = waitUntilShown([&] { return controller().snapshot().has_value(); });
    // The tool check answers late on a busy machine: its dialog would then
    // take the clicks meant for the window.
    const bool checked = waitUntilShown([&] { return shell().preflightAnswered(); }, 60000);
    // The check may be answered a moment before its dialog opens; this pause lets the dialog come
    // up before it is looked for.
    pumpEvents(std::chrono::milliseconds(200));
    if (answerTools) {
        answerToolsDialog();
    }
    return refreshed && checked;
}

// Asks for the top dialog afresh on each round and stops at the first one that is absent or of
// another type. The short pump lets a dismissed dialog go before the next look.
void LiveMainWindow::answerToolsDialog() {
    while (auto *tools = qobject_cast<RequiredToolsDialog *>(topDialog())) {
        tools->laterButton()->click();
        pumpEvents(std::chrono::milliseconds(50));
    }
}

MainWindow &LiveMainWindow::window() const { return *_entry->window(); }

AppController &LiveMainWindow::controller() const { return _controller->controller(); }

VendrelApp &LiveMainWindow::root() const {
    auto *root = qobject_cast<VendrelApp *>(window().centralWidget());
    if (root == nullptr) {
        throw std::runtime_error("the main window shows no root view");
    }
    return *root;
}

ManagerShell &LiveMainWindow::shell() const { return *root().shell(); }

QWidget *LiveMainWindow::open(ShellSection section) {
    ManagerShell &frame = shell();
    QAbstractButton *entry = frame.navigation()->destination(section);
    if (entry == nullptr) {
        throw std::runtime_error("no navigation entry for the section");
    }
    QTest::mouseClick(entry, Qt::LeftButton);
    // The section can change before its page exists, so both are awaited. When the time runs out,
    // the current page is returned as it is, which may be null.
    waitUntilShown([&] { return frame.section() == section && frame.page() != nullptr; });
    pumpEvents();
    return frame.page();
}

QWidget *LiveMainWindow::topDialog() const {
    // The root's host first; a page may open its dialog over the window.
    if (OverlayHost *host = root().overlayHost(); host != nullptr && host->topDialog() != nullptr) {
        return host->topDialog();
    }
    // The first host found with an open dialog wins; null means that none has one.
    for (OverlayHost *host : window().findChildren<OverlayHost *>()) {
        if (OverlayDialog *dialog = host->topDialog()) {
            return dialog;
        }
    }
    return nullptr;
}

bool LiveMainWindow::waitUntilShown(const std::function<bool()> &condition, int timeoutMs) const {
    return waitUntil(condition, std::chrono::milliseconds(timeoutMs));
}

QStringList LiveMainWindow::visibleTexts() const {
    QStringList texts;
    for (QWidget *widget : window().findChildren<QWidget *>()) {
        // Visibility is judged relative to the window, so texts are still found while the window
        // itself is hidden, but not those inside a hidden page.
        if (!widget->isVisibleTo(&window())) {
            continue;
        }
        // The first matching type decides, so a widget adds at most one text. Empty texts are kept
        // too.
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            texts << label->text();
        } else if (auto *elided = qobject_cast<ElidedLabel *>(widget)) {
            texts << elided->text();
        } else if (auto *badge = qobject_cast<StatusBadge *>(widget)) {
            texts << badge->label();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            texts << button->text();
        }
    }
    return texts;
}

} // namespace vendrel::test
