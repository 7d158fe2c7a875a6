// Serena counts as ready only where a new project can use it: in uv's tool
// environment, which provisioning installs the lifecycle tools into. The
// scan and provisioning judge it the same way.

#include "core/errors.h"
#include "services/serena/serena_lifecycle_extension_service.h"
#include "services/tools/environment_setup_service.h"
#include "support/environment_setup_fixture.h"
#include "support/serena_tool_environment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vendrel;

namespace {

class SerenaReadinessTest : public test::EnvironmentSetupFixture {};

QString failureOf(QCoro::Task<QString> &&task) {
    try {
        test::runTask(std::move(task));
    } catch (const std::exception &error) {
        return stripBadStatePrefix(errorText(error));
    }
    return QString();
}

} // namespace

TEST_F(SerenaReadinessTest, SerenaIsReadyOnlyWhereANewProjectCanUseIt) {
    struct Case {
        const char *what;
        std::function<void(test::SerenaToolEnvironment &)> arrange;
        // Why a new project cannot use it; none: ready.
        std::function<std::optional<QString>(const test::SerenaToolEnvironment &)> problem;
    };
    const Case cases[] = {
        {"in uv's tool environment", [](auto &) {}, [](const auto &) { return std::nullopt; }},
        {"found on PATH without its uv environment",
         [](auto &env) { ASSERT_TRUE(QDir(env.environment()).removeRecursively()); },
         [](const auto &env) -> std::optional<QString> {
             return "The Serena uv environment was not found at " + env.environment() + ".";
         }},
        {"an environment without Serena's tools package",
         [](auto &env) { ASSERT_TRUE(QDir(env.toolsDirectory()).removeRecursively()); },
         [](const auto &env) -> std::optional<QString> {
             return "Unable to locate Serena site-packages/serena/tools in " + env.environment() + ".";
         }},
        {"without uv", [](auto &env) { ASSERT_TRUE(QFile::remove(env.binDirectory() + "/uv")); },
         [](const auto &) -> std::optional<QString> { return QStringLiteral("uv executable was not found."); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The environment is a real virtual environment: Python is found.
        test::ScopedEnvironment withPython("PATH", pathFolder() + ":/usr/bin");
        test::SerenaToolEnvironment env;
        c.arrange(env);
        const std::optional<QString> problem = c.problem(env);
        auto service = makeService();

        const EnvironmentStatus status = test::runTask(service->scan());
        EXPECT_EQ(status.serena().path(), env.binDirectory() + "/serena");
        EXPECT_EQ(status.serena().installed(), !problem);
        EXPECT_EQ(status.serena().message(),
                  problem ? *problem + " Install Serena to use it for new projects." : QStringLiteral("Ready"));
        EXPECT_EQ(test::runTask(service->serenaLifecycle()->toolEnvironmentProblem()), problem);
        if (problem) {
            // Provisioning refuses it for the same reason, and the start-up
            // repair has nothing to repair (no failure to report).
            EXPECT_EQ(failureOf(service->serenaLifecycle()->ensureInstalled()), *problem);
            EXPECT_EQ(test::runTask(service->ensureSerenaLifecycleToolsIfInstalled()), std::nullopt);
        }
    }
}
