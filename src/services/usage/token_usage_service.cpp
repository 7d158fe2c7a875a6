/*
 * Turns running token figures into growth, adds it to totals per profile and to slots of the local
 * day, and keeps the result in one JSON cache file. bindCached must come first: it clears the
 * state, loads the file and decides whether that file has to be kept aside before it is replaced.
 * recordSessionUsage then works out the growth, marks what changed as dirty, prunes old days,
 * saves, and only after that considers a sync. Snapshots are built from the same maps the file is
 * encoded from. A byte budget checked before a new profile is admitted keeps the file within what
 * can be read back.
 */
#include "services/usage/token_usage_service.h"

#include "core/errors.h"
#include "core/http_get.h"
#include "core/storage/atomic_file.h"
#include "services/usage/token_usage_numbers.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>

#include <stdexcept>

namespace vendrel {

namespace {

Q_LOGGING_CATEGORY(tokenUsageLog, "vendrel.tokenusage")

TokenUsageService::Slots emptySlots() {
    TokenUsageService::Slots slots{};
    slots.fill(0);
    return slots;
}

// The slot of a local time: its hour divided by 3.
int slotOf(const QDateTime &localTime) { return localTime.time().hour() / 3; }

} // namespace

TokenUsageService::TokenUsageService(QString configuredApiBaseUrl, AppPaths paths, std::shared_ptr<Clock> clock)
    : _paths(std::move(paths)),
      _configuredApiBaseUrl(std::move(configuredApiBaseUrl)),
      _client(std::make_unique<QNetworkAccessManager>()),
      _clock(clock ? std::move(clock) : Clock::system()) {
    // An address that cannot be used is only logged, and construction goes on: recording and the
    // local cache do not depend on it. The test reads _configuredApiBaseUrl, so it has to follow
    // the initialisers.
    if (!apiBaseUrl().isEmpty() && !isConfigured()) {
        qCWarning(tokenUsageLog).noquote()
            << "Token usage is not synchronised: the platform API address must use HTTPS (HTTP only on loopback).";
    }
}

// Defined here because the header only forward-declares QNetworkAccessManager, and the unique_ptr
// needs the complete type to delete it.
TokenUsageService::~TokenUsageService() = default;

// Pads with zeros to a fixed width, so 7 March 2025 becomes "2025-03-07". Pruning and the
// future-day test compare these keys as strings and rely on that width: "2025-3-7" would sort
// after "2025-12-01".
QString TokenUsageService::_dateKey(const QDate &date) {
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString TokenUsageService::_cacheFile() const { return _paths.filePath(cacheFileName); }

std::optional<TokenUsageService::Slots> TokenUsageService::slotsOf(const QString &dateKey) const {
    const Slots *slots = _bucketByDate.find(dateKey);
    if (slots == nullptr) {
        return std::nullopt;
    }
    return *slots;
}

// Each early return below leaves the service bound and usable with whatever was loaded so far. The
// returns after a failure also set _keepCacheAsideBeforeWrite, since the next save would otherwise
// replace a file whose content was not taken over.
TokenUsageSnapshot TokenUsageService::bindCached(const QString &installationId) {
    _installationId = installationId.trimmed();
    // The figures last seen are forgotten too, so the first figure recorded after a binding counts
    // as growth in full.
    _lastSessionByProfile.clear();
    _totalsByProfile.clear();
    _displayNameByProfile.clear();
    _bucketByDate.clear();
    _dirtyProfileKeys.clear();
    _dirtyBucketKeys.clear();
    _pendingTokenDelta = 0;
    _keepCacheAsideBeforeWrite = false;
    if (_installationId.isEmpty()) {
        return TokenUsageSnapshot();
    }

    const QString path = _cacheFile();
    std::optional<QByteArray> bytes;
    try {
        // Content passes this test only when it parses as a JSON object, so a truncated file does
        // not count as readable.
        bytes = readFileRecoveringTemporary(path, [](const QByteArray &content) {
            const std::optional<Json> value = tryParseJson(content);
            return value && value->is_object();
        });
    } catch (const std::exception &error) {
        qCWarning(tokenUsageLog).noquote() << "The token usage cache cannot be read:" << error.what();
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    // Having no bytes is no failure: the service starts empty and there is nothing to keep aside.
    if (!bytes) {
        return _snapshot();
    }
    std::optional<Json> document;
    try {
        document = parseJson(*bytes);
    } catch (const JsonFormatError &error) {
        // Said with its cause: a number out of range or a member nested too
        // deep is JSON all the same, only not one this reader holds.
        qCWarning(tokenUsageLog).noquote() << "The token usage cache cannot be read as JSON; it will be kept aside:"
                                           << error.what();
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    if (!document->is_object()) {
        qCWarning(tokenUsageLog).noquote() << "The token usage cache is not a JSON object; it will be kept aside.";
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    const Json *storedId = jsonMember(*document, "installationId");
    if (storedId == nullptr || !storedId->is_string()) {
        qCWarning(tokenUsageLog).noquote()
            << "The token usage cache names no installation; it is not read and will be kept aside.";
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    // Both ids are trimmed before they are compared, so stray blanks do not make the cache look
    // foreign; a difference in case does.
    const QString cachedId = fromStd(storedId->get<std::string>()).trimmed();
    if (cachedId != _installationId) {
        // A cache of another installation is not read; it is kept aside
        // before the next write replaces it.
        qCWarning(tokenUsageLog).noquote()
            << "The token usage cache belongs to another installation; it is not read and will be kept aside.";
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    _CacheLosses losses;
    try {
        // Fills the members directly and in file order, so when it raises, the sections before the
        // fault stay loaded and the later ones stay empty. A text in place of a slot number, for
        // instance, keeps the totals, the names and the earlier days but loses that day, the dirty
        // keys and the pending count.
        _loadCache(*document, losses);
    } catch (const std::exception &error) {
        qCWarning(tokenUsageLog).noquote() << "The token usage cache is damaged; loaded what came before:"
                                           << error.what();
        _keepCacheAsideBeforeWrite = true;
        return _snapshot();
    }
    if (losses.values > 0) {
        qCWarning(tokenUsageLog).noquote()
            << "The token usage cache holds" << losses.values
            << "values that are no token count (negative or too large); they were left out and the file will be "
               "kept aside.";
        _keepCacheAsideBeforeWrite = true;
    }
    if (losses.futureDays > 0) {
        qCWarning(tokenUsageLog).noquote()
            << "The token usage cache holds" << losses.futureDays
            << "days dated more than a day ahead; they were left out and the file will be kept aside.";
        _keepCacheAsideBeforeWrite = true;
    }
    // The file holds what was read unless something of it was left out.
    if (!_keepCacheAsideBeforeWrite) {
        // Set only after a load without losses, because then memory and file agree.
        _lastPersistAt = _clock->now();
    }
    // Runs after the dirty keys are loaded, so that those of expired days go together with their
    // slots.
    _pruneHistory();
    return _snapshot();
}

QString TokenUsageService::_latestDateKey() const { return _dateKey(_clock->now().toLocalTime().date().addDays(1)); }

// Two kinds of bad input are told apart here. A number that is negative or out of range is counted
// in losses and the load goes on; a value that is no number makes readTokenCount raise, which ends
// the load. Sections that are missing or of the wrong kind are passed over without being counted,
// except a pending count that is not a number.
void TokenUsageService::_loadCache(const Json &document, _CacheLosses &losses) {
    const QString latestDateKey = _latestDateKey();
    const Json *totals = jsonMember(document, "totalsByProfile");
    if (totals != nullptr && totals->is_object()) {
        for (auto it = totals->begin(); it != totals->end(); ++it) {
            const std::optional<qint64> value = readTokenCount(it.value());
            const QString key = tokenUsageProfileKey(fromStd(it.key()));
            // Tested before the empty key, so a bad value under a blank name still counts as a
            // loss and gets the file kept aside.
            if (!value || *value < 0) {
                ++losses.values;
                continue;
            }
            if (key.isEmpty()) {
                continue;
            }
            _totalsByProfile.insert(key, *value);
        }
    }

    const Json *names = jsonMember(document, "displayNameByProfile");
    if (names != nullptr && names->is_object()) {
        for (auto it = names->begin(); it != names->end(); ++it) {
            const QString key = tokenUsageProfileKey(fromStd(it.key()));
            const QString name = jsonText(it.value()).trimmed();
            if (!key.isEmpty() && !name.isEmpty()) {
                _displayNameByProfile.insert(key, name);
            }
        }
    }

    const Json *buckets = jsonMember(document, "bucketByDate");
    if (buckets != nullptr && buckets->is_object()) {
        for (auto it = buckets->begin(); it != buckets->end(); ++it) {
            const QString dateKey = fromStd(it.key()).trimmed();
            if (!isDateKeyShape(dateKey) || !it.value().is_array()) {
                continue;
            }
            // The shape was checked above, so string order is date order. With today at 2025-03-07
            // the latest key is "2025-03-08"; "2025-03-09" is left out and counted.
            if (QString::compare(dateKey, latestDateKey, Qt::CaseSensitive) > 0) {
                ++losses.futureDays;
                continue;
            }
            Slots slots = emptySlots();
            const Json &values = it.value();
            // Bounded by both lengths: a short list leaves the remaining slots at 0, and values
            // past the eighth are not looked at.
            for (std::size_t i = 0; i < values.size() && i < slots.size(); ++i) {
                const std::optional<qint64> value = readTokenCount(values[i]);
                if (!value || *value < 0) {
                    ++losses.values;
                }
                // A bad value costs its own slot only; the other slots of the day are kept.
                slots[i] = value && *value > 0 ? *value : 0;
            }
            _bucketByDate.insert(dateKey, slots);
        }
    } else {
        // The older form: tokens per profile and day, kept as slot 4 of the day.
        const Json *daily = jsonMember(document, "dailyByDateProfile");
        // Reached only when bucketByDate is missing or no object, so the two forms are not added
        // together. Profiles with 100 and 250 tokens on one day give a single 350 in slot 4, which
        // stands for 12:00 to 15:00. A day that sums to 0 gets no entry.
        if (daily != nullptr && daily->is_object()) {
            for (auto it = daily->begin(); it != daily->end(); ++it) {
                const QString dateKey = fromStd(it.key()).trimmed();
                if (!isDateKeyShape(dateKey) || !it.value().is_object()) {
                    continue;
                }
                if (QString::compare(dateKey, latestDateKey, Qt::CaseSensitive) > 0) {
                    ++losses.futureDays;
                    continue;
                }
                qint64 sum = 0;
                for (const Json &value : it.value()) {
                    const std::optional<qint64> tokens = readTokenCount(value);
                    if (tokens && *tokens >= 0) {
                        sum = saturatingAdd(sum, *tokens);
                    } else {
                        ++losses.values;
                    }
                }
                if (sum < 1) {
                    continue;
                }
                Slots slots = emptySlots();
                slots[4] = sum;
                _bucketByDate.insert(dateKey, slots);
            }
        }
    }

    const Json *dirtyProfiles = jsonMember(document, "dirtyProfileKeys");
    if (dirtyProfiles != nullptr && dirtyProfiles->is_array()) {
        for (const Json &value : *dirtyProfiles) {
            const QString key = tokenUsageProfileKey(jsonText(value));
            if (!key.isEmpty()) {
                _dirtyProfileKeys.insert(key);
            }
        }
    }
    const Json *dirtyBuckets = jsonMember(document, "dirtyBucketKeys");
    if (dirtyBuckets != nullptr && dirtyBuckets->is_array()) {
        for (const Json &value : *dirtyBuckets) {
            const QString key = jsonText(value).trimmed();
            // The bar is all that is asked of a bucket key here; pruning needs it to find the date
            // part.
            if (key.contains(u'|')) {
                _dirtyBucketKeys.insert(key);
            }
        }
    }

    const Json *pending = jsonMember(document, "pendingTokenDelta");
    if (pending != nullptr) {
        const std::optional<qint64> value = readTokenCount(*pending);
        if (!value || *value < 0) {
            ++losses.values;
        }
        // A count that is negative or too large becomes 0 but was noted as a loss above. A missing
        // member leaves the 0 set by bindCached.
        _pendingTokenDelta = value && *value > 0 ? *value : 0;
    }
    const Json *lastSync = jsonMember(document, "lastSyncAt");
    _lastSyncAt = lastSync == nullptr ? std::nullopt : parseTokenUsageStamp(jsonText(*lastSync));
    const Json *lastRefresh = jsonMember(document, "lastRemoteRefreshAt");
    _lastRemoteRefreshAt = lastRefresh == nullptr ? std::nullopt : parseTokenUsageStamp(jsonText(*lastRefresh));
}

// The figures are running counts, not additions, so each is compared with the last one seen for
// its profile. The map is taken by value and therefore lives in the coroutine itself, whatever the
// caller does with its own copy while this is suspended.
QCoro::Task<TokenUsageSnapshot> TokenUsageService::recordSessionUsage(QMap<QString, qint64> tokensByProfile) {
    if (_installationId.isEmpty()) {
        // Unbound: nothing is kept, and these figures do not count as seen.
        QMap<QString, qint64> byProfile;
        for (auto it = tokensByProfile.constBegin(); it != tokensByProfile.constEnd(); ++it) {
            const QString key = tokenUsageProfileKey(it.key());
            if (!key.isEmpty()) {
                // Names that fold to the same key share one entry, and the later one in map order
                // replaces the earlier.
                byProfile.insert(key, std::max<qint64>(it.value(), 0));
            }
        }
        qint64 total = 0;
        for (const qint64 value : byProfile) {
            total = saturatingAdd(total, value);
        }
        co_return TokenUsageSnapshot(total, std::move(byProfile), QList<TokenUsageBucketPoint>());
    }

    // The clock is read once, so that date and slot belong together and every profile of this call
    // lands in the same bucket. At 14:30 on 7 March 2025 the slot is 14 / 3 = 4 and the bucket key
    // "2025-03-07|4".
    const QDateTime now = _clock->now().toLocalTime();
    const QString dateKey = _dateKey(now.date());
    const int slot = slotOf(now);
    const QString bucketKey = dateKey + u'|' + QString::number(slot);
    bool grew = false;
    qint64 storedBytes = -1; // worked out at the first new profile
    for (auto it = tokensByProfile.constBegin(); it != tokensByProfile.constEnd(); ++it) {
        const QString key = tokenUsageProfileKey(it.key());
        if (key.isEmpty()) {
            continue;
        }
        const qint64 figure = std::max<qint64>(it.value(), 0);
        // With 500 seen last, a figure of 650 gives a growth of 150, the same 650 again gives 0,
        // and a later 40 gives 40. A profile not seen since the binding starts from 0.
        const qint64 last = _lastSessionByProfile.value(key, 0);
        // A figure below the last one means the estimate started over.
        const qint64 growth = figure >= last ? figure - last : figure;
        // Stored even for a profile that is refused below; otherwise its whole figure would be
        // added to the day's slots again at the next call.
        _lastSessionByProfile.insert(key, figure);
        // Worked out before anything is inserted, because storing the display name below would
        // make a new profile look known.
        const bool known = _totalsByProfile.contains(key) || _displayNameByProfile.contains(key);
        // _admitsProfile adds to storedBytes for a new profile and so needs the real sum, not the
        // -1. The sum walks over all stored profiles, which is why it waits until a new one turns
        // up.
        if (storedBytes < 0 && !known) {
            storedBytes = _storedProfileBytes();
        }
        const bool kept = _admitsProfile(key, it.key().trimmed(), storedBytes);
        // A new profile has already paid for its name in _admitsProfile, so the second check is
        // for known ones only. When a longer name is refused, the profile keeps its present name
        // and goes on counting.
        if (kept && (!known || _admitsDisplayName(key, it.key().trimmed(), storedBytes))) {
            _displayNameByProfile.insert(key, it.key().trimmed());
        }
        // Without growth nothing is marked dirty and no save follows; a changed display name waits
        // in memory for a later save.
        if (growth < 1) {
            continue;
        }
        Slots &slots = _bucketByDate.contains(dateKey) ? *_bucketByDate.find(dateKey)
                                                       : (_bucketByDate[dateKey] = emptySlots());
        slots[slot] = saturatingAdd(slots[slot], growth);
        // A refused profile skips this part only. Its growth still reaches the slots above and the
        // pending count below, so the days can hold more than the totals per profile account for.
        if (kept) {
            qint64 &total = _totalsByProfile[key];
            total = saturatingAdd(total, growth);
            _dirtyProfileKeys.insert(key);
        }
        _dirtyBucketKeys.insert(bucketKey);
        _pendingTokenDelta = saturatingAdd(_pendingTokenDelta, growth);
        grew = true;
    }
    _noteRefusedProfiles();
    if (grew) {
        // Done before the save, so that expired days are not written out again.
        _pruneHistory();
        // A history that cannot be saved still counts: the figures shown
        // go on, and the failure is told.
        std::optional<QString> failure;
        try {
            co_await _persistCache();
        } catch (const std::exception &error) {
            failure = unsavedStateText(QStringLiteral("The token usage history"), error);
        }
        const bool saved = !failure;
        // Called on success as well, since that is what clears an earlier failure.
        _noteSaveOutcome(std::move(failure));
        if (!saved) {
            co_return _snapshot();
        }
    }
    // Also reached when nothing grew, so changes left from an earlier call get another chance to
    // be sent.
    _scheduleSyncIfDue();
    co_return _snapshot();
}

// The total is the sum of the profile totals, not of the slots, so it does not shrink when old
// days are pruned. Slots holding 0 give no point.
TokenUsageSnapshot TokenUsageService::_snapshot() const {
    QMap<QString, qint64> byProfile;
    qint64 total = 0;
    for (const QString &key : _totalsByProfile.keys()) {
        const qint64 value = *_totalsByProfile.find(key);
        byProfile.insert(key, value);
        total = saturatingAdd(total, value);
    }
    QList<TokenUsageBucketPoint> points;
    for (const QString &dateKey : _bucketByDate.keys()) {
        const QDate date = QDate::fromString(dateKey, QStringLiteral("yyyy-MM-dd"));
        // The shape check at loading lets a key such as "2025-02-30" through; it names no real day
        // and is left out of the points.
        if (!date.isValid()) {
            continue;
        }
        // The first moment of the day, also where midnight falls into a
        // daylight-saving gap.
        const QDateTime day = date.startOfDay();
        const Slots &slots = *_bucketByDate.find(dateKey);
        for (int slot = 0; slot < slotsPerDay; ++slot) {
            if (slots[slot] > 0) {
                points.append(TokenUsageBucketPoint(day, slot, slots[slot]));
            }
        }
    }
    return TokenUsageSnapshot(total, std::move(byProfile), std::move(points));
}

void TokenUsageService::_pruneHistory() {
    // Calendar days, so a daylight-saving change never moves the cut-off.
    const QString cutoff = _dateKey(_clock->now().toLocalTime().date().addDays(-historyDays));
    QSet<QString> removed;
    _bucketByDate.removeKeysIf([&](const QString &dateKey) {
        // The cut-off day itself stays. With today at 2025-03-07 the cut-off is "2024-02-01", so
        // "2024-01-31" is the newest key to go.
        if (QString::compare(dateKey, cutoff, Qt::CaseSensitive) >= 0) {
            return false;
        }
        removed.insert(dateKey);
        return true;
    });
    if (removed.isEmpty()) {
        return;
    }
    // A dirty key must go with its day, or it would point at slots that are no longer held. The
    // date is the part before the bar; keys of days not removed in this pass are untouched.
    _dirtyBucketKeys.removeIf([&](const QString &bucketKey) {
        const qsizetype bar = bucketKey.indexOf(u'|');
        return bar >= 0 && removed.contains(bucketKey.left(bar));
    });
}

// Writes the members _loadCache reads, so a change to a name or form has to be made in both. The
// figures in _lastSessionByProfile are not written, as they hold for the running program only.
QByteArray TokenUsageService::_encodeCache() const {
    // Members are appended, not looked up: the keys come from maps, and an
    // ordered object searches its members for every key set by name.
    Json totals = Json::object();
    for (const QString &key : _totalsByProfile.keys()) {
        appendJsonMember(totals, toStd(key), *_totalsByProfile.find(key));
    }
    Json names = Json::object();
    for (const QString &key : _displayNameByProfile.keys()) {
        appendJsonMember(names, toStd(key), toStd(*_displayNameByProfile.find(key)));
    }
    Json buckets = Json::object();
    for (const QString &dateKey : _bucketByDate.keys()) {
        Json values = Json::array();
        for (const qint64 value : *_bucketByDate.find(dateKey)) {
            values.push_back(value);
        }
        appendJsonMember(buckets, toStd(dateKey), std::move(values));
    }
    Json dirtyProfiles = Json::array();
    for (const QString &key : _dirtyProfileKeys.values()) {
        dirtyProfiles.push_back(toStd(key));
    }
    Json dirtyBuckets = Json::array();
    for (const QString &key : _dirtyBucketKeys.values()) {
        dirtyBuckets.push_back(toStd(key));
    }
    Json document = Json::object();
    appendJsonMember(document, "installationId", toStd(_installationId));
    appendJsonMember(document, "totalsByProfile", std::move(totals));
    appendJsonMember(document, "displayNameByProfile", std::move(names));
    appendJsonMember(document, "bucketByDate", std::move(buckets));
    appendJsonMember(document, "dirtyProfileKeys", std::move(dirtyProfiles));
    appendJsonMember(document, "dirtyBucketKeys", std::move(dirtyBuckets));
    appendJsonMember(document, "pendingTokenDelta", _pendingTokenDelta);
    appendJsonMember(document, "lastSyncAt",
                     _lastSyncAt ? Json(toStd(tokenUsageStampText(*_lastSyncAt))) : Json(nullptr));
    appendJsonMember(document, "lastRemoteRefreshAt",
                     _lastRemoteRefreshAt ? Json(toStd(tokenUsageStampText(*_lastRemoteRefreshAt))) : Json(nullptr));
    return dumpJson(document);
}

namespace {

// The most a text takes written as a JSON text in UTF-8: its quotes, an
// escape for each control character, quote or backslash.
qint64 jsonTextBytes(const QString &text) {
    // Starts with the two quotes. The text a"é comes to 2 + 1 + 2 + 2 = 7 bytes: the plain letter
    // one, the escaped quote two, the accented letter two.
    qint64 bytes = 2;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const char16_t unit = c.unicode();
        if (unit < 0x20) {
            bytes += 6;
        } else if (unit == u'"' || unit == u'\\') {
            bytes += 2;
        } else if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            bytes += 4; // the pair is one character of four bytes
            // Steps over the second half, which would otherwise be counted again as a lone
            // surrogate.
            ++i;
        } else {
            bytes += 3; // a lone surrogate is written as a replacement character
        }
    }
    return bytes;
}

} // namespace

// For the key "work" and the name "Work", each text takes 6 bytes: 3 * 7 + 21 + 6 + 1 = 49.
qint64 TokenUsageService::_profileBytes(const QString &key, const QString &displayName) {
    // The key written as a JSON text, three times (its total, its display
    // name, the dirty list), with the largest total and the punctuation.
    const qint64 keyBytes = jsonTextBytes(key) + 1;
    return 3 * keyBytes + 21 + jsonTextBytes(displayName) + 1;
}

// Counts each profile once, whichever collections hold it: first those with a total, then those
// with only a name, then those that are merely dirty. Where a total has no name, the key stands in
// for it, the same substitute _admitsDisplayName measures against.
qint64 TokenUsageService::_storedProfileBytes() const {
    qint64 bytes = 0;
    for (const QString &key : _totalsByProfile.keys()) {
        const QString *name = _displayNameByProfile.find(key);
        bytes += _profileBytes(key, name == nullptr ? key : *name);
    }
    for (const QString &key : _displayNameByProfile.keys()) {
        if (!_totalsByProfile.contains(key)) {
            bytes += _profileBytes(key, *_displayNameByProfile.find(key));
        }
    }
    for (const QString &key : _dirtyProfileKeys.values()) {
        if (!_totalsByProfile.contains(key) && !_displayNameByProfile.contains(key)) {
            bytes += _profileBytes(key, QString());
        }
    }
    return bytes;
}

// Must be asked before the profile is inserted, as a stored key is admitted without a sum. The
// bound is 786432 bytes and may be reached exactly: a profile of 49 bytes fits at 786383 stored
// bytes and is refused at 786384.
bool TokenUsageService::_admitsProfile(const QString &key, const QString &displayName, qint64 &storedBytes) {
    if (_totalsByProfile.contains(key) || _displayNameByProfile.contains(key)) {
        return true;
    }
    const qint64 added = _profileBytes(key, displayName);
    if (storedBytes + added <= kMaximumProfileBytes) {
        // Raised at once, so that several new profiles in one call are measured together. A
        // refusal leaves the sum as it is, and a smaller profile after it may still fit.
        storedBytes += added;
        return true;
    }
    ++_refusedProfiles;
    return false;
}

bool TokenUsageService::_admitsDisplayName(const QString &key, const QString &displayName, qint64 &storedBytes) {
    const QString *current = _displayNameByProfile.find(key);
    // Compares written bytes rather than characters, because escapes and non-ASCII letters change
    // the size of a name of the same length.
    const qint64 grown = jsonTextBytes(displayName) - jsonTextBytes(current == nullptr ? key : *current);
    // A shorter name is taken without lowering storedBytes, so the sum can only err on the high
    // side.
    if (grown <= 0) {
        return true;
    }
    if (storedBytes < 0) {
        storedBytes = _storedProfileBytes();
    }
    if (storedBytes + grown > kMaximumProfileBytes) {
        return false;
    }
    storedBytes += grown;
    return true;
}

// Called after the loop over the figures, so the number logged covers all profiles refused in that
// call.
void TokenUsageService::_noteRefusedProfiles() {
    if (_refusedProfiles > 0 && !_refusedProfilesNoted) {
        _refusedProfilesNoted = true;
        qCWarning(tokenUsageLog).noquote()
            << "The token usage history has room for no more profiles; the usage of" << _refusedProfiles
            << "further profiles is counted in the totals per day only.";
    }
}

void TokenUsageService::_noteSyncOutcome(const std::exception_ptr &failure) {
    // A failure is said when it follows a success, not at every try after
    // it: a sync that keeps failing is tried again every few minutes.
    if (bool(failure) == _syncFailure.has_value()) {
        // Two failures in a row, or two successes, change nothing: the text of the first failure
        // stays and the handler is not called.
        return;
    }
    if (failure) {
        _syncFailure = errorText(failure);
        qCWarning(tokenUsageLog).noquote() << "Token usage sync failed:" << *_syncFailure;
    } else {
        _syncFailure.reset();
    }
    // Comes after _syncFailure is set or cleared, so the handler already sees the new state.
    if (_onSyncFailureChanged) {
        _onSyncFailureChanged();
    }
}

void TokenUsageService::_noteSaveOutcome(std::optional<QString> failure) {
    // Compares the texts, unlike the sync outcome: a save failing for a different reason is logged
    // and told again, while the same failure repeated stays quiet.
    if (failure == _saveFailure) {
        return;
    }
    if (failure) {
        qCWarning(tokenUsageLog).noquote() << *failure;
    }
    _saveFailure = std::move(failure);
    if (_onSaveFailureChanged) {
        _onSaveFailureChanged();
    }
}

void TokenUsageService::_keepUnreadableCacheAside() {
    const QString path = _cacheFile();
    if (!QFileInfo::exists(path)) {
        _keepCacheAsideBeforeWrite = false;
        return;
    }
    const QString stamp = microsecondStamp();
    QString aside = path + ".bad-" + stamp;
    // Looks for a free name, since QFile::copy does not overwrite: first ".bad-<stamp>", then the
    // same with "-1", "-2" and so on.
    for (int suffix = 1; QFileInfo::exists(aside); ++suffix) {
        aside = path + ".bad-" + stamp + "-" + QString::number(suffix);
    }
    // A copy keeps the original in place should the write then fail; a file
    // that cannot be read is moved instead.
    if (!QFile::copy(path, aside) && !QFile::rename(path, aside)) {
        // Raising leaves the flag set and stops _persistCache before it writes, so the file is not
        // replaced and the next save tries to keep it aside again.
        throw std::runtime_error(("Cannot keep the unreadable " + path + " aside as " + aside + ".").toStdString());
    }
    qCWarning(tokenUsageLog).noquote() << "The earlier token usage cache was kept as" << aside;
    _keepCacheAsideBeforeWrite = false;
}

QCoro::Task<void> TokenUsageService::_persistCache(bool force) {
    // Writes are never skipped, forced or not: a clock set back must not
    // keep recorded growth out of the file.
    (void)force;
    if (_installationId.isEmpty()) {
        co_return;
    }
    // Taken before the wait, so _lastPersistAt tells when the save began.
    const QDateTime started = _clock->now();
    // The state is encoded after this wait, so growth recorded while it was suspended is written
    // too. The order below matters: keeping the old file aside has to succeed before the write
    // replaces it.
    co_await _paths.ensureCreated();
    if (_keepCacheAsideBeforeWrite) {
        _keepUnreadableCacheAside();
    }
    // A history its reader would refuse is not written: the file on disk
    // stays as it is.
    writeStateFileAtomically(_cacheFile(), _encodeCache(), QStringLiteral("The token usage history"));
    // Reached only when nothing above raised; after a failed save the earlier time stands.
    _lastPersistAt = started;
}

} // namespace vendrel
