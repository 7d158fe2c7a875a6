#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "models/tunnel_profile.h"
#include "services/serena/serena_log_record_reader.h"
#include "services/tunnels/tunnel_admin_http_client.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// The last profile a health or presence probe gave, per profile key.
using TunnelPresenceCache = QHash<QString, TunnelProfile>;

// One event of a tunnel's recent event log (/api/logs).
struct TunnelEvent {
    QString seq = QStringLiteral("-");
    QString level = QStringLiteral("INFO");
    QString message;
    std::optional<QDateTime> time;  // UTC
    std::optional<Json> attrs;      // an object
};

// Decides, for a tunnel that just answered ready, whether an AI client is
// connected through it, whether it is active now, when it was last active,
// which client it is, and the console text of the profile. Sources: the
// tunnel's event log, its control-plane poll gauge and the project's Serena
// log.
class AiPresenceDetector {
public:
    static constexpr qint64 kEventLogHoldMs = 15000;
    // The event log answers its recent events, some tens of KiB.
    static constexpr qint64 kEventLogBodyBytes = 1024 * 1024;
    static constexpr qint64 kForwardActivityMs = 25000;
    static constexpr qint64 kRunningToolMs = 900000;
    static constexpr qint64 kFinishedToolMs = 20000;
    static constexpr qint64 kConnectedMs = 120000;
    static constexpr qint64 kControlPlanePollFreshMs = 60000;
    static constexpr int kConsoleEntriesKept = 520;
    static constexpr int kAttributeValueLength = 180;
    static constexpr int kAttributeTextBudget = 900;

    struct Options {
        std::shared_ptr<Clock> clock;  // empty: the system clock
        // Secrets that may appear in the tunnel's events; empty: the runtime
        // key of this process's environment.
        std::function<QStringList()> knownSecrets;
    };

    // What one decision is made from. Times are UTC.
    struct Inputs {
        QDateTime now;
        TunnelProfile given;
        std::optional<TunnelProfile> cached;
        QList<ConsoleRecord> serenaRecords;
        std::optional<SerenaActivityState> serenaState;
        bool controlPlaneConnected = false;
        QList<TunnelEvent> events;
        // The tunnel's current process began after this moment: activity
        // up to it reached an earlier process and shows no client on this
        // one (its time is still the last activity).
        std::optional<QDateTime> activitySince;
    };

    AiPresenceDetector(TunnelAdminHttpClient &http, SerenaLogRecordReader &records, TunnelPresenceCache &cache,
                       Options options);

    // The profile (already ready) with its presence fields decided; stores
    // the result in the presence cache. Never raises.
    QCoro::Task<TunnelProfile> _probeAiPresence(TunnelProfile profile, QString baseUrl);
    // True when the tunnel polled its control plane within 60 s of now,
    // false when the gauge is missing, not positive or older, none when it
    // cannot tell.
    QCoro::Task<std::optional<bool>> _probePresenceControlPlane(QString baseUrl, QDateTime nowUtc);
    // Forgets when the event log was last read (the tunnel is not ready).
    void clearLogsPolledAt(const QString &profileKey) { _presenceLogsPolledAt.remove(profileKey); }
    bool hasLogsPolledAt(const QString &profileKey) const { return _presenceLogsPolledAt.contains(profileKey); }
    // The tunnel's process is now, or will be, a new one (nothing listened
    // on its admin port, the user stopped it, its pid changed): only
    // activity after this moment shows a client on it. What the cache
    // claimed of the earlier process (connected, active) is dropped; its
    // last activity and client name stay.
    void noteTunnelProcessReplaced(const QString &profileKey);
    // The moment noted last for the profile; none when nothing was noted.
    std::optional<QDateTime> activitySince(const QString &profileKey) const;

    // The decision from a fresh event list.
    static TunnelProfile decidePresence(const Inputs &inputs, const QStringList &secrets = {});
    // The cached view with the fresh Serena state brought in.
    static TunnelProfile mergeCachedPresence(const QDateTime &nowUtc, const TunnelProfile &given,
                                             const TunnelProfile &cached, const QList<ConsoleRecord> &serenaRecords,
                                             const std::optional<SerenaActivityState> &serenaState,
                                             const std::optional<QDateTime> &activitySince = std::nullopt);
    // Reads one element of "events"; none when it is not an object.
    static std::optional<TunnelEvent> parseTunnelEvent(const Json &element);
    // An ISO-8601 date and time: with a zone an instant, without one local
    // time; given in UTC.
    static std::optional<QDateTime> parseEventTime(const QString &text);
    // The console line of one event.
    static QString tunnelEventLine(const TunnelEvent &event, const QStringList &secrets = {});
    // The attribute suffix of an event line; values of credential-like keys
    // are masked.
    static QString _formatTunnelEventAttrs(const Json &attrs, const QStringList &secrets = {});
    // Texts of the records sorted by time then order, blank and repeated
    // texts dropped, the newest 520 kept, joined by line feeds.
    static QString consoleText(QList<ConsoleRecord> records);

private:
    QStringList secrets() const;
    // _probeAiPresence's decision from the cache, the newest log's records
    // and the tunnel's event log, before a last activity none of them knew
    // is looked for in the older logs.
    QCoro::Task<TunnelProfile> _decideAiPresence(TunnelProfile profile, QString baseUrl);

    TunnelAdminHttpClient &_http;
    SerenaLogRecordReader &_records;
    TunnelPresenceCache &_presenceCache;
    std::shared_ptr<Clock> _clock;
    std::function<QStringList()> _knownSecrets;
    QHash<QString, qint64> _presenceLogsPolledAt;  // monotonic ms
    QHash<QString, QDateTime> _activitySince;      // UTC
};

} // namespace vendrel
