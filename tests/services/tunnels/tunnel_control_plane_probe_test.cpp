/*
 * Checks how a tunnel's health is judged in three stages: the output of the client's health
 * command, then the runtime status over HTTP, then the metrics. The first tests feed text straight
 * to each stage's evaluator, while the later ones run the whole probe against a fake executable
 * and a local HTTP server. A stage that finds a fault ends the probe with its message. The metrics
 * stage compares samples over time, so its state must be carried from one call to the next, and
 * time comes from fixed values or a manual clock.
 */
#include "core/process_runner.h"
#include "services/tunnels/tunnel_control_plane_probe.h"
#include "support/qt_printers.h"
#include "support/fake_peers.h"
#include "support/fixture_responses.h"
#include "support/test_support.h"


#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {




// Poll ages are measured against this fixed instant, so the 60 and 61 second cases do not depend
// on when the tests run.
const QDateTime kProbeNow = QDateTime(QDate(2026, 1, 15), QTime(12, 0, 0), Qt::UTC);

// The defaults describe a run that exited with 0 and wrote nothing to standard error, so a case
// names just what differs.
ProcessResult healthOutput(const QString &out, int exitCode = 0, const QString &err = {}) {
    ProcessResult result;
    result.exitCode = exitCode;
    result.standardOutput = out;
    result.standardError = err;
    return result;
}

// tunnel-client's whole health report, indented over many lines as it
// prints it; poll is the control_plane_poll section.
QString healthReport(const QString &poll, const QString &result = QStringLiteral("fail")) {
    // Both values go into one arg call, which fills the places in a single pass. With chained
    // calls, a percent sign and digit inside poll could be taken for a place of its own.
    return QStringLiteral("{\n  \"locator\": \"http://127.0.0.1:18123\",\n  \"base_url\": \"http://127.0.0.1:18123\",\n"
                          "  \"ui_url\": \"http://127.0.0.1:18123/ui\",\n  \"healthz\": {\n    \"ok\": true\n  },\n"
                          "  \"readyz\": {\n    \"ok\": true\n  },\n  \"control_plane_poll\": %1,\n  \"result\": \"%2\"\n}\n")
        .arg(poll, result);
}

// A negative argument puts the poll in the future: -30 gives a timestamp 30 seconds after
// kProbeNow.
QString pollJson(qint64 secondsAgo) {
    return QStringLiteral(R"({"control_plane_poll":{"ok":true,"value":%1}})")
        .arg(kProbeNow.toSecsSinceEpoch() - secondsAgo);
}

// The lambda holds its own copy of the list, so the check stays valid after this function has
// returned.
PidAliveCheck alivePids(QList<qint64> alive) {
    return [alive](qint64 pid) -> QCoro::Task<bool> { co_return alive.contains(pid); };
}

// Runs the coroutine to its end and returns its value, so the tests can stay synchronous. With the
// default empty list, any PID that is looked up counts as dead.
TunnelRuntimeStatusProbe runtimeStatus(const QString &body, const QString &tunnelId = {}, int status = 200,
                                       QList<qint64> alive = {}) {
    return test::runTask(TunnelControlPlaneProbe::evaluateRuntimeStatus(TunnelAdminResponse{status, body}, tunnelId,
                                                                        alivePids(alive)));
}

// The labels are the ones the response counter selects on: a POST, a URL ending in /response and a
// status code. Changing any of them would take the line out of the count.
QString responseLine(int status, double count) {
    return QStringLiteral("http_client_request_duration_seconds_count{http_request_method=\"POST\",url_full=\"https://"
                          "cp/v1/tunnels/t/response\",http_response_status_code=\"%1\"} %2\n")
        .arg(status)
        .arg(count);
}

// Successes are written as status 200 and errors as 502. The defaults, an empty queue and 0 of 8
// workers busy, keep the saturation check quiet in tests that are about errors.
QString metrics(double successes, double errors, double queue = 0, double occupancy = 0, double capacity = 8) {
    return responseLine(200, successes) + responseLine(502, errors) +
           QStringLiteral("commands_queue_length %1\ndispatcher_worker_pool_occupancy %2\n"
                          "dispatcher_worker_pool_capacity %3\n")
               .arg(queue)
               .arg(occupancy)
               .arg(capacity);
}

} // namespace

