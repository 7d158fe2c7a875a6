/*
 * Checks the rules that tie tunnel profiles to managed projects, and what is built on that tie. A
 * profile finds its project by name first, and by MCP URL only when the name finds none and
 * exactly one project carries that URL. Further tests cover the folder and URL a profile borrows
 * from its project, the profile name a project takes over after a rename, the project made up for
 * a listed profile, the list shown, and the refusals for a profile that is not listed. The tests
 * run tables over hand-built lists, so they share no state and need no order.
 */
#include "controllers/profile_linking.h"

#include "support/app_controller_fixture.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using test::makeProfile;
using test::makeProject;

// The form used to compare URLs is trimmed, lower-cased as a whole and stripped of trailing
// slashes. The path is lowered too, not just the scheme and host, so "/MCP//" ends as "/mcp".
// Input of blanks or slashes alone ends empty, the same as having no URL.
TEST(ProfileLinkingTest, NormalizesMcpUrls) {
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {QStringLiteral(""), QStringLiteral("")},
        {QStringLiteral("   "), QStringLiteral("")},
        {QStringLiteral("///"), QStringLiteral("")},
        {QStringLiteral(" HTTP://127.0.0.1:9000/MCP// "), QStringLiteral("http://127.0.0.1:9000/mcp")},
        {QStringLiteral("http://a/mcp"), QStringLiteral("http://a/mcp")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_normalizeManagedMcpUrl(c.in), c.out) << c.in.toStdString();
    }
}

// The rule, asked of a list and of a snapshot's lookups alike.
TEST(ProfileLinkingTest, FindsTheProjectOfAProfileByNameThenByUniqueUrl) {
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    // The order matters: p1 and p2 share a name key, as do p7 and p8, and the first of each pair
    // must win. p4 and p5 share a URL once case and the last slash are dropped, so neither can be
    // found by it. p6 has a blank name and a URL of its own. The ids also number the positions,
    // which the pointer check below uses, so a new project belongs at the end.
    const QList<ProjectProfile> projects = {
        makeProject(QStringLiteral("p1"), QStringLiteral("Alpha")),
        makeProject(QStringLiteral("p2"), QStringLiteral("alpha"), QStringLiteral("http://127.0.0.1:9300/mcp")),
        makeProject(QStringLiteral("p3"), QStringLiteral("gamma"), url),
        makeProject(QStringLiteral("p4"), QStringLiteral("delta"), QStringLiteral("http://127.0.0.1:9100/mcp")),
        makeProject(QStringLiteral("p5"), QStringLiteral("epsilon"), QStringLiteral("HTTP://127.0.0.1:9100/mcp/")),
        makeProject(QStringLiteral("p6"), QStringLiteral("  "), QStringLiteral("http://127.0.0.1:9200/mcp")),
        makeProject(QStringLiteral("p7"), QStringLiteral("zeta"), QStringLiteral("http://127.0.0.1:9400/mcp")),
        makeProject(QStringLiteral("p8"), QStringLiteral("  ZETA"), QStringLiteral("http://127.0.0.1:9500/mcp")),
    };
    // Built from the same list, so the snapshot's lookups and the plain search over the list get
    // the same input and must agree row by row.
    const ManagerSnapshot snapshot({.projects = projects});
    const struct {
        TunnelProfile profile;
        std::optional<QString> projectId;
    } cases[] = {
        // By key: the first of two names that differ only in case.
        {makeProfile(QStringLiteral(" ALPHA ")), QStringLiteral("p1")},
        // By key even when the URL points elsewhere.
        {makeProfile(QStringLiteral("gamma"), QStringLiteral("http://127.0.0.1:9100/mcp")), QStringLiteral("p3")},
        // Name unknown: the one project with the URL, ignoring case, blanks and trailing slashes.
        {makeProfile(QStringLiteral("renamed"), QStringLiteral(" http://127.0.0.1:9000/MCP/ ")), QStringLiteral("p3")},
        // Two projects carry the URL: none.
        {makeProfile(QStringLiteral("renamed"), QStringLiteral("http://127.0.0.1:9100/mcp")), std::nullopt},
        // By key before a URL that another project carries alone.
        {makeProfile(QStringLiteral("alpha"), QStringLiteral("http://127.0.0.1:9300/mcp")), QStringLiteral("p1")},
        {makeProfile(QStringLiteral("zeta"), QStringLiteral("http://127.0.0.1:9500/mcp")), QStringLiteral("p7")},
        // A project without a profile name is found by its URL only; so is
        // one for a profile without a name.
        {makeProfile(QStringLiteral("other"), QStringLiteral("http://127.0.0.1:9200/mcp")), QStringLiteral("p6")},
        {makeProfile(QStringLiteral("  "), QStringLiteral("http://127.0.0.1:9200/mcp/")), QStringLiteral("p6")},
        // No key and no URL.
        {makeProfile(QStringLiteral("  ")), std::nullopt},
        {makeProfile(QStringLiteral("unknown")), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.profile.name().toStdString() + " " + c.profile.mcpServerUrl().toStdString());
        const std::optional<ProjectProfile> found = linkedManagedProjectForTunnelProfile(c.profile, projects);
        // Comparing optional ids lets the rows that expect no project go through the same check,
        // without reading an empty result.
        EXPECT_EQ(found ? std::optional<QString>(found->id()) : std::nullopt, c.projectId);
        // The snapshot answers the same, with its own project.
        const ProjectProfile *looked = linkedManagedProject(c.profile, snapshot);
        EXPECT_EQ(looked ? std::optional<QString>(looked->id()) : std::nullopt, c.projectId);
        if (looked != nullptr) {
            // The id gives the index: "p3" loses its first letter, becomes 3, and 3 - 1 is
            // position 2. Comparing addresses rather than ids shows that the lookup points at the
            // snapshot's own element, so the pointer is tied to the snapshot's lifetime.
            EXPECT_EQ(looked, &snapshot.projects()[looked->id().mid(1).toInt() - 1]);
        }
    }
}

