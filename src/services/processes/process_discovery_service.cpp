/*
 * Finds out which process listens on a port and whether a process is a given project's Serena or a
 * given profile's tunnel-client, and ends process trees. A finder turns an address into a port,
 * looks up the listeners on a worker thread, then passes their pids through synchronous tests of
 * owner, executable, command line, working folder or environment. Failed probes become false, none
 * or an empty list, so doubt counts as "not the one". The verifying terminations depend on their
 * order: open a handle, test the pid, see that the handle still runs, then give it to the one
 * routine that asks, waits and forces.
 */
#include "services/processes/process_discovery_service.h"

#include "core/errors.h"
#include "platform/port_holder_lookup.h"
#include "utils/worker_thread.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <chrono>

namespace vendrel {

namespace {

using namespace std::chrono_literals;

// Together these bound the wait after a forced end: 20 rounds of 50 ms make at most about 1 s. The
// pause alone also paces the polling during the gentle grace.
constexpr int kVanishRounds = 20;
constexpr auto kVanishPause = 50ms;

// Runs a probe that must never raise: any failure gives the fallback.
template <typename T, typename F>
T guarded(T fallback, F &&probe) {
    // This catches only what the probe throws while it runs here. An exception from a coroutine
    // surfaces where its task is awaited, so the awaited looks below carry their own try blocks.
    try {
        return probe();
    } catch (...) {
        return fallback;
    }
}

bool isQuote(QChar c) { return c == u'"' || c == u'\''; }

std::optional<int> uriPort(const QUrl &url) {
    if (!url.isValid()) {
        return std::nullopt;
    }
    // QUrl reports -1 when no port is written, so a written port wins over the scheme's default.
    if (url.port() >= 0) {
        return url.port();
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http")) {
        return 80;
    }
    if (scheme == QLatin1String("https")) {
        return 443;
    }
    return 0;
}

} // namespace

// A null clock is replaced by the system clock, but a null inspector is kept as given. It must not
// be null, because the methods call through it unchecked and guarded() catches exceptions, not a
// null dereference.
ProcessDiscoveryService::ProcessDiscoveryService(std::shared_ptr<const ProcessInspector> inspector,
                                                 std::shared_ptr<Clock> clock)
    : _inspector(std::move(inspector)), _clock(clock ? std::move(clock) : Clock::system()) {}

// The function-local static is built on the first call, once even when threads race for it, with
// the constructor's default inspector and clock.
std::shared_ptr<const ProcessDiscoveryService> ProcessDiscoveryService::shared() {
    static const std::shared_ptr<const ProcessDiscoveryService> instance = std::make_shared<ProcessDiscoveryService>();
    return instance;
}

std::optional<int> ProcessDiscoveryService::_portFromAddress(const QString &address) {
    const QString text = address.contains(QStringLiteral("://")) ? address : QStringLiteral("http://") + address;
    return uriPort(QUrl(text, QUrl::StrictMode));
}

std::optional<QString> ProcessDiscoveryService::_profileFromCommandLine(const QString &commandLine) {
    // The option must be followed by "=" or blanks, so "--profile-dir x" does not match here. Each
    // way of quoting has a group of its own, which keeps the quotes out of the value: --profile
    // "my work" gives my work, while a bare value ends at the first blank.
    static const QRegularExpression pattern(
        QStringLiteral(R"re(--profile(?:\s*=\s*|\s+)(?:"([^"]+)"|'([^']+)'|([^\s]+)))re"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(commandLine);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    // One alternative takes part in a match, and the groups of the others report a start of -1.
    // The start therefore tells which group holds the value.
    for (int group = 1; group <= 3; ++group) {
        if (match.capturedStart(group) >= 0) {
            return match.captured(group);
        }
    }
    return std::nullopt;
}

bool ProcessDiscoveryService::_isSerenaCommandLineForProject(const QString &commandLine, const QString &projectPath) {
    QString text = commandLine.toLower();
    // All three words must appear, in any order and anywhere in the line. This comes before the
    // folder is looked at, so a blank folder still demands a Serena server of this kind.
    if (!text.contains(QStringLiteral("serena")) || !text.contains(QStringLiteral("start-mcp-server")) ||
        !text.contains(QStringLiteral("streamable-http"))) {
        return false;
    }
    QString key = projectPath.trimmed().replace(u'\\', u'/').toLower();
    if (key.isEmpty()) {
        return true;
    }
    // A trailing separator of the folder is no part of the comparison:
    // "/src/app/" and "/src/app" name the same folder.
    while (key.size() > 1 && key.endsWith(u'/')) {
        // The size test in the loop keeps the root folder "/" from being chopped to an empty key.
        key.chop(1);
    }
    text.replace(u'\\', u'/');
    // Tries every occurrence, since an early one may be part of a longer path. With key
    // "/src/app", the text "/src/app2 /src/app" fails at the first hit, where "2" follows, and
    // passes at the second, which stands between a blank and the end.
    for (qsizetype at = text.indexOf(key); at >= 0; at = text.indexOf(key, at + 1)) {
        const qsizetype end = at + key.size();
        const bool startsWhole =
            at == 0 || isQuote(text.at(at - 1)) || text.at(at - 1).isSpace() || text.at(at - 1) == u'=';
        const bool endsWhole =
            end == text.size() || isQuote(text.at(end)) || text.at(end).isSpace() || text.at(end) == u'/';
        if (startsWhole && endsWhole) {
            return true;
        }
    }
    return false;
}

std::optional<QString> ProcessDiscoveryService::_commandLine(qint64 pid) const {
    // The type is spelled out because std::nullopt alone would make guarded() deduce
    // std::nullopt_t as its result.
    return guarded<std::optional<QString>>(std::nullopt, [&] { return _inspector->commandLine(pid); });
}

// The worker's lambda holds its own share of the inspector, so the inspector stays alive while the
// look runs on the other thread.
QCoro::Task<QList<PortListener>> ProcessDiscoveryService::_portListeners(int port) const {
    // Off the event loop: the look may read the descriptors of every process.
    // Named before it is awaited: GCC 12 loses the captures of a lambda
    // made inside the awaited expression.
    auto work = [inspector = _inspector, port] { return inspector->portListeners(port); };
    QList<PortListener> listeners;
    try {
        listeners = co_await onWorkerThread(std::move(work));
    } catch (...) {
        // A failed look reads the same as a port without listeners. Callers cannot tell the two
        // apart and must not take an empty list as proof that the port is free.
        listeners.clear();
    }
    co_return listeners;
}

// Flattens the listeners to their pids in the order found and drops repeats, since one process may
// hold several sockets on a port: [7] and [7, 9] give [7, 9]. Listeners without a visible pid
// leave no trace here, unlike in _listenerOf.
QCoro::Task<QList<qint64>> ProcessDiscoveryService::_findWindowsListeningPids(int port) const {
    const QList<PortListener> listeners = co_await _portListeners(port);
    QList<qint64> pids;
    for (const PortListener &listener : listeners) {
        for (qint64 pid : listener.pids) {
            if (!pids.contains(pid)) {
                pids.append(pid);
            }
        }
    }
    co_return pids;
}

QCoro::Task<std::optional<ListeningProcess>> ProcessDiscoveryService::_listenerOf(int port) const {
    const QList<PortListener> listeners = co_await _portListeners(port);
    const std::optional<uint> self = PortHolderLookup::currentUserId();
    // Remembers a listener whose process cannot be seen while the loop goes on looking for a
    // visible one, which wins wherever it stands in the list. An owner that is unknown on either
    // side counts as hidden, not as ours.
    bool hidden = false;
    for (const PortListener &listener : listeners) {
        if (listener.pids.isEmpty()) {
            // Another user's, whose process cannot be looked into; a socket
            // of ours without a holder had just been let go of.
            hidden = hidden || !(listener.ownerId && self && *listener.ownerId == *self);
            continue;
        }
        const qint64 pid = listener.pids.first();
        const QString program = guarded(QString(), [&] {
            const QString name = _inspector->processName(pid).value_or(QString());
            return name.isEmpty() ? QFileInfo(_inspector->executablePath(pid).value_or(QString())).fileName() : name;
        });
        co_return ListeningProcess{pid, program};
    }
    if (!hidden) {
        co_return std::nullopt;
    }
    // The port is taken but nobody can be named: a result with an empty pid, as opposed to the
    // plain none above, which means nothing was found listening.
    co_return ListeningProcess{std::nullopt, QString()};
}

bool ProcessDiscoveryService::_isProjectSerena(qint64 pid, const QString &projectPath) const {
    return guarded(false, [&] {
        // This refuses only when both ids are known and differ. If either cannot be read, the
        // decision falls to the command line and the working folder.
        const std::optional<uint> owner = _inspector->ownerId(pid);
        const std::optional<uint> self = PortHolderLookup::currentUserId();
        if (owner && self && *owner != *self) {
            return false; // another user's program is never this project's Serena
        }
        const QString commandLine = _commandLine(pid).value_or(QString());
        if (_isSerenaCommandLineForProject(commandLine, projectPath)) {
            return true;
        }
        // A Serena server that names no project serves the folder it runs in.
        static const QRegularExpression projectArgument(QStringLiteral(R"((^|\s)--project(=|\s|$))"));
        // The fallback needs a project to compare with, a Serena server of the right kind (the
        // empty folder asks for just that) and a line without --project. A server that names some
        // other project is thus refused even when it runs in this folder. The pattern wants "=", a
        // blank or the end after the option, so "--project-x" does not count as one.
        if (projectPath.trimmed().isEmpty() || !_isSerenaCommandLineForProject(commandLine, QString()) ||
            projectArgument.match(commandLine).hasMatch()) {
            return false;
        }
        // Both paths are tidied before they are compared, so "/src/app/" equals "/src/./app".
        // Unlike the command line test, this comparison heeds case.
        const std::optional<QString> folder = _inspector->workingDirectory(pid);
        const auto clean = [](const QString &path) { return QDir::cleanPath(path.trimmed()); };
        return folder && !folder->isEmpty() && clean(*folder) == clean(projectPath);
    });
}

bool ProcessDiscoveryService::_isTunnelClientExecutable(qint64 pid) const {
    return guarded(false, [&] {
        const std::optional<QString> path = _inspector->executablePath(pid);
        if (!path) {
            return false;
        }
        // The slash in front of the name makes the whole file name count:
        // "C:\bin\Tunnel-Client.exe" passes as "c:/bin/tunnel-client.exe", while
        // "/bin/my-tunnel-client" does not.
        const QString normalized = QString(*path).replace(u'\\', u'/').toLower();
        return normalized.endsWith(QStringLiteral("/tunnel-client.exe")) ||
               normalized.endsWith(QStringLiteral("/tunnel-client"));
    });
}

// The executable is tested first, so another program that merely carries a matching --profile on
// its command line is refused. A blank name, an unreadable command line or one without --profile
// matches nothing.
bool ProcessDiscoveryService::_isTunnelClientForProfile(qint64 pid, const QString &profileName) const {
    if (!_isTunnelClientExecutable(pid)) {
        return false;
    }
    const QString wanted = profileName.trimmed().toLower();
    if (wanted.isEmpty()) {
        return false;
    }
    const std::optional<QString> commandLine = _commandLine(pid);
    if (!commandLine || commandLine->trimmed().isEmpty()) {
        return false;
    }
    const std::optional<QString> profile = _profileFromCommandLine(*commandLine);
    return profile && profile->toLower() == wanted;
}

QCoro::Task<bool> ProcessDiscoveryService::pidExists(qint64 pid) const {
    // The range test comes first, so a pid of 0 or below never reaches the inspector.
    co_return pid > 0 && guarded(false, [&] { return _inspector->exists(pid); });
}

QCoro::Task<bool> ProcessDiscoveryService::isSerenaPidForProject(qint64 pid, QString projectPath) const {
    if (pid <= 0 || !(co_await pidExists(pid))) {
        co_return false;
    }
    co_return _isProjectSerena(pid, projectPath);
}

QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::findSerenaPidForProject(QString serenaMcpUrl,
                                                                                    QString projectPath) const {
    const std::optional<int> port = uriPort(QUrl(serenaMcpUrl.trimmed(), QUrl::StrictMode));
    if (!port || *port <= 0) {
        co_return std::nullopt;
    }
    const std::optional<ListeningProcess> listener = co_await _listenerOf(*port);
    // A listener whose process is hidden cannot be tested, so it counts as not found.
    if (!listener || !listener->pid) {
        co_return std::nullopt;
    }
    if (_isProjectSerena(*listener->pid, projectPath)) {
        co_return listener->pid;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<ListeningProcess>> ProcessDiscoveryService::findListenerByAddress(QString address) const {
    const std::optional<int> port = _portFromAddress(address);
    if (!port) {
        co_return std::nullopt;
    }
    co_return co_await _listenerOf(*port);
}

QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::findListeningPidByAddress(QString address) const {
    const std::optional<int> port = _portFromAddress(address);
    if (!port) {
        co_return std::nullopt;
    }
    const QList<qint64> pids = co_await _findWindowsListeningPids(*port);
    if (pids.isEmpty()) {
        co_return std::nullopt;
    }
    co_return pids.first();
}

QCoro::Task<bool> ProcessDiscoveryService::isTunnelClientPid(qint64 pid) const {
    co_return _isTunnelClientExecutable(pid);
}

QCoro::Task<bool> ProcessDiscoveryService::isTunnelClientPidForProfile(qint64 pid, QString profileName) const {
    co_return _isTunnelClientForProfile(pid, profileName);
}

// With a profile each listener must be that profile's tunnel-client; with none any tunnel-client
// will do. Listeners that fail are passed over, so a different program sharing the port does not
// hide the client.
QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::_findWindows(int port,
                                                                         std::optional<QString> profileName) const {
    const QList<qint64> listening = co_await _findWindowsListeningPids(port);
    for (qint64 pid : listening) {
        const bool passes = profileName ? _isTunnelClientForProfile(pid, *profileName) : _isTunnelClientExecutable(pid);
        if (passes) {
            co_return pid;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::findTunnelPidByAddress(QString address) const {
    const std::optional<int> port = _portFromAddress(address);
    if (!port) {
        co_return std::nullopt;
    }
    co_return co_await _findWindows(*port, std::nullopt);
}

QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::findTunnelPidForProfile(QString healthAddress,
                                                                                    QString profileName) const {
    const std::optional<int> port = _portFromAddress(healthAddress);
    if (!port || profileName.trimmed().isEmpty()) {
        co_return std::nullopt;
    }
    co_return co_await _findWindows(*port, profileName);
}

// Works like _profileFromCommandLine, but the option's name must be in lower case here.
std::optional<QString> ProcessDiscoveryService::_profileDirectoryArgument(const QString &commandLine) {
    static const QRegularExpression pattern(
        QStringLiteral(R"re(--profile-dir(?:\s*=\s*|\s+)(?:"([^"]+)"|'([^']+)'|([^\s]+)))re"),
        QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(commandLine);
    for (int group = 1; match.hasMatch() && group <= 3; ++group) {
        if (match.capturedStart(group) >= 0) {
            return match.captured(group);
        }
    }
    return std::nullopt;
}

namespace {

// The text is tidied but not resolved: links are not followed, a relative folder stays relative
// and case counts. The size test keeps "/" whole.
QString normalizedFolder(const QString &folder) {
    QString clean = QDir::cleanPath(folder.trimmed());
    while (clean.size() > 1 && clean.endsWith(u'/')) {
        clean.chop(1);
    }
    return clean;
}

} // namespace

bool ProcessDiscoveryService::_readsProfilesFrom(qint64 pid, const QString &profilePath) const {
    return guarded(false, [&] {
        // Where the process reads its profiles: --profile-dir, else
        // TUNNEL_CLIENT_PROFILE_DIR, else its home's default folder.
        std::optional<QString> folder = _profileDirectoryArgument(_commandLine(pid).value_or(QString()));
        if (!folder || folder->trimmed().isEmpty()) {
            folder = _inspector->environmentValue(pid, QStringLiteral("TUNNEL_CLIENT_PROFILE_DIR"));
        }
        if (folder && !folder->trimmed().isEmpty()) {
            // The process named its folder, so ours must be known too: that of the listed profile
            // file, else our own environment variable. A process started with --profile-dir
            // /a/profiles/ matches the file /a/profiles/work.yaml, since both come down to
            // "/a/profiles". With neither source on our side the answer is false.
            const QString listed = profilePath.trimmed().isEmpty() ? QString() : QFileInfo(profilePath).absolutePath();
            const QString ours = listed.isEmpty() ? qEnvironmentVariable("TUNNEL_CLIENT_PROFILE_DIR") : listed;
            return !ours.trimmed().isEmpty() && normalizedFolder(*folder) == normalizedFolder(ours);
        }
        // The default folder: ours only when we use the default too, from the same home.
        if (!qEnvironmentVariable("TUNNEL_CLIENT_PROFILE_DIR").trimmed().isEmpty()) {
            return false;
        }
        const std::optional<QString> home = _inspector->environmentValue(pid, QStringLiteral("HOME"));
        // Without a readable HOME the default folder of the process is unknown, and the answer is
        // false.
        return home && !home->trimmed().isEmpty() && normalizedFolder(*home) == normalizedFolder(QDir::homePath());
    });
}

QCoro::Task<bool> ProcessDiscoveryService::isTunnelClientOfSetup(qint64 pid, QString profileName, QString healthAddress,
                                                                 QString profilePath) const {
    if (!_isTunnelClientForProfile(pid, profileName)) {
        co_return false;
    }
    // A blank health address, or one without a usable port, skips the listener test and leaves the
    // decision to the profile folder.
    const std::optional<int> port = _portFromAddress(healthAddress.trimmed());
    if (!healthAddress.trimmed().isEmpty() && port && *port > 0) {
        const QList<qint64> listeners = co_await _findWindowsListeningPids(*port);
        if (listeners.contains(pid)) {
            co_return true;
        }
        // This refuses only when some other pid was actually seen. The list is also empty when the
        // look failed or when the sockets have no visible process, and those cases go on to the
        // folder test.
        if (!listeners.isEmpty()) {
            co_return false; // another process holds the profile's health port
        }
    }
    // No listener to be seen (it is starting, or its sockets cannot be read).
    co_return _readsProfilesFrom(pid, profilePath);
}

QCoro::Task<std::optional<qint64>> ProcessDiscoveryService::findTunnelPidByProfileName(QString profileName) const {
    const QString name = profileName.trimmed();
    if (name.isEmpty()) {
        co_return std::nullopt;
    }
    const QList<qint64> pids = co_await _processesNamedTunnelClient();
    for (qint64 pid : pids) {
        // The list was made by name alone and may have aged since, so each pid is tested again for
        // its executable and profile. A process that has gone by now fails the test and is passed
        // over.
        if (_isTunnelClientForProfile(pid, name)) {
            co_return pid;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<QList<TunnelClientProcess>> ProcessDiscoveryService::listTunnelClients() const {
    const QList<qint64> pids = co_await _processesNamedTunnelClient();
    QList<TunnelClientProcess> clients;
    for (qint64 pid : pids) {
        // A matching process name is not enough: the executable itself must be tunnel-client. A
        // client without --profile stays in the list with an empty profile.
        if (!_isTunnelClientExecutable(pid)) {
            continue;
        }
        const std::optional<QString> profile = _profileFromCommandLine(_commandLine(pid).value_or(QString()));
        clients.append({pid, profile.value_or(QString())});
    }
    co_return clients;
}

QCoro::Task<QList<qint64>> ProcessDiscoveryService::_processesNamedTunnelClient() const {
    // Off the event loop: the look reads every process's name.
    auto work = [inspector = _inspector] { return inspector->processIdsNamed(QStringLiteral("tunnel-client")); };
    QList<qint64> pids;
    try {
        pids = co_await onWorkerThread(std::move(work));
    } catch (...) {
        pids.clear();
    }
    co_return pids;
}

std::shared_ptr<ProcessHandle> ProcessDiscoveryService::_open(qint64 pid) const {
    if (pid <= 0) {
        return nullptr;
    }
    // A null result covers a bad pid, a process that is gone and one that could not be opened.
    // terminateOwnedTree takes it as nothing left to end, while the verifying terminations refuse.
    return guarded<std::shared_ptr<ProcessHandle>>(nullptr, [&] { return std::shared_ptr<ProcessHandle>(_inspector->open(pid)); });
}

// Ends the tree in stages: ask, wait for the grace, force the root, force what outlived it, then
// wait for all of it to go. The handle is taken by value so that the coroutine keeps it open
// across its suspensions, and running() goes on speaking of the same process.
QCoro::Task<void> ProcessDiscoveryService::_terminateHeld(std::shared_ptr<ProcessHandle> handle) const {
    // Asked first, so tunnel-client can remove its files and close its
    // session; what is left after the grace is ended forced.
    QList<std::shared_ptr<ProcessHandle>> asked;
    std::optional<TreeTermination> request;
    try {
        request = _inspector->requestTreeTermination(*handle);
    } catch (...) {
        request.reset();
    }
    if (request && request->ended) {
        // The descendants are kept from this moment because they cannot be found through the root
        // once it has ended.
        asked = request->descendants;
        const auto askedRunning = [&] {
            return handle->running() || std::any_of(asked.cbegin(), asked.cend(),
                                                    [](const auto &member) { return member->running(); });
        };
        // The 3000 ms start after the request and are measured on the monotonic clock, so a change
        // of the system time neither shortens nor stretches them. The loop looks every 50 ms and
        // ends early once the whole tree has gone.
        const qint64 deadline = _clock->monotonicMs() + gentleStopGrace.count();
        while (askedRunning() && _clock->monotonicMs() < deadline) {
            co_await _clock->sleep(kVanishPause);
        }
        if (!askedRunning()) {
            co_return;
        }
    }
    // Starts out as a success because the forced end of the root is skipped when the request went
    // through and the root left within the grace. Its descendants may still be running then and
    // are dealt with below.
    TreeTermination outcome{true, {}, {}};
    if (!request || handle->running()) {
        try {
            outcome = _inspector->terminateTree(*handle);
        } catch (const std::exception &error) {
            outcome = TreeTermination{false, errorText(error)};
        }
    }
    // A failed attempt matters only while the root still runs; one that failed because the process
    // had just ended is no error.
    if (!outcome.ended && handle->running()) {
        throw StateError(outcome.error);
    }
    // Members asked earlier that outlived the root were re-parented: they
    // are ended through the holds taken before the root was asked.
    for (const auto &member : asked) {
        if (member->running()) {
            try {
                // Each survivor is ended as the root of its own tree, so children it started after
                // the request are caught too and join the wait below. A failure here does not stop
                // the others from being ended, and the member is waited for either way.
                const TreeTermination ended = _inspector->terminateTree(*member);
                outcome.descendants += ended.descendants;
            } catch (...) {
            }
            outcome.descendants.append(member);
        }
    }
    // The whole signalled tree, not only its root, is given the time to go.
    const auto treeRunning = [&] {
        return handle->running() || std::any_of(outcome.descendants.cbegin(), outcome.descendants.cend(),
                                                [](const auto &member) { return member->running(); });
    };
    for (int round = 0; round < kVanishRounds; ++round) {
        if (!treeRunning()) {
            break;
        }
        co_await _clock->sleep(kVanishPause);
    }
}

QCoro::Task<void> ProcessDiscoveryService::terminateOwnedTree(qint64 pid) const {
    std::shared_ptr<ProcessHandle> handle = _open(pid);
    if (!handle) {
        co_return; // already gone: nothing to end
    }
    co_await _terminateHeld(std::move(handle));
}

// The verifying terminations hold the process (a pidfd) from before the
// identity test until the signal, so the process that passed the test is the
// one that is ended, even if its id is reused in between.

QCoro::Task<bool> ProcessDiscoveryService::terminateListedTree(qint64 pid, std::function<bool(qint64)> isMeant) const {
    std::shared_ptr<ProcessHandle> handle = _open(pid);
    // The order carries the guarantee. The handle is opened first, isMeant then looks at the pid,
    // and running() comes last: if the held process still runs after the test, its id cannot have
    // passed to another process in the meantime, so the test looked at the held one.
    if (!handle || !isMeant || !guarded(false, [&] { return isMeant(pid); }) || !handle->running()) {
        co_return false;
    }
    co_await _terminateHeld(std::move(handle));
    co_return true;
}

QCoro::Task<void> ProcessDiscoveryService::terminateSerenaTreeForProject(qint64 pid, QString projectPath) const {
    std::shared_ptr<ProcessHandle> handle = _open(pid);
    // Unlike in terminateOwnedTree, a process that cannot be opened is an error here, because its
    // identity could not be shown.
    if (!handle || !(co_await isSerenaPidForProject(pid, projectPath))) {
        throw StateError("PID " + QString::number(pid) + " is not the Serena process for " + projectPath + ".");
    }
    if (!handle->running()) {
        co_return; // ended while it was being verified
    }
    co_await _terminateHeld(std::move(handle));
}

QCoro::Task<void> ProcessDiscoveryService::terminateTreeForProfile(qint64 pid, QString profileName) const {
    std::shared_ptr<ProcessHandle> handle = _open(pid);
    if (!handle || !_isTunnelClientForProfile(pid, profileName)) {
        throw StateError("PID " + QString::number(pid) + " is not the tunnel-client process for profile " +
                         profileName + ".");
    }
    // A process that ended after passing the test has nothing left to signal, so this returns
    // normally. As in the other verifying terminations, the check must stay behind the test.
    if (!handle->running()) {
        co_return;
    }
    co_await _terminateHeld(std::move(handle));
}

} // namespace vendrel
