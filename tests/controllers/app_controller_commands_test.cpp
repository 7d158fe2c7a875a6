// The controller's project, profile and settings commands over a prepared
// state: the permission rules, the runtime key choice, the saving of
// projects, theme and language, the runtime keys and the outside pages.

#include "controllers/app_controller.h"

#include "platform/memory_secure_store.h"
#include "services/settings/credential_service.h"
#include "services/settings/language_preference_service.h"
#include "services/settings/theme_preference_service.h"
#include "services/settings/project_store.h"
#include "support/app_controller_fixture.h"
#include "support/url_recorder.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::ControllerFixture;
using test::makeProfile;
using test::makeProject;

// Both lists are taken by value and moved on, so a call can pass braced lists such as {project} or
// {}. The client path is the same text that the discovered project test hands to
// discoveredProjectForProfile.
ManagerSnapshot snapshotOf(QList<ProjectProfile> projects, QList<TunnelProfile> profiles) {
    ManagerSnapshotData data;
    data.projects = std::move(projects);
    data.profiles = std::move(profiles);
    data.tunnelClientPath = QStringLiteral("/usr/bin/tunnel-client");
    return ManagerSnapshot(std::move(data));
}

// Sets the two states and leaves the other fields at their defaults, so a test row depends on this
// pair alone. Serena comes first and the tunnel second, the same order as the pairs in the managed
// project table.
ProjectRuntime runtimeWith(ManagedProcessState serena, ManagedProcessState tunnel) {
    ProjectRuntimeData data;
    data.serenaState = serena;
    data.tunnelState = tunnel;
    return ProjectRuntime(data);
}

// Starts from makeProfile(name) and lays the four values over it with copyWith. The pid is
// independent of the state, so profileIn("P", T::stopped, 7) gives a profile that is listed as
// stopped but still has a process id, a mix the rule tables below depend on.
TunnelProfile profileIn(const QString &name, TunnelProfileState state, std::optional<qint64> pid = std::nullopt,
                        bool busy = false, const QString &lastMessage = {}) {
    TunnelProfileChanges changes;
    changes.state = state;
    changes.pid = pid;
    changes.isBusy = busy;
    changes.lastMessage = lastMessage;
    return makeProfile(name).copyWith(changes);
}

// Holds the five answers as one value, so a failed comparison shows them together. The tables fill
// it by position: {true, true, false, false, true} means edit, start and remove are open while
// stop and restart are closed. As all fields are bool, a change of their order would still compile
// and quietly change what each row expects.
struct Rules {
    bool edit, start, stop, restart, remove;
    bool operator==(const Rules &) const = default;
};

// GoogleTest finds this operator through the namespace of Rules and uses it to print both sides of
// a failed EXPECT_EQ. Without it the failure would show only the raw bytes of the struct.
std::ostream &operator<<(std::ostream &out, const Rules &r) {
    return out << "edit " << r.edit << " start " << r.start << " stop " << r.stop << " restart " << r.restart
               << " remove " << r.remove;
}

// The values must stay in the field order of Rules. The controller is asked and not the project
// alone, so the snapshot, the runtime and the busy marks have to be set before this is called.
Rules rulesOf(const AppController &c, const ProjectProfile &project) {
    return {c.canEditProject(project), c.canStartProject(project), c.canStopProject(project),
            c.canRestartProject(project), c.canRemoveProject(project)};
}

// ---------------------------------------------------------------- rules

TEST(AppControllerProjectRulesTest, ManagedProjectFollowsItsRuntime) {
    using S = ManagedProcessState;
    // An empty runtime means that none is set, which has to give the same answers as two stopped
    // processes. One running process is enough to make the project active: {failed, running} opens
    // stop and restart and closes edit, start and remove. A starting or restarting process leaves
    // stop open but closes restart.
    struct Case {
        const char *what;
        std::optional<std::pair<S, S>> runtime;
        Rules expected;
    } cases[] = {
        {"no runtime yet", std::nullopt, {true, true, false, false, true}},
        {"both stopped", std::pair{S::stopped, S::stopped}, {true, true, false, false, true}},
        {"both running", std::pair{S::running, S::running}, {false, false, true, true, false}},
        {"Serena running, tunnel starting", std::pair{S::running, S::starting}, {false, false, true, false, false}},
        {"restarting", std::pair{S::restarting, S::restarting}, {false, false, true, false, false}},
        {"failed, nothing active", std::pair{S::failed, S::stopped}, {true, true, false, false, true}},
        {"tunnel running after Serena failed", std::pair{S::failed, S::running}, {false, false, true, true, false}},
    };
    for (const Case &c : cases) {
        // A new fixture for each row keeps the runtime of one row out of the next, as all rows use
        // the project id "p1".
        ControllerFixture f;
        const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
        // The profile list is empty, so the rows differ in the runtime alone.
        f.access().setSnapshot(snapshotOf({project}, {}));
        if (c.runtime) {
            f.access().setRuntime(project.id(), runtimeWith(c.runtime->first, c.runtime->second));
        }
        EXPECT_EQ(rulesOf(*f.controller, project), c.expected) << c.what;
    }
}