// A profile borrows only when it has no folder and its project has one. The folder is the gate for
// the URL as well: the profile with "/own" ends with an empty URL although its project p1 has one
// to give. When the gate opens, the folder comes over trimmed and the URL fills in only if the
// profile had none.
TEST(ProfileLinkingTest, CompletesAProfileWithItsProjectsFolder) {
    // p1 has blanks around its folder to show the trimming. The folder of p2 is nothing but
    // blanks, which must count as no folder at all.
    const QList<ProjectProfile> projects = {
        makeProject(QStringLiteral("p1"), QStringLiteral("alpha"), QStringLiteral("http://127.0.0.1:9000/mcp"),
                    QStringLiteral("  /work/alpha  ")),
        makeProject(QStringLiteral("p2"), QStringLiteral("beta"), {}, QStringLiteral("   ")),
    };
    const struct {
        TunnelProfile profile;
        QString folder;
        QString url;
    } cases[] = {
        // No folder and no URL: both from the project (folder trimmed, URL as stored).
        {makeProfile(QStringLiteral("alpha")), QStringLiteral("/work/alpha"), QStringLiteral("http://127.0.0.1:9000/mcp")},
        // Its own URL stays.
        {makeProfile(QStringLiteral("alpha"), QStringLiteral("http://x/mcp")), QStringLiteral("/work/alpha"),
         QStringLiteral("http://x/mcp")},
        // Its own folder: unchanged.
        {makeProfile(QStringLiteral("alpha"), {}, QStringLiteral("/own")), QStringLiteral("/own"), QString()},
        // The project has no folder: unchanged.
        {makeProfile(QStringLiteral("beta")), QString(), QString()},
        // No project: unchanged.
        {makeProfile(QStringLiteral("other")), QString(), QString()},
    };
    for (const auto &c : cases) {
        const TunnelProfile linked = linkTunnelProfileToManagedProject(c.profile, projects);
        EXPECT_EQ(linked.projectPath(), c.folder) << c.profile.name().toStdString();
        EXPECT_EQ(linked.mcpServerUrl(), c.url) << c.profile.name().toStdString();
        // Linking completes the folder and URL but leaves the profile's name alone, since the name
        // is the key by which the project was found.
        EXPECT_EQ(linked.name(), c.profile.name());
    }
    // The list form keeps order and length: "other" has no project and still comes out first, and
    // "alpha" comes out second with the folder of p1.
    const QList<TunnelProfile> all = linkTunnelProfilesToManagedProjects(
        {makeProfile(QStringLiteral("other")), makeProfile(QStringLiteral("alpha"))}, projects);
    // Stops the test here on a wrong size, because the next lines index into the list.
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].name(), QStringLiteral("other"));
    EXPECT_EQ(all[1].projectPath(), QStringLiteral("/work/alpha"));
}

