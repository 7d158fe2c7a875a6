/*
 * Judges a running tunnel in three stages: a health command, then a status page, then a metrics
 * page, stopping at the first one that fails. Private coroutines fetch the two pages and turn
 * exceptions into failure texts; static evaluators turn the answers into verdicts, and the PID
 * check handed to one of them is their one outside call. Where an evaluator returns an optional,
 * empty means that it found no failure. The metrics stage alone remembers earlier probes, in one
 * state per profile key, so its verdict depends on the samples before it. A request for a restart
 * can come from the health command stage but not from the two later ones.
 */
#include "services/tunnels/tunnel_control_plane_probe.h"

#include "core/errors.h"
#include "core/loopback_host.h"
#include "services/processes/command_output_text.h"
#include "services/tunnels/tunnel_output_masking.h"

#include <QRegularExpression>
#include <QUrl>
#include <QStringView>

#include <cmath>

namespace vendrel {

namespace {

// The restart flag is off by default, so a failure asks for a restart only where the caller has
// judged its text.
TunnelControlPlaneProbeResult unhealthy(const QString &message, bool requiresRestart = false) {
    return TunnelControlPlaneProbeResult{false, message, requiresRestart};
}

TunnelRuntimeStatusProbe statusFailure(const QString &message) { return TunnelRuntimeStatusProbe{false, message}; }

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The text form of a member; "" when it is missing or not a single value.
QString memberText(const Json &object, const char *key) { return jsonMemberText(object, key); }

QString channelName(const QString &name) { return name.isEmpty() ? QStringLiteral("(unnamed)") : name; }

// Tab to carriage return is the unbroken range 9 to 13, which includes the line feed; callers that
// must stay on one line test for that themselves.
bool isMetricSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

bool isMetricNumberChar(char16_t c) {
    return (c >= u'0' && c <= u'9') || c == u'e' || c == u'E' || c == u'+' || c == u'-' || c == u'.';
}

} // namespace

// An empty clock is replaced here, so _clock can be used without a test; the other callbacks may
// stay empty and are tested where they are called. The HTTP client is held by reference and must
// outlive this object and its running probes.
TunnelControlPlaneProbe::TunnelControlPlaneProbe(TunnelAdminHttpClient &http, Options options)
    : _http(http),
      _clock(options.clock ? std::move(options.clock) : Clock::system()),
      _resolveTunnelClient(std::move(options.resolveTunnelClient)),
      _pidAlive(std::move(options.pidAlive)),
      _knownSecrets(std::move(options.knownSecrets)) {}

// Asked for again at each call and not cached, so a secret that changes between probes is masked
// by its current value.
QStringList TunnelControlPlaneProbe::secrets() const {
    return _knownSecrets ? _knownSecrets() : environmentSecrets();
}

std::optional<double> TunnelControlPlaneProbe::metricGauge(const QString &metrics, const QString &name) {
    // Read by hand: the presence and metrics probes ask for gauges on every
    // tick. The first line that reads "name", an optional "{labels}", white
    // space, a run of number characters and nothing but white space to the
    // end of the line gives the sample; that sample not being a number
    // gives none (later lines are not looked at). White space is ASCII
    // (space, tab, line feed, vertical tab, form feed, carriage return),
    // and may run across line ends before the sample.
    const QStringView text(metrics);
    const qsizetype size = text.size();
    for (qsizetype at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
        // A hit counts only at the start of the text or right after a line feed. This passes over
        // the name inside a comment line or at the tail of a longer metric name.
        if (at > 0 && text[at - 1] != u'\n') {
            continue;
        }
        qsizetype i = at + name.size();
        if (i < size && text[i] == u'{') {
            const qsizetype close = text.indexOf(u'}', i + 1);
            if (close < 0) {
                continue;
            }
            i = close + 1;
        }
        const qsizetype spaceStart = i;
        while (i < size && isMetricSpace(text[i].unicode())) {
            ++i;
        }
        // No white space means that the name found is just the beginning of a longer one: a search
        // for "queue" stops here on the line "queue_length 5" and goes on to the next hit.
        if (i == spaceStart) {
            continue;
        }
        const qsizetype numberStart = i;
        while (i < size && isMetricNumberChar(text[i].unicode())) {
            ++i;
        }
        if (i == numberStart) {
            continue;
        }
        const qsizetype numberEnd = i;
        // The line feed is left out so that the scan stays on the sample's line, while a carriage
        // return is passed over, which lets lines ending in "\r\n" match.
        while (i < size && text[i] != u'\n' && isMetricSpace(text[i].unicode())) {
            ++i;
        }
        // Something else follows the number, such as the second figure in "queue 5 1700"; that
        // line is not taken as a sample.
        if (i < size && text[i] != u'\n') {
            continue;
        }
        bool ok = false;
        const double value = text.sliced(numberStart, numberEnd - numberStart).toDouble(&ok);
        if (!ok) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// Adds up the matching series of one counter, since each combination of labels has its own line.
// evaluateTransportMetrics calls it twice on the same text, once for each class of status.
qint64 TunnelControlPlaneProbe::responseStatusCount(const QString &metrics, bool successes) {
    static const QRegularExpression line(
        QStringLiteral(R"(^http_client_request_duration_seconds_count\{([^}]*)\}\s+([0-9eE+\-.]+)\s*$)"),
        QRegularExpression::MultilineOption);
    static const QRegularExpression statusLabel(QStringLiteral(R"re(http_response_status_code="(\d{3})")re"));
    // Summed as double because a count may be printed with an exponent: 1.2e3 and 4 give 1204.
    double sum = 0;
    QRegularExpressionMatchIterator it = line.globalMatch(metrics);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const QString labels = match.captured(1);
        // The labels are searched as plain text, so their order does not matter. The closing quote
        // in the second test asks for a value that ends in "/response"; "/responses" does not
        // count.
        if (!labels.contains(QLatin1String("http_request_method=\"POST\"")) ||
            !labels.contains(QLatin1String("/response\""))) {
            continue;
        }
        const QRegularExpressionMatch status = statusLabel.match(labels);
        if (!status.hasMatch()) {
            continue;
        }
        const int code = status.captured(1).toInt();
        // A status such as 302 or 404 falls in neither class, so it counts neither as a success
        // nor as a server error.
        const bool counted = successes ? (code >= 200 && code <= 299) : code >= 500;
        if (!counted) {
            continue;
        }
        bool ok = false;
        const double value = match.captured(2).toDouble(&ok);
        sum += ok ? value : 0.0;
    }
    return static_cast<qint64>(std::llround(sum));
}

// An ended-session phrase is enough by itself, whereas a 404 or 410 also needs a word that ties it
// to the session or tunnel. "HTTP 404" alone gives false and "session: HTTP 404" gives true. Case
// is ignored because the phrases are compared with the lowered text.
bool TunnelControlPlaneProbe::controlPlaneFailureRequiresRestart(const QString &text) {
    const QString lower = text.toLower();
    static const char *const sessionEnded[] = {"session terminated", "session has terminated", "session expired",
                                               "tunnel session terminated", "tunnel session expired", "unknown tunnel",
                                               "no such tunnel", "tunnel not found"};
    for (const char *phrase : sessionEnded) {
        if (lower.contains(QLatin1String(phrase))) {
            return true;
        }
    }
    // 404 and 410 count only as whole numbers, not inside a port such as
    // 4040 or a figure such as 4100 or 1.404.
    static const QRegularExpression goneStatus(QStringLiteral(R"((?<![0-9.])(?:404|410)(?![0-9]|\.[0-9]))"));
    if (!goneStatus.match(lower).hasMatch()) {
        return false;
    }
    static const char *const subjects[] = {"session", "tunnel", "control-plane", "control plane", "sse"};
    for (const char *subject : subjects) {
        if (lower.contains(QLatin1String(subject))) {
            return true;
        }
    }
    return false;
}

std::optional<TunnelControlPlaneProbeResult> TunnelControlPlaneProbe::evaluatePollReport(const Json &report,
                                                                                        const QDateTime &nowUtc) {
    const Json *poll = jsonMember(report, "control_plane_poll");
    // An ok member that yields no value counts as false, so an incomplete poll section takes the
    // failure path below.
    if (poll != nullptr && poll->is_object() && jsonBool(*poll, "ok").value_or(false)) {
        const Json *value = jsonMember(*poll, "value");
        if (value == nullptr || !value->is_number()) {
            return unhealthy(QStringLiteral("Tunnel control-plane poll timestamp is unavailable."));
        }
        // The timestamp is in seconds and is cut to a whole second before the comparison in
        // milliseconds. A poll at 1000.9 counts as 1000000 ms: at 1060000 ms its age is 60000,
        // which is still fresh, and at 1061500 ms it is stale and reported as 61s. A timestamp
        // ahead of the clock gives a negative age and passes as fresh.
        const double pollMs = std::trunc(value->get<double>()) * 1000.0;
        const double ageMs = static_cast<double>(nowUtc.toMSecsSinceEpoch()) - pollMs;
        if (ageMs > static_cast<double>(kPollFreshSeconds) * 1000.0) {
            const auto seconds = static_cast<qint64>(std::floor(ageMs / 1000.0));
            return unhealthy(QStringLiteral("Tunnel control-plane poll is stale (%1s old).").arg(seconds));
        }
        return std::nullopt;
    }
    const QString error = (poll != nullptr && poll->is_object()) ? memberText(*poll, "error").trimmed() : QString();
    // The fixed prefix matters to the restart decision: it contains "Tunnel" and "control-plane",
    // so an error of just "HTTP 404" already meets the need for a subject word and asks for a
    // restart.
    const QString message = error.isEmpty()
                                ? QStringLiteral("Tunnel has not completed a successful control-plane poll.")
                                : QStringLiteral("Tunnel control-plane poll failed: ") + error;
    return unhealthy(message, controlPlaneFailureRequiresRestart(message));
}

std::optional<TunnelControlPlaneProbeResult> TunnelControlPlaneProbe::evaluateFailedReport(const Json &report,
                                                                                          const QDateTime &nowUtc) {
    const Json *poll = jsonMember(report, "control_plane_poll");
    const QString error = jsonMemberText(report, "error").trimmed();
    // A poll object takes precedence over the report's own error, even when both are present. With
    // neither, evaluatePollReport answers that no successful poll has been completed.
    if ((poll == nullptr || !poll->is_object()) && !error.isEmpty()) {
        const QString message = QStringLiteral("Tunnel control-plane probe failed: ") + error;
        return unhealthy(message, controlPlaneFailureRequiresRestart(message));
    }
    return evaluatePollReport(report, nowUtc);
}

std::optional<TunnelControlPlaneProbeResult> TunnelControlPlaneProbe::evaluateHealthCommand(
    const ProcessResult &result, const QDateTime &nowUtc) {
    const QString out = result.standardOutput.trimmed();
    // A failed command never leaves this branch with an empty result, so the later stages cannot
    // turn it into a healthy verdict.
    if (!result.succeeded()) {
        const QString exited = QStringLiteral("Tunnel control-plane probe exited with code %1.").arg(result.exitCode);
        // A failed check prints tunnel-client's whole report as JSON over
        // many lines: it is read, never passed on as the message.
        const std::optional<Json> report = tryParseJson(out.toUtf8());
        // Only an array is called invalid here. A bare JSON number or string is not a report
        // either, but it goes on to the plain text path below.
        if (report && report->is_array()) {
            return unhealthy(QStringLiteral("Tunnel control-plane probe returned invalid JSON."));
        }
        if (report && report->is_object()) {
            // A fresh poll: another check of the report failed.
            return evaluateFailedReport(*report, nowUtc).value_or(unhealthy(exited));
        }
        const QString message = usefulText(result.standardOutput, result.standardError, exited);
        return unhealthy(message, controlPlaneFailureRequiresRestart(message));
    }
    // A command that exits well must still print an object; a parse error becomes a result here,
    // so it does not reach the caller as an exception.
    Json document;
    try {
        document = parseJson(out);
    } catch (const std::exception &error) {
        return unhealthy(QStringLiteral("Tunnel control-plane probe failed: ") + errorText(error));
    }
    if (!document.is_object()) {
        return unhealthy(QStringLiteral("Tunnel control-plane probe returned invalid JSON."));
    }
    return evaluatePollReport(document, nowUtc);
}

// The parameters are taken by value because a coroutine keeps its own copies while it is
// suspended; references could dangle during the PID check.
QCoro::Task<TunnelRuntimeStatusProbe> TunnelControlPlaneProbe::evaluateRuntimeStatus(TunnelAdminResponse response,
                                                                                     QString profileTunnelId,
                                                                                     PidAliveCheck pidAlive) {
    if (!isSuccess(response.status)) {
        co_return statusFailure(QStringLiteral("Tunnel runtime status returned HTTP %1.").arg(response.status));
    }
    Json status;
    try {
        status = parseJson(response.body);
    } catch (const std::exception &error) {
        co_return statusFailure(QStringLiteral("Tunnel runtime status probe failed: ") + errorText(error));
    }
    if (!status.is_object()) {
        co_return statusFailure(QStringLiteral("Tunnel runtime status returned invalid JSON."));
    }
    if (memberText(status, "client_instance_id").trimmed().isEmpty()) {
        co_return statusFailure(QStringLiteral("Tunnel runtime has no active client instance ID."));
    }
    const QString expected = profileTunnelId.trimmed();
    const QString attached = memberText(status, "control_plane_tunnel_id").trimmed();
    // The IDs are compared only when both are known, so a profile without a tunnel ID, or a
    // runtime that reports none, passes this test. The comparison is case-sensitive.
    if (!expected.isEmpty() && !attached.isEmpty() && expected != attached) {
        co_return statusFailure(QStringLiteral("Tunnel runtime is attached to %1 instead of %2.").arg(attached, expected));
    }
    const Json *channels = jsonMember(status, "channels");
    if (channels == nullptr || !channels->is_array()) {
        co_return statusFailure(QStringLiteral("Tunnel runtime channel status is unavailable."));
    }
    int enabled = 0;
    for (const Json &channel : *channels) {
        // Enabled must be stated as true; a channel that does not say so is skipped and does not
        // count.
        if (!channel.is_object() || jsonBool(channel, "enabled") != std::optional<bool>(true)) {
            continue;
        }
        const QString name = memberText(channel, "name").trimmed();
        // This channel is skipped before its probe status is read and before it is counted. It can
        // neither fail the runtime nor satisfy the need for one enabled channel.
        if (name.toLower() == QLatin1String("harpoon")) {
            continue;
        }
        const QString probeStatus = memberText(channel, "probe_status").trimmed().toLower();
        // A missing probe status is accepted; one that is present must be "ok". The first channel
        // that fails decides the result, and the rest are not read.
        if (!probeStatus.isEmpty() && probeStatus != QLatin1String("ok")) {
            co_return statusFailure(QStringLiteral("MCP channel %1 probe is %2.").arg(channelName(name), probeStatus));
        }
        ++enabled;
        const Json *details = jsonMember(channel, "details");
        // Other transports, and stdio channels without a details array, have been counted by now
        // and get no process check.
        if (memberText(channel, "transport_kind").trimmed().toLower() != QLatin1String("stdio") ||
            details == nullptr || !details->is_array()) {
            continue;
        }
        for (const Json &detail : *details) {
            if (!detail.is_object() || memberText(detail, "key").trimmed().toLower() != QLatin1String("pid")) {
                continue;
            }
            bool ok = false;
            const qint64 pid = memberText(detail, "value").trimmed().toLongLong(&ok);
            // A value that is not a whole number of at least 1 is passed over without a check and
            // does not fail the channel.
            if (ok && pid >= 1) {
                // Starts as not alive, so an empty callback or one that throws is treated like an
                // ended process and fails the channel.
                bool alive = false;
                if (pidAlive) {
                    try {
                        alive = co_await pidAlive(pid);
                    } catch (...) {
                        alive = false;
                    }
                }
                if (!alive) {
                    co_return statusFailure(
                        QStringLiteral("MCP channel %1 child PID %2 is no longer running.").arg(channelName(name)).arg(pid));
                }
            }
            // The first "pid" detail ends the search, whatever its value was; a second one is not
            // looked at.
            break;
        }
    }
    if (enabled == 0) {
        co_return statusFailure(QStringLiteral("Tunnel runtime has no enabled MCP channel."));
    }
    co_return TunnelRuntimeStatusProbe{true, QStringLiteral("Tunnel runtime channels are healthy.")};
}

std::optional<QString> TunnelControlPlaneProbe::evaluateTransportMetrics(const QString &metrics,
                                                                         TunnelTransportHealthState &state,
                                                                         qint64 nowMs) {
    const qint64 successes = responseStatusCount(metrics, true);
    const qint64 serverErrors = responseStatusCount(metrics, false);
    // The first sample sets the baseline, so errors counted before it are not reported as new. A
    // counter that went down, say from 7 errors to 2, no longer continues the old series, so
    // everything remembered is dropped and the new figures become the baseline. The saturation
    // test below still runs on this sample.
    if (!state.initialized || successes < state.successCount || serverErrors < state.serverErrorCount) {
        state.initialized = true;
        state.successCount = successes;
        state.serverErrorCount = serverErrors;
        state.successCountAtError.reset();
        state.errorAt.reset();
        state.saturatedSince.reset();
    } else {
        // Remembers how many successes there were when the errors rose. Another rise moves both
        // the mark and the time, which starts the confirmation period again.
        if (serverErrors > state.serverErrorCount) {
            state.successCountAtError = successes;
            state.errorAt = nowMs;
        }
        state.successCount = successes;
        state.serverErrorCount = serverErrors;
    }
    if (state.successCountAtError) {
        // Recovery means at least one success beyond the mark. With 10 successes and a new error
        // at 1000 ms, a sample at 3999 ms still says "confirming" and one at 4000 ms says "has not
        // recovered", both of them failures; an 11th success clears the mark. Until then the
        // function returns before the saturation test and leaves saturatedSince as it was.
        if (*state.successCountAtError >= successes) {
            if (nowMs - state.errorAt.value_or(nowMs) < kServerErrorConfirmMs) {
                return QStringLiteral("Tunnel response path just reported a server error; confirming recovery.");
            }
            return QStringLiteral("Tunnel response path reported a server error and has not recovered.");
        }
        state.successCountAtError.reset();
        state.errorAt.reset();
    }
    const std::optional<double> queue = metricGauge(metrics, QStringLiteral("commands_queue_length"));
    const std::optional<double> occupancy = metricGauge(metrics, QStringLiteral("dispatcher_worker_pool_occupancy"));
    const std::optional<double> capacity = metricGauge(metrics, QStringLiteral("dispatcher_worker_pool_capacity"));
    // A missing gauge means not saturated. Full workers alone are not enough: commands must also
    // be waiting, and a capacity of 0 does not count as full.
    const bool saturated = queue && occupancy && capacity && *queue > 0 && *capacity > 0 && *occupancy >= *capacity;
    if (!saturated) {
        state.saturatedSince.reset();
        return std::nullopt;
    }
    // The clock starts at the first saturated sample, and a sample that is not saturated clears
    // it. Starting at 5000 ms, a sample at 124999 ms is still healthy and one at 125000 ms fails
    // with "120s".
    if (!state.saturatedSince) {
        state.saturatedSince = nowMs;
    }
    const qint64 elapsed = nowMs - *state.saturatedSince;
    if (elapsed >= kSaturationLimitMs) {
        return QStringLiteral("Tunnel dispatcher has been saturated for %1s with queued commands.").arg(elapsed / 1000);
    }
    return std::nullopt;
}

QCoro::Task<TunnelRuntimeStatusProbe> TunnelControlPlaneProbe::_probeRuntimeStatus(QString tunnelId, QString baseUrl) {
    TunnelAdminResponse response;
    try {
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = kStatusBodyBytes;
        response = co_await _http.get(_http.endpointUrl(baseUrl, QLatin1StringView("/api/status")), std::move(options));
    } catch (const TimeoutError &) {
        // The timeout handler stands before the general one because handlers are tried in order;
        // this gives a timeout its own text.
        co_return statusFailure(QStringLiteral("Tunnel runtime status probe timed out."));
    } catch (const std::exception &error) {
        co_return statusFailure(QStringLiteral("Tunnel runtime status probe failed: ") + errorText(error));
    }
    co_return co_await evaluateRuntimeStatus(response, tunnelId, _pidAlive);
}

QCoro::Task<std::optional<QString>> TunnelControlPlaneProbe::_probeTransportMetrics(QString profileKey,
                                                                                    QString baseUrl) {
    TunnelAdminResponse response;
    try {
        TunnelAdminRequestOptions options;
        options.maximumBodyBytes = kMetricsBodyBytes;
        response = co_await _http.get(_http.endpointUrl(baseUrl, QLatin1StringView("/metrics")), std::move(options));
    } catch (const TimeoutError &) {
        co_return QStringLiteral("Tunnel metrics probe timed out.");
    } catch (const std::exception &error) {
        co_return QStringLiteral("Tunnel metrics probe failed: ") + errorText(error);
    }
    // An error page is not folded into the state: it holds no counters and would look like a reset
    // to zero. The next good sample is compared with the last good one.
    if (!isSuccess(response.status)) {
        co_return QStringLiteral("Tunnel metrics returned HTTP %1.").arg(response.status);
    }
    // No pause from here on: overlapping probes of one tunnel each fold a
    // whole sample into the shared state.
    co_return evaluateTransportMetrics(response.body, _transportHealth[profileKey], _clock->monotonicMs());
}

QCoro::Task<TunnelControlPlaneProbeResult> TunnelControlPlaneProbe::probeControlPlane(QString profileKey,
                                                                                    QString healthAddress,
                                                                                    QString tunnelId) {
    // Taken once, before the first wait, so every message masked in this probe uses the same list.
    const QStringList known = secrets();
    // The lambda refers to a local of the coroutine, which lives in its frame and so stays valid
    // across the waits below.
    const auto masked = [&known](TunnelControlPlaneProbeResult result) {
        result.message = maskKnownSecrets(result.message, known);
        return result;
    };
    if (healthAddress.trimmed().isEmpty()) {
        co_return unhealthy(QStringLiteral("Tunnel health endpoint is not configured."));
    }
    try {
        std::optional<QString> executable;
        // An empty lookup leaves executable unset and ends in the same answer as a lookup that
        // finds nothing.
        if (_resolveTunnelClient) {
            executable = co_await _resolveTunnelClient();
        }
        if (!executable) {
            co_return unhealthy(QStringLiteral("tunnel-client executable was not found."));
        }
        // All three stages use this one normalized address, so the loopback test below also covers
        // the two HTTP requests.
        const QString baseUrl = normalizeTunnelAdminBaseUrl(healthAddress);
        // tunnel-client would connect wherever the address points: only a
        // tunnel on this machine is asked about.
        if (!isLoopbackHost(QUrl(baseUrl).host())) {
            co_return unhealthy("Tunnel health endpoint " + healthAddress.trimmed() +
                                " is not a loopback address of this machine, and only those are probed.");
        }
        // The output must be JSON because evaluateHealthCommand parses it, and its verdict rests
        // on the poll section of that report.
        const QStringList arguments = {QStringLiteral("health"), QStringLiteral("--url"), baseUrl,
                                       QStringLiteral("--require-control-plane-poll"), QStringLiteral("--json")};
        RunOptions options;
        options.keepControlPlaneKey = true;
        options.clock = _clock;
        options.onlyReads = true;
        ProcessResult result;
        // The inner handler gives a timeout its own text; other exceptions pass on to the handler
        // at the end.
        try {
            result = co_await runToCompletion(*executable, arguments, kHealthCommandTimeout, {}, options);
        } catch (const TimeoutError &) {
            co_return unhealthy(QStringLiteral("Tunnel control-plane probe timed out."));
        }
        // A value here is always a failure, and it keeps its restart flag. An empty result lets
        // the next stage run.
        if (auto verdict = evaluateHealthCommand(result, _clock->nowUtc())) {
            co_return masked(*verdict);
        }
        const TunnelRuntimeStatusProbe status = co_await _probeRuntimeStatus(tunnelId, baseUrl);
        if (!status.ok) {
            co_return masked(unhealthy(status.message));
        }
        // Reached only after both earlier stages passed. A probe that failed before this point
        // takes no metrics sample, so the remembered counts and times stay as they were.
        if (auto failure = co_await _probeTransportMetrics(profileKey, baseUrl)) {
            co_return masked(unhealthy(*failure));
        }
        co_return TunnelControlPlaneProbeResult{true, QStringLiteral("Tunnel control plane and MCP runtime are healthy."),
                                                false};
    } catch (const std::exception &error) {
        // Takes what the lookup, the address handling or the start of the command may throw. The
        // text is masked too, since an exception can repeat outside text.
        co_return masked(unhealthy(QStringLiteral("Tunnel control-plane probe failed: ") + errorText(error)));
    }
}

} // namespace vendrel
