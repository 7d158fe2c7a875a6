/*
 * Backs the process-supervisor tests with a simulated machine: tables of processes, listening
 * ports and recorded ends answer in place of the operating system, through the callbacks that
 * `peers()` builds. Those callbacks point back at the machine, so it has to outlive the supervisor
 * that holds them. Tunnels are table entries, but a Serena start runs a real `/bin/sh` child, so
 * real exits and simulated time must be kept in step. The fixture does this by running starts,
 * stops and monitor passes on a manual clock that stands still while a real child is ending. The
 * access functions at the top read a supervisor's private session state and run single steps of
 * it.
 */
#include "support/supervisor_test_support.h"

#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_observer_service.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaObject>
#include <QRegularExpression>
#include <QUrl>

#include <signal.h>

namespace vendrel {

// ---------------------------------------------------------------- access

ProcessSupervisorTestAccess::SessionView ProcessSupervisorTestAccess::session(ProcessSupervisor &supervisor,
                                                                             const QString &projectId) {
    // A project without a session gives the view's default values rather than an error.
    SessionView view;
    const auto session = supervisor._existingSession(projectId);
    if (!session) {
        return view;
    }
    view.launchedTunnelPid = session->launchedTunnelPid;
    view.tunnelAdopted = session->tunnelAdopted;
    view.stopRequested = session->stopRequested;
    view.busy = session->busy;
    view.identityFailures = session->identityFailures;
    view.serenaCheckFailures = session->serenaCheckFailures;
    view.readinessFailures = session->readinessFailures;
    view.livenessFailures = session->livenessFailures;
    view.controlPlaneDegradedCount = session->controlPlaneDegradedCount;
    view.controlPlaneInvalidCount = session->controlPlaneInvalidCount;
    view.recoveryFailures = session->recoveryFailures;
    view.nextRecoveryAt = session->nextRecoveryAt;
    view.discoveredSerenaPid = session->discoveredSerenaPid;
    // Without a held child the pid field keeps its default. With one it is the shell's pid, which
    // differs from the pid holding the port when the machine sets `serenaListensThroughAChild`.
    if (session->serenaProcess) {
        view.serenaChildPid = session->serenaProcess->pid();
    }
    view.hasObservedProfile = session->observedProfile.has_value();
    return view;
}

// The id is taken by value because a coroutine's parameters live in its frame: a reference to a
// caller's temporary could dangle after the first suspension. The supervisor is a reference and
// must outlive the task.
QCoro::Task<bool> ProcessSupervisorTestAccess::isSerenaRunning(ProcessSupervisor &supervisor, QString projectId,
                                                               bool allowGrace, bool allowLiveEndpointFailureGrace,
                                                               bool requireProcessEvidenceForGrace) {
    co_return co_await supervisor._isSerenaRunning(supervisor._existingSession(projectId), allowGrace,
                                                   allowLiveEndpointFailureGrace, requireProcessEvidenceForGrace);
}

QCoro::Task<bool> ProcessSupervisorTestAccess::isTunnelRunning(ProcessSupervisor &supervisor, QString projectId) {
    co_return co_await supervisor._isTunnelRunning(supervisor._existingSession(projectId));
}

QCoro::Task<void> ProcessSupervisorTestAccess::monitor(ProcessSupervisor &supervisor) {
    co_await supervisor._monitor();
}

QCoro::Task<void> ProcessSupervisorTestAccess::recover(ProcessSupervisor &supervisor, QString projectId) {
    co_await supervisor._recoverSession(supervisor._existingSession(projectId));
}

void ProcessSupervisorTestAccess::armSocketPressure(ProcessSupervisor &supervisor, const QString &projectId,
                                                    const QString &reason) {
    supervisor._armSystemSocketPressure(supervisor._existingSession(projectId), reason);
}

bool ProcessSupervisorTestAccess::socketPressureActive(ProcessSupervisor &supervisor) {
    return supervisor._systemSocketPressureActive();
}

bool ProcessSupervisorTestAccess::monitorRunning(ProcessSupervisor &supervisor) { return supervisor._monitorRunning; }

void ProcessSupervisorTestAccess::failRecovery(ProcessSupervisor &supervisor, const QString &projectId) {
    supervisor._registerRecoveryFailure(supervisor._existingSession(projectId), QStringLiteral("test"));
}

// Clears the time of the next attempt but leaves the failure count, so a further failure counts on
// from the earlier ones. The project must already have a session.
void ProcessSupervisorTestAccess::endBackOff(ProcessSupervisor &supervisor, const QString &projectId) {
    supervisor._existingSession(projectId)->nextRecoveryAt.reset();
}

// Needs no supervisor object, as the probe is a static function. The shared pointer is moved into
// it, so the client stays alive while the request is suspended.
QCoro::Task<void> ProcessSupervisorTestAccess::probeSerenaHttp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url) {
    co_await ProcessSupervisor::_probeSerenaHttp(std::move(http), std::move(url));
}

