#include "controllers/app_controller.h"

#include "core/errors.h"
#include "services/settings/project_store.h"
#include "services/usage/token_usage_service.h"
#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"
#include "support/full_disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::makeProfile;
using test::makeProject;
using test::PendingTask;

QCoro::Task<void> refuse(QString text) {
    throw StateError(text);
    co_return;
}

// ------------------------------------------------------------ command wrapper

TEST(AppControllerRunTest, ShowsLabelAndStripsTheFirstBadState) {
    const struct {
        const char *what;
        std::optional<QString> profileName;
        bool showBusy;
        bool fails;
        QString duringStatus; // the status while the action runs
        QString finalStatus;
    } cases[] = {
        {"busy, refused", std::nullopt, true, true, QStringLiteral("Label"),
         QStringLiteral("Inner: Bad state: nested")},
        {"profile only, refused", QStringLiteral(" Alpha "), false, true, QStringLiteral("Label"),
         QStringLiteral("Inner: Bad state: nested")},
        {"neither, refused", std::nullopt, false, true, QStringLiteral("before"),
         QStringLiteral("Inner: Bad state: nested")},
        {"neither, succeeds", std::nullopt, false, false, QStringLiteral("before"), QStringLiteral("before")},
        {"busy, succeeds", std::nullopt, true, false, QStringLiteral("Label"), QStringLiteral("Label")},
    };
    for (const auto &c : cases) {
        ControllerFixture f;
        AppControllerTestAccess access = f.access();
        access.setStatusMessage(QStringLiteral("before"));
        QString during;
        bool busyDuring = false;
        bool keyDuring = false;
        const int changesBefore = f.changes;
        f.run(f.controller->_run(
            QStringLiteral("Label"),
            [&]() -> QCoro::Task<void> {
                during = f.controller->statusMessage();
                busyDuring = f.controller->busy();
                keyDuring = f.controller->isProfileKeyBusy(QStringLiteral("alpha"));
                co_await f.clock->sleep(10ms);
                if (c.fails) {
                    co_await refuse(QStringLiteral("Inner: Bad state: nested"));
                }
            },
            c.profileName, c.showBusy));
        // A StateError's text form carries one more "Bad state: " in front.
        EXPECT_EQ(f.controller->statusMessage(), c.finalStatus) << c.what;
        EXPECT_EQ(during, c.duringStatus) << c.what;
        EXPECT_EQ(busyDuring, c.showBusy) << c.what;
        EXPECT_EQ(keyDuring, c.profileName.has_value()) << c.what;
        EXPECT_FALSE(f.controller->busy()) << c.what;
        EXPECT_TRUE(f.controller->busyProfileKeys().isEmpty()) << c.what;
        EXPECT_GE(f.changes - changesBefore, 1) << c.what;
    }
}

TEST(AppControllerRunTest, NestedAndOverlappingCommandsKeepEachOthersMarks) {
    ControllerFixture f;
    bool busyAfterInner = false;
    bool keyAfterInner = false;
    f.run(f.controller->_run(
        QStringLiteral("Provision"),
        [&]() -> QCoro::Task<void> {
            co_await f.controller->_run(
                QStringLiteral("Save"), []() -> QCoro::Task<void> { co_return; }, QStringLiteral("alpha"), true);
            busyAfterInner = f.controller->busy();
            keyAfterInner = f.controller->isProfileKeyBusy(QStringLiteral("alpha"));
        },
        QStringLiteral("Alpha"), true));
    EXPECT_TRUE(busyAfterInner);
    EXPECT_TRUE(keyAfterInner);
    EXPECT_FALSE(f.controller->busy());
    EXPECT_TRUE(f.controller->busyProfileKeys().isEmpty());

    // Two commands on one profile at once: the first to end leaves the
    // other's marks in place.
    PendingTask<bool> first([](AppController &c) -> QCoro::Task<bool> {
        co_await c._run(QStringLiteral("First"), [&c]() -> QCoro::Task<void> { co_await c.clock()->sleep(100ms); },
                        QStringLiteral("beta"), true);
        co_return true;
    }(*f.controller));
    PendingTask<bool> second([](AppController &c) -> QCoro::Task<bool> {
        co_await c._run(QStringLiteral("Second"), [&c]() -> QCoro::Task<void> { co_await c.clock()->sleep(300ms); },
                        QStringLiteral("BETA"), true);
        co_return true;
    }(*f.controller));
    f.advance(150ms);
    ASSERT_TRUE(first.done());
    ASSERT_FALSE(second.done());
    EXPECT_TRUE(f.controller->busy());
    EXPECT_TRUE(f.controller->isProfileKeyBusy(QStringLiteral("beta")));
    EXPECT_EQ(f.access().busyKeyCount(QStringLiteral("beta")), 1);
    f.advance(200ms);
    ASSERT_TRUE(second.done());
    EXPECT_FALSE(f.controller->busy());
    EXPECT_TRUE(f.controller->busyProfileKeys().isEmpty());
}

TEST(AppControllerRunTest, BusyKeyIsTheTrimmedLowerCaseName) {
    EXPECT_EQ(AppController::_profileBusyKey(QStringLiteral("  My Profile\t")), QStringLiteral("my profile"));
    EXPECT_EQ(AppController::_profileBusyKey(QStringLiteral("   ")), QString());
}

// ------------------------------------------------------------ notifications

