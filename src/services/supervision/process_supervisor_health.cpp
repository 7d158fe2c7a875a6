// Health evaluation of ProcessSupervisor: is a project's Serena up, is its
// tunnel running. Single failures are held, a live Serena with a hanging
// endpoint gets a grace, and a tunnel is declared dead only on confirmed
// evidence. Every "N seconds since" rule reads the monotonic clock.

#include "services/supervision/process_supervisor.h"

#include "core/errors.h"
#include "platform/process_group_child.h"
#include "services/supervision/runtime_log.h"

#include "services/tunnels/tunnel_admin_http_client.h"

#include <QRegularExpression>

#include <memory>

namespace vendrel {

namespace {

QString pidOrDash(const std::optional<qint64> &pid) { return pid ? QString::number(*pid) : QStringLiteral("-"); }

// An empty pid, zero and a negative number all count as no process, so a pid that passes here can
// be dereferenced and asked about without a further check.
bool isPositive(const std::optional<qint64> &pid) { return pid && *pid >= 1; }

} // namespace

// Goes by the file name alone: directory, letter case and slash style do not matter.
// "C:\Tools\Tunnel-Client.EXE" has its backslashes turned, is cut after the last slash and ends as
// "tunnel-client.exe", a match. The answer picks the rules for the whole tunnel check: for another
// executable _isTunnelRunning is content with a pid that exists, and _probeTunnelHealth asks
// nothing.
bool ProcessSupervisor::_usesTunnelClient(const ProjectProfile &project) {
    QString executable = project.tunnelExecutable().trimmed();
    executable.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without a slash lastIndexOf gives -1, so the cut starts at 0 and a bare command name is kept
    // whole.
    const QString name = executable.mid(executable.lastIndexOf(QLatin1Char('/')) + 1).toLower();
    return name == QLatin1String("tunnel-client") || name == QLatin1String("tunnel-client.exe");
}

// Matches the project's tunnel profile name against the discovered ones, trimmed and in lower
// case; the first match wins. The result stays in the session and answers later calls until
// refresh is asked for. An empty result does not count as cached, so a profile that was missing is
// searched for again on the next call.
QCoro::Task<std::optional<TunnelProfile>> ProcessSupervisor::_resolveObservedTunnelProfile(Session session,
                                                                                           bool refresh) {
    if (!refresh && session->observedProfile) {
        // A copy: co_return of a named member would move it out of the session.
        const std::optional<TunnelProfile> cached = session->observedProfile;
        co_return cached;
    }
    const QString wanted = session->profile.tunnelProfile().trimmed().toLower();
    const QList<TunnelProfile> profiles = co_await _peers.discover();
    std::optional<TunnelProfile> found;
    for (const TunnelProfile &profile : profiles) {
        if (profile.name().trimmed().toLower() == wanted) {
            found = profile;
            break;
        }
    }
    // Stored even when nothing matched: a refresh that finds no profile also clears the one known
    // before, so its health address is not used any longer.
    session->observedProfile = found;
    co_return found;
}

// Asks the supervisor's own records, not the system: a child with a usable pid is alive until
// _knownExited says otherwise. A null child or a pid below 1 is not alive.
bool ProcessSupervisor::_isAlive(const std::shared_ptr<ProcessGroupChild> &child) const {
    if (!child || child->pid() < 1) {
        return false;
    }
    return !_knownExited(child);
}

// Reads a child's end from the runtime of the session that holds it: child 4120 is running while
// the runtime shows 4120, and has exited once the runtime shows another pid or none. Whoever
// changes the runtime's Serena pid while the child is still held therefore also decides what
// _isAlive says about it.
bool ProcessSupervisor::_knownExited(const std::shared_ptr<ProcessGroupChild> &child) const {
    for (const Session &session : _sessionOrder) {
        if (session->serenaProcess == child) {
            return session->runtime.serenaPid() != child->pid();
        }
    }
    // A child that no session holds is treated as ended, so _isAlive gives no credit to a leftover
    // pointer.
    return true;
}

// Returns normally on success and reports failure by exception, with a text fit to be shown as the
// reason. Path, query and fragment are taken off first, so "/mcp?x=1#a" is asked as "/": the
// question is whether something answers at that host and port, not whether MCP works.
QCoro::Task<void> ProcessSupervisor::_probeSerenaHttp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url) {
    QUrl root = url;
    root.setPath(QStringLiteral("/"));
    root.setQuery(QString());
    root.setFragment(QString());
    // Any HTTP answer, whatever its status, is success: the head is enough.
    TunnelAdminRequestOptions options;
    options.keepAlive = false;
    options.headOnly = true;
    try {
        co_await http->get(root, options);
    } catch (const TimeoutError &) {
        // The 1.5 s is text only. Nothing here sets a limit, so the number has to be kept equal to
        // the one the client applies.
        throw TimeoutError("Serena endpoint " + root.toString() + " did not answer within 1.5 s.");
    } catch (const TunnelAdminRequestError &error) {
        // Told as Serena's endpoint's failure, not as the client's request.
        throw StateError("Serena endpoint " + root.toString() + " is not reachable: " + error.reason());
    }
}

