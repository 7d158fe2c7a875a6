#include "services/tools/environment_setup_service.h"
#include "support/environment_setup_fixture.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {
class EnvironmentSetupSerenaFilesTest : public test::EnvironmentSetupFixture {};
} // namespace

// The service owns one lifecycle extension and hands the project-file and
// generation-marker operations to it.
TEST_F(EnvironmentSetupSerenaFilesTest, ProjectFilesAndLifecycleMarkerGoThroughTheService) {
    auto service = makeService();
    ASSERT_TRUE(service->serenaLifecycle());

    // No Serena on this machine: nothing to install, nothing raised.
    EXPECT_EQ(test::runTask(service->ensureSerenaLifecycleToolsIfInstalled()), std::nullopt);

    EXPECT_TRUE(test::runTask(service->isSerenaLifecycleRuntimeRefreshRequired()));
    test::runTask(service->markSerenaLifecycleRuntimeRefreshed());
    EXPECT_FALSE(test::runTask(service->isSerenaLifecycleRuntimeRefreshRequired()));
    EXPECT_EQ(test::readAll(appData.dataRoot() + "/serena_lifecycle_runtime_generation.txt"),
              QByteArray("chatgpt-lifecycle-v5\n"));

    const QString project = at("project");
    EXPECT_EQ(test::runTask(service->readSerenaProjectLanguages(project)), std::nullopt);
    test::writeAll(project + "/.serena/project.yml", "project_name: demo\nlanguage_servers: [python, rust]\n");
    EXPECT_EQ(test::runTask(service->readSerenaProjectLanguages(project)), (QStringList{"python", "rust"}));
}