TEST(AppControllerNotifyTest, ABurstOfRuntimeEventsGivesOneNotificationAfter200Ms) {
    ControllerFixture f;
    f.initialize();
    test::pumpEvents(50ms); // the installation state settles
    f.changes = 0;
    const std::size_t trayBefore = f.desktop.trayUpdates.size();
    // 1,000 events over 100 ms.
    for (int i = 0; i < 1000; ++i) {
        ProjectRuntimeData data;
        data.restartCount = i;
        f.controller->_onRuntimeEvent(ProjectRuntimeEvent(QStringLiteral("p%1").arg(i % 3), ProjectRuntime(data)));
        if (i % 10 == 9) {
            f.clock->advance(1ms);
        }
    }
    f.pump();
    EXPECT_EQ(f.changes, 0);
    f.advance(99ms, 1ms); // 199 ms after the first event
    EXPECT_EQ(f.changes, 0);
    f.advance(1ms, 1ms);
    EXPECT_EQ(f.changes, 1);
    f.advance(300ms); // still before the start-up tasks wake
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.controller->runtimes().size(), 3);
    EXPECT_EQ(f.controller->runtimes().value(QStringLiteral("p0")).restartCount(), 999);
    // No snapshot yet: the tray's actions stay off and are not handed again.
    EXPECT_EQ(f.desktop.trayUpdates.size(), trayBefore);
}

TEST(AppControllerNotifyTest, ConsoleLinesNotifyOnlyWhileALiveViewIsShown) {
    for (const bool live : {false, true}) {
        ControllerFixture f;
        f.controller->setUiMode(true, live, false);
        f.initialize();
        test::pumpEvents(50ms);
        f.changes = 0;
        f.controller->_onConsoleEvent(ProfileConsoleEvent(QStringLiteral("Alpha"), QStringLiteral("one")));
        f.controller->_onConsoleEvent(ProfileConsoleEvent(QStringLiteral("Alpha"), QStringLiteral("two")));
        f.advance(199ms, 1ms);
        EXPECT_EQ(f.changes, 0) << live;
        f.advance(101ms, 1ms);
        EXPECT_EQ(f.changes, live ? 1 : 0) << live;
        EXPECT_EQ(f.controller->consoleBuffers().value(QStringLiteral("Alpha")), QStringLiteral("one\ntwo\n"));
        EXPECT_FALSE(f.controller->consoleBuffers().contains(QStringLiteral("alpha")));
        EXPECT_EQ(f.controller->profileLiveConsole(makeProfile(QStringLiteral("Alpha"))),
                  QStringLiteral("one\ntwo\n"));
    }
}

TEST(AppControllerNotifyTest, CutsTheConsoleBufferWithoutSplittingASurrogatePair) {
    const struct {
        const char *what;
        int before;     // characters already in the buffer
        int line;       // characters of the new line (a line feed follows)
        int expected;   // characters kept
    } cases[] = {
        {"reaches exactly 400,000", 399990, 9, 400000},
        {"passes 400,000", 399990, 10, 300000},
        {"far past", 0, 500000, 300000},
    };
    for (const auto &c : cases) {
        QString buffer(c.before, QLatin1Char('a'));
        AppController::_appendConsoleLine(buffer, QString(c.line, QLatin1Char('b')));
        EXPECT_EQ(buffer.size(), c.expected) << c.what;
        EXPECT_TRUE(buffer.endsWith(QLatin1Char('\n'))) << c.what;
    }

    // A pair of UTF-16 units straddles the cut: its low half is dropped too.
    const QString pair = QString::fromUcs4(U"\U0001F600");
    ASSERT_EQ(pair.size(), 2);
    QString buffer = QString(100000, QLatin1Char('a')) + pair + QString(299997, QLatin1Char('c'));
    // 100,000 + 2 + 299,997 + the new line's "x\n" = 400,001; the cut begins at
    // 100,001, on the pair's low half.
    AppController::_appendConsoleLine(buffer, QStringLiteral("x"));
    EXPECT_EQ(buffer.size(), 299999);
    EXPECT_FALSE(buffer.at(0).isLowSurrogate());
    EXPECT_EQ(buffer.at(0), QLatin1Char('c'));
}

// ------------------------------------------------------------ refresh loop

TEST(AppControllerRefreshTest, PeriodFollowsWhatTheUserSees) {
    ControllerFixture f;
    EXPECT_EQ(f.controller->refreshPeriod(), std::nullopt); // not active yet
    f.initialize();
    const struct {
        bool visible, activity, profiles;
        std::chrono::milliseconds period;
    } cases[] = {
        {false, false, false, 60000ms}, {true, false, false, 30000ms}, {true, true, false, 3000ms},
        {true, false, true, 3000ms},    {true, true, true, 3000ms},    {false, true, true, 60000ms},
    };
    for (const auto &c : cases) {
        f.controller->setUiMode(c.visible, c.activity, c.profiles);
        EXPECT_EQ(f.controller->refreshPeriod(), std::optional(c.period))
            << c.visible << c.activity << c.profiles;
    }
}