// An empty result means that this stage found no fault, not that the tunnel is healthy. A result
// that is present is always a failure here, and its restart flag depends on the wording of the
// failure.
TEST(ControlPlaneHealthCommandTest, ResultOfEveryOutput) {
    struct Case {
        ProcessResult result;
        std::optional<TunnelControlPlaneProbeResult> expected;  // none: go on to the other stages
    };
    // A poll 60 seconds old passes and one of 61 is stale; a timestamp slightly in the future
    // passes as well. The timestamp must be a JSON number, since the same value in quotes counts
    // as unavailable. A non-zero exit does not hide the report: its poll section is read first,
    // and the exit code is named when that section shows a fresh poll or when nothing was printed.
    // If both streams hold text, standard output wins. Port 4040 in an error must not be read as
    // status 404.
    const Case cases[] = {
        {healthOutput(pollJson(30)), std::nullopt},
        {healthOutput(pollJson(60)), std::nullopt},
        {healthOutput(pollJson(-30)), std::nullopt},
        {healthOutput(pollJson(61)), TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll is stale (61s old).", false}},
        {healthOutput(QStringLiteral(R"({"control_plane_poll":{"ok":true,"value":"%1"}})").arg(kProbeNow.toSecsSinceEpoch())),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll timestamp is unavailable.", false}},
        {healthOutput(QStringLiteral(R"({"control_plane_poll":{"ok":true}})")),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll timestamp is unavailable.", false}},
        {healthOutput(QStringLiteral(R"({"control_plane_poll":{"ok":false,"error":" HTTP 404: tunnel session gone "}})")),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll failed: HTTP 404: tunnel session gone", true}},
        {healthOutput(QStringLiteral(R"({"control_plane_poll":{"ok":false,"error":"dial tcp 127.0.0.1:4040: refused"}})")),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll failed: dial tcp 127.0.0.1:4040: refused", false}},
        {healthOutput(QStringLiteral(R"({"control_plane_poll":"ok"})")),
         TunnelControlPlaneProbeResult{false, "Tunnel has not completed a successful control-plane poll.", false}},
        {healthOutput(QStringLiteral(R"({})")),
         TunnelControlPlaneProbeResult{false, "Tunnel has not completed a successful control-plane poll.", false}},
        {healthOutput(QStringLiteral("[1,2]")),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe returned invalid JSON.", false}},
        {healthOutput(QString(), 3), TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe exited with code 3.", false}},
        {healthOutput(QString(), 1, QStringLiteral("  session expired  \n")),
         TunnelControlPlaneProbeResult{false, "session expired", true}},
        {healthOutput(QStringLiteral(" out first "), 1, QStringLiteral("err")),
         TunnelControlPlaneProbeResult{false, "out first", false}},
        // A failed check prints the whole report: its poll section decides.
        {healthOutput(healthReport(R"({"url": "http://127.0.0.1:18123/metrics", "value": null, "ok": false, "error": null})"), 2),
         TunnelControlPlaneProbeResult{false, "Tunnel has not completed a successful control-plane poll.", false}},
        {healthOutput(healthReport(R"({"value": 0, "ok": false, "error": " HTTP 410: tunnel session gone "})"), 2),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll failed: HTTP 410: tunnel session gone", true}},
        {healthOutput(healthReport(R"({"value": 0, "ok": false, "error": {"code": 7}})"), 2),
         TunnelControlPlaneProbeResult{false, "Tunnel has not completed a successful control-plane poll.", false}},
        {healthOutput(healthReport(QStringLiteral(R"({"ok": true, "value": %1})").arg(kProbeNow.toSecsSinceEpoch() - 61)), 2),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane poll is stale (61s old).", false}},
        {healthOutput(healthReport(QStringLiteral(R"({"ok": true, "value": %1})").arg(kProbeNow.toSecsSinceEpoch() - 5)), 1),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe exited with code 1.", false}},
        {healthOutput(QStringLiteral(R"({"ok":false,"error":"Connection refused"})"), 1),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe failed: Connection refused", false}},
        {healthOutput(QStringLiteral(R"({"ok":false,"error":"unknown tunnel"})"), 1),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe failed: unknown tunnel", true}},
        {healthOutput(QStringLiteral("[\n  1\n]"), 2),
         TunnelControlPlaneProbeResult{false, "Tunnel control-plane probe returned invalid JSON.", false}},
        {healthOutput(QStringLiteral(" 404 "), 1), TunnelControlPlaneProbeResult{false, "404", false}},
    };
    for (const Case &c : cases) {
        const auto actual = TunnelControlPlaneProbe::evaluateHealthCommand(c.result, kProbeNow);
        // Stops the test on a mismatch, because the block below dereferences both optionals once
        // actual holds a value.
        ASSERT_EQ(actual.has_value(), c.expected.has_value()) << c.result.standardOutput.toStdString();
        if (actual) {
            EXPECT_EQ(actual->message, c.expected->message);
            EXPECT_EQ(actual->healthy, false);
            EXPECT_EQ(actual->requiresRestart, c.expected->requiresRestart) << actual->message.toStdString();
        }
    }
    // Plain text fails even with exit code 0, so a friendly word is no proof of health. Just the
    // prefix is compared, which leaves the detail after it free to change.
    const auto notJson = TunnelControlPlaneProbe::evaluateHealthCommand(healthOutput(QStringLiteral("healthy")), kProbeNow);
    ASSERT_TRUE(notJson.has_value());
    EXPECT_TRUE(notJson->message.startsWith(QStringLiteral("Tunnel control-plane probe failed: ")));
}

TEST(ControlPlaneRuntimeStatusTest, InstanceTunnelIdAndChannels) {
    const QString okChannel = QStringLiteral(R"({"name":"serena","enabled":true,"probe_status":"ok"})");
    // The extra part is spliced in with its own trailing comma, so passing an empty string drops
    // the instance ID and still leaves valid JSON. The tunnel ID is A1 in each body built here.
    const auto body = [](const QString &channels, const QString &extra = QStringLiteral(R"("client_instance_id":"ci_1",)")) {
        return QStringLiteral("{") + extra + QStringLiteral(R"("control_plane_tunnel_id":"A1","channels":)") + channels +
               QStringLiteral("}");
    };
    struct Case {
        QString body;
        QString tunnelId;
        QString message;
    };
    // An empty expected ID skips the attachment check, while a1 against A1 fails because letter
    // case counts. A channel needs enabled to be the JSON value true: the string "true" and the
    // bare 7 are passed over, and an enabled Harpoon channel does not count as an MCP channel.
    // Names are trimmed and probe states are put in lower case for the message. Child PIDs matter
    // for stdio transport, matched in any letter case; the values "0" and "x" are ignored instead
    // of being reported as dead.
    const Case cases[] = {
        {body("[" + okChannel + "]"), "A1", "Tunnel runtime channels are healthy."},
        {body("[" + okChannel + "]"), "", "Tunnel runtime channels are healthy."},
        {body("[" + okChannel + "]"), "a1", "Tunnel runtime is attached to A1 instead of a1."},
        {body("[" + okChannel + "]", R"("client_instance_id":"  ",)"), "A1", "Tunnel runtime has no active client instance ID."},
        {body("[" + okChannel + "]", ""), "A1", "Tunnel runtime has no active client instance ID."},
        {body(R"({"x":1})"), "A1", "Tunnel runtime channel status is unavailable."},
        {body(R"([{"name":"Harpoon","enabled":true,"probe_status":"ok"}])"), "A1", "Tunnel runtime has no enabled MCP channel."},
        {body(R"([{"name":"serena","enabled":false,"probe_status":"down"},{"name":"b","enabled":"true"},7])"), "A1",
         "Tunnel runtime has no enabled MCP channel."},
        {body(R"([{"name":" serena ","enabled":true,"probe_status":"Degraded"}])"), "A1", "MCP channel serena probe is degraded."},
        {body(R"([{"enabled":true,"probe_status":"failing"}])"), "A1", "MCP channel (unnamed) probe is failing."},
        {body(R"([{"name":"s","enabled":true,"transport_kind":"STDIO","details":[{"key":"PID","value":"0"}]}])"), "A1",
         "Tunnel runtime channels are healthy."},
        {body(R"([{"name":"s","enabled":true,"transport_kind":"stdio","details":[{"key":"pid","value":"x"}]}])"), "A1",
         "Tunnel runtime channels are healthy."},
        {body(R"([{"name":"s","enabled":true,"transport_kind":"stdio","details":[{"key":"pid","value":4242}]}])"), "A1",
         "Tunnel runtime channels are healthy."},
        {body(R"([{"name":"s","enabled":true,"transport_kind":"stdio","details":[{"key":" Pid ","value":" 777 "}]}])"), "A1",
         "MCP channel s child PID 777 is no longer running."},
        {body(R"([{"name":"s","enabled":true,"transport_kind":"http","details":[{"key":"pid","value":"777"}]}])"), "A1",
         "Tunnel runtime channels are healthy."},
        {QStringLiteral("[]"), "A1", "Tunnel runtime status returned invalid JSON."},
    };
    for (const Case &c : cases) {
        // 4242 is the one live PID, so the stdio channel with " 777 " fails after its key and
        // value are trimmed. The http channel with the same PID still passes.
        const TunnelRuntimeStatusProbe probe = runtimeStatus(c.body, c.tunnelId, 200, {4242});
        EXPECT_EQ(probe.message, c.message) << c.body.toStdString();
        EXPECT_EQ(probe.ok, c.message == QStringLiteral("Tunnel runtime channels are healthy."));
    }
    // The body is the healthy one from the table, so the failure can come from the status code
    // alone.
    EXPECT_EQ(runtimeStatus(body("[" + okChannel + "]"), "A1", 503).message,
              QStringLiteral("Tunnel runtime status returned HTTP 503."));
    EXPECT_TRUE(runtimeStatus(QStringLiteral("not json")).message.startsWith(
        QStringLiteral("Tunnel runtime status probe failed: ")));
}

TEST(ControlPlaneMetricsTest, GaugesAndResponseCounters) {
    // The lines differ from a wanted sample in one respect each. For successes, 2.5 and 1 count,
    // while the GET, the /x/poll URL and the line with no status code do not. For errors, the 503
    // counts and the 404 does not, so client errors are in neither total.
    const QString text = QStringLiteral(
        "# HELP commands_queue_length queued\n"
        "commands_queue_length_total 99\n"
        "commands_queue_length{worker=\"a\"} 3\n"
        "commands_queue_length 5\n"
        "dispatcher_worker_pool_capacity 1e1\r\n"
        "weird_gauge abc\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/response\",http_response_status_code=\"200\"} 2.5\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/response\",http_response_status_code=\"204\"} 1\n"
        "http_client_request_duration_seconds_count{http_request_method=\"GET\",url=\"/x/response\",http_response_status_code=\"200\"} 50\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/poll\",http_response_status_code=\"200\"} 70\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/response\"} 9\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/response\",http_response_status_code=\"503\"} 1.5\n"
        "http_client_request_duration_seconds_count{http_request_method=\"POST\",url=\"/x/response\",http_response_status_code=\"404\"} 8\n");
    // The first sample of the name wins, with or without labels, so the result is 3 and not the
    // later 5. The longer name ending in _total, which stands before it, is not a match.
    EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(text, QStringLiteral("commands_queue_length")), 3.0);
    // Exponents are read and the carriage return before the line end is ignored, so 1e1 gives 10.
    EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(text, QStringLiteral("dispatcher_worker_pool_capacity")), 10.0);
    EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(text, QStringLiteral("weird_gauge")), std::nullopt);
    // A name that is just the beginning of a longer metric name must not match.
    EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(text, QStringLiteral("commands_queue")), std::nullopt);
    EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(QStringLiteral("a.b 1\naxb 2\n"), QStringLiteral("a.b")), 1.0);
    // 2.5 + 1 = 3.5 rounds away from zero; 1.5 rounds to 2.
    EXPECT_EQ(TunnelControlPlaneProbe::responseStatusCount(text, true), 4);
    EXPECT_EQ(TunnelControlPlaneProbe::responseStatusCount(text, false), 2);
}

TEST(ControlPlaneMetricsTest, GaugeLinesOfEveryShape) {
    struct Case {
        // UTF-16 literals let the table hold the no-break space as a single character, whatever
        // the encoding of narrow strings.
        const char16_t *text;
        std::optional<double> value;
    };
    // A sample is the name at the start of a line, an optional label block, white space and a
    // number, with nothing but white space up to the line end. A lone carriage return does not end
    // a line, and a no-break space is not white space here. A closing brace inside a label value
    // spoils the match. NaN does not look like a number, so the search moves on to 7; "1-2" and
    // 1e400 do look like one but cannot be converted, and they end the search with no value.
    const Case cases[] = {
        {u"g 5\n", 5.0},
        {u"g{a=\"1\",b=\"2\"} 5\n", 5.0},
        {u"g\t 5 \t\r\n", 5.0},
        {u"g\v5\f\n", 5.0},
        {u"g 1.5e3", 1500.0},
        {u"g -2E-2\n", -0.02},
        {u"g 3\r\ng 4", 3.0},
        // Samples of every spelling read to the nearest double.
        {u"g 0.1\n", 0.1},
        {u"g 1.734300000123e+09\n", 1.734300000123e+09},
        {u"g 1e-22\n", 1e-22},
        {u"g 5.\n", 5.0},
        {u"g .5\n", 0.5},
        {u"g 007\n", 7.0},
        {u"g 12345678901234567\n", 12345678901234567.0},
        {u"g 1.5e+300\n", 1.5e+300},
        // White space before the sample may run across line ends.
        {u"g\n5\n", 5.0},
        {u"g{a=\"1\"}\n\n 2 \n", 2.0},
        // Lines that are not a sample of the gauge are passed over.
        {u"g NaN\ng 7\n", 7.0},
        {u"g 5 # note\ng 6\n", 6.0},
        {u"# g 5\ng 8\n", 8.0},
        {u"gg 5\ng_total 4\n", std::nullopt},
        {u"x g 5\n", std::nullopt},
        {u"g 5\rg 6\n", std::nullopt},
        {u"g +Inf\n", std::nullopt},
        {u"g{unclosed 5\n", std::nullopt},
        {u"g{a=\"1\"}5\n", std::nullopt},
        {u"g{a=\"}\"} 5", std::nullopt},
        {u"g 5\u00a0\n", std::nullopt},
        {u"g\u00a05\n", std::nullopt},
        {u"", std::nullopt},
        // The first sample decides: one that is not a number gives none.
        {u"g 1-2\ng 7\n", std::nullopt},
        {u"g 1e400\ng 7\n", std::nullopt},
    };
    for (const Case &c : cases) {
        const QString text = QString::fromUtf16(c.text);
        // The doubles are compared exactly, not within a tolerance, so a parser that loses the
        // last digit fails on rows such as 1.734300000123e+09.
        EXPECT_EQ(TunnelControlPlaneProbe::metricGauge(text, QStringLiteral("g")), c.value) << text.toStdString();
    }
}

TEST(ControlPlaneMetricsTest, ServerErrorsAreConfirmedUntilASuccessFollows) {
    // One state object goes through all the calls and their order matters, as each sample is
    // judged against the one before. The last argument is the time in milliseconds.
    TunnelTransportHealthState state;
    // The first sample only sets the baseline, whatever it holds.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(10, 4), state, 0), std::nullopt);
    // Errors went from 4 to 5 while successes stayed at 10, so a failure is seen but may still be
    // a passing one.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(10, 5), state, 1000),
              QStringLiteral("Tunnel response path just reported a server error; confirming recovery."));
    // No counter has moved since, yet three seconds have gone by without a success, so the wording
    // turns from confirming to not recovered.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(10, 5), state, 4000),
              QStringLiteral("Tunnel response path reported a server error and has not recovered."));
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(10, 5), state, 6000),
              QStringLiteral("Tunnel response path reported a server error and has not recovered."));
    // One more success, 10 to 11, is what clears the error. The passing of time alone did not.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(11, 5), state, 7000), std::nullopt);
    EXPECT_FALSE(state.successCountAtError.has_value());
    // New errors, then counters that fall back: the memory starts again.
    EXPECT_TRUE(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(11, 6), state, 8000).has_value());
    // Successes drop from 11 to 2 and errors from 6 to 0, as after a restart of the process.
    // Comparing with the old totals would be meaningless, so the sample becomes the new baseline
    // and the pending error is forgotten.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(2, 0), state, 9000), std::nullopt);
    EXPECT_EQ(state.successCount, 2);
    EXPECT_FALSE(state.errorAt.has_value());
}

TEST(ControlPlaneMetricsTest, ASaturatedDispatcherIsReportedAfter120Seconds) {
    TunnelTransportHealthState state;
    // Saturation needs both commands in the queue, here 3, and all workers busy, here 8 of 8.
    const QString saturated = metrics(1, 0, 3, 8, 8);
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 0), std::nullopt);
    // The same instant again: a start time of 0 is a real start and must not be taken for "not
    // set", or the wait measured below would be off.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 0), std::nullopt);
    // One second short of the limit, so nothing is reported yet; the next call lands on exactly
    // 120 seconds and is.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 119000), std::nullopt);
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 120000),
              QStringLiteral("Tunnel dispatcher has been saturated for 120s with queued commands."));
    // An empty queue in between starts the wait again.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(1, 0, 0, 8, 8), state, 121000), std::nullopt);
    // The new wait begins here, at 122000. Hence 241000 is 119 seconds in and still quiet, and
    // 242000 is the full 120.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 122000), std::nullopt);
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 241000), std::nullopt);
    EXPECT_TRUE(TunnelControlPlaneProbe::evaluateTransportMetrics(saturated, state, 242000).has_value());
    // Missing gauges or a zero capacity are not saturation.
    TunnelTransportHealthState other;
    // Occupancy 8 is above capacity 0, so a bare comparison would call this saturated. The second
    // call, 500 seconds later, shows that no wait was started.
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(1, 0, 3, 8, 0), other, 0), std::nullopt);
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(metrics(1, 0, 3, 8, 0), other, 500000), std::nullopt);
    EXPECT_EQ(TunnelControlPlaneProbe::evaluateTransportMetrics(responseLine(200, 1), other, 900000), std::nullopt);
}

