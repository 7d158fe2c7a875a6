#include "services/tools/serena_tool_manager.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "support/held_process.h"
#include "support/qt_printers.h"
#include "support/tool_manager_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

using test::CaseName;

// ------------------------------------------------------------ pure signs

TEST(SerenaToolSigns, UvOutputShowsCorruptionByItsFourPhrasesInAnyCase) {
    // The first four rows carry one phrase each. The file name counts in backticks or apostrophes,
    // and in either case: both `RECORD` and 'record' match, while the unquoted words do not.
    const struct {
        const char *output;
        bool corrupt;
    } cases[] = {
        {"warning: The package `serena-agent` is missing `RECORD` file", true},
        {"error: Failed to uninstall package: missing 'record' file in site-packages", true},
        {"Warning: Installation May Result In An Incomplete Environment", true},
        {"error: Tool `serena-agent` is missing a valid environment; run `uv tool install --force`", true},
        {"Updated serena-agent v0.1.4 -> v0.1.5\n", false},
        {"missing record file", false}, // neither quoting of the file name
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(serenaUvOutputShowsCorruption(QString::fromUtf8(c.output)), c.corrupt) << c.output;
    }
}

// The capitalised word must be followed by a version digit. "serena-agent 0.1.4 (Serena 0.1.4)"
// passes only through the part in brackets, since "serena 0.1.4" alone fails. The traceback row
// matters because a launcher with a broken package still prints the lower-case name.
TEST(SerenaToolSigns, HealthPatternWantsTheWordSerenaAndADigit) {
    const struct {
        const char *output;
        bool healthy;
    } cases[] = {
        {"Serena 0.1.4\n", true},
        {"serena-agent 0.1.4 (Serena 0.1.4)", true},
        {"Serena\t1.0.0+standin", true},
        {"serena 0.1.4", false},       // the name as Serena prints it, capitalised
        {"MySerena 1.0", false},       // not a word of its own
        {"Serena version unknown", false},
        {"Traceback (most recent call last):\nModuleNotFoundError: No module named 'serena'", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(SerenaToolManager::matchesHealthPattern(QString::fromUtf8(c.output)), c.healthy) << c.output;
    }
}

// Two signs mark a runtime: a serena launcher called with start-mcp-server, or a path through
// uv/tools/serena-agent, with either kind of slash and in any case. The short-lived launcher
// commands --version and project health-check must not count, or they would hold up a replacement.
// The folder name has to match whole: serena-agent-dev is something else.
TEST(SerenaToolSigns, RuntimeCommandLines) {
    const struct {
        const char *commandLine;
        bool runtime;
    } cases[] = {
        {"/home/me/.local/share/uv/tools/serena-agent/bin/python /home/me/.local/bin/serena start-mcp-server "
         "--transport streamable-http --port 18765",
         true},
        {"/home/me/.local/bin/serena start-mcp-server --project /src/app", true},
        {"\"C:\\Users\\Me\\.local\\bin\\serena.exe\" start-mcp-server --port 9121", true},
        {"C:\\Users\\Me\\AppData\\Roaming\\uv\\tools\\serena-agent\\Scripts\\python.exe -m serena", true},
        {"/usr/bin/python3 /home/me/.local/share/UV/Tools/Serena-Agent/lib/python3.13/x.py", true},
        {"/home/me/.local/bin/serena --version", false},
        {"/home/me/.local/bin/serena project health-check /src/app", false},
        {"/usr/bin/python3 -m http.server", false},
        {"/home/me/tools/serena-agent-dev/bin/python run.py", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(isSerenaRuntimeCommandLine(QString::fromUtf8(c.commandLine)), c.runtime) << c.commandLine;
    }
}

// ------------------------------------------------------------- operations

class SerenaToolManagerTest : public test::ToolManagerFixture {
protected:
    // For runs that are expected to end with a message; tests that expect an error go through
    // failureOf instead.
    QString install() { return run(serenaManager().installOrUpdateSerena()); }

    QString stagedFolder() const { return dataRoot() + "/serena-tool-repair"; }
    // The name ends in the wait clock's present time in milliseconds, so the answer changes once
    // that clock moves. A test whose repair advances the clock must ask for the name beforehand.
    QString backupFolder() const {
        return dataRoot() + "/serena-tool-backup-" + QString::number(waitClock->now().toMSecsSinceEpoch());
    }
    // Bound to the wait clock in the same way as the backup's name. A suffix such as "-2", added
    // when the name is taken, is left to the caller.
    QString failedFolder() const {
        return dataRoot() + "/serena-tool-failed-repair-" + QString::number(waitClock->now().toMSecsSinceEpoch());
    }
    // Keeps the order of the calls, so an index into these lines is also an index into the calls
    // themselves. Arguments are joined by single blanks, which is why the expected lines can be
    // written as typed in a shell.
    static QStringList argvOf(const QList<test::FakeCall> &calls) {
        QStringList lines;
        for (const test::FakeCall &call : calls) {
            lines << call.argv.join(' ');
        }
        return lines;
    }
    // The version in the folder name is left open, as an upgrade turns 0.1.4 into 0.1.5. Without a
    // match, value(0) gives an empty string and the result is the site-packages folder with a
    // trailing slash, so a following check for RECORD or for a dist-info ending fails instead of
    // passing by accident.
    QString distInfoOf(const QString &environment) const {
        const QString site = environment + "/lib/python3.13/site-packages";
        return site + "/" + QDir(site).entryList({"serena_agent-*.dist-info"}, QDir::Dirs).value(0);
    }
};

// With no installation to protect, the plain install goes straight to uv's own folders: nothing is
// staged and nothing is backed up.
TEST_F(SerenaToolManagerTest, FreshInstallationRunsToolInstallAndTheLifecycleTools) {
    placeUv();
    mark();

    EXPECT_EQ(install(), "Installed 1 executable: serena\nLifecycle tools ready.");

    // Compared as a whole list, so an extra command fails the test too. The tool list comes first
    // because its answer decides between installing and upgrading.
    EXPECT_EQ(argvOf(uvCallsSinceMark()),
              (QStringList{"tool list", "tool install -p 3.13 serena-agent", "tool dir"}));
    EXPECT_TRUE(launcherHealthy(serenaLauncher()));
    EXPECT_TRUE(QFileInfo::exists(distInfoOf(toolEnvironment()) + "/RECORD"));
    EXPECT_EQ(lifecycle->calls, 1);
    EXPECT_FALSE(QFileInfo::exists(stagedFolder()));
}

// A time-out ends the waiting, not the uv process. The refusal must therefore depend on whether
// that process still runs, not on whether the first call has returned.
TEST_F(SerenaToolManagerTest, AnInstallLeftToFinishRefusesASecondOneUntilItHasEnded) {
    placeUv();
    QTemporaryDir gate;
    const QString go = gate.filePath(QStringLiteral("go"));
    // The scripted uv stays in its install until the file exists, so the test decides when it
    // ends.
    fakes.script("uv", "tool-install", Json{{"waitForFile", go.toStdString()}});
    std::optional<QString> first;
    // Started without waiting, because the test has to go on while the install is pending. The
    // coroutine writes to the local `first`, which stays empty until the operation has returned or
    // thrown.
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            try {
                co_await service->installOrUpdateSerena();
                first = QStringLiteral("(no error)");
            } catch (const std::exception &error) {
                first = errorText(error);
            }
        },
        QStringLiteral("first install"));
    // The clock may move only after uv has been seen to start; moved earlier, the 300 s could pass
    // before the command they are meant to limit.
    const auto installing = fakes.waitForCall(
        "uv", [](const test::FakeCall &call) { return call.argv.join(' ') == "tool install -p 3.13 serena-agent"; });
    ASSERT_TRUE(installing);
    // Past its time-out the install is let go of and left to finish, as it
    // is when the application ends.
    clock->advance(300s);
    ASSERT_TRUE(test::waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, QStringLiteral("uv did not finish within 300 s."));
    // Taken by process id, so that the test can tell whether this very uv is still running after
    // the manager has stopped waiting for it.
    const std::unique_ptr<test::HeldProcess> uv = fakes.hold(installing->pid);
    ASSERT_TRUE(uv && uv->running());

    // While it runs, a second one is refused, for the removal too, before
    // any command of its own.
    mark();
    EXPECT_EQ(failureOf(service->installOrUpdateSerena()),
              "Bad state: Another install, update or removal of Serena is still running. Try again once it has ended.");
    EXPECT_EQ(failureOf(service->uninstallSerena({})),
              "Bad state: Another install, update or removal of Serena is still running. Try again once it has ended.");
    // Being refused is not enough: a uv command started before the refusal could already disturb
    // the install in progress.
    EXPECT_TRUE(uvCallsSinceMark().isEmpty());

    // Once it has ended, the next one goes ahead (the first one's install
    // is found done, so this one is an update).
    test::writeAll(go, "");
    // The bound is real time, since an actual process has to notice the file and exit.
    ASSERT_TRUE(test::waitUntil([&] { return !uv->running(); }, 30s));
    // Clears the script that waits for a file, so that later installs behave normally.
    fakes.script("uv", "tool-install", Json::object());
    mark();
    // Only the refusal must be gone; how the update itself ends is not the subject here. The check
    // on the uv calls shows that the operation really got as far as running commands.
    EXPECT_FALSE(failureOf(service->installOrUpdateSerena()).contains(QStringLiteral("still running")));
    EXPECT_FALSE(uvCallsSinceMark().isEmpty());
}

