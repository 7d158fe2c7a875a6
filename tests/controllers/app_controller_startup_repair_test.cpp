// The start-up repair of the Serena lifecycle tools: a repair that fails
// says why in words of its own; a Serena that uv does not hold (no uv, no
// serena-agent environment) is not a repair failure and raises nothing.

#include "controllers/app_controller.h"

#include "core/storage/app_paths.h"
#include "support/app_controller_fixture.h"
#include "support/held_process.h"
#include "support/serena_tool_environment.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <functional>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;

// Moves the clock on while the program waits on it and none of its
// processes runs (their time-outs are on this clock as well), until the
// start-up is over and has told all it had to: its three tasks have ended
// and no change is left to be told. False when that did not come within
// two minutes of real time (a safety net).
bool startupTold(ControllerFixture &f) {
    return test::driveUntil(
        *f.clock, [&] { return f.controller->startupSettled() && !f.access().notifyPending(); }, 50ms, 120000ms,
        [] { return test::childProcessIds().isEmpty(); });
}

TEST(AppControllerStartupRepairTest, OnlyARealRepairFailureIsReportedAndWithoutItsPrefix) {
    const struct {
        const char *what;
        std::function<void(test::SerenaToolEnvironment &)> arrange;
        // The status text expected once start-up is over; empty: no
        // repair failure at all.
        std::function<QString(const test::SerenaToolEnvironment &)> failure;
    } cases[] = {
        {"no uv", [](auto &env) { ASSERT_TRUE(QFile::remove(env.binDirectory() + "/uv")); },
         [](const auto &) { return QString(); }},
        {"no serena-agent environment", [](auto &env) { ASSERT_TRUE(QDir(env.environment()).removeRecursively()); },
         [](const auto &) { return QString(); }},
        {"a broken environment", [](auto &env) { ASSERT_TRUE(QFile::remove(env.contextPath())); },
         [](const auto &env) {
             return "Serena lifecycle tools could not be repaired automatically: Serena ChatGPT context was not "
                    "found at " +
                    env.contextPath() + ".";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ControllerFixture f;
        // The environment is a real virtual environment: Python is found.
        test::ScopedEnvironment withPython("PATH", f.emptyBin.path() + ":/usr/bin");
        test::SerenaToolEnvironment env;
        c.arrange(env);
        QStringList statuses;
        QObject::connect(f.controller.get(), &AppController::changed,
                         [&] { statuses.append(f.controller->statusMessage()); });
        f.initialize();
        const QString expected = c.failure(env);
        ASSERT_TRUE(startupTold(f)) << statuses.join(u'\n').toStdString();
        EXPECT_TRUE(f.controller->environmentStatus().has_value());
        if (!expected.isEmpty()) {
            EXPECT_TRUE(statuses.contains(expected)) << statuses.join(u'\n').toStdString();
        }
        for (const QString &status : std::as_const(statuses)) {
            EXPECT_FALSE(status.contains(QStringLiteral("Bad state: "))) << status.toStdString();
            if (expected.isEmpty()) {
                EXPECT_FALSE(status.contains(QStringLiteral("could not be repaired"))) << status.toStdString();
            }
        }
    }
}

TEST(AppControllerStartupRepairTest, AStartWithNothingToReloadDoesNotSayToolsWereReloaded) {
    ControllerFixture f;
    test::ScopedEnvironment withPython("PATH", f.emptyBin.path() + ":/usr/bin");
    test::SerenaToolEnvironment env;
    const QString marker = AppPaths::current().filePath(QStringLiteral("serena_lifecycle_runtime_generation.txt"));
    ASSERT_FALSE(QFile::exists(marker)); // a first start: the reload is due
    QStringList statuses;
    QObject::connect(f.controller.get(), &AppController::changed,
                     [&] { statuses.append(f.controller->statusMessage()); });
    f.initialize();
    ASSERT_TRUE(startupTold(f)) << statuses.join(u'\n').toStdString();
    ASSERT_TRUE(QFile::exists(marker)) << "the reload ran";
    // No project ran, none was restarted: nothing was reloaded.
    for (const QString &status : std::as_const(statuses)) {
        EXPECT_FALSE(status.contains(QStringLiteral("reloaded"))) << status.toStdString();
    }
    EXPECT_TRUE(statuses.contains(QStringLiteral("Manager state refreshed"))) << statuses.join(u'\n').toStdString();
}

} // namespace
} // namespace vendrel
