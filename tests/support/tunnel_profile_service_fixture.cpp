#include "support/tunnel_profile_service_fixture.h"

#include "core/errors.h"
#include "core/storage/app_paths.h"
#include "platform/memory_secure_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QPair>
#include <QSet>

#include <signal.h>
#include <unistd.h>

namespace vendrel::test {

TunnelServiceFixture::TunnelServiceFixture(TunnelServiceSetup setup)
    : store(std::make_shared<MemorySecureStore>()),
      credentials(std::make_unique<CredentialService>(store, AppPaths::current(), clock)) {
    if (setup.fakesOnPath) {
        path.emplace("PATH", fakesDirectory() + ":" + qEnvironmentVariable("PATH"));
    }
    TunnelProfileServiceOptions options;
    options.clock = clock;
    // The observer's requests and probes run on real time: their limits are
    // never reached against the local fakes, and the fakes stamp real time.
    options.observerClock = Clock::system();
    options.peers = std::move(setup.peers);
    if (setup.scopedProcesses) {
        options.processes = processes;
    }
    options.portSearchStart = std::move(setup.portSearchStart);
    options.portSearchRange = setup.portSearchRange;
    service = std::make_unique<TunnelProfileService>(*credentials, guard, std::move(options));
    QObject::connect(service.get(), &TunnelProfileService::consoleEvents, service.get(),
                     [this](const ProfileConsoleEvent &event) { delivered.append({event, clock->monotonicMs()}); });
}

TunnelServiceFixture::~TunnelServiceFixture() {
    if (service) {
        try {
            runTask(service->dispose());
        } catch (...) {
        }
        service.reset();
    }
    fakes.stopAll();
}

QString TunnelServiceFixture::saveCredential(const QString &secret) {
    return runTask(credentials->save(QStringLiteral("OpenAI"), QStringLiteral("test key"), secret)).id();
}

TunnelProfile TunnelServiceFixture::listed(const QString &name) {
    const TunnelObserverResult listing = run(service->discover());
    for (const TunnelProfile &profile : listing.profiles()) {
        if (profile.name() == name) {
            return profile;
        }
    }
    throw std::runtime_error(("profile not listed: " + name + " " + listing.error().value_or(QString())).toStdString());
}

QStringList TunnelServiceFixture::lines() const {
    QStringList texts;
    for (const Line &line : delivered) {
        texts << line.event.text();
    }
    return texts;
}

void TunnelServiceFixture::run(QCoro::Task<void> &&task) {
    auto wrapped = [](QCoro::Task<void> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    runDriven(wrapped(std::move(task)), *clock, std::chrono::milliseconds(100),
              [this] { return !oneShotCommandRuns(); });
}

QString TunnelServiceFixture::uniqueProfileName(const QString &base) {
    static int serial = 0;
    return base + "-" + QString::number(QCoreApplication::applicationPid()) + "-" + QString::number(++serial);
}

bool TunnelServiceFixture::oneShotCommandRuns() const {
    // The service runs its one-shot commands as children of this process and
    // launches its tunnels detached; a tunnel the test started itself is a
    // child too, known by its logged pid and start time. A child counts from
    // its fork until it is reaped, which is when its end is read. Only the
    // kernel's list of children is read: no scan of the machine's processes,
    // which costs more the more the machine runs.
    // The call log is read again only for a child it has not named yet.
    bool reread = false;
    for (const qint64 pid : childProcessIds()) {
        const std::optional<qint64> started = processStartTicks(pid);
        if (!started || _tunnels.contains({pid, *started})) {
            continue;
        }
        if (!reread) {
            reread = true;
            for (const FakeCall &call : runCalls()) {
                const auto ticks = call.raw.find("startTicks");
                if (ticks != call.raw.end() && ticks->is_number_integer()) {
                    _tunnels.insert({call.pid, ticks->get<qint64>()});
                }
            }
            if (_tunnels.contains({pid, *started})) {
                continue;
            }
        }
        return true;
    }
    return false;
}

TunnelProfile TunnelServiceFixture::startedTunnel(const QString &name, const QString &secret, QString *credentialId) {
    fakes.writeProfile(name, freeLoopbackPort());
    const QString id = saveCredential(secret);
    if (credentialId) {
        *credentialId = id;
    }
    const TunnelProfile started = run(service->start(listed(name), id));
    if (started.state() != TunnelProfileState::ready || !waitUntil([this] { return !delivered.isEmpty(); })) {
        throw std::runtime_error(("tunnel did not start: " + started.lastMessage()).toStdString());
    }
    clearLines();
    return started;
}

QList<FakeCall> TunnelServiceFixture::runCalls() const {
    QList<FakeCall> runs;
    for (const FakeCall &call : fakes.calls(QStringLiteral("tunnel-client"))) {
        if (!call.argv.isEmpty() && call.argv.first() == QLatin1String("run")) {
            runs << call;
        }
    }
    return runs;
}

} // namespace vendrel::test
