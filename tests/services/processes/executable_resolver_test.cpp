/*
 * Checks where external programs are looked for and which of several finds wins. The fixture lays
 * out one temporary folder with a program folder, a home and two PATH folders, and points the
 * environment at it. Tests then create or remove small executables there and ask a new
 * ExecutableResolver, or look at its candidate lists without creating anything. Three kinds of
 * lookup are told apart: tunnel-client has the longest list of places, uv and serena are sought
 * below the home and on PATH, and a plain command on PATH alone.
 */
#include "services/processes/executable_resolver.h"
#include "support/executable_files.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

// A data folder, a home, LOCALAPPDATA, a program folder and two PATH folders,
// all inside one temporary folder.
class ResolverFixture : public ::testing::Test {
protected:
    // The sq.version file marks the program folder as an installation; without it the resolver
    // leaves that folder out. The home is not made here, as tests put files into it when they need
    // them.
    void SetUp() override {
        for (const char *folder : {"program", "local", "path1", "path2", "profile"}) {
            QDir().mkpath(appData.filePath(folder));
        }
        // The program runs from its own installation folder.
        test::writeAll(appData.filePath("program/sq.version"), "1.0.0");
    }

    QString at(const QString &relative) const { return appData.filePath(relative); }
    // Builds a new resolver for each call, so that variables changed in the middle of a test are
    // taken into account.
    ExecutableResolver resolver() const { return ExecutableResolver(AppPaths::current(), at("program")); }

    // Has to stay the first member, because the two below are initialised from its path. Replacing
    // PATH completely also keeps programs installed on the machine from being found.
    test::TemporaryAppData appData; // APPDATA and HOME inside it
    test::ScopedEnvironment localAppData{"LOCALAPPDATA", appData.filePath("local")};
    test::ScopedEnvironment path{"PATH", appData.filePath("path1") + ":" + appData.filePath("path2")};
};

} // namespace

TEST_F(ResolverFixture, TunnelClientCandidatesAreTakenInOrder) {
    const QStringList places{
        at("program/tunnel-client"),
        appData.dataRoot() + "/bin/tunnel-client",
        at("home/.local/bin/tunnel-client"),
        at("local/Vendrel/bin/tunnel-client"),
        at("path1/tunnel-client"),
        at("path2/tunnel-client"),
    };
    // The files all exist before the first lookup, so each answer shows which place has precedence
    // and not merely which one is filled. Removing the winner brings up the next, and after the
    // sixth removal nothing is found.
    for (const QString &place : places) {
        test::writeExecutable(place);
    }
    for (const QString &place : places) {
        EXPECT_EQ(test::runTask(resolver().resolveTunnelClient()), place);
        QFile::remove(place); // the next place takes over
    }
    EXPECT_EQ(test::runTask(resolver().resolveTunnelClient()), std::nullopt);
}

TEST_F(ResolverFixture, TheProgramFolderCountsOnlyAsVendrelsInstallation) {
    test::writeExecutable(at("program/tunnel-client"));
    test::writeExecutable(at("path2/tunnel-client"));
    EXPECT_EQ(test::runTask(resolver().resolveTunnelClient()), at("program/tunnel-client"));
    // The executable itself stays where it is; losing the marker is enough to drop the folder from
    // the candidates, and the lookup moves on to PATH.
    QFile::remove(at("program/sq.version"));
    EXPECT_EQ(test::runTask(resolver().resolveTunnelClient()), at("path2/tunnel-client"));
    EXPECT_FALSE(resolver().tunnelClientCandidates().contains(at("program/tunnel-client")));
    // A system program folder never counts, marker or not.
    EXPECT_FALSE(ExecutableResolver(AppPaths::current(), "/usr/bin").tunnelClientCandidates().contains("/usr/bin/tunnel-client"));
}

// The first two candidates exist under the right name but cannot be run, one being a folder and
// the other lacking the execute permission. The search must pass over them and not stop there.
TEST_F(ResolverFixture, OnlyExecutableRegularFilesCount) {
    QDir().mkpath(at("program/tunnel-client"));             // a folder of that name
    test::writeAll(appData.dataRoot() + "/bin/tunnel-client", "not executable");
    test::writeExecutable(at("path2/tunnel-client"));
    EXPECT_EQ(test::runTask(resolver().resolveTunnelClient()), at("path2/tunnel-client"));
}

