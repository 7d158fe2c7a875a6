/*
 * Checks what a tunnel profile tells the user about its AI client, how it recognizes a failing
 * upstream server, and how copies with changes behave. The presence state, its label and its
 * detail line are all derived from the runtime state, the last message and the AI flags, so one
 * table checks the three together. A builder fills in a fixed identity and lets the tests vary the
 * rest.
 */
#include "models/tunnel_profile.h"

#include <gtest/gtest.h>

using namespace vendrel;

namespace {
// clientSeen: an AI client's own request was seen (by default whenever
// connected).
TunnelProfile profile(TunnelProfileState state, const QString &message = "Not checked", bool connected = false,
                      bool active = false, QString client = {}, std::optional<QDateTime> at = std::nullopt,
                      std::optional<bool> clientSeen = std::nullopt) {
    // Name, path, command and tunnel id are the same for all profiles built here, so differences
    // in the results come from the arguments.
    TunnelProfileData d;
    d.name = "serena-local";
    d.path = "/profiles/serena-local.yaml";
    d.command = "serena start-mcp-server";
    d.tunnelId = "tun_1";
    d.state = state;
    d.lastMessage = message;
    d.isAiConnected = connected;
    d.isAiActive = active;
    d.aiClientName = std::move(client);
    d.lastAiActivityAt = at;
    // An explicit false is needed to describe a profile that is connected without a client;
    // leaving the argument out derives the value from the two flags.
    d.isAiClientSeen = clientSeen.value_or(connected || active);
    return TunnelProfile(d);
}
} // namespace

// The runtime state is decided first: a stopped tunnel is offline even with both AI flags set.
// While starting, a message about a restart turns "Starting" into "Reconnecting". When ready,
// activity comes before connection, and it does not need the connected flag.
TEST(TunnelProfileTest, PresenceStateLabelAndDetailTable) {
    // Used both as the time of the last activity and as the argument of presenceDetail, so the two
    // fall on the same day. The single-digit parts show the zero padding: 09:05:03.
    const QDateTime at(QDate(2026, 3, 1), QTime(9, 5, 3));
    struct Case {
        TunnelProfile profile;
        TunnelPresenceState state;
        QString label;
        QString detail;
    };
    // The client name is trimmed, as "  ChatGPT " shows, and an empty one reads "AI client".
    // Activity without a known time shows --:--:--, whereas a connection without one leaves the
    // time out. The "Reachable" rows share the connected state, so code that needs to know whether
    // a client is there cannot rely on that state alone.
    const Case cases[] = {
        {TunnelProfile(TunnelProfileData{}), TunnelPresenceState::checking, "Checking", "Not checked"},
        {profile(TunnelProfileState::starting, "Restarting tunnel"), TunnelPresenceState::reconnecting, "Reconnecting",
         "Restoring tunnel runtime"},
        {profile(TunnelProfileState::starting, "Restarted."), TunnelPresenceState::reconnecting, "Reconnecting",
         "Restoring tunnel runtime"},
        {profile(TunnelProfileState::starting, "Starting tunnel"), TunnelPresenceState::starting, "Starting",
         "Starting tunnel runtime"},
        {profile(TunnelProfileState::ready, "ok", true, true, "  ChatGPT "), TunnelPresenceState::aiActive, "AI Active",
         QString::fromUtf8("ChatGPT \u00B7 MCP activity --:--:--")},
        {profile(TunnelProfileState::ready, "ok", false, true, "", at), TunnelPresenceState::aiActive, "AI Active",
         QString::fromUtf8("AI client \u00B7 MCP activity 09:05:03")},
        {profile(TunnelProfileState::ready, "ok", true, false, "ChatGPT", at), TunnelPresenceState::connected,
         "Connected", QString::fromUtf8("ChatGPT connected \u00B7 last activity 09:05:03")},
        {profile(TunnelProfileState::ready, "ok", true), TunnelPresenceState::connected, "Connected",
         "AI client connected"},
        // Connected by the control-plane session alone: reachable, no client.
        {profile(TunnelProfileState::ready, "ok", true, false, "", std::nullopt, false), TunnelPresenceState::connected,
         "Reachable", QString::fromUtf8("Reachable by ChatGPT \u00B7 waiting for AI client")},
        {profile(TunnelProfileState::ready, "ok", true, false, "ChatGPT", at, false), TunnelPresenceState::connected,
         "Reachable", QString::fromUtf8("Reachable by ChatGPT \u00B7 last activity 09:05:03")},
        {profile(TunnelProfileState::ready), TunnelPresenceState::ready, "Ready", "Waiting for AI client"},
        {profile(TunnelProfileState::stopped, "x", true, true), TunnelPresenceState::offline, "Offline",
         "Tunnel runtime stopped"},
        {profile(TunnelProfileState::attention, "Health probe failed"), TunnelPresenceState::attention, "Attention",
         "Health probe failed"},
    };
    for (const Case &c : cases) {
        // Several rows share a label, so the detail is added to tell them apart.
        SCOPED_TRACE(c.label.toStdString() + " / " + c.detail.toStdString());
        EXPECT_EQ(c.profile.presenceState(), c.state);
        EXPECT_EQ(c.profile.presenceStatusText(), c.label);
        EXPECT_EQ(c.profile.presenceDetail(at), c.detail);
    }
}