TEST(AppControllerRefreshTest, RefreshesOnThePeriodAndSoonAfterALiveViewOpens) {
    ControllerFixture f;
    f.initialize();
    f.advance(10000ms, 50ms); // start-up settles (one refresh of its own)
    const int startup = f.recordings;
    EXPECT_EQ(startup, 1);

    f.controller->setUiMode(false, false, false);
    f.advance(121000ms, 250ms);
    EXPECT_EQ(f.recordings - startup, 2); // once per 60 s while hidden

    f.controller->setUiMode(true, false, false);
    int before = f.recordings;
    f.advance(61000ms, 250ms);
    EXPECT_EQ(f.recordings - before, 2); // every 30 s on the Overview

    // The Profiles page opens: one refresh 250 ms later, then every 3 s.
    before = f.recordings;
    f.controller->setUiMode(true, false, true);
    f.advance(240ms, 10ms);
    EXPECT_EQ(f.recordings, before);
    f.advance(60ms, 10ms);
    EXPECT_EQ(f.recordings, before + 1);
    f.advance(2800ms, 10ms); // 3.1 s after the switch
    EXPECT_EQ(f.recordings, before + 2);

    // Profiles to Activity: no extra refresh, but the 3 s period restarts.
    f.advance(1500ms, 10ms);
    before = f.recordings;
    f.controller->setUiMode(true, true, false);
    f.advance(2900ms, 10ms);
    EXPECT_EQ(f.recordings, before);
    f.advance(200ms, 10ms);
    EXPECT_EQ(f.recordings, before + 1);

    // The same mode again changes nothing.
    f.controller->setUiMode(true, true, false);
    EXPECT_EQ(f.controller->refreshPeriod(), std::optional(3000ms));
}

TEST(AppControllerRefreshTest, ConcurrentCallersShareOneRefreshAndItsFailure) {
    ControllerFixture f;
    f.recordingDelay = 1000ms;
    PendingTask<bool> first([](AppController &c) -> QCoro::Task<bool> {
        co_await c.refreshRuntime();
        co_return true;
    }(*f.controller));
    PendingTask<bool> second([](AppController &c) -> QCoro::Task<bool> {
        co_await c.refreshRuntime(false);
        co_return true;
    }(*f.controller));
    f.advance(500ms);
    EXPECT_FALSE(first.done());
    EXPECT_FALSE(second.done());
    EXPECT_TRUE(f.access().refreshRunning());
    f.advance(600ms);
    ASSERT_TRUE(first.done());
    ASSERT_TRUE(second.done());
    EXPECT_EQ(f.recordings, 1);
    EXPECT_EQ(f.discoveries, 1);
    EXPECT_TRUE(f.controller->snapshot().has_value());
    EXPECT_FALSE(f.access().refreshRunning());

    // A shared failure reaches both callers; the snapshot stays.
    f.failNextRecording = QStringLiteral("recording refused");
    PendingTask<bool> third([](AppController &c) -> QCoro::Task<bool> {
        co_await c.refreshRuntime();
        co_return true;
    }(*f.controller));
    PendingTask<bool> fourth([](AppController &c) -> QCoro::Task<bool> {
        co_await c.refreshRuntime();
        co_return true;
    }(*f.controller));
    f.advance(1100ms);
    ASSERT_TRUE(third.done());
    ASSERT_TRUE(fourth.done());
    for (const auto *pending : {&third, &fourth}) {
        ASSERT_TRUE(pending->error());
        EXPECT_EQ(errorText(pending->error()), QStringLiteral("Bad state: recording refused"));
    }
    EXPECT_EQ(f.recordings, 2);
    EXPECT_TRUE(f.controller->snapshot().has_value());

    // The next caller starts a new refresh.
    f.run(f.controller->refreshRuntime());
    EXPECT_EQ(f.recordings, 3);
}