QCoro::Task<bool> ProcessSupervisorTestAccess::probeSerenaMcp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url) {
    co_return co_await ProcessSupervisor::_probeSerenaMcp(std::move(http), std::move(url));
}

// Needs an existing session. Afterwards `hasObservedProfile` reads false until a profile is stored
// again.
void ProcessSupervisorTestAccess::forgetObservedProfile(ProcessSupervisor &supervisor, const QString &projectId) {
    supervisor._existingSession(projectId)->observedProfile.reset();
}

int ProcessSupervisorTestAccess::httpRequestsInFlight(const ProcessSupervisor &supervisor) {
    return tunnelRequestsInFlight(supervisor) + serenaRequestsInFlight(supervisor);
}

// Zero stands for a missing observer as well as for an idle client, so it does not prove that a
// client was ever made.
int ProcessSupervisorTestAccess::tunnelRequestsInFlight(const ProcessSupervisor &supervisor) {
    return supervisor._observer ? supervisor._observer->adminClient().requestsInFlight() : 0;
}

int ProcessSupervisorTestAccess::serenaRequestsInFlight(const ProcessSupervisor &supervisor) {
    return supervisor._serenaHttp ? supervisor._serenaHttp->requestsInFlight() : 0;
}

namespace test {

namespace {

// Divides the two sorts of pid that `alive()` tells apart. Linux pids stay below 2^22 (4,194,304),
// so a real child can never fall on the simulated side.
constexpr qint64 fakePidFloor = 90'000'000;

std::optional<int> portOf(const QString &address) {
    QString text = address.trimmed();
    if (!text.contains(QLatin1String("://"))) {
        text.prepend(QLatin1String("http://"));
    }
    const QUrl url(text);
    if (!url.isValid()) {
        return std::nullopt;
    }
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    return port > 0 ? std::optional<int>(port) : std::nullopt;
}

// Finds the value only as a separate argument after `--profile`; a joined `--profile=name` is not
// recognised. A missing option, or one with nothing after it, gives an empty string.
QString profileArgument(const QStringList &arguments) {
    const int at = static_cast<int>(arguments.indexOf(QStringLiteral("--profile")));
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

} // namespace

// The default lookup reads `profiles` at each call, so profiles listed later are found too. It
// ignores case, and 0 means that no port is known, in which case a launched tunnel gets no
// listener. It captures `this`, so the machine must stay where it was made.
FakeMachine::FakeMachine() {
    healthPortOf = [this](const QString &profile) {
        for (const TunnelProfile &listed : profiles) {
            if (listed.name().compare(profile, Qt::CaseInsensitive) == 0) {
                return portOf(listed.healthAddress()).value_or(0);
            }
        }
        return 0;
    };
}

// A port has one holder: giving it to a new process takes it from the former one, which stays
// alive without it. With no port the process can still be found by pid, or by profile name if it
// is a tunnel.
qint64 FakeMachine::addProcess(const QString &kind, const QString &key, std::optional<int> listenPort) {
    const qint64 pid = _nextPid++;
    processes[pid] = Process{kind, key};
    if (listenPort) {
        listeners[*listenPort] = pid;
    }
    return pid;
}

// A simulated process lives as long as its table entry, a real one only while its held process
// still runs. Asking about a real process that has ended removes its entry, so callers must not be
// iterating over `processes` or holding a reference to that entry.
bool FakeMachine::alive(qint64 pid) {
    const auto found = processes.find(pid);
    if (found == processes.end()) {
        return false;
    }
    if (pid < fakePidFloor && !(found->second.held && found->second.held->running())) {
        _forget(pid);
        return false;
    }
    return true;
}

// Takes every port of the pid along, since one process may hold several. Watchers are not told
// here, unlike in `kill()`, `exit()` and `vanish()`.
void FakeMachine::_forget(qint64 pid) {
    processes.erase(pid);
    std::erase_if(listeners, [pid](const auto &listener) { return listener.second == pid; });
}

// Sends the signal but leaves the table alone; each entry goes when `alive()` next looks and finds
// the process ended.
void FakeMachine::killRealProcesses() {
    for (const auto &[pid, process] : processes) {
        if (process.held) {
            process.held->signal(SIGKILL);
        }
    }
}

namespace {

// Whether the running process is on its way out: a terminate or kill signal
// waits for it (a fatal one marks each of its threads with SIGKILL at once),
// or it has begun its exit (PF_EXITING among the flags, the 9th field of
// /proc/<pid>/stat).
bool processEnding(qint64 pid) {
    // In the kernel's masks signal n is bit n-1, so SIGTERM (15) is 0x4000 and SIGKILL (9) is
    // 0x100. Together the mask is 0x4100, and a pending value of 0000000000004000 matches it.
    constexpr qulonglong fatal = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGKILL - 1));
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // `SigPnd` holds the signals waiting for the thread, `ShdPnd` those sent to the
            // process as a whole, so both have to be read. Each label is seven characters long,
            // which is what `mid(7)` cuts off, and the value is hexadecimal.
            if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
                bool ok = false;
                const qulonglong pending = line.mid(7).trimmed().toULongLong(&ok, 16);
                if (ok && (pending & fatal) != 0) {
                    return true;
                }
            }
        }
    }
    constexpr qulonglong exiting = 0x4;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // No readable entry means that the process is already gone; `realEndUnderWay()` covers that
    // case by asking `running()` first.
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so the split starts after the last one. Index 0 is then the state, field 3, which puts field
    // 9 at index 6: in `12 (sh) S 1 12 12 0 -1 4194308 ...` that is 4194308, whose bit 0x4 is set.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 6 && (fields.at(6).toULongLong() & exiting) != 0;
}

} // namespace

