#pragma once

// The application as the screenshots show it: the real controller over a
// temporary data folder, a memory secure store and the fake tunnel-client
// and Serena, with four projects: one running, one stopped, one failed, and
// one discovered tunnel profile that no project manages.

#include "ui_foundation/app_theme.h"
#include "app/main_window.h"
#include "app/vendrel_app.h"
#include "controllers/app_controller.h"
#include "models/app_preferences.h"
#include "platform/system_color_scheme.h"
#include "support/fake_peers.h"
#include "support/test_support.h"

#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace vendrel {

class MemorySecureStore;
class OverlayDialog;

namespace test {
class SerenaToolEnvironment;
}

namespace shots {

struct Variant {
    ThemePreference theme;
    AppLanguage language;
    QSize size;
    // "-light-en-1320x820.png"
    QString suffix() const;
};

class ScreenshotFixture {
public:
    explicit ScreenshotFixture(QString folder);
    ~ScreenshotFixture();

    // Brings the controller up and waits until the running project runs and
    // the failed one has failed. False (with a message on stderr) when the
    // state could not be reached.
    bool start();

    AppController &controller() { return *_controller; }
    VendrelApp &root() { return *_root; }
    // The main window holding the root, as the program arranges it.
    MainWindow &window() { return *_window; }
    test::FakePeers &peers() { return _peers; }
    QString projectsFolder() const { return _appData.filePath(QStringLiteral("projects")); }
    QString folder() const { return _folder; }

    // The ids of the prepared projects and the discovered profile.
    static QString runningProjectId() { return QStringLiteral("shot-running"); }
    static QString stoppedProjectId() { return QStringLiteral("shot-stopped"); }
    static QString failedProjectId() { return QStringLiteral("shot-failed"); }
    QString discoveredProfileName() const { return _discoveredProfile; }

    // Shows the variant: theme and language through the controller, size
    // on the root.
    void apply(const Variant &variant);
    // Lets layouts, posted events and pending notifications settle.
    void settle();
    // The top dialog open in the window, or none.
    OverlayDialog *openDialog() const;
    // Answers "Discard" when the top dialog is the question a dialog asks
    // before it drops edited input.
    void discardIfAsked();
    // Closes the root's top dialog as Esc does; a dialog that asks before
    // it drops edited input is answered "Discard".
    void dismissTopDiscarding();
    // Grabs the main window (the root and every in-window dialog) into
    // <folder>/<name><suffix>.
    bool save(const QString &name, const Variant &variant);
    bool save(QWidget *widget, const QString &name, const Variant &variant);

    // What one page's shots keep from one variant to the next (a second
    // controller, say); dropped before the fixture's own controller.
    std::shared_ptr<void> &pageState(const QString &page) { return _pageStates[page]; }

    // A managed project over the fakes, in a folder of its own, with the
    // fixture's runtime key (not stored).
    ProjectProfile makeProject(const QString &id, const QString &name, int serenaPort, const QString &profile,
                               bool autoStart, bool autoRestart) const {
        return _project(id, name, serenaPort, profile, autoStart, autoRestart);
    }

    int failures = 0;

private:
    ProjectProfile _project(const QString &id, const QString &name, int serenaPort, const QString &profile,
                            bool autoStart, bool autoRestart) const;

    QString _folder;
    test::TemporaryAppData _appData;
    test::FakePeers _peers;
    test::ScopedEnvironment _path;
    std::unique_ptr<test::SerenaToolEnvironment> _serenaEnvironment;
    std::shared_ptr<MemorySecureStore> _secrets;
    FixedColorSchemeSource _desktop{SystemColorScheme::light};
    std::unique_ptr<AppController> _controller;
    std::unique_ptr<MainWindow> _window;
    VendrelApp *_root = nullptr;
    QString _credentialId;
    QString _discoveredProfile;
    int _runningSerenaPort = 0;
    int _failedSerenaPort = 0;
    std::map<QString, std::shared_ptr<void>> _pageStates;
};

// The project of that id among the controller's projects (managed or
// discovered), or none.
std::optional<ProjectProfile> projectById(AppController &controller, const QString &id);

// The variants every page is shown in: both themes, three languages, the
// default and the minimum window size.
QList<Variant> allVariants();

// One page's shots in one variant; each file under tests/screenshots/ adds
// its own.
using ShotsFunction = std::function<void(ScreenshotFixture &, const Variant &)>;

void shellShots(ScreenshotFixture &fixture, const Variant &variant);
void projectsShots(ScreenshotFixture &fixture, const Variant &variant);
void activityShots(ScreenshotFixture &fixture, const Variant &variant);
void profilesShots(ScreenshotFixture &fixture, const Variant &variant);
void userStepsShots(ScreenshotFixture &fixture, const Variant &variant);
void startAndFailureShots(ScreenshotFixture &fixture, const Variant &variant);
void backOffAndConsoleShots(ScreenshotFixture &fixture, const Variant &variant);

} // namespace shots
} // namespace vendrel
