/*
 * Drives the application's root widget through a real controller and checks what each change
 * rebuilds. A test changes a setting on the controller, sends a notification, and reads the result
 * from the root's build counters, the shell and the application-wide palette and style sheet. The
 * desktop's light or dark preference comes from a second input: a fixed source handed to the root,
 * or the portal on the session bus. Both inputs have to outlive the root, so they are declared
 * before it.
 */
#include "app/vendrel_app.h"

#include "ui_foundation/localized_text.h"
#include "ui_foundation/motion.h"
#include "platform/freedesktop_color_scheme_source.h"
#include "support/app_controller_fixture.h"
#include "support/portal_stand_in.h"
#include "widgets/overlay_host.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

// The real controller (not initialised) over a temporary data folder, with
// its appearance settings set directly (Light and English to begin with).
class ControlledApp {
public:
    ControlledApp() { setTheme(ThemePreference::light); }
    AppController *get() { return fixture.controller.get(); }
    // Where a root already exists, the tests follow a change with notify(), which is what makes
    // the root look at the settings again. A value set before the root is built needs no
    // notification.
    void setTheme(ThemePreference theme) { fixture.access().setThemePreference(theme); }
    void setLanguage(AppLanguage language) { fixture.access().setLanguage(language); }
    void notify() { fixture.access().notify(); }

    test::ControllerFixture fixture;
};

class VendrelAppTest : public ::testing::Test {
protected:
    // Runs before each test body, so every root here is built with motion already off.
    void SetUp() override { setMotionEnabled(false); }
};

TEST_F(VendrelAppTest, RebuildsOnlyWhenThemeOrLanguageChanges) {
    ControlledApp controller;
    FixedColorSchemeSource desktop(SystemColorScheme::dark);
    VendrelApp root(controller.get(), &desktop);
    // Construction does the first build of each kind, so both counters start at 1 and later
    // expectations count from there.
    EXPECT_EQ(root.themeBuilds(), 1);
    EXPECT_EQ(root.languageBuilds(), 1);
    EXPECT_EQ(root.brightness(), ThemeBrightness::light);
    EXPECT_EQ(AppTheme::current().brightness, ThemeBrightness::light);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), AppTheme::light().windowBackground);
    ManagerShell *shell = root.shell();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->controller(), controller.get());

    // Runtime, console and busy notifications change neither.
    for (int i = 0; i < 5; ++i) {
        controller.notify();
    }
    EXPECT_EQ(root.themeBuilds(), 1);
    EXPECT_EQ(root.languageBuilds(), 1);

    controller.setTheme(ThemePreference::dark);
    controller.notify();
    EXPECT_EQ(root.themeBuilds(), 2);
    EXPECT_EQ(root.languageBuilds(), 1);
    EXPECT_EQ(root.brightness(), ThemeBrightness::dark);
    EXPECT_EQ(qApp->palette().color(QPalette::Window), AppTheme::dark().windowBackground);
    // QColor::name gives lower-case hex digits and contains() is case-sensitive, hence toUpper()
    // to match the sheet's spelling.
    EXPECT_TRUE(qApp->styleSheet().contains(AppTheme::dark().card.name(QColor::HexRgb).toUpper()));

    controller.setLanguage(AppLanguage::thai);
    controller.notify();
    EXPECT_EQ(root.themeBuilds(), 2);
    EXPECT_EQ(root.languageBuilds(), 2);
    EXPECT_EQ(root.localeCode(), QStringLiteral("th"));
    EXPECT_EQ(localizationLanguage(shell), AppLanguage::thai);
    // The shell is kept: only its texts change.
    EXPECT_EQ(root.shell(), shell);

    // System follows the desktop, here dark: the preference changed, the look not.
    controller.setTheme(ThemePreference::system);
    controller.notify();
    // The counter follows the preference, not the resulting brightness: light is 1, dark 2 and
    // system 3, although dark to system looks the same on this desktop.
    EXPECT_EQ(root.themeBuilds(), 3);
    EXPECT_EQ(root.brightness(), ThemeBrightness::dark);
    desktop.set(SystemColorScheme::light);
    // No controller notification is sent here: the root hears the desktop source by itself while
    // the preference is system.
    EXPECT_EQ(root.brightness(), ThemeBrightness::light);
}