TEST(AppControllerProjectRulesTest, DiscoveredProjectFollowsItsObservedProfile) {
    using T = TunnelProfileState;
    // An empty "listed" leaves the profile out of the snapshot, and then edit is the one rule
    // still open. A pid turns a stopped or unchecked profile into one that can be stopped and not
    // started, though restart stays closed: {stopped, 42} gives start false, stop true, restart
    // false. Unlike a managed project, a running one here can still be edited and removed. Busy
    // closes all five.
    struct Case {
        const char *what;
        std::optional<TunnelProfile> listed;
        Rules expected;
    } cases[] = {
        {"profile gone from the listing", std::nullopt, {true, false, false, false, false}},
        // Remove takes a listed profile's card off the page, whatever it runs.
        {"stopped", profileIn("Side", T::stopped), {true, true, false, false, true}},
        {"stopped with a pid", profileIn("Side", T::stopped, 42), {true, false, true, false, true}},
        {"ready", profileIn("Side", T::ready), {true, false, true, true, true}},
        {"attention", profileIn("Side", T::attention), {true, false, true, true, true}},
        {"starting", profileIn("Side", T::starting), {true, false, true, false, true}},
        {"still being checked", profileIn("Side", T::unknown), {true, true, false, false, true}},
        {"being checked with a pid", profileIn("Side", T::unknown, 42), {true, false, true, false, true}},
        {"ready but busy", profileIn("Side", T::ready, 42, true), {false, false, false, false, false}},
    };
    for (const Case &c : cases) {
        ControllerFixture f;
        // The project is built from a plain profile named "Side" and not from the one in the row,
        // so the state, pid and busy flag of the row can reach the rules only through the
        // snapshot.
        const ProjectProfile project =
            discoveredProjectForProfile(makeProfile(QStringLiteral("Side")), QStringLiteral("/usr/bin/tunnel-client"));
        QList<TunnelProfile> listed;
        if (c.listed) {
            listed.append(*c.listed);
        }
        f.access().setSnapshot(snapshotOf({}, listed));
        // Guards the premise of the table: for a managed project the expected values would be
        // those of the other test. A failed ASSERT leaves the test function, so the rows after it
        // are not run.
        ASSERT_TRUE(f.controller->isDiscoveredProject(project));
        EXPECT_EQ(rulesOf(*f.controller, project), c.expected) << c.what;
    }
}

// Goes through two kinds of busy mark. One is set under a profile key and leaves the project
// "other" idle; the other is set without a key and with true as the second argument, and it closes
// the rules of all three projects and of the profile.
TEST(AppControllerProjectRulesTest, BusyMarksBlockEveryProjectAndProfileRule) {
    ControllerFixture f;
    const ProjectProfile stopped = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    const ProjectProfile other = makeProject(QStringLiteral("p2"), QStringLiteral("Beta"));
    const ProjectProfile unnamed = makeProject(QStringLiteral("p3"), QString());
    // Upper case and a trailing space are deliberate: the project says "Alpha", the mark says
    // "alpha" and the profile says "ALPHA ", and all three have to meet in one key.
    const TunnelProfile alpha = profileIn(QStringLiteral("ALPHA "), TunnelProfileState::stopped);
    f.access().setSnapshot(snapshotOf({stopped, other, unnamed}, {alpha}));
    const Rules none{false, false, false, false, false};
    const Rules idle{true, true, false, false, true};

    // The profile key of a command on "alpha" blocks the project that uses
    // it and the profile itself, whatever the letter case.
    f.access().beginBusy(QStringLiteral("alpha"), false);
    EXPECT_TRUE(f.controller->isProjectBusy(stopped));
    EXPECT_EQ(rulesOf(*f.controller, stopped), none);
    EXPECT_FALSE(f.controller->canStartProfile(alpha));
    EXPECT_EQ(rulesOf(*f.controller, other), idle);
    // A project without a profile name has no key to be blocked by.
    EXPECT_FALSE(f.controller->isProjectBusy(unnamed));
    EXPECT_EQ(rulesOf(*f.controller, unnamed), idle);
    // The mark is ended with the same arguments it was begun with. The two checks after it show
    // that the rules are open again, so the second half of the test does not start from a leftover
    // mark.
    f.access().endBusy(QStringLiteral("alpha"), false);
    EXPECT_EQ(rulesOf(*f.controller, stopped), idle);
    EXPECT_TRUE(f.controller->canStartProfile(alpha));

    // This mark also has to reach the unnamed project, which the mark under a key could not block.
    f.access().beginBusy(QString(), true);
    for (const ProjectProfile &project : {stopped, other, unnamed}) {
        EXPECT_EQ(rulesOf(*f.controller, project), none) << project.id().toStdString();
    }
    EXPECT_FALSE(f.controller->canStartProfile(alpha));
    f.access().endBusy(QString(), true);
}

TEST(AppControllerProfileRulesTest, RulesFollowTheProfileState) {
    using T = TunnelProfileState;
    // While the profile is not busy, exactly one of start and stop is open. A pid, or a state of
    // ready, attention or starting, opens stop; stopped and unknown without a pid open start.
    // Restart needs ready or attention, so a bare pid does not open it: {unknown, 7} gives false,
    // true, false.
    struct Case {
        const char *what;
        TunnelProfile profile;
        bool start, stop, restart;
    } cases[] = {
        {"stopped", profileIn("P", T::stopped), true, false, false},
        {"stopped with a pid", profileIn("P", T::stopped, 7), false, true, false},
        {"ready", profileIn("P", T::ready), false, true, true},
        {"attention", profileIn("P", T::attention), false, true, true},
        {"starting", profileIn("P", T::starting), false, true, false},
        {"unknown: still being checked, never stuck", profileIn("P", T::unknown), true, false, false},
        {"unknown with a pid", profileIn("P", T::unknown, 7), false, true, false},
        {"busy", profileIn("P", T::ready, 7, true), false, false, false},
    };
    // One fixture can serve all rows, since the rules get the profile itself and the test sets no
    // snapshot, runtime or busy mark that one row could leave to the next.
    ControllerFixture f;
    for (const Case &c : cases) {
        EXPECT_EQ(f.controller->canStartProfile(c.profile), c.start) << c.what;
        EXPECT_EQ(f.controller->canStopProfile(c.profile), c.stop) << c.what;
        EXPECT_EQ(f.controller->canRestartProfile(c.profile), c.restart) << c.what;
    }
}

