#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/storage/app_paths.h"
#include "models/token_usage_snapshot.h"
#include "utils/async_tasks.h"
#include "utils/insertion_ordered_map.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vendrel {

// The limits of one exchange with the platform API. Connecting must finish
// within `connect`; after that the exchange may go quiet for at most
// `inactivity` at a time and may take `overall` in all; an answer larger
// than `maximumBodyBytes` is refused: an answer holds at most 370 days of
// eight slots and a total per profile, some tens of KiB.
struct TokenUsageRequestLimits {
    std::chrono::milliseconds connect{6000};
    std::chrono::milliseconds inactivity{10000};
    std::chrono::milliseconds overall{30000};
    qint64 maximumBodyBytes = 1024 * 1024;
};

// A lasting record of the AI tokens the tunnel profiles are estimated to have
// used: the running figures of the estimate become growth, added to a total
// per profile and to one of eight three-hour slots of the local day; 400 days
// of slots are kept in token-usage.json. What changed since it was last sent
// is synchronised with the platform API, when an address is configured.
//
// The profile key is a tunnel profile name trimmed and lower-cased; the date
// key is the local date as "yyyy-MM-dd"; a slot is the local hour divided by
// 3; a dirty bucket key is the date key, "|" and the slot.
class TokenUsageService {
public:
    static inline const QString cacheFileName = QStringLiteral("token-usage.json");
    static inline const QString timeoutMessage = QStringLiteral("Token usage service timed out.");
    static constexpr int slotsPerDay = 8;
    static constexpr int historyDays = 400;
    // What the profiles may take of token-usage.json, so that whatever the
    // service writes stays within what it reads back (1 MiB): 400 days of
    // slots with their dirty keys and the stamps take less than the quarter
    // left. A profile that would pass it is not kept (its tokens still count
    // in the day's slots), nor one fetched from the platform API.
    static constexpr qint64 kMaximumProfileBytes = 768 * 1024;
    using Slots = std::array<qint64, slotsPerDay>;

    TokenUsageService(QString apiBaseUrl, AppPaths paths, std::shared_ptr<Clock> clock = Clock::system());
    ~TokenUsageService();
    TokenUsageService(const TokenUsageService &) = delete;
    TokenUsageService &operator=(const TokenUsageService &) = delete;

    // The platform API's base address: the address fixed when the program
    // was built, else HALVANE_PLATFORM_API_URL, else the built-in default
    // (empty unless the build sets one). Trailing "/" are removed.
    static QString platformApiBaseUrl();
    // The same rule over given values; a blank value counts as unset.
    static QString platformApiBaseUrlFrom(const QString &buildValue, const QString &environmentValue,
                                          const QString &builtInDefault);

    // Binds the installation id and loads its cache, synchronously. Raises
    // nothing: a file that cannot be read stops the load where it failed and
    // is kept aside (token-usage.json.bad-<stamp>) before the first write.
    TokenUsageSnapshot bindCached(const QString &installationId);

    // Records the estimate's running figures (profile name to tokens counted
    // since the program started) and gives the new snapshot. When the cache
    // cannot be written the growth is kept in memory and counted in the
    // snapshot all the same, saveFailure() says why, and no sync starts.
    QCoro::Task<TokenUsageSnapshot> recordSessionUsage(QMap<QString, qint64> tokensByProfile);

    // Sends what changed since the last successful sync; one request at a
    // time (a second caller waits for the running one). Raises its error.
    QCoro::Task<void> syncNow();
    // Fetches the installation's history (at most once in 12 hours), merges
    // it by taking the larger values and gives the snapshot. Raises its error.
    QCoro::Task<TokenUsageSnapshot> refreshFromServer();

    // The configured base address trimmed, without trailing "/".
    QString apiBaseUrl() const;
    // An address is configured and it is HTTPS (HTTP only on loopback).
    bool isConfigured() const;

