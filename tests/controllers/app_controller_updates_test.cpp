/*
 * These tests drive the controller's update automation from end to end against a fake update
 * library, with a clock that moves only when a test moves it. Environment variables tell the fake
 * how to answer, and it writes each call to a log file that the tests read back. A test usually
 * builds a controller with make, sets its behaviour or seeds an update status, runs a command or
 * moves the clock, then compares the status as one line of text. Library work runs on real worker
 * threads, so the helpers wait in real time for it while the test clock stands still.
 */
#include "controllers/app_controller.h"

#include "support/app_controller_fixture.h"
#include "support/clock_driving.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::ControllerSetup;

// Nearly every expected status line ends with this address. The idle status right after start-up
// and the one for an unconfigured feed end with an empty field instead.
const QString feed = QStringLiteral("https://updates.example.test/releases/linux");
const QString blockSentence =
    QStringLiteral("AI is active on at least one tunnel. Restart & Update will be available when AI activity "
                   "becomes idle.");

// The variant names a subdirectory of the fake library directory, and the file name is the one set
// by the build, so the controller loads the fake by an ordinary path.
QString fakeLibrary(const char *variant) {
    return QStringLiteral(VENDREL_FAKE_VELOPACK_DIR "/%1/" VENDREL_VELOPACK_LIBRARY_FILE).arg(QLatin1String(variant));
}

// behave clears exactly these names before it applies new settings. A variable the tests set but
// leave out here would leak from one case into the next. VPK_FAKE_LOG is left out because the log
// path has to survive a change of behaviour.
const char *const fakeVariables[] = {"VPK_FAKE_NEW_MANAGER", "VPK_FAKE_CHECK",      "VPK_FAKE_UPDATE_INFO",
                                     "VPK_FAKE_VERSION",     "VPK_FAKE_DOWNLOAD",   "VPK_FAKE_PENDING",
                                     "VPK_FAKE_APPLY",       "VPK_FAKE_LAST_ERROR", "VPK_FAKE_LAST_ERROR_UNTERMINATED",
                                     "VPK_FAKE_CHECK_GATE", "VPK_FAKE_APPLY_GATE"};

const char *phaseName(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::disabled: return "disabled";
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::upToDate: return "upToDate";
    case UpdatePhase::available: return "available";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::applying: return "applying";
    case UpdatePhase::error: return "error";
    }
    // Reached only by a value outside the enumerators. With no default label in the switch, a
    // compiler can warn when a new phase has no name here.
    return "?";
}

// "<phase> | <message> | <version or -> | <feed>"
QString describe(const UpdateStatus &status) {
    // All four values go into one arg call, which fills the places in a single pass, so a percent
    // sign in a message is not taken for a placeholder. An absent version shows as "-", as in
    // "checking | Checking for updates... | - | " followed by the feed.
    return QStringLiteral("%1 | %2 | %3 | %4")
        .arg(QLatin1String(phaseName(status.phase())), status.message(), status.version().value_or(QStringLiteral("-")),
             status.feedUrl());
}

// This is the wording after a check by hand. An update downloaded from the timers says "ready and
// will install automatically when idle" instead, so the two are not interchangeable in
// expectations.
QString readyStatus(const QString &version) {
    return "ready | Update " + version + " is ready to install. | " + version + " | " + feed;
}

