/*
 * Works out whether an AI client is using a tunnel by weighing three kinds of evidence: forwarded
 * commands in the tunnel's event log, the tunnel's control-plane poll gauge, and tool activity in
 * the project's Serena log. A probe first reads the Serena records, then either merges them into
 * the cached profile or fetches the gauge and the event log together for a full decision. The
 * presence cache carries the result to the next probe, so the last activity time and client name
 * survive between them. A noted process replacement sets a lower time bound, and activity up to it
 * no longer proves a client, though it still counts as the last activity.
 */
#include "services/tunnels/ai_presence_detector.h"

#include "core/errors.h"
#include "services/settings/credential_service.h"
#include "services/tunnels/tunnel_control_plane_probe.h"
#include "services/tunnels/tunnel_output_masking.h"
#include "utils/json_reading.h"
#include "utils/tunnel_profile_keys.h"

#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vendrel {

namespace {

// Kept in lower case because it is compared with the lower-cased message. The whole message must
// match, not just a part of it.
const QString kForwardedCommand = QStringLiteral("dispatcher forwarded command to mcp server");
const QString kChatGpt = QStringLiteral("ChatGPT");

// Stands in for the time of an event that has none. Such lines sort to the top of the console text
// and are the first to go when it is cut to its limit.
QDateTime epoch() { return QDateTime::fromMSecsSinceEpoch(0, Qt::UTC); }

// now minus then, with a time in the future counted as now.
qint64 elapsedMs(const QDateTime &now, const QDateTime &then) {
    // A negative distance becomes 0, so a timestamp slightly ahead of this clock reads as fresh in
    // every window check.
    return std::max<qint64>(0, then.msecsTo(now));
}

// The limit is inclusive: with a window of 25000 ms, an age of exactly 25000 ms is still within
// it.
bool within(const QDateTime &now, const QDateTime &then, qint64 windowMs) { return elapsedMs(now, then) <= windowMs; }

// With nothing to compare against, the candidate wins; an equal time does not replace the one
// held.
bool newer(const QDateTime &candidate, const std::optional<QDateTime> &than) { return !than || candidate > *than; }

// A running tool may stay silent for long, so its state holds for 15 minutes, a finished one for
// 20 seconds. A state 5 minutes old is therefore active only when it is in progress.
bool serenaStateActive(const QDateTime &now, const SerenaActivityState &state) {
    return within(now, state.time,
                  state.inProgress ? AiPresenceDetector::kRunningToolMs : AiPresenceDetector::kFinishedToolMs);
}

QString memberText(const Json &object, const char *key) { return jsonMemberText(object, key); }

// The moment, when it comes after the bound (none: no bound).
std::optional<QDateTime> after(const std::optional<QDateTime> &moment, const std::optional<QDateTime> &since) {
    // The comparison is strict: a moment equal to the bound is dropped, as it belongs to the
    // earlier process.
    return moment && (!since || *moment > *since) ? moment : std::nullopt;
}

std::optional<SerenaActivityState> after(const std::optional<SerenaActivityState> &state,
                                         const std::optional<QDateTime> &since) {
    return state && (!since || state->time > *since) ? state : std::nullopt;
}

} // namespace

// The client, the reader and the cache are held by reference, so they must outlive the detector
// and its running probes.
AiPresenceDetector::AiPresenceDetector(TunnelAdminHttpClient &http, SerenaLogRecordReader &records,
                                       TunnelPresenceCache &cache, Options options)
    : _http(http),
      _records(records),
      _presenceCache(cache),
      _clock(options.clock ? std::move(options.clock) : Clock::system()),
      _knownSecrets(std::move(options.knownSecrets)) {}

// Asked afresh for each full decision, so a secret that changed while the program runs is masked
// from the next decision on.
QStringList AiPresenceDetector::secrets() const { return _knownSecrets ? _knownSecrets() : environmentSecrets(); }

std::optional<QDateTime> AiPresenceDetector::parseEventTime(const QString &text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Text with an offset is converted, so 12:00:00+02:00 becomes 10:00 UTC. Text without one is
    // read as local time, which makes the conversion below depend on this machine's time zone.
    QDateTime time = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!time.isValid()) {
        return std::nullopt;
    }
    return time.toUTC();
}

