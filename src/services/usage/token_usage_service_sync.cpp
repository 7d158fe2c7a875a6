// Synchronisation of the token usage with the platform API: where it lives,
// when changed totals and slots are sent, and how the installation's history
// is fetched back and merged.

#include "services/usage/token_usage_service.h"

#include "core/background_task.h"
#include "core/http_get.h"
#include "services/usage/token_usage_numbers.h"

#include <QUrl>

#ifndef VENDREL_PLATFORM_API_URL
// The macro needs some definition in every build, because platformApiBaseUrl() wraps it in
// QStringLiteral.
#define VENDREL_PLATFORM_API_URL ""
#endif
#ifndef VENDREL_PLATFORM_API_DEFAULT_URL
#define VENDREL_PLATFORM_API_DEFAULT_URL ""
#endif

namespace vendrel {

namespace {

// With changes waiting, an attempt is due after ten minutes, or after one minute once a million
// tokens are pending.
constexpr qint64 syncIntervalMs = 10 * 60 * 1000;
constexpr qint64 urgentSyncIntervalMs = 60 * 1000;
constexpr qint64 urgentPendingTokens = 1'000'000;
// Counts from the last successful fetch; a failed one leaves the stamp alone, so the next call may
// try again at once.
constexpr qint64 refreshIntervalMs = 12LL * 60 * 60 * 1000;

// The paths added to the base address start with a slash, so one left here would double it.
QString withoutTrailingSlashes(QString text) {
    while (text.endsWith(u'/')) {
        text.chop(1);
    }
    return text;
}

// Milliseconds from a stored wall-clock stamp to now. A stamp that lies in
// the future (the clock was set back since) counts as long past, so it can
// never hold a sync or a fetch off until the clock catches up.
qint64 millisecondsSince(const QDateTime &stamp, const QDateTime &now) {
    const qint64 elapsed = stamp.msecsTo(now);
    // The maximum exceeds both intervals it is compared with, so "long past" needs no special case
    // in the callers.
    return elapsed < 0 ? std::numeric_limits<qint64>::max() : elapsed;
}

} // namespace

// The build value wins over the environment, and the environment over the built-in default. A
// value of blanks counts as not set and passes the choice on.
QString TokenUsageService::platformApiBaseUrlFrom(const QString &buildValue, const QString &environmentValue,
                                                  const QString &builtInDefault) {
    if (!buildValue.trimmed().isEmpty()) {
        return withoutTrailingSlashes(buildValue.trimmed());
    }
    if (!environmentValue.trimmed().isEmpty()) {
        return withoutTrailingSlashes(environmentValue.trimmed());
    }
    return withoutTrailingSlashes(builtInDefault.trimmed());
}

QString TokenUsageService::platformApiBaseUrl() {
    return platformApiBaseUrlFrom(QStringLiteral(VENDREL_PLATFORM_API_URL),
                                  qEnvironmentVariable("HALVANE_PLATFORM_API_URL"),
                                  QStringLiteral(VENDREL_PLATFORM_API_DEFAULT_URL));
}

QString TokenUsageService::apiBaseUrl() const { return withoutTrailingSlashes(_configuredApiBaseUrl.trimmed()); }

// Gate for both sending and fetching. It judges the base address alone; _requestJson() tests the
// full URL again before anything goes out.
bool TokenUsageService::isConfigured() const {
    const QString base = apiBaseUrl();
    return !base.isEmpty() && isAllowedTransferAddress(base);
}

QString TokenUsageService::_installationPath() const {
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb" and can't add a level
    // to the path.
    return "/v1/apps/vendrel/installations/" + QString::fromLatin1(QUrl::toPercentEncoding(_installationId)) +
           "/token-usage";
}

// Starts a background sync when there are changes and the last attempt is old enough. It doesn't
// wait for the result.
void TokenUsageService::_scheduleSyncIfDue() {
    if (_dirtyProfileKeys.isEmpty() && _dirtyBucketKeys.isEmpty()) {
        return;
    }
    if (!isConfigured() || _installationId.isEmpty()) {
        return; // syncNow would end at once
    }
    std::optional<qint64> elapsed;
    // The monotonic stamp is preferred because changes to the system clock don't move it. The
    // wall-clock stamp of the last successful sync serves until this service object has made an
    // attempt of its own.
    if (_lastSyncAttemptMonotonicMs) {
        elapsed = _clock->monotonicMs() - *_lastSyncAttemptMonotonicMs;
    } else if (_lastSyncAt) {
        elapsed = millisecondsSince(*_lastSyncAt, _clock->now());
    }
    // With no earlier attempt or sync a sync is due at once. Otherwise, 90 s after the last
    // attempt, 1,200,000 pending tokens make it due while 400,000 wait for the full ten minutes.
    // The test for a missing value must stay first, as the others dereference it.
    const bool due = !elapsed || *elapsed >= syncIntervalMs ||
                     (_pendingTokenDelta >= urgentPendingTokens && *elapsed >= urgentSyncIntervalMs);
    if (due) {
        _syncSilently();
    }
}

void TokenUsageService::_syncSilently() {
    // Syncs started by the due test never report a failure; the dirty keys
    // stay and the next due test tries again.
    fireAndForgetCall(
        [this]() -> QCoro::Task<void> {
            try {
                co_await syncNow();
            } catch (...) {
            }
        },
        QStringLiteral("token usage sync"));
}

// Sends the changes, with at most one exchange running at a time. It returns quietly when there is
// nothing to send or no place to send it, and throws when the exchange fails.
QCoro::Task<void> TokenUsageService::syncNow() {
    if (_syncInFlight) {
        // A caller that arrives during a sync joins it and shares its result. The local copy keeps
        // the run at hand while the finishing step clears the member. Changes made too late for
        // that run stay dirty for the next one.
        const SharedRun<bool> running = *_syncInFlight;
        co_await running.wait();
        co_return;
    }
    if (!isConfigured() || _installationId.isEmpty() ||
        (_dirtyProfileKeys.isEmpty() && _dirtyBucketKeys.isEmpty())) {
        co_return;
    }
    // Stamped before sending, so that a failed attempt also holds off the next scheduled one and
    // an unreachable server isn't asked again at each change.
    _lastSyncAttemptAt = _clock->now();
    _lastSyncAttemptMonotonicMs = _clock->monotonicMs();
    SharedRun<bool> run;
    // Set before the start, so that a call made while the run is under way finds it and joins.
    _syncInFlight = run;
    run.start(
        [this]() -> QCoro::Task<bool> {
            // Every failure is noted here, once for all who wait for it.
            std::exception_ptr failure;
            bool sent = false;
            try {
                sent = co_await _performSync();
            } catch (...) {
                failure = std::current_exception();
            }
            // A run that found no rows to send is neither a success nor a failure, so no outcome
            // is noted.
            if (failure || sent) {
                _noteSyncOutcome(failure);
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return sent;
        },
        [this, run]() {
            // Clears the member only while it still names this run, so that a newer one isn't
            // dropped.
            if (_syncInFlight && _syncInFlight->sameAs(run)) {
                _syncInFlight.reset();
            }
        });
    co_await run.wait();
}

// Posts the present totals and slot values, not the increments since the last sync, then clears
// the keys that were delivered. Returns false, without a request, when no dirty key yields a row.
QCoro::Task<bool> TokenUsageService::_performSync() {
    // Copies: what changes during the exchange must not disturb the walk.
    const QStringList profileKeys = _dirtyProfileKeys.values();
    const QStringList bucketKeys = _dirtyBucketKeys.values();

    QList<QPair<QString, qint64>> sentTotals;
    Json profileRows = Json::array();
    for (const QString &key : profileKeys) {
        const qint64 *total = _totalsByProfile.find(key);
        if (total == nullptr) {
            continue;
        }
        profileRows.push_back(Json::array({toStd(key), *total}));
        sentTotals.append(qMakePair(key, *total));
    }

    struct SentSlot {
        QString bucketKey;
        QString dateKey;
        int slot;
        qint64 value;
    };
    QList<SentSlot> sentSlots;
    Json bucketRows = Json::array();
    for (const QString &bucketKey : bucketKeys) {
        // A bucket key is the date key, a bar and the slot number: "D|17" splits into "D" and 17.
        // A key without a bar, or with nothing before it, is passed over.
        const qsizetype bar = bucketKey.lastIndexOf(u'|');
        if (bar <= 0) {
            continue;
        }
        bool readable = false;
        const int slot = bucketKey.mid(bar + 1).toInt(&readable);
        // The slot indexes the day's array directly below, so it has to lie between 0 and
        // slotsPerDay - 1.
        if (!readable || slot < 0 || slot >= slotsPerDay) {
            continue;
        }
        const QString dateKey = bucketKey.left(bar);
        const Slots *slots = _bucketByDate.find(dateKey);
        if (slots == nullptr) {
            continue;
        }
        const qint64 value = (*slots)[slot];
        bucketRows.push_back(Json::array({toStd(dateKey), slot, value}));
        sentSlots.append(SentSlot{bucketKey, dateKey, slot, value});
    }
    if (sentTotals.isEmpty() && sentSlots.isEmpty()) {
        co_return false;
    }

    Json body = Json::object();
    body["p"] = std::move(profileRows);
    body["b"] = std::move(bucketRows);
    // A failure leaves by exception here, before the dirty sets are touched, so everything stays
    // marked for the next attempt.
    co_await _requestJson(QByteArrayLiteral("POST"), _installationPath() + "/sync", std::move(body));

    // A key leaves the dirty set only when its value did not change while
    // the request was under way.
    QSet<QString> deliveredProfiles;
    // If 500 was sent and the total has since grown to 520, the key stays dirty and the next sync
    // sends 520.
    for (const auto &[key, sent] : sentTotals) {
        const qint64 *total = _totalsByProfile.find(key);
        if (total != nullptr && *total == sent) {
            deliveredProfiles.insert(key);
        }
    }
    _dirtyProfileKeys.removeIf([&](const QString &key) { return deliveredProfiles.contains(key); });
    QSet<QString> deliveredBuckets;
    for (const SentSlot &sent : sentSlots) {
        const Slots *slots = _bucketByDate.find(sent.dateKey);
        if (slots != nullptr && (*slots)[sent.slot] == sent.value) {
            deliveredBuckets.insert(sent.bucketKey);
        }
    }
    _dirtyBucketKeys.removeIf([&](const QString &key) { return deliveredBuckets.contains(key); });
    // The count for the urgent rule starts afresh. What still has to go out is held in the dirty
    // sets, not in this number.
    _pendingTokenDelta = 0;
    _lastSyncAt = _clock->now();
    co_await _persistCache(true);
    co_return true;
}

// Fetches the stored history and merges it, at most once per refresh interval. When it isn't
// configured or was refreshed recently, it returns the present snapshot without a request.
QCoro::Task<TokenUsageSnapshot> TokenUsageService::refreshFromServer() {
    if (!isConfigured() || _installationId.isEmpty()) {
        co_return _snapshot();
    }
    if (_lastRemoteRefreshAt && millisecondsSince(*_lastRemoteRefreshAt, _clock->now()) < refreshIntervalMs) {
        co_return _snapshot();
    }
    const Json reply =
        co_await _requestJson(QByteArrayLiteral("GET"), _installationPath() + "?days=370&compact=1", std::nullopt);
    _mergeRemote(reply);
    // Set only after the merge, so that a failed request doesn't count as a refresh.
    _lastRemoteRefreshAt = _clock->now();
    co_await _persistCache(true);
    co_return _snapshot();
}

// Merges three separate lists of the reply; any of them may be missing, and a malformed row is
// skipped without giving up the rest. Counts only rise: a local 900 stays against a remote 700 and
// becomes 1000 against a remote 1000, so the same reply can be merged twice. Merged values are not
// marked dirty here, so they aren't queued to be sent back.
void TokenUsageService::_mergeRemote(const Json &reply) {
    // New profiles are taken while the file keeps room for them; a known
    // one always takes the larger value.
    qint64 storedBytes = _storedProfileBytes();
    const Json *profiles = jsonMember(reply, "p");
    if (profiles != nullptr && profiles->is_array()) {
        for (const Json &row : *profiles) {
            if (!row.is_array() || row.size() < 2) {
                continue;
            }
            const QString key = tokenUsageProfileKey(jsonText(row[0]));
            const std::optional<qint64> total = readTokenCount(row[1]);
            // The room test stands last, so that only rows which are otherwise valid are put to
            // it.
            if (key.isEmpty() || !total || *total < 0 || !_admitsProfile(key, key, storedBytes)) {
                continue;
            }
            const qint64 *local = _totalsByProfile.find(key);
            if (*total > (local == nullptr ? 0 : *local)) {
                _totalsByProfile.insert(key, *total);
            }
            // These rows carry no display name, so the key stands in for one. A name already known
            // is kept.
            if (!_displayNameByProfile.contains(key)) {
                _displayNameByProfile.insert(key, key);
            }
        }
    }

    const Json *buckets = jsonMember(reply, "b");
    if (buckets != nullptr && buckets->is_array()) {
        // Days outside the history (older than its cut-off, or more than a
        // day ahead) are not taken at all.
        const QString latestDateKey = _latestDateKey();
        const QString earliestDateKey = _dateKey(_clock->now().toLocalTime().date().addDays(-historyDays));
        for (const Json &row : *buckets) {
            if (!row.is_array() || row.size() < 2) {
                continue;
            }
            const QString dateKey = jsonText(row[0]).trimmed();
            // Only calendar days: the window holds at most 402 of them.
            if (!isDateKeyShape(dateKey) || !row[1].is_array() ||
                !QDate::fromString(dateKey, QStringLiteral("yyyy-MM-dd")).isValid() ||
                QString::compare(dateKey, latestDateKey, Qt::CaseSensitive) > 0 ||
                QString::compare(dateKey, earliestDateKey, Qt::CaseSensitive) < 0) {
                continue;
            }
            // Reached only after the checks, so that a refused date doesn't add a day to the
            // history.
            Slots &slots = _bucketByDate[dateKey];
            const Json &values = row[1];
            // Bounded by both lengths: a short row leaves the later slots as they are, and surplus
            // values are ignored.
            for (std::size_t i = 0; i < values.size() && i < slots.size(); ++i) {
                const std::optional<qint64> value = readTokenCount(values[i]);
                if (value && *value > slots[i]) {
                    slots[i] = *value;
                }
            }
        }
    }

    const Json *named = jsonMember(reply, "profiles");
    if (named != nullptr && named->is_array()) {
        for (const Json &entry : *named) {
            if (!entry.is_object()) {
                continue;
            }
            const Json *nameValue = jsonMember(entry, "profileName");
            const QString name = nameValue == nullptr ? QString() : jsonText(*nameValue).trimmed();
            // The key is the lower-case form of the name, so "Work" and "work" share one total.
            const QString key = name.toLower();
            const Json *totalValue = jsonMember(entry, "totalEstimatedTokens");
            // A missing total counts as 0, so the entry can still supply a name; one that is
            // present but unreadable rejects the entry.
            const std::optional<qint64> total = totalValue == nullptr ? std::optional<qint64>(0) : readTokenCount(*totalValue);
            // Has to be read before the insert below, which would make a new profile look known.
            const bool known = _totalsByProfile.contains(key) || _displayNameByProfile.contains(key);
            if (key.isEmpty() || !total || *total < 0 || !_admitsProfile(key, name, storedBytes)) {
                continue;
            }
            const qint64 *local = _totalsByProfile.find(key);
            if (*total > (local == nullptr ? 0 : *local)) {
                _totalsByProfile.insert(key, *total);
            }
            // A known profile's new name may take more room than it had.
            if (!known || _admitsDisplayName(key, name, storedBytes)) {
                _displayNameByProfile.insert(key, name);
            }
        }
    }
    // Comes after all three lists, so that profiles refused in either profile list are covered.
    _noteRefusedProfiles();
    _pruneHistory();
}

} // namespace vendrel
