// The auto-restart set and its monitor against the fake tunnel-client, on a
// manual clock: each check is one tick, five seconds apart.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/async_event.h"
#include "services/processes/detached_process_launcher.h"
#include "services/tunnels/tunnel_client_commands.h"
#include "support/qt_printers.h"
#include "support/tunnel_profile_service_fixture.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace vendrel;
using test::TunnelServiceFixture;

namespace {

// Every test that needs a Runtime API Key saves this one. Runs are matched against its SHA-256 and
// console lines against its preview, so the raw text never has to appear in an expected value.
const QString kSecret = QStringLiteral("sk-test-auto-0123456789abcdef");

// Runs one monitor tick to its end, then moves the clock on by 5 s.
void tick(TunnelServiceFixture &f) {
    // The check is run directly and not by the monitor's timer, so a test decides exactly how many
    // checks happen. The pump then lets queued work, such as line deliveries, run. The clock moves
    // last, so the first check sees the starting time and check n comes (n - 1) * 5 s later: the
    // eighth at 35 s.
    f.run(f.service->_monitorAutoRestart());
    test::pumpEvents(std::chrono::milliseconds(5));
    f.clock->advance(std::chrono::seconds(5));
}

// Gives the same answer for every profile; nullopt stands for a profile that has no credential id.
// The id is captured by value because the service may call the resolver after this function has
// returned.
CredentialIdResolver resolverGiving(std::optional<QString> id) {
    return [id](const TunnelProfile &) { return id; };
}

// A profile with nothing but a name and a path. No file has to exist at the path: the tests that
// use it either only look at the auto-restart set or script the probes.
TunnelProfile synthetic(const QString &name, const QString &path) {
    TunnelProfileData d;
    d.name = name;
    d.path = path;
    return TunnelProfile(d);
}

// Keeps the order of the lines, so a result can be compared with a whole list. An empty result
// means that no such line was written, which several tests rely on to show that nothing was
// restarted.
QStringList linesStartingWith(const TunnelServiceFixture &f, const QString &prefix) {
    QStringList found;
    for (const QString &line : f.lines()) {
        if (line.startsWith(prefix)) {
            found << line;
        }
    }
    return found;
}

// Scripted probes and launches of a tunnel that is dead for good: every
// readiness probe says stopped, every launch is counted.
void scriptDeadTunnel(test::TunnelServiceSetup &setup, int &launches) {
    // copyWith keeps the name and path the service asked about and changes only the state and the
    // message, so the failure is counted against the right registration.
    setup.peers.probeHealth = [](TunnelProfile p) -> QCoro::Task<TunnelProfile> {
        co_return p.copyWith({.state = TunnelProfileState::stopped, .lastMessage = QString("Tunnel is not responding")});
    };
    // The counter is held by reference and the lambda is stored in the setup, so the caller's
    // counter must outlive the fixture built from it. Callers declare it before the fixture for
    // that reason.
    setup.peers.launchDetached = [&launches](QString, QStringList, EnvironmentOverlay, QString,
                                             QString) -> QCoro::Task<qint64> {
        ++launches;
        co_return 4242;
    };
}

// Registers alpha at the path and runs eight checks, 5 s apart.
void checkEightTimes(TunnelServiceFixture &f, const QString &path) {
    // Eight is the smallest number that reaches a restart decision. The sixth readiness failure
    // also brings the first liveness probe, so checks 6, 7 and 8 make liveness failures 1, 2 and
    // 3.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{synthetic(f.alpha, path)});
    for (int check = 1; check <= 8; ++check) {
        tick(f);
    }
}

} // namespace

