// The controller's own desktop wiring: presence notices from a refresh,
// the launch-at-login command and its start-up repair.

#include "controllers/app_controller.h"

#include "services/desktop/startup_service.h"
#include "support/app_controller_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using P = TunnelPresenceState;

// The presence is never set directly: it is derived by presenceState() from the flags and the
// state filled in here, and the check below proves that this mix gives the one asked for. For
// P::aiActive both isAiConnected and isAiActive are true and the state is ready; for P::offline
// both are false and the state is stopped.
TunnelProfile profileIn(const QString &name, P presence) {
    TunnelProfile base = test::makeProfile(name);
    TunnelProfileData data = base.data();
    data.aiClientName = QStringLiteral("Claude");
    data.isAiConnected = presence == P::connected || presence == P::aiActive;
    data.isAiActive = presence == P::aiActive;
    // Claude's own requests were seen: connected, not only reachable.
    data.isAiClientSeen = data.isAiConnected;
    data.state = presence == P::offline ? TunnelProfileState::stopped : TunnelProfileState::ready;
    TunnelProfile profile(data);
    EXPECT_EQ(profile.presenceState(), presence);
    return profile;
}

TEST(AppControllerDesktopTest, PresenceChangesOfARefreshReachTheDesktopNotifier) {
    ControllerFixture f;
    f.desktop.withNotifier = true;
    // A reference, not a copy, so the notices of later refreshes appear in it as the steps run.
    const auto &shown = f.desktop.notifier.shown;
    const QString alphaPath = QStringLiteral("/profiles/alpha.yaml");

    // One refresh: the wait passes first, then the listing is replaced and refreshed. The expected
    // notices therefore include those that fell due during the wait, in the order they were shown.
    struct Step {
        std::chrono::milliseconds wait;
        std::vector<std::pair<QString, P>> listed;
        std::vector<std::pair<QString, NotificationKind>> notices; // shown by this refresh
    };
    const std::vector<Step> steps = {
        // First sight is silent, whatever the state.
        {0ms, {{"alpha", P::ready}, {"beta", P::offline}}, {}},
        {1s, {{"alpha", P::connected}, {"beta", P::offline}}, {{"alpha \u00B7 Connected", NotificationKind::connected}}},
        // Within 90 s of alpha's notice: held back.
        {30s, {{"alpha", P::aiActive}, {"beta", P::ready}}, {{"beta \u00B7 Ready", NotificationKind::ready}}},
        // A profile that drops out keeps its last state.
        {1s, {{"beta", P::ready}}, {}},
        // alpha's held-back change is told when its quiet period ends (during
        // the wait); its next change a second later, while that notice is
        // still on the desktop, brings it up to date in place.
        {60s,
         {{"alpha", P::connected}, {"beta", P::ready}},
         {{"alpha \u00B7 AI Active", NotificationKind::aiActive}, {"alpha \u00B7 Stand by", NotificationKind::standby}}},
        // Once that notice has left the desktop, a change within the quiet
        // period is held back in turn, and told when it ends.
        {10s, {{"alpha", P::aiActive}, {"beta", P::ready}}, {}},
        {91s, {{"alpha", P::connected}, {"beta", P::ready}}, {{"alpha \u00B7 AI Active", NotificationKind::aiActive}}},
    };
    // Kept across the steps, so that each one compares only the notices added since the step
    // before.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Time moves while the previous listing still stands, so a held-back notice tells the
        // older state. Alpha's first notice comes at 1 s and its quiet period ends at 91 s; the
        // fifth step refreshes at 92 s, so AI Active is told first and Stand by follows from the
        // refresh.
        f.advance(steps[i].wait, 1s);
        f.pump();
        f.listed.clear();
        for (const auto &[name, presence] : steps[i].listed) {
            f.listed.push_back(profileIn(name, presence));
        }
        f.run(f.controller->refreshRuntime());
        std::vector<std::pair<QString, NotificationKind>> notices;
        for (; seen < shown.size(); ++seen) {
            notices.emplace_back(shown[seen].title, shown[seen].kind);
        }
        EXPECT_EQ(notices, steps[i].notices);
    }
    // The last change to connected came within the quiet period of the AI Active notice and was
    // not shown, yet it is remembered: the state kept follows the refreshes, not the notices. The
    // key is the path of the profile's file, not its name.
    EXPECT_EQ(f.controller->lastPresence().value(alphaPath), P::connected);
    EXPECT_TRUE(f.controller->lastPresenceNotificationAt().contains(alphaPath));
    ASSERT_FALSE(shown.empty());
    // The first notice shown is the one for alpha becoming connected, as first sight was silent,
    // so its body must be the detail of just such a profile.
    EXPECT_EQ(shown.front().body, profileIn(QStringLiteral("alpha"), P::connected).presenceDetail());
}

TEST(AppControllerDesktopTest, PresenceIsRememberedWithoutANotifier) {
    ControllerFixture f;
    f.listed = {profileIn(QStringLiteral("alpha"), P::ready)};
    f.run(f.controller->refreshRuntime());
    // The second listing differs only in presence, so the value read below can only come from the
    // second refresh.
    f.listed = {profileIn(QStringLiteral("alpha"), P::offline)};
    f.run(f.controller->refreshRuntime());
    EXPECT_EQ(f.controller->lastPresence().value(QStringLiteral("/profiles/alpha.yaml")), P::offline);
    // The refresh itself went through.
    ASSERT_TRUE(f.controller->snapshot());
    EXPECT_EQ(f.controller->snapshot()->profiles().size(), 1);
}

