/*
 * Builds an AppController whose clock, secret store, discovery listing and token recording are
 * controlled by the test, then drives its coroutines on the manual clock. The option callbacks
 * read the fixture's fields each time they run, so a test can change a delay or a failure between
 * two calls. A task that run() gives up on is remembered under the clock, and the destructor tries
 * to end it after shutdown and before the controller goes.
 */
#include "support/app_controller_fixture.h"

#include "core/errors.h"
#include "platform/memory_secure_store.h"
#include "services/settings/project_store.h"

#include <gtest/gtest.h>

namespace vendrel::test {

ControllerFixture::ControllerFixture(ControllerSetup setup) {
    // The list of abandoned tasks is static and keyed by clock address, so an entry from an
    // earlier clock at the same address would otherwise count as this test's.
    forgetTasksGivenUpOn(*clock);
    path.emplace("PATH", emptyBin.path());
    secrets = std::make_shared<MemorySecureStore>();
    AppControllerOptions options;
    options.clock = clock;
    options.secureStore = secrets;
    options.localeName = [] { return QStringLiteral("en_US"); };
    options.platformApiBaseUrl = QString(); // nothing is sent anywhere
    options.profiles.peers.discover = [this]() -> QCoro::Task<TunnelObserverResult> {
        ++discoveries;
        // The delay is copied before the wait, so changing it mid-sleep affects the next discovery
        // only. The failure fields are read after the wait and can still be set during it.
        const std::chrono::milliseconds delay = discoveryDelay;
        if (delay.count() > 0) {
            co_await clock->sleep(delay);
        }
        if (failNextDiscovery) {
            // Copied out first because reset() destroys the text, and cleared before the throw so
            // that one discovery fails. discoveryError instead stays set and comes back as a
            // failure result, not an exception.
            const QString text = *failNextDiscovery;
            failNextDiscovery.reset();
            throw StateError(text);
        }
        if (discoveryError) {
            co_return TunnelObserverResult::failure(QStringLiteral("/usr/bin/tunnel-client"), *discoveryError);
        }
        co_return TunnelObserverResult(listed, QStringLiteral("/usr/bin/tunnel-client"), std::nullopt);
    };
    options.services.tokenUsage.recordSessionUsage =
        [this](QMap<QString, qint64> tokens) -> QCoro::Task<TokenUsageSnapshot> {
        ++recordings;
        const std::chrono::milliseconds delay = recordingDelay;
        if (delay.count() > 0) {
            co_await clock->sleep(delay);
        }
        if (failNextRecording) {
            const QString text = *failNextRecording;
            failNextRecording.reset();
            throw StateError(text);
        }
        qint64 total = 0;
        for (const qint64 value : std::as_const(tokens)) {
            total += value;
        }
        // Replaces the total only: tokens {a: 3, b: 4} with recordedTotal 100 give a total of 100
        // instead of 7, and the map goes back unchanged.
        if (recordedTotal) {
            total = *recordedTotal;
        }
        co_return TokenUsageSnapshot(total, tokens, {});
    };
    options.packageVersion = []() -> QCoro::Task<PackageVersion> {
        co_return PackageVersion{QStringLiteral("1.2.3"), QStringLiteral("7")};
    };
    // Runs after the defaults above are set, so a test can replace any of them.
    if (setup.configure) {
        setup.configure(options);
    }
    controller = std::make_unique<AppController>(&desktop, std::move(options));
    QObject::connect(controller.get(), &AppController::changed, [this] { ++changes; });
}

ControllerFixture::~ControllerFixture() {
    if (controller) {
        // The controller is passed as a parameter, not captured: the lambda is a temporary that
        // dies with this statement, while parameters live in the coroutine's own frame.
        PendingTask<bool> done([](AppController &c) -> QCoro::Task<bool> {
            co_await c.shutdown();
            co_return true;
        }(*controller));
        driveUntil(*clock, [&] { return done.done(); }, std::chrono::milliseconds(10));
    }
    // A task the test gave up on (it failed) ends now that the controller
    // has shut down, before what it uses goes; one that cannot be ended
    // keeps the controller for good.
    if (tasksGivenUpOn(*clock) > 0 && endTasksGivenUpOn(*clock) > 0) {
        ADD_FAILURE() << "a task of this test could not be ended; its controller is kept";
        (void)controller.release();
        return;
    }
    controller.reset();
    pumpEvents();
}

void ControllerFixture::writeProjects(const QList<ProjectProfile> &projects) {
    ProjectStore store(AppPaths::current());
    runTask(store.save(projects));
}

QList<ProjectProfile> ControllerFixture::storedProjects() {
    ProjectStore store(AppPaths::current());
    return runTask(store.load());
}

void ControllerFixture::advance(std::chrono::milliseconds total, std::chrono::milliseconds step) {
    pumpEvents();
    for (std::chrono::milliseconds done{0}; done < total; done += step) {
        // The last step is cut to what remains: a total of 25 ms in steps of 10 advances by 10, 10
        // and 5. The step must be above zero or the loop never ends.
        clock->advance(std::min(step, total - done));
        pumpEvents();
    }
}

void ControllerFixture::run(QCoro::Task<void> &&task, std::chrono::milliseconds step,
                            std::chrono::milliseconds realTimeout) {
    // Taking the task by value moves it into the wrapper's frame, which keeps it alive across
    // suspensions.
    PendingTask<bool> pending([](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    }(std::move(task)));
    if (!driveUntil(*clock, [&] { return pending.done(); }, step, realTimeout)) {
        // Registered before the throw, so the destructor can still find the unfinished task
        // through this clock.
        keepGivenUpOn(*clock, pending.finished());
        throw std::runtime_error("the driven task did not finish");
    }
    pending.result();
}

void ControllerFixture::initialize() { run(controller->initialize()); }

ProjectProfile makeProject(const QString &id, const QString &profileName, const QString &mcpUrl,
                           const QString &folder) {
    ProjectProfileData data;
    data.id = id;
    data.name = id;
    data.tunnelProfile = profileName;
    data.serenaMcpUrl = mcpUrl;
    data.projectPath = folder;
    data.autoStart = false;
    return ProjectProfile(std::move(data));
}

TunnelProfile makeProfile(const QString &name, const QString &mcpUrl, const QString &folder) {
    TunnelProfileData data;
    data.name = name;
    // Only the text is built, no file is created: "alpha" gives "/profiles/alpha.yaml".
    data.path = QStringLiteral("/profiles/") + name + QStringLiteral(".yaml");
    data.mcpServerUrl = mcpUrl;
    data.projectPath = folder;
    data.state = TunnelProfileState::ready;
    return TunnelProfile(std::move(data));
}

} // namespace vendrel::test