// The profile is written but its tunnel is never started, so nothing answers on the port and every
// check fails until the service itself launches the tunnel-client.
TEST(TunnelProfileServiceAutoRestartTest, ADeadTunnelIsRestartedAfterSixReadinessAndThreeLivenessFailures) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    const QString id = f.saveCredential(kSecret);
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{f.listed(f.alpha)},
                                              {.credentialIdResolver = resolverGiving(id)});

    // Seven checks give readiness failures 1 to 7 but only two liveness failures, on checks 6 and
    // 7. One more is needed, so no run may have been recorded yet.
    for (int check = 1; check <= 7; ++check) {
        tick(f);
    }
    EXPECT_TRUE(f.runCalls().isEmpty());
    tick(f); // the eighth check: the third failed liveness probe

    const QList<test::FakeCall> runs = f.runCalls();
    // An assertion and not an expectation, because runs[0] is read below and would be out of range
    // in an empty list.
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].keySha256, test::sha256Hex(kSecret));
    // Lines can arrive after the check has returned, so the test waits for the seventh before it
    // compares the full list.
    ASSERT_TRUE(test::waitUntil([&] { return f.lines().size() >= 7; }));
    const QString dot = QStringLiteral(" \u00b7 ");
    // The full list also proves what is not written: readiness is told at failures 1 and 4 only,
    // and the third liveness failure has no line of its own because the start is announced in its
    // place.
    EXPECT_EQ(f.lines(), QStringList({
                             "[health] tunnel readiness degraded (1/6): Tunnel is not responding",
                             "[health] tunnel readiness degraded (4/6): Tunnel is not responding",
                             "[health] tunnel liveness failed (1/3); confirming before restart",
                             "[health] tunnel liveness failed (2/3); confirming before restart",
                             // It never ran under the program: it has not failed, it is started.
                             "[auto-restart] Started: tunnel profiles that no project manages are kept running; "
                             "Stop keeps it stopped until Vendrel restarts",
                             "[detached runtime] > " + test::FakePeers::executable("tunnel-client") +
                                 " run --profile " + f.alpha + dot + "PID " + QString::number(runs[0].pid),
                             "[auto-restart] ready" + dot + "PID " + QString::number(runs[0].pid),
                         }))
        << f.lines().join("\n").toStdString();
    for (const auto &line : f.delivered) {
        EXPECT_FALSE(line.event.isError());
        EXPECT_EQ(line.event.profileName(), f.alpha);
    }
    const auto registration = f.service->autoRestartRegistration(f.listed(f.alpha).path());
    ASSERT_TRUE(registration.has_value());
    // Both counts must be back at zero after a ready restart. If they stayed at their old values,
    // the next failed probe could bring another restart without a fresh series of failures.
    EXPECT_EQ(registration->readinessFailures, 0);
    EXPECT_EQ(registration->livenessFailures, 0);
    EXPECT_FALSE(f.service->isStoppedByUser(registration->profile.path()));

    // The restarted tunnel is ready: later checks leave it alone.
    tick(f);
    EXPECT_EQ(f.runCalls().size(), 1);
}