TEST(ControlPlaneRestartTest, OnlyEndedSessionsAndUnknownTunnelsAskForARestart) {
    // A status of 404 or 410 counts when the text also names what was lost, such as the control
    // plane, the tunnel or the stream; "HTTP 404" alone is too vague. The code must stand as a
    // number of its own, so 4040, 4100, 14040 and 1.404 do not match, while "status=404" does.
    // Wording such as an expired session or an unknown tunnel is enough without a code.
    const std::pair<const char *, bool> cases[] = {
        {"Tunnel session expired", true},
        {"the session has terminated", true},
        {"Unknown tunnel tun_1", true},
        {"control plane says: Tunnel not found", true},
        {"HTTP 404 from control plane", true},
        {"SSE stream closed with 410", true},
        {"Tunnel control-plane poll failed: status=404", true},
        {"connection refused", false},
        {"HTTP 404", false},
        {"tunnel dial 127.0.0.1:4040 refused", false},
        {"tunnel poll took 4100 ms", false},
        {"tunnel version 1.404", false},
        {"session 14040 closed", false},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(TunnelControlPlaneProbe::controlPlaneFailureRequiresRestart(QString::fromUtf8(text)), expected) << text;
    }
}

namespace {

// Wires a real probe to a fake executable, a local HTTP server and a manual clock. Members are
// initialised in the order they are declared, so clock must stay above http, and both above probe.
// The callbacks capture this and read executable, alive and secrets when they are called, so a
// test may change these after construction; for the same reason the rig must stay where it was
// built.
struct ProbeRig {
    test::FakePeers peers;
    test::HttpFixtureServer tunnel;
    // Local time changes the representation and not the instant, so ages computed from kProbeNow
    // still hold.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kProbeNow.toLocalTime());
    TunnelAdminHttpClient http{clock};
    // While this is empty the lookup reports that no executable was found, which is the state a
    // new rig starts in.
    QString executable;
    QList<qint64> alive;
    QStringList secrets;
    TunnelControlPlaneProbe probe{http, TunnelControlPlaneProbe::Options{
                                            clock,
                                            [this]() -> QCoro::Task<std::optional<QString>> {
                                                co_return executable.isEmpty() ? std::nullopt
                                                                               : std::optional<QString>(executable);
                                            },
                                            [this](qint64 pid) -> QCoro::Task<bool> { co_return alive.contains(pid); },
                                            [this]() { return secrets; }}};