// Re-scan waits for all four parts and then reports either that the state
// was refreshed or the first part that failed: a failure is never hidden
// behind "Manager state refreshed".
TEST(AppControllerRefreshTest, RefreshAllShowsTheFailureOfAnyPart) {
    struct Case {
        const char *name;
        std::optional<QString> discoveryFailure;
        std::optional<QString> recordingFailure;
        QString status;
    };
    const Case cases[] = {
        {"all parts succeed", std::nullopt, std::nullopt, QStringLiteral("Manager state refreshed")},
        {"the listing fails", QStringLiteral("listing broke"), std::nullopt, QStringLiteral("listing broke")},
        {"the estimate fails", std::nullopt, QStringLiteral("no estimate"), QStringLiteral("no estimate")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        f.failNextDiscovery = c.discoveryFailure;
        f.failNextRecording = c.recordingFailure;
        f.run(f.controller->refreshAll());
        EXPECT_EQ(f.controller->statusMessage(), c.status);
        EXPECT_FALSE(f.controller->busy());
        // The tool scan, run beside the refresh, completed either way.
        EXPECT_TRUE(f.controller->environmentStatus().has_value());
    }
}

TEST(AppControllerRefreshTest, ALockedSecureStoreIsShownLockedAndReScanMayAskToUnlockIt) {
    ControllerFixture f;
    f.run(f.controller->saveCredential(QStringLiteral("Team"), QStringLiteral("OpenAI"), QStringLiteral("sk-team-1234")));
    ASSERT_EQ(f.controller->credentials().size(), 1u);
    f.secrets->setLocked(true);

    f.run(f.controller->refreshCredentials());
    EXPECT_TRUE(f.controller->credentialStoreLocked());
    EXPECT_FALSE(f.controller->credentials().front().hasSecret());
    EXPECT_EQ(f.secrets->calls().allowUnlockPrompt, 0) << "no reload of the list asks again by itself";

    // Re-scan is the user asking again.
    f.run(f.controller->refreshAll());
    EXPECT_EQ(f.secrets->calls().allowUnlockPrompt, 1);

    f.secrets->setLocked(false);
    f.run(f.controller->refreshCredentials());
    EXPECT_FALSE(f.controller->credentialStoreLocked());
    EXPECT_TRUE(f.controller->credentials().front().hasSecret());
}

TEST(AppControllerRefreshTest, BuildsTheSnapshotAndRepointsARenamedProfileOnce) {
    ControllerFixture f;
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    f.writeProjects({makeProject(QStringLiteral("p1"), QStringLiteral("old-name"), url),
                     makeProject(QStringLiteral("p2"), QStringLiteral("other"))});
    f.listed = {makeProfile(QStringLiteral("New-Name"), url + QLatin1Char('/')),
                makeProfile(QStringLiteral("unused"))};
    f.run(f.controller->refreshRuntime());

    const QList<ProjectProfile> stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].tunnelProfile(), QStringLiteral("New-Name"));
    EXPECT_EQ(stored[1].tunnelProfile(), QStringLiteral("other"));
    ASSERT_TRUE(f.controller->snapshot());
    const ManagerSnapshot &snapshot = *f.controller->snapshot();
    EXPECT_EQ(snapshot.projects()[0].tunnelProfile(), QStringLiteral("New-Name"));
    EXPECT_EQ(snapshot.profiles().size(), 2);
    EXPECT_EQ(snapshot.tunnelClientPath(), std::optional<QString>(QStringLiteral("/usr/bin/tunnel-client")));
    EXPECT_EQ(snapshot.discoveryMessage(), std::nullopt);
    EXPECT_EQ(snapshot.dataDirectoryPath(), f.appData.dataRoot());

    // Rewritten in another layout: a second save would restore the indented one.
    const QString file = f.appData.dataRoot() + QStringLiteral("/projects.json");
    QByteArray compact = test::readAll(file);
    compact.replace('\n', ' ');
    test::writeAll(file, compact);
    f.run(f.controller->refreshRuntime());
    EXPECT_EQ(test::readAll(file), compact);

    // What the pages show: the managed projects and the unused profile.
    QStringList ids;
    for (const ProjectProfile &project : f.controller->effectiveProjects()) {
        ids << project.id();
    }
    EXPECT_EQ(ids, (QStringList{QStringLiteral("p1"), QStringLiteral("p2"), QStringLiteral("discovered-profile:unused")}));
    ProjectProfile discovered = f.controller->effectiveProjects().last();
    EXPECT_TRUE(f.controller->isDiscoveredProject(discovered));
    EXPECT_FALSE(f.controller->isManagedProject(discovered));
    EXPECT_TRUE(f.controller->isManagedProject(stored[1]));
    EXPECT_FALSE(f.controller->isDiscoveredProject(stored[1]));
    EXPECT_EQ(f.controller->observedProfileForProject(stored[0])->name(), QStringLiteral("New-Name"));
    EXPECT_FALSE(f.controller->observedProfileForProject(stored[1]));
}

// A project whose profile tunnel-client now lists under another name, while
// the user adds a project during the listing: the refresh saves the new
// name into the list as it stands then, and the project added is kept.
TEST(AppControllerRefreshTest, ARenameSavedByTheRefreshKeepsAProjectAddedDuringTheListing) {
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    ControllerFixture f;
    const ProjectProfile linked = makeProject(QStringLiteral("p1"), QStringLiteral("old-name"), url);
    f.writeProjects({linked});
    f.listed = {makeProfile(QStringLiteral("old-name-renamed"), url)};
    f.discoveryDelay = std::chrono::seconds(1);
    QCoro::Task<void> refresh = f.controller->refreshRuntime();
    ASSERT_EQ(f.discoveries, 1);
    // Saved meanwhile, as an import does.
    const ProjectProfile added = makeProject(QStringLiteral("p2"), QStringLiteral("other"));
    f.writeProjects({linked, added});
    f.run(std::move(refresh));
    const QList<ProjectProfile> stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].tunnelProfile(), QStringLiteral("old-name-renamed"));
    EXPECT_EQ(stored[1].id(), QStringLiteral("p2"));
}