// Follows one registration through five refused restarts and then a good one. The refusals come
// from the missing key, so no process is launched in the first part and only the retry times and
// the console lines can show what happened.
TEST(TunnelProfileServiceAutoRestartTest, FailedRestartsBackOffAndASuccessfulOneResetsTheCount) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    // No credential: the profile needs one, so every restart is refused.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{f.listed(f.alpha)},
                                              {.credentialIdResolver = resolverGiving(std::nullopt)});
    const QString path = f.listed(f.alpha).path();
    // Reads the registration afresh at each call. The -1 for a missing registration is never
    // greater than the size of failedAt, so a lost registration adds no entry and the size
    // assertion after the loop fails.
    const auto failures = [&] {
        const auto registration = f.service->autoRestartRegistration(path);
        return registration ? registration->restartFailures : -1;
    };
    // The clock's reading at the check that failed, for each failure.
    QList<qint64> failedAt;
    // The loop ends at the fifth failure. Forty checks are only an upper limit: 35 s to the first
    // failure plus back-offs of 2, 5, 10 and 30 s, each rounded up to a check, need about half of
    // them.
    for (int check = 1; check <= 40 && failedAt.size() < 5; ++check) {
        // Taken before the check runs, so the entry is the time at which the attempt became due
        // and was made, not the time after the clock moved on.
        const qint64 at = f.clock->monotonicMs();
        f.run(f.service->_monitorAutoRestart());
        test::pumpEvents(std::chrono::milliseconds(5));
        // failedAt has one entry for each failure seen so far, so a greater count means that this
        // very check failed. Checks that fall inside a back-off leave the count alone and add
        // nothing.
        if (failures() > failedAt.size()) {
            failedAt << at;
        }
        f.clock->advance(std::chrono::seconds(5));
    }
    ASSERT_EQ(failedAt.size(), 5);
    test::pumpEvents(std::chrono::milliseconds(5));
    QStringList errorTexts;
    // Only error events are collected. The advice about adding a key is not among them, so it is
    // looked for separately by its prefix.
    for (const auto &line : f.delivered) {
        if (line.event.isError()) {
            errorTexts << line.event.text();
        }
    }
    const QString refusal =
        "[auto-restart] failed: Bad state: Runtime API Key is required for " + f.alpha + "; refusing OAuth fallback.";
    const QString dot = QStringLiteral(" \u00b7 ");
    // The same refusal at every retry is told once, with what to do, not
    // every 30 s.
    EXPECT_EQ(errorTexts, QStringList({refusal + dot + "retry in 2s"})) << f.lines().join("\n").toStdString();
    // Comparing with a list of one checks the wording and also that the advice is given once over
    // all five failures.
    EXPECT_EQ(linesStartingWith(f, "[auto-restart] " + f.alpha + " cannot start without a Runtime API Key"),
              QStringList({"[auto-restart] " + f.alpha +
                           " cannot start without a Runtime API Key: add one and choose Start, or choose Stop to "
                           "keep it stopped until Vendrel restarts; the same failure at later retries is not logged "
                           "again"}));
    // The profile had never run: its first start says why it is started.
    EXPECT_EQ(linesStartingWith(f, "[auto-restart] Started").size(), 1) << f.lines().join("\n").toStdString();
    EXPECT_TRUE(linesStartingWith(f, "[auto-restart] hard local failure").isEmpty());
    // The first restart comes with the eighth check (35 s in); each later
    // one with the first check after its back-off, checks being 5 s apart.
    EXPECT_GE(failedAt[0], 35000);
    const qint64 backoffs[] = {2000, 5000, 10000, 30000};
    // A retry can only happen at a check, so a gap is the back-off rounded up to the next one, and
    // the upper bound allows one 5 s interval and a second more. After the 2 s back-off, for
    // example, a gap of 5 s lies between 2 s and 8 s.
    for (int i = 0; i < 4; ++i) {
        const qint64 gap = failedAt[i + 1] - failedAt[i];
        EXPECT_GE(gap, backoffs[i]) << i;
        EXPECT_LE(gap, backoffs[i] + 6000) << i;
    }
    EXPECT_TRUE(f.runCalls().isEmpty());

    // Once the profile's project has a key, the next check after the
    // back-off restarts it and every count starts again.
    const QString id = f.saveCredential(kSecret);
    // Synchronising again with the same profile must hand the new id to the existing registration.
    // Without it, the next attempt would be refused like the others.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{f.listed(f.alpha)},
                                              {.credentialIdResolver = resolverGiving(id)});
    // Drops the lines of the refused attempts, so that the wait for the ready line below sees only
    // what follows the new key.
    f.clearLines();
    // The back-off left by the fifth failure still holds, so the restart need not come with the
    // first check. Ten checks reach 45 s ahead, which is longer than the 30 s back-off.
    for (int check = 0; check < 10 && f.runCalls().isEmpty(); ++check) {
        tick(f);
    }
    ASSERT_EQ(f.runCalls().size(), 1);
    ASSERT_TRUE(test::waitUntil([&] { return !linesStartingWith(f, "[auto-restart] ready").isEmpty(); }));
    const auto registration = f.service->autoRestartRegistration(f.listed(f.alpha).path());
    ASSERT_TRUE(registration.has_value());
    EXPECT_EQ(registration->restartFailures, 0);
    // A back-off time left behind after a success would delay the first restart of the next
    // outage.
    EXPECT_FALSE(registration->nextAttemptAt.has_value());
}

// Readiness and liveness are separate questions here: /readyz failing counts up, but as long as
// /healthz answers, the process is alive and a restart is held back.
TEST(TunnelProfileServiceAutoRestartTest, ALiveTunnelThatIsNotReadyIsHeldNotRestarted) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    // Only /readyz is scripted to fail; /healthz keeps the fake's usual answer, which is what
    // makes this tunnel live but not ready.
    f.fakes.script("tunnel-client", "run", Json{{"endpoints", {{"/readyz", {{"status", 503}, {"body", "no upstream"}}}}}},
                   f.alpha);
    ASSERT_GT(f.fakes.startTunnel(f.alpha, port), 0);
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{f.listed(f.alpha)});

    // Twelve checks take the readiness count twice through its limit of six, so the test sees that
    // the hold repeats and that the count runs on to 12 and does not start again at 1.
    for (int check = 1; check <= 12; ++check) {
        tick(f);
    }
    test::pumpEvents(std::chrono::milliseconds(20));
    // The one run is the start made by the test itself; a second would be a restart.
    EXPECT_EQ(f.runCalls().size(), 1);
    EXPECT_EQ(linesStartingWith(f, "[health] /readyz"),
              QStringList({"[health] /readyz remains degraded (6) but /healthz is live; holding recovery",
                           "[health] /readyz remains degraded (12) but /healthz is live; holding recovery"}));
    EXPECT_EQ(linesStartingWith(f, "[health] tunnel readiness degraded"),
              QStringList({"[health] tunnel readiness degraded (1/6): readyz returned 503 no upstream",
                           "[health] tunnel readiness degraded (4/6): readyz returned 503 no upstream"}));
    EXPECT_TRUE(linesStartingWith(f, "[auto-restart]").isEmpty());
}