    // The fake tunnel-client, its health command printing the text.
    void healthPrints(const QString &text, int exitCode = 0) {
        // Sets what the health command prints and its exit code. The assignment after it also
        // makes the executable findable, so a test that calls this needs no further setup.
        peers.script(QStringLiteral("tunnel-client"), QStringLiteral("health"),
                     Json{{"stdout", text.toStdString()}, {"exitCode", exitCode}});
        executable = test::FakePeers::executable(QStringLiteral("tunnel-client"));
    }
    // Each run uses the same "key", so the metrics state is shared between the runs of one rig.
    // Tests that look for a rise in errors depend on that.
    TunnelControlPlaneProbeResult run(const QString &tunnelId = QStringLiteral("A1")) {
        return test::runTask(probe.probeControlPlane(QStringLiteral("key"), test::loopbackAddress(tunnel), tunnelId));
    }
};

} // namespace

TEST(TunnelControlPlaneProbeTest, AllThreeStagesAgainstALiveTunnel) {
    ProbeRig rig;
    // Thirty seconds old is within the limit, so the first stage lets the probe go on to the HTTP
    // routes.
    rig.healthPrints(pollJson(30));
    rig.tunnel.route(QStringLiteral("/api/status"), test::answer(200,
                        QByteArray(R"({"client_instance_id":"ci","control_plane_tunnel_id":"A1","channels":[)"
                                   R"({"name":"serena","enabled":true,"probe_status":"ok"}]})")));
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, metrics(5, 0).toUtf8()));

    // This first run also records 5 successes and 0 errors as the baseline for the runs that
    // follow.
    const TunnelControlPlaneProbeResult healthy = rig.run();
    EXPECT_TRUE(healthy.healthy);
    EXPECT_EQ(healthy.message, QStringLiteral("Tunnel control plane and MCP runtime are healthy."));
    const QList<test::FakeCall> calls = rig.peers.calls(QStringLiteral("tunnel-client"));
    ASSERT_EQ(calls.size(), 1);
    // The probe is given a bare host and port, and must put the http scheme in front for the
    // command line.
    EXPECT_EQ(calls.first().argv, (QStringList{QStringLiteral("health"), QStringLiteral("--url"),
                                               QStringLiteral("http://") + test::loopbackAddress(rig.tunnel),
                                               QStringLiteral("--require-control-plane-poll"), QStringLiteral("--json")}));
    EXPECT_TRUE(rig.probe.hasTransportHealth(QStringLiteral("key")));

    // One error is added and the clock has not moved, so the error is zero seconds old and still
    // being confirmed.
    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, metrics(5, 1).toUtf8()));
    EXPECT_EQ(rig.run().message, QStringLiteral("Tunnel response path just reported a server error; confirming recovery."));
    // The counters stay as they were; moving the clock by five seconds is what changes the
    // verdict.
    rig.clock->advance(5000ms);
    EXPECT_EQ(rig.run().message, QStringLiteral("Tunnel response path reported a server error and has not recovered."));

    rig.tunnel.route(QStringLiteral("/metrics"), test::answer(500, QByteArray("boom")));
    EXPECT_EQ(rig.run().message, QStringLiteral("Tunnel metrics returned HTTP 500."));

    // The metrics route still answers 500, yet the channel message is returned, so the status
    // stage is settled before the metrics. The empty channel list decides here.
    rig.tunnel.route(QStringLiteral("/api/status"), test::answer(200, QByteArray(R"({"client_instance_id":"ci","channels":[]})")));
    EXPECT_EQ(rig.run().message, QStringLiteral("Tunnel runtime has no enabled MCP channel."));

    // The probe must turn a failed request into an ordinary result. The test compares the prefix
    // and leaves the detail of the network error open.
    rig.tunnel.route(QStringLiteral("/api/status"), test::dropped());
    EXPECT_TRUE(rig.run().message.startsWith(QStringLiteral("Tunnel runtime status probe failed: ")));
}

