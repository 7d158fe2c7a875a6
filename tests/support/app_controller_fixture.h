#pragma once

// A controller over a temporary data folder, a memory secure store, a
// manual clock and a scripted tunnel-client listing, with its notifications
// and tray updates counted.

#include "controllers/app_controller.h"
#include "support/app_controller_test_access.h"
#include "support/clock_driving.h"
#include "support/test_support.h"

#include <QList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>
#include <utility>
#include <vector>

namespace vendrel {
class MemorySecureStore;
}

namespace vendrel::test {

// Records the desktop notifications shown; fails each one while told to.
class RecordingNotifier final : public DesktopNotifier {
public:
    struct Shown {
        QString title;
        QString body;
        NotificationKind kind;
    };
    QCoro::Task<void> show(QString body, NotificationKind kind, QString title) override {
        if (fail) {
            throw std::runtime_error("the notification was refused");
        }
        shown.push_back(Shown{title, body, kind});
        co_return;
    }
    // The notifications of one kind.
    std::vector<Shown> ofKind(NotificationKind kind) const {
        std::vector<Shown> result;
        for (const Shown &item : shown) {
            if (item.kind == kind) {
                result.push_back(item);
            }
        }
        return result;
    }

    bool fail = false;
    std::vector<Shown> shown;
};

// Records what the controller hands to the tray (and, once a test turns
// the notifier on, the notifications).
class RecordingDesktop final : public DesktopLifecycle {
public:
    DesktopNotifier *notifications() override { return withNotifier ? &notifier : nullptr; }
    void setOnStartAll(std::function<void()> callback) override { onStartAll = std::move(callback); }
    void setOnStopAll(std::function<void()> callback) override { onStopAll = std::move(callback); }
    void setStatusSummary(const QString &summary) override { traySummaries << summary; }
    QCoro::Task<void> updateProcessActionAvailability(bool canStartAll, bool canStopAll) override {
        trayUpdates.emplace_back(canStartAll, canStopAll);
        co_return;
    }
    QCoro::Task<void> exitApplication() override {
        ++exits;
        co_return;
    }

    std::function<void()> onStartAll;
    std::function<void()> onStopAll;
    std::vector<std::pair<bool, bool>> trayUpdates;
    QStringList traySummaries;
    int exits = 0;
    bool withNotifier = false;
    RecordingNotifier notifier;
};

struct ControllerSetup {
    // Changes the options before the controller is built.
    std::function<void(AppControllerOptions &)> configure{};
};

class ControllerFixture {
public:
    explicit ControllerFixture(ControllerSetup setup = {});
    ~ControllerFixture();

    TemporaryAppData appData;
    // No tool of the machine is found: PATH names an empty folder.
    QTemporaryDir emptyBin;
    std::optional<ScopedEnvironment> path;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemorySecureStore> secrets;
    RecordingDesktop desktop;

    // The listing the scripted tunnel-client discovery gives.
    QList<TunnelProfile> listed;
    std::optional<QString> discoveryError;
    // How long each discovery takes on the manual clock.
    std::chrono::milliseconds discoveryDelay{0};
    // The next discovery fails with this text.
    std::optional<QString> failNextDiscovery;
    int discoveries = 0;
    // Recorded token estimates: one per refresh (and token refresh).
    int recordings = 0;
    // How long each recording takes on the manual clock, and a failure of
    // the next one.
    std::chrono::milliseconds recordingDelay{0};
    std::optional<QString> failNextRecording;
    // When set, the total the recording gives back instead of the sum of
    // the estimate.
    std::optional<qint64> recordedTotal;

    std::unique_ptr<AppController> controller;
    int changes = 0;

    AppControllerTestAccess access() { return AppControllerTestAccess(*controller); }
    // Writes projects.json.
    void writeProjects(const QList<ProjectProfile> &projects);
    QList<ProjectProfile> storedProjects();

    // Pumps the event loop and moves the clock on in steps.
    void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = std::chrono::milliseconds(10));
    void pump() { pumpEvents(); }
    template <typename T>
    T run(QCoro::Task<T> &&task, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
        return runDriven(std::move(task), *clock, step);
    }
    // realTimeout bounds the real time it may take: a task over a list of
    // many megabytes takes longer on a busy machine.
    void run(QCoro::Task<void> &&task, std::chrono::milliseconds step = std::chrono::milliseconds(10),
             std::chrono::milliseconds realTimeout = std::chrono::milliseconds(20000));
    // initialize() and the controller's start-up tasks left waiting.
    void initialize();
};

// A project of the fixture's kind.
ProjectProfile makeProject(const QString &id, const QString &profileName, const QString &mcpUrl = {},
                           const QString &folder = {});
// A listed profile.
TunnelProfile makeProfile(const QString &name, const QString &mcpUrl = {}, const QString &folder = {});

} // namespace vendrel::test