TEST(TunnelProfileServiceAutoRestartTest, AnInvalidSessionConfirmedTwiceRestartsAReadyTunnel) {
    TunnelServiceFixture f;
    const TunnelProfile started = f.startedTunnel(f.alpha, kSecret);
    // Held from here: a later process given its id is not it.
    const std::unique_ptr<test::HeldProcess> startedHeld = f.fakes.hold(started.pid().value_or(0));
    ASSERT_TRUE(startedHeld);
    // The report names the key; the console line must not.
    const Json expired{{"exitCode", 1}, {"stdout", "Tunnel session expired for " + kSecret.toStdString()}};
    // The answers are used up in order: the first check gets the first expired report, the second
    // check the confirming one, and the empty object leaves any later call with the fake's normal
    // answer.
    f.fakes.script("tunnel-client", "health", Json{{"sequence", Json::array({expired, expired, Json::object()})}});

    tick(f);
    // One report is not enough: the count is still the original start. Only the second report in a
    // row may end a tunnel that is otherwise ready.
    EXPECT_EQ(f.runCalls().size(), 1);
    tick(f);

    ASSERT_EQ(f.runCalls().size(), 2);
    EXPECT_FALSE(startedHeld->running());
    ASSERT_TRUE(test::waitUntil([&] { return f.lines().size() >= 5; }));
    const QStringList lines = f.lines();
    // The key in the report is replaced by its preview, while the rest of the message reaches the
    // console unchanged.
    EXPECT_EQ(lines[0], "[health] control-plane session appears invalid; confirming once before tunnel restart: Tunnel "
                        "session expired for " +
                            CredentialService::previewSecret(kSecret));
    EXPECT_EQ(lines[1], "[auto-restart] control-plane session invalidation confirmed twice; restarting tunnel runtime");
    // The stop line must come before the launch line. The old process has to be gone before the
    // new one starts, since both serve the same profile.
    EXPECT_TRUE(lines[2].startsWith("[stopping detached PID " + QString::number(*started.pid())));
    EXPECT_TRUE(lines[3].startsWith("[detached runtime] > "));
    EXPECT_EQ(lines[4], "[auto-restart] ready \u00b7 PID " + QString::number(f.runCalls()[1].pid));
}

TEST(TunnelProfileServiceAutoRestartTest, AStoppedProfileStaysStoppedThroughAFailedListing) {
    TunnelServiceFixture f;
    const int alphaPort = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, alphaPort);
    f.fakes.writeProfile(f.beta, test::freeLoopbackPort());
    const TunnelObserverResult listing = f.run(f.service->discover());
    ASSERT_FALSE(listing.error().has_value());
    // The whole result is passed, not just its profiles, so that the service also gets the error.
    // That is how it can tell a failed listing from one that is truly empty.
    f.service->synchronizeAutoRestartProfiles(listing);
    const TunnelProfile alpha = f.listed(f.alpha);
    const TunnelProfile beta = f.listed(f.beta);
    ASSERT_EQ(f.service->autoRestartPaths(), QStringList({alpha.path(), beta.path()}));

    f.run(f.service->stop(alpha));
    ASSERT_TRUE(f.service->isStoppedByUser(alpha.path()));

    // tunnel-client cannot list its profiles for a while.
    f.fakes.script("tunnel-client", "profiles-list", Json{{"exitCode", 1}, {"stderr", "profile store locked"}});
    const TunnelObserverResult failed = f.run(f.service->discover());
    ASSERT_EQ(failed.error(), QString("profile store locked"));
    f.service->synchronizeAutoRestartProfiles(failed);
    // The failed listing must not count as proof that alpha is gone. If it did, the mark would be
    // dropped here and the next good listing would arm alpha again.
    EXPECT_TRUE(f.service->isStoppedByUser(alpha.path()));
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList{beta.path()});

    // Listed again: alpha is still the user's, and no check restarts it.
    f.fakes.script("tunnel-client", "profiles-list", Json::object());
    f.service->synchronizeAutoRestartProfiles(f.run(f.service->discover()));
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList{beta.path()});
    // Nine checks are one more than a dead tunnel needs to be restarted. Beta goes through them as
    // well, so lines may arrive, but none may carry alpha's name.
    for (int check = 1; check <= 9; ++check) {
        tick(f);
    }
    for (const auto &line : f.delivered) {
        EXPECT_NE(line.event.profileName(), f.alpha) << line.event.text().toStdString();
    }

    // Once a listing no longer shows it, the mark goes too.
    QFile::remove(alpha.path());
    // This listing succeeds and lacks alpha, which together are what clears the mark. A profile
    // created later at the same path thus starts without an old stop.
    f.service->synchronizeAutoRestartProfiles(f.run(f.service->discover()));
    EXPECT_FALSE(f.service->isStoppedByUser(alpha.path()));
}

