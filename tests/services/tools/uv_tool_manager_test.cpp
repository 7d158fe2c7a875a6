/*
 * Drives UvToolManager through choosing a release asset, installing or updating uv, removing it,
 * and reading from uv's tool list whether Serena is managed. The rule tests call static functions
 * on plain text and JSON, while the others arrange a temporary home, scripted fake executables and
 * a local release server before running the manager's coroutine. Each operation is then judged by
 * its returned text or failure message and, depending on the test, by its logged steps, the files
 * left on disk, the calls uv received and the processes still alive. Scripts and files must be in
 * place before an operation starts, and a process that is to be stopped must be seen running
 * first.
 */
#include "services/tools/uv_tool_manager.h"

#include "core/errors.h"
#include "support/qt_printers.h"
#include "support/tool_manager_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <gtest/gtest.h>


using namespace vendrel;
using namespace std::chrono_literals;

namespace {

using test::CaseName;

// ------------------------------------------------------------- pure rules

TEST(UvToolRules, ManagedExecutablePaths) {
    // None of the listed executables is created here, so the verdicts rest on the path text and on
    // HOME and LOCALAPPDATA.
    test::TemporaryAppData appData; // HOME = <temp>/home
    const QString home = appData.filePath("home");
    const QString local = appData.filePath("local");
    test::ScopedEnvironment localAppData("LOCALAPPDATA", local);
    const QString winget = local + "/Microsoft/WinGet";
    // Any depth below an installer folder counts, but dot segments are resolved first:
    // home/.local/bin/../../elsewhere/uv becomes home/elsewhere/uv and is outside. WinGet
    // locations count only when the flag is set, and a package folder must also belong to uv, so
    // other.tool_1 is refused even then.
    const struct {
        QString path;
        bool includeWinget;
        bool managed;
    } cases[] = {
        {home + "/.local/bin/uv", false, true},
        {home + "/.local/bin/sub/uvx", false, true},
        {home + "/.cargo/bin/uvw", false, true},
        {home + "/.local/binaries/uv", false, false}, // the folder must be followed by a separator
        {home + "/.local/bin", false, false},
        {home + "/.local/bin/../../elsewhere/uv", false, false},
        {"/usr/bin/uv", true, false},
        {winget + "/links/uv", false, false},
        {winget + "/links/uv", true, true},
        {winget + "/packages/astral-sh.uv_Microsoft.Winget.Source/uv", true, true},
        {winget + "/packages/other.tool_1/uv", true, false},
        {"", true, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UvToolManager::_isManagedUvExecutablePath(c.path, c.includeWinget), c.managed)
            << c.path.toStdString() << " winget=" << c.includeWinget;
    }
    // The links path accepted a moment ago is refused once the variable holds just spaces, so a
    // blank value gives no WinGet root at all.
    test::ScopedEnvironment blank("LOCALAPPDATA", "  ");
    EXPECT_FALSE(UvToolManager::_isManagedUvExecutablePath(winget + "/links/uv", true));
}

// Two spellings of the 64-bit ARM name lead to one archive, and a CPU outside the mapping yields
// no name instead of a nearest match.
TEST(UvToolRules, ReleaseAssetForEachCpu) {
    const struct {
        const char *cpu;
        std::optional<QString> asset;
    } cases[] = {
        {"x86_64", QString("uv-x86_64-unknown-linux-gnu.tar.gz")},
        {"arm64", QString("uv-aarch64-unknown-linux-gnu.tar.gz")},
        {"aarch64", QString("uv-aarch64-unknown-linux-gnu.tar.gz")},
        {"i386", std::nullopt},
        {"riscv64", std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UvToolManager::uvReleaseAssetName(c.cpu), c.asset) << c.cpu;
    }
}

TEST(UvToolRules, ReleaseEntryCarriesOnlyAWellFormedSha256Digest) {
    const QString name = "uv-x86_64-unknown-linux-gnu.tar.gz";
    const std::string hex(64, 'a');
    const Json assets = Json::array({
        Json{{"name", "uv-x86_64-unknown-linux-gnu.tar.gz.sha256"}, {"browser_download_url", "https://x/sum"}},
        Json{{"name", toStd(name)}, {"browser_download_url", " https://x/uv.tgz "}, {"digest", "SHA256:" + hex}},
    });
    const auto asset = UvToolManager::selectUvAsset(assets, name);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->downloadUrl, "https://x/uv.tgz");
    EXPECT_EQ(asset->sha256, QString::fromStdString(hex));

