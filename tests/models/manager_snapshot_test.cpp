/*
 * Checks how a manager snapshot derives its counts and lookups from the project and profile lists
 * it is built from. Two builders keep the tables short: one makes a project from a tunnel profile
 * name, the other a tunnel profile from its state and AI flags. The tests build immutable
 * snapshots from these, ask for totals, names, tokens and single entries, and compare them with
 * tables worked out by hand. Each test has its own snapshots, so their order does not matter.
 */
#include "models/manager_snapshot.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// The name doubles as the project's id, so a test can look the project up by the same text it gave
// as tunnel profile.
ProjectProfile projectUsing(const QString &tunnelProfile) {
    return ProjectProfile({.id = tunnelProfile, .tunnelProfile = tunnelProfile});
}

// Sets just the fields that the presence counts read; the rest keep their defaults. clientSeen
// defaults to false, so a connected profile made without it has no client behind it.
TunnelProfile profile(const QString &name, TunnelProfileState state, bool connected, bool active,
                      bool clientSeen = false) {
    TunnelProfileData data;
    data.name = name;
    data.state = state;
    data.isAiConnected = connected;
    data.isAiActive = active;
    data.isAiClientSeen = clientSeen;
    return TunnelProfile(std::move(data));
}

} // namespace

// The eight profiles differ in state and flags so that each count gives another total. A rule that
// ignored the state or mixed up two flags would change at least one number.
TEST(ManagerSnapshotTest, PresenceCounts) {
    using S = TunnelProfileState;
    const ManagerSnapshot snapshot({.profiles = {
                                        profile("both", S::ready, true, true),
                                        profile("active-only", S::ready, false, true),
                                        profile("connected", S::ready, true, false),
                                        profile("client-seen", S::ready, true, false, true),
                                        profile("idle", S::ready, false, false),
                                        profile("stale-flags", S::stopped, true, false),
                                        profile("stale-active", S::starting, true, true),
                                        profile("checking", S::unknown, false, false),
                                    }});
    // They nest: an active client is connected, a connected tunnel ready;
    // the flags of a tunnel that is not ready count nowhere.
    EXPECT_EQ(snapshot.aiActiveCount(), 2);
    // "active-only" is counted although its connected flag is false, because activity implies a
    // connection. With "both", "connected" and "client-seen" that makes 4; the two stale profiles
    // have the flag set but are not ready.
    EXPECT_EQ(snapshot.connectedCount(), 4);
    // Of the connected, an active one has its client there; an idle one
    // only when a client's request was seen, else it is only reachable.
    EXPECT_EQ(snapshot.aiClientConnectedCount(), 3);
    // The four connected profiles plus "idle". Stopped, starting and unknown are left out.
    EXPECT_EQ(snapshot.readyCount(), 5);
    // The total takes every listed profile, whatever its state.
    EXPECT_EQ(snapshot.profileCount(), 8);

    // A snapshot without data must answer 0 everywhere.
    const ManagerSnapshot empty;
    EXPECT_EQ(empty.aiActiveCount(), 0);
    EXPECT_EQ(empty.connectedCount(), 0);
    EXPECT_EQ(empty.aiClientConnectedCount(), 0);
    EXPECT_EQ(empty.readyCount(), 0);
    EXPECT_EQ(empty.profileCount(), 0);
}