// A project takes a new profile name only if its present name is not listed, it has a URL, and
// that URL is carried by exactly one listed profile and exactly one project. The rows after the
// first mostly break one of these conditions and expect the old name to stay. The name taken over
// is trimmed but keeps its case, so "  New-Name " gives "New-Name", while the URLs are compared in
// normalized form.
TEST(ProfileLinkingTest, RepointsProjectsWhoseProfileWasRenamed) {
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    const QString shared = QStringLiteral("http://127.0.0.1:9100/mcp");
    const struct {
        const char *what;
        QList<ProjectProfile> projects;
        QList<TunnelProfile> profiles;
        // The expected profile names, one for each project in the order given. In the second row
        // "Old" keeps its capital: being listed as "old" is enough to leave it untouched, even
        // though "new" carries its URL.
        QStringList names;
    } cases[] = {
        {"renamed, unique URL on both sides",
         {makeProject(QStringLiteral("p1"), QStringLiteral("old"), url)},
         {makeProfile(QStringLiteral("  New-Name "), QStringLiteral("HTTP://127.0.0.1:9000/mcp/"))},
         {QStringLiteral("New-Name")}},
        {"still listed under its name",
         {makeProject(QStringLiteral("p1"), QStringLiteral("Old"), url)},
         {makeProfile(QStringLiteral("old")), makeProfile(QStringLiteral("new"), url)},
         {QStringLiteral("Old")}},
        {"two listed profiles carry the URL",
         {makeProject(QStringLiteral("p1"), QStringLiteral("old"), url)},
         {makeProfile(QStringLiteral("a"), url), makeProfile(QStringLiteral("b"), url)},
         {QStringLiteral("old")}},
        {"two projects carry the URL",
         {makeProject(QStringLiteral("p1"), QStringLiteral("old"), shared),
          makeProject(QStringLiteral("p2"), QStringLiteral("older"), shared)},
         {makeProfile(QStringLiteral("new"), shared)},
         {QStringLiteral("old"), QStringLiteral("older")}},
        {"empty profile name receives the listed name",
         {makeProject(QStringLiteral("p1"), QString(), url)},
         {makeProfile(QStringLiteral("fresh"), url)},
         {QStringLiteral("fresh")}},
        {"no URL",
         {makeProject(QStringLiteral("p1"), QStringLiteral("old"))},
         {makeProfile(QStringLiteral("new"), url)},
         {QStringLiteral("old")}},
        {"nothing listed", {makeProject(QStringLiteral("p1"), QStringLiteral("old"), url)}, {}, {QStringLiteral("old")}},
        {"no projects", {}, {makeProfile(QStringLiteral("new"), url)}, {}},
    };
    for (const auto &c : cases) {
        const QList<ProjectProfile> result = reconcileManagedProjectProfileNames(c.projects, c.profiles);
        QStringList names;
        for (const ProjectProfile &project : result) {
            names << project.tunnelProfile();
        }
        // Comparing whole lists checks the number and order of the projects along with their
        // names.
        EXPECT_EQ(names, c.names) << c.what;
        // Only the profile name may change. The id and URL must come through as they were, since a
        // changed URL would undo the very match that led to the new name.
        for (qsizetype i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].id(), c.projects[i].id()) << c.what;
            EXPECT_EQ(result[i].serenaMcpUrl(), c.projects[i].serenaMcpUrl()) << c.what;
        }
    }
}

// The name is the last part of the folder that is not empty, after trimming and with both slash
// and backslash as separators. "C:\work\Shop\\" therefore gives "Shop", in its own case. A folder
// without such a part, like "///" or an empty one, falls back to the profile's name, "listed".
TEST(ProfileLinkingTest, NamesDiscoveredProjectsAfterTheirLastFolder) {
    const struct {
        QString folder;
        QString name;
    } cases[] = {
        {QStringLiteral("/home/me/projects/shop/"), QStringLiteral("shop")},
        {QStringLiteral("C:\\work\\Shop\\\\"), QStringLiteral("Shop")},
        {QStringLiteral("  /srv/app  "), QStringLiteral("app")},
        {QStringLiteral("///"), QStringLiteral("listed")},
        {QString(), QStringLiteral("listed")},
    };
    for (const auto &c : cases) {
        TunnelProfileData data = makeProfile(QStringLiteral("listed"), {}, c.folder).data();
        const ProjectProfile project = discoveredProjectForProfile(TunnelProfile(data), std::nullopt);
        EXPECT_EQ(project.name(), c.name) << c.folder.toStdString();
    }
}