// Recognises Serena by the way it refuses: a plain GET carries no session id, and the expected
// answer is status 400 with a body that says so. A 200, another 400 or a failed request gives
// false. An empty path or "/" is replaced by "/mcp"; another path is asked as configured.
QCoro::Task<bool> ProcessSupervisor::_probeSerenaMcp(std::shared_ptr<TunnelAdminHttpClient> http, QUrl url) {
    if (url.path().isEmpty() || url.path() == QLatin1String("/")) {
        url.setPath(QStringLiteral("/mcp"));
    }
    url.setFragment(QString());
    TunnelAdminRequestOptions options;
    options.keepAlive = false;
    options.headers = {{"Accept", "application/json, text/event-stream"}};
    // Serena's refusal is one short line; a longer answer is not Serena's.
    options.maximumBodyBytes = 64 * 1024;
    try {
        const TunnelAdminResponse response = co_await http->get(url, options);
        // The body is put in lower case before the search, so the text looked for must stay in
        // lower case too. A match beyond the first 4096 bytes does not count.
        co_return response.status == 400 && response.body.left(4096).toLower().contains(QLatin1String("missing session id"));
    } catch (...) {
        co_return false;
    }
}

// Confirms by its command line that the remembered pid is still this project's Serena. The caller
// must make sure that discoveredSerenaPid holds a value, as it is dereferenced unchecked.
// overtaken is the caller's snapshot, so news from before this call but after the check began also
// drops the result. A lookup that throws counts as not verified.
QCoro::Task<bool> ProcessSupervisor::_verifyDiscoveredSerenaPid(Session session, QString projectPath,
                                                                quint64 overtaken) {
    const qint64 pid = *session->discoveredSerenaPid;
    bool verified = false;
    try {
        verified = co_await _peers.isSerenaPidForProject(pid, projectPath);
    } catch (...) {
        verified = false;
    }
    // Stands before the writes below: a verdict that was overtaken must not touch a session that
    // has moved on.
    _dropIfOvertaken(session, overtaken);
    if (verified) {
        session->serenaPidVerifiedAt = _nowMs();
    } else {
        // The pid, its verification time and the start of the failing period belong together: kept
        // alone, the last one would charge a later Serena with the waiting time of this one.
        session->discoveredSerenaPid.reset();
        session->serenaPidVerifiedAt.reset();
        session->serenaEndpointFailingSince.reset();
    }
    co_return verified;
}