TEST(ManagerSnapshotTest, ProfileCountFallsBackToTheProjectsTunnelProfiles) {
    // Names are trimmed, blanks dropped and duplicates merged with case kept: " a " and "a" become
    // one entry, "A" stays apart, and "" and "   " vanish. Six projects thus leave three names.
    const ManagerSnapshot configured({.projects = {projectUsing(" a "), projectUsing("a"), projectUsing("A"),
                                                   projectUsing(""), projectUsing("   "), projectUsing("b")}});
    EXPECT_EQ(configured.configuredTunnelProfiles(), QStringList({"A", "a", "b"}));
    // No profiles are listed here, so the count comes from the three configured names.
    EXPECT_EQ(configured.profileCount(), 3);

    // Listed profiles win, whatever the projects name.
    const ManagerSnapshot listed({.projects = configured.projects(),
                                  .profiles = {profile("x", TunnelProfileState::ready, false, false)}});
    // One listed profile beats three configured names, so the result is 1 and not 3 or 4. The list
    // of configured names itself is unaffected.
    EXPECT_EQ(listed.profileCount(), 1);
    EXPECT_EQ(listed.configuredTunnelProfiles(), QStringList({"A", "a", "b"}));

    // Sorting goes by character code and not by alphabet: 'Z' (90), '_' (95), 'a' (97), 'z' (122).
    // A locale-aware or case-blind sort would give another order.
    const ManagerSnapshot sorted({.projects = {projectUsing("zeta"), projectUsing("Zeta"), projectUsing("alpha"),
                                               projectUsing("_x")}});
    EXPECT_EQ(sorted.configuredTunnelProfiles(), QStringList({"Zeta", "_x", "alpha", "zeta"}));
}

TEST(ManagerSnapshotTest, EstimatedTokensByProfileKey) {
    const ManagerSnapshot snapshot({.totalEstimatedTokens = 12,
                                    .estimatedTokensByProfile = {{"serena-local", 10}, {"other", 2}}});
    struct Case {
        const char *name;
        qint64 tokens;
    };
    // The argument is trimmed and lower-cased before the lookup, so "  Serena-Local  " finds 10.
    // The whole key must match: "serena" is a mere prefix of a known key and gives 0, as does an
    // empty name.
    const Case cases[] = {{"serena-local", 10}, {"  Serena-Local  ", 10}, {"OTHER", 2}, {"serena", 0}, {"", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(snapshot.estimatedTokensForProfile(c.name), c.tokens) << c.name;
    }
}

// The lookups the pages make for every project they show: a profile by its
// trimmed, lower-cased name, the first listed one when two share it, and a
// managed project by its exact id; copies answer as the original does.
TEST(ManagerSnapshotTest, ProfilesAreFoundByKeyAndProjectsById) {
    using S = TunnelProfileState;
    // The first two profiles share the key "alpha" but differ in state, so the state found tells
    // which one was taken: ready means the first.
    const ManagerSnapshot snapshot({.projects = {projectUsing(QStringLiteral("Alpha"))},
                                    .profiles = {profile(QStringLiteral(" Alpha "), S::ready, false, false),
                                                 profile(QStringLiteral("alpha"), S::stopped, false, false),
                                                 profile(QStringLiteral("Beta"), S::attention, false, false)}});
    const ManagerSnapshot copy = snapshot;
    // The same table runs against the source and its copy.
    for (const ManagerSnapshot *s : {&snapshot, &copy}) {
        const struct {
            QString key;
            std::optional<TunnelProfileState> found;
        } cases[] = {
            {QStringLiteral("alpha"), S::ready},
            {QStringLiteral("beta"), S::attention},
            {QStringLiteral("Beta"), std::nullopt}, // keys are lower-cased by the caller
            {QStringLiteral("gamma"), std::nullopt},
            {QString(), std::nullopt},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.key.toStdString());
            // Unlike the token lookup above, this one takes the key as it is, so "Beta" finds
            // nothing although a profile has that name.
            const TunnelProfile *found = s->profileForKey(c.key);
            // Must be an ASSERT: it ends the test on a mismatch, so the optional read below is
            // known to hold a value whenever a profile was found.
            ASSERT_EQ(found != nullptr, c.found.has_value());
            if (found != nullptr) {
                EXPECT_EQ(found->state(), *c.found);
            }
        }
        EXPECT_TRUE(s->hasProject(QStringLiteral("Alpha")));
        // Project ids are compared with case, in contrast to profile keys.
        EXPECT_FALSE(s->hasProject(QStringLiteral("alpha")));
    }
    EXPECT_EQ(ManagerSnapshot().profileForKey(QStringLiteral("alpha")), nullptr);
    EXPECT_FALSE(ManagerSnapshot().hasProject(QStringLiteral("Alpha")));
}