// A project whose profile tunnel-client now lists under a longer name, in
// a list that the rename takes past what the store reads, or on a full
// disk: the refresh shows the new name all the same, the file keeps its
// bytes, and the status says what was not saved and why, once, and again
// when the user refreshes instead of "Manager state refreshed". Once it can
// be saved, it is.
TEST(AppControllerRefreshTest, ARenamedProfileThatCannotBeSavedIsShownAndToldWhereTheUserLooks) {
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    const QString renamed = QStringLiteral("old-name-renamed");
    const struct {
        const char *what;
        bool fullDisk;
        QString status;  // the status told, or its start
    } cases[] = {
        {"a list the rename takes past the limit", false,
         QStringLiteral("The project list is larger than 16 MiB, so it was not saved.")},
        {"a full disk", true, QStringLiteral("The project list could not be saved: Cannot write ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ControllerFixture f;
        QList<ProjectProfile> projects{makeProject(QStringLiteral("p1"), QStringLiteral("old-name"), url)};
        if (!c.fullDisk) {
            // A long list, 3 bytes short of the limit: the 8 characters the
            // rename adds do not fit.
            ProjectProfileData padding = makeProject(QStringLiteral("p2"), QStringLiteral("other")).data();
            projects.append(ProjectProfile(padding));
            padding.name += QString(kMaximumProjectListBytes - 3 - ProjectStore::encode(projects).size(), u'n');
            projects.last() = ProjectProfile(padding);
        }
        f.writeProjects(projects);
        const QString file = f.appData.dataRoot() + QStringLiteral("/projects.json");
        const QByteArray before = test::readAll(file);
        f.listed = {makeProfile(renamed, url)};
        f.access().setStatusMessage(QStringLiteral("Manager state refreshed"));

        std::optional<test::FullDisk> full;
        if (c.fullDisk) {
            full.emplace();
        }
        f.run(f.controller->refreshRuntime());
        const QString told = f.controller->statusMessage();
        ASSERT_TRUE(f.controller->snapshot());
        EXPECT_EQ(f.controller->snapshot()->projects()[0].tunnelProfile(), renamed);
        EXPECT_TRUE(told.startsWith(c.status)) << told.toStdString();
        EXPECT_TRUE(!c.fullDisk || told.contains(QStringLiteral("projects.json.tmp"))) << told.toStdString();

        // Said once, not at every refresh that tries again.
        f.access().setStatusMessage(QStringLiteral("Started project p1"));
        f.run(f.controller->refreshRuntime());
        EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Started project p1"));
        EXPECT_EQ(f.controller->snapshot()->projects()[0].tunnelProfile(), renamed);
        f.run(f.controller->refreshAll());
        EXPECT_EQ(f.controller->statusMessage(), told);
        full.reset();

        EXPECT_EQ(test::readAll(file), before);
        EXPECT_FALSE(QFileInfo::exists(file + QStringLiteral(".tmp")));
        if (c.fullDisk) {
            // Space again: the next refresh saves the new name.
            f.run(f.controller->refreshAll());
            EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Manager state refreshed"));
            EXPECT_EQ(f.storedProjects()[0].tunnelProfile(), renamed);
        }
    }
}

// The token history the refresh records cannot be saved: its figures go on
// and the status says why.
TEST(AppControllerRefreshTest, ATokenHistoryThatCannotBeSavedIsToldInTheStatus) {
    ControllerFixture f;
    const std::shared_ptr<TokenUsageService> service = f.controller->services().tokenUsageService;
    ASSERT_NE(service, nullptr);
    service->bindCached(QStringLiteral("inst_1"));
    f.run(service->recordSessionUsage({{QStringLiteral("alpha"), 10}}));
    TokenUsageSnapshot recorded;
    {
        test::FullDisk full;
        recorded = f.run(service->recordSessionUsage({{QStringLiteral("alpha"), 25}}));
    }
    EXPECT_EQ(recorded.totalEstimatedTokens(), 25);
    const QString status = f.controller->statusMessage();
    EXPECT_TRUE(status.startsWith(QStringLiteral("The token usage history could not be saved: Cannot write ")))
        << status.toStdString();
    EXPECT_TRUE(status.contains(QStringLiteral("token-usage.json.tmp"))) << status.toStdString();
}

TEST(AppControllerRefreshTest, CredentialOfAProfileComesFromItsLinkedProject) {
    ControllerFixture f;
    EXPECT_EQ(f.controller->_credentialIdForProfile(makeProfile(QStringLiteral("alpha"))), std::nullopt);
    EXPECT_TRUE(f.controller->effectiveProjects().isEmpty());

    ProjectProfileData withKey = makeProject(QStringLiteral("p1"), QStringLiteral("alpha"),
                                             QStringLiteral("http://127.0.0.1:9000/mcp"), QStringLiteral("/work/a")).data();
    withKey.runtimeCredentialId = QStringLiteral(" key-1 ");
    ProjectProfileData blankKey = makeProject(QStringLiteral("p2"), QStringLiteral("beta")).data();
    blankKey.runtimeCredentialId = QStringLiteral("   ");
    ManagerSnapshotData data;
    data.projects = {ProjectProfile(withKey), ProjectProfile(blankKey)};
    f.access().setSnapshot(ManagerSnapshot(data));

    EXPECT_EQ(f.controller->_credentialIdForProfile(makeProfile(QStringLiteral("ALPHA"))),
              std::optional<QString>(QStringLiteral(" key-1 ")));
    EXPECT_EQ(f.controller->_credentialIdForProfile(
                  makeProfile(QStringLiteral("renamed"), QStringLiteral("http://127.0.0.1:9000/mcp/"))),
              std::optional<QString>(QStringLiteral(" key-1 ")));
    EXPECT_EQ(f.controller->_credentialIdForProfile(makeProfile(QStringLiteral("beta"))), std::nullopt);
    EXPECT_EQ(f.controller->profileProjectPath(makeProfile(QStringLiteral("alpha"))), QStringLiteral("/work/a"));
}

// Each listed profile's project, at a refresh and at a held notice's due
// time, is looked up in the snapshot, not searched for among the projects:
// the presence pass, the credential of the auto-restart set and the
// profile folders make no lookups of their own per profile. The links are
// the rule's: a name first (the first of names that differ only in case),
// else the only project with the address.
TEST(AppControllerRefreshTest, ARefreshLooksEachProfilesProjectUpInsteadOfSearching) {
    ControllerFixture f;
    const auto project = [](const char *id, const char *name, const char *url = "") {
        return makeProject(QString::fromLatin1(id), QString::fromLatin1(name), QString::fromLatin1(url))
            .copyWith({.runtimeCredentialId = QStringLiteral("key-") + QString::fromLatin1(id)});
    };
    f.writeProjects({project("p1", "Alpha"), project("p2", "alpha", "http://127.0.0.1:9300/mcp"),
                     project("p3", "gamma", "http://127.0.0.1:9000/mcp"),
                     project("p4", "delta", "http://127.0.0.1:9100/mcp"),
                     project("p5", "epsilon", "HTTP://127.0.0.1:9100/mcp/")});
    for (const char *id : {"p1", "p2", "p3", "p4", "p5"}) {
        // A project the supervisor starts: its profile reads as the project.
        f.access().setRuntime(QString::fromLatin1(id),
                              ProjectRuntime({.serenaState = ManagedProcessState::running,
                                              .tunnelState = ManagedProcessState::starting,
                                              .lastMessage = QStringLiteral("runtime of ") + QString::fromLatin1(id)}));
    }
    const struct {
        TunnelProfile profile;
        std::optional<QString> project;
        // In the auto-restart set: no managed project has its name.
        bool registered;
    } cases[] = {
        {makeProfile(QStringLiteral("alpha"), QStringLiteral("http://127.0.0.1:9300/mcp")), QStringLiteral("p1"), false},
        // The set knows a managed name as listed, lower-cased, not trimmed.
        {makeProfile(QStringLiteral(" ALPHA ")), QStringLiteral("p1"), true},
        {makeProfile(QStringLiteral("gamma"), QStringLiteral("http://127.0.0.1:9100/mcp")), QStringLiteral("p3"), false},
        {makeProfile(QStringLiteral("renamed"), QStringLiteral(" http://127.0.0.1:9000/MCP/ ")), QStringLiteral("p3"), true},
        {makeProfile(QStringLiteral("tied"), QStringLiteral("http://127.0.0.1:9100/mcp")), std::nullopt, true},
        {makeProfile(QStringLiteral("unknown")), std::nullopt, true},
    };
    for (const auto &c : cases) {
        f.listed << c.profile;
    }
    for (int i = 0; i < 40; ++i) {
        f.listed << makeProfile(QStringLiteral("other-%1").arg(i), QStringLiteral("http://127.0.0.1:%1/mcp").arg(10000 + i));
    }

    const quint64 before = ManagerSnapshot::lookupsMade();
    f.run(f.controller->refreshRuntime(false));
    // One set of lookups for each list the refresh holds (the loaded
    // projects, the estimate's, the new snapshot), not one per profile.
    EXPECT_LE(ManagerSnapshot::lookupsMade() - before, 3u);
    ASSERT_TRUE(f.controller->snapshot());
    ASSERT_EQ(f.controller->snapshot()->profiles().size(), f.listed.size());

    const quint64 settled = ManagerSnapshot::lookupsMade();
    const std::vector<PresenceSighting> sightings = f.controller->_presenceSightings(*f.controller->snapshot());
    ASSERT_EQ(sightings.size(), size_t(f.listed.size()));
    const auto &profiles = f.controller->services().profiles;
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.profile.name().toStdString());
        EXPECT_EQ(sightings[size_t(i)].name, c.profile.name());
        EXPECT_EQ(sightings[size_t(i)].detail == QStringLiteral("runtime of ") + c.project.value_or(QString()),
                  c.project.has_value());
        EXPECT_EQ(sightings[size_t(i)].state,
                  c.project ? TunnelPresenceState::starting : c.profile.presenceState());
        const std::optional<QString> credential =
            c.project ? std::optional<QString>(QStringLiteral("key-") + *c.project) : std::nullopt;
        EXPECT_EQ(f.controller->_credentialIdForProfile(c.profile), credential);
        const std::optional<AutoRestartRegistration> registration = profiles->autoRestartRegistration(c.profile.path());
        ASSERT_EQ(registration.has_value(), c.registered);
        if (registration) {
            EXPECT_EQ(registration->credentialId, credential);
        }
    }
    EXPECT_EQ(ManagerSnapshot::lookupsMade(), settled);
}