TEST(AppControllerProfileRulesTest, CommandsRefusedByTheirRuleChangeNothing) {
    ControllerFixture f;
    // Both profiles are named "P" but only the ready one is listed. Stop and restart are then
    // tried with the stopped one, so the refusals expected below go by the profile that is passed
    // in and not by the listed one.
    const TunnelProfile ready = profileIn(QStringLiteral("P"), TunnelProfileState::ready);
    const TunnelProfile stopped = profileIn(QStringLiteral("P"), TunnelProfileState::stopped);
    const ProjectProfile running = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    f.access().setSnapshot(snapshotOf({running}, {ready}));
    f.access().setRuntime(running.id(), runtimeWith(ManagedProcessState::running, ManagedProcessState::running));
    f.access().setStatusMessage(QStringLiteral("before"));
    // Read after the setup, so that changes counted while the state was prepared do not hide one
    // made by a refused command.
    const int changes = f.changes;
    f.run(f.controller->startProfile(ready));
    f.run(f.controller->stopProfile(stopped));
    f.run(f.controller->restartProfile(stopped));
    f.run(f.controller->startProject(running));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("before"));
    EXPECT_EQ(f.changes, changes);
}

// ------------------------------------------------------- runtime key choice

TEST(AppControllerProfileCommandsTest, StartAndRestartNeedARuntimeKeyTheyCanChoose) {
    // Zero and two keys are the counts that leave no clear choice when the linked project names
    // none. A single stored key is not among the rows.
    struct Case {
        const char *what;
        int storedKeys;
        bool restart;
    } cases[] = {
        {"start without any key", 0, false},
        {"start with two keys and no linked project", 2, false},
        {"restart without any key", 0, true},
        {"restart with two keys and no linked project", 2, true},
    };
    for (const Case &c : cases) {
        ControllerFixture f;
        std::vector<RuntimeCredential> keys;
        for (int i = 0; i < c.storedKeys; ++i) {
            keys.push_back(RuntimeCredential(QStringLiteral("id-%1").arg(i), QStringLiteral("OpenAI"),
                                             QStringLiteral("key %1").arg(i), QStringLiteral("sk••••"), false, true));
        }
        f.access().setCredentials(keys);
        // A linked project without a key of its own does not count.
        const ProjectProfile linked = makeProject(QStringLiteral("p1"), QStringLiteral("Solo"));
        // The state is picked so that the command gets past its own rule: restart needs a ready
        // profile and start a stopped one. With the wrong state the command would be refused
        // without a message, as in CommandsRefusedByTheirRuleChangeNothing, and the key check
        // would not be reached.
        const TunnelProfile profile =
            profileIn(QStringLiteral("Solo"), c.restart ? TunnelProfileState::ready : TunnelProfileState::stopped);
        f.access().setSnapshot(snapshotOf({linked}, {profile}));
        if (c.restart) {
            f.run(f.controller->restartProfile(profile));
        } else {
            f.run(f.controller->startProfile(profile));
        }
        EXPECT_EQ(f.controller->statusMessage(),
                  QStringLiteral("Runtime API Key is required before %1 Solo: add or select the project Runtime API "
                                 "Key in Environment/Project settings.")
                      .arg(c.restart ? QStringLiteral("restarting") : QStringLiteral("starting")))
            << c.what;
        // Giving up for want of a key must not leave the profile marked busy, as such a mark would
        // close its start, stop and restart rules.
        EXPECT_FALSE(f.controller->isProfileBusy(profile)) << c.what;
    }
}

TEST(AppControllerProfileCommandsTest, ConsoleJoinsTheProfileTextAndTheLiveText) {
    // The first text is carried by the profile and the second is held by the controller. The line
    // break goes in only when both have text: "own" and "live\n" give "own\r\nlive\n", while one
    // text alone comes back unchanged, with no break before or after it.
    struct Case {
        QString own, live, expected;
    } cases[] = {
        {"", "", ""},
        {"own", "", "own"},
        {"", "live\n", "live\n"},
        {"own", "live\n", "own\r\nlive\n"},
    };
    for (const Case &c : cases) {
        ControllerFixture f;
        TunnelProfileChanges changes;
        changes.consoleText = c.own;
        const TunnelProfile profile = makeProfile(QStringLiteral("Console")).copyWith(changes);
        // With no live text the buffer is not set at all, so these rows also check that a name
        // without a buffer reads as empty text.
        if (!c.live.isEmpty()) {
            f.access().setConsoleBuffer(QStringLiteral("Console"), c.live);
            // Kept under the exact name only.
            f.access().setConsoleBuffer(QStringLiteral("console"), QStringLiteral("other"));
        }
        EXPECT_EQ(f.controller->profileConsole(profile), c.expected);
        EXPECT_EQ(f.controller->profileLiveConsole(profile), c.live);
    }
}