// The first message would match by its text, but the profile is ready, so it does not count. In
// the attention state the wording decides, without regard to case: "UpStream mcp" matches, as do a
// failed OAuth discovery and a bad MCP target, while a failed health probe is a different problem.
TEST(TunnelProfileTest, UpstreamMcpFailureOnlyInAttention) {
    EXPECT_FALSE(profile(TunnelProfileState::ready, "upstream MCP down").hasUpstreamMcpFailure());
    EXPECT_TRUE(profile(TunnelProfileState::attention, "The UpStream mcp server failed").hasUpstreamMcpFailure());
    EXPECT_TRUE(profile(TunnelProfileState::attention, "OAuth discovery failed: 404").hasUpstreamMcpFailure());
    EXPECT_TRUE(profile(TunnelProfileState::attention, "bad MCP target").hasUpstreamMcpFailure());
    EXPECT_FALSE(profile(TunnelProfileState::attention, "Health probe failed").hasUpstreamMcpFailure());
}

// Fields that cannot be changed and fields that were not mentioned must both survive a copy.
TEST(TunnelProfileTest, CopyWithKeepsIdentityAndClearPidWins) {
    // Takes the built fields and adds the pid, console text and activity time, which the builder
    // leaves at their defaults or gets as an argument.
    TunnelProfileData d = profile(TunnelProfileState::ready).data();
    d.pid = 42;
    d.consoleText = "console";
    d.lastAiActivityAt = QDateTime(QDate(2026, 1, 1), QTime(1, 2, 3));
    const TunnelProfile original(d);

    // Gives a new pid together with the clear flag. The flag wins, so the result has no pid:
    // neither the old 42 nor the new 7.
    const TunnelProfile stopped = original.copyWith({.state = TunnelProfileState::stopped, .pid = 7, .clearPid = true});
    EXPECT_FALSE(stopped.pid().has_value());
    EXPECT_EQ(stopped.state(), TunnelProfileState::stopped);
    EXPECT_EQ(stopped.name(), original.name());
    EXPECT_EQ(stopped.path(), original.path());
    EXPECT_EQ(stopped.command(), original.command());
    EXPECT_EQ(stopped.tunnelId(), original.tunnelId());
    // Stopping a tunnel through a copy does not wipe its console text, activity time or last
    // message; a caller that wants them changed must say so.
    EXPECT_EQ(stopped.consoleText(), "console");
    EXPECT_EQ(stopped.lastAiActivityAt(), original.lastAiActivityAt());
    EXPECT_EQ(stopped.lastMessage(), original.lastMessage());

    // Without the clear flag the given pid replaces 42.
    const TunnelProfile repid = original.copyWith({.pid = 9});
    EXPECT_EQ(repid.pid(), 9);
    EXPECT_EQ(original.copyWith({}).lastAiActivityAt(), original.lastAiActivityAt());
}