// The fixture owns the temporary directory for the log and gate files, and the environment the
// fake library reads. Both the environment and the recorded statuses are shared by every
// controller a test makes.
class UpdateAutomationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // invalid directory.
        ASSERT_TRUE(dir.isValid());
        logPath = dir.filePath(QStringLiteral("calls.log"));
        // Clears anything inherited from the surrounding environment, so that each test starts
        // from the fake's default answers.
        behave({});
        qputenv("VPK_FAKE_LOG", logPath.toUtf8());
    }

    void TearDown() override {
        // The environment belongs to the whole process, so settings left here would reach the next
        // test run in it.
        behave({});
        qunsetenv("VPK_FAKE_LOG");
    }

    // Replaces the whole behaviour rather than adding to it: every known variable is unset first,
    // then the given ones are set. behave({}) therefore means the fake's defaults, and a case must
    // list everything it needs.
    static void behave(std::initializer_list<std::pair<const char *, const char *>> settings) {
        for (const char *name : fakeVariables) {
            qunsetenv(name);
        }
        for (const auto &[name, value] : settings) {
            qputenv(name, value);
        }
    }

    // The library functions called so far, in order.
    QStringList calls() const {
        QFile file(logPath);
        QStringList names;
        // No log file yet means that no call was made, so this is an empty answer and not a
        // failure.
        if (!file.open(QIODevice::ReadOnly)) {
            return names;
        }
        for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
            // Only lines beginning with "call " count, and the second word is the function: "call
            // vpkc_download_updates" gives "vpkc_download_updates". The log lives as long as the
            // test, so calls add up over all controllers made in it.
            if (line.startsWith(QLatin1String("call "))) {
                names << line.section(u' ', 1, 1);
            }
        }
        return names;
    }

    // A controller on the fake library (or the given one), recording each
    // update status it announces.
    std::unique_ptr<ControllerFixture> make(std::optional<QString> feedUrl = feed,
                                            std::optional<QString> library = fakeLibrary("complete")) {
        ControllerSetup setup;
        // The lambda holds copies of both values, so it does not depend on make's parameters. An
        // empty optional for the library gives no path at all, which is the situation of a normal
        // build.
        setup.configure = [feedUrl, library](AppControllerOptions &options) {
            options.updateFeedUrl = feedUrl;
            options.updateLibraryPath = library;
        };
        auto fixture = std::make_unique<ControllerFixture>(setup);
        AppController *controller = fixture->controller.get();
        // The starting status is taken as the baseline before the signal is connected, so it does
        // not appear in statuses itself.
        lastStatus = describe(controller->updateStatus());
        QObject::connect(controller, &AppController::changed, [this, controller] {
            const QString now = describe(controller->updateStatus());
            // changed can be emitted for reasons other than updates. Comparing with the last text
            // drops those repeats, so the list holds only real transitions, in order.
            if (now != lastStatus) {
                statuses << now;
                lastStatus = now;
            }
        });
        return fixture;
    }

    // A check, a download or a hand-over runs on its worker thread; a
    // hand-over ends in the error phase or with the program asked to exit.
    static bool workerRunning(const ControllerFixture &f) {
        // The controller is dereferenced here, so neither this nor settle and advance, which rely
        // on it, may be used once a test has reset the controller.
        const UpdatePhase phase = f.controller->updateStatus().phase();
        return phase == UpdatePhase::checking || phase == UpdatePhase::downloading ||
               (phase == UpdatePhase::applying && f.desktop.exits == 0);
    }

    // Lets a check, download or hand-over on its worker thread finish
    // without the clock moving.
    static void settle(const ControllerFixture &f) {
        QElapsedTimer timer;
        timer.start();
        // Queued events are handled before the phase is first read, so that work they start is
        // seen by the loop below. The 10 s limit is real time; when it runs out, settle just
        // returns and the caller's expectations have to show the failure.
        test::pumpEvents();
        while (workerRunning(f) && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    // Moves the clock on in 10 ms steps (each worker finished before the
    // next step) until the total has passed or stop holds; gives the time
    // that passed.
    static std::chrono::milliseconds advance(ControllerFixture &f, std::chrono::milliseconds total,
                                             const std::function<bool()> &stop = {}) {
        // Small steps let a timer fire near its due time and let its work end before the clock
        // goes on; one big jump would blur that order. The result is a multiple of 10 ms, and stop
        // is tested after each step, so at least one step always passes for a positive total.
        std::chrono::milliseconds done{0};
        while (done < total) {
            f.clock->advance(10ms);
            done += 10ms;
            settle(f);
            if (stop && stop()) {
                break;
            }
        }
        return done;
    }

    // Lets the fake library answer what a gate file holds.
    static void openGate(const QString &gate) {
        // Opening for writing creates the file, and its empty presence is all the signal there is.
        // Each gate therefore needs a fresh name if it is to hold the library back again.
        QFile file(gate);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    // Waits for a command in real time without moving the test clock. The fatal assertion at the
    // end leaves only this helper, so the calling test goes on after a timeout.
    void runSettled(ControllerFixture &, QCoro::Task<void> &&task) {
        // The task is moved into the coroutine's parameter and so lives in its frame until it
        // ends. The lambda captures nothing on purpose: captures would belong to the temporary
        // lambda object, which is gone once this statement ends.
        test::PendingTask<bool> pending([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
            co_await std::move(inner);
            co_return true;
        }(std::move(task)));
        QElapsedTimer timer;
        timer.start();
        while (!pending.done() && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        ASSERT_TRUE(pending.done());
    }

    QTemporaryDir dir;
    QString logPath;
    QStringList statuses;
    QString lastStatus;
};

TEST_F(UpdateAutomationTest, WithoutAFeedOrTheLibraryNothingRunsAndAHandCheckSaysWhy) {
    const QString notBundled = "disabled | Velopack native library is not bundled in this build. | - | " + feed;
    // An empty or blank feed is refused before the library matters, and its status shows no feed.
    // In the last case the feed is padded, yet the expected status shows it trimmed.
    const struct {
        const char *what;
        std::optional<QString> feedUrl;
        std::optional<QString> library;
        QString status;
    } cases[] = {
        {"no feed", QString(), fakeLibrary("complete"), "disabled | Update feed is not configured. | - | "},
        {"blank feed", QStringLiteral("  \t "), fakeLibrary("complete"), "disabled | Update feed is not configured. | - | "},
        {"missing library", feed, dir.filePath(QStringLiteral("nowhere.so")), notBundled},
        // A normal build: nothing lies beside the program.
        {"library beside the program", QStringLiteral("  ") + feed + QStringLiteral(" "), std::nullopt, notBundled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        statuses.clear();
        auto f = make(c.feedUrl, c.library);
        f->initialize();
        EXPECT_EQ(describe(f->controller->updateStatus()), c.status);
        EXPECT_FALSE(f->access().updateTimersRunning());
        // 40 s is well past the 2 s start-up check and several 5 s idle tests, so a timer running
        // by mistake would have acted by now.
        advance(*f, 40s);
        EXPECT_EQ(describe(f->controller->updateStatus()), c.status);
        // Commands given by hand must also leave the disabled status and its reason as they are,
        // and never reach the library.
        runSettled(*f, f->controller->checkForUpdates());
        runSettled(*f, f->controller->downloadUpdate());
        EXPECT_EQ(describe(f->controller->updateStatus()), c.status);
        EXPECT_TRUE(calls().isEmpty()) << calls().join(' ').toStdString();
    }
}

TEST_F(UpdateAutomationTest, TheTimerFindsDownloadsNotifiesOnceAndAppliesAfterFifteenIdleSeconds) {
    behave({{"VPK_FAKE_VERSION", "1.2.3"}, {"VPK_FAKE_PENDING", "ok"}});
    auto f = make();
    // The notifier is switched on before initialize, so that it is there when the first update
    // becomes ready.
    f->desktop.withNotifier = true;
    f->initialize();
    EXPECT_EQ(describe(f->controller->updateStatus()), "idle |  | - | ");
    EXPECT_TRUE(f->access().updateTimersRunning());

    // The first check is due at 2 s. Nothing may happen by 1950 ms, and the next 100 ms carry the
    // clock to 2050 ms, just past it.
    advance(*f, 1950ms);
    EXPECT_TRUE(calls().isEmpty());
    advance(*f, 100ms);
    // The full list is compared, so a missing, repeated or misplaced transition fails. Check and
    // download both finish within one clock step, because advance waits for the workers.
    EXPECT_EQ(statuses, (QStringList{
                            "checking | Checking for updates... | - | " + feed,
                            "available | Update 1.2.3 is available. | 1.2.3 | " + feed,
                            "downloading | Downloading update 1.2.3 in background... | 1.2.3 | " + feed,
                            "ready | Update 1.2.3 is ready and will install automatically when idle. | 1.2.3 | " + feed,
                        }));
    const auto notices = f->desktop.notifier.ofKind(NotificationKind::update);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Vendrel update ready");
    EXPECT_EQ(notices[0].body, "The update is downloaded and will install automatically after a short idle period.");

    // Ready at 2 s: idle from then on, applied at the first 5 s test at least
    // 15 s later (20 s), not before.
    advance(*f, 17900ms);
    EXPECT_EQ(f->desktop.exits, 0);
    EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::ready);
    // The clock stood at 2050 + 17900 = 19950 ms and now reaches 20150 ms, crossing the 20 s test.
    // At the 15 s test only about 13 s had passed since the update became ready.
    advance(*f, 200ms);
    EXPECT_EQ(f->desktop.exits, 1);
    EXPECT_EQ(describe(f->controller->updateStatus()),
              "applying | Restarting Vendrel to apply the update... | 1.2.3 | " + feed);
    EXPECT_EQ(calls().count("vpkc_wait_exit_then_apply_updates"), 1);
    EXPECT_EQ(f->desktop.notifier.ofKind(NotificationKind::update).size(), 1u);
}

TEST_F(UpdateAutomationTest, ALaterCheckKeepsTheReadyUpdateUnlessTheFeedOffersAnotherVersion) {
    const struct {
        const char *what;
        std::initializer_list<std::pair<const char *, const char *>> behaviour;
        QString status;
    } cases[] = {
        {"the same version", {{"VPK_FAKE_VERSION", "1.2.3"}}, readyStatus("1.2.3")},
        {"the same version, padded", {{"VPK_FAKE_VERSION", " 1.2.3 "}}, readyStatus("1.2.3")},
        {"no version named", {{"VPK_FAKE_UPDATE_INFO", "no-version"}}, readyStatus("1.2.3")},
        {"nothing offered", {{"VPK_FAKE_CHECK", "1"}}, readyStatus("1.2.3")},
        {"a failed check", {{"VPK_FAKE_CHECK", "3"}, {"VPK_FAKE_LAST_ERROR", "feed answered 503"}},
         readyStatus("1.2.3")},
        {"another version", {{"VPK_FAKE_VERSION", "1.2.4"}}, "available | Update 1.2.4 is available. | 1.2.4 | " + feed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto f = make();
        // The seeded version is padded and its message differs from the one readyStatus gives. The
        // cases that stay ready therefore show that the status is written anew with a trimmed
        // version, not merely left alone.
        f->access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral(" 1.2.3 "),
                                                 QStringLiteral("Update 1.2.3 is ready and will install.")));
        behave(c.behaviour);
        runSettled(*f, f->controller->checkForUpdates());
        EXPECT_EQ(describe(f->controller->updateStatus()), c.status);
    }

    // From the timers, the other version is downloaded in its place.
    auto f = make();
    f->access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral("1.2.3"), QString()));
    behave({{"VPK_FAKE_VERSION", "1.2.4"}});
    // The argument true makes this the timers' kind of check, which goes on to download what it
    // finds. The same check by hand above stops at available.
    runSettled(*f, f->controller->checkForUpdates(true));
    EXPECT_EQ(describe(f->controller->updateStatus()),
              "ready | Update 1.2.4 is ready and will install automatically when idle. | 1.2.4 | " + feed);
}