TEST_F(ResolverFixture, HomeAndLocalAppDataCandidatesFollowTheVariables) {
    struct Case {
        const char *name;
        std::optional<QString> home; // none: unset
        std::optional<QString> userProfile;
        std::optional<QString> localAppData;
        std::optional<QString> expectedHome; // none: no home candidate
        bool expectLocalAppData;
    };
    const QString home = at("home");
    const QString profile = at("profile");
    const QString local = at("local");
    // In the third case HOME holds two spaces and so counts as unset: USERPROFILE supplies the
    // home, and with LOCALAPPDATA missing the list goes from the home straight to PATH. The last
    // case leaves neither a home nor a local candidate.
    const QList<Case> cases{
        {"both set", home, profile, local, home, true},
        {"HOME unset uses USERPROFILE", std::nullopt, profile, local, profile, true},
        {"blank HOME counts as unset", QString("  "), profile, std::nullopt, profile, false},
        {"no home at all, blank LOCALAPPDATA", QString(), std::nullopt, QString(" "), std::nullopt, false},
    };
    const auto variable = [](const char *name, const std::optional<QString> &value) {
        return value ? test::ScopedEnvironment(name, *value) : test::ScopedEnvironment::unset(name);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto homeVar = variable("HOME", c.home);
        auto profileVar = variable("USERPROFILE", c.userProfile);
        auto localVar = variable("LOCALAPPDATA", c.localAppData);

        // The expected lists are built in the resolver's own order. No such files are created,
        // because the candidate lists name places whether or not something is there. The list for
        // uv has no entry for the program, data or LOCALAPPDATA folders.
        QStringList tunnel{at("program/tunnel-client"), appData.dataRoot() + "/bin/tunnel-client"};
        QStringList uv;
        if (c.expectedHome) {
            tunnel.append(*c.expectedHome + "/.local/bin/tunnel-client");
            uv.append(*c.expectedHome + "/.local/bin/uv");
        }
        if (c.expectLocalAppData) {
            tunnel.append(local + "/Vendrel/bin/tunnel-client");
        }
        tunnel << at("path1/tunnel-client") << at("path2/tunnel-client");
        uv << at("path1/uv") << at("path2/uv");
        EXPECT_EQ(resolver().tunnelClientCandidates(), tunnel);
        EXPECT_EQ(ExecutableResolver::uvCandidates(), uv);
    }
}

TEST_F(ResolverFixture, UserProfileIsUsedWhenHomeIsUnset) {
    auto homeVar = test::ScopedEnvironment::unset("HOME");
    test::ScopedEnvironment profileVar("USERPROFILE", at("profile"));
    test::writeExecutable(at("profile/.local/bin/serena"));
    test::writeExecutable(at("path1/serena"));
    EXPECT_EQ(test::runTask(resolver().resolveSerena()), at("profile/.local/bin/serena"));
}

// Each entry is trimmed first and then freed of its quotes, so a padded and quoted "/a b" becomes
// /a b. What is empty after that is skipped, as it would otherwise yield /tool in the root folder.
// Duplicates are kept, so a caller may see one path twice.
TEST(ExecutableResolverPathTest, PathEntriesAreTrimmedUnquotedAndEmptyOnesSkipped) {
    struct Case {
        const char *name;
        std::optional<QString> path;
        QStringList expected;
    };
    const QList<Case> cases{
        {"unset", std::nullopt, {}},
        {"empty", QString(), {}},
        {"plain", QString("/a:/b"), {"/a/tool", "/b/tool"}},
        {"quoted and padded", QString(" \"/a b\" :/c"), {"/a b/tool", "/c/tool"}},
        {"trailing and doubled separators", QString("/a::/b:"), {"/a/tool", "/b/tool"}},
        {"duplicates and relative entries stay", QString("/a:/a:rel"), {"/a/tool", "/a/tool", "rel/tool"}},
        {"only quotes", QString("\"\":  "), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto var = c.path ? test::ScopedEnvironment("PATH", *c.path) : test::ScopedEnvironment::unset("PATH");
        EXPECT_EQ(ExecutableResolver::commandCandidates("tool"), c.expected);
    }
}

// The folder is written in mixed case to show that the name is compared without regard to case.
// Although it stands first on PATH, its uv is passed over even when there is no other.
TEST_F(ResolverFixture, UvInsideAHermesBinFolderIsNeverChosen) {
    const QString hermes = at("Users/a/HeRmEs/bin");
    QDir().mkpath(hermes);
    test::ScopedEnvironment pathVar("PATH", hermes + ":" + at("path2"));
    test::writeExecutable(hermes + "/uv");
    EXPECT_EQ(test::runTask(resolver().resolveUv()), std::nullopt);
    test::writeExecutable(at("path2/uv"));
    EXPECT_EQ(test::runTask(resolver().resolveUv()), at("path2/uv"));
    // A uv below the home comes before the one on PATH, in the order uvCandidates gives.
    test::writeExecutable(at("home/.local/bin/uv"));
    EXPECT_EQ(test::runTask(resolver().resolveUv()), at("home/.local/bin/uv"));
}

// A plain command must not be taken from the program folder or the home, even though both hold a
// file of that name here. The name is used exactly as given, so the upper-case spelling does not
// find the lower-case file.
TEST_F(ResolverFixture, CommandsAreLookedUpOnPathOnlyUnderTheirOwnName) {
    test::writeExecutable(at("program/powershell"));
    test::writeExecutable(at("home/.local/bin/powershell"));
    EXPECT_EQ(test::runTask(resolver().resolveCommand("powershell")), std::nullopt);
    test::writeExecutable(at("path2/powershell"));
    EXPECT_EQ(test::runTask(resolver().resolveCommand("powershell")), at("path2/powershell"));
    EXPECT_EQ(test::runTask(resolver().resolveCommand("POWERSHELL")), std::nullopt);
}

TEST_F(ResolverFixture, RelativeCandidatesAreMadeAbsoluteAgainstTheCurrentDirectory) {
    test::writeExecutable(at("path1/rel/winget"));
    const QString before = QDir::currentPath();
    QDir::setCurrent(at("path1"));
    test::ScopedEnvironment pathVar("PATH", "rel");
    const auto found = test::runTask(resolver().resolveCommand("winget"));
    // Read back instead of reusing at("path1"), since the system may report the directory with its
    // symbolic links resolved. The old directory is restored before the check, as it applies to
    // the whole test process.
    const QString current = QDir::currentPath();
    QDir::setCurrent(before);
    EXPECT_EQ(found, current + "/rel/winget");
}