    TokenUsageSnapshot snapshot() const { return _snapshot(); }
    QString cacheFile() const { return _cacheFile(); }
    const QString &installationId() const { return _installationId; }
    qint64 pendingTokenDelta() const { return _pendingTokenDelta; }
    const QStringList &dirtyProfileKeys() const { return _dirtyProfileKeys.values(); }
    const QStringList &dirtyBucketKeys() const { return _dirtyBucketKeys.values(); }
    const std::optional<QDateTime> &lastSyncAt() const { return _lastSyncAt; }
    const std::optional<QDateTime> &lastRemoteRefreshAt() const { return _lastRemoteRefreshAt; }
    const std::optional<QDateTime> &lastPersistAt() const { return _lastPersistAt; }
    bool isSyncInFlight() const { return _syncInFlight.has_value(); }
    // The error of the first sync that failed since the last one that
    // succeeded (or since the start), or none. Said once in the log.
    const std::optional<QString> &syncFailure() const { return _syncFailure; }
    // Called when a sync fails after none had, and when one succeeds after
    // a failure: syncFailure() has changed.
    void setSyncFailureHandler(std::function<void()> handler) { _onSyncFailureChanged = std::move(handler); }
    // Why the history recorded by recordSessionUsage could not be saved
    // (a full disk, a history past what its reader takes), as the user is
    // told it; none once a save has succeeded. The figures go on all the
    // same, and the next growth is saved again.
    const std::optional<QString> &saveFailure() const { return _saveFailure; }
    // Called when saveFailure() has changed.
    void setSaveFailureHandler(std::function<void()> handler) { _onSaveFailureChanged = std::move(handler); }
    // The stored slots of a day, or none.
    std::optional<Slots> slotsOf(const QString &dateKey) const;

    const TokenUsageRequestLimits &requestLimits() const { return _limits; }
    void setRequestLimits(TokenUsageRequestLimits limits) { _limits = limits; }

    // The date key of a date or date-time in local time.
    static QString _dateKey(const QDate &date);
    static QString _dateKey(const QDateTime &time) { return _dateKey(time.toLocalTime().date()); }

private:
    TokenUsageSnapshot _snapshot() const;
    void _pruneHistory();
    QCoro::Task<void> _persistCache(bool force = false);
    QString _cacheFile() const;
    QByteArray _encodeCache() const;
    // What a load left out that the file held: values that are no token
    // count (negative, or too large) and days dated more than a day ahead.
    struct _CacheLosses {
        qsizetype values = 0;
        qsizetype futureDays = 0;
    };
    void _loadCache(const Json &document, _CacheLosses &losses);
    // The last date key a stored or fetched slot list may have: tomorrow's.
    QString _latestDateKey() const;
    void _keepUnreadableCacheAside();
    // What a profile adds to the cache file at most.
    static qint64 _profileBytes(const QString &key, const QString &displayName);
    qint64 _storedProfileBytes() const;
    // Whether a profile is kept: a known one always, a new one while the
    // profiles' bytes (storedBytes, raised by the new one) stay in bound.
    bool _admitsProfile(const QString &key, const QString &displayName, qint64 &storedBytes);
    // Whether a known profile takes a new display name: one no longer than
    // the name it has always, a longer one while the profiles' bytes
    // (storedBytes, worked out here when negative) stay in bound.
    bool _admitsDisplayName(const QString &key, const QString &displayName, qint64 &storedBytes);
    void _noteRefusedProfiles();

    void _scheduleSyncIfDue();
    void _syncSilently();
    QCoro::Task<bool> _performSync();
    void _noteSyncOutcome(const std::exception_ptr &failure);
    QCoro::Task<Json> _requestJson(QByteArray method, QString path, std::optional<Json> body);
    void _mergeRemote(const Json &reply);
    QString _installationPath() const;

    AppPaths _paths;
    QString _configuredApiBaseUrl;
    std::unique_ptr<QNetworkAccessManager> _client;
    QString _installationId;
    std::optional<QDateTime> _lastSyncAt;
    std::optional<QDateTime> _lastSyncAttemptAt;
    std::optional<QDateTime> _lastPersistAt;
    std::optional<QDateTime> _lastRemoteRefreshAt;
    std::optional<SharedRun<bool>> _syncInFlight;
    qint64 _pendingTokenDelta = 0;
    QHash<QString, qint64> _lastSessionByProfile;
    InsertionOrderedMap<qint64> _totalsByProfile;
    InsertionOrderedMap<QString> _displayNameByProfile;
    InsertionOrderedMap<Slots> _bucketByDate;
    InsertionOrderedSet _dirtyProfileKeys;
    InsertionOrderedSet _dirtyBucketKeys;

    std::shared_ptr<Clock> _clock;
    // The monotonic reading when the last sync of this run started: the due
    // test measures from it, so a wall clock set back cannot stall syncing.
    std::optional<qint64> _lastSyncAttemptMonotonicMs;
    // The cache file failed to load: it is copied aside before it is replaced.
    bool _keepCacheAsideBeforeWrite = false;
    TokenUsageRequestLimits _limits;
    std::optional<QString> _syncFailure;
    std::function<void()> _onSyncFailureChanged;
    std::optional<QString> _saveFailure;
    std::function<void()> _onSaveFailureChanged;
    void _noteSaveOutcome(std::optional<QString> failure);
    // Profiles not kept for want of room, and whether that was said.
    qsizetype _refusedProfiles = 0;
    bool _refusedProfilesNoted = false;
};

} // namespace vendrel