// Each case starts from a phase in which its command is allowed, since a download needs an
// available update and an apply a ready one. The version tells the paths apart: a failed check
// shows none, a failed apply keeps the seeded 1.0.0, and a failed download shows 2.0.0, the
// version its own check found.
TEST_F(UpdateAutomationTest, FailuresEndInTheErrorPhaseWithTheLibraryText) {
    const struct {
        const char *what;
        UpdatePhase from;
        std::initializer_list<std::pair<const char *, const char *>> behaviour;
        std::function<QCoro::Task<void>(AppController &)> command;
        QString status;
    } cases[] = {
        {"check fails", UpdatePhase::upToDate, {{"VPK_FAKE_CHECK", "3"}, {"VPK_FAKE_LAST_ERROR", "feed answered 503"}},
         [](AppController &c) { return c.checkForUpdates(); }, "error | feed answered 503 | - | " + feed},
        {"nothing found", UpdatePhase::error, {{"VPK_FAKE_CHECK", "2"}},
         [](AppController &c) { return c.checkForUpdates(); }, "upToDate | You are up to date. | - | " + feed},
        {"download fails", UpdatePhase::available, {{"VPK_FAKE_DOWNLOAD", "fail"}, {"VPK_FAKE_LAST_ERROR", "disk full"}},
         [](AppController &c) { return c.downloadUpdate(); }, "error | disk full | 2.0.0 | " + feed},
        {"download finds nothing", UpdatePhase::available, {{"VPK_FAKE_CHECK", "1"}},
         [](AppController &c) { return c.downloadUpdate(); }, "upToDate | You are up to date. | - | " + feed},
        {"nothing pending at apply", UpdatePhase::ready, {},
         [](AppController &c) { return c.applyReadyUpdate(); },
         "error | Velopack could not prepare the downloaded update. | 1.0.0 | " + feed},
        {"apply refused by the library", UpdatePhase::ready,
         {{"VPK_FAKE_PENDING", "ok"}, {"VPK_FAKE_APPLY", "fail"}, {"VPK_FAKE_LAST_ERROR", "updater missing"}},
         [](AppController &c) { return c.applyReadyUpdate(); }, "error | updater missing | 1.0.0 | " + feed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto f = make();
        f->access().setUpdateStatus(UpdateStatus(c.from, feed, QStringLiteral("1.0.0"), QStringLiteral("before")));
        behave(c.behaviour);
        runSettled(*f, c.command(*f->controller));
        EXPECT_EQ(describe(f->controller->updateStatus()), c.status);
        EXPECT_EQ(f->desktop.exits, 0);
        // Update failures are told through the update status alone; the general status message
        // keeps its initial text.
        EXPECT_EQ(f->controller->statusMessage(), AppController::kInitialStatus);
    }
}

TEST_F(UpdateAutomationTest, BusyPhasesIgnoreASecondCommandAndARefusedNotificationChangesNothing) {
    // The library's answer to the check is held until the test has looked:
    // its worker thread may well answer before the coroutine awaits it.
    const QString gate = dir.filePath(QStringLiteral("check-may-answer"));
    // The bytes from toUtf8 are a temporary that lives until the end of this statement. That is
    // long enough, because behave has put them in the environment by then.
    behave({{"VPK_FAKE_CHECK_GATE", gate.toUtf8().constData()}});
    auto f = make();
    f->desktop.withNotifier = true;
    f->desktop.notifier.fail = true;
    // The command runs up to its first wait as soon as it is called, so the phase can be tested on
    // the next line without handling events. It has to be kept as a pending task, because it
    // cannot finish while the gate is closed.
    test::PendingTask<bool> first([](AppController &c) -> QCoro::Task<bool> {
        co_await c.checkForUpdates(true);
        co_return true;
    }(*f->controller));
    ASSERT_EQ(f->controller->updateStatus().phase(), UpdatePhase::checking);
    // Both commands must return at once while the first check is still held. If either waited for
    // the library, runSettled would time out.
    runSettled(*f, f->controller->checkForUpdates(true));
    runSettled(*f, f->controller->applyReadyUpdate());
    EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::checking);
    openGate(gate);
    QElapsedTimer timer;
    timer.start();
    while (!first.done() && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_TRUE(first.done());
    EXPECT_EQ(calls().count("vpkc_check_for_updates"), 2); // the check and the download's own
    EXPECT_EQ(calls().count("vpkc_download_updates"), 1);
    EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::ready);
    // The notifier refused the notice, so none is recorded, yet the update above still reached
    // ready.
    EXPECT_TRUE(f->desktop.notifier.shown.empty());
}