std::optional<TunnelEvent> AiPresenceDetector::parseTunnelEvent(const Json &element) {
    if (!element.is_object()) {
        return std::nullopt;
    }
    TunnelEvent event;
    const Json *seq = jsonMember(element, "seq");
    // A missing, null or structured value leaves the default of the struct in place, so the
    // console line shows "-" here and "INFO" for the level.
    if (seq != nullptr && !seq->is_null() && !seq->is_structured()) {
        event.seq = jsonText(*seq);
    }
    const Json *level = jsonMember(element, "level");
    if (level != nullptr && !level->is_null() && !level->is_structured()) {
        event.level = jsonText(*level);
    }
    event.message = memberText(element, "message");
    // An unreadable time does not discard the event: it still gives a console line and can still
    // name the client, but it cannot move the last activity.
    event.time = parseEventTime(memberText(element, "time"));
    const Json *attrs = jsonMember(element, "attrs");
    if (attrs != nullptr && attrs->is_object()) {
        event.attrs = *attrs;
    }
    return event;
}

QString AiPresenceDetector::_formatTunnelEventAttrs(const Json &attrs, const QStringList &secrets) {
    if (!attrs.is_object() || attrs.empty()) {
        return QString();
    }
    // These keys come first and in this order; the rest follow alphabetically. The order matters
    // because the text budget below cuts from the end.
    static const QStringList preferred = {
        QStringLiteral("rpc_request_id"),   QStringLiteral("cmd_request_id"),   QStringLiteral("request_id"),
        QStringLiteral("session_id"),       QStringLiteral("transport"),        QStringLiteral("target"),
        QStringLiteral("mcp_target_kind"),  QStringLiteral("mcp_target_value"), QStringLiteral("http_endpoint"),
        QStringLiteral("health_url"),       QStringLiteral("profile_name"),     QStringLiteral("profile_path"),
        QStringLiteral("server_name"),      QStringLiteral("server_version"),   QStringLiteral("protocol_version"),
        QStringLiteral("function"),         QStringLiteral("caller"),           QStringLiteral("callee"),
        QStringLiteral("kind"),             QStringLiteral("error")};
    // The component is left out because tunnelEventLine already puts it before the message.
    static const QSet<QString> hidden = {QStringLiteral("component"), QStringLiteral("client_instance_id"),
                                         QStringLiteral("tunnel_id")};

    // The pointers refer into attrs, which must stay unchanged while this map is in use.
    QHash<QString, const Json *> values;
    QStringList others;
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        const QString key = fromStd(it.key());
        values.insert(key, &it.value());
        if (!preferred.contains(key)) {
            others.append(key);
        }
    }
    std::sort(others.begin(), others.end());
    QStringList order;
    for (const QString &key : preferred) {
        if (values.contains(key)) {
            order.append(key);
        }
    }
    order += others;

    QStringList entries;
    qsizetype used = 0;
    for (const QString &key : order) {
        if (hidden.contains(key)) {
            continue;
        }
        const Json &value = *values.value(key);
        if (value.is_null()) {
            continue;
        }
        // Strings are written without quotes; numbers, booleans, arrays and objects appear as
        // their JSON text.
        QString text = value.is_string() ? fromStd(value.get<std::string>()).trimmed() : QString::fromUtf8(dumpJson(value));
        if (text.isEmpty()) {
            continue;
        }
        // Masking has to come before the shortening: a secret cut in half would no longer match
        // the known one, and its first part would be shown.
        text = looksLikeCredentialKey(key) ? CredentialService::previewSecret(text) : maskKnownSecrets(text, secrets);
        // A value of 200 characters keeps its first 177 and gets three dots, 180 in all.
        if (text.size() > kAttributeValueLength) {
            text = text.left(kAttributeValueLength - 3) + QStringLiteral("...");
        }
        const QString entry = key + QLatin1Char('=') + text;
        // The first entry is taken whatever its size. After that the loop ends at the first entry
        // that does not fit: with 850 used, an entry of 60 would make 910, so it and all later
        // ones are left out, even shorter ones. The separators are not counted.
        if (!entries.isEmpty() && used + entry.size() > kAttributeTextBudget) {
            break;
        }
        entries.append(entry);
        used += entry.size();
    }
    if (entries.isEmpty()) {
        return QString();
    }
    // The leading line feed puts the attributes on a second line of the same console entry, so the
    // limit in consoleText counts entries and not lines.
    return QStringLiteral("\n    \u21B3 ") + entries.join(QStringLiteral("  \u00B7  "));
}

