#pragma once

// The program as a user meets it: the entry routine builds the real main
// window over the real controller, services and fake peers, with a
// recording tray and notifier; the test then drives that window with QTest.

#include "app/entry_routine.h"
#include "controllers/app_controller.h"
#include "features/shell/shell_section.h"
#include "support/recording_desktop.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace vendrel {

class AppEntryController;
class MainWindow;
class ManagerShell;
class MemorySecureStore;
class VendrelApp;

namespace test {

class LiveMainWindow {
public:
    // secrets: the secure store the controller uses (shared with the test).
    explicit LiveMainWindow(std::shared_ptr<MemorySecureStore> secrets,
                            std::function<void(AppControllerOptions &)> adjust = {});
    // Exits as the tray's Exit does, when the test has not.
    ~LiveMainWindow();
    LiveMainWindow(const LiveMainWindow &) = delete;
    LiveMainWindow &operator=(const LiveMainWindow &) = delete;

    // Takes the lock and starts, as main() does; the window is shown, at
    // 1320 x 820 unless keepOpeningSize is set (then as it opened).
    void start(const QStringList &arguments = {});
    bool keepOpeningSize = false;
    // Exit from the tray; completes once the controller has shut down.
    void exit();
    // Waits for the first refresh and the window's start-up tool check;
    // gives false when either did not come. With answerTools, a required
    // tools dialog it opened is left with "Later".
    bool waitForStartup(bool answerTools = true);
    // Leaves the required tools dialog, while it is on top, with "Later"
    // (Escape and a click outside leave it open).
    void answerToolsDialog();

    MainWindow &window() const;
    AppController &controller() const;
    VendrelApp &root() const;
    ManagerShell &shell() const;
    RecordingSystemTray &tray() const { return *_tray; }
    RecordingNotificationBackend &notifications() const { return *_notifications; }

    // Clicks the section's entry in the navigation rail and waits for its
    // page; gives the page, cast.
    QWidget *open(ShellSection section);
    template <typename Page>
    Page *open(ShellSection section) {
        return qobject_cast<Page *>(open(section));
    }
    // The top in-window dialog, cast, once one of that type is on top.
    template <typename Dialog>
    Dialog *waitForDialog() {
        Dialog *found = nullptr;
        waitUntilShown([&] {
            found = qobject_cast<Dialog *>(topDialog());
            return found != nullptr;
        });
        return found;
    }
    QWidget *topDialog() const;
    // Pumps the event loop until the condition holds (real time, generous).
    bool waitUntilShown(const std::function<bool()> &condition, int timeoutMs = 30000) const;
    // The plain texts of every visible label, button and badge in the window.
    QStringList visibleTexts() const;

private:
    std::shared_ptr<MemorySecureStore> _secrets;
    std::function<void(AppControllerOptions &)> _adjust;
    RecordingSystemTray *_tray;
    std::shared_ptr<RecordingNotificationBackend> _notifications;
    AppEntryController *_controller = nullptr;
    std::unique_ptr<EntryRoutine> _entry;
    bool _exited = false;
};

} // namespace test
} // namespace vendrel