// True from the start of a real child's end until its `ProcessGroupChild` has reported it; the
// fixture holds the clock still meanwhile. Children whose owner let go of them are left out, as no
// report would come to set the clock going again.
bool FakeMachine::realEndUnderWay() const {
    for (const RealChild &real : _realChildren) {
        const std::shared_ptr<ProcessGroupChild> child = real.child.lock();
        if (!child || child->hasExited() || !real.held) {
            continue;
        }
        // Not reaped while it has not reported its end (the reaping runs on
        // this thread's event loop), so its id still names it.
        if (!real.held->running() || processEnding(real.held->pid())) {
            return true;
        }
    }
    return false;
}

// Replaces whatever stood under the pid and gives the entry no held process. Below `fakePidFloor`
// such an entry is forgotten at the first `alive()`, so a process meant to be seen alive needs a
// pid from 90,000,000 up. Ports still listed for that pid belong to the new process.
void FakeMachine::addProcessAt(qint64 pid, const QString &kind, const QString &key) {
    processes[pid] = Process{kind, key};
}

// The table treats the process as ended at once, while a real child's exit reaches its
// `ProcessGroupChild` later through the event loop. The port entry stays behind, but
// `listenerOf()` passes over it because the pid is no longer alive.
void FakeMachine::kill(qint64 pid) {
    if (const auto found = processes.find(pid); found != processes.end() && found->second.held) {
        found->second.held->signal(SIGKILL);
    }
    processes.erase(pid);
    ends[pid] = ProcessEnd{.exitCode = std::nullopt, .signal = SIGKILL};
    _ended(pid);
}

// Meant for simulated processes: no signal is sent, and once the entry is gone
// `killRealProcesses()` can no longer reach a real child.
void FakeMachine::exit(qint64 pid, int code) {
    processes.erase(pid);
    ends[pid] = ProcessEnd{.exitCode = code, .signal = std::nullopt};
    _ended(pid);
}

// Records no end, so `launchedProcessEnd` has nothing new to tell: the process is gone and how it
// ended stays unknown. Watchers still hear of it.
void FakeMachine::vanish(qint64 pid) {
    processes.erase(pid);
    _ended(pid);
}

void FakeMachine::_ended(qint64 pid) {
    const auto found = _watchers.find(pid);
    if (found == _watchers.end()) {
        return;
    }
    // The list is taken out before anything is called, so a watch fires at most once and a later
    // process under the same pid starts without watchers.
    std::vector<std::function<void()>> callbacks = std::move(found->second);
    _watchers.erase(found);
    // Seen from the event loop, as a pidfd turning readable is.
    for (std::function<void()> &callback : callbacks) {
        // Queued delivery needs an application object and a running event loop; until events are
        // processed the supervisor does not learn of the end.
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(callback), Qt::QueuedConnection);
    }
}