QString AiPresenceDetector::tunnelEventLine(const TunnelEvent &event, const QStringList &secrets) {
    QString line = QStringLiteral("[");
    line += event.time ? event.time->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                       : QStringLiteral("unknown-time");
    line += QStringLiteral("] #") + event.seq + QLatin1Char(' ');
    // Padding to five characters aligns the messages of levels such as INFO and ERROR; a longer
    // level is not cut.
    line += event.level.leftJustified(5, QLatin1Char(' ')) + QLatin1Char(' ');
    if (event.attrs) {
        const QString component = memberText(*event.attrs, "component").trimmed();
        if (!component.isEmpty()) {
            line += component + QStringLiteral("  ");
        }
    }
    line += maskKnownSecrets(event.message, secrets);
    if (event.attrs) {
        line += _formatTunnelEventAttrs(*event.attrs, secrets);
    }
    return line;
}

QString AiPresenceDetector::consoleText(QList<ConsoleRecord> records) {
    // The sort is stable, so records equal in both time and order stay as they were in the list.
    std::stable_sort(records.begin(), records.end(), [](const ConsoleRecord &a, const ConsoleRecord &b) {
        return a.time != b.time ? a.time < b.time : a.order < b.order;
    });
    QStringList texts;
    QSet<QString> seen;
    for (const ConsoleRecord &record : records) {
        // After sorting, the earliest of several equal texts is the one kept. Repeats are dropped
        // before the limit is applied, so they take up no places.
        if (record.text.trimmed().isEmpty() || seen.contains(record.text)) {
            continue;
        }
        seen.insert(record.text);
        texts.append(record.text);
    }
    // With 600 distinct texts the oldest 80 go and the newest 520 stay.
    if (texts.size() > kConsoleEntriesKept) {
        texts = texts.mid(texts.size() - kConsoleEntriesKept);
    }
    return texts.join(QLatin1Char('\n'));
}

TunnelProfile AiPresenceDetector::mergeCachedPresence(const QDateTime &now, const TunnelProfile &given,
                                                      const TunnelProfile &cached,
                                                      const QList<ConsoleRecord> &serenaRecords,
                                                      const std::optional<SerenaActivityState> &serenaState,
                                                      const std::optional<QDateTime> &activitySince) {
    // This value ignores activitySince because it is only shown as a time; seenLast below is the
    // filtered one that presence is decided from.
    std::optional<QDateTime> last = cached.lastAiActivityAt();
    if (serenaState && newer(serenaState->time, last)) {
        last = serenaState->time;
    }
    // Only what the tunnel's current process can have carried shows a client.
    const std::optional<QDateTime> cachedLast = after(cached.lastAiActivityAt(), activitySince);
    const std::optional<SerenaActivityState> state = after(serenaState, activitySince);
    const std::optional<QDateTime> seenLast = after(last, activitySince);
    bool active = false;
    // The newer evidence picks the window. If the cached time was itself taken from this Serena
    // state, the two are equal and the state's own window applies, so a running tool keeps its 15
    // minutes and is not held to the 25 seconds of a forward.
    if (!state) {
        active = seenLast && within(now, *seenLast, kForwardActivityMs);
    } else if (cachedLast && *cachedLast > state->time) {
        active = within(now, *cachedLast, kForwardActivityMs);
    } else {
        active = serenaStateActive(now, *state);
    }
    QString console = consoleText(serenaRecords);
    if (console.isEmpty()) {
        console = cached.consoleText();
    }
    // The active flag is needed beside the two-minute window: a tool running for ten minutes is
    // past that window, yet its client is still there.
    const bool clientSeen = active || (seenLast && within(now, *seenLast, kConnectedMs));
    // This merge can set the connected flag but never clear it. Clearing takes a full decision or
    // noteTunnelProcessReplaced.
    const bool connected = cached.isAiConnected() || clientSeen;
    TunnelProfileChanges changes;
    changes.isAiConnected = connected;
    changes.isAiActive = active;
    changes.lastAiActivityAt = last;
    changes.aiClientName = cached.aiClientName();
    changes.isAiClientSeen = clientSeen;
    changes.consoleText = console;
    return given.copyWith(changes);
}