// Collects evidence of a process first, then lets a foreign port holder or a known exit decide at
// once, then asks the endpoint, and last weighs failures against the graces. True therefore means
// "do not recover", not "it answered": it also comes back for a project without a separate Serena,
// under socket pressure and during a hold. With allowGrace false a failed check is down at the
// first failure, whatever the other two flags say.
QCoro::Task<bool> ProcessSupervisor::_isSerenaRunning(Session session, bool allowGrace,
                                                      bool allowLiveEndpointFailureGrace,
                                                      bool requireProcessEvidenceForGrace) {
    // A copy, so that the settings used stay the same across all the waits below.
    const ProjectProfile project = session->profile;
    if (!project.launchSerenaSeparately()) {
        co_return true;
    }
    // Cleared first, so that a reason found afterwards belongs to this check and not to an earlier
    // one.
    session->serenaDownReason.reset();
    // What this check finds is dropped once news overtakes it while it
    // waits: a stop or a step taking the project, or Serena's or the
    // tunnel's end seen meanwhile. "Alive" is decided before the probe.
    const quint64 overtaken = session->checksOvertaken;

    // Evidence of a process.
    bool processAlive = false;
    // The evidence is a discovered pid that was only seen to exist: it may
    // be another program's by now.
    bool aliveByExistence = false;
    if (_isAlive(session->serenaProcess)) {
        processAlive = true;
        // Our own child outranks a pid found by search; keeping both would let an old discovery
        // return as evidence once the child has ended.
        session->discoveredSerenaPid.reset();
        session->serenaPidVerifiedAt.reset();
    } else if (isPositive(session->discoveredSerenaPid)) {
        const qint64 pid = *session->discoveredSerenaPid;
        // The command line is checked once per recheck interval; in between it is enough that the
        // pid exists. That weaker evidence is marked in aliveByExistence and has to be confirmed
        // further down before it counts for much.
        const bool fullCheck = _olderThan(session->serenaPidVerifiedAt, _serenaIdentityRecheckInterval);
        bool passed = false;
        try {
            if (fullCheck) {
                passed = co_await _peers.isSerenaPidForProject(pid, project.projectPath());
            } else {
                passed = co_await _peers.pidExists(pid);
            }
        } catch (...) {
            passed = false;
        }
        _dropIfOvertaken(session, overtaken);
        if (passed) {
            if (fullCheck) {
                session->serenaPidVerifiedAt = _nowMs();
            }
            // Published on a change of pid only, so that a steady Serena does not cause an update
            // at each check.
            if (session->runtime.serenaPid() != pid) {
                _publishChange(session, {.serenaState = ManagedProcessState::running, .serenaPid = pid});
            }
            processAlive = true;
            aliveByExistence = !fullCheck;
        } else {
            // The endpoint's last good answer goes together with the pid, because it was given
            // while that process stood behind it. With processAlive still false, the search below
            // runs in this same check and can find a successor at once.
            session->discoveredSerenaPid.reset();
            session->serenaPidVerifiedAt.reset();
            session->serenaEndpointOkAt.reset();
            session->serenaEndpointFailingSince.reset();
        }
    }

    // While the system is short of sockets, a failed probe would say nothing about Serena. The
    // counters stay as they are and no recovery is set off. It stands after the process step, so a
    // pid found dead is forgotten even then.
    if (_systemSocketPressureActive()) {
        co_return true;
    }

    const QString url = project.serenaMcpUrl().trimmed();
    const std::optional<QUrl> parsed = url.isEmpty() ? std::nullopt : _parseSerenaUrl(url);
    // Evidence besides our own: a listener on Serena's port, and whether it
    // is someone else's program. A search that fails is no evidence either way.
    bool listenerSeen = false;
    bool foreignHolder = false;
    bool searchFailed = false;
    // The search runs only when neither our child nor the remembered pid gave evidence, and it
    // needs the URL to know the port.
    if (!processAlive && !url.isEmpty()) {
        try {
            const std::optional<qint64> found = co_await _peers.findSerenaPidForProject(url, project.projectPath());
            _dropIfOvertaken(session, overtaken);
            if (isPositive(found)) {
                session->discoveredSerenaPid = found;
                // A pid from this search was matched to the project just now, so it counts as
                // fully verified: aliveByExistence stays false and no second command-line check
                // follows.
                session->serenaPidVerifiedAt = _nowMs();
                if (session->runtime.serenaPid() != found) {
                    _publishChange(session, {.serenaState = ManagedProcessState::running, .serenaPid = found});
                }
                processAlive = true;
            } else {
                const std::optional<ListeningProcess> listener = co_await _peers.findListenerByAddress(url);
                // A listener whose process cannot be seen is another user's.
                bool listening = listener && !listener->pid;
                if (listener && isPositive(listener->pid)) {
                    // A listener with a pid must still exist, or a program that ended between the
                    // two queries would be blamed for holding the port.
                    listening = co_await _peers.pidExists(*listener->pid);
                }
                if (listening) {
                    // Not the project's Serena by its process: whatever it
                    // answers, even as an MCP server does, it is not ours.
                    listenerSeen = true;
                    foreignHolder = true;
                }
            }
        } catch (const CancelledError &) {
            // Let through on purpose: the handler below would record it as a failed search and the
            // check would go on with a result that nobody wants any more.
            throw;
        } catch (...) {
            // Keeps "found nothing" apart from "could not look". With this flag set, a failed
            // endpoint check further down is counted and confirmed, instead of being called down
            // at once because no process was seen.
            searchFailed = true;
        }
        _dropIfOvertaken(session, overtaken);
    }

    if (foreignHolder) {
        // Another program holds Serena's port: no answer from it is Serena's.
        session->serenaEndpointOkAt.reset();
        session->serenaEndpointFailingSince.reset();
        session->serenaDownReason = "another program holds Serena's port (" + url + ")";
        co_return false;
    }
    if (!processAlive && session->serenaExitKnown) {
        // Our own Serena's exit was seen and nothing else serves the project:
        // down at once, nothing to confirm.
        session->serenaEndpointOkAt.reset();
        session->serenaEndpointFailingSince.reset();
        session->serenaDownReason = _serenaExitText(session->lastSerenaExitCode);
        co_return false;
    }
    if (parsed) {
        if (aliveByExistence && !_olderThan(session->serenaEndpointOkAt, _serenaEndpointCacheDuration)) {
            // A pid only seen to exist may be another program's by now: a
            // recent answer vouches for it only once it is the project's
            // Serena by its command line.
            const qint64 pid = *session->discoveredSerenaPid;
            const bool verified = co_await _verifyDiscoveredSerenaPid(session, project.projectPath(), overtaken);
            if (!verified) {
                // Without this the shortcut below would accept the old answer. Cleared, the
                // endpoint is really asked again, and as no process is left as evidence, only an
                // answer like Serena's MCP refusal can still save the verdict.
                session->serenaEndpointOkAt.reset();
                processAlive = false;
                aliveByExistence = false;
                session->serenaDownReason = "Serena PID " + QString::number(pid) + " is no longer the project's Serena";
                _writeLog(session, RuntimeLog::health,
                          "Serena PID " + QString::number(pid) + " is no longer the project's Serena; Serena is down");
            }
        }
        // A recent answer stands in for a new probe. It ends a streak of failures just as a fresh
        // answer does, so the count below is one of failures in a row.
        if (!_olderThan(session->serenaEndpointOkAt, _serenaEndpointCacheDuration)) {
            session->serenaCheckFailures = 0;
            session->serenaEndpointFailingSince.reset();
            co_return true;
        }
        QString failure;
        bool answered = false;
        try {
            co_await _peers.probeSerenaHttp(*parsed);
            answered = true;
        } catch (const std::exception &error) {
            failure = errorText(error);
        } catch (...) {
            failure = QStringLiteral("Unknown error");
        }
        _dropIfOvertaken(session, overtaken);
        // With a live process of the project any HTTP answer will do, since the process already
        // says whose endpoint it is. Without one the answer has to prove that by itself.
        if (answered && !processAlive && !listenerSeen) {
            // An answer without any process behind it that we can see: only
            // an answer like Serena's counts.
            answered = co_await _peers.probeSerenaMcp(*parsed);
            _dropIfOvertaken(session, overtaken);
            if (!answered) {
                failure = QStringLiteral("the endpoint does not answer as Serena's MCP endpoint");
            }
        }
        if (answered) {
            session->serenaEndpointOkAt = _nowMs();
            session->serenaCheckFailures = 0;
            session->serenaEndpointFailingSince.reset();
            // Done once per hold: the flag is cleared before publishing, and later good checks
            // leave the card's line alone.
            if (session->serenaHoldShown) {
                // The card said Serena did not answer: it does again.
                session->serenaHoldShown = false;
                const std::optional<qint64> pid = _serenaPid(session);
                _publishChange(session, {.lastMessage = "Serena answering again" +
                                                        (pid ? " · PID " + QString::number(*pid) : QString())});
            }
            // The endpoint has proved itself, so the search for its pid cannot change the verdict
            // any more. If it finds nothing or throws, the result is still true and the session
            // simply has no discovered pid.
            if (!processAlive) {
                const std::optional<qint64> remembered = session->discoveredSerenaPid;
                std::optional<qint64> adopted;
                try {
                    adopted = co_await _peers.findSerenaPidForProject(url, project.projectPath());
                } catch (...) {
                    adopted.reset();
                }
                _dropIfOvertaken(session, overtaken);
                session->discoveredSerenaPid = adopted;
                if (adopted) {
                    session->serenaPidVerifiedAt = _nowMs();
                    if (adopted != remembered) {
                        _writeLog(session, RuntimeLog::serena,
                                  "Adopted persistent Serena endpoint " + url + " · PID " + QString::number(*adopted));
                    }
                    if (session->runtime.serenaPid() != adopted) {
                        _publishChange(session, {.serenaState = ManagedProcessState::running, .serenaPid = adopted});
                    }
                }
            }
            co_return true;
        }
        session->serenaEndpointOkAt.reset();
        // The probe's own failure can be the first sign of socket pressure. It is then not counted
        // against Serena, and while the pressure lasts later checks stop at the earlier test.
        if (_isSystemSocketPressure(failure)) {
            _armSystemSocketPressure(session, failure);
            co_return true;
        }
        session->serenaDownReason = stripBadStatePrefix(failure);
        if (aliveByExistence) {
            // The endpoint does not answer: the pid seen to exist must be
            // the project's Serena by its command line to be waited for.
            const qint64 pid = *session->discoveredSerenaPid;
            const bool verified = co_await _verifyDiscoveredSerenaPid(session, project.projectPath(), overtaken);
            if (!verified) {
                // This takes away the live-process grace. No search was made in this check, as the
                // pid had counted as alive, so the code below finds no evidence at all and returns
                // false at once, with the probe's failure as the reason.
                processAlive = false;
                _writeLog(session, RuntimeLog::health,
                          "Serena PID " + QString::number(pid) +
                              " is no longer the project's Serena and its endpoint does not answer; Serena is down");
            }
        }
    } else if (url.isEmpty() && processAlive) {
        // Without a configured URL there is nothing to ask, so a live process is the whole proof.
        // An empty URL without a process goes on to the failed check below.
        session->serenaCheckFailures = 0;
        session->serenaEndpointFailingSince.reset();
        session->serenaEndpointOkAt.reset();
        co_return true;
    }

    // A failed check.
    const int failures = ++session->serenaCheckFailures;
    if (processAlive && allowGrace && allowLiveEndpointFailureGrace) {
        // Set at the first failure and then left alone, so the grace runs from that moment and is
        // not renewed by each failing check. With a grace of 90 s and a start at 10000 ms, a check
        // at 70000 ms is held (60000), and one at 100000 ms is not (90000, and the limit itself
        // counts as expired).
        if (!session->serenaEndpointFailingSince) {
            session->serenaEndpointFailingSince = _nowMs();
        }
        if (failures == 1) {
            _writeLog(session, RuntimeLog::health,
                      QStringLiteral("Serena process is alive but its HTTP endpoint is temporarily unresponsive; "
                                     "holding recovery for up to 90s because an active MCP tool can block the "
                                     "endpoint"));
        }
        const qint64 failingFor = _nowMs() - *session->serenaEndpointFailingSince;
        if (failingFor >= _liveEndpointGrace.count()) {
            // The start of the failing period is kept here. If the endpoint still does not answer
            // at the next check, that one finds the grace expired too and does not begin a new
            // one.
            session->serenaHoldShown = false;
            _writeLog(session, RuntimeLog::recovery,
                      "Serena process remained alive but its HTTP endpoint was unresponsive for " +
                          QString::number(failingFor / 1000) +
                          "s; live-process grace expired and recovery is now allowed");
            co_return false;
        }
        // Held: the card says that Serena does not answer and why it is not
        // restarted yet, not that it runs.
        QString why = session->serenaDownReason.value_or(QStringLiteral("no answer"));
        // The reason becomes the middle of a longer line, so the full stop of a text like "did not
        // answer within 1.5 s." has to go.
        if (why.endsWith(QLatin1Char('.'))) {
            why.chop(1);
        }
        const QString held = "Serena not answering: " + why + " · its process is alive, so it is not restarted for up to " +
                             QString::number(_liveEndpointGrace.count() / 1000) +
                             "s (an active MCP tool can block the endpoint)";
        // _probeTunnelHealth reads this flag too and leaves the card's line alone while it is set;
        // otherwise the two checks would overwrite each other's message.
        session->serenaHoldShown = true;
        if (session->runtime.lastMessage() != held) {
            _publishChange(session, {.lastMessage = held});
        }
        co_return true;
    }
    // Reached without the live-process grace, so its clock and its card flag must not survive into
    // a later hold.
    session->serenaEndpointFailingSince.reset();
    session->serenaHoldShown = false;
    if (!processAlive && !listenerSeen && !searchFailed) {
        // No child, no discovered process and no listener: nothing to wait for.
        if (!session->serenaDownReason) {
            session->serenaDownReason = QStringLiteral("no Serena process of the project runs");
        }
        co_return false;
    }
    if (failures == 1) {
        _writeLog(session, RuntimeLog::health,
                  processAlive
                      ? QStringLiteral("Serena process is alive but its HTTP endpoint is unresponsive; confirming "
                                       "before recovery")
                      : QStringLiteral("Serena process/endpoint check failed once; confirming before recovery"));
    }
    // The short grace: failures 1 and 2 in a row return true, the third and later ones false. A
    // caller that requires process evidence gets false at the first failure when no process was
    // seen, for instance after a search that failed.
    co_return allowGrace && (processAlive || !requireProcessEvidenceForGrace) && failures < 3;
}