TEST(TunnelControlPlaneProbeTest, EarlyResultsAndMaskedOutput) {
    ProbeRig rig;
    // An address of blanks counts as not configured. No executable is set either, so this also
    // shows that the address is checked first.
    EXPECT_EQ(test::runTask(rig.probe.probeControlPlane(QStringLiteral("key"), QStringLiteral("  "), QString())).message,
              QStringLiteral("Tunnel health endpoint is not configured."));
    EXPECT_EQ(rig.run().message, QStringLiteral("tunnel-client executable was not found."));

    // The health run keeps the runtime key; what it prints of it is masked.
    rig.secrets = {QStringLiteral("sk-live-0123456789abcdef")};
    test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", rig.secrets.first());
    rig.healthPrints(QStringLiteral("auth failed for key sk-live-0123456789abcdef: tunnel session expired"), 2);
    const TunnelControlPlaneProbeResult failed = rig.run();
    // The fake records a hash of the key it received, and equal hashes show that the key reached
    // the child process. The two runs above ended before starting anything, so the first recorded
    // call is this one.
    EXPECT_EQ(rig.peers.calls(QStringLiteral("tunnel-client")).first().keySha256, test::sha256Hex(rig.secrets.first()));
    EXPECT_FALSE(failed.healthy);
    EXPECT_TRUE(failed.requiresRestart);
    // The first four and last four characters stay readable and four bullets replace the rest. The
    // text around the key is kept, and its "session expired" is what sets the restart flag.
    EXPECT_EQ(failed.message, QStringLiteral("auth failed for key sk-l\u2022\u2022\u2022\u2022cdef: tunnel session expired"));
    // A failed health command ends the probe, so neither HTTP route is asked.
    EXPECT_EQ(rig.tunnel.requestCount(QStringLiteral("/api/status")), 0);
    EXPECT_EQ(rig.tunnel.requestCount(QStringLiteral("/metrics")), 0);
}