// ---------------------------------------------------------------- projects

TEST(AppControllerProjectCommandsTest, SaveReplacesInPlaceOrAppendsAndRemoveKeepsTheOthers) {
    ControllerFixture f;
    const ProjectProfile a = makeProject(QStringLiteral("a"), QStringLiteral("A"));
    const ProjectProfile b = makeProject(QStringLiteral("b"), QStringLiteral("B"));
    // The starting list goes into the store and no snapshot is set, so the save has to take the
    // other projects from the store. Otherwise "b" would be lost from the list checked below.
    f.writeProjects({a, b});

    // The copy keeps the id "a", and by that id the save finds the entry to replace. The list goes
    // from a, b to "A renamed", b, and the unknown id "c" is then added at the end, which gives
    // three entries in that order.
    ProjectProfileData changed = a.data();
    changed.name = QStringLiteral("A renamed");
    f.run(f.controller->saveProject(ProjectProfile(changed)));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Saved project 'A renamed'"));
    ProjectProfile c = makeProject(QStringLiteral("c"), QStringLiteral("C"));
    f.run(f.controller->saveProject(c));

    QList<ProjectProfile> stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0].name(), QStringLiteral("A renamed"));
    EXPECT_EQ(stored[1].id(), QStringLiteral("b"));
    EXPECT_EQ(stored[2].id(), QStringLiteral("c"));
    // The snapshot was refreshed from the store.
    ASSERT_TRUE(f.controller->snapshot());
    EXPECT_EQ(f.controller->snapshot()->projects().size(), 3);

    // The middle entry is removed, so the checks cover a neighbour on either side as well as their
    // order.
    f.run(f.controller->removeProject(b));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Removed project 'b'"));
    stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].id(), QStringLiteral("a"));
    EXPECT_EQ(stored[1].id(), QStringLiteral("c"));
    // The global mark and the profile keys are checked apart, because either one left behind would
    // go on closing rules after the commands are done.
    EXPECT_FALSE(f.controller->busy());
    EXPECT_TRUE(f.controller->busyProfileKeys().isEmpty());
}

TEST(AppControllerProjectCommandsTest, AnUnreadableProjectListIsShownAndLeftAlone) {
    ControllerFixture f;
    const QString file = AppPaths::current().projectsFile();
    // QFile does not create missing folders, so without this the open below could fail before the
    // test has begun.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // Cut off in the middle of a value, so the text cannot be parsed as JSON.
    out.write("[{\"Id\": broken");
    // Closing writes out what QFile still holds in its buffer, so the controller reads the whole
    // text.
    out.close();

    // Save and remove both rewrite the list. If an unreadable list were taken as an empty one,
    // this save would replace the user's projects with "x" alone. The byte comparison at the end
    // would catch that, even if the message were right.
    f.run(f.controller->saveProject(makeProject(QStringLiteral("x"), QStringLiteral("X"))));
    EXPECT_TRUE(f.controller->statusMessage().contains(QStringLiteral("could not be read")))
        << f.controller->statusMessage().toStdString();
    f.run(f.controller->removeProject(makeProject(QStringLiteral("x"), QStringLiteral("X"))));
    EXPECT_TRUE(f.controller->statusMessage().contains(QStringLiteral("could not be read")));
    EXPECT_EQ(test::readAll(file), QByteArray("[{\"Id\": broken"));
    EXPECT_FALSE(f.controller->busy());
}

TEST(AppControllerProjectCommandsTest, LanguagesOfAMissingFolderAreRefused) {
    ControllerFixture f;
    // The folder is never created. The save answers with false and a message, and the load answers
    // with nullopt, which a caller can tell apart from a project whose language list is empty.
    const QString folder = f.appData.filePath(QStringLiteral("nowhere"));
    const bool written = f.run(f.controller->saveProjectLanguages(QStringList{QStringLiteral("python")},
                                                                   QStringLiteral("N"), folder));
    EXPECT_FALSE(written);
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Project folder was not found: ") + folder);
    EXPECT_EQ(f.run(f.controller->loadProjectLanguages(folder)), std::nullopt);

    const QString project = f.appData.filePath(QStringLiteral("languages"));
    QDir().mkpath(project + QStringLiteral("/.serena"));
    QFile yml(project + QStringLiteral("/.serena/project.yml"));
    ASSERT_TRUE(yml.open(QIODevice::WriteOnly));
    // The load has to return the entries under language_servers in file order, python before
    // typescript.
    yml.write("project_name: languages\nlanguage_servers:\n- python\n- typescript\n");
    yml.close();
    EXPECT_EQ(f.run(f.controller->loadProjectLanguages(project)),
              std::optional<QStringList>(QStringList{QStringLiteral("python"), QStringLiteral("typescript")}));
    // The languages and the name are the same as in the refused call above, so the folder that now
    // exists is what makes the difference. The message is compared by its start, which leaves room
    // for text after the language list.
    EXPECT_TRUE(f.run(f.controller->saveProjectLanguages(QStringList{QStringLiteral("python")},
                                                          QStringLiteral("N"), project)));
    EXPECT_TRUE(f.controller->statusMessage().startsWith(QStringLiteral("Project languages updated: python.")))
        << f.controller->statusMessage().toStdString();
}

// ---------------------------------------------------------------- settings