// Works from identity to health. The tracked pid is checked first; if it does not match, a
// replacement is looked for by health address and then by profile name, and adopted. If none is
// found, a certain end returns false at once and an uncertain one is held for confirmation. Once a
// process is settled on, _probeTunnelHealth gives the verdict.
QCoro::Task<bool> ProcessSupervisor::_isTunnelRunning(Session session) {
    const ProjectProfile project = session->profile;
    const std::optional<qint64> candidate = _tunnelPid(session);
    // Dropped once overtaken while it waits, as the Serena check is.
    const quint64 overtaken = session->checksOvertaken;
    if (!_usesTunnelClient(project)) {
        if (!isPositive(candidate)) {
            co_return false;
        }
        co_return co_await _pidMatchesSession(session, *candidate);
    }
    // A tunnel that was adopted before is searched for again even without a pid; a project that
    // has neither pid nor adoption returns here without any search.
    if (!isPositive(candidate) && !session->tunnelAdopted) {
        co_return false;
    }
    if (isPositive(candidate) && candidate == session->launchedTunnelPid && session->tunnelStartedAt &&
        !_olderThan(session->tunnelStartedAt, _tunnelStartGrace)) {
        // Our own launch, still in its start: gone means it refused to start.
        const bool mayRun = co_await _tunnelPidMayRun(session, *candidate);
        _dropIfOvertaken(session, overtaken);
        if (!mayRun) {
            const TunnelEnd end = _tunnelEnd(session, *candidate);
            session->tunnelDownReason = end.text;
            // Two endings that look alike from outside. A refusal keeps its text in
            // tunnelStartExit; any other end is marked certain and its pids are forgotten, so this
            // start-up branch is not taken again for them and the next check need not confirm
            // anything.
            if (end.refused) {
                session->tunnelStartExit = end.text;
            } else {
                // Ended, not refused: a certain end, recovered like any other.
                session->tunnelEndCertain = true;
                session->verifiedTunnelPid.reset();
                session->tunnelPidVerifiedAt.reset();
                session->launchedTunnelPid.reset();
            }
            co_return false;
        }
    }
    bool matches = false;
    if (isPositive(candidate)) {
        matches = co_await _pidMatchesSession(session, *candidate);
    }
    _dropIfOvertaken(session, overtaken);
    if (!matches) {
        std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
        // The health address is the key for the search below, so a remembered profile that lacks
        // it is worth one new discovery.
        if (!observed || observed->healthAddress().trimmed().isEmpty()) {
            observed = co_await _resolveObservedTunnelProfile(session, true);
        }
        std::optional<qint64> accepted;
        if (observed && !observed->healthAddress().trimmed().isEmpty()) {
            // A process on the profile's own health address is accepted as it is. One found by
            // name needs more proof, since another setup can run a profile of the same name.
            const std::optional<qint64> byAddress =
                co_await _peers.findTunnelPidByAddress(observed->healthAddress().trimmed());
            if (isPositive(byAddress)) {
                accepted = byAddress;
            }
        }
        if (!accepted) {
            const std::optional<qint64> byName = co_await _peers.findTunnelPidByProfileName(project.tunnelProfile());
            bool ours = false;
            if (isPositive(byName)) {
                // The order matters for the log too: _isTunnelOfSetup writes a line about a
                // foreign tunnel, so it is asked only about a pid that does run this profile.
                if (co_await _pidMatchesSession(session, *byName)) {
                    ours = co_await _isTunnelOfSetup(session, *byName);
                }
            }
            if (ours) {
                accepted = byName;
            }
        }
        _dropIfOvertaken(session, overtaken);
        if (!accepted) {
            // Certain when the tracked pid is gone and nothing listens on
            // the health port: nothing to confirm then.
            bool certain = session->tunnelEndCertain;
            // Being certain takes three things: a known health address, a tracked pid that is
            // gone, and no listener on that address. Without a tracked pid the second one holds by
            // itself. If one is missing, the end is only suspected and goes to the counted hold
            // below.
            if (!certain && observed && !observed->healthAddress().trimmed().isEmpty()) {
                try {
                    bool pidGone = true;
                    if (isPositive(candidate)) {
                        pidGone = !co_await _tunnelPidMayRun(session, *candidate);
                    }
                    if (pidGone) {
                        const std::optional<qint64> listener =
                            co_await _peers.findListeningPidByAddress(observed->healthAddress().trimmed());
                        certain = !isPositive(listener);
                    }
                } catch (...) {
                    certain = false; // a failed search is no evidence
                }
                _dropIfOvertaken(session, overtaken);
            }
            if (certain) {
                // The flag is set after this block, so the line, the reason and the forgetting
                // happen once per end. A reason noted earlier is kept, as it was taken closer to
                // the event.
                if (!session->tunnelEndCertain) {
                    _writeLog(session, RuntimeLog::health,
                              "Tunnel process PID " + pidOrDash(candidate) +
                                  " is gone and nothing listens on its health port; recovery is allowed at once");
                    if (isPositive(candidate) && !session->tunnelDownReason) {
                        session->tunnelDownReason = _tunnelEnd(session, *candidate).text;
                    }
                    // Its pid is nobody's we know any more.
                    session->verifiedTunnelPid.reset();
                    session->tunnelPidVerifiedAt.reset();
                }
                session->tunnelEndCertain = true;
                session->identityFailures = 0;
                co_return false;
            }
            // Neither found nor surely gone: the first two such checks still return true, the
            // third returns false.
            co_return _holdForTransientIdentityFailure(session, candidate);
        }
        session->tunnelAdopted = true;
        // An adopted process does not get the rules for our own launch: the start-up branch above
        // is skipped for it, and the readiness bound in _probeTunnelHealth counts from the first
        // not-ready answer instead of from a start time.
        session->launchedTunnelPid.reset();
        session->verifiedTunnelPid = accepted;
        session->tunnelPidVerifiedAt = _nowMs();
        _publishChange(session, {.tunnelPid = accepted});
        if (accepted != candidate) {
            _writeLog(session, RuntimeLog::manager,
                      "Re-adopted canonical tunnel PID " + QString::number(*accepted) + " for profile " +
                          project.tunnelProfile() + " after tracked PID " + pidOrDash(candidate) + " became stale");
        }
    }
    session->identityFailures = 0;
    // Read again rather than taken from candidate, because an adoption just above may have changed
    // the tracked pid.
    if (const std::optional<qint64> tracked = _tunnelPid(session); isPositive(tracked)) {
        // Its end is then seen from the event loop, at once.
        _watchTunnel(session, *tracked);
    }
    co_return co_await _probeTunnelHealth(session);
}

