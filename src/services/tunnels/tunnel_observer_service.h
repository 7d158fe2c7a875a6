#pragma once

#include "core/clock.h"
#include "core/process_runner.h"
#include "models/tunnel_control_plane_probe_result.h"
#include "models/tunnel_observer_result.h"
#include "models/tunnel_profile.h"
#include "services/tunnels/ai_presence_detector.h"
#include "services/processes/executable_resolver.h"
#include "services/processes/process_discovery_service.h"
#include "services/serena/serena_live_log_tail.h"
#include "services/serena/serena_log_index.h"
#include "services/serena/serena_log_record_reader.h"
#include "services/tunnels/token_estimator.h"
#include "services/tunnels/tunnel_admin_http_client.h"
#include "services/tunnels/tunnel_control_plane_probe.h"
#include "services/tunnels/tunnel_health_probe.h"
#include "utils/file_slice.h"
#include "utils/single_flight.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

namespace vendrel {

// What an observer is built over. Every member may stay empty: the real
// clock, tunnel-client resolution, process discovery, Serena log root and
// runtime key are then used.
struct TunnelObserverOptions {
    std::shared_ptr<Clock> clock;
    TunnelClientLookup resolveTunnelClient;
    PidAliveCheck pidAlive;
    std::function<std::optional<QString>()> serenaLogRoot;
    // Secrets that tunnel-client output and tunnel events may carry; they
    // are masked before anything is shown or logged.
    std::function<QStringList()> knownSecrets;
    std::chrono::milliseconds httpStepTimeout = TunnelAdminHttpClient::kStepTimeout;
};

// Observes the tunnel-client profiles on this machine without owning any
// process: lists them, reads their files, probes each tunnel's admin
// endpoints (readiness, liveness, control plane, AI presence), reads
// Serena's logs and estimates the tokens used. A thin front over pieces that
// each keep their own memory; two observers share nothing.
class TunnelObserverService {
public:
    static constexpr std::chrono::milliseconds kListingTimeout{12000};
    // What is kept of the listing's output: thousands of profiles fit in
    // far less.
    static constexpr qint64 kListingOutputLimit = 8 * 1024 * 1024;
    // Discovery's readiness probes running at once; the rest wait their turn.
    static constexpr std::size_t kProbesAtOnce = 32;
    // Listed profile files read and parsed between two turns of the event loop.
    static constexpr int kFilesReadPerTurn = 32;
    // Listed profiles taken between two turns, their files read before.
    static constexpr int kProfilesTakenPerTurn = 500;
    // The most profiles one discovery lists (the first by name): far more
    // than anyone keeps, few enough for every refresh and page to handle.
    static constexpr qsizetype kMaximumListedProfiles = 10000;

    explicit TunnelObserverService(TunnelObserverOptions options = {});
    ~TunnelObserverService();
    TunnelObserverService(const TunnelObserverService &) = delete;
    TunnelObserverService &operator=(const TunnelObserverService &) = delete;

    // Lists the profiles through `tunnel-client profiles list` (at most
    // kMaximumListedProfiles of them), reads each listed file once (not at
    // all while it is unchanged since the last discovery) and probes them in
    // display mode, kProbesAtOnce at a time.
    // Failures are reported in the result. One listing runs at a time: a
    // discovery that finds one under way takes that listing's output.
    QCoro::Task<TunnelObserverResult> discover();
    // A freshly read profile from its file's text; never raises.
    QCoro::Task<TunnelProfile> parseProfileYaml(QString path, QString name, QString yaml);

    // Readiness in plain mode: every failure reported at once.
    QCoro::Task<TunnelProfile> probeHealth(TunnelProfile profile);
    // Readiness in display mode: one failure in a row is tolerated.
    QCoro::Task<TunnelProfile> probeDisplayHealth(TunnelProfile profile);
    QCoro::Task<TunnelProfile> _probeHealth(TunnelProfile profile, bool displayMode);
    // Whether the tunnel answers its liveness endpoint as live.
    QCoro::Task<bool> probeLocalLiveness(TunnelProfile profile);
    // The control-plane session and MCP runtime of a ready tunnel.
    QCoro::Task<TunnelControlPlaneProbeResult> probeControlPlane(TunnelProfile profile);

    // Each profile's project total of estimated tokens since this observer
    // was made, keyed by the profile's name trimmed and lower-cased; each
    // project is estimated once, for its first profile.
    QCoro::Task<QMap<QString, qint64>> estimateSessionTokensByProfile(QList<TunnelProfile> profiles);
    QCoro::Task<qint64> _updateSessionTokenEstimate(TunnelProfile profile);