TEST_F(SerenaToolManagerTest, HealthyInstallationIsUpgradedInPlace) {
    placeUv();
    installSerenaTool();
    mark();

    EXPECT_EQ(install(), "Updated serena-agent v0.1.4 -> v0.1.5\nLifecycle tools ready.");

    const QStringList calls = argvOf(uvCallsSinceMark());
    EXPECT_TRUE(calls.contains("tool upgrade serena-agent"));
    // The search runs over all calls joined together, so it rules out each form of install, staged
    // or forced, and an uninstall as well.
    EXPECT_FALSE(calls.join('\n').contains("install"));
    EXPECT_FALSE(QFileInfo::exists(stagedFolder()));
    EXPECT_TRUE(dataFolders("serena-tool-backup-").isEmpty());
}

// A failed upgrade alone is no sign of corruption. The output has none of the corruption phrases,
// so the error goes to the user and no repair starts.
TEST_F(SerenaToolManagerTest, FailedUpgradeOfAHealthyInstallationRaisesItsOutputAndKeepsIt) {
    placeUv();
    installSerenaTool();
    const auto before = snapshot(toolEnvironment());
    // skipAction makes the scripted uv fail without touching the environment, so any difference in
    // the snapshot would come from the manager. With text on both streams, the error carries the
    // trimmed standard output, and the hint on standard error does not appear in it.
    fakes.script("uv", "tool-upgrade",
                 Json{{"exitCode", 1}, {"skipAction", true}, {"stdout", "error: network unreachable\n"},
                      {"stderr", "hint: retry later\n"}});

    EXPECT_EQ(failureOf(serenaManager().installOrUpdateSerena()), "Bad state: error: network unreachable");
    EXPECT_EQ(snapshot(toolEnvironment()), before);
    EXPECT_EQ(lifecycle->calls, 0);
}