TEST(ProfileLinkingTest, BuildsTheDiscoveredProjectRecord) {
    // The blanks and capitals here are deliberate: the checks below show which fields are cleaned
    // and which are kept as given. The host "x" is not this machine, so the record must not launch
    // a Serena.
    TunnelProfileData data = makeProfile(QStringLiteral(" My-Profile"), QStringLiteral("http://x/mcp"),
                                         QStringLiteral(" /work/site ")).data();
    // A client name of blanks counts as none, so the default client is expected below.
    data.aiClientName = QStringLiteral("  ");
    const ProjectProfile project = discoveredProjectForProfile(TunnelProfile(data), QStringLiteral("/opt/tc"));
    // The id uses the trimmed, lower-cased name, so the same profile listed in another case or
    // with other blanks gets the same id.
    EXPECT_EQ(project.id(), QStringLiteral("discovered-profile:my-profile"));
    EXPECT_EQ(project.name(), QStringLiteral("site"));
    EXPECT_EQ(project.projectPath(), QStringLiteral("/work/site"));
    EXPECT_EQ(project.workingDirectory(), QStringLiteral("/work/site"));
    EXPECT_FALSE(project.launchSerenaSeparately());
    EXPECT_EQ(project.serenaExecutable(), QStringLiteral("serena"));
    EXPECT_EQ(project.serenaMcpUrl(), QString());
    EXPECT_EQ(project.tunnelExecutable(), QStringLiteral("/opt/tc"));
    // Kept exactly as listed, leading blank included, unlike the id.
    EXPECT_EQ(project.tunnelProfile(), QStringLiteral(" My-Profile"));
    // The placeholder is stored as it stands; the profile's name is not put in when the record is
    // built.
    EXPECT_EQ(project.tunnelArguments(), QStringLiteral("run --profile {profile}"));
    EXPECT_FALSE(project.autoStart());
    EXPECT_FALSE(project.autoRestart());
    EXPECT_EQ(project.startupDelaySeconds(), 2);
    EXPECT_EQ(project.aiPlatform(), QStringLiteral("OpenAI"));
    EXPECT_EQ(project.aiClient(), QStringLiteral("ChatGPT"));
    EXPECT_EQ(project.runtimeCredentialId(), QString());

    // A given client name replaces the default and is trimmed. The same two calls pass no tunnel
    // executable, so the plain command name takes the place of the path used above.
    data.aiClientName = QStringLiteral(" Claude ");
    EXPECT_EQ(discoveredProjectForProfile(TunnelProfile(data), std::nullopt).aiClient(), QStringLiteral("Claude"));
    EXPECT_EQ(discoveredProjectForProfile(TunnelProfile(data), std::nullopt).tunnelExecutable(),
              QStringLiteral("tunnel-client"));
}