TEST(AppControllerSettingsTest, ThemeAndLanguageChangeAtOnceAndReportTheirSave) {
    ControllerFixture f;
    f.access().setStatusMessage(QStringLiteral("before"));
    // Taken after the status message is set, so that a change counted for it does not upset the
    // sums below.
    int changes = f.changes;
    // The expectations below treat system and english as the values already in force. Choosing
    // them again must neither replace the message nor count as a change.
    f.run(f.controller->setThemePreference(ThemePreference::system));
    f.run(f.controller->setLanguage(AppLanguage::english));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("before"));
    EXPECT_EQ(f.changes, changes);

    f.run(f.controller->setThemePreference(ThemePreference::light));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Appearance set to Light"));
    f.run(f.controller->setLanguage(AppLanguage::thai));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Language set to ไทย"));
    // Two accepted choices make four changes: the new value shows at once, and the report of its
    // save follows.
    EXPECT_EQ(f.changes, changes + 4);

    // A save that fails keeps the choice for this session.
    const AppPaths paths = AppPaths::current();
    // A folder that bears the name of the temporary file keeps that file from being opened for
    // writing, so the save fails without any change of permissions. The files stored earlier are
    // not touched, which is why loadSync at the end still gives light and thai although dark and
    // chinese are in force.
    ASSERT_TRUE(QDir().mkpath(paths.filePath(QStringLiteral("appearance.json.tmp"))));
    ASSERT_TRUE(QDir().mkpath(paths.filePath(QStringLiteral("language.json.tmp"))));
    f.run(f.controller->setThemePreference(ThemePreference::dark));
    EXPECT_EQ(f.controller->themePreference(), ThemePreference::dark);
    // Only the start is compared, because the reason after the colon comes from the failed write
    // and can differ between systems.
    EXPECT_TRUE(f.controller->statusMessage().startsWith(
        QStringLiteral("Appearance changed for this session, but could not be saved: ")))
        << f.controller->statusMessage().toStdString();
    f.run(f.controller->setLanguage(AppLanguage::chinese));
    EXPECT_EQ(f.controller->language(), AppLanguage::chinese);
    EXPECT_TRUE(f.controller->statusMessage().startsWith(
        QStringLiteral("Language changed for this session, but could not be saved: ")));

    // The next launch starts with what was last stored.
    EXPECT_EQ(f.controller->services().themePreferences->loadSync(), ThemePreference::light);
    EXPECT_EQ(f.controller->services().languagePreferences->loadSync(), AppLanguage::thai);
}

TEST(AppControllerSettingsTest, SavesAndRemovesRuntimeKeys) {
    ControllerFixture f;
    // name, platform, secret: the store gets them in its own order.
    f.run(f.controller->saveCredential(QStringLiteral("team key"), QStringLiteral("Azure"),
                                       QStringLiteral("sk-azure-0123456789")));
    EXPECT_EQ(f.controller->statusMessage(),
              QStringLiteral("Saved Azure runtime API key 'team key' in system secure storage"));
    // A platform made of spaces counts as not given and becomes OpenAI, as the message shows.
    f.run(f.controller->saveCredential(QStringLiteral("default"), QStringLiteral("  "),
                                       QStringLiteral("sk-openai-0123456789")));
    EXPECT_EQ(f.controller->statusMessage(),
              QStringLiteral("Saved OpenAI runtime API key 'default' in system secure storage"));
    ASSERT_EQ(f.controller->credentials().size(), 2u);
    // Looks through the current list on each call and returns a copy. The copy lets the test hold
    // a credential while a command such as deleteCredential changes the list it came from. An
    // unknown name gives nullopt, so the result is checked before it is dereferenced.
    const auto named = [&](const QString &name) -> std::optional<RuntimeCredential> {
        for (const RuntimeCredential &credential : f.controller->credentials()) {
            if (credential.name() == name) {
                return credential;
            }
        }
        return std::nullopt;
    };
    ASSERT_TRUE(named(QStringLiteral("team key")));
    EXPECT_EQ(named(QStringLiteral("team key"))->platform(), QStringLiteral("Azure"));

    // A secret of one space counts as empty. The refusal arrives as a status message and not as an
    // exception in the test; the two stored keys stay, and the busy mark is gone afterwards.
    f.run(f.controller->saveCredential(QStringLiteral("empty"), QStringLiteral("OpenAI"), QStringLiteral(" ")));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Invalid argument(s): Credential value is required."));
    EXPECT_EQ(f.controller->credentials().size(), 2u);
    EXPECT_FALSE(f.controller->busy());

    const RuntimeCredential azure = *named(QStringLiteral("team key"));
    f.run(f.controller->deleteCredential(azure));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Removed runtime credential 'team key'"));
    ASSERT_EQ(f.controller->credentials().size(), 1u);
    EXPECT_EQ(f.controller->credentials()[0].name(), QStringLiteral("default"));
}

TEST(AppControllerSettingsTest, TheEnvironmentKeyCannotBeRemoved) {
    // Declared before the fixture, so the variable is set when the controller is built. As locals
    // are destroyed in reverse order, it also outlives the controller.
    test::ScopedEnvironment key("CONTROL_PLANE_API_KEY", QStringLiteral("sk-env-0123456789"));
    ControllerFixture f;
    f.run(f.controller->refreshCredentials());
    ASSERT_EQ(f.controller->credentials().size(), 1u);
    ASSERT_TRUE(f.controller->credentials()[0].isEnvironment());
    // The refusal has to show its message and also leave the list as it was, with its one entry.
    f.run(f.controller->deleteCredential(f.controller->credentials()[0]));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Environment credentials are managed outside Vendrel."));
    EXPECT_EQ(f.controller->credentials().size(), 1u);
}

