/*
 * Asks a tunnel's admin endpoint whether it is ready and turns the answer, or the lack of one,
 * into a copy of the profile with a new state and message. A ready tunnel goes on to the AI
 * presence step; the other outcomes are written to the presence cache here, where the next probe
 * finds them as the previous result. The latest activity time is also remembered apart from that
 * cache, so it outlives an entry removed there. The liveness probe uses none of this state.
 */
#include "services/tunnels/tunnel_health_probe.h"

#include "utils/tunnel_profile_keys.h"

namespace vendrel {

namespace {

// The profile with a new state and last message; a tunnel that does not
// respond also loses its AI flags.
TunnelProfile withState(const TunnelProfile &profile, TunnelProfileState state, const QString &message,
                        bool clearAiFlags = false) {
    TunnelProfileChanges changes;
    changes.state = state;
    changes.lastMessage = message;
    if (clearAiFlags) {
        changes.isAiActive = false;
        changes.isAiConnected = false;
        changes.isAiClientSeen = false;
    }
    return profile.copyWith(changes);
}

} // namespace

TunnelHealthProbe::TunnelHealthProbe(TunnelAdminHttpClient &http, AiPresenceDetector &presence,
                                     SerenaLogRecordReader &records, TunnelPresenceCache &cache,
                                     ClearTransientHealth clearTransientHealth)
    : _http(http),
      _presence(presence),
      _records(records),
      _presenceCache(cache),
      _clearTransientHealth(std::move(clearTransientHealth)) {}

// Key, previous result and profile are taken by value because the coroutine can suspend on the log
// reads, when a caller's temporaries may be gone.
QCoro::Task<TunnelProfile> TunnelHealthProbe::preserveLastActivity(QString key, std::optional<TunnelProfile> previous,
                                                                   TunnelProfile profile) {
    // The previous result's time wins even when the profile carries a later one; the profile's
    // time is only the fallback.
    std::optional<QDateTime> last =
        previous && previous->lastAiActivityAt() ? previous->lastAiActivityAt() : profile.lastAiActivityAt();
    // Unlike the time, the client name has no fallback: a previous result without a name leaves it
    // empty.
    const QString client = previous ? previous->aiClientName() : profile.aiClientName();
    if (!last && !profile.projectPath().trimmed().isEmpty()) {
        const QList<ConsoleRecord> records = co_await _records.readSerenaNativeRecords(profile.projectPath());
        if (const auto state = SerenaLogRecordReader::latestSerenaToolState(records)) {
            last = state->time.toUTC();
        } else {
            // The history is searched only when the project's current records hold no tool state.
            last = co_await _records.recoverHistoricalLastActivity(profile.projectPath());
        }
    }
    TunnelProfileChanges changes;
    changes.lastAiActivityAt = last;
    changes.aiClientName = client;
    const TunnelProfile preserved = profile.copyWith(changes);
    _presenceCache.insert(key, preserved);
    co_return preserved;
}

QCoro::Task<TunnelProfile> TunnelHealthProbe::_probeHealth(TunnelProfile profile, bool displayMode) {
    // The last activity is the project's: a profile pointed at another
    // project (one made again under the same name) starts without it.
    const QString key = tunnelProfileHealthKey(profile) + QLatin1Char('\n') + tunnelProfileProjectKey(profile);
    // The key is built before this call because the profile is moved away here.
    TunnelProfile probed = co_await _probeHealthOnce(std::move(profile), displayMode);
    co_return _keepLatestActivity(key, std::move(probed));
}

TunnelProfile TunnelHealthProbe::_keepLatestActivity(const QString &key, TunnelProfile probed) {
    const std::optional<QDateTime> last = probed.lastAiActivityAt();
    const auto latest = _latestActivity.constFind(key);
    // With 10:05 remembered, a probe that gives 10:02 or no time is returned with 10:05, while one
    // that gives 10:09 passes unchanged and becomes the remembered time.
    if (latest != _latestActivity.constEnd() && (!last || *last < *latest)) {
        TunnelProfileChanges changes;
        changes.lastAiActivityAt = *latest;
        return probed.copyWith(changes);
    }
    if (last) {
        _latestActivity.insert(key, last->toUTC());
    }
    return probed;
}

QCoro::Task<TunnelProfile> TunnelHealthProbe::_probeHealthOnce(TunnelProfile profile, bool displayMode) {
    const QString key = tunnelProfileHealthKey(profile);
    std::optional<TunnelProfile> previous;
    if (const auto entry = _presenceCache.constFind(key); entry != _presenceCache.constEnd()) {
        // Copied out of the cache, which other probes can change while this one is suspended.
        previous = *entry;
    }
    const auto clearTransient = [this, &key]() {
        if (_clearTransientHealth) {
            _clearTransientHealth(key);
        }
    };

    if (profile.healthAddress().trimmed().isEmpty()) {
        clearTransient();
        co_return co_await preserveLastActivity(
            key, previous,
            withState(profile, TunnelProfileState::attention, QStringLiteral("health.listen_addr is not configured")));
    }

    const QString baseUrl = normalizeTunnelAdminBaseUrl(profile.healthAddress());
    // The outcome is noted in these variables and acted on after the try block, since C++ does not
    // allow co_await inside a catch handler.
    std::optional<TunnelProfile> answered;
    std::optional<TunnelProfile> unready;
    bool refused = false;
    try {
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = kReadinessBodyBytes;
        const TunnelAdminResponse response =
            co_await _http.get(_http.endpointUrl(baseUrl, QLatin1StringView("/readyz")), std::move(options));
        // An answer of whatever status ends the run of failures; only probes without an answer
        // count.
        _displayProbeFailures.remove(key);
        if (response.status >= 200 && response.status <= 299 &&
            response.body.toLower().contains(QLatin1String("ready"))) {
            answered = co_await _presence._probeAiPresence(
                withState(profile, TunnelProfileState::ready, QStringLiteral("Tunnel is ready")), baseUrl);
        } else {
            // Status 503 with the body "starting" gives "readyz returned 503 starting"; with an
            // empty body the outer trim drops the trailing space.
            unready = withState(profile, TunnelProfileState::attention,
                                (QStringLiteral("readyz returned %1 ").arg(response.status) + response.body.trimmed()).trimmed());
        }
    } catch (const TunnelAdminConnectionRefused &) {
        // Nothing listens on the admin port: the tunnel is not running, and
        // whatever answers there later is a new process.
        refused = true;
        _presence.noteTunnelProcessReplaced(key);
    } catch (const std::exception &) {
        // No read answer: handled below like a tunnel that does not respond.
    }
    if (answered) {
        co_return *answered;
    }
    // Everything past this point is not ready, so the transient health is dropped even when the
    // ready state is kept below.
    clearTransient();
    if (unready) {
        co_return co_await preserveLastActivity(key, previous, *unready);
    }

    if (displayMode) {
        const int failures = _displayProbeFailures.value(key, 0) + 1;
        _displayProbeFailures.insert(key, failures);
        // The count stays at 1 after the grace is used, so the next display failure makes it 2 and
        // reports the tunnel stopped. The kept ready copy in the cache therefore cannot earn a
        // second grace.
        if (failures == 1) {
            // The refused flag is not looked at here: a tunnel that was ready gets the grace even
            // when its port refuses the connection.
            if (previous && previous->state() == TunnelProfileState::ready) {
                TunnelProfileChanges changes;
                changes.state = TunnelProfileState::ready;
                changes.lastMessage =
                    QStringLiteral("Tunnel health probe delayed; keeping the last known ready state while confirming");
                changes.isAiActive = previous->isAiActive();
                changes.isAiConnected = previous->isAiConnected();
                changes.lastAiActivityAt = previous->lastAiActivityAt();
                changes.aiClientName = previous->aiClientName();
                changes.isAiClientSeen = previous->isAiClientSeen();
                // Built on the profile passed in, so its current settings are used and only the
                // state, message and AI fields are set anew.
                const TunnelProfile kept = profile.copyWith(changes);
                _presenceCache.insert(key, kept);
                co_return kept;
            }
            // The one-failure grace keeps a ready tunnel from flapping
            // offline on a slow answer. A tunnel that was not ready and
            // whose admin port refuses the connection is simply not
            // running: it is reported stopped at once, so it can be started.
            if (!refused) {
                co_return co_await preserveLastActivity(
                    key, previous,
                    withState(profile, TunnelProfileState::unknown,
                              QStringLiteral("Tunnel health probe delayed once; confirming before marking offline"),
                              true));
            }
        }
    }
    // Reached at once outside display mode, and in display mode from the second failure in a row
    // or on a first refusal of a tunnel that was not ready.
    co_return co_await preserveLastActivity(
        key, previous, withState(profile, TunnelProfileState::stopped, QStringLiteral("Tunnel is not responding"), true));
}

QCoro::Task<bool> TunnelHealthProbe::probeLocalLiveness(TunnelProfile profile) {
    if (profile.healthAddress().trimmed().isEmpty()) {
        co_return false;
    }
    try {
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = kReadinessBodyBytes;
        const TunnelAdminResponse response = co_await _http.get(
            QUrl(normalizeTunnelAdminBaseUrl(profile.healthAddress()) + QStringLiteral("/healthz")), std::move(options));
        co_return response.status >= 200 && response.status <= 299 &&
            response.body.toLower().contains(QLatin1String("live"));
    } catch (const std::exception &) {
        // A refused connection or a timeout looks to the caller just like an answer that is not
        // live.
        co_return false;
    }
}

} // namespace vendrel