// What a presence pass and the credentials of the auto-restart set cost for
// each profile does not grow with the projects: the keys made are those of
// the profiles asked about, as a search among the projects would make one
// for each project it passed.
TEST(AppControllerRefreshTest, APassMakesTheSameKeysForAFewProjectsAsForMany) {
    const auto keysOfAPass = [](int projectCount) -> quint64 {
        ControllerFixture f;
        QList<ProjectProfile> projects;
        for (int i = 0; i < projectCount; ++i) {
            projects << makeProject(QStringLiteral("p%1").arg(i), QStringLiteral("project-%1").arg(i),
                                    QStringLiteral("http://127.0.0.1:%1/mcp").arg(9000 + i))
                            .copyWith({.runtimeCredentialId = QStringLiteral("key-%1").arg(i)});
        }
        f.writeProjects(projects);
        // Linked by name, by address, and not linked at all.
        f.listed << makeProfile(QStringLiteral("project-0")) << makeProfile(QStringLiteral("project-1"))
                 << makeProfile(QStringLiteral("renamed"), QStringLiteral("http://127.0.0.1:9002/mcp"));
        for (int i = 0; i < 40; ++i) {
            f.listed << makeProfile(QStringLiteral("other-%1").arg(i),
                                    QStringLiteral("http://127.0.0.1:%1/mcp").arg(20000 + i));
        }
        f.run(f.controller->refreshRuntime(false));
        if (!f.controller->snapshot() || f.controller->snapshot()->profiles().size() != f.listed.size()) {
            ADD_FAILURE() << "the refresh did not list the profiles";
            return 0;
        }
        const ManagerSnapshot snapshot = *f.controller->snapshot();
        const quint64 before = ManagerSnapshot::keysMade();
        const std::vector<PresenceSighting> sightings = f.controller->_presenceSightings(snapshot);
        int credentials = 0;
        for (const TunnelProfile &profile : snapshot.profiles()) {
            credentials += f.controller->_credentialIdForProfile(profile).has_value() ? 1 : 0;
        }
        EXPECT_EQ(sightings.size(), size_t(f.listed.size()));
        EXPECT_EQ(credentials, 3);
        return ManagerSnapshot::keysMade() - before;
    };
    const quint64 few = keysOfAPass(5);
    EXPECT_GT(few, 0u);
    EXPECT_EQ(keysOfAPass(300), few);
}