    // Three hex digits, another algorithm, an empty text and a prefix without digits each leave
    // sha256 empty, yet the asset itself is still returned. The caller can therefore tell a
    // missing digest from a missing archive.
    for (const char *digest : {"sha256:abc", "md5:0123", "", "sha256:" /* empty */}) {
        const Json other = Json::array({Json{{"name", toStd(name)}, {"browser_download_url", "u"}, {"digest", digest}}});
        EXPECT_EQ(UvToolManager::selectUvAsset(other, name)->sha256, "") << digest;
    }
    // An absent name and a JSON value that is not an array both give an empty result, so a
    // malformed release answer does not throw here.
    EXPECT_FALSE(UvToolManager::selectUvAsset(assets, "uv-aarch64-unknown-linux-gnu.tar.gz"));
    EXPECT_FALSE(UvToolManager::selectUvAsset(Json::object(), name));
}

// ---------------------------------------------------------- installation

using Digest = test::ReleaseDigest;

// Shared base of the install, refusal, removal and process tests, so that all of them look for
// leftovers in the same way.
class UvToolManagerTest : public test::ToolManagerFixture {
protected:
    static QString assetName() { return uvReleaseAssetName(); }
    void publish(Digest digest = Digest::assetField) { publishUvRelease(digest); }

    QString installOrUpdate() { return run(uvManager().installOrUpdateUv()); }
    // Download work folders left in the temporary folder.
    bool workAreasLeft() const {
        // Hidden entries are included so that a leftover cannot escape the check. The pattern has
        // to match the prefix the manager gives its work folders, or the check would pass without
        // seeing anything.
        return !QDir(temporaryFolder()).entryList({"vendrel-uv-*"}, QDir::AllEntries | QDir::Hidden).isEmpty();
    }
    // Really executes the file, which proves more than its permission bits do. A program that
    // cannot start, or prints nothing within 30 seconds, gives an empty text, so the caller's
    // comparison fails instead of hanging.
    static QString runVersion(const QString &program) {
        QProcess process;
        process.start(program, {"--version"});
        process.waitForFinished(30000);
        return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    }
};

// Runs the same installation once for each way a release can publish its digest, because both must
// lead to an identical result.
class UvReleaseInstallTest : public UvToolManagerTest, public ::testing::WithParamInterface<Digest> {};

