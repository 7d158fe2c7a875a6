#pragma once

// A tunnel profile service over the fake tunnel-client, a memory secure
// store and a manual clock, with its console lines collected.

#include "services/tunnels/tunnel_profile_service.h"

#include "core/clock.h"
#include "models/profile_console_event.h"
#include "services/settings/credential_service.h"
#include "services/supervision/ownership_guard_service.h"
#include "support/clock_driving.h"
#include "support/error_capture.h"
#include "support/fake_peers.h"
#include "support/scoped_process_inspector.h"
#include "support/test_support.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace vendrel {
class MemorySecureStore;
}

namespace vendrel::test {

struct TunnelServiceSetup {
    TunnelProfileServicePeers peers{};
    // Whether the fake tunnel-client and serena come first on PATH.
    bool fakesOnPath = true;
    // Whether the service sees the machine's processes through the
    // fixture's processes (this test's alone, its looks counted).
    bool scopedProcesses = false;
    TunnelAdminPortRepairService::StartOffset portSearchStart{};
    TunnelAdminPortRepairService::PortRange portSearchRange = TunnelAdminPortRepairService::defaultRange;
};

class TunnelServiceFixture {
public:
    explicit TunnelServiceFixture(TunnelServiceSetup setup = {});
    ~TunnelServiceFixture();

    TemporaryAppData appData;
    std::optional<ScopedEnvironment> path;
    FakePeers fakes;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<MemorySecureStore> store;
    std::unique_ptr<CredentialService> credentials;
    OwnershipGuardService guard;
    // The processes of this test, as the service sees them when its setup
    // asks for scopedProcesses.
    std::shared_ptr<ScopedProcessInspector> processes =
        std::make_shared<ScopedProcessInspector>(fakes.controlDirectory());
    std::unique_ptr<TunnelProfileService> service;

    // Profile names of this test alone: tunnel-client processes are found
    // machine-wide by profile name, and tests run side by side.
    const QString alpha = uniqueProfileName(QStringLiteral("alpha"));
    const QString beta = uniqueProfileName(QStringLiteral("beta"));
    static QString uniqueProfileName(const QString &base);

    struct Line {
        ProfileConsoleEvent event;
        qint64 deliveredAtMs; // the manual clock's monotonic reading at delivery
    };
    QList<Line> delivered;

    // Stores a runtime key and gives its credential id.
    QString saveCredential(const QString &secret);
    // The profile as the service's discovery lists it.
    TunnelProfile listed(const QString &name);
    // The texts of the console lines delivered so far.
    QStringList lines() const;
    // Forgets the lines delivered so far.
    void clearLines() { delivered.clear(); }

    // Runs a task of the service to its end, moving the clock by a step
    // while it sleeps, but never while a one-shot tunnel-client command
    // runs (its time-out is on the same clock).
    template <typename T>
    T run(QCoro::Task<T> &&task, std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        return runDriven(std::move(task), *clock, step, [this] { return !oneShotCommandRuns(); });
    }
    void run(QCoro::Task<void> &&task);
    // As run, for a task that waits long on the clock and runs a
    // tunnel-client command between the waits: bounded by clockLimit on the
    // clock rather than by the total real time.
    template <typename T>
    T runWithin(QCoro::Task<T> &&task, std::chrono::milliseconds clockLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
        return runDrivenWithin(std::move(task), *clock, clockLimit, step, [this] { return !oneShotCommandRuns(); });
    }
    // Whether a fake that is not a long-running tunnel is still running.
    bool oneShotCommandRuns() const;

    // A tunnel of the named profile on a free port, started by the service
    // with a stored key and ready; its launch line is already forgotten.
    TunnelProfile startedTunnel(const QString &name, const QString &secret, QString *credentialId = nullptr);

    // The "tunnel-client run" calls logged by the fakes.
    QList<FakeCall> runCalls() const;

private:
    // The tunnels logged so far: pid and start time.
    mutable QSet<QPair<qint64, qint64>> _tunnels;
};

} // namespace vendrel::test