// Listing a name again replaces its whole profile, fields not set here included. Names are
// compared exactly, although the port lookup ignores case. The message is fixed at this call, so
// changing `notReadyMessage` later does not alter a listed profile.
void FakeMachine::listProfile(const QString &name, int healthPort, TunnelProfileState state) {
    TunnelProfileData d;
    d.name = name;
    d.path = "/profiles/" + name + ".yaml";
    d.healthAddress = "127.0.0.1:" + QString::number(healthPort);
    d.state = state;
    d.lastMessage = state == TunnelProfileState::ready ? QStringLiteral("Tunnel is ready") : notReadyMessage;
    for (TunnelProfile &listed : profiles) {
        if (listed.name() == name) {
            listed = TunnelProfile(d);
            return;
        }
    }
    profiles.append(TunnelProfile(d));
}

// The helper lambdas are locals and are therefore captured by copy, while the machine is captured
// by pointer. Its flags are read at each call, so a test can change `ready`, `live` or
// `controlPlane` while the supervisor runs.
ProcessSupervisorPeers FakeMachine::peers() {
    ProcessSupervisorPeers p;
    using Pid = ProcessSupervisorPeers::Pid;
    auto listenerOf = [this](const QString &address) -> Pid {
        const std::optional<int> port = portOf(address);
        if (!port) {
            return std::nullopt;
        }
        const auto found = listeners.find(*port);
        if (found == listeners.end() || !alive(found->second)) {
            return std::nullopt;
        }
        // With a delay of 5000 ms and a start at clock reading 1000, the port stays hidden up to
        // 5999 and shows from 6000 on. The process itself counts as alive throughout, as a program
        // still loading does.
        if (const auto from = _listensFrom.find(*port);
            from != _listensFrom.end() && clock && clock->monotonicMs() < from->second) {
            return std::nullopt; // still loading: its port is not open yet
        }
        return found->second;
    };
    // An empty key matches any process of the kind. The `alive()` call has to come first: it may
    // remove the entry, and `processes.at()` throws for a pid that is not there.
    auto isKind = [this](qint64 pid, const QString &kind, const QString &key) {
        if (!alive(pid)) {
            return false;
        }
        const Process &process = processes.at(pid);
        return process.kind == kind && (key.isEmpty() || process.key.compare(key.trimmed(), Qt::CaseInsensitive) == 0);
    };
    // The pid is noted before a refusal, so `terminated` lists attempts as well as successes. An
    // unkillable process throws and stays alive.
    auto end = [this](qint64 pid) {
        terminated.append(pid);
        const auto found = processes.find(pid);
        if (found != processes.end() && found->second.unkillable) {
            throw StateError("Access is denied for PID " + QString::number(pid) + ".");
        }
        kill(pid);
    };

    p.pidExists = [this](qint64 pid) -> QCoro::Task<bool> { co_return alive(pid); };
    p.isSerenaPidForProject = [isKind](qint64 pid, QString folder) -> QCoro::Task<bool> {
        co_return isKind(pid, QStringLiteral("serena"), folder);
    };
    p.findSerenaPidForProject = [listenerOf, isKind](QString url, QString folder) -> QCoro::Task<Pid> {
        const Pid pid = listenerOf(url);
        co_return pid && isKind(*pid, QStringLiteral("serena"), folder) ? pid : std::nullopt;
    };
    p.findListeningPidByAddress = [listenerOf](QString address) -> QCoro::Task<Pid> { co_return listenerOf(address); };
    p.findListenerByAddress = [this, listenerOf](QString address) -> QCoro::Task<std::optional<ListeningProcess>> {
        const Pid pid = listenerOf(address);
        if (!pid) {
            co_return std::nullopt;
        }
        co_return ListeningProcess{pid, processes.at(*pid).kind};
    };
    // The blank check is needed because `isKind()` takes an empty key as a match for any tunnel.
    p.isTunnelClientPidForProfile = [isKind](qint64 pid, QString profile) -> QCoro::Task<bool> {
        co_return !profile.trimmed().isEmpty() && isKind(pid, QStringLiteral("tunnel"), profile);
    };
    // The empty key is deliberate here: any tunnel on the port will do, whatever its profile.
    p.findTunnelPidByAddress = [listenerOf, isKind](QString address) -> QCoro::Task<Pid> {
        const Pid pid = listenerOf(address);
        co_return pid && isKind(*pid, QStringLiteral("tunnel"), QString()) ? pid : std::nullopt;
    };
    p.findTunnelPidForProfile = [listenerOf, isKind](QString address, QString profile) -> QCoro::Task<Pid> {
        const Pid pid = listenerOf(address);
        co_return pid && isKind(*pid, QStringLiteral("tunnel"), profile) ? pid : std::nullopt;
    };
    p.findTunnelPidByProfileName = [this, isKind](QString profile) -> QCoro::Task<Pid> {
        QList<qint64> pids; // a look can forget an ended process
        for (const auto &[pid, process] : processes) {
            pids.append(pid);
        }
        for (const qint64 pid : pids) {
            if (isKind(pid, QStringLiteral("tunnel"), profile)) {
                co_return pid;
            }
        }
        co_return std::nullopt;
    };
    p.isTunnelClientOfSetup = [this, isKind, listenerOf](qint64 pid, QString profile, QString address,
                                                         QString) -> QCoro::Task<bool> {
        if (profile.trimmed().isEmpty() || !isKind(pid, QStringLiteral("tunnel"), profile) ||
            processes.at(pid).foreign) {
            co_return false;
        }
        // A port that nobody holds does not speak against the tunnel, as it may not have opened it
        // yet. Only another holder does: for pid 90000001 the answer is false when 90000002
        // listens there.
        const Pid holder = listenerOf(address);
        co_return !holder || *holder == pid;
    };
    // Ends the pid whatever it is. The two functions after it first check that the pid is of the
    // expected kind and key, and throw without noting an attempt if it is not.
    p.terminateOwnedTree = [end](qint64 pid) -> QCoro::Task<void> {
        end(pid);
        co_return;
    };
    p.terminateSerenaTreeForProject = [isKind, end](qint64 pid, QString folder) -> QCoro::Task<void> {
        if (!isKind(pid, QStringLiteral("serena"), folder)) {
            throw StateError("PID " + QString::number(pid) + " is not the Serena process for " + folder + ".");
        }
        end(pid);
        co_return;
    };
    p.terminateTreeForProfile = [isKind, end](qint64 pid, QString profile) -> QCoro::Task<void> {
        if (!isKind(pid, QStringLiteral("tunnel"), profile)) {
            throw StateError("PID " + QString::number(pid) + " is not the tunnel-client process for profile " +
                             profile + ".");
        }
        end(pid);
        co_return;
    };

    p.discover = [this]() -> QCoro::Task<QList<TunnelProfile>> {
        ++discoverCalls;
        co_return QList<TunnelProfile>(profiles); // a copy: a named member would be moved out
    };
    p.probeHealth = [this](TunnelProfile profile) -> QCoro::Task<TunnelProfile> {
        // Counted on entry, so a probe still waiting out its delay is included.
        ++healthProbes;
        if (delayClock && healthDelay.count() > 0) {
            // The delay runs on `delayClock`, and `ready` is read after it, so a test can change
            // the answer while a probe is under way.
            co_await delayClock->sleep(healthDelay);
        }
        co_return profile.copyWith(
            {.state = ready ? TunnelProfileState::ready : TunnelProfileState::attention,
             .lastMessage = ready ? QStringLiteral("Tunnel is ready") : notReadyMessage});
    };
    p.probeLocalLiveness = [this](TunnelProfile) -> QCoro::Task<bool> {
        ++livenessProbes;
        co_return live;
    };
    p.probeControlPlane = [this](TunnelProfile) -> QCoro::Task<TunnelControlPlaneProbeResult> {
        ++controlPlaneProbes;
        co_return TunnelControlPlaneProbeResult(controlPlane);
    };
    p.repairAdminPort = [](TunnelProfile) -> QCoro::Task<std::optional<TunnelAdminPortRepairResult>> {
        co_return std::nullopt;
    };
    p.probeSerenaHttp = [this, listenerOf](QUrl url) -> QCoro::Task<void> {
        ++serenaProbes;
        // A set failure comes before any look at the processes, so even a listening Serena does
        // not answer.
        if (serenaFailure) {
            throw StateError(*serenaFailure);
        }
        // Without a set failure the probe needs a live Serena on the URL's port, unless
        // `serenaAnswersWithoutProcess` lifts that. A process of another kind on the port is
        // refused like an empty one.
        const Pid pid = listenerOf(url.toString());
        if (!serenaAnswersWithoutProcess && (!pid || processes.at(*pid).kind != QLatin1String("serena"))) {
            throw StateError(QStringLiteral("Connection refused"));
        }
        co_return;
    };
    p.probeSerenaMcp = [this, listenerOf](QUrl url) -> QCoro::Task<bool> {
        const Pid pid = listenerOf(url.toString());
        // A visible listener decides by its kind alone. The two flags matter only when no process
        // shows on the port.
        if (pid) {
            co_return processes.at(*pid).kind == QLatin1String("serena");
        }
        co_return serenaAnswersWithoutProcess && serenaAnswersLikeSerena;
    };
    p.launchDetached = [this](QString executable, QStringList arguments, std::optional<EnvironmentOverlay> environment,
                              QString workingDirectory, QString) -> QCoro::Task<qint64> {
        // Thrown before a process is added or a launch noted, so `launches` counts successful
        // starts only.
        if (launchFailure) {
            throw ProcessStartError(*launchFailure);
        }
        const QString profile = profileArgument(arguments);
        const int port = healthPortOf(profile);
        // The port comes from the profile's listed health address, so the supervisor finds the new
        // tunnel there. Port 0 becomes no port, leaving a tunnel that runs without listening.
        const qint64 pid =
            addProcess(QStringLiteral("tunnel"), profile, port > 0 ? std::optional<int>(port) : std::nullopt);
        launches.append(Launch{executable, arguments, environment, workingDirectory, pid});
        co_return pid;
    };
    p.startSerena = [this](QString executable, QStringList arguments,
                           QString workingDirectory) -> QCoro::Task<std::shared_ptr<ProcessGroupChild>> {
        Q_UNUSED(executable);
        Q_UNUSED(arguments);
        // Arguments name the project folder and the port: "--project <folder> --port <n>".
        const int projectAt = static_cast<int>(arguments.indexOf(QStringLiteral("--project")));
        // A missing option gives an empty folder or port 0, as does a port that is not a number.
        // With port 0 the child runs but no listener is entered.
        const int portAt = static_cast<int>(arguments.indexOf(QStringLiteral("--port")));
        const QString folder = projectAt >= 0 ? arguments.value(projectAt + 1) : QString();
        const int port = portAt >= 0 ? arguments.value(portAt + 1).toInt() : 0;
        const QProcessEnvironment environment = buildChildEnvironment({}, false);
        // Environment and command line are noted before the start, so an attempt that fails is
        // recorded too.
        serenaEnvironments.append(environment);
        serenaCommandLines.append(executable + " " + arguments.join(QLatin1Char(' ')));
        // The given command is only recorded; what runs is the test's `serenaScript`, which
        // thereby decides how the real child behaves and reacts to signals.
        const QStringList script{QStringLiteral("-c"), serenaScript};
        std::shared_ptr<ProcessGroupChild> child =
            co_await ProcessGroupChild::start(QStringLiteral("/bin/sh"), script, workingDirectory, environment);
        // Held at once: a child not reaped yet is certainly the one started.
        processes[child->pid()] = Process{.kind = QStringLiteral("serena"), .key = folder,
                                          .held = HeldProcess::child(child->pid())};
        // Drops children that nobody owns any more, so restarts do not make the list grow.
        std::erase_if(_realChildren, [](const RealChild &real) { return real.child.expired(); });
        _realChildren.push_back(RealChild{child, processes[child->pid()].held});
        if (port > 0) {
            // With `serenaListensThroughAChild` a second, simulated process holds the port, as
            // when a launcher hands the serving to its own child. The listener's pid then differs
            // from that of the started child.
            listeners[port] = serenaListensThroughAChild ? addProcess(QStringLiteral("serena"), folder) : child->pid();
            if (clock && serenaListenDelay.count() > 0) {
                _listensFrom[port] = clock->monotonicMs() + serenaListenDelay.count();
            } else {
                // Removes the delay of an earlier start on this port, which would otherwise hide
                // the new listener until the old time had passed.
                _listensFrom.erase(port);
            }
        }
        co_return child;
    };
    // A note such as `serena after 1 serena, 0 tunnel` lets a test check the order of the
    // switch-off and the starts. It is written before a set failure is thrown, so failed attempts
    // show as well.
    p.keepSerenaDashboardOff = [this](QString executable) -> QCoro::Task<void> {
        // Noted with the Serena children and tunnels started before it.
        dashboardSwitchOffs.append(QStringLiteral("%1 after %2 serena, %3 tunnel")
                                       .arg(executable)
                                       .arg(serenaCommandLines.size())
                                       .arg(launches.size()));
        if (dashboardFailure) {
            throw StateError(*dashboardFailure);
        }
        co_return;
    };
    // Whatever reference is asked for, the answer is the test's one `secret`.
    p.resolveSecret = [this](QString) -> QCoro::Task<std::optional<QString>> { co_return std::optional<QString>(secret); };
    // As the launcher tells it: how our process of that pid ended, even once
    // another program has its pid.
    p.launchedProcessEnd = [this](qint64 pid) -> std::optional<ProcessEnd> {
        const auto found = ends.find(pid);
        return found == ends.end() ? std::nullopt : std::optional<ProcessEnd>(found->second);
    };
    {
        p.watchProcessEnd = [this](qint64 pid, std::function<void()> onEnd) -> std::shared_ptr<QObject> {
            // A null handle means that there is no watch, so the caller has to find the end by
            // looking. Switching `watchEnds` off puts a test in that position.
            if (!watchEnds || !alive(pid)) {
                return nullptr;
            }
            // The holder ends the watch by letting go of it.
            auto holder = std::make_shared<QObject>();
            // The stored callback holds the handle weakly, or the machine's own list would keep
            // the watch alive. The check is made at delivery, so a handle dropped between the end
            // and the event loop's turn still cancels the call.
            std::weak_ptr<QObject> held = holder;
            _watchers[pid].push_back([held, onEnd = std::move(onEnd)]() {
                if (held.lock()) {
                    onEnd();
                }
            });
            return holder;
        };
    }
    return p;
}