TEST(AppControllerRefreshTest, TokenSnapshotReplacesTheManagerSnapshotOnlyWhenItChanged) {
    ControllerFixture f;
    f.initialize();
    ManagerSnapshotData data;
    data.totalEstimatedTokens = 5;
    data.estimatedTokensByProfile = {{QStringLiteral("alpha"), 5}};
    f.access().setSnapshot(ManagerSnapshot(data));

    f.changes = 0;
    f.controller->_applyTokenUsageSnapshot(TokenUsageSnapshot(5, {{QStringLiteral("alpha"), 5}}, {}), true);
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.controller->snapshot()->data().totalEstimatedTokens, 5);

    f.controller->_applyTokenUsageSnapshot(TokenUsageSnapshot(7, {{QStringLiteral("alpha"), 7}}, {}), false);
    EXPECT_EQ(f.changes, 1);
    EXPECT_EQ(f.controller->snapshot()->totalEstimatedTokens(), 7);
    EXPECT_EQ(f.controller->tokenUsage().totalEstimatedTokens(), 7);
}

// ------------------------------------------------------------ start all, stop all

TEST(AppControllerRefreshTest, StartAllAndStopAllFollowTheRuntimesAndTheMarks) {
    ControllerFixture f;
    AppControllerTestAccess access = f.access();
    // No snapshot: both off, and the commands do nothing.
    EXPECT_FALSE(f.controller->canStartAllProjects());
    EXPECT_FALSE(f.controller->canStopAllProjects());
    access.setStatusMessage(QStringLiteral("idle"));
    f.run(f.controller->startAllProjects());
    f.run(f.controller->stopAllProjects());
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("idle"));
    EXPECT_EQ(f.controller->trayStatusSummary(), QStringLiteral("Loading projects..."));

    ProjectRuntimeData running;
    running.serenaState = ManagedProcessState::running;
    running.tunnelState = ManagedProcessState::running;
    ProjectRuntimeData starting;
    starting.tunnelState = ManagedProcessState::starting;

    const struct {
        const char *what;
        QList<ProjectRuntimeData> runtimes; // one per project; none for a project without one
        bool listedOnly;
        bool canStart, canStop;
        const char *summary; // the tray tooltip's line
    } cases[] = {
        {"one running, one stopped", {running, ProjectRuntimeData{}}, false, true, true, "1 of 2 projects running"},
        {"all running", {running, starting}, false, false, true, "2 of 2 projects running"},
        {"all stopped", {ProjectRuntimeData{}, ProjectRuntimeData{}}, false, true, false, "2 projects, none running"},
        {"one stopped", {ProjectRuntimeData{}}, false, true, false, "1 project, not running"},
        {"only discovered profiles", {}, true, false, false, "No projects yet"},
    };
    for (const auto &c : cases) {
        ManagerSnapshotData data;
        for (int i = 0; i < c.runtimes.size(); ++i) {
            const QString id = QStringLiteral("p%1").arg(i);
            data.projects.append(makeProject(id, id));
            access.setRuntime(id, ProjectRuntime(c.runtimes[i]));
        }
        if (c.listedOnly) {
            data.profiles = {makeProfile(QStringLiteral("listed"))};
        }
        access.setSnapshot(ManagerSnapshot(data));
        EXPECT_EQ(f.controller->canStartAllProjects(), c.canStart) << c.what;
        EXPECT_EQ(f.controller->canStopAllProjects(), c.canStop) << c.what;
        EXPECT_EQ(f.controller->trayStatusSummary(), QString::fromLatin1(c.summary)) << c.what;
    }

    // A command on one profile (or a busy command) turns both off.
    ManagerSnapshotData data;
    data.projects = {makeProject(QStringLiteral("p0"), QStringLiteral("p0")),
                     makeProject(QStringLiteral("p1"), QStringLiteral("p1"))};
    access.setRuntime(QStringLiteral("p0"), ProjectRuntime(running));
    access.setRuntime(QStringLiteral("p1"), ProjectRuntime());
    access.setSnapshot(ManagerSnapshot(data));
    access.beginBusy(QStringLiteral("other"), false);
    EXPECT_FALSE(f.controller->canStartAllProjects());
    EXPECT_FALSE(f.controller->canStopAllProjects());
    access.endBusy(QStringLiteral("other"), false);
    access.beginBusy(QString(), true);
    EXPECT_FALSE(f.controller->canStartAllProjects());
    access.endBusy(QString(), true);
    EXPECT_TRUE(f.controller->canStartAllProjects());
    EXPECT_TRUE(f.controller->canStopAllProjects());
}