TEST_F(UpdateAutomationTest, AnAiActiveTunnelBlocksTheApplyByHand) {
    behave({{"VPK_FAKE_PENDING", "ok"}});
    auto f = make();
    EXPECT_FALSE(f->controller->updateApplyBlocked()); // no snapshot yet
    EXPECT_EQ(f->controller->updateApplyBlockReason(), "");
    TunnelProfileData data = test::makeProfile(QStringLiteral("alpha")).data();
    data.isAiActive = true;
    // The listed profiles reach the controller only through refreshRuntime, so the block takes
    // effect after the next line and not here.
    f->listed = {TunnelProfile(data)};
    f->run(f->controller->refreshRuntime(false));
    ASSERT_TRUE(f->controller->updateApplyBlocked());
    f->access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral("1.2.3"), QStringLiteral("ready")));

    // A pending update is prepared in the fake, so the refusal can only come from the AI block.
    // The reason goes to the general status message, while the phase stays ready so that the
    // update can be applied later.
    runSettled(*f, f->controller->applyReadyUpdate());
    EXPECT_EQ(f->controller->statusMessage(), blockSentence);
    EXPECT_EQ(f->controller->updateApplyBlockReason(), blockSentence);
    EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::ready);
    EXPECT_EQ(f->desktop.exits, 0);
    EXPECT_TRUE(calls().isEmpty());
}