TunnelProfile AiPresenceDetector::decidePresence(const Inputs &in, const QStringList &secrets) {
    const QDateTime &now = in.now;
    // The cached time is preferred, and the one in the given profile serves only when the cache
    // has none.
    std::optional<QDateTime> last =
        in.cached && in.cached->lastAiActivityAt() ? in.cached->lastAiActivityAt() : in.given.lastAiActivityAt();
    // Once recognised, the name stays through later decisions, even when the identifying request
    // has left the event log.
    bool chatGpt = in.cached && in.cached->aiClientName() == kChatGpt;
    std::optional<QDateTime> forward;

    QList<ConsoleRecord> records = in.serenaRecords;
    qint64 order = 0;
    for (const TunnelEvent &event : in.events) {
        if (event.message.toLower() == kForwardedCommand) {
            if (event.time) {
                if (newer(*event.time, forward)) {
                    forward = event.time;
                }
                if (newer(*event.time, last)) {
                    last = event.time;
                }
            }
            if (event.attrs && memberText(*event.attrs, "rpc_request_id").toLower() == QLatin1String("openai-mcp-discover")) {
                chatGpt = true;
            }
        }
        // The running number keeps the log's own sequence among events that carry the same time.
        records.append(ConsoleRecord{event.time ? *event.time : epoch(), tunnelEventLine(event, secrets), order++});
    }
    if (in.serenaState && newer(in.serenaState->time, last)) {
        last = in.serenaState->time;
    }
    // Only what the tunnel's current process can have carried shows a
    // client: a forward in its own event log (whatever time it gives), or
    // activity after it began.
    const std::optional<SerenaActivityState> state = after(in.serenaState, in.activitySince);
    std::optional<QDateTime> seenLast = after(last, in.activitySince);
    // If the process was noted at 12:00 and its own log gives a forward at 11:59, the bound has
    // removed that time from seenLast, and this brings it back.
    if (forward && newer(*forward, seenLast)) {
        seenLast = forward;
    }

    bool active = false;
    // On a tie the Serena state decides. If a tool finished at 10:00:00 and a forward came at
    // 10:00:05, then at 10:00:28 the forward is 23 seconds old and still active, while the state
    // at 28 seconds would not be.
    if (state && (!forward || !(*forward > state->time))) {
        active = serenaStateActive(now, *state);
    } else if (forward) {
        active = within(now, *forward, kForwardActivityMs);
    } else if (seenLast) {
        active = within(now, *seenLast, kForwardActivityMs);
    }
    // The poll gauge is fresh whenever the tunnel's session with its control
    // plane is live, client or none: it makes the tunnel reachable, while
    // only a client's own request (a forward, a Serena tool call) shows a
    // client there.
    const bool clientSeen = active || (seenLast && within(now, *seenLast, kConnectedMs));
    const bool connected = in.controlPlaneConnected || clientSeen;
    const QString client = chatGpt ? kChatGpt : (in.cached ? in.cached->aiClientName() : in.given.aiClientName());

    TunnelProfileChanges changes;
    changes.isAiConnected = connected;
    changes.isAiActive = active;
    changes.lastAiActivityAt = last;
    changes.aiClientName = client;
    changes.isAiClientSeen = clientSeen;
    changes.consoleText = consoleText(records);
    return in.given.copyWith(changes);
}