// Works on the set alone, without any check or process, so the made-up paths are enough. Each step
// builds on what the previous one left in the service.
TEST(TunnelProfileServiceAutoRestartTest, SynchronisationFollowsTheListAndTheManagedNames) {
    TunnelServiceFixture f;
    const QList<TunnelProfile> listed{synthetic("Alpha", "/p/alpha.yaml"), synthetic("beta", "/p/beta.yaml"),
                                      synthetic("gamma", "/p/gamma.yaml")};
    f.service->synchronizeAutoRestartProfiles(
        listed, {.credentialIdResolver = [](const TunnelProfile &p) -> std::optional<QString> {
                     return p.name() == "beta" ? std::optional<QString>("cred-beta") : std::nullopt;
                 },
                 .externallyManagedProfileNames = QSet<QString>{" ALPHA ", "  "}});
    // Names are compared without regard to case or surrounding blanks, so " ALPHA " takes out
    // Alpha. The entry that is only blanks matches no profile.
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList({"/p/beta.yaml", "/p/gamma.yaml"}));
    EXPECT_EQ(f.service->autoRestartRegistration("/p/beta.yaml")->credentialId, QString("cred-beta"));

    // Without names the old ones stay; an empty set releases every profile.
    f.service->synchronizeAutoRestartProfiles(listed);
    // Leaving the names out means "unchanged" and not "none": Alpha is in the list but stays out
    // of the set.
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList({"/p/beta.yaml", "/p/gamma.yaml"}));
    f.service->synchronizeAutoRestartProfiles(listed, {.externallyManagedProfileNames = QSet<QString>{}});
    // The paths come in the order of registration, not of the list. Alpha is first in the list but
    // last here, because it was registered only when its name was released.
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList({"/p/beta.yaml", "/p/gamma.yaml", "/p/alpha.yaml"}));

    // A resolver that answers none keeps the id the registration has (the
    // one a start armed, or the last one given); an unlisted profile leaves.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{listed[1]},
                                              {.credentialIdResolver = resolverGiving(std::nullopt)});
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList{"/p/beta.yaml"});
    EXPECT_EQ(f.service->autoRestartRegistration("/p/beta.yaml")->credentialId, QString("cred-beta"));
}

// A profile managed elsewhere must not enter the auto-restart set by way of a manual start, or two
// owners would look after the same tunnel.
TEST(TunnelProfileServiceAutoRestartTest, StartOfAManagedProfileLiftsTheMarkWithoutRegistering) {
    TunnelServiceFixture f;
    const int port = test::freeLoopbackPort();
    f.fakes.writeProfile(f.alpha, port);
    ASSERT_GT(f.fakes.startTunnel(f.alpha, port), 0);
    const TunnelProfile alpha = f.listed(f.alpha);
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{alpha});
    ASSERT_TRUE(f.service->autoRestartRegistration(alpha.path()).has_value());
    // Naming the profile as managed removes a registration that already exists; it does not just
    // prevent a new one.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{alpha},
                                              {.externallyManagedProfileNames = QSet<QString>{f.alpha}});
    EXPECT_TRUE(f.service->autoRestartPaths().isEmpty());

    // The tunnel is already up, so start() has nothing to launch and needs no credential. The
    // empty set afterwards shows that this early way out does not register the profile either.
    const TunnelProfile result = f.run(f.service->start(alpha, std::nullopt));
    EXPECT_EQ(result.lastMessage(), "Start skipped: tunnel is already ready");
    EXPECT_TRUE(f.service->autoRestartPaths().isEmpty());
    EXPECT_FALSE(f.service->isStoppedByUser(alpha.path()));
}

