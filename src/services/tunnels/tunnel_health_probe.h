#pragma once

#include "core/clock.h"
#include "models/tunnel_profile.h"
#include "services/tunnels/ai_presence_detector.h"
#include "services/serena/serena_log_record_reader.h"
#include "services/tunnels/tunnel_admin_http_client.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vendrel {

// The readiness (/readyz) and liveness (/healthz) probes of a tunnel. A
// ready tunnel goes on to the AI presence step; every other result keeps the
// last known AI activity and client of the profile (and looks for it in the
// Serena logs when none is known). The display mode tolerates one failed
// probe in a row.
class TunnelHealthProbe {
public:
    // Drops the profile's transient health memory (presence log polling and
    // transport health).
    using ClearTransientHealth = std::function<void(const QString &profileKey)>;

    // "ready" and "live" answers are a word or a short report.
    static constexpr qint64 kReadinessBodyBytes = 64 * 1024;

    TunnelHealthProbe(TunnelAdminHttpClient &http, AiPresenceDetector &presence, SerenaLogRecordReader &records,
                      TunnelPresenceCache &cache, ClearTransientHealth clearTransientHealth);

    // The readiness probe; never raises.
    QCoro::Task<TunnelProfile> _probeHealth(TunnelProfile profile, bool displayMode);
    // True when /healthz answers 2xx with "live" in its body; never raises.
    QCoro::Task<bool> probeLocalLiveness(TunnelProfile profile);

    // The display-mode probes of the profile that failed in a row.
    int displayProbeFailures(const QString &profileKey) const { return _displayProbeFailures.value(profileKey, 0); }
    void clearDisplayProbeFailures() { _displayProbeFailures.clear(); }
    void forgetDisplayProbeFailures(const QString &profileKey) { _displayProbeFailures.remove(profileKey); }

private:
    QCoro::Task<TunnelProfile> _probeHealthOnce(TunnelProfile profile, bool displayMode);
    // The probed profile with a last activity no older than the latest one
    // a probe of it gave before (a probe that forgot it, after a stop or a
    // restart, or read it in a log that tells less, gives that one).
    TunnelProfile _keepLatestActivity(const QString &key, TunnelProfile probed);
    QCoro::Task<TunnelProfile> preserveLastActivity(QString key, std::optional<TunnelProfile> previous,
                                                    TunnelProfile profile);

    TunnelAdminHttpClient &_http;
    AiPresenceDetector &_presence;
    SerenaLogRecordReader &_records;
    TunnelPresenceCache &_presenceCache;
    ClearTransientHealth _clearTransientHealth;
    QHash<QString, int> _displayProbeFailures;
    // Profile and project key -> the latest last activity a probe gave
    // (UTC); kept for the probe's life, whatever is forgotten of the presence.
    QHash<QString, QDateTime> _latestActivity;
};

} // namespace vendrel