void AiPresenceDetector::noteTunnelProcessReplaced(const QString &profileKey) {
    const QDateTime nowUtc = _clock->nowUtc();
    const auto known = _activitySince.constFind(profileKey);
    // The bound only moves forward, so a system clock that was set back cannot readmit activity
    // already ruled out.
    if (known == _activitySince.constEnd() || *known < nowUtc) {
        _activitySince.insert(profileKey, nowUtc);
    }
    // Without this entry the hold in _decideAiPresence does not apply, so the next probe asks the
    // new process for its event log at once.
    _presenceLogsPolledAt.remove(profileKey);
    if (const auto cached = _presenceCache.find(profileKey); cached != _presenceCache.end()) {
        TunnelProfileChanges changes;
        // These flags must be cleared in the cache itself, since both mergeCachedPresence and the
        // unknown-gauge case would carry an old connected flag onto the new process.
        changes.isAiConnected = false;
        changes.isAiActive = false;
        changes.isAiClientSeen = false;
        *cached = cached->copyWith(changes);
    }
}

std::optional<QDateTime> AiPresenceDetector::activitySince(const QString &profileKey) const {
    const auto known = _activitySince.constFind(profileKey);
    return known == _activitySince.constEnd() ? std::nullopt : std::optional<QDateTime>(*known);
}