TEST(ProfileLinkingTest, ADiscoveredProfileOfALoopbackSerenaLaunchesThatSerena) {
    const struct {
        QString url;
        QString folder;
        std::optional<int> port; // none: not a Serena of this machine
        // Matters only for rows that expect a port; those without one never launch, whatever this
        // says.
        bool launches = true;    // false: the project runs the tunnel alone
    } cases[] = {
        {QStringLiteral("http://127.0.0.1:24282/mcp"), QStringLiteral("/work/site"), 24282},
        {QStringLiteral(" http://localhost:9121/mcp/ "), QStringLiteral("/work/site"), 9121},
        {QStringLiteral("http://[::1]:8000/mcp"), QStringLiteral("/work/site"), 8000},
        {QStringLiteral("HTTP://127.0.0.1:7000/mcp"), QStringLiteral("/work/site"), 7000},
        // No folder to run it for, or not a Serena of this machine.
        {QStringLiteral("http://127.0.0.1:24282/mcp"), QString(), 24282, false},
        {QStringLiteral("https://127.0.0.1:24282/mcp"), QStringLiteral("/work/site"), std::nullopt},
        {QStringLiteral("http://192.168.1.5:24282/mcp"), QStringLiteral("/work/site"), std::nullopt},
        {QStringLiteral("http://127.0.0.1/mcp"), QStringLiteral("/work/site"), std::nullopt},
        {QStringLiteral("http://127.0.0.1:24282/sse"), QStringLiteral("/work/site"), std::nullopt},
        {QStringLiteral("http://127.0.0.1:24282/mcp?x=1"), QStringLiteral("/work/site"), std::nullopt},
        {QStringLiteral("http://127.0.0.1.evil.example:24282/mcp"), QStringLiteral("/work/site"), std::nullopt},
        {QString(), QStringLiteral("/work/site"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toStdString() + " in " + c.folder.toStdString());
        const ProjectProfile project =
            discoveredProjectForProfile(makeProfile(QStringLiteral("listed"), c.url, c.folder), std::nullopt);
        // The port is judged from the URL alone. The row without a folder still expects 24282
        // here, and only the launch below depends on the folder.
        EXPECT_EQ(loopbackSerenaPort(c.url), c.port);
        const bool launches = c.port && c.launches;
        EXPECT_EQ(project.launchSerenaSeparately(), launches);
        if (launches) {
            EXPECT_EQ(project.serenaMcpUrl(), c.url.trimmed());
            EXPECT_EQ(project.serenaExecutable(), QStringLiteral("serena"));
            // The port of the URL goes into the command line, so the row for 9121 expects "--port
            // 9121" and the Serena launched answers on the port the profile already points to.
            EXPECT_EQ(project.serenaArguments(),
                      QStringLiteral("start-mcp-server --transport streamable-http --host 127.0.0.1 --port %1 "
                                     "--context chatgpt --project \"/work/site\" --open-web-dashboard false "
                                     "--log-level INFO")
                          .arg(*c.port));
        } else {
            // URL and arguments stay empty together, so a project that runs the tunnel alone
            // carries no half-filled Serena settings.
            EXPECT_EQ(project.serenaMcpUrl(), QString());
            EXPECT_EQ(project.serenaArguments(), QString());
        }
        // Still a discovered project that starts nothing by itself.
        EXPECT_FALSE(project.autoStart());
        EXPECT_EQ(project.tunnelProfile(), QStringLiteral("listed"));
    }
}

// Stored projects come first in their order, with a repeated profile name shown once. Listed
// profiles follow, each as a discovered project, unless a project already uses their name.
TEST(ProfileLinkingTest, ShowsManagedProjectsThenUnusedListedProfiles) {
    const QString url = QStringLiteral("http://127.0.0.1:9000/mcp");
    ManagerSnapshotData data;
    data.projects = {
        makeProject(QStringLiteral("p1"), QStringLiteral("Alpha")),
        makeProject(QStringLiteral("p2"), QStringLiteral("alpha")), // same key: stored, not shown
        makeProject(QStringLiteral("p3"), QString()),               // empty name: always shown
        makeProject(QStringLiteral("p4"), QString()),
        makeProject(QStringLiteral("p5"), QStringLiteral("beta"), url),
    };
    data.profiles = {
        makeProfile(QStringLiteral("alpha")),
        makeProfile(QStringLiteral("other"), url), // links to p5 by URL, yet shown as discovered
        makeProfile(QStringLiteral("zeta")),
    };
    const QList<ProjectProfile> shown = effectiveProjectsOf(ManagerSnapshot(data));
    QStringList ids;
    for (const ProjectProfile &project : shown) {
        ids << project.id();
    }
    // p2 is left out because p1 already holds the key "alpha", which also hides the listed
    // "alpha". p3 and p4 both stay, since empty names are not taken as duplicates of each other.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("p1"), QStringLiteral("p3"), QStringLiteral("p4"), QStringLiteral("p5"),
                                QStringLiteral("discovered-profile:other"), QStringLiteral("discovered-profile:zeta")}));
    // Linking and showing follow different rules: "other" is linked to p5 through its URL, but
    // only a matching name would keep it from being shown on its own.
    EXPECT_EQ(linkedManagedProjectForTunnelProfile(data.profiles[1], data.projects)->id(), QStringLiteral("p5"));
    EXPECT_TRUE(effectiveProjectsOf(ManagerSnapshot()).isEmpty());
}