// A broken environment, and how it shows.
enum class Breakage { missingRecord, unrunnableLauncher, corruptionInUpgradeOutput };
// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as the enum. Without it, a failing case would show its parameter as raw bytes.
void PrintTo(Breakage breakage, std::ostream *out) {
    *out << (breakage == Breakage::missingRecord        ? "missingRecord"
             : breakage == Breakage::unrunnableLauncher ? "unrunnableLauncher"
                                                        : "corruptionInUpgradeOutput");
}

class SerenaRepairTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<Breakage> {};

// Three ways to find the environment broken lead to one repair: install a clean copy in the staged
// folder, move the old environment to a backup, then install again in uv's own place.
TEST_P(SerenaRepairTest, BrokenEnvironmentIsReplacedByAStagedCleanOne) {
    const Breakage breakage = GetParam();
    placeUv();
    installSerenaTool(breakage == Breakage::missingRecord        ? Json{{"omitRecord", true}}
                      : breakage == Breakage::unrunnableLauncher ? Json{{"incomplete", true}}
                                                                 : Json::object());
    // A file no installation would create. It tells the old environment from the new one after the
    // swap.
    test::writeAll(toolEnvironment() + "/old-environment", "old");
    if (breakage == Breakage::corruptionInUpgradeOutput) {
        // Only the text on standard error reports corruption; the upgrade itself still takes
        // place. This is why the environment that ends up in the backup is 0.1.5 in this case.
        fakes.script("uv", "tool-upgrade",
                     Json{{"stderr", "warning: Failed to upgrade serena-agent: missing `RECORD` file\n"}});
    }
    mark();

    const QString message = install();

    // The version named is that of the clean installation, so it reads 0.1.4 even where the
    // upgrade had brought the old environment to 0.1.5.
    EXPECT_EQ(message, "Serena 0.1.4 installed in a clean uv environment. Previous environment backed up at " +
                           backupFolder() + ".\nLifecycle tools ready.");
    const QList<test::FakeCall> calls = uvCallsSinceMark();
    const QStringList argv = argvOf(calls);
    // A broken environment found before the upgrade is never upgraded.
    EXPECT_EQ(argv.contains("tool upgrade serena-agent"), breakage == Breakage::corruptionInUpgradeOutput);
    // --reinstall tells the staged install from the replacement that follows it.
    const qsizetype staged = argv.indexOf("tool install --force --reinstall -p 3.13 serena-agent");
    const qsizetype replacement = argv.indexOf("tool install --force -p 3.13 serena-agent");
    ASSERT_GE(staged, 0) << argv.join('\n').toStdString();
    // A missing call has index -1, which can never be greater than `staged`, so this one check
    // proves both that the replacement ran and that it came second. Both asserts end the test
    // before -1 could be used as an index below.
    ASSERT_GT(replacement, staged);
    // These two variables turn uv away from the user's installation. The replacement must run
    // without them, or it would land in the staged folder again and leave the user's launcher
    // without an environment.
    EXPECT_EQ(calls[staged].environment.value("UV_TOOL_DIR"), stagedFolder() + "/tools");
    EXPECT_EQ(calls[staged].environment.value("UV_TOOL_BIN_DIR"), stagedFolder() + "/bin");
    EXPECT_FALSE(calls[replacement].environment.contains("UV_TOOL_DIR"));
    EXPECT_FALSE(calls[replacement].environment.contains("UV_TOOL_BIN_DIR"));

    // The environment found broken is kept whole in the backup (after a
    // failed upgrade that is the upgraded one); the new one is complete and
    // runs.
    if (breakage == Breakage::corruptionInUpgradeOutput) {
        EXPECT_TRUE(distInfoOf(backupFolder()).endsWith("/serena_agent-0.1.5.dist-info"));
    } else {
        EXPECT_EQ(test::readAll(backupFolder() + "/old-environment"), "old");
    }
    EXPECT_FALSE(QFileInfo::exists(toolEnvironment() + "/old-environment"));
    EXPECT_TRUE(QFileInfo::exists(distInfoOf(toolEnvironment()) + "/RECORD"));
    EXPECT_TRUE(launcherHealthy(serenaLauncher()));
    // The staged copy is not consumed by the swap: the replacement is a second installation, and
    // the staged one still runs afterwards.
    EXPECT_TRUE(launcherHealthy(stagedFolder() + "/bin/serena"));
    EXPECT_TRUE(dataFolders("serena-tool-failed-repair").isEmpty());
    // The lifecycle tools go in once for the whole repair, not once for each of its two installs.
    EXPECT_EQ(lifecycle->calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Breakages, SerenaRepairTest,
                         ::testing::Values(Breakage::missingRecord, Breakage::unrunnableLauncher,
                                           Breakage::corruptionInUpgradeOutput),
                         CaseName());

// The wait clock stands still between the two repairs, so both want the same backup name. The
// second must step aside to "-2" and not overwrite or merge with the first backup, while the
// staged folder is simply used again.
TEST_F(SerenaToolManagerTest, SecondRepairReusesTheStagedFolderAndMakesANewBackup) {
    placeUv();
    installSerenaTool(Json{{"omitRecord", true}});
    install();
    const QString first = backupFolder();
    // Broken again, at the same wall time: the new backup gets its own name.
    fakes.script("uv", "tool-install", Json{{"omitRecord", true}});
    // Puts a new environment without its RECORD file where the repaired one was. The script is
    // reset right after, or the staged install of the next repair would come out broken as well.
    runUv({"tool", "install", "--force", "serena-agent"});
    fakes.script("uv", "tool-install", Json::object());

    EXPECT_EQ(install(), "Serena 0.1.4 installed in a clean uv environment. Previous environment backed up at " +
                             first + "-2.\nLifecycle tools ready.");
    EXPECT_EQ(dataFolders("serena-tool-backup-"),
              (QStringList{QFileInfo(first).fileName(), QFileInfo(first).fileName() + "-2"}));
}

// Why the environment must not be swapped now.
enum class Busy { serenaServerRunning, processesCannotBeListed };
void PrintTo(Busy busy, std::ostream *out) {
    *out << (busy == Busy::serenaServerRunning ? "serenaServerRunning" : "processesCannotBeListed");
}

class SerenaBusyTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<Busy> {};

// The environment is healthy, yet it is not upgraded in place, because that would change files
// under a running server. The manager stops after staging and returns a message, not an error.
TEST_P(SerenaBusyTest, ReplacementIsRefusedWhileASerenaRuntimeMayRun) {
    placeUv();
    installSerenaTool();
    const auto before = snapshot(toolEnvironment());
    if (GetParam() == Busy::serenaServerRunning) {
        const int port = test::freeLoopbackPort();
        fakes.start("serena", {"start-mcp-server", "--transport", "streamable-http", "--port", QString::number(port),
                               "--project", at("project")});
        // Without this wait the install could look for runtimes before the server process is up,
        // and would then upgrade.
        ASSERT_TRUE(test::waitForListening(port));
    } else {
        // When the process list cannot be read, a runtime may be there unseen, so the answer is
        // the same as for one that is.
        processes->blind = true;
    }
    mark();

    const QString message = install();

    EXPECT_EQ(message, "Prepared a clean Serena 0.1.4 at " + stagedFolder() +
                           ". The existing installation was NOT replaced because MCP processes are still running. "
                           "After tool calls finish, stop the profiles and click Update Serena again. The previous "
                           "environment will be backed up before replacement.");
    EXPECT_EQ(snapshot(toolEnvironment()), before);
    EXPECT_TRUE(dataFolders("serena-tool-backup-").isEmpty());
    const QStringList argv = argvOf(uvCallsSinceMark());
    EXPECT_FALSE(argv.contains("tool upgrade serena-agent"));
    EXPECT_FALSE(argv.contains("tool install --force -p 3.13 serena-agent"));
    EXPECT_TRUE(launcherHealthy(stagedFolder() + "/bin/serena"));
    EXPECT_EQ(lifecycle->calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Reasons, SerenaBusyTest,
                         ::testing::Values(Busy::serenaServerRunning, Busy::processesCannotBeListed), CaseName());

// The staged copy from the refused attempt is not swapped in later. Once no runtime is left, the
// choice is made afresh, and a healthy environment gets the ordinary upgrade.
TEST_F(SerenaToolManagerTest, StoppedServerLetsTheNextUpdateUpgradeAHealthyEnvironment) {
    placeUv();
    installSerenaTool();
    const int port = test::freeLoopbackPort();
    fakes.start("serena", {"start-mcp-server", "--transport", "streamable-http", "--port", QString::number(port)});
    ASSERT_TRUE(test::waitForListening(port));
    EXPECT_TRUE(install().startsWith("Prepared a clean Serena 0.1.4 at "));

    fakes.stopAll();
    EXPECT_EQ(install(), "Updated serena-agent v0.1.4 -> v0.1.5\nLifecycle tools ready.");
}

// What fails after the old environment was moved aside, and what an earlier
// failed repair left behind.
enum class Injected { verificationFails, lifecycleFails };
// sameName takes the very name the repair is about to choose, which forces "-2". plainName has no
// number, so it does not collide and the new folder keeps its name unchanged.
enum class Earlier { none, sameName, plainName };
struct RollbackCase {
    const char *name;
    Injected injected;
    Earlier earlier;
    const char *failedFolderSuffix;
};
void PrintTo(const RollbackCase &c, std::ostream *out) { *out << c.name; }

class SerenaRollbackTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<RollbackCase> {};

// Failure strikes when the old environment is already in the backup. The rollback has to move the
// failed replacement out of the way first, and only then can the backup return to its place.
TEST_P(SerenaRollbackTest, FailedReplacementRestoresTheOriginalEnvironment) {
    const RollbackCase c = GetParam();
    placeUv();
    // An environment with a package record missing: broken for uv, still
    // working for the user.
    installSerenaTool(Json{{"omitRecord", true}});
    test::writeAll(toolEnvironment() + "/old-environment", "old");
    const auto original = snapshot(toolEnvironment());
    QString earlierFolder;
    if (c.earlier == Earlier::sameName) {
        // This meets the repair's own choice of name only as long as the wait clock has not moved
        // by then.
        earlierFolder = failedFolder();
    } else if (c.earlier == Earlier::plainName) {
        earlierFolder = dataRoot() + "/serena-tool-failed-repair";
    }
    // The marker file shows later that the earlier folder was neither overwritten nor cleared.
    if (!earlierFolder.isEmpty()) {
        test::writeAll(earlierFolder + "/earlier-failure", "kept");
    }
    if (c.injected == Injected::verificationFails) {
        // The staged installation succeeds; the replacement comes out
        // without the serena package.
        fakes.script("uv", "tool-install",
                     Json{{"sequence", Json::array({Json::object(), Json{{"incomplete", true}}})}});
    } else {
        // Here uv's part succeeds and the step after it fails, so the swap must still be
        // reversible after the replacement has passed verification.
        lifecycle->failure = "Serena lifecycle extension failed Python syntax validation: bad input";
    }

    const QString failure = failureOf(serenaManager().installOrUpdateSerena());

    if (c.injected == Injected::verificationFails) {
        // "Bad state:" appears twice because the text of the inner error is placed whole inside
        // the outer one. uv's output follows, though uv itself reported success.
        EXPECT_EQ(failure, "Bad state: Serena repair failed; original restored: Bad state: The replacement did not "
                           "pass verification: Resolved 1 package\nInstalled serena-agent v0.1.4");
    } else {
        EXPECT_EQ(failure, "Bad state: Serena repair failed; original restored: Bad state: Serena lifecycle "
                           "extension failed Python syntax validation: bad input");
    }
    // The original environment is back in its place, and works.
    EXPECT_EQ(snapshot(toolEnvironment()), original);
    EXPECT_TRUE(launcherHealthy(serenaLauncher()));
    // No copy is left behind, as the backup itself was moved back.
    EXPECT_TRUE(dataFolders("serena-tool-backup-").isEmpty());
    // The failed replacement is kept for inspection in a folder of its own;
    // an earlier one is left as it was.
    const QString failed = failedFolder() + c.failedFolderSuffix;
    EXPECT_TRUE(QFileInfo(failed).isDir()) << failed.toStdString();
    // Without the marker and with uv's receipt, this folder holds the replacement; had the two
    // environments been mixed up, the marker would be here.
    EXPECT_FALSE(QFileInfo::exists(failed + "/old-environment"));
    EXPECT_TRUE(QFileInfo::exists(failed + "/uv-receipt.json"));
    if (!earlierFolder.isEmpty()) {
        EXPECT_EQ(test::readAll(earlierFolder + "/earlier-failure"), "kept");
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, SerenaRollbackTest,
                         ::testing::Values(
                             RollbackCase{"verificationFails", Injected::verificationFails, Earlier::none, ""},
                             RollbackCase{"verificationFailsAfterAnEarlierFailureAtTheSameTime",
                                          Injected::verificationFails, Earlier::sameName, "-2"},
                             RollbackCase{"verificationFailsBesideAnUnnumberedFailedRepair",
                                          Injected::verificationFails, Earlier::plainName, ""},
                             RollbackCase{"lifecycleToolsFail", Injected::lifecycleFails, Earlier::none, ""}),
                         CaseName());

// A replacement whose uv passes its time-out and would then rebuild the
// tool environment; whether that uv can be ended.
enum class Overrun { uvEnded, uvCannotBeEnded };
void PrintTo(Overrun overrun, std::ostream *out) {
    *out << (overrun == Overrun::uvEnded ? "uvEnded" : "uvCannotBeEnded");
}

class SerenaOverrunTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<Overrun> {};

// A uv that outlives its time-out could still write into the tool environment. The original may
// return there only once that process has ended; otherwise it has to stay in the backup.
TEST_P(SerenaOverrunTest, ReplacementPastItsTimeOutNeverTouchesTheOriginalAgain) {
    placeUv();
    installSerenaTool(Json{{"omitRecord", true}});
    test::writeAll(toolEnvironment() + "/old-environment", "old");
    const auto original = snapshot(toolEnvironment());
    // Answers are taken in turn: the staged install runs normally, and the replacement then sleeps
    // for 4 s of real time before it acts.
    fakes.script("uv", "tool-install", Json{{"sequence", Json::array({Json::object(), Json{{"delayMs", 4000}}})}});
    processes->refuseTermination = GetParam() == Overrun::uvCannotBeEnded;
    const QString backup = backupFolder(); // named now: the repair's waits move the clock on

    SerenaToolManager manager = serenaManager();
    std::optional<QString> failure;
    // The lambda has a name because a coroutine made from it reads its captures through the lambda
    // object, which must live until the task is done.
    auto body = [&]() -> QCoro::Task<void> {
        try {
            co_await manager.installOrUpdateSerena();
            failure = QStringLiteral("(no error)");
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
    };
    // The repair's pauses run on the wait clock, moved on at every turn of
    // the event loop. Once the late uv has been ended, the clock holds until
    // it has gone: a process that is killed still shows as running until
    // the kernel has let it exit, which on a loaded machine takes a while,
    // and the repair's wait for it must not run out meanwhile. A uv that
    // cannot be ended gets no such hold: it runs on for 4 s of real time,
    // far longer than the clocked wait takes.
    // Held from when its call is seen; none when it had ended by then.
    std::unique_ptr<test::HeldProcess> lateUv;
    const bool holdForTheEnd = GetParam() == Overrun::uvEnded;
    QTimer pump;
    pump.setInterval(0);
    QObject::connect(&pump, &QTimer::timeout, [&] {
        if (holdForTheEnd && lateUv && lateUv->running()) {
            return;
        }
        // Time moves only when something waits for it, so no time passes on this clock while real
        // processes do their work.
        if (waitClock->pendingSleepers() > 0) {
            waitClock->advance(50ms);
        }
    });
    pump.start();
    // A QCoro task runs at once up to its first suspension, so the pump is started before this
    // call.
    auto task = body();
    // The real bounds only keep a hung step from hanging the test: the
    // staged install before the replacement runs real processes.
    const auto replacement = fakes.waitForCall(
        "uv", [](const test::FakeCall &call) { return call.argv.join(' ') == "tool install --force -p 3.13 serena-agent"; },
        90s);
    ASSERT_TRUE(replacement);
    lateUv = fakes.hold(replacement->pid);
    // Passes the replacement's time-out. The process must be held before this, or the pump would
    // not know which uv to wait for once it is being ended.
    clock->advance(300s);
    ASSERT_TRUE(test::waitUntil([&] { return failure.has_value(); }, 60s));
    // Whatever the late uv still does is done by the time it has gone.
    ASSERT_TRUE(test::waitUntil([&] { return !lateUv || !lateUv->running(); }, 60s));

    if (GetParam() == Overrun::uvEnded) {
        EXPECT_EQ(*failure, "Bad state: Serena repair failed; original restored: uv did not finish within 300 s.");
        EXPECT_EQ(snapshot(toolEnvironment()), original);
        EXPECT_TRUE(launcherHealthy(serenaLauncher()));
        EXPECT_TRUE(dataFolders("serena-tool-backup-").isEmpty());
    } else {
        // The original cannot be put back under a uv that still writes
        // there: it stays whole in its backup, and the error says where.
        EXPECT_EQ(*failure, "Bad state: Repair failed; previous backup and failed install were preserved for "
                            "inspection: uv did not finish within 300 s. The previous environment is at " +
                                backup + "; the failed install stays at " + toolEnvironment() +
                                " (uv could not be stopped).");
        // The tool environment is not compared here, since the late uv may have written to it;
        // what counts is that the backup is whole.
        EXPECT_EQ(snapshot(backup), original);
    }
}

INSTANTIATE_TEST_SUITE_P(Overruns, SerenaOverrunTest, ::testing::Values(Overrun::uvEnded, Overrun::uvCannotBeEnded),
                         CaseName());

// What stops the repair before anything outside the staged folder changes.
enum class Refusal { stagedInstallFails, stagedLauncherUnhealthy, toolDirectoryUnknown };
void PrintTo(Refusal refusal, std::ostream *out) {
    *out << (refusal == Refusal::stagedInstallFails        ? "stagedInstallFails"
             : refusal == Refusal::stagedLauncherUnhealthy ? "stagedLauncherUnhealthy"
                                                           : "toolDirectoryUnknown");
}

class SerenaStagingRefusalTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<Refusal> {};

// Each case stops the repair at a later point: during the staged install, at the check of its
// launcher, and when the place to swap is looked up. In none of them may the user's broken
// environment be moved.
TEST_P(SerenaStagingRefusalTest, RepairThatCannotStageChangesNothing) {
    placeUv();
    // An environment whose launcher no longer runs: a repair is due.
    installSerenaTool(Json{{"incomplete", true}});
    const auto before = snapshot(toolEnvironment());
    QString expected;
    switch (GetParam()) {
    case Refusal::stagedInstallFails:
        fakes.script("uv", "tool-install",
                     Json{{"exitCode", 1}, {"skipAction", true}, {"stderr", "error: Failed to fetch serena-agent\n"}});
        expected = "Bad state: Could not prepare clean Serena: error: Failed to fetch serena-agent";
        break;
    case Refusal::stagedLauncherUnhealthy:
        // uv reports success here, so only running the staged launcher brings the damage to light.
        fakes.script("uv", "tool-install", Json{{"incomplete", true}});
        expected = "Bad state: Staged Serena failed its executable health check.";
        break;
    case Refusal::toolDirectoryUnknown:
        // Staging has succeeded by now, which the message says. Without the folder there is no
        // telling what to back up, so the replacement must not begin.
        fakes.script("uv", "tool-dir", Json{{"exitCode", 2}, {"skipAction", true}, {"stderr", "error\n"}});
        expected = "Bad state: Clean Serena 0.1.4 staged, but the uv tool directory is unknown. No changes applied.";
        break;
    }
    mark();

    EXPECT_EQ(failureOf(serenaManager().installOrUpdateSerena()), expected);

    EXPECT_EQ(snapshot(toolEnvironment()), before);
    EXPECT_TRUE(dataFolders("serena-tool-backup-").isEmpty());
    // Only the replacement is excluded; the staged install, recognisable by --reinstall, may well
    // be among the calls.
    EXPECT_FALSE(argvOf(uvCallsSinceMark()).contains("tool install --force -p 3.13 serena-agent"));
    EXPECT_EQ(lifecycle->calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SerenaStagingRefusalTest,
                         ::testing::Values(Refusal::stagedInstallFails, Refusal::stagedLauncherUnhealthy,
                                           Refusal::toolDirectoryUnknown),
                         CaseName());

// The folder is either known or absent, never an error, and no missing records are reported
// without a folder to look in. The same environment, still without its RECORD, gives true while uv
// answers and false once it does not, so a doubt never sets off a repair.
TEST_F(SerenaToolManagerTest, ToolEnvironmentChecksAnswerTheSafeWayWhenUvCannotTell) {
    placeUv();
    installSerenaTool(Json{{"omitRecord", true}});
    const QString uv = homeLocalBin() + "/uv";
    SerenaToolManager manager = serenaManager();
    EXPECT_EQ(run(manager._uvSerenaToolDirectory(uv)), std::optional<QString>(toolEnvironment()));
    EXPECT_TRUE(run(manager._serenaHasMissingRecords(uv)));

    fakes.script("uv", "tool-dir", Json{{"exitCode", 1}, {"skipAction", true}});
    EXPECT_EQ(run(manager._uvSerenaToolDirectory(uv)), std::nullopt);
    EXPECT_FALSE(run(manager._serenaHasMissingRecords(uv)));

    // uv can exit normally and still print nothing but blank lines. This must not become an empty
    // path, which would be taken for a real folder.
    fakes.script("uv", "tool-dir", Json{{"stdout", "\n\n"}});
    EXPECT_EQ(run(manager._uvSerenaToolDirectory(uv)), std::nullopt);

    // A uv that cannot even be started counts as one that does not know.
    EXPECT_EQ(run(manager._uvSerenaToolDirectory(at("no-such-uv"))), std::nullopt);
}

// ---------------------------------------------------------------- removal

enum class Setup {
    uvManagesSerena,
    toolListFails,
    launcherLeftAfterUninstall,
    nothing,
    noUvStaleLauncher,
    uvWithoutSerena,
    uvWithoutSerenaStaleLauncher,
    noUvWorkingSerena,
    externalSerena,
    uninstallFails,
    anotherSerenaRemains,
};

// {launcher}, {uv} and {path} stand for the paths of this test's world.
struct RemovalCase {
    const char *name;
    Setup setup;
    // On failure these are the steps reported before it, so a case can expect both steps and an
    // error.
    QStringList steps;
    // Each case fills one of these two and leaves the other empty; both are compared, so an
    // unexpected text on the other side fails too.
    QString result;  // on success
    QString failure; // else
};
void PrintTo(const RemovalCase &c, std::ostream *out) { *out << c.name; }

// The placeholders are filled in by expand() when the test runs, since the paths are not known
// when the table is built.
const QString kResolved = QStringLiteral("Resolved Serena Agent at {launcher}.");
const QString kUsing = QStringLiteral("Using uv at {uv} to remove the serena-agent tool package.");
const QString kCompleted = QStringLiteral("uv tool uninstall serena-agent completed successfully.");
const QString kVerified = QStringLiteral("Verified that Serena Agent is no longer available to the manager.");
const QString kKept = QStringLiteral("Project folders, .serena configuration, memories, and runtime keys were kept.");
const QString kStale = QStringLiteral("Removed stale Serena launcher: {launcher}");

class SerenaRemovalTest : public SerenaToolManagerTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(SerenaRemovalTest, RemovalReportsEachStepInOrder) {
    const RemovalCase &c = GetParam();
    switch (c.setup) {
    case Setup::uvManagesSerena:
        placeUv();
        installSerenaTool();
        break;
    case Setup::uninstallFails:
        placeUv();
        installSerenaTool();
        fakes.script("uv", "tool-uninstall",
                     Json{{"exitCode", 2}, {"skipAction", true}, {"stderr", "error: permission denied\n"}});
        break;
    case Setup::toolListFails:
        placeUv();
        installSerenaTool();
        // A failed list does not prove that Serena is absent. The removal goes on as if uv managed
        // it, and the expected steps equal those of the normal case.
        fakes.script("uv", "tool-list", Json{{"exitCode", 2}, {"skipAction", true}, {"stderr", "error\n"}});
        break;
    case Setup::launcherLeftAfterUninstall:
        placeUv();
        installSerenaTool();
        // The uninstall succeeds but leaves its launcher behind, so the manager has to clear that
        // itself before it can verify the removal.
        fakes.script("uv", "tool-uninstall", Json{{"keepLauncher", true}});
        break;
    case Setup::nothing:
        break;
    case Setup::noUvStaleLauncher:
        placeBrokenLauncher(homeLocalBin());
        break;
    case Setup::uvWithoutSerena:
        placeUv();
        break;
    case Setup::uvWithoutSerenaStaleLauncher:
        placeUv();
        placeBrokenLauncher(homeLocalBin());
        break;
    case Setup::noUvWorkingSerena:
        // This launcher works, unlike the broken one above. Without uv nothing shows what belongs
        // to it, so the removal is refused and not reduced to deleting the launcher.
        test::placeFake("serena", homeLocalBin() + "/serena");
        break;
    case Setup::externalSerena:
        placeUv();
        test::placeFake("serena", pathFolder() + "/serena");
        break;
    case Setup::anotherSerenaRemains:
        placeUv();
        installSerenaTool();
        // The second copy lies outside uv's reach. uv's own removal completes, but the check
        // afterwards still finds a serena, so neither the verified step nor the one about kept
        // files is reported.
        test::placeFake("serena", pathFolder() + "/serena");
        break;
    }

    const test::RemovalReport report =
        runRemoval([this](StepLog log) { return run(serenaManager().uninstallSerena(std::move(log))); });

    EXPECT_EQ(report.steps, expand(c.steps));
    EXPECT_EQ(report.result, expand(c.result));
    EXPECT_EQ(report.failure, expand(c.failure));
    // Checked for successes only: after a refusal or a failed uninstall, the launcher or the
    // environment is meant to be still there.
    if (c.failure.isEmpty()) {
        EXPECT_FALSE(QFileInfo::exists(serenaLauncher()));
        EXPECT_FALSE(QFileInfo::exists(toolEnvironment()));
    }
}

// The place of the stale launcher step tells when it was found: after the uninstall when uv left
// it behind, but ahead of uv's confirmation when there was no package to remove.
INSTANTIATE_TEST_SUITE_P(
    Paths, SerenaRemovalTest,
    ::testing::Values(
        RemovalCase{"uvManagesSerena", Setup::uvManagesSerena, {kResolved, kUsing, kCompleted, kVerified, kKept},
                    "Uninstalled 1 executable: serena", ""},
        RemovalCase{"toolListFails", Setup::toolListFails, {kResolved, kUsing, kCompleted, kVerified, kKept},
                    "Uninstalled 1 executable: serena", ""},
        RemovalCase{"launcherLeftAfterUninstall", Setup::launcherLeftAfterUninstall,
                    {kResolved, kUsing, kCompleted, kStale, "Removed the stale Serena launcher left after uninstall.",
                     kVerified, kKept},
                    "Uninstalled 1 executable: serena", ""},
        RemovalCase{"nothingInstalled", Setup::nothing, {"Serena Agent was already uninstalled."}, "Serena Agent is already uninstalled.",
                    ""},
        RemovalCase{"noUvStaleLauncher", Setup::noUvStaleLauncher, {kStale},
                    "Serena Agent was already uninstalled; a stale Serena launcher was removed.", ""},
        RemovalCase{"uvWithoutSerena", Setup::uvWithoutSerena, {"uv confirms serena-agent is already uninstalled."},
                    "Serena Agent is already uninstalled.", ""},
        RemovalCase{"uvWithoutSerenaStaleLauncher", Setup::uvWithoutSerenaStaleLauncher, {kStale, "uv confirms serena-agent is not installed."},
                    "Serena Agent is already uninstalled; a stale Serena launcher was removed.", ""},
        RemovalCase{"noUvWorkingSerena", Setup::noUvWorkingSerena, {}, "",
                    "Bad state: uv is required to uninstall this Serena Agent installation safely. Install uv, then "
                    "try again."},
        RemovalCase{"externalSerena", Setup::externalSerena, {}, "",
                    "Bad state: Serena executable is available at {path}/serena, but uv does not manage a serena-agent "
                    "tool package there. Remove that external Serena installation with its original package "
                    "manager."},
        RemovalCase{"uninstallFails", Setup::uninstallFails, {kResolved, kUsing}, "", "Bad state: error: permission denied"},
        RemovalCase{"anotherSerenaRemains", Setup::anotherSerenaRemains, {kResolved, kUsing, kCompleted}, "",
                    "Bad state: uv removed serena-agent, but another Serena executable is still available at "
                    "{path}/serena. Remove that external installation with its original package manager."}),
    CaseName());

TEST_F(SerenaToolManagerTest, RemovalKeepsProjectsAndSerenaConfiguration) {
    placeUv();
    installSerenaTool();
    // Both files lie outside the tool environment, one in the home folder and one in a project.
    // Their text is compared afterwards, so a rewritten file would fail the test as well as a
    // deleted one.
    test::writeAll(at("home/.serena/serena_config.yml"), "web_dashboard: false\n");
    test::writeAll(at("project/.serena/project.yml"), "project_name: app\n");

    run(serenaManager().uninstallSerena({}));

    EXPECT_FALSE(QFileInfo::exists(toolEnvironment()));
    EXPECT_EQ(test::readAll(at("home/.serena/serena_config.yml")), "web_dashboard: false\n");
    EXPECT_EQ(test::readAll(at("project/.serena/project.yml")), "project_name: app\n");
}

} // namespace