TEST(AppControllerSettingsTest, OpensTheOutsidePages) {
    ControllerFixture f;
    test::UrlRecorder recorder;
    // The scope is given the address of the recorder, so the recorder must be declared first: the
    // scope is then destroyed before the object it points to.
    test::HandlerScope scope(&recorder);
    f.run(f.controller->openChatGptApps());
    f.run(f.controller->openTunnels());
    f.run(f.controller->openRuntimeKeys());
    // The pages are recorded in the order of the three calls. This has to be an ASSERT, because
    // the lines after it index into the list.
    ASSERT_EQ(recorder.opened.size(), 3);
    EXPECT_EQ(recorder.opened[0].scheme(), QStringLiteral("https"));
    EXPECT_EQ(recorder.opened[0].fragment(), QStringLiteral("settings/Connectors"));
    EXPECT_EQ(recorder.opened[1].path(), QStringLiteral("/settings/organization/tunnels"));
    EXPECT_EQ(recorder.opened[2].path(), QStringLiteral("/settings/organization/api-keys"));
    EXPECT_EQ(recorder.opened[1].host(), recorder.opened[2].host());
}

} // namespace
} // namespace vendrel

namespace vendrel {
namespace {

// ------------------------------------------------- profile configuration

TEST(AppControllerProfileCommandsTest, SavingAConfigurationRewritesTheStoredListNotTheSnapshots) {
    ControllerFixture f;
    const QString folder = f.appData.filePath(QStringLiteral("work/cfg"));
    const QString profiles = f.appData.filePath(QStringLiteral("profiles"));
    QDir().mkpath(folder);
    QDir().mkpath(profiles);
    // The health port 18080 and the server port 19001 are repeated in the profile fields below, so
    // the text and the fields describe the same configuration before the edit.
    const QString yaml = QStringLiteral("tunnel_id: tun-cfg\nhealth:\n  listen_addr: \"127.0.0.1:18080\"\n"
                                        "mcp:\n  server_urls:\n    - name: serena\n"
                                        "      url: \"http://127.0.0.1:19001/mcp\"\n");
    const QString file = profiles + QStringLiteral("/cfg.yaml");
    {
        // The inner block destroys the QFile, which closes it and writes out its buffer before the
        // controller touches the file.
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(yaml.toUtf8());
    }
    TunnelProfileData data;
    data.name = QStringLiteral("cfg");
    data.path = file;
    data.rawYaml = yaml;
    data.healthAddress = QStringLiteral("127.0.0.1:18080");
    data.mcpServerUrl = QStringLiteral("http://127.0.0.1:19001/mcp");
    data.state = TunnelProfileState::stopped;
    const TunnelProfile profile(data);

    // The project is tied to the profile twice, by the profile name "cfg" and by the same server
    // URL. Both change in the save below, so both have to be carried over to the stored project.
    ProjectProfileData linkedData = makeProject(QStringLiteral("a"), QStringLiteral("cfg")).data();
    linkedData.serenaMcpUrl = data.mcpServerUrl;
    const ProjectProfile linked(linkedData);
    const ProjectProfile removedMeanwhile = makeProject(QStringLiteral("b"), QStringLiteral("other"));
    const ProjectProfile savedMeanwhile = makeProject(QStringLiteral("c"), QStringLiteral("third"));
    // The snapshot is older than the store: b was removed and c saved since.
    f.access().setSnapshot(snapshotOf({linked, removedMeanwhile}, {profile}));
    // If the save wrote back the projects of the snapshot, "b" would return and "c" would be lost.
    // Starting from the stored list a, c, the result has to be a with its new values, followed by
    // an untouched c.
    f.writeProjects({linked, savedMeanwhile});

    // The leading false saves without applying. The key comes with spaces around it and is stored
    // as "key-1". The new name is also a rename on disk: cfg-renamed.yaml has to appear and
    // cfg.yaml has to go.
    f.run(f.controller->saveProfileConfiguration(false, QStringLiteral(" key-1 "), QStringLiteral("127.0.0.1:18081"),
                                                 QString(), QStringLiteral("http://127.0.0.1:19002/mcp"),
                                                 QStringLiteral("cfg-renamed"), profile, folder));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Profile configuration saved"));
    QList<ProjectProfile> stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].id(), QStringLiteral("a"));
    EXPECT_EQ(stored[0].tunnelProfile(), QStringLiteral("cfg-renamed"));
    EXPECT_EQ(stored[0].serenaMcpUrl(), QStringLiteral("http://127.0.0.1:19002/mcp"));
    EXPECT_EQ(stored[0].runtimeCredentialId(), QStringLiteral("key-1"));
    EXPECT_EQ(stored[1].id(), QStringLiteral("c"));
    EXPECT_TRUE(QFileInfo::exists(profiles + QStringLiteral("/cfg-renamed.yaml")));
    EXPECT_FALSE(QFileInfo::exists(file));