// The library hands over on its own thread: a quit meanwhile, or the
// controller gone, leaves the exit to the quit already under way.
TEST_F(UpdateAutomationTest, AHandOverThatEndsAfterTheQuitBeganAsksForNoExit) {
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "controller destroyed" : "shutdown begun");
        // The hand-over is held until the quit has begun.
        const QString gate = dir.filePath(destroyed ? QStringLiteral("destroyed-may-apply") : QStringLiteral("shutdown-may-apply"));
        behave({{"VPK_FAKE_PENDING", "ok"}, {"VPK_FAKE_APPLY_GATE", gate.toUtf8().constData()}});
        auto f = make();
        f->access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral("1.2.3"), QStringLiteral("ready")));
        test::PendingTask<bool> apply([](AppController &c) -> QCoro::Task<bool> {
            co_await c.applyReadyUpdate();
            co_return true;
        }(*f->controller));
        // Shows that the hand-over is really held at the gate; otherwise the quit below would come
        // after it and the test would prove nothing.
        ASSERT_FALSE(apply.done());
        if (destroyed) {
            // From here on the controller pointer is null, while the coroutine is still waiting.
            // The wrapper above touches its reference no more after the await.
            f->controller.reset();
        } else {
            f->run(f->controller->shutdown());
        }
        openGate(gate);
        QElapsedTimer timer;
        timer.start();
        // This waits on the task itself rather than with settle, which reads the controller's
        // phase and would fail in the destroyed case.
        while (!apply.done() && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        ASSERT_TRUE(apply.done());
        EXPECT_TRUE(calls().contains(QStringLiteral("vpkc_wait_exit_then_apply_updates")));
        EXPECT_EQ(f->desktop.exits, 0);
    }
}

