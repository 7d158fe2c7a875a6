#include "services/tunnels/tunnel_client_commands.h"
#include "services/tunnels/tunnel_console_notes.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace vendrel;

TEST(TunnelClientCommandsTest, BuildsTheCommandLines) {
    EXPECT_EQ(TunnelClientCommands::initArguments("alpha", "tun_1", "http://127.0.0.1:20001/mcp", 20000, false),
              QStringList({"init", "--profile", "alpha", "--tunnel-id", "tun_1", "--mcp-server-url",
                           "http://127.0.0.1:20001/mcp", "--health-listen-addr", "127.0.0.1:20000"}));
    EXPECT_EQ(TunnelClientCommands::initArguments("a", "t", "u", 1, true).last(), "--force");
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
    const Case cases[] = {
        {"  out \n", "\n err ", "out\r\nerr"}, {"", "  err", "err"}, {"out", "  ", "out"}, {" ", "", ""}};
    for (const Case &c : cases) {
        ProcessResult result;
        result.standardOutput = c.out;
        result.standardError = c.err;
        EXPECT_EQ(TunnelClientCommands::combined(result), c.combined);
    }
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet("error: No successful control-plane poll observed"));
    EXPECT_TRUE(TunnelClientCommands::reportsNoControlPlanePollYet("{\"e\":\"no successful control plane poll observed yet\"}"));
    EXPECT_FALSE(TunnelClientCommands::reportsNoControlPlanePollYet("control plane rejected the tunnel"));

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
    EXPECT_EQ(console_notes::singleLine("a\r\nb\n\nc\u2028d"), "a b c d");
}