    // Applying without any runtime key keeps the edit and says why nothing
    // was restarted.
    TunnelProfileData renamedData = data;
    renamedData.name = QStringLiteral("cfg-renamed");
    renamedData.path = profiles + QStringLiteral("/cfg-renamed.yaml");
    // Read back from the disk because the first save rewrote the text. The YAML kept in data still
    // has the old ports and would no longer match the file.
    renamedData.rawYaml = QString::fromUtf8(test::readAll(renamedData.path));
    ProjectProfileData keyless = stored[0].data();
    // Takes away the key that the first save gave to the project. The test stores no runtime
    // credential either, so the second save has none to fall back on.
    keyless.runtimeCredentialId.clear();
    f.writeProjects({ProjectProfile(keyless), savedMeanwhile});
    // Brings the controller up to date with the list just written, so that the next save does not
    // work from a project that still has "key-1".
    f.run(f.controller->refreshRuntime(false));
    // The leading true asks for the new configuration to be applied, and nullopt passes no key
    // along. Port 18082 has to be in the file even though the message asks for a key, so the edit
    // must not depend on the key being there. The project also stays linked to "cfg-renamed".
    f.run(f.controller->saveProfileConfiguration(true, std::nullopt, QStringLiteral("127.0.0.1:18082"), QString(),
                                                 QString(), QStringLiteral("cfg-renamed"), TunnelProfile(renamedData),
                                                 folder));
    EXPECT_EQ(f.controller->statusMessage(), QStringLiteral("Runtime API Key is required before applying cfg-renamed."));
    EXPECT_TRUE(QString::fromUtf8(test::readAll(renamedData.path)).contains(QStringLiteral("127.0.0.1:18082")));
    stored = f.storedProjects();
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[0].tunnelProfile(), QStringLiteral("cfg-renamed"));
}

// A YAML save counts as done only when the refresh after it went through:
// the editor closes on true and stays open with the reason on false.
TEST(AppControllerProfileCommandsTest, SavingYamlIsTrueOnlyWhenTheRefreshAfterItSucceeds) {
    // An empty refreshFailure lets the refresh go through. Otherwise its text is the failure, and
    // it has to turn up unchanged as the status message in place of the one about the backup.
    struct Case {
        const char *name;
        std::optional<QString> refreshFailure;
        bool saved;
        QString status;
    };
    const Case cases[] = {
        {"refresh succeeds", std::nullopt, true, QStringLiteral("Saved yml (backup created)")},
        {"refresh fails", QStringLiteral("listing broke"), false, QStringLiteral("listing broke")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ControllerFixture f;
        const QString profiles = f.appData.filePath(QStringLiteral("profiles"));
        QDir().mkpath(profiles);
        const QString file = profiles + QStringLiteral("/yml.yaml");
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("tunnel_id: tun-yml\n");
        }
        TunnelProfileData data = makeProfile(QStringLiteral("yml")).data();
        data.path = file;
        data.rawYaml = QStringLiteral("tunnel_id: tun-yml\n");
        f.access().setSnapshot(snapshotOf({}, {TunnelProfile(data)}));
        // Set directly before the save, so that no step of the setup can meet the failure first.
        f.failNextDiscovery = c.refreshFailure;

        const bool saved = f.run(f.controller->saveProfileYaml(TunnelProfile(data), QStringLiteral("tunnel_id: tun-new\n")));
        EXPECT_EQ(saved, c.saved);
        EXPECT_EQ(f.controller->statusMessage(), c.status);
        // The file is written either way: only the refresh failed.
        EXPECT_TRUE(QString::fromUtf8(test::readAll(file)).contains(QStringLiteral("tun-new")));
    }
}

// ------------------------------------------------------ lifecycle reload

TEST(AppControllerLifecycleReloadTest, SelectsActiveProjectsAndThoseWhoseProfileRuns) {
    const auto p = [](const char *id, const char *profile) {
        return makeProject(QString::fromLatin1(id), QString::fromLatin1(profile));
    };
    // The ids say what each project stands for. "active" is chosen for its running Serena although
    // its profile is stopped, "ready" and "starting" for the state of their profile, and "pid" for
    // a pid on a stopped profile. "failed" is left out: attention does not count as running here,
    // although it opens stop and restart in the profile rules. "unlisted" has neither a profile
    // nor a runtime.
    const QList<ProjectProfile> projects = {p("active", "a"), p("ready", "B"), p("pid", "c"), p("idle", "d"),
                                            p("starting", "e"), p("failed", "f"), p("unlisted", "g")};
    // The names test the matching: " b " has to be found for the project that says "B". "d" and
    // "D" fall on the same name, and this duplicate must not get the idle project chosen, as both
    // are stopped.
    const QList<TunnelProfile> profiles = {
        profileIn(QStringLiteral("a"), TunnelProfileState::stopped),
        profileIn(QStringLiteral(" b "), TunnelProfileState::ready),
        profileIn(QStringLiteral("c"), TunnelProfileState::stopped, 99),
        profileIn(QStringLiteral("d"), TunnelProfileState::stopped),
        profileIn(QStringLiteral("e"), TunnelProfileState::starting),
        profileIn(QStringLiteral("f"), TunnelProfileState::attention),
        profileIn(QStringLiteral("D"), TunnelProfileState::stopped),
    };
    // Only two projects have an entry, so a missing runtime has to count as not active. The entry
    // with both processes failed must not count as active either.
    QMap<QString, ProjectRuntime> runtimes;
    runtimes.insert(QStringLiteral("active"), runtimeWith(ManagedProcessState::running, ManagedProcessState::stopped));
    runtimes.insert(QStringLiteral("failed"), runtimeWith(ManagedProcessState::failed, ManagedProcessState::failed));
    QStringList selected;
    for (const ProjectProfile &project : selectManagedProjectsForLifecycleRuntimeRefresh(profiles, projects, runtimes)) {
        selected.append(project.id());
    }
    // The result keeps the order of the project list. The extra parentheses are needed because the
    // macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(selected, (QStringList{"active", "ready", "pid", "starting"}));
}