// The port appears in both the arguments and the URL, and the two must agree: `startSerena` enters
// the listener from `--port`, while the probes look up the URL's port. For id `a` the tunnel
// profile is `profile-a`, which a test has to list under that name for its health port to be
// found.
ProjectProfile separateProject(const QString &id, int serenaPort, const QString &projectPath) {
    ProjectProfileData d;
    d.id = id;
    d.name = "Project " + id;
    d.projectPath = projectPath;
    d.launchSerenaSeparately = true;
    d.serenaExecutable = QStringLiteral("serena");
    d.serenaArguments = "start-mcp-server --transport streamable-http --project " + projectPath + " --port " +
                        QString::number(serenaPort);
    d.serenaMcpUrl = "http://127.0.0.1:" + QString::number(serenaPort) + "/mcp";
    d.tunnelProfile = "profile-" + id;
    d.startupDelaySeconds = 0;
    return ProjectProfile(d);
}

// Leaves the Serena fields at their defaults and names just the tunnel profile.
ProjectProfile delegatedProject(const QString &id, const QString &profile) {
    ProjectProfileData d;
    d.id = id;
    d.name = "Project " + id;
    d.projectPath = QStringLiteral("/work/projects/delegated");
    d.tunnelProfile = profile;
    d.startupDelaySeconds = 0;
    return ProjectProfile(d);
}

