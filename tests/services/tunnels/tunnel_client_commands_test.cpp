/*
 * Pins the exact text that the command helpers and console notes produce, by comparing literal
 * results with no process started. Arguments are compared as whole ordered lists. The classifiers
 * are fed sample output, both plain text and JSON reports, to show when it means that no poll has
 * happened yet and which single sentence a failure becomes.
 */
#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_console_notes.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(TunnelClientCommandsTest, BuildsTheCommandLines) {
    EXPECT_EQ(TunnelClientCommands::initArguments("alpha", "tun_1", "http://127.0.0.1:20001/mcp", 20000, false),
              QStringList({"init", "--profile", "alpha", "--tunnel-id", "tun_1", "--mcp-server-url",
                           "http://127.0.0.1:20001/mcp", "--health-listen-addr", "127.0.0.1:20000"}));
    // The first call passes false and its list ends with the address; with true, the flag comes
    // last.
    EXPECT_EQ(TunnelClientCommands::initArguments("a", "t", "u", 1, true).last(), "--force");
    // Port 0 lets the system pick a free port, so this listener cannot collide with one already
    // running.
    EXPECT_EQ(TunnelClientCommands::doctorArguments("alpha"),
              QStringList({"doctor", "--profile", "alpha", "--explain", "--health.listen-addr", "127.0.0.1:0"}));
    EXPECT_EQ(TunnelClientCommands::provisioningDoctorArguments("alpha"),
              QStringList({"doctor", "--profile", "alpha", "--explain", "--json", "--health.listen-addr", "127.0.0.1:0"}));
    EXPECT_EQ(TunnelClientCommands::healthArguments("http://127.0.0.1:1"),
              QStringList({"health", "--url", "http://127.0.0.1:1", "--require-control-plane-poll", "--json"}));
}

TEST(TunnelClientCommandsTest, CombinesOutputAndSpotsAMissingFirstPoll) {
    struct Case {
        QString out;
        QString err;
        QString combined;
    };
    // Both streams are trimmed and then joined with CRLF. A stream that is blank after trimming
    // adds no separator, so "out" with "  " stays "out".
    const Case cases[] = {
        {"  out \n", "\n err ", "out\r\nerr"}, {"", "  err", "err"}, {"out", "  ", "out"}, {" ", "", ""}};
    for (const Case &c : cases) {
        ProcessResult result;
        result.standardOutput = c.out;
        result.standardError = c.err;
        EXPECT_EQ(TunnelClientCommands::combined(result), c.combined);
    }
    // Letter case is ignored, and "control-plane" and "control plane" both match.
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet("error: No successful control-plane poll observed"));
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet("{\"e\":\"no successful control plane poll observed yet\"}"));
    EXPECT_FALSE(TunnelClientCommands::reportsNoControlPlanePollYet("control plane rejected the tunnel"));
    // tunnel-client's JSON report, as it prints it when the poll is required.
    const QString waiting = "{\n  \"control_plane_poll\": {\n    \"value\": null,\n    \"ok\": false,\n    \"error\": null\n  },\n"
                            "  \"result\": \"fail\"\n}";
    // This report never uses the phrase itself: ok being false with a null error is enough.
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet(waiting));
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet(
        R"({"control_plane_poll":{"ok":false,"error":"No successful control-plane poll observed"}})"));
    // An error text in the poll section means the poll was tried and refused, which must not pass
    // for still waiting.
    const QString rejected = R"({"control_plane_poll":{"ok":false,"error":"HTTP 401: unauthorized"},"result":"fail"})";
    EXPECT_FALSE(TunnelClientCommands::reportsNoControlPlanePollYet(rejected));

    // A failure is told in one sentence, never as the report.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(TunnelClientCommands::healthFailureText(rejected, now),
              "Tunnel control-plane poll failed: HTTP 401: unauthorized");
    EXPECT_EQ(TunnelClientCommands::healthFailureText(waiting, now),
              "Tunnel has not completed a successful control-plane poll.");
    // The poll is good and zero seconds old, so no poll fault can be named and the general
    // sentence is used.
    EXPECT_EQ(TunnelClientCommands::healthFailureText(
                  QString(R"({"control_plane_poll":{"ok":true,"value":%1}})").arg(now.toSecsSinceEpoch()), now),
              "Tunnel health contract failed.");
    // An array parses as JSON but is not the expected object. Plain text, as in the next check, is
    // passed on unchanged.
    EXPECT_EQ(TunnelClientCommands::healthFailureText("[\n1\n]", now), "Tunnel control-plane probe returned invalid JSON.");
    EXPECT_EQ(TunnelClientCommands::healthFailureText("error: refused", now), "error: refused");
    EXPECT_EQ(TunnelClientCommands::healthFailureText("", now), "Tunnel health contract failed.");

}

TEST(TunnelClientCommandsTest, ConsoleNotesAreSingleLinesWithTheirTags) {
    EXPECT_EQ(console_notes::replacingUnhealthyTunnel(42, "alpha"),
              "[recovery] replacing unhealthy tunnel PID 42 \u00b7 verified profile alpha");
    EXPECT_EQ(console_notes::movedAdminPort(18080, 20000),
              "[recovery] automatically moved Admin/Health port 18080 -> 20000; Serena MCP URL unchanged");
    EXPECT_EQ(console_notes::launchedDetachedRuntime("/bin/tunnel-client", "alpha", 7),
              "[detached runtime] > /bin/tunnel-client run --profile alpha \u00b7 PID 7");
    EXPECT_EQ(console_notes::stoppingDetachedPid(7, "alpha"), "[stopping detached PID 7 \u00b7 verified profile alpha]");
    EXPECT_EQ(console_notes::autoRestartReady(99), "[auto-restart] ready \u00b7 PID 99");
    // A run of line breaks becomes one space, and U+2028 counts as a break too.
    EXPECT_EQ(console_notes::singleLine("a\r\nb\n\nc\u2028d"), "a b c d");
}
