// From an empty machine to uv and Serena installed, seen by the scan, and
// back: the service's own operations, the verified uv release, the fake
// uv's real virtual environment holding the stand-in Serena package and the
// real lifecycle tools.

#include "services/tools/environment_setup_service.h"

#include "services/serena/serena_lifecycle_extension_service.h"
#include "support/qt_printers.h"
#include "support/tool_manager_fixture.h"

#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

QCoro::Task<QString> installRealLifecycleTools(ExecutableResolver resolver, std::shared_ptr<Clock> clock) {
    SerenaLifecycleExtensionService lifecycle(std::move(resolver),
                                              test::assetsDirectory() + "/serena/lifecycle_tools.py", std::move(clock));
    co_return co_await lifecycle.ensureInstalled();
}

class UvSerenaProvisioningTest : public test::ToolManagerFixture {
protected:
    UvSerenaProvisioningTest()
        : package("VENDREL_FAKE_SERENA_PACKAGE", test::sourceDirectory() + "/tests/fixtures/serena_standin/serena") {}

    // The service's Serena operations with the shipped lifecycle tools
    // asset of the source tree.
    SerenaToolManager serenaTools() const {
        return SerenaToolManager(*service, clock, [resolver = service->resolver(), clock = clock] {
            return installRealLifecycleTools(resolver, clock);
        });
    }

    test::ScopedEnvironment package;
};

TEST_F(UvSerenaProvisioningTest, FromNothingBothToolsAreInstalledSeenByTheScanAndRemovedAgain) {
    publishUvRelease();
    const EnvironmentStatus before = run(service->scan());
    EXPECT_FALSE(before.uv().installed());
    EXPECT_FALSE(before.serena().installed());

    EXPECT_EQ(run(service->installOrUpdateUv()), "Installed uv: " + homeLocalBin() + "/uv");
    const QString serenaMessage = run(serenaTools().installOrUpdateSerena());
    EXPECT_EQ(serenaMessage, "Installed 1 executable: serena\nSerena lifecycle tools installed and ChatGPT tool budget "
                             "configured: process_start, process_stop, process_restart, process_status, process_logs.");

    const EnvironmentStatus installed = run(service->scan());
    EXPECT_TRUE(installed.uv().installed());
    EXPECT_EQ(installed.uv().path(), homeLocalBin() + "/uv");
    EXPECT_EQ(installed.uv().version(), "uv 0.9.5 (fake 2025-10-01)");
    EXPECT_TRUE(installed.serena().installed());
    EXPECT_EQ(installed.serena().path(), serenaLauncher());
    EXPECT_EQ(installed.serena().version(), "Serena 0.1.4");

    // uv refuses to go while Serena depends on it.
    EXPECT_EQ(failureOf(service->uninstallUv({})),
              "Bad state: Serena Agent is still installed as a uv tool. Uninstall Serena Agent before removing uv.");

    QStringList steps;
    const StepLog log = [&steps](const QString &step) { steps << step; };
    EXPECT_EQ(run(service->uninstallSerena(log)), "Uninstalled 1 executable: serena");
    EXPECT_EQ(steps.value(0), "Resolved Serena Agent at " + serenaLauncher() + ".");
    steps.clear();
    EXPECT_EQ(run(service->uninstallUv(log)),
              "Uninstalled uv (" + homeLocalBin() + "/uv, " + homeLocalBin() + "/uvx).");
    EXPECT_EQ(steps.value(0), "uv tool list confirms that serena-agent is not installed.");

    const EnvironmentStatus removed = run(service->scan());
    EXPECT_FALSE(removed.uv().installed());
    EXPECT_FALSE(removed.serena().installed());
    EXPECT_FALSE(QFileInfo::exists(toolEnvironment()));
}

TEST_F(UvSerenaProvisioningTest, TheServiceOwnSerenaOperationsInstallTheShippedLifecycleTools) {
    placeUv();
    // The service's own lifecycle step installs the module the program
    // carries inside itself, whatever folder it runs from.
    const QString message = run(service->installOrUpdateSerena());
    EXPECT_TRUE(message.contains("Serena lifecycle tools installed")) << message.toStdString();
    EXPECT_TRUE(launcherHealthy(serenaLauncher()));
    QDirIterator modules(toolEnvironment(), {QStringLiteral("lifecycle_tools.py")}, QDir::Files,
                         QDirIterator::Subdirectories);
    ASSERT_TRUE(modules.hasNext());
    EXPECT_EQ(test::readAll(modules.next()), test::readAll(test::assetsDirectory() + "/serena/lifecycle_tools.py"));
}

} // namespace