QCoro::Task<std::optional<bool>> AiPresenceDetector::_probePresenceControlPlane(QString baseUrl, QDateTime nowUtc) {
    try {
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = TunnelControlPlaneProbe::kMetricsBodyBytes;
        const TunnelAdminResponse response =
            co_await _http.get(_http.endpointUrl(baseUrl, QLatin1StringView("/metrics")), std::move(options));
        // None means unknown, and the caller then keeps what the cache says; false is a definite
        // answer that overrides it.
        if (response.status < 200 || response.status > 299) {
            co_return std::nullopt;
        }
        const std::optional<double> gauge = TunnelControlPlaneProbe::metricGauge(
            response.body, QStringLiteral("commands_poll_last_successful_timestamp_seconds"));
        if (!gauge || *gauge <= 0) {
            co_return false;
        }
        // The gauge is in seconds with a fraction: 1700000000.25 becomes 1700000000250 ms.
        const double pollMs = std::round(*gauge * 1000.0);
        // Checked before the cast, because converting a double outside the integer's range is
        // undefined. A NaN gets past the comparison with zero above and is stopped here.
        if (!std::isfinite(pollMs) || pollMs > static_cast<double>(std::numeric_limits<qint64>::max() / 2)) {
            co_return std::nullopt;
        }
        const QDateTime poll = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(pollMs), Qt::UTC);
        if (!poll.isValid()) {
            co_return std::nullopt;
        }
        // The poll may be later than nowUtc, which was taken before the request went out;
        // elapsedMs counts that as fresh.
        co_return within(nowUtc, poll, kControlPlanePollFreshMs);
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

QCoro::Task<TunnelProfile> AiPresenceDetector::_probeAiPresence(TunnelProfile profile, QString baseUrl) {
    // The key is taken before the profile is moved away on the next line.
    const QString key = tunnelProfileHealthKey(profile);
    TunnelProfile decided = co_await _decideAiPresence(std::move(profile), std::move(baseUrl));
    if (decided.lastAiActivityAt() || decided.projectPath().trimmed().isEmpty()) {
        co_return decided;
    }
    // Nothing known of the last activity, and the newest log's end tells of
    // none (the app or its Serena has started since): the last tool line of
    // the project's logs tells it. It is a time only: the client's presence
    // is what was decided.
    const std::optional<QDateTime> recovered = co_await _records.recoverHistoricalLastActivity(decided.projectPath());
    if (!recovered) {
        co_return decided;
    }
    TunnelProfileChanges changes;
    changes.lastAiActivityAt = recovered;
    decided = decided.copyWith(changes);
    // Only an existing entry is updated. There may be none, because the fallback without a cached
    // profile stores nothing and the cache can change during the await.
    if (_presenceCache.contains(key)) {
        _presenceCache.insert(key, decided);
    }
    co_return decided;
}

QCoro::Task<TunnelProfile> AiPresenceDetector::_decideAiPresence(TunnelProfile profile, QString baseUrl) {
    const QString key = tunnelProfileHealthKey(profile);
    // Read once, so that all windows of this decision are measured from the same moment.
    const QDateTime now = _clock->nowUtc();
    std::optional<TunnelProfile> cached;
    if (const auto entry = _presenceCache.constFind(key); entry != _presenceCache.constEnd()) {
        // Copied out of the cache, as an iterator might not survive changes made to the hash
        // during the awaits below.
        cached = *entry;
    }
    const std::optional<QDateTime> since = activitySince(key);
    const QList<ConsoleRecord> records = co_await _records.readSerenaNativeRecords(profile.projectPath());
    const std::optional<SerenaActivityState> state = SerenaLogRecordReader::latestSerenaToolState(records);

    const auto fallback = [&]() {
        // With no earlier decision to build on, the profile goes back as it was given and the
        // cache is left untouched.
        if (!cached) {
            return profile;
        }
        const TunnelProfile merged = mergeCachedPresence(now, profile, *cached, records, state, since);
        _presenceCache.insert(key, merged);
        return merged;
    };

    const auto polled = _presenceLogsPolledAt.constFind(key);
    // The event log is spared only if Serena has records, the cache says connected and the last
    // good read is under 15 seconds old. A read at 100000 ms holds until 114999; at 115000 the log
    // is fetched again. The monotonic clock keeps changes of the system time out of this.
    if (!records.isEmpty() && cached && cached->isAiConnected() && polled != _presenceLogsPolledAt.constEnd() &&
        _clock->monotonicMs() - *polled < kEventLogHoldMs) {
        co_return fallback();
    }

    bool failed = false;
    Inputs inputs{now, profile, cached, records, state, false, {}, since};
    try {
        // The two requests do not depend on each other: both go out at once.
        QCoro::Task<std::optional<bool>> pollGauge = _probePresenceControlPlane(baseUrl, now);
        TunnelAdminRequestOptions eventLogOptions;
        eventLogOptions.maximumBodyBytes = kEventLogBodyBytes;
        QCoro::Task<TunnelAdminResponse> eventLog =
            _http.get(_http.endpointUrl(baseUrl, QLatin1StringView("/api/logs")), std::move(eventLogOptions));
        // A QCoro task starts running when it is created, so both requests are already under way
        // and the awaits only collect their answers.
        const std::optional<bool> controlPlane = co_await std::move(pollGauge);
        inputs.controlPlaneConnected = controlPlane ? *controlPlane : (cached ? cached->isAiConnected() : false);

        const TunnelAdminResponse response = co_await std::move(eventLog);
        const Json *events = nullptr;
        // Declared outside the branch because events points into it and is used until the loop
        // below ends.
        Json document;
        if (response.status >= 200 && response.status <= 299) {
            document = co_await parseJsonOffLoop(response.body.toUtf8());
            events = jsonMember(document, "events");
        }
        // An error status, a missing member and a value that is not an array all count as a failed
        // read. An empty array is a good answer.
        if (events == nullptr || !events->is_array()) {
            failed = true;
        } else {
            // Noted only after a usable answer, so a failed read does not start the hold and the
            // next probe tries again.
            _presenceLogsPolledAt.insert(key, _clock->monotonicMs());
            for (const Json &element : *events) {
                if (auto event = parseTunnelEvent(element)) {
                    inputs.events.append(*event);
                }
            }
        }
    } catch (const std::exception &) {
        failed = true;
    }
    // The fallback works from the cached profile and the Serena records; the gauge's answer in
    // inputs is not used on this path.
    if (failed) {
        co_return fallback();
    }
    const TunnelProfile decided = decidePresence(inputs, secrets());
    // Stored for the next probe, which takes the last activity, the client name and the connected
    // flag from here.
    _presenceCache.insert(key, decided);
    co_return decided;
}

} // namespace vendrel