// A file that cannot be opened gives an empty list, the same as an empty log.
QStringList runtimeLogLines(const QString &logFile) {
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString text = QString::fromUtf8(file.readAll());
    // Entries end in CRLF, so a lone line feed stays inside its entry. The empty piece after the
    // final CRLF is dropped, while an unfinished last entry is kept.
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    // Matches a stamp with three or six fraction digits together with the one space after it.
    // Lines without a stamp pass through unchanged.
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(\\d{3})? "));
    QStringList result;
    for (const QString &line : lines) {
        QString rest = line;
        rest.remove(stamp);
        result.append(rest);
    }
    return result;
}

QStringList runtimeLogLines(const QString &logFile, const QString &tag, const QString &prefix) {
    QStringList result;
    const QString head = "[" + tag + "] " + prefix;
    for (const QString &line : runtimeLogLines(logFile)) {
        if (line.startsWith(head)) {
            // The 3 covers the two brackets and the space: for tag `app`, six characters go and
            // `[app] started` becomes `started`. The prefix only selects lines and stays in the
            // result.
            result.append(line.mid(tag.size() + 3));
        }
    }
    return result;
}

} // namespace test
} // namespace vendrel

#include "core/background_task.h"
#include "platform/memory_secure_store.h"

#include <QThread>

