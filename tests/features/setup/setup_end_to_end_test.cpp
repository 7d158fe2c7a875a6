// The Environment page as the user meets it: the window the entry routine
// builds, over the real controller and scans, with the tools placed in a
// PATH folder of the test's own.
#include "features/setup/setup_page.h"
#include "features/setup/tool_card.h"
#include "features/shell/shell_section.h"
#include "platform/memory_secure_store.h"
#include "support/environment_setup_fixture.h"
#include "support/http_fixture_server.h"
#include "support/live_main_window.h"
#include "support/test_support.h"
#include "ui_foundation/motion.h"
#include "controllers/app_controller.h"
#include "widgets/app_action_button.h"
#include "widgets/status_badge.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vendrel {
namespace {

// uv fails to install (its release cannot be fetched); the user then puts
// uv in place another way. Once a scan finds it, its card says Ready and no
// longer that the install failed, whichever scan that is.
TEST(SetupEndToEndTest, AFailedInstallIsForgottenOnceAScanFindsTheTool) {
    setMotionEnabled(false);
    const struct {
        const char *name;
        // The user's way to a new scan, on the Environment page shown.
        std::function<SetupPage *(test::LiveMainWindow &, SetupPage *)> rescan;
    } cases[] = {
        {"Re-scan",
         [](test::LiveMainWindow &, SetupPage *page) {
             QTest::mouseClick(page->rescanButton(), Qt::LeftButton);
             return page;
         }},
        {"the page opened again",
         [](test::LiveMainWindow &app, SetupPage *) {
             app.open(ShellSection::overview);
             return app.open<SetupPage>(ShellSection::setup);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryAppData appData;
        QTemporaryDir bin;
        QTemporaryDir programFolder;
        // No tool anywhere the scan looks, and no uv release to fetch.
        test::ScopedEnvironment path("PATH", bin.path() + QStringLiteral(":/usr/bin:/bin"));
        test::HttpFixtureServer server;
        test::LiveMainWindow app(std::make_shared<MemorySecureStore>(), [&](AppControllerOptions &options) {
            options.environment.gitHubApiUrl = server.url(QStringLiteral("/github")).toString();
            options.environment.pypiUrl = server.url(QStringLiteral("/pypi")).toString();
            options.environment.executableDirectory = programFolder.path();
            options.profiles.executableDirectory = programFolder.path();
        });
        app.start();
        ASSERT_TRUE(app.waitForStartup());
        auto *page = app.open<SetupPage>(ShellSection::setup);
        ASSERT_NE(page, nullptr);
        ToolCard *uv = page->toolCards().at(0);
        ASSERT_TRUE(app.waitUntilShown([&] {
            return !app.controller().busy() && uv->installButton() != nullptr && uv->installButton()->isEnabled();
        }, 60000));
        QTest::mouseClick(uv->installButton(), Qt::LeftButton);
        ASSERT_TRUE(app.waitUntilShown([&] { return !app.controller().busy() && !uv->failureText().isEmpty(); }, 60000));
        const QString failure = uv->failureText();
        EXPECT_TRUE(failure.startsWith(QStringLiteral("Install or update did not complete: uv installation failed: ")))
            << failure.toStdString();
        EXPECT_EQ(failure.count(QStringLiteral("fail"), Qt::CaseInsensitive), 1) << failure.toStdString();
        EXPECT_TRUE(uv->failureView()->isVisibleTo(uv));
        EXPECT_EQ(uv->badge()->label(), QStringLiteral("Missing"));

        test::placeFake(QStringLiteral("uv"), bin.filePath(QStringLiteral("uv")));
        page = c.rescan(app, page);
        ASSERT_NE(page, nullptr);
        uv = page->toolCards().at(0);
        ASSERT_TRUE(app.waitUntilShown([&] {
            return !app.controller().busy() && uv->badge()->label() == QStringLiteral("Ready");
        }, 60000)) << uv->badge()->label().toStdString();
        EXPECT_EQ(uv->failureText(), QString());
        EXPECT_FALSE(uv->failureView()->isVisibleTo(uv));
        EXPECT_FALSE(app.visibleTexts().join(u'\n').contains(failure));
        app.exit();
    }
}

} // namespace
} // namespace vendrel