// The login entry under a configuration folder of the test's own.
struct LoginEntry {
    // Takes effect on construction, so it must exist before the controller or the startup service
    // looks for the entry, and must outlive their use of it.
    explicit LoginEntry(const ControllerFixture &f)
        : configHome("XDG_CONFIG_HOME", f.appData.filePath(QStringLiteral("config"))) {}
    // A new StartupService is asked on every call, so the answer follows the environment of that
    // moment. A test that later unsets the variables has to fetch the path first.
    QString path() const { return StartupService()._startupFile(); }
    QByteArray expected() const { return StartupService()._registrationContent(); }
    void write(const QByteArray &content) const {
        // The config folder does not exist in fresh app data, and writing the file would not
        // create its parents.
        QDir().mkpath(QFileInfo(path()).absolutePath());
        test::writeAll(path(), content);
    }
    test::ScopedEnvironment configHome;
};

TEST(AppControllerDesktopTest, LaunchAtLoginSwitchesTheLoginEntry) {
    const struct {
        const char *what;
        std::optional<QByteArray> before; // the entry's content before
        bool enable;
        bool noHome;
        bool enabledBefore;
        bool enabledAfter;
        bool fileAfter;
        QString status;
    } cases[] = {
        {"on", std::nullopt, true, false, false, true, true, QStringLiteral("Launch at login enabled")},
        {"on over an entry the desktop turned off", QByteArray("[Desktop Entry]\nHidden=true\n"), true, false, false,
         true, true, QStringLiteral("Launch at login enabled")},
        {"off", QByteArray("[Desktop Entry]\n"), false, false, true, false, false,
         QStringLiteral("Launch at login disabled")},
        {"off without an entry", std::nullopt, false, false, true, false, false,
         QStringLiteral("Launch at login disabled")},
        {"on without a home folder", std::nullopt, true, true, true, true, false, QStringLiteral("HOME is unavailable.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ControllerFixture f;
        LoginEntry entry(f);
        const QString path = entry.path();
        if (c.before) {
            entry.write(*c.before);
        }
        // Sets the controller's remembered flag apart from the file, so the two may disagree: "off
        // without an entry" starts with the flag on and no file.
        f.access().setStartupEnabled(c.enabledBefore);
        // Declared after the entry and so destroyed before it, which undoes the nested changes to
        // XDG_CONFIG_HOME in reverse order.
        std::optional<test::ScopedEnvironment> noConfig;
        std::optional<test::ScopedEnvironment> noHome;
        // Both have to go: by the XDG rules HOME only matters for the config folder while
        // XDG_CONFIG_HOME is unset.
        if (c.noHome) {
            noConfig.emplace(test::ScopedEnvironment::unset("XDG_CONFIG_HOME"));
            noHome.emplace(test::ScopedEnvironment::unset("HOME"));
        }
        f.run(f.controller->setStartupEnabled(c.enable));
        EXPECT_EQ(f.controller->statusMessage(), c.status);
        EXPECT_EQ(f.controller->startupEnabled(), c.enabledAfter);
        EXPECT_FALSE(f.controller->busy());
        EXPECT_EQ(QFileInfo::exists(path), c.fileAfter || (c.noHome && c.before));
        // The whole content is compared, so an old Hidden=true line must not survive switching on.
        if (c.fileAfter) {
            EXPECT_EQ(test::readAll(path), entry.expected());
        }
    }
}

TEST(AppControllerDesktopTest, StartUpRepairPointsAnOldEntryAtThisProgramAndCreatesNone) {
    const struct {
        const char *what;
        std::optional<QByteArray> before;
        bool enabled;
        bool rewritten;
    } cases[] = {
        {"missing", std::nullopt, false, false},
        {"old location", QByteArray("[Desktop Entry]\nType=Application\nExec=\"/opt/old/vendrel\" --background\n"), true,
         true},
        {"turned off by the desktop", QByteArray("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ControllerFixture f;
        LoginEntry entry(f);
        if (c.before) {
            entry.write(*c.before);
        }
        // Starts from the opposite of the expected value, so the check fails unless start-up
        // really reads the entry. With no entry the flag begins as true and must end as false.
        f.access().setStartupEnabled(!c.enabled);
        f.initialize();
        // The repair belongs to the deferred part of start-up, so the check waits for that delay
        // and 100 ms more.
        f.advance(AppController::kDeferredStateDelay + 100ms);
        EXPECT_EQ(f.controller->startupEnabled(), c.enabled);
        if (!c.before) {
            EXPECT_FALSE(QFileInfo::exists(entry.path()));
        } else {
            // An entry the desktop turned off must stay byte for byte as it was; only the enabled
            // one with the old program path is rewritten.
            EXPECT_EQ(test::readAll(entry.path()), c.rewritten ? entry.expected() : *c.before);
        }
    }
}

TEST(AppControllerDesktopTest, InitializeAfterShutdownStartsNothing) {
    ControllerFixture f;
    f.run(f.controller->shutdown());
    f.initialize();
    EXPECT_FALSE(f.controller->isActive());
    EXPECT_EQ(f.controller->refreshPeriod(), std::nullopt);
    // Gives anything that was wrongly scheduled the time to run before the counters are read.
    f.advance(5s, 100ms);
    EXPECT_EQ(f.discoveries, 0);
    EXPECT_TRUE(f.desktop.trayUpdates.empty());
}

} // namespace
} // namespace vendrel