TEST(TunnelControlPlaneProbeTest, ATunnelThatHasNotPolledYetGetsOneSentenceNotTheReport) {
    ProbeRig rig;
    // No health output is scripted in this test; what the command reports follows from the routes
    // served below.
    rig.executable = test::FakePeers::executable(QStringLiteral("tunnel-client"));
    rig.tunnel.route(QStringLiteral("/healthz"), test::answer(200, QByteArray("live")));
    rig.tunnel.route(QStringLiteral("/readyz"), test::answer(200, QByteArray("ready")));
    // A metrics page without the poll timestamp and one where it is 0 must both read as never
    // polled. Zero must not be taken for a very old poll, which would give the stale message.
    for (const QByteArray &metrics : {QByteArray("commands_queue_length 0\n"),
                                      QByteArray("commands_poll_last_successful_timestamp_seconds 0\n")}) {
        SCOPED_TRACE(metrics.toStdString());
        rig.tunnel.route(QStringLiteral("/metrics"), test::answer(200, metrics));
        const TunnelControlPlaneProbeResult result = rig.run();
        EXPECT_FALSE(result.healthy);
        EXPECT_EQ(result.message, QStringLiteral("Tunnel has not completed a successful control-plane poll."));
        // Waiting for the first poll is no reason to restart, as a new tunnel passes through this
        // state.
        EXPECT_FALSE(result.requiresRestart);
    }
    EXPECT_EQ(rig.tunnel.requestCount(QStringLiteral("/api/status")), 0);

    // Once the tunnel has polled, the report passes and the other stages run.
    const qint64 polled = kProbeNow.toSecsSinceEpoch() - 10;
    // The counters are appended because the last stage reads the same page. The earlier runs
    // stopped at the first stage, so this sample is the baseline and reports no error.
    rig.tunnel.route(QStringLiteral("/metrics"),
                     test::answer(200, (QStringLiteral("commands_poll_last_successful_timestamp_seconds %1\n").arg(polled) +
                                        metrics(5, 0))
                                           .toUtf8()));
    rig.tunnel.route(QStringLiteral("/api/status"), test::answer(200,
                        QByteArray(R"({"client_instance_id":"ci","control_plane_tunnel_id":"A1","channels":[)"
                                   R"({"name":"serena","enabled":true,"probe_status":"ok"}]})")));
    EXPECT_EQ(rig.run().message, QStringLiteral("Tunnel control plane and MCP runtime are healthy."));
}

