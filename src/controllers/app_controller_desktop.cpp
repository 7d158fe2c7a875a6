// Presence notifications and launch at login.

#include "controllers/app_controller.h"

#include "controllers/app_controller_internal.h"
#include "controllers/profile_linking.h"
#include "core/background_task.h"
#include "services/tunnels/tunnel_profile_service.h"
#include "services/desktop/startup_service.h"

#include <exception>
#include <utility>
#include <vector>

namespace vendrel {

namespace {

// Launch at login through the login entry of this platform.
class StartupLaunchAtLogin final : public LaunchAtLogin {
public:
    explicit StartupLaunchAtLogin(std::shared_ptr<StartupService> service) : _service(std::move(service)) {}

    QCoro::Task<bool> isEnabled() override {
        // The service is held by a local copy because a coroutine can still be suspended when this
        // object goes away; the copy in its frame keeps the service alive until the awaited call
        // returns. The two methods below do the same.
        auto service = _service;
        co_return co_await service->isEnabled();
    }
    QCoro::Task<void> setEnabled(bool enabled) override {
        auto service = _service;
        co_await service->setEnabled(enabled);
    }
    QCoro::Task<bool> repairIfEnabled() override {
        auto service = _service;
        co_return co_await service->repairIfEnabled();
    }

private:
    std::shared_ptr<StartupService> _service;
};

} // namespace

std::shared_ptr<LaunchAtLogin> systemLaunchAtLogin() {
    return std::make_shared<StartupLaunchAtLogin>(std::make_shared<StartupService>());
}

// Builds one sighting per profile, in the snapshot's order. Each starts from what the probe saw;
// where a linked project has a runtime that is not stopped, the supervisor's state replaces the
// probe's.
std::vector<PresenceSighting> AppController::_presenceSightings(const ManagerSnapshot &snapshot) const {
    std::vector<PresenceSighting> sightings;
    sightings.reserve(snapshot.profiles().size());
    // Read once, so that every sighting of this pass is judged against the same moment.
    const QDateTime now = _clock->now();
    for (const TunnelProfile &profile : snapshot.profiles()) {
        PresenceSighting seen = PresenceSighting::of(profile, now);
        const ProjectProfile *project = linkedManagedProject(profile, snapshot);
        // A missing project gives the end iterator, so the one test below covers both a profile
        // without a project and a project without a runtime.
        const auto runtime = project != nullptr ? _runtimes.constFind(project->id()) : _runtimes.cend();
        if (runtime != _runtimes.cend()) {
            const ProjectPresence status = judgeProjectPresence(profile, *runtime, true);
            // A project the supervisor does not run says nothing about a
            // tunnel started on its own: the probe does.
            if (status.word != ProjectStatusWord::stopped) {
                // A running tunnel is told with what its probe saw (its
                // client and last activity); anything else with what the
                // supervisor says of it.
                const bool probed = showsProbedRunningTunnel(status, profile);
                // The mark can stay set but not become set here: a state told by the supervisor
                // clears it.
                seen.reachableOnly = probed && seen.reachableOnly;
                seen.state = status.state;
                // A probed tunnel keeps the detail it came with. For one still waiting, a tunnel
                // PID of 4120 gives "Tunnel PID 4120" at the end of the text, and no PID gives a
                // dash in its place.
                if (!probed) {
                    seen.detail = status.line == ProjectStatusLine::waitingForTunnel
                                      ? QStringLiteral("Waiting for the tunnel to report ready \u00B7 Tunnel PID ") +
                                            (runtime->tunnelPid() ? QString::number(*runtime->tunnelPid())
                                                                  : QStringLiteral("\u2014"))
                                      : presenceNoticeDetail(runtime->lastMessage(),
                                                             _runtimeMessageAt.value(project->id()));
                }
            }
        }
        sightings.push_back(std::move(seen));
    }
    return sightings;
}

QCoro::Task<void> AppController::_handlePresenceTransitions(ManagerSnapshot snapshot) {
    // The states are remembered even when there is nobody to tell.
    std::vector<PresenceNotice> notices = _presence.observe(_presenceSightings(snapshot));
    // Placed after observe, so that it sees what this observation held back, and before the early
    // return, so that the wait starts even when nothing can be shown now.
    _schedulePresenceDue();
    DesktopNotifier *notifier = _desktop ? _desktop->notifications() : nullptr;
    if (notifier == nullptr || notices.empty()) {
        co_return;
    }
    // The notifier outlives the controller; a notice that fails is skipped.
    co_await showPresenceNotices(*notifier, std::move(notices));
}

void AppController::_schedulePresenceDue() {
    // One waiting loop at a time is enough, since the loop asks for the next due time again in
    // each round and so picks up notices held back while it runs.
    if (_presenceDueScheduled || !_presence.msUntilNextDue() || !_proceeds(*_life)) {
        return;
    }
    // Set before the call because the coroutine runs at once up to its first suspension. If it
    // finished there, a flag set afterwards would stay true and block later loops.
    _presenceDueScheduled = true;
    fireAndForget(_showDuePresenceNotices(), QStringLiteral("held-back presence notices"));
}

QCoro::Task<void> AppController::_showDuePresenceNotices() {
    // After a sleep the controller may be gone. These copies keep the clock alive through the wait
    // and let the check after it read the life state without going through the controller.
    auto life = _life;
    const std::shared_ptr<Clock> clock = _clock;
    while (true) {
        const std::optional<qint64> wait = _presence.msUntilNextDue();
        if (!wait) {
            break;
        }
        co_await clock->sleep(std::chrono::milliseconds(*wait));
        if (!_proceeds(*life)) {
            co_return;
        }
        // Each told as it stands now, in the supervisor's words.
        std::vector<PresenceNotice> notices =
            _snapshot ? _presence.takeDue(_presenceSightings(*_snapshot))
                      : _presence.takeDue();
        DesktopNotifier *notifier = _desktop ? _desktop->notifications() : nullptr;
        if (notifier != nullptr && !notices.empty()) {
            co_await showPresenceNotices(*notifier, std::move(notices));
            if (!_proceeds(*life)) {
                co_return;
            }
        }
    }
    // No co_await lies between the empty answer from msUntilNextDue and this line, so no notice
    // can be held back in between and miss its loop.
    _presenceDueScheduled = false;
}

// Names are compared by their key, not by their text. The result follows the snapshot's order, and
// a name given twice adds nothing. Without a snapshot or a usable name it is empty.
QList<TunnelProfile> AppController::_listedProfilesNamed(const QStringList &tunnelProfileNames) const {
    QList<TunnelProfile> named;
    if (!_snapshot) {
        return named;
    }
    QSet<QString> keys;
    for (const QString &name : tunnelProfileNames) {
        const QString key = tunnelProfileKey(name);
        // An empty key is left out, or one blank name would match every listed profile whose own
        // key is empty.
        if (!key.isEmpty()) {
            keys.insert(key);
        }
    }
    if (keys.isEmpty()) {
        return named;
    }
    // Every listed profile of such a name, however many share it.
    for (const TunnelProfile &profile : _snapshot->profiles()) {
        if (keys.contains(tunnelProfileKey(profile.name()))) {
            named.append(profile);
        }
    }
    return named;
}

void AppController::_noteStoppedByUser(const QString &tunnelProfileName) {
    _noteStoppedByUser(QStringList{tunnelProfileName});
}

// Works by path, since several listed profiles can share a name. A name that the current snapshot
// does not list is passed over.
void AppController::_noteStoppedByUser(const QStringList &tunnelProfileNames) {
    for (const TunnelProfile &profile : _listedProfilesNamed(tunnelProfileNames)) {
        _presence.noteStoppedByUser(profile.path());
        _keptRunningUnasked.remove(profile.path());
        _services.profiles->forgetPresence(profile);
    }
}

// Brackets the command between userCommandStarted and userCommandEnded for each matching profile,
// and passes a failure of the command on to the caller.
QCoro::Task<void> AppController::_asUserCommand(QStringList tunnelProfileNames, Action command) {
    auto life = _life;
    // The paths are fixed before the command runs. The snapshot can change meanwhile, and looking
    // the names up again could end other paths than were started.
    QStringList paths;
    for (const TunnelProfile &profile : _listedProfilesNamed(tunnelProfileNames)) {
        paths << profile.path();
        _keptRunningUnasked.remove(profile.path());
    }
    for (const QString &path : std::as_const(paths)) {
        _presence.userCommandStarted(path);
    }
    // Kept aside so that the paths are ended after a failure too. It is thrown again even when the
    // controller is gone, as it lives in this frame.
    std::exception_ptr failure;
    try {
        co_await command();
    } catch (...) {
        failure = std::current_exception();
    }
    if (life->alive) {
        for (const QString &path : std::as_const(paths)) {
            _presence.userCommandEnded(path);
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> AppController::setStartupEnabled(bool enabled) {
    co_await _run(QStringLiteral("Launch at login"), [this, enabled]() -> QCoro::Task<void> {
        auto life = _life;
        auto startup = _services.startup;
        co_await startup->setEnabled(enabled);
        // The state is read back instead of taken from the request. If enabling left the entry
        // off, the field becomes false and the message says disabled.
        const bool on = co_await startup->isEnabled();
        if (!life->alive) {
            co_return;
        }
        _startupEnabled = on;
        _statusMessage = on ? QStringLiteral("Launch at login enabled") : QStringLiteral("Launch at login disabled");
    });
}

} // namespace vendrel