// Turns the probe's message into a reason for the card. "readyz returned 503 oauth discovery
// failed" becomes "oauth discovery failed"; "readyz returned 503" alone is kept whole, as nothing
// would be left of it; an empty message becomes a general text. _probeTunnelHealth also searches
// the result for the OAuth failure, so the tunnel's wording must come through.
QString ProcessSupervisor::_notReadyReasonOf(const TunnelProfile &probed) {
    // The tunnel's own reason without the status, when it gives one.
    QString reason = probed.lastMessage().trimmed();
    static const QRegularExpression status(QStringLiteral("^readyz returned \\d+\\s*"));
    const QString withoutStatus = QString(reason).remove(status);
    if (!withoutStatus.trimmed().isEmpty()) {
        reason = withoutStatus.trimmed();
    }
    if (reason.isEmpty()) {
        reason = QStringLiteral("readiness check failed");
    }
    return reason;
}

// Counts identity failures in a row: 1 and 2 return true, from 3 on false. Only the first and the
// third write a line. _isTunnelRunning sets the count back to 0 when the identity holds again,
// when a process is adopted and when the end is certain, so single failures spread over time do
// not add up.
bool ProcessSupervisor::_holdForTransientIdentityFailure(const Session &session, std::optional<qint64> candidate) {
    const int failures = ++session->identityFailures;
    if (failures == 1) {
        _writeLog(session, RuntimeLog::health,
                  QStringLiteral("Tunnel process identity check failed once; confirming before recovery"));
    }
    if (failures == 3) {
        _writeLog(session, RuntimeLog::recovery,
                  "Tunnel process identity failed 3 consecutive checks for PID " + pidOrDash(candidate) +
                      "; recovery is now allowed");
    }
    return failures < 3;
}