TEST(TunnelProfileServiceAutoRestartTest, MonitoringDiscoversTheProfilesWhenNothingWasSynchronisedAndTicksEveryFiveSeconds) {
    TunnelServiceFixture f;
    f.fakes.writeProfile(f.alpha, test::freeLoopbackPort());
    const TunnelProfile alpha = f.listed(f.alpha);
    f.service->startMonitoring(resolverGiving(std::nullopt));
    EXPECT_TRUE(f.service->isMonitoring());
    // The clock has not been moved yet, so this first line comes from a check made at once when
    // monitoring starts, not from the first 5 s interval.
    ASSERT_TRUE(test::waitUntil([&] { return !f.delivered.isEmpty(); }));
    EXPECT_EQ(f.service->autoRestartPaths(), QStringList{alpha.path()});
    EXPECT_EQ(f.lines(), QStringList{"[health] tunnel readiness degraded (1/6): Tunnel is not responding"});

    // Three more checks by the timer bring the fourth readiness line.
    test::driveFor(*f.clock, std::chrono::seconds(15), std::chrono::milliseconds(250));
    ASSERT_TRUE(test::waitUntil([&] { return f.delivered.size() >= 2; }));
    EXPECT_EQ(f.lines().last(), "[health] tunnel readiness degraded (4/6): Tunnel is not responding");

    test::runTask(f.service->dispose());
    EXPECT_FALSE(f.service->isMonitoring());
    EXPECT_TRUE(f.service->autoRestartPaths().isEmpty());
    f.clearLines();
    // Thirty seconds would hold six checks. Silence over that time shows that dispose() ended the
    // timer, besides emptying the set.
    test::driveFor(*f.clock, std::chrono::seconds(30), std::chrono::milliseconds(500));
    EXPECT_TRUE(f.lines().isEmpty());
}

TEST(TunnelProfileServiceAutoRestartTest, MonitoringBoundsTheErrorFilesLeftByAnEarlierRunOnceWithoutAnyAutoRestartArmed) {
    TunnelServiceFixture f;
    const QString flooded = TunnelClientCommands::errorLogPath(f.alpha);
    // Asks for one more than the limit, so that the file is just large enough to be cut.
    const QByteArray lines = test::numberedLines(DetachedProcessLauncher::kErrorFileLimit + 1);
    test::writeAll(flooded, lines);
    f.service->startMonitoring(resolverGiving(std::nullopt));
    // Read straight after the call with no events pumped in between, so the file must have been
    // cut before startMonitoring() returned.
    EXPECT_LE(QFileInfo(flooded).size(), DetachedProcessLauncher::kErrorFileKept);
    // What remains must be the end of the old content, since the newest errors are the ones worth
    // keeping.
    EXPECT_TRUE(lines.endsWith(test::readAll(flooded)));
    // The recorded call shows that the bootstrap has reached the tunnel-client. No profile was
    // written, so there is nothing to arm.
    ASSERT_TRUE(test::waitUntil([&] { return !f.fakes.calls("tunnel-client").isEmpty(); }));
    EXPECT_TRUE(f.service->autoRestartPaths().isEmpty());
    // No tick lists the folder: a file that appears later is not looked at.
    const QString later = TunnelClientCommands::errorLogPath(f.beta);
    test::writeAll(later, lines);
    test::driveFor(*f.clock, std::chrono::seconds(15), std::chrono::milliseconds(250));
    // The second file is over the limit too, and three intervals pass with monitoring on. Its
    // unchanged size shows that cutting belongs to the start of monitoring and not to each check.
    EXPECT_EQ(QFileInfo(later).size(), lines.size());
    test::runTask(f.service->dispose());
}

TEST(TunnelProfileServiceAutoRestartTest, AFailedBootstrapListingRegistersNothing) {
    TunnelServiceFixture f;
    f.fakes.writeProfile(f.alpha, test::freeLoopbackPort());
    f.fakes.script("tunnel-client", "profiles-list", Json{{"exitCode", 1}, {"stderr", "locked"}});
    f.service->startMonitoring(resolverGiving(std::nullopt));
    ASSERT_TRUE(test::waitUntil([&] { return !f.fakes.calls("tunnel-client").isEmpty(); }));
    // The call is recorded before its failure has been handled, so the test gives the service time
    // to act on the result before it expects an empty set.
    test::pumpEvents(std::chrono::milliseconds(50));
    EXPECT_TRUE(f.service->autoRestartPaths().isEmpty());
    EXPECT_TRUE(f.lines().isEmpty());
}