TEST_F(VendrelAppTest, AnotherControllerIsFollowedAndTheOldOneIgnored) {
    ControlledApp first;
    ControlledApp second;
    second.setLanguage(AppLanguage::chinese);
    FixedColorSchemeSource desktop;
    VendrelApp root(first.get(), &desktop);
    root.setController(first.get());
    // Handing over the controller it already has must not count as a change, so the counter stays
    // at 1.
    EXPECT_EQ(root.languageBuilds(), 1);
    root.setController(second.get());
    EXPECT_EQ(root.language(), AppLanguage::chinese);
    EXPECT_EQ(root.shell()->controller(), second.get());
    first.setTheme(ThemePreference::dark);
    first.notify();
    // The first controller now says dark, but the root has to keep the second one's light theme.
    EXPECT_EQ(root.brightness(), ThemeBrightness::light);
    second.setTheme(ThemePreference::dark);
    second.notify();
    EXPECT_EQ(root.brightness(), ThemeBrightness::dark);
}

// With no preference from the desktop, the palette's window colour decides. The last two cases
// pair a stated preference with the opposite palette to show that the preference wins.
TEST_F(VendrelAppTest, SystemFallsBackToTheDesktopPaletteLightness) {
    QPalette darkDesktop;
    darkDesktop.setColor(QPalette::Window, QColor(0x202124));
    QPalette lightDesktop;
    lightDesktop.setColor(QPalette::Window, QColor(0xEFEFEF));
    EXPECT_EQ(VendrelApp::systemBrightness(SystemColorScheme::noPreference, darkDesktop), ThemeBrightness::dark);
    EXPECT_EQ(VendrelApp::systemBrightness(SystemColorScheme::noPreference, lightDesktop), ThemeBrightness::light);
    EXPECT_EQ(VendrelApp::systemBrightness(SystemColorScheme::light, darkDesktop), ThemeBrightness::light);
    EXPECT_EQ(VendrelApp::systemBrightness(SystemColorScheme::dark, lightDesktop), ThemeBrightness::dark);
}

TEST_F(VendrelAppTest, SystemThemeFollowsThePortalOnTheSessionBus) {
    if (!QDBusConnection::sessionBus().isConnected()) {
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    }
    // The portal's values are 1 for dark and 2 for light, as the waits below expect.
    testing::PortalSettingsStandIn portal(1);
    ASSERT_TRUE(portal.registered());
    ControlledApp controller;
    controller.setTheme(ThemePreference::system);
    // The root reads the real portal client on the session bus.
    VendrelApp root(controller.get());
    QSignalSpy themes(&root, &VendrelApp::themeChanged);
    // The value arrives over D-Bus, so the test has to run the event loop until it does; reading
    // it straight after construction could be too early.
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.brightness() == ThemeBrightness::dark; }, 5000));
    portal.setColorScheme(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root.brightness() == ThemeBrightness::light; }, 5000));
    EXPECT_EQ(AppTheme::current().brightness, ThemeBrightness::light);

    // With an explicit preference the desktop no longer counts. A second
    // client on the same bus tells when the portal's signals have arrived.
    FreedesktopColorSchemeSource observer(QDBusConnection::sessionBus());
    observer.start();
    // Seeing light first makes the later wait for dark prove that the new signal came through, not
    // an old value.
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.current() == SystemColorScheme::light; }, 5000));
    controller.setTheme(ThemePreference::light);
    controller.notify();
    // Taken after the switch to light, so themeChanged signals from the earlier steps do not
    // matter and only a new one would fail the test.
    const int before = static_cast<int>(themes.count());
    portal.setColorScheme(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return observer.current() == SystemColorScheme::dark; }, 5000));
    EXPECT_EQ(root.brightness(), ThemeBrightness::light);
    EXPECT_EQ(themes.count(), before);
}

TEST_F(VendrelAppTest, HostsDialogsOverTheShell) {
    ControlledApp controller;
    FixedColorSchemeSource desktop;
    VendrelApp root(controller.get(), &desktop);
    root.resize(900, 620);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));
    // Looking up the host from the shell must lead to the root's own one, so what is opened from
    // inside the shell lies over all of it.
    EXPECT_EQ(OverlayHost::of(root.shell()), root.overlayHost());
}

} // namespace
} // namespace vendrel