TEST_F(UpdateAutomationTest, AnUpdateDownloadedWhileAiIsActiveSaysItWaitsForTheWorkToEnd) {
    behave({{"VPK_FAKE_VERSION", "1.2.3"}});
    auto f = make();
    f->desktop.withNotifier = true;
    TunnelProfileData data = test::makeProfile(QStringLiteral("alpha")).data();
    data.isAiActive = true;
    f->listed = {TunnelProfile(data)};
    f->run(f->controller->refreshRuntime(false));
    // The update is seeded as available only after the AI state is known, so the download ends
    // with active work already in the snapshot.
    f->access().setUpdateStatus(UpdateStatus(UpdatePhase::available, feed, QStringLiteral("1.2.3"), QString()));

    runSettled(*f, f->controller->downloadUpdate());

    EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::ready);
    const auto notices = f->desktop.notifier.ofKind(NotificationKind::update);
    ASSERT_EQ(notices.size(), 1u);
    // The wording depends on the work in progress: with nothing active, the same notice promises
    // the install after a short idle period.
    EXPECT_EQ(notices[0].body, "The update is downloaded and will install automatically after active work becomes idle.");
}

TEST_F(UpdateAutomationTest, TheAutomaticApplyWaitsForFifteenUnbrokenIdleSeconds) {
    const auto runtimeIn = [](ManagedProcessState serena, ManagedProcessState tunnel) {
        ProjectRuntimeData data;
        data.serenaState = serena;
        data.tunnelState = tunnel;
        return ProjectRuntime(data);
    };
    // Each case pairs one kind of activity with the step that ends it. Both run twice in the test,
    // so release has to undo block completely.
    const struct {
        const char *what;
        std::function<void(ControllerFixture &)> block;
        std::function<void(ControllerFixture &)> release;
    } cases[] = {
        {"a command shows busy", [](ControllerFixture &f) { f.access().beginBusy(QString(), true); },
         [](ControllerFixture &f) { f.access().endBusy(QString(), true); }},
        {"a profile is busy", [](ControllerFixture &f) { f.access().beginBusy(QStringLiteral("alpha"), false); },
         [](ControllerFixture &f) { f.access().endBusy(QStringLiteral("alpha"), false); }},
        {"a tunnel is starting",
         [&](ControllerFixture &f) {
             // Serena is already running here, so the starting tunnel alone holds the update back.
             // The release below sets both to running, which counts as idle: only a state in
             // transition blocks.
             f.access().setRuntime(QStringLiteral("p1"),
                                   runtimeIn(ManagedProcessState::running, ManagedProcessState::starting));
         },
         [&](ControllerFixture &f) {
             f.access().setRuntime(QStringLiteral("p1"),
                                   runtimeIn(ManagedProcessState::running, ManagedProcessState::running));
         }},
        {"Serena is restarting",
         [&](ControllerFixture &f) {
             f.access().setRuntime(QStringLiteral("p1"),
                                   runtimeIn(ManagedProcessState::restarting, ManagedProcessState::stopped));
         },
         [&](ControllerFixture &f) { f.access().setRuntime(QStringLiteral("p1"), ProjectRuntime()); }},
        {"AI is active",
         [](ControllerFixture &f) {
             TunnelProfileData data = test::makeProfile(QStringLiteral("alpha")).data();
             data.isAiActive = true;
             f.listed = {TunnelProfile(data)};
             f.run(f.controller->refreshRuntime(false));
         },
         [](ControllerFixture &f) {
             f.listed = {test::makeProfile(QStringLiteral("alpha"))};
             f.run(f.controller->refreshRuntime(false));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Nothing new on the feed: the ready update stays ready.
        behave({{"VPK_FAKE_CHECK", "1"}, {"VPK_FAKE_PENDING", "ok"}});
        auto f = make();
        f->initialize();
        // The ready status is put in directly once initialize has started the timers, so the case
        // needs no download and the idle test works on it at once.
        f->access().setUpdateStatus(UpdateStatus(UpdatePhase::ready, feed, QStringLiteral("1.2.3"), QString()));
        c.block(*f);
        // 61 s spans the 15 s window four times over, so an apply that ignored the activity would
        // have happened. The idle start must stay empty all along.
        advance(*f, 61s);
        EXPECT_EQ(f->desktop.exits, 0);
        EXPECT_EQ(f->controller->updateStatus().phase(), UpdatePhase::ready);
        EXPECT_FALSE(f->access().idleSince());

        // Idle for a while, then busy again: the window starts over.
        c.release(*f);
        // 10 s is long enough for a 5 s test to note the idle start, but short of the 15 s needed
        // to apply.
        advance(*f, 10s);
        EXPECT_TRUE(f->access().idleSince());
        c.block(*f);
        // If the busy spell did not clear the idle start, 10 + 10 = 20 s would have passed since
        // it and the update would have been applied.
        advance(*f, 10s);
        EXPECT_EQ(f->desktop.exits, 0);
        EXPECT_FALSE(f->access().idleSince());

        c.release(*f);
        // Stops at the first exit, so waited is the time from the last release to the apply.
        const std::chrono::milliseconds waited = advance(*f, 30s, [&] { return f->desktop.exits > 0; });
        EXPECT_EQ(f->desktop.exits, 1);
        EXPECT_GE(waited, 15s);
        // The window is 15 s, and the apply comes at the first 5 s test after it, so the wait lies
        // between 15 and 20 s. With tests on the 5 s marks, a release at 81 s is only 14 s old at
        // 95 s and is applied at 100 s, after 19 s.
        EXPECT_LE(waited, 20s);
    }
}

} // namespace
} // namespace vendrel