// The mark set by stop() must count even when it appears in the middle of a check. A check that
// looked at it only at the beginning would go on and launch the tunnel.
TEST(TunnelProfileServiceAutoRestartTest, AProfileStoppedWhileItsCheckWaitsIsNotRestarted) {
    // Scripted probes: a tunnel that is dead for good; the user stops it
    // while the check waits for the sixth-and-later liveness probe.
    TunnelServiceFixture *fixture = nullptr;
    int livenessProbes = 0;
    int launches = 0;
    test::TunnelServiceSetup setup;
    scriptDeadTunnel(setup, launches);
    // This and the two lookups below find no process, so the stop has nothing to end and a restart
    // could show itself only as a launch.
    setup.peers.isTunnelClientPidForProfile = [](qint64, QString) -> QCoro::Task<bool> { co_return false; };
    setup.peers.findTunnelPidForProfile = [](QString, QString) -> QCoro::Task<std::optional<qint64>> {
        co_return std::nullopt;
    };
    setup.peers.findTunnelPidByProfileName = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return std::nullopt; };
    // The third failure is the one that confirms a restart. Stopping inside this probe puts the
    // stop at the last moment before the decision, and the false that follows would otherwise
    // complete the count.
    setup.peers.probeLocalLiveness = [&](TunnelProfile p) -> QCoro::Task<bool> {
        if (++livenessProbes == 3) {
            co_await fixture->service->stop(p);
        }
        co_return false;
    };
    TunnelServiceFixture f(setup);
    // The probe needs the fixture, but the fixture is built from the setup that holds the probe.
    // The pointer breaks the circle and must be set before the first check runs.
    fixture = &f;
    checkEightTimes(f, "/p/alpha.yaml");
    // Proves that the check really got as far as the third probe. Without this, zero launches
    // could also mean that the stop was never made.
    EXPECT_EQ(livenessProbes, 3);
    EXPECT_EQ(launches, 0);
    EXPECT_TRUE(f.service->isStoppedByUser("/p/alpha.yaml"));
    EXPECT_TRUE(linesStartingWith(f, "[auto-restart]").isEmpty());
}

TEST(TunnelProfileServiceAutoRestartTest, ACheckThatWaitsWhileTheServiceIsDisposedRestartsNothing) {
    // Scripted probes: a tunnel that is dead for good; the service is
    // disposed while the check waits for the third liveness probe, the one
    // that would confirm the restart.
    TunnelServiceFixture *fixture = nullptr;
    int livenessProbes = 0;
    int launches = 0;
    int terminations = 0;
    test::TunnelServiceSetup setup;
    scriptDeadTunnel(setup, launches);
    // Unlike in the test before, the lookups report a running process. A restart that went ahead
    // would first have to end it, so the terminations counter would show even a restart broken off
    // before its launch.
    setup.peers.isTunnelClientPidForProfile = [](qint64, QString) -> QCoro::Task<bool> { co_return true; };
    setup.peers.findTunnelPidForProfile = [](QString, QString) -> QCoro::Task<std::optional<qint64>> {
        co_return 4241;
    };
    setup.peers.findTunnelPidByProfileName = [](QString) -> QCoro::Task<std::optional<qint64>> { co_return 4241; };
    setup.peers.terminateTreeForProfile = [&](qint64, QString) -> QCoro::Task<void> {
        ++terminations;
        co_return;
    };
    setup.peers.probeLocalLiveness = [&](TunnelProfile) -> QCoro::Task<bool> {
        if (++livenessProbes == 3) {
            // dispose() is awaited from inside the running check, so it must not itself wait for
            // that check to end: each would then wait for the other.
            co_await fixture->service->dispose();
        }
        co_return false;
    };
    TunnelServiceFixture f(setup);
    fixture = &f;
    checkEightTimes(f, "/p/alpha.yaml");
    EXPECT_EQ(livenessProbes, 3);
    EXPECT_EQ(terminations, 0);
    EXPECT_EQ(launches, 0);
}