TEST(ProfileLinkingTest, ARefusalForAnUnlistedProfileNamesTheFirstFewListedProfiles) {
    QList<TunnelProfile> many;
    // Adds 1205 profiles from the highest number down, so the refusal can begin with profile-0000
    // only if the names are sorted first. The four-digit padding makes alphabetical and numeric
    // order the same.
    for (int i = 1204; i >= 0; --i) {
        many << makeProfile(QStringLiteral("profile-%1").arg(i, 4, 10, QLatin1Char('0')));
    }
    const QString start = QStringLiteral("The tunnel profile 'wanted' of p1 does not exist: tunnel-client lists no "
                                         "profile of that name");
    // Begins with the bracket that closes the list of names opened in the rows below. With 1205
    // listed and five named, the text before it must say 1205 - 5 = "1,200 more".
    const QString end = QStringLiteral("), or create the project with New MCP project, which makes one.");
    const struct {
        const char *what;
        ProjectProfile project;
        QList<TunnelProfile> listed;
        // Empty when the profile is listed, which is how a caller sees that there is nothing to
        // refuse.
        std::optional<QString> refusal;
    } cases[] = {
        {"listed, in another case and with spaces", makeProject(QStringLiteral("p1"), QStringLiteral(" Wanted ")),
         {makeProfile(QStringLiteral("other")), makeProfile(QStringLiteral("wanted"))}, std::nullopt},
        {"none listed", makeProject(QStringLiteral("p1"), QStringLiteral("wanted")), {},
         start + QStringLiteral(", and lists none yet; create the project with New MCP project, which makes its "
                                "profile.")},
        {"a few listed: all, alphabetically",
         makeProject(QStringLiteral("p1"), QStringLiteral("wanted")),
         {makeProfile(QStringLiteral("gamma")), makeProfile(QStringLiteral("Alpha")), makeProfile(QStringLiteral("beta"))},
         start + QStringLiteral("; edit the project and enter one of its profiles (Alpha, beta, gamma") + end},
        {"many listed: the first five and how many more", makeProject(QStringLiteral("p1"), QStringLiteral("wanted")),
         many,
         start + QStringLiteral("; edit the project and enter one of its profiles (profile-0000, profile-0001, "
                                "profile-0002, profile-0003, profile-0004 and 1,200 more") +
             end},
        {"no profile name", makeProject(QStringLiteral("p1"), QStringLiteral("  ")), {makeProfile(QStringLiteral("one"))},
         QStringLiteral("p1 names no tunnel profile; edit the project and enter one of its profiles (one") + end},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(missingTunnelProfileRefusal(c.project, c.listed), c.refusal) << c.what;
        // Many projects at once: each its own refusal, in their order.
        const QList<ProjectProfile> projects{c.project, makeProject(QStringLiteral("p2"), QStringLiteral("other")),
                                             c.project};
        // The row's project stands at both ends with another between them, so an answer shifted by
        // one place, or a repeated project answered only once, would show.
        const QList<std::optional<QString>> refusals = missingTunnelProfileRefusals(projects, c.listed);
        ASSERT_EQ(refusals.size(), 3) << c.what;
        EXPECT_EQ(refusals.at(0), c.refusal) << c.what;
        EXPECT_EQ(refusals.at(1), missingTunnelProfileRefusal(projects.at(1), c.listed)) << c.what;
        EXPECT_EQ(refusals.at(2), c.refusal) << c.what;
    }
}

// At most three refusals are given in full and the rest are counted: 1003 of them leave 1003 - 3 =
// "1,000 more". The wording follows the number, so four refusals give "1 more project was" and not
// "projects were".
TEST(ProfileLinkingTest, TheStatusOfManyRefusalsGivesTheFirstFewAndHowManyMore) {
    QStringList refusals;
    for (int i = 0; i < 1003; ++i) {
        // Both marks are filled by the one argument, so the number in the profile and in the
        // project name agree: 2 gives 'p2' of P2.
        refusals << QStringLiteral("The tunnel profile 'p%1' of P%1 does not exist.").arg(i);
    }
    const QString first = QStringLiteral("The tunnel profile 'p0' of P0 does not exist. The tunnel profile 'p1' of P1 "
                                         "does not exist. The tunnel profile 'p2' of P2 does not exist.");
    const struct {
        // How many refusals to take from the front of the long list; 0 must give an empty status,
        // not a sentence about no projects.
        qsizetype count;
        QString status;
    } cases[] = {
        {0, QString()},
        {1, QStringLiteral("The tunnel profile 'p0' of P0 does not exist.")},
        {3, first},
        {4, first + QStringLiteral(" 1 more project was not started: its tunnel profile does not exist either.")},
        {1003, first + QStringLiteral(" 1,000 more projects were not started: their tunnel profiles do not exist "
                                      "either.")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(missingTunnelProfilesStatus(refusals.mid(0, c.count)), c.status) << c.count;
    }
}

} // namespace
} // namespace vendrel