TEST_P(UvReleaseInstallTest, MissingUvIsInstalledFromTheVerifiedReleaseArchive) {
    publish(GetParam());

    EXPECT_EQ(installOrUpdate(), "Installed uv: " + homeLocalBin() + "/uv");

    // The published archive holds the same bytes under both names, so one expected content serves
    // for uv and uvx.
    for (const char *name : {"uv", "uvx"}) {
        const QString path = homeLocalBin() + "/" + name;
        EXPECT_EQ(test::readAll(path), releaseUv()) << name;
        EXPECT_TRUE(QFileInfo(path).isExecutable()) << name;
    }
    EXPECT_EQ(runVersion(homeLocalBin() + "/uv"), "uv 0.9.5 (fake 2025-10-01)");
    // Nothing but the two executables was written beside them, and the
    // download's work area is gone.
    EXPECT_EQ(QDir(homeLocalBin()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              (QStringList{"uv", "uvx"}));
    // The work area has to go after success as well as after a refusal, which the refusal test
    // checks in the same way.
    EXPECT_FALSE(workAreasLeft());
}

INSTANTIATE_TEST_SUITE_P(PublishedDigests, UvReleaseInstallTest,
                         ::testing::Values(Digest::assetField, Digest::checksumFile), CaseName());

// The starting state matters because a refused download must leave an empty folder empty and an
// installed uv untouched.
struct RefusedCase {
    Digest digest;
    bool uvAlreadyThere;
};
// The suffix keeps the two cases with a wrong digest apart in the test output, as they differ only
// in the starting state.
void PrintTo(const RefusedCase &c, std::ostream *out) {
    PrintTo(c.digest, out);
    *out << (c.uvAlreadyThere ? "OverAnInstalledUv" : "");
}

class UvRefusedArchiveTest : public UvToolManagerTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(UvRefusedArchiveTest, ArchiveWithoutOrAgainstItsDigestIsNeverPlaced) {
    const RefusedCase c = GetParam();
    publish(c.digest);
    QByteArray before;
    if (c.uvAlreadyThere) {
        // The bytes are kept because a file that merely still exists could already have been
        // overwritten by the rejected download.
        before = test::readAll(placeUv());
        // Its own update is not possible, so the release is fetched.
        fakes.script("uv", "self-update",
                     Json{{"exitCode", 2}, {"stderr", "error: Self-update is not possible for this install\n"}});
    }

    const QString failure = test::ToolManagerFixture::failureOf(uvManager().installOrUpdateUv());

    // The two refusals happen at different moments. A missing digest is known from the release
    // data, so the archive is not even requested, while a mismatch shows only once the archive has
    // been downloaded and hashed.
    if (c.digest == Digest::none) {
        EXPECT_EQ(failure, "Bad state: The uv release publishes no SHA-256 digest for " + assetName() +
                               ", so it was not installed.");
        EXPECT_EQ(server.requestCount("/downloads/" + assetName()), 0);
    } else {
        EXPECT_EQ(failure, "Bad state: The downloaded " + assetName() +
                               " does not match the SHA-256 digest that its release publishes, so it was not installed.");
    }
    if (c.uvAlreadyThere) {
        // The listing must hold uv alone: a uvx beside it would mean that part of the rejected
        // archive had been placed.
        EXPECT_EQ(QDir(homeLocalBin()).entryList(QDir::Files | QDir::Hidden), QStringList{"uv"});
        EXPECT_EQ(test::readAll(homeLocalBin() + "/uv"), before);
    } else {
        // An absent folder also lists as empty, so the manager may or may not have created it by
        // the time it refuses.
        EXPECT_TRUE(QDir(homeLocalBin()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
    EXPECT_FALSE(workAreasLeft());
}

// A missing digest is tried only on an empty machine, a wrong one both there and over an installed
// uv.
INSTANTIATE_TEST_SUITE_P(Refusals, UvRefusedArchiveTest,
                         ::testing::Values(RefusedCase{Digest::none, false}, RefusedCase{Digest::wrong, false},
                                           RefusedCase{Digest::wrong, true}),
                         CaseName());

TEST_F(UvToolManagerTest, ReleaseWithoutAnArchiveForThisMachineIsRefused) {
    // The release exists and has an asset, but under another platform's name, so the lookup by
    // exact name finds nothing for this machine.
    serveJson("/github/repos/astral-sh/uv/releases/latest",
              R"({"tag_name":"0.9.7","assets":[{"name":"uv-x86_64-pc-windows-msvc.zip","browser_download_url":"x"}]})");
    EXPECT_EQ(failureOf(uvManager().installOrUpdateUv()),
              "Bad state: The latest uv release has no " + assetName() + " to download.");

    // Serving the same route again replaces the earlier answer. The release request now fails by
    // itself, and the error carries the HTTP status instead of the message about a missing
    // archive.
    serveJson("/github/repos/astral-sh/uv/releases/latest", "{}", 404);
    EXPECT_TRUE(failureOf(uvManager().installOrUpdateUv()).startsWith("Bad state: uv installation failed: HTTP 404"));
    EXPECT_FALSE(QFileInfo::exists(homeLocalBin() + "/uv"));
}

TEST_F(UvToolManagerTest, UpdateTakesUvsOwnSelfUpdateFirst) {
    // The result text is chosen in order: uv's standard output, then its trimmed error output,
    // then a fixed sentence when both are empty. The first row scripts nothing special and so gets
    // the fake's usual success line.
    const struct {
        Json selfUpdate;
        QString result;
    } cases[] = {
        {Json::object(), "success: You're on the latest version of uv (v0.9.5)"},
        {Json{{"stdout", ""}, {"stderr", " info: nothing to do \n"}}, "info: nothing to do"},
        {Json{{"stdout", ""}, {"stderr", ""}}, "uv is already up to date."},
    };
    const QString uv = placeUv();
    for (const auto &c : cases) {
        fakes.script("uv", "self-update", c.selfUpdate);
        // The mark limits the call count to this pass, since calls from earlier rows would
        // otherwise be added to it.
        mark();
        EXPECT_EQ(installOrUpdate(), c.result);
        // Has to be an assertion that stops the test, because the next line reads the first
        // element.
        ASSERT_EQ(uvCallsSinceMark().size(), 1);
        EXPECT_EQ(uvCallsSinceMark()[0].argv, (QStringList{"self", "update", "--color", "never"}));
    }
    // A self update that succeeds ends the operation, so the release service is not contacted in
    // any of the three passes.
    EXPECT_EQ(server.requestCount("/github/repos/astral-sh/uv/releases/latest"), 0);
}

TEST_F(UvToolManagerTest, FailedSelfUpdateFallsBackToTheReleaseArchive) {
    publish();
    const QString uv = placeUv();
    fakes.script("uv", "self-update",
                 Json{{"exitCode", 2}, {"stderr", "error: Self-update is not possible for this install\n"}});

    // The wording differs from a first installation, which reports "Installed uv:", because a uv
    // was already present when the operation began.
    EXPECT_EQ(installOrUpdate(), "uv installation/update completed: " + uv);
    EXPECT_EQ(test::readAll(uv), releaseUv());
    // Only uv was there before, so a uvx with the release's content shows that the fallback
    // unpacks the whole archive and does not just replace the file that failed to update.
    EXPECT_EQ(test::readAll(homeLocalBin() + "/uvx"), releaseUv());
}

// ------------------------------------------------------------------ removal

enum class UvSetup {
    nothing,
    standaloneCopiesAndStaleLauncher,
    toolListFailsWithoutSerena,
    toolListFailsWithBrokenLauncher,
    // There is no uv to ask about its tools, and the broken launcher lies in the PATH folder,
    // where the manager must not delete it.
    noUvBrokenLauncherOutsideUvBin,
    serenaStillManaged,
    toolListFailsWithWorkingSerena,
    noUvWorkingSerena,
    // The second uv lies on PATH outside the installer folders, so it survives and makes the final
    // availability check fail.
    anotherUvRemains,
};

// {home} stands for the test's home folder, {path} for its PATH folder.
struct UvRemovalCase {
    const char *name;
    UvSetup setup;
    // An empty list marks a refusal, and the test then also requires the home folder to be
    // unchanged. A case that logs even one step is expected to have lost its managed binaries.
    QStringList steps;
    QString result;
    // Either this or the result is filled, not both. Steps can still precede a failure, as when
    // another uv remains after the managed one was deleted.
    QString failure;
};
void PrintTo(const UvRemovalCase &c, std::ostream *out) { *out << c.name; }

const QString kSerenaAbsent = QStringLiteral("Serena dependency check passed; Serena Agent is not installed.");
const QString kNoWinget = QStringLiteral("WinGet is not available; standalone uv locations will be checked.");
const QString kNoProcess = QStringLiteral("No managed uv/uvx/uvw process was running.");
const QString kNoBinaries = QStringLiteral("No standalone uv binaries remained in the official installer locations.");
const QString kUvGone = QStringLiteral("Verified that uv is no longer available to the manager.");
const QString kListConfirms = QStringLiteral("uv tool list confirms that serena-agent is not installed.");

class UvRemovalTest : public UvToolManagerTest, public ::testing::WithParamInterface<UvRemovalCase> {};

TEST_P(UvRemovalTest, RemovalReportsEachStepInOrder) {
    const UvRemovalCase &c = GetParam();
    // Exit code 2 makes uv's answer unusable, so the manager has to judge by the Serena launcher
    // instead: absent or broken lets the removal go on, working stops it.
    const Json failingList = Json{{"exitCode", 2}, {"skipAction", true}, {"stderr", "error: cannot read tools\n"}};
    switch (c.setup) {
    case UvSetup::nothing:
        break;
    // Spreads copies over both installer folders to fix the order of removal: uv and uvx in
    // .local/bin first, then uv in .cargo/bin.
    case UvSetup::standaloneCopiesAndStaleLauncher:
        placeUv();
        test::placeFake("uv", homeLocalBin() + "/uvx");
        test::placeFake("uv", at("home/.cargo/bin/uv"));
        placeBrokenLauncher(homeLocalBin());
        break;
    case UvSetup::toolListFailsWithoutSerena:
        placeUv();
        fakes.script("uv", "tool-list", failingList);
        break;
    case UvSetup::toolListFailsWithBrokenLauncher:
        placeUv();
        placeBrokenLauncher(homeLocalBin());
        fakes.script("uv", "tool-list", failingList);
        break;
    case UvSetup::noUvBrokenLauncherOutsideUvBin:
        placeBrokenLauncher(pathFolder());
        break;
    // Uses a real tool installation, so uv's own list names Serena. The refusal then rests on that
    // list and not on the launcher.
    case UvSetup::serenaStillManaged:
        placeUv();
        installSerenaTool();
        break;
    case UvSetup::toolListFailsWithWorkingSerena:
        placeUv();
        test::placeFake("serena", homeLocalBin() + "/serena");
        fakes.script("uv", "tool-list", failingList);
        break;
    case UvSetup::noUvWorkingSerena:
        test::placeFake("serena", homeLocalBin() + "/serena");
        break;
    case UvSetup::anotherUvRemains:
        placeUv();
        test::placeFake("uv", pathFolder() + "/uv");
        break;
    }
    // Must be taken after the setup above and before the removal, or the setup's own files would
    // count as changes.
    const auto homeBefore = snapshot(at("home"));

    const test::RemovalReport report =
        runRemoval([this](StepLog log) { return run(uvManager().uninstallUv(std::move(log))); });

    // The expected texts hold placeholders because the temporary folders are known only at run
    // time. Comparing whole lists also catches extra, missing or reordered steps.
    EXPECT_EQ(report.steps, expand(c.steps));
    EXPECT_EQ(report.result, expand(c.result));
    EXPECT_EQ(report.failure, expand(c.failure));
    if (c.steps.isEmpty()) {
        // A refusal changes nothing.
        EXPECT_EQ(snapshot(at("home")), homeBefore);
    } else {
        // This holds for the case that ends in a failure too, because the managed copies are
        // deleted before the remaining uv is discovered.
        for (const char *name : {"uv", "uvx", "uvw"}) {
            EXPECT_FALSE(QFileInfo::exists(homeLocalBin() + "/" + name)) << name;
            EXPECT_FALSE(QFileInfo::exists(at("home/.cargo/bin/") + name)) << name;
        }
    }
    if (c.setup == UvSetup::noUvBrokenLauncherOutsideUvBin) {
        EXPECT_TRUE(QFileInfo::exists(pathFolder() + "/serena")); // not ours to delete
    }
}

// The Serena check comes first in every path, since removing uv would strand a tool it manages.
// When uv is absent and a broken launcher lies outside its folder, that check logs nothing and the
// list starts with WinGet.
INSTANTIATE_TEST_SUITE_P(
    Paths, UvRemovalTest,
    ::testing::Values(
        UvRemovalCase{"nothingInstalled", UvSetup::nothing, {kSerenaAbsent, kNoWinget, kNoProcess, kNoBinaries, kUvGone},
                      "uv is no longer installed.", ""},
        UvRemovalCase{"standaloneCopiesAndStaleLauncher", UvSetup::standaloneCopiesAndStaleLauncher,
                      {kListConfirms, "Removed stale Serena launcher: {home}/.local/bin/serena", kNoWinget, kNoProcess,
                       "Removed standalone binary: {home}/.local/bin/uv",
                       "Removed standalone binary: {home}/.local/bin/uvx",
                       "Removed standalone binary: {home}/.cargo/bin/uv", kUvGone},
                      "Uninstalled uv ({home}/.local/bin/uv, {home}/.local/bin/uvx, {home}/.cargo/bin/uv).", ""},
        UvRemovalCase{"toolListFailsWithoutSerena", UvSetup::toolListFailsWithoutSerena,
                      {kSerenaAbsent, kNoWinget, kNoProcess, "Removed standalone binary: {home}/.local/bin/uv", kUvGone},
                      "Uninstalled uv ({home}/.local/bin/uv).", ""},
        UvRemovalCase{"toolListFailsWithBrokenLauncher", UvSetup::toolListFailsWithBrokenLauncher,
                      {"Serena launcher exists but is not runnable; uv tool state could not be read.",
                       "Removed stale Serena launcher: {home}/.local/bin/serena", kNoWinget, kNoProcess,
                       "Removed standalone binary: {home}/.local/bin/uv", kUvGone},
                      "Uninstalled uv ({home}/.local/bin/uv).", ""},
        UvRemovalCase{"noUvBrokenLauncherOutsideUvBin", UvSetup::noUvBrokenLauncherOutsideUvBin, {kNoWinget, kNoProcess, kNoBinaries, kUvGone},
                      "uv is no longer installed.", ""},
        UvRemovalCase{"serenaStillManaged", UvSetup::serenaStillManaged, {}, "",
                      "Bad state: Serena Agent is still installed as a uv tool. Uninstall Serena Agent before removing "
                      "uv."},
        UvRemovalCase{"toolListFailsWithWorkingSerena", UvSetup::toolListFailsWithWorkingSerena, {}, "",
                      "Bad state: Serena Agent is still available and uv could not verify its managed tool state. "
                      "Uninstall Serena Agent before removing uv."},
        UvRemovalCase{"noUvWorkingSerena", UvSetup::noUvWorkingSerena, {}, "",
                      "Bad state: Serena Agent is still available. Uninstall Serena Agent before removing uv."},
        UvRemovalCase{"anotherUvRemains", UvSetup::anotherUvRemains,
                      {kListConfirms, kNoWinget, kNoProcess, "Removed standalone binary: {home}/.local/bin/uv"}, "",
                      "Bad state: The standalone uv installation was removed where possible, but another uv "
                      "executable is still available at {path}/uv. Remove that external installation with its "
                      "original package manager."}),
    CaseName());

// Needs real processes, because the manager decides by the executable path of a running program
// which ones to stop.
class UvProcessStopTest : public UvToolManagerTest {
protected:
    // Starts a uv whose self update never ends and waits until it runs.
    qint64 startHangingUv(const QString &program) {
        auto process = std::make_unique<QProcess>();
        process->start(program, {"self", "update"});
        EXPECT_TRUE(process->waitForStarted(10000));
        const qint64 pid = process->processId();
        // A started process may not yet have reached its script, so the recorded call is awaited
        // as well. Matching on the process id matters when two hanging copies run at once.
        EXPECT_TRUE(fakes.waitForCall("uv", [pid](const test::FakeCall &call) { return call.pid == pid; }));
        // Destroying a QProcess kills its child, so ownership moves to the fixture. Otherwise the
        // uv would be gone when this function returns.
        _running.push_back(std::move(process));
        return pid;
    }
    std::vector<std::unique_ptr<QProcess>> _running;
};

TEST_F(UvProcessStopTest, UvRunningFromAnInstallerFolderIsStoppedBeforeItsFileGoes) {
    const QString uv = placeUv();
    // Scripted before the start, since a uv that finished its update at once would leave nothing
    // to stop.
    fakes.script("uv", "self-update", Json{{"hang", true}});
    const qint64 managed = startHangingUv(uv);
    const qint64 elsewhere = startHangingUv(test::FakePeers::executable("uv"));
    // Held from here: a later process given one of their ids is not them.
    const std::unique_ptr<test::HeldProcess> managedHeld = fakes.hold(managed);
    const std::unique_ptr<test::HeldProcess> elsewhereHeld = fakes.hold(elsewhere);
    ASSERT_TRUE(managedHeld && elsewhereHeld);

    QStringList steps;
    const QString result = run(uvManager().uninstallUv([&steps](const QString &step) { steps << step; }));

    // The stop is logged ahead of the file's removal, and the process running elsewhere appears in
    // no step.
    EXPECT_EQ(steps, (QStringList{kListConfirms, kNoWinget,
                                  "Stopped uv process PID " + QString::number(managed) + " before uninstall.",
                                  "Removed standalone binary: " + uv, kUvGone}));
    EXPECT_EQ(result, "Uninstalled uv (" + uv + ").");
    // The wait allows for a short delay between the request to end and the moment the process is
    // really gone.
    EXPECT_TRUE(test::waitUntil([&] { return !managedHeld->running(); }));
    // A uv outside the installer folders is neither stopped nor reported.
    EXPECT_TRUE(elsewhereHeld->running());
}

TEST_F(UvProcessStopTest, UvProcessThatSurvivesEndsTheRemovalBeforeAnyFileIsDeleted) {
    const QString uv = placeUv();
    fakes.script("uv", "self-update", Json{{"hang", true}});
    const qint64 pid = startHangingUv(uv);
    // Set after the process is running, so that only the removal meets the refusal.
    processes->refuseTermination = true;

    QStringList steps;
    const QString failure = failureOf(uvManager().uninstallUv([&steps](const QString &step) { steps << step; }));

    EXPECT_EQ(failure, "Bad state: Could not stop the managed uv process(es) that are locking the installation: PID " +
                           QString::number(pid) + " (" + uv +
                           "). Close the related task or run the manager with permission to stop it, then try again.");
    // The log ends before any removal step, which shows that a failed stop aborts the whole
    // operation and does not continue with the files.
    EXPECT_EQ(steps, (QStringList{kListConfirms, kNoWinget}));
    EXPECT_TRUE(QFileInfo::exists(uv));
    // Asks the operating system directly, so the answer does not depend on the fixture's inspector
    // that was told to refuse.
    EXPECT_TRUE(ProcessInspector::system()->exists(pid));
}

// The machine's answers, except that one process was listed with the path
// of a uv in an installer folder: that uv ended and its id went to another
// program before the removal came to stop it.
class ReusedIdInspector final : public ProcessInspector {
public:
    ReusedIdInspector(std::shared_ptr<const ProcessInspector> machine, qint64 pid, QString listedPath)
        : _machine(std::move(machine)), _pid(pid), _listedPath(std::move(listedPath)) {}

    bool exists(qint64 pid) const override { return _machine->exists(pid); }
    // The first question about the chosen id gets the installer path, and each later one gets the
    // machine's real answer. A manager that trusted its first answer would stop a process that is
    // no longer uv.
    std::optional<QString> executablePath(qint64 pid) const override {
        if (pid == _pid && !_listed) {
            _listed = true;
            return _listedPath;
        }
        return _machine->executablePath(pid);
    }
    std::optional<QString> commandLine(qint64 pid) const override { return _machine->commandLine(pid); }
    QList<qint64> listeningPids(int port) const override { return _machine->listeningPids(port); }
    QList<qint64> processIdsNamed(const QString &name) const override { return _machine->processIdsNamed(name); }
    // Opens the real process, so a termination requested through this handle would hit the
    // bystander and be noticed by the test.
    std::unique_ptr<ProcessHandle> open(qint64 pid) const override { return _machine->open(pid); }
    TreeTermination terminateTree(const ProcessHandle &root) const override { return _machine->terminateTree(root); }

private:
    std::shared_ptr<const ProcessInspector> _machine;
    qint64 _pid;
    QString _listedPath;
    // Mutable because the inspector's questions are const, yet the first answer has to be
    // remembered as given.
    mutable bool _listed = false;
};

TEST_F(UvProcessStopTest, IdReusedSinceTheListingIsNeitherStoppedNorReported) {
    const QString uv = placeUv();
    fakes.script("uv", "self-update", Json{{"hang", true}});
    // This uv runs outside the installer folders, so its true path clears it as soon as the
    // manager asks a second time.
    const qint64 other = startHangingUv(test::FakePeers::executable("uv"));
    const auto inspector = std::make_shared<ReusedIdInspector>(processes, other, uv);

    QStringList steps;
    // Builds the manager by hand to pass in the special inspector, while the service and the wait
    // clock stay the fixture's own.
    const QString result =
        run(UvToolManager(*service, waitClock, inspector).uninstallUv([&steps](const QString &step) { steps << step; }));

    EXPECT_EQ(steps, (QStringList{kListConfirms, kNoWinget, kNoProcess, "Removed standalone binary: " + uv, kUvGone}));
    EXPECT_EQ(result, "Uninstalled uv (" + uv + ").");
    // A wrongly sent termination may take effect a little later, so the test waits a moment before
    // it trusts that the process is alive.
    test::pumpEvents(100ms);
    EXPECT_TRUE(ProcessInspector::system()->exists(other));
}

// ------------------------------------------------- what uv says of Serena

TEST_F(UvToolManagerTest, ToolListTellsWhetherSerenaAgentIsManaged) {
    // The name must be a line's whole first word, whatever its case and surrounding spaces: a tab
    // may end it, but serena-agent-tools is another package. An empty list is a definite no, while
    // a failed command stays unknown even if its output names the package.
    const struct {
        Json toolList;
        std::optional<bool> managed;
    } cases[] = {
        {Json{{"stdout", "serena-agent v0.1.4\n- serena\n"}}, true},
        {Json{{"stdout", "ruff v0.6.0\n- ruff\r\n  Serena-Agent  \n"}}, true},
        {Json{{"stdout", "serena-agent\tv1\n"}}, true},
        {Json{{"stdout", "serena-agent-tools v1.0\n- serena-tools\n"}}, false},
        {Json{{"stdout", ""}, {"stderr", "No tools installed\n"}}, false},
        {Json{{"exitCode", 2}, {"skipAction", true}, {"stdout", "serena-agent v0.1.4\n"}}, std::nullopt},
    };
    const QString uv = placeUv();
    for (const auto &c : cases) {
        fakes.script("uv", "tool-list", c.toolList);
        EXPECT_EQ(run(uvManager()._uvToolPackageInstalled(uv)), c.managed) << dumpJson(c.toolList).toStdString();
    }
    // A program that cannot be started also gives no answer. Reading it as "not installed" would
    // let a removal go ahead on a guess.
    EXPECT_EQ(run(uvManager()._uvToolPackageInstalled(at("no-such-uv"))), std::nullopt);
}

TEST_F(UvToolManagerTest, ToolListThatHangsCannotTell) {
    const QString uv = placeUv();
    fakes.script("uv", "tool-list", Json{{"hang", true}});
    UvToolManager manager = uvManager();
    // The outer optional tells whether the coroutine has answered at all, the inner one holds its
    // verdict, where empty means that uv could not tell.
    std::optional<std::optional<bool>> answer;
    bool done = false;
    // Named, so the coroutine's captures outlive its suspension.
    auto body = [&]() -> QCoro::Task<void> {
        answer = co_await manager._uvToolPackageInstalled(uv);
        done = true;
    };
    // The task is kept in a variable so that it stays alive while the test waits for the call and
    // moves the clock.
    auto task = body();
    // Time may move only once uv is really hanging in its list command. Advancing earlier could
    // pass before the manager has begun to wait.
    ASSERT_TRUE(fakes.waitForCall("uv", [](const test::FakeCall &call) { return call.argv.value(1) == "list"; }));
    // Moves the test's clock past the manager's limit at once, so the timeout is reached without
    // twenty real seconds going by.
    clock->advance(20s);
    // Stops the test if no answer came, because the next line dereferences the outer optional.
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(*answer, std::nullopt);
}

} // namespace