// The credential id comes from the start and not from a project. It has to outlive both a
// synchronisation without an id and the death of the process.
TEST(TunnelProfileServiceAutoRestartTest, AnUnmanagedProfileThatDiesIsRestartedWithTheKeyItsStartArmed) {
    TunnelServiceFixture f;
    QString id;
    const TunnelProfile running = f.startedTunnel(f.alpha, kSecret, &id);
    const std::unique_ptr<test::HeldProcess> runningHeld = f.fakes.hold(running.pid().value_or(0));
    ASSERT_TRUE(runningHeld);
    ASSERT_TRUE(running.pid().has_value());
    // No managed project uses the profile, so the resolver has no id for it.
    f.service->synchronizeAutoRestartProfiles(QList<TunnelProfile>{f.listed(f.alpha)},
                                              {.credentialIdResolver = resolverGiving(std::nullopt)});
    ASSERT_TRUE(f.service->autoRestartRegistration(running.path()).has_value());
    EXPECT_EQ(f.service->autoRestartRegistration(running.path())->credentialId, id);

    ASSERT_TRUE(runningHeld->signal(SIGKILL));
    // The checks begin only once the process is gone. Otherwise the first one could still find it
    // alive and the count of failures would start later.
    ASSERT_TRUE(test::waitUntil([&] { return !runningHeld->running(); }));
    // Two runs are the original start and the restart. Eight checks should do; twelve leave some
    // room.
    for (int check = 1; check <= 12 && f.runCalls().size() < 2; ++check) {
        tick(f);
    }

    const QList<test::FakeCall> runs = f.runCalls();
    ASSERT_EQ(runs.size(), 2) << f.lines().join("\n").toStdString();
    EXPECT_EQ(runs[1].keySha256, test::sha256Hex(kSecret));
    // It ran under the program and failed: that is what the console says.
    ASSERT_TRUE(test::waitUntil([&] { return !linesStartingWith(f, "[auto-restart] ready").isEmpty(); }));
    EXPECT_EQ(linesStartingWith(f, "[auto-restart] hard local failure confirmed after ").size(), 1)
        << f.lines().join("\n").toStdString();
    EXPECT_TRUE(linesStartingWith(f, "[auto-restart] Started").isEmpty());
    // A recorded run only shows that the process was launched, so this also checks that it is
    // still running.
    EXPECT_TRUE(test::waitUntil([&] { return test::processRuns(runs[1].pid); }));
}

// Listed profiles that never ran and cannot start (their key is missing) are
// retried at every back-off; one pass over them looks over the processes
// once, however many they are, and over no port's listeners.
TEST(TunnelProfileServiceAutoRestartTest, OnePassOverProfilesThatNeverRanLooksOverTheProcessesOnce) {
    // The same limit of one look is expected for one profile and for five, so a cost that grows
    // with the number of profiles fails at the second size.
    for (const int count : {1, 5}) {
        SCOPED_TRACE(count);
        TunnelServiceFixture f(test::TunnelServiceSetup{.scopedProcesses = true});
        QList<TunnelProfile> listed;
        for (int i = 0; i < count; ++i) {
            const QString name = f.alpha + QString::number(i);
            f.fakes.writeProfile(name, test::freeLoopbackPort());
            listed << f.listed(name);
        }
        f.service->synchronizeAutoRestartProfiles(listed, {.credentialIdResolver = resolverGiving(std::nullopt)});

        int mostInOnePass = 0;
        int socketLooks = 0;
        // The first refusal is due at the eighth check, and the 2 s back-off has passed by the
        // ninth, so sixteen checks leave room for the retries that the test is about.
        for (int check = 1; check <= 16; ++check) {
            const int before = f.processes->namedLooks.load();
            const int socketsBefore = f.processes->socketLooks.load();
            tick(f);
            // The largest difference is kept and not the sum, because the rule is for a single
            // pass; several passes may each look once.
            mostInOnePass = std::max(mostInOnePass, f.processes->namedLooks.load() - before);
            socketLooks += f.processes->socketLooks.load() - socketsBefore;
        }
        // Every profile was retried after its first refused start.
        for (const TunnelProfile &profile : listed) {
            const auto registration = f.service->autoRestartRegistration(profile.path());
            ASSERT_TRUE(registration.has_value());
            // At least two failures show that the profile really was retried. Without them, the
            // low number of looks could simply mean that the checks did nothing.
            EXPECT_GE(registration->restartFailures, 2) << profile.name().toStdString();
        }
        // Exactly one, not at most one: some pass did look over the processes, and none did so
        // twice.
        EXPECT_EQ(mostInOnePass, 1);
        EXPECT_EQ(socketLooks, 0);
        EXPECT_TRUE(f.runCalls().isEmpty());
    }
}