// Two steps: the pid must exist, and for a tunnel-client it must also run the project's profile.
// For other executables existing is enough. The stored verification is cleared only when it
// belongs to the pid asked about, so a question about another candidate does not erase what is
// known of the tracked one.
QCoro::Task<bool> ProcessSupervisor::_pidMatchesSession(Session session, qint64 pid) {
    const ProjectProfile project = session->profile;
    const quint64 overtaken = session->checksOvertaken;
    bool exists = false;
    // Our launch that has ended is not taken for running through a pid
    // that another process holds by now.
    if (pid >= 1 && !_launchedTunnelEnded(session, pid)) {
        exists = co_await _peers.pidExists(pid);
    }
    _dropIfOvertaken(session, overtaken);
    if (exists) {
        if (!_usesTunnelClient(project)) {
            co_return true;
        }
        // A verification is trusted for a while only while the end watch
        // holds that very process: without it the pid may be another's by now.
        const bool watched = session->tunnelWatch && session->watchedTunnelPid == pid && !session->tunnelEndCertain;
        if (watched && session->verifiedTunnelPid == pid &&
            !_olderThan(session->tunnelPidVerifiedAt, _tunnelIdentityRecheckInterval)) {
            co_return true;
        }
        const bool verified = co_await _peers.isTunnelClientPidForProfile(pid, project.tunnelProfile());
        _dropIfOvertaken(session, overtaken);
        if (verified) {
            session->verifiedTunnelPid = pid;
            session->tunnelPidVerifiedAt = _nowMs();
        } else if (session->verifiedTunnelPid == pid) {
            // Only a positive verdict is remembered. A pid that failed is asked about again at the
            // next call.
            session->verifiedTunnelPid.reset();
            session->tunnelPidVerifiedAt.reset();
        }
        co_return verified;
    }
    if (session->verifiedTunnelPid == pid) {
        session->verifiedTunnelPid.reset();
        session->tunnelPidVerifiedAt.reset();
    }
    co_return false;
}