// ------------------------------------------------------------ start-up and shut-down

TEST(AppControllerStartupTest, RunsTheStartUpTasksOnTheirDelays) {
    ControllerFixture f;
    f.initialize();
    EXPECT_TRUE(f.controller->isActive());
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Loading manager state in background..."));
    f.run(f.controller->initialize()); // a second call does nothing
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Loading manager state in background..."));
    ASSERT_TRUE(f.desktop.onStartAll);
    ASSERT_TRUE(f.desktop.onStopAll);

    f.advance(600ms);
    EXPECT_EQ(f.controller->version(), QStringLiteral("1.2.3.7"));
    EXPECT_TRUE(f.controller->installationId().startsWith(QStringLiteral("inst_")));
    EXPECT_EQ(f.recordings, 0);
    EXPECT_FALSE(f.controller->snapshot());

    f.advance(300ms);
    EXPECT_TRUE(f.controller->snapshot());
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Manager state refreshed"));
    EXPECT_TRUE(f.controller->services().profiles->isMonitoring());
    EXPECT_FALSE(f.desktop.trayUpdates.empty());
    // The tray's tooltip follows the projects' state.
    ASSERT_FALSE(f.desktop.traySummaries.isEmpty());
    EXPECT_EQ(f.desktop.traySummaries.last(), QStringLiteral("No projects yet"));
}

// An installation record that cannot be replaced (here a folder in its
// place) costs nothing but the record: the id is known and the token
// history is bound to it, so recording goes on.
TEST(AppControllerStartupTest, AnInstallationIdThatCannotBeSavedStillBindsTheTokenHistory) {
    ControllerFixture f;
    const QString record = f.appData.dataRoot() + QStringLiteral("/installation-identity.json");
    ASSERT_TRUE(QDir().mkpath(record + QStringLiteral("/inside")));
    f.initialize();
    f.advance(600ms);
    EXPECT_TRUE(f.controller->installationId().startsWith(QStringLiteral("inst_")));
    ASSERT_TRUE(f.controller->services().tokenUsageService);
    EXPECT_EQ(f.controller->services().tokenUsageService->installationId(), f.controller->installationId());
    EXPECT_FALSE(QFileInfo::exists(record + QStringLiteral(".tmp")));
}

// The deferred start-up task scans the tools once its two waits are over,
// without being asked to.
TEST(AppControllerStartupTest, TheDeferredTaskScansTheToolsAfterItsWaits) {
    ControllerFixture f;
    f.initialize();
    // 750 ms, then the credentials and launch at login, then 3250 ms.
    f.advance(3800ms);
    EXPECT_FALSE(f.controller->environmentStatus().has_value());
    const int changesBefore = f.changes;
    f.advance(400ms);
    ASSERT_TRUE(test::driveUntil(*f.clock, [&] { return f.controller->environmentStatus().has_value(); },
                                 10ms));
    EXPECT_GT(f.changes, changesBefore);
}

TEST(AppControllerStartupTest, ReportsAFailedStartUpRefreshWithItsWholeText) {
    ControllerFixture f;
    f.failNextRecording = QStringLiteral("no estimate");
    f.initialize();
    f.advance(1000ms);
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Manager state refresh failed: no estimate"));
    EXPECT_FALSE(f.controller->snapshot());
}

TEST(AppControllerStartupTest, ExitDuringTheFirstWaitStopsTheRuntimeTask) {
    ControllerFixture f;
    ProjectProfileData data = makeProject(QStringLiteral("p1"), QStringLiteral("alpha")).data();
    data.autoStart = true;
    f.writeProjects({ProjectProfile(data)});
    f.initialize();
    f.advance(300ms);
    f.run(f.controller->shutdown());
    EXPECT_FALSE(f.controller->isActive());
    const int changes = f.changes;
    f.advance(10000ms, 50ms);
    EXPECT_EQ(f.recordings, 0);
    EXPECT_EQ(f.discoveries, 0);
    EXPECT_FALSE(f.controller->snapshot());
    EXPECT_TRUE(f.controller->runtimes().isEmpty());
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Loading manager state in background..."));
    EXPECT_EQ(f.changes, changes);
    EXPECT_EQ(f.controller->refreshPeriod(), std::nullopt);
}

TEST(AppControllerStartupTest, ShutdownWaitsForARunningRefresh) {
    ControllerFixture f;
    f.recordingDelay = 1000ms;
    f.initialize();
    f.advance(700ms); // task B's refresh is recording
    ASSERT_TRUE(f.access().refreshRunning());
    PendingTask<bool> down([](AppController &c) -> QCoro::Task<bool> {
        co_await c.shutdown();
        co_return true;
    }(*f.controller));
    f.advance(500ms);
    EXPECT_FALSE(down.done());
    EXPECT_TRUE(f.access().refreshRunning());
    f.advance(600ms);
    EXPECT_TRUE(down.done());
    EXPECT_FALSE(f.access().refreshRunning());
    // The refresh ended quietly: no snapshot stored after shut-down began.
    EXPECT_FALSE(f.controller->snapshot());
    EXPECT_FALSE(f.desktop.onStartAll);
}

} // namespace
} // namespace vendrel