#include <algorithm>

namespace vendrel::test {

void runOnClock(ManualClock &clock, QCoro::Task<void> &&task, std::chrono::milliseconds step,
                const std::function<bool()> &mayAdvance) {
    // Shared, because a task that is given up on goes on after this function has returned and
    // still writes its outcome here.
    auto done = std::make_shared<bool>(false);
    auto error = std::make_shared<std::exception_ptr>();
    // The lambda captures nothing and gets its state as parameters, which are copied into the
    // coroutine's frame; captures would belong to the lambda object and could be gone when the
    // coroutine resumes. The exception is kept for rethrowing below, and the task counts as
    // finished in that case too.
    auto runner = [](QCoro::Task<void> t, std::shared_ptr<bool> finished,
                     std::shared_ptr<std::exception_ptr> failure) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            *failure = std::current_exception();
        }
        *finished = true;
    };
    auto running = runner(std::move(task), done, error);
    // Bounded: a task that never ends fails the test instead of hanging it;
    // the bound is generous, as real processes start slowly on a loaded
    // machine. The clock moves at most one step per real millisecond, so a
    // real process has time to react before a clocked time-out passes.
    QDeadlineTimer deadline(std::chrono::seconds(90));
    // Each round handles waiting events before time moves, so work that is already due runs at the
    // current reading.
    while (!*done && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (*done) {
            break;
        }
        // Time stands still while nothing sleeps on the clock, for instance while a real process
        // is awaited. With a step of 100 ms, a sleep of one second ends after ten advances.
        if (clock.pendingSleepers() > 0 && (!mayAdvance || mayAdvance())) {
            clock.advance(step);
        }
        QThread::msleep(1);
    }
    // Delivers what the task posted in its last step, so the test sees those effects on return.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_TRUE(*done) << "the task did not finish";
    if (!*done) {
        // It goes on: its fixture ends it before the objects it uses go.
        keepGivenUpOn(clock, [done] { return *done; });
    }
    // Passes the task's own exception on to the caller, so a test can expect it as from a direct
    // call.
    if (*error) {
        std::rethrow_exception(*error);
    }
}