// Tells apart tunnels that share a profile name, by the profile's health address and path. Both
// are passed empty when the profile cannot be resolved. A lookup that throws counts as "not ours":
// leaving a process alone is the careful choice when its owner is unknown.
QCoro::Task<bool> ProcessSupervisor::_isTunnelOfSetup(Session session, qint64 pid) {
    std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
    const QString address = observed ? observed->healthAddress() : QString();
    const QString path = observed ? observed->path() : QString();
    bool ours = false;
    try {
        ours = co_await _peers.isTunnelClientOfSetup(pid, session->profile.tunnelProfile(), address, path);
    } catch (...) {
        ours = false;
    }
    if (!ours) {
        _writeLog(session, RuntimeLog::health,
                  "tunnel-client PID " + QString::number(pid) + " runs profile " + session->profile.tunnelProfile() +
                      " for another setup (not on this profile's health port or profile folder); left alone");
    }
    co_return ours;
}

// Asks /readyz first and then takes one of two ways: a ready tunnel has its control plane probed
// now and then, a tunnel that is not ready is watched until recovery is justified. False comes
// from three places only: a control-plane session found invalid twice, a not-ready state that is
// permanent or past its bound, and a daemon that also fails /healthz three times. Everything else
// returns true, often with a line in the log.
QCoro::Task<bool> ProcessSupervisor::_probeTunnelHealth(Session session) {
    if (!_usesTunnelClient(session->profile)) {
        co_return true;
    }
    // An answer overtaken while it was awaited (the tunnel's end seen, a
    // stop asked) is dropped.
    const quint64 overtaken = session->checksOvertaken;
    const std::optional<TunnelProfile> observed = co_await _resolveObservedTunnelProfile(session);
    _dropIfOvertaken(session, overtaken);
    if (!observed) {
        // Shares its counter with the not-ready checks below, so unresolved checks count towards
        // the sixth failure at which /healthz is first asked. The log gets a line at 1, 6, 12, 24
        // and so on.
        const int failures = ++session->readinessFailures;
        if (failures == 1 || failures == 6 || failures % 12 == 0) {
            _writeLog(session, RuntimeLog::health,
                      "Tunnel profile unresolved (" + QString::number(failures) +
                          "); keeping the verified tunnel process alive because profile discovery alone is not a "
                          "restart signal");
        }
        co_return true;
    }

    const TunnelProfile probed = co_await _peers.probeHealth(*observed);
    _dropIfOvertaken(session, overtaken);
    // Keeps the probed profile, so the next check starts from this answer without a new discovery.
    session->observedProfile = probed;

    if (probed.state() == TunnelProfileState::ready) {
        session->readinessFailures = 0;
        session->livenessFailures = 0;
        session->notReadySince.reset();
        // From here on the readiness bound below no longer applies: a tunnel that was ready once
        // is not restarted just for being not ready for long.
        session->tunnelReadySinceLaunch = true;
        session->notReadyLineWithheld = false;
        // Publishes only on the way back to ready, that is with a reason still noted or the
        // runtime still at starting. Further ready checks stay silent.
        if (session->notReadyReason || session->runtime.tunnelState() == ManagedProcessState::starting) {
            session->notReadyReason.reset();
            const std::optional<qint64> pid = _tunnelPid(session);
            ProjectRuntimeChanges changes{.tunnelState = ManagedProcessState::running};
            if (!session->serenaHoldShown) {
                // While Serena is held the card goes on saying so.
                changes.lastMessage = "Tunnel ready" + (pid ? " · PID " + QString::number(*pid) : QString());
            }
            _publishChange(session, changes);
        }
        if (session->tunnelStartedAt && !_olderThan(session->tunnelStartedAt, _tunnelStartGrace)) {
            co_return true; // its control-plane session is still being made
        }
        // The pace depends on the last result: the normal interval while no probe is degraded, the
        // other one until the control plane is healthy again.
        const auto period = session->controlPlaneDegradedCount == 0 ? _controlPlaneProbeInterval
                                                                    : _degradedControlPlaneProbeInterval;
        if (session->lastControlPlaneProbeAt && !_olderThan(session->lastControlPlaneProbeAt, period)) {
            co_return true;
        }
        // Noted before the wait, so a probe whose answer is dropped still counts against the
        // interval and is not repeated at once.
        session->lastControlPlaneProbeAt = _nowMs();
        const TunnelControlPlaneProbeResult verdict = co_await _peers.probeControlPlane(probed);
        _dropIfOvertaken(session, overtaken);
        if (verdict.healthy) {
            if (session->controlPlaneDegradedCount > 0) {
                _writeLog(session, RuntimeLog::health,
                          "Control-plane connectivity recovered after " +
                              QString::number(session->controlPlaneDegradedCount) + " degraded probe(s)");
            }
            session->controlPlaneDegradedCount = 0;
            session->controlPlaneInvalidCount = 0;
            co_return true;
        }
        const int degraded = ++session->controlPlaneDegradedCount;
        if (verdict.requiresRestart) {
            // One invalid verdict is held, the second in a row returns false. A healthy or merely
            // degraded probe in between sets this count to 0, so the two must follow each other
            // directly.
            const int invalid = ++session->controlPlaneInvalidCount;
            if (invalid == 1) {
                _writeLog(session, RuntimeLog::health,
                          "Control-plane session appears invalid; confirming once before tunnel-only recovery: " +
                              verdict.message);
                co_return true;
            }
            _writeLog(session, RuntimeLog::recovery,
                      "Control-plane session invalidation confirmed twice; restarting tunnel only while preserving "
                      "Serena: " +
                          verdict.message);
            co_return false;
        }
        // Degraded without a call for a restart: the total goes on, which gives lines at 1, 6, 12
        // and so on, but the evidence for an invalid session starts anew.
        session->controlPlaneInvalidCount = 0;
        if (degraded == 1 || degraded % 6 == 0) {
            _writeLog(session, RuntimeLog::health,
                      "Control-plane probe degraded (" + QString::number(degraded) +
                          "); no restart will be triggered while local tunnel readiness and process identity remain "
                          "healthy: " +
                          verdict.message);
        }
        co_return true;
    }

    const int readiness = ++session->readinessFailures;
    // Not ready is not running: the runtime says why.
    const QString reason = _notReadyReasonOf(probed);
    // Keeps the time of the first not-ready answer, not the latest one, as the bound below
    // measures from it.
    if (!session->notReadySince) {
        session->notReadySince = _nowMs();
    }
    const bool starting = session->runtime.tunnelState() == ManagedProcessState::starting;
    if (session->serenaHoldShown) {
        // The card goes on saying that Serena is held; the tunnel's state
        // shows, its line once the hold has ended.
        session->notReadyReason = reason;
        session->notReadyLineWithheld = true;
        if (!starting) {
            _publishChange(session, {.tunnelState = ManagedProcessState::starting});
        }
    } else if (session->notReadyReason != reason || !starting || session->notReadyLineWithheld) {
        session->notReadyReason = reason;
        session->notReadyLineWithheld = false;
        _publishChange(session, {.tunnelState = ManagedProcessState::starting, .lastMessage = "Tunnel not ready: " + reason});
    }
    // A tunnel whose start-up OAuth discovery failed never becomes ready:
    // only a new process tries again. One that has never been ready since
    // its launch is given a bound; one that has been ready follows the hold
    // rules below (a control plane that reconnects, a paused daemon): it is
    // never restarted while /healthz answers.
    const bool permanent = reason.contains(QLatin1String("oauth discovery failed"), Qt::CaseInsensitive);
    const bool ownLaunch = session->launchedTunnelPid && session->tunnelStartedAt &&
                           _tunnelPid(session) == session->launchedTunnelPid;
    // A launch of ours is measured from its start, so the time before the first probe counts too.
    // For an adopted tunnel the start time says nothing about that process, and the first
    // not-ready answer takes its place.
    const qint64 since = ownLaunch ? *session->tunnelStartedAt : *session->notReadySince;
    const bool bounded = !session->tunnelReadySinceLaunch && _nowMs() - since >= _tunnelReadinessBound.count();
    if (permanent || bounded) {
        _writeLog(session, RuntimeLog::recovery,
                  "Tunnel stayed not ready (" + reason + "); restarting it");
        // Marks this false as a restart for not being ready, which the result alone could not tell
        // from a tunnel that has gone.
        session->notReadyRestart = true;
        co_return false;
    }
    if (readiness == 1 || readiness == 4) {
        _writeLog(session, RuntimeLog::health,
                  "Local tunnel readiness degraded (" + QString::number(readiness) + "/6): " + probed.lastMessage());
    }
    // Five failures are waited out on /readyz alone; /healthz is asked from the sixth on. If it
    // fails each time, checks 6, 7 and 8 bring the liveness count to 1, 2 and 3, so the eighth
    // failing check in a row is the first that returns false this way.
    if (readiness < 6) {
        co_return true;
    }
    const bool live = co_await _peers.probeLocalLiveness(probed);
    _dropIfOvertaken(session, overtaken);
    if (!live) {
        const int liveness = ++session->livenessFailures;
        if (liveness == 1 || liveness == 3) {
            _writeLog(session, RuntimeLog::health,
                      "Tunnel daemon liveness failed (" + QString::number(liveness) + "/3) after " +
                          QString::number(readiness) + " readiness failures");
        }
        if (liveness < 3) {
            co_return true;
        }
        _writeLog(session, RuntimeLog::recovery,
                  "Hard tunnel failure confirmed: process identity still matched, /readyz failed " +
                      QString::number(readiness) + " times and /healthz failed " + QString::number(liveness) +
                      " consecutive times");
        co_return false;
    }
    // One live answer starts the liveness count anew, so three failures must come without a
    // success between them. The readiness count goes on, and /healthz is asked at each further
    // check until the tunnel is ready again.
    session->livenessFailures = 0;
    if (readiness == 6 || readiness % 12 == 0) {
        _writeLog(session, RuntimeLog::health,
                  "Tunnel /readyz remains degraded (" + QString::number(readiness) +
                      ") but /healthz is live; holding recovery to avoid restarting a healthy daemon");
    }
    co_return true;
}

} // namespace vendrel