TEST(AppControllerLifecycleReloadTest, SaysItReloadedOnlyWhenItRestartedAProject) {
    for (const bool activeProject : {false, true}) {
        SCOPED_TRACE(activeProject ? "a project running" : "nothing running");
        ControllerFixture f;
        // The root folder has to exist before the reload can write its marker file there.
        QDir().mkpath(AppPaths::current().rootPath());
        const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
        f.access().setSnapshot(snapshotOf({project}, {}));
        if (activeProject) {
            // This sets only what the controller believes about the project; the supervisor has
            // not started anything.
            f.access().setRuntime(project.id(), runtimeWith(ManagedProcessState::running, ManagedProcessState::running));
        }
        f.access().setStatusMessage(QStringLiteral("before"));
        // The call returns true in both rounds, so its result does not say whether a project was
        // restarted. That shows only in the message, which stays "before" when nothing was
        // running.
        EXPECT_TRUE(f.run(f.controller->_reloadLifecycleToolsAndReport({project}, QStringLiteral("reloaded"))));
        EXPECT_EQ(f.controller->statusMessage(), activeProject ? QStringLiteral("reloaded") : QStringLiteral("before"));
    }
}

TEST(AppControllerLifecycleReloadTest, RestartsActiveProjectsOnlyWhenTheMarkerIsOld) {
    // An empty marker means that the file does not exist. An old or missing marker asks for a
    // reload, and a restart also needs an active project: with no marker and nothing running the
    // reload counts as done but restarts nothing, while a v4 marker and a running project give
    // both. The current v5 marker stops the reload even though the project is running.
    struct Case {
        const char *what;
        std::optional<QByteArray> marker;
        bool activeProject;
        bool reloaded;
    } cases[] = {
        {"current marker", QByteArray("chatgpt-lifecycle-v5\n"), true, false},
        {"no marker, nothing running", std::nullopt, false, true},
        {"no marker, a project running", std::nullopt, true, true},
        {"older marker", QByteArray("chatgpt-lifecycle-v4\n"), true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ControllerFixture f;
        const QString markerFile = AppPaths::current().filePath(QStringLiteral("serena_lifecycle_runtime_generation.txt"));
        QDir().mkpath(AppPaths::current().rootPath());
        if (c.marker) {
            QFile out(markerFile);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(*c.marker);
        }
        const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
        f.access().setSnapshot(snapshotOf({project}, {}));
        if (c.activeProject) {
            f.access().setRuntime(project.id(), runtimeWith(ManagedProcessState::running, ManagedProcessState::running));
        }
        const bool reloaded = f.run(f.controller->_refreshSerenaLifecycleRuntimesIfRequired({project})).marked;
        EXPECT_EQ(reloaded, c.reloaded);
        // The supervisor reports "Not started" for a project it has not touched yet, so any other
        // text shows that the restart reached it. The controller's own view would not do as
        // evidence, since the test itself set it to running.
        const bool restarted =
            f.controller->services().supervisor->runtimeOf(project.id()).lastMessage() != QStringLiteral("Not started");
        EXPECT_EQ(restarted, c.reloaded && c.activeProject);
        // The marker has to be current in all rows, also where nothing was restarted, or the next
        // launch would reload again. The comparison is trimmed because the file ends with a line
        // break.
        EXPECT_EQ(test::readAll(markerFile).trimmed(), QByteArray("chatgpt-lifecycle-v5"));
    }
}

// The reload chose a project it saw running; the user stopped it before its
// turn came, and the controller's view is still older than that stop.
TEST(AppControllerLifecycleReloadTest, AProjectStoppedSinceItWasSeenRunningStaysStopped) {
    ControllerFixture f;
    QDir().mkpath(AppPaths::current().rootPath());
    const ProjectProfile project = makeProject(QStringLiteral("p1"), QStringLiteral("Alpha"));
    f.access().setSnapshot(snapshotOf({project}, {}));
    const auto supervisor = f.controller->services().supervisor;
    // Going through the supervisor itself leaves it with the message "Stopped by user". A project
    // that was merely never started says "Not started", and the test before this one expects such
    // a project to be restarted.
    f.run(supervisor->start(project));
    f.run(supervisor->stop(project));
    ASSERT_EQ(supervisor->runtimeOf(project.id()).lastMessage(), QStringLiteral("Stopped by user"));
    // Set after the start and the stop, so that nothing they report can replace this outdated
    // view. The controller now sees the project running while the supervisor knows it was stopped.
    f.access().setRuntime(project.id(), runtimeWith(ManagedProcessState::running, ManagedProcessState::running));

    const auto reload = f.run(f.controller->_refreshSerenaLifecycleRuntimesIfRequired({project}));
    // The two results part here: the marker is brought up to date although the chosen project was
    // skipped. The unchanged message confirms that the supervisor was not made to start it again.
    EXPECT_TRUE(reload.marked);
    EXPECT_FALSE(reload.restartedAny);
    EXPECT_EQ(supervisor->runtimeOf(project.id()).lastMessage(), QStringLiteral("Stopped by user"));
}

} // namespace
} // namespace vendrel