SupervisorTest::SupervisorTest() {
    forgetTasksGivenUpOn(*clock);
    machine.clock = clock;
    // The credentials come first because the supervisor is built on them. They sit in a memory
    // store, so no system key store is involved.
    credentials = std::make_unique<CredentialService>(std::make_shared<MemorySecureStore>(), AppPaths::current());
    supervisor = std::make_unique<ProcessSupervisor>(*credentials, guard, store,
                                                     ProcessSupervisorOptions{clock, machine.peers()});
    // Into the list itself, which outlives the fixture when it is kept.
    QObject::connect(supervisor.get(), &ProcessSupervisor::events,
                     [list = &events](const ProjectRuntimeEvent &event) { list->append(event); });
}

SupervisorTest::~SupervisorTest() {
    // No Serena child may outlive the test.
    for (const ProjectProfile &project : started) {
        // Failures are swallowed: an exception must not leave a destructor, and the remaining
        // projects still have to be stopped.
        try {
            runOnClock(supervisor->stop(project));
        } catch (...) {
        }
    }
    // Catches shells that a failed or unfinished stop left running.
    machine.killRealProcesses();
    if (tasksGivenUpOn(*clock) > 0) {
        // The test failed with a task under way: its work ends at its next
        // step, and its real processes are gone.
        if (supervisor) {
            try {
                runTask(supervisor->dispose());
            } catch (...) {
            }
        }
        const int left = endTasksGivenUpOn(*clock);
        // Repeated because the tasks ran on since the first call and may have started another
        // shell.
        machine.killRealProcesses();
        if (left > 0) {
            ADD_FAILURE() << left << " task(s) of this test could not be ended; what they use is kept";
            (void)_used.release();
            // Leaves without resetting the supervisor, since tasks still under way go on using it.
            return;
        }
    }
    // Destroyed here by hand, while the machine its callbacks point to and the other members it
    // uses still exist.
    supervisor.reset();
}

// Both conditions must hold before the clock moves: no real end under way, and the test's own
// `mayAdvance`, where an empty function counts as yes.
void SupervisorTest::runOnClock(QCoro::Task<void> &&task, std::chrono::milliseconds step,
                                const std::function<bool()> &mayAdvance) {
    // A real child told to end has its end seen before clocked time moves
    // on: on a loaded machine its exit can take longer in real time than
    // the clock's steps take to pass a grace.
    test::runOnClock(*clock, std::move(task), step,
                     [this, mayAdvance] { return !machine.realEndUnderWay() && (!mayAdvance || mayAdvance()); });
}

// The project is noted before the start runs, so the destructor also stops one whose start threw
// or never finished. A restart under the same id is not noted twice.
void SupervisorTest::start(const ProjectProfile &project) {
    const bool known = std::any_of(started.cbegin(), started.cend(),
                                   [&](const ProjectProfile &p) { return p.id() == project.id(); });
    if (!known) {
        started.append(project);
    }
    runOnClock(supervisor->start(project));
}

void SupervisorTest::stop(const ProjectProfile &project) { runOnClock(supervisor->stop(project)); }

void SupervisorTest::tick() { runOnClock(ProcessSupervisorTestAccess::monitor(*supervisor)); }

// Sleepers that fall due within the step are woken and their events handled before the monitor
// pass, which then sees the state they left.
void SupervisorTest::tickAfter(std::chrono::milliseconds step) {
    clock->advance(step);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    tick();
}

bool SupervisorTest::tunnelRunning(const ProjectProfile &project) {
    return runTask(ProcessSupervisorTestAccess::isTunnelRunning(*supervisor, project.id()));
}

bool SupervisorTest::serenaRunning(const ProjectProfile &project, bool allowGrace, bool liveGrace,
                                   bool requireEvidence) {
    return runTask(
        ProcessSupervisorTestAccess::isSerenaRunning(*supervisor, project.id(), allowGrace, liveGrace, requireEvidence));
}

} // namespace vendrel::test