TEST(TunnelControlPlaneProbeTest, AHealthCommandThatHangsTimesOutOnTheClock) {
    ProbeRig rig;
    // The command never finishes by itself, so the probe can end through its timeout alone.
    rig.peers.script(QStringLiteral("tunnel-client"), QStringLiteral("health"), Json{{"hang", true}});
    rig.executable = test::FakePeers::executable(QStringLiteral("tunnel-client"));
    bool done = false;
    TunnelControlPlaneProbeResult result;
    // The probe is started without waiting, because this thread has to move the clock while it is
    // pending. The lambda writes to the locals by reference, so they must live until it has
    // finished.
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            result = co_await rig.probe.probeControlPlane(QStringLiteral("key"), test::loopbackAddress(rig.tunnel), QString());
            done = true;
        },
        QStringLiteral("probe"));
    // Gives the probe real time to start the command and set its deadline. If the clock moved
    // before that, the deadline would be counted from the later time and the steps below would
    // fall short.
    test::pumpEvents(100ms);
    // Together with the 1 ms below this makes 6000 ms. Stopping one short pins the limit from both
    // sides, and the short pump lets a timeout that came too early show itself.
    rig.clock->advance(5999ms);
    test::pumpEvents(20ms);
    EXPECT_FALSE(done);
    rig.clock->advance(1ms);
    // The test stops here if the probe does not end, since result is assigned just before done is
    // set and would otherwise still be empty.
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_EQ(result.message, QStringLiteral("Tunnel control-plane probe timed out."));
}