    // The live tail of the profile's Serena log.
    QCoro::Task<bool> primeSerenaLiveTail(TunnelProfile profile);
    QCoro::Task<SerenaLiveDelta> readSerenaLiveDelta(TunnelProfile profile);

    // Closes the HTTP client (requests in flight fail, later probes fail at
    // once) and forgets the running scans and display failure counts.
    void dispose();
    // Forgets what was last seen of the profile's presence (its cached
    // probe, its event log reading, its tolerated probe failure), so that
    // the next probe judges it afresh: after the user stopped it, a tunnel
    // is shown stopped at once instead of its last AI presence.
    void forgetPresence(const TunnelProfile &profile);
    // The profile's tunnel process is a new one (its pid changed, it was
    // launched again): the activity seen before shows no client on it,
    // though it stays its last activity.
    void noteTunnelProcessReplaced(const TunnelProfile &profile);
    // The project folder of a listed profile whose file names none (one
    // that forwards to a Serena over HTTP): its Serena log is then read for
    // its presence and activity. Empty answers leave the profile as read.
    using ProjectFolderResolver = std::function<QString(const TunnelProfile &)>;
    void setProjectFolderResolver(ProjectFolderResolver resolver) { _projectFolder = std::move(resolver); }

    const QDateTime &createdAt() const { return _createdAt; }

    static QString _profileHealthKey(const TunnelProfile &profile);
    static QString _normalizeProjectPath(const QString &path);
    static bool _projectPathBelongsToProfile(const QString &candidateKey, const QString &projectKey);
    static QString _normalizeBaseUrl(const QString &healthAddress);

    // The pieces, for the owners' diagnostics and tests.
    SerenaLogIndex &serenaLogIndex() { return _serenaLogIndex; }
    SerenaLogRecordReader &serenaRecords() { return _serenaRecords; }
    const SerenaLogSliceCache &serenaLogSlices() const { return *_serenaLogSlices; }
    TunnelHealthProbe &healthProbe() { return _healthProbe; }
    AiPresenceDetector &presenceDetector() { return _presence; }
    TunnelControlPlaneProbe &controlPlaneProbe() { return _controlPlane; }
    const TunnelPresenceCache &presenceCache() const { return _presenceCache; }
    const TunnelAdminHttpClient &adminClient() const { return _adminClient; }

private:
    // A listed profile file as last read: what it held when it had that
    // identity (size, modification time, which file).
    struct ReadProfileFile {
        FileIdentity identity;
        TunnelProfile profile;
    };
    // What one discovery found at a listed path: the profile it holds (its
    // name the first listing's), or why it holds none; and the names listed
    // with it, the first and how many.
    struct ListedProfileFile {
        std::optional<TunnelProfile> profile;
        bool missing = false;
        QString error;
        QString name;
        qsizetype names = 0;
    };
    // The file read and parsed, unless it is unchanged since the last
    // discovery read it; the reading is remembered in `read`.
    ListedProfileFile readListedProfileFile(const QString &path, const QString &name,
                                            QHash<QString, ReadProfileFile> &read) const;

    QStringList knownSecrets() const;
    // The given pid check, else the process discovery service's.
    PidAliveCheck pidAliveCheck(PidAliveCheck given);

    std::shared_ptr<Clock> _clock;
    ExecutableResolver _resolver;
    SingleFlight<ProcessResult> _listing;
    std::shared_ptr<const ProcessDiscoveryService> _discovery;
    TunnelClientLookup _resolveTunnelClient;
    std::function<QStringList()> _knownSecrets;
    ProjectFolderResolver _projectFolder;
    QDateTime _createdAt;
    TunnelAdminHttpClient _adminClient;
    TunnelPresenceCache _presenceCache;
    SerenaLogIndex _serenaLogIndex;
    // One read of a log's bytes serves its records, token estimate and live
    // tail alike.
    std::shared_ptr<SerenaLogSliceCache> _serenaLogSlices = std::make_shared<SerenaLogSliceCache>();
    SerenaLogRecordReader _serenaRecords;
    SerenaLiveLogTail _liveTail;
    TokenEstimator _tokens;
    TunnelControlPlaneProbe _controlPlane;
    AiPresenceDetector _presence;
    TunnelHealthProbe _healthProbe;
    // The listed profile files as the last discovery read them, by path: an
    // unchanged file is not read and parsed again. Only the files of the
    // last listing are kept.
    QHash<QString, ReadProfileFile> _profileFiles;
};

} // namespace vendrel
