/*
 * Checks how the index lists log files, decides which project a log serves, and picks one log for
 * a project, and how long it reuses each answer. The rig runs the index's tasks to their end
 * against a log tree, with a clock moved by hand, a settable list of running process ids and a
 * count of root listings that shows whether a list was rebuilt. Changes in the folders'
 * modification times also end reuse, so tests that count listings first date the folders back. A
 * log is matched by the first activation in its head or, failing that, by an incremental scan for
 * the latest one.
 */
#include "services/serena/serena_log_index.h"

#include "services/serena/serena_config_patches.h"
#include "support/qt_printers.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <ctime>
#include <utime.h>

using namespace vendrel;
using namespace std::chrono_literals;
using test::SerenaLogTree;

namespace {

const QDateTime kIndexNow = test::SerenaLogIndexRig::start();

struct IndexRig : test::SerenaLogIndexRig {

    QStringList candidates() { return test::runTask(index.recentCandidates()); }
    std::optional<QString> find(const QString &project) { return test::runTask(index.findLog(project)); }
    // The key is passed in the form the index gives paths, so D:\Proj is asked for as d:/proj;
    // find() takes the path as written.
    bool serves(const QString &file, const QString &key) { return test::runTask(index.matchesProject(file, key)); }
    std::optional<QString> current(const QString &file) { return test::runTask(index.currentProjectPath(file)); }
};

// The closing line feed matters: the index ignores an activation line that has not ended.
QByteArray lines(const QStringList &list) { return (list.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8(); }

// Returns whole lines without any activation, so the result can exceed the requested size by part
// of a line. Callers that need an exact length truncate it.
QByteArray filler(qint64 bytes) {
    QByteArray text;
    while (text.size() < bytes) {
        text += "INFO  2026-01-15 11:00:00,000 [MainThread] serena.agent:run:1 - working on something useful\n";
    }
    return text;
}

// Dates the log root and its folders back, as folders untouched for a while
// are: a later entry in one of them changes its modification time for sure.
void settleFolders(const IndexRig &rig, int secondsAgo) {
    // Uses the system's time, not the rig's clock, because the folder times it has to differ from
    // are set by the file system.
    const std::time_t past = std::time(nullptr) - secondsAgo;
    const utimbuf times{past, past};
    QStringList folders{rig.tree.root()};
    // Without the Subdirectories flag only the folders directly below the root are visited, which
    // is where the date folders lie.
    QDirIterator subfolders(rig.tree.root(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (subfolders.hasNext()) {
        folders.append(subfolders.next());
    }
    // Setting a folder's times leaves its parent's modification time alone, so the order does not
    // matter. A failed assertion returns from this helper only; the calling test goes on.
    for (const QString &folder : folders) {
        ASSERT_EQ(::utime(QFile::encodeName(folder).constData(), &times), 0) << folder.toStdString();
    }
}

} // namespace

TEST(SerenaLogIndexTest, LogRootIsTheLogsFolderOfSerenasHome) {
    struct Case {
        const char *label;
        QString serenaHome, userProfile, home;
        std::optional<QString> expected;
    };
    // The order is SERENA_HOME, then USERPROFILE, then HOME. Surrounding blanks are trimmed, and a
    // value of blanks alone falls through to the next variable. Only the last two get ".serena"
    // added before "logs".
    const Case cases[] = {
        {"SERENA_HOME first", " /opt/serena ", "/users/w", "/home/u", "/opt/serena/logs"},
        {"the user profile", "", "/users/w", "/home/u", "/users/w/.serena/logs"},
        {"a blank user profile counts as unset", "  ", "   ", "/home/u", "/home/u/.serena/logs"},
        {"no home at all", "", "", " ", std::nullopt},
    };
    for (const Case &c : cases) {
        test::ScopedEnvironment serenaHome("SERENA_HOME", c.serenaHome);
        test::ScopedEnvironment userProfile("USERPROFILE", c.userProfile);
        test::ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(SerenaLogIndex::defaultLogRoot(), c.expected) << c.label;
        // Ties the log root to serenaHomeDirectory(), so the two cannot drift apart in how they
        // read the environment.
        EXPECT_EQ(SerenaLogIndex::defaultLogRoot(),
                  serenaHomeDirectory() ? std::optional<QString>(*serenaHomeDirectory() + "/logs") : std::nullopt);
    }
}

TEST(SerenaLogIndexTest, ProcessIdFromTheFileName) {
    // The id is the run of digits between the last underscore and ".txt", so 20260115-120000_77
    // gives 77. A number too large for qint64 gives no id instead of a wrapped one.
    const std::pair<const char *, std::optional<qint64>> cases[] = {
        {"/l/2026/mcp_x_4242.txt", 4242},
        {"/l/2026/mcp_20260115-120000_77.txt", 77},
        {"/l/2026/mcp_x.txt", std::nullopt},
        {"/l/2026/mcp_x_4242.log", std::nullopt},
        {"/l/2026/mcp_x_99999999999999999999999.txt", std::nullopt},
    };
    for (const auto &[file, pid] : cases) {
        EXPECT_EQ(SerenaLogIndex::serenaLogProcessId(QString::fromUtf8(file)), pid) << file;
    }
}

TEST(SerenaLogIndexTest, CandidatesComeFromTheFourNewestFoldersByNameAndOnlyMcpTxtFiles) {
    IndexRig rig;
    const QStringList folders = {"2026-01-10", "2026-01-11", "2026-01-12", "2026-01-13", "2026-01-14", "2026-01-15"};
    // All files get the same modification time, so the choice of the 12th to the 15th can only
    // come from the folder names.
    for (const QString &folder : folders) {
        rig.tree.writeLog(folder, QStringLiteral("mcp_a.txt"), "x\n", kIndexNow);
    }
    // Each of these three breaks one condition in the newest folder: the prefix in upper case, the
    // wrong extension, and no prefix at all.
    rig.tree.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("MCP_b.txt"), "x\n", kIndexNow);
    rig.tree.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_c.log"), "x\n", kIndexNow);
    rig.tree.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("other.txt"), "x\n", kIndexNow);
    QStringList found;
    for (const QString &path : rig.candidates()) {
        found.append(QFileInfo(path).dir().dirName() + QLatin1Char('/') + QFileInfo(path).fileName());
    }
    // With equal times the order among the candidates is not what is tested, so both sides are
    // compared sorted.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (QStringList{"2026-01-12/mcp_a.txt", "2026-01-13/mcp_a.txt", "2026-01-14/mcp_a.txt",
                                  "2026-01-15/mcp_a.txt"}));
}

TEST(SerenaLogIndexTest, KeepsThe96MostRecentlyModifiedNewestFirstAndReusesTheListFor30SecondsWhileNothingChanged) {
    IndexRig rig;
    // File i is dated i seconds after the oldest, so the newest is 149 and the 96 kept run down to
    // 149 - 95 = 54.
    for (int i = 0; i < 150; ++i) {
        rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_%1.txt").arg(i, 3, 10, QLatin1Char('0')), "x\n",
                          kIndexNow.addSecs(-1000 + i));
    }
    // Has to follow the writes, since each new file changes its folder's modification time.
    settleFolders(rig, 3600);
    const QStringList list = rig.candidates();
    ASSERT_EQ(list.size(), 96);
    EXPECT_EQ(QFileInfo(list.first()).fileName(), QStringLiteral("mcp_149.txt"));
    EXPECT_EQ(QFileInfo(list.last()).fileName(), QStringLiteral("mcp_054.txt"));
    EXPECT_EQ(rig.rootReads, 1);

    // A log growing does not touch its folder: the list is reused.
    SerenaLogTree::append(list.first(), "more\n");
    // The append changed the file's time; restoring it keeps the order the same when the list is
    // rebuilt below.
    SerenaLogTree::setModified(list.first(), kIndexNow.addSecs(-1000 + 149));
    rig.clock->advance(29999ms);
    EXPECT_EQ(rig.candidates(), list);
    EXPECT_EQ(rig.rootReads, 1) << "nothing is listed again while the folders keep their times";
    // This makes exactly 30,000 ms since the listing, so the limit itself already counts as
    // expired.
    rig.clock->advance(1ms);
    EXPECT_EQ(rig.candidates(), list);
    EXPECT_EQ(rig.rootReads, 2) << "rebuilt after 30 s all the same";

    // A new log is listed at the next call, well within 30 s.
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_new.txt"), "x\n", kIndexNow.addSecs(10));
    // One millisecond cannot expire the list; the rebuild comes from the folder's changed time.
    // The new log is dated after all the others and so comes first.
    rig.clock->advance(1ms);
    EXPECT_EQ(QFileInfo(rig.candidates().first()).fileName(), QStringLiteral("mcp_new.txt"));
    EXPECT_EQ(rig.rootReads, 3);
}

TEST(SerenaLogIndexTest, ALogWrittenAfterTheListWasCachedIsFoundByTheNextLookup) {
    struct Case {
        const char *what;
        // An empty folder marks the case in which a log is removed instead of written.
        QString folder;
        bool listRebuiltByAnotherLookup;
    };
    const Case cases[] = {
        {"a new log in a searched folder", QStringLiteral("2026-01-15"), false},
        {"a new date folder", QStringLiteral("2026-01-16"), false},
        {"a log removed from a searched folder", QString(), false},
        {"the list rebuilt by another project's lookup", QStringLiteral("2026-01-15"), true},
    };
    const QString app = QStringLiteral("/srv/app");
    const QString other = QStringLiteral("/srv/other");
    for (const Case &c : cases) {
        IndexRig rig;
        const QString otherLog = rig.tree.writeLog(QStringLiteral("2026-01-15"), QStringLiteral("mcp_a_100.txt"),
                                                   lines({test::serenaActivationLine(kIndexNow, other)}), kIndexNow.addSecs(-60));
        const QString stale = rig.tree.writeLog(QStringLiteral("2026-01-14"), QStringLiteral("mcp_b_150.txt"),
                                                lines({test::serenaActivationLine(kIndexNow, app)}), kIndexNow.addSecs(-86400));
        // Process 100 wrote the other project's log and 200 will write the new one. Process 150 of
        // the stale log is not running, yet that log is still found when it is the only one for
        // the project.
        rig.alive = {100, 200};
        const bool removing = c.folder.isEmpty();
        // Outside the removal case the stale log goes before the first lookup, so that lookup
        // finds nothing, and this empty answer is what must not be reused later.
        if (!removing) {
            ASSERT_TRUE(QFile::remove(stale));
        }
        settleFolders(rig, 7200);
        EXPECT_EQ(rig.find(app), removing ? std::optional<QString>(stale) : std::nullopt) << c.what;
        EXPECT_EQ(rig.find(other), otherLog) << c.what;
        // Both lookups work from a single listing.
        EXPECT_EQ(rig.rootReads, 1) << c.what;

        // Two seconds lie within both the 12 s reuse of a search and the 30 s reuse of the list,
        // so only the change on disk can cause a new search.
        rig.clock->advance(2000ms);
        std::optional<QString> started;
        if (removing) {
            ASSERT_TRUE(QFile::remove(stale));
        } else {
            started = rig.tree.writeLog(c.folder, QStringLiteral("mcp_c_200.txt"),
                                        lines({test::serenaActivationLine(kIndexNow, app)}));
        }
        if (c.listRebuiltByAnotherLookup) {
            // The folder times now differ from those of the first listing (3,600 s back instead of
            // 7,200), so the third project's lookup rebuilds the list. When the app is looked up
            // next, the folder times match the list again, and its cached empty answer must be
            // dropped because the list is a different one.
            settleFolders(rig, 3600);
            EXPECT_EQ(rig.find(QStringLiteral("/srv/third")), std::nullopt) << c.what;
            EXPECT_EQ(rig.rootReads, 2) << c.what;
        }
        // In the removal case nothing was started, so the expected answer is no log.
        EXPECT_EQ(rig.find(app), started) << c.what;
        // At most one more listing: after another lookup's rebuild, the app's search uses that
        // list.
        EXPECT_EQ(rig.rootReads, 2) << c.what;
        EXPECT_EQ(rig.candidates().contains(stale), false) << c.what;
    }
}

TEST(SerenaLogIndexTest, AMissingRootIsLookedForAtEveryCall) {
    IndexRig rig;
    // The clock is not moved between the two calls, so an empty list for a missing root must not
    // be kept.
    QDir(rig.tree.root()).removeRecursively();
    EXPECT_TRUE(rig.candidates().isEmpty());
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), "x\n");
    EXPECT_EQ(rig.candidates().size(), 1);
}

TEST(SerenaLogIndexTest, TheHeadOwnerDecidesForGood) {
    IndexRig rig;
    // Both activations lie in the head, and the first one names the owner. Its path is turned into
    // a key with forward slashes in lower case.
    const QString log = rig.tree.writeLog(
        QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
        lines({test::serenaActivationLine(kIndexNow, QStringLiteral("C:\\Work\\App")),
               test::serenaActivationLine(kIndexNow, QStringLiteral("C:\\Work\\Other"))}));
    EXPECT_EQ(test::runTask(rig.index.ownerProject(log)), QStringLiteral("c:/work/app"));
    EXPECT_TRUE(rig.serves(log, QStringLiteral("c:/work/app")));
    // A log serves its owner's folder and the folders above it, but not those below: c:/work/app
    // answers for c:/work and not for c:/work/app/sub.
    EXPECT_TRUE(rig.serves(log, QStringLiteral("c:/work")));
    EXPECT_FALSE(rig.serves(log, QStringLiteral("c:/work/app/sub")));
    EXPECT_FALSE(rig.serves(log, QStringLiteral("c:/work/other")));
    // Read once: a later rewrite of the head changes nothing.
    test::writeAll(log, lines({test::serenaActivationLine(kIndexNow, QStringLiteral("C:\\Work\\Other"))}));
    EXPECT_TRUE(rig.serves(log, QStringLiteral("c:/work/app")));
}

TEST(SerenaLogIndexTest, WithoutAHeadOwnerTheLatestActivationServesIncrementally) {
    IndexRig rig;
    // 100 KiB of filler pushes the activation beyond the 32 KiB head, so no owner is found there
    // and the scan has to supply the project.
    QByteArray content = filler(100 * 1024);
    content += lines({test::serenaActivationLine(kIndexNow, QStringLiteral("D:\\Proj"))});
    const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), content);
    EXPECT_EQ(test::runTask(rig.index.ownerProject(log)), std::nullopt);
    EXPECT_TRUE(rig.serves(log, QStringLiteral("d:/proj")));

    // An unfinished activation line is held back until its line feed.
    const QString next = test::serenaActivationLine(kIndexNow, QStringLiteral("D:\\Next"));
    SerenaLogTree::append(log, next.left(40).toUtf8());
    EXPECT_EQ(rig.current(log), QStringLiteral("d:/proj"));
    SerenaLogTree::append(log, next.mid(40).toUtf8());
    // The whole text of the line is on disk by now, but without its line feed it still does not
    // count.
    EXPECT_EQ(rig.current(log), QStringLiteral("d:/proj"));
    SerenaLogTree::append(log, "\n");
    EXPECT_EQ(rig.current(log), QStringLiteral("d:/next"));
    // Unlike a head owner, a project found by the scan is replaced by the next activation.
    EXPECT_FALSE(rig.serves(log, QStringLiteral("d:/proj")));

    // A log cut to a shorter length is scanned again from its start.
    test::writeAll(log, lines({QStringLiteral("plain line"), test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/cut"))}));
    EXPECT_EQ(rig.current(log), QStringLiteral("/srv/cut"));
}

TEST(SerenaLogIndexTest, AShortLogWithOnlyARootMarkerServesThroughTheScan) {
    IndexRig rig;
    // No activation line here, only the project_root marker; its value ends at the comma, giving
    // /srv/m without the mode that follows.
    const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
                                          QByteArray("INFO  x [MainThread] serena.cli:start:1 - config project_root=/srv/m, mode=x\n"));
    EXPECT_EQ(rig.current(log), QStringLiteral("/srv/m"));
}

TEST(SerenaLogIndexTest, ChoosesTheServingLogWhoseProcessRunsElseTheNewest) {
    IndexRig rig;
    const QString project = QStringLiteral("/srv/app");
    const QByteArray content = lines({test::serenaActivationLine(kIndexNow, project)});
    const QString older = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a_100.txt"), content, kIndexNow.addSecs(-60));
    const QString newer = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_b_200.txt"), content, kIndexNow.addSecs(-10));
    // The newest log of all, but it serves another project, so its date must not win.
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_c_300.txt"),
                      lines({test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/other"))}), kIndexNow);

    // Process 100 is running and 200 is not, so the log that is 50 s older is preferred.
    rig.alive = {100};
    EXPECT_EQ(rig.find(project), older);
    EXPECT_EQ(rig.find(QStringLiteral("/SRV/App/")), std::nullopt) << "a trailing slash is part of the key";

    // Reused within 12 s while its process runs; searched again once it ends.
    rig.alive = {};
    // Still inside the 12 s, so the changed answer comes from process 100 having ended. With
    // neither process running, the newer log wins.
    rig.clock->advance(11999ms);
    EXPECT_EQ(rig.find(project), newer);
    rig.clock->advance(20000ms);
    // Backslashes lead to the same key as /srv/app.
    EXPECT_EQ(rig.find(QStringLiteral("\\srv\\app")), newer);
}

TEST(SerenaLogIndexTest, ASearchThatFindsNothingIsRepeatedNoSoonerThan12SecondsWhileNothingChanged) {
    IndexRig rig;
    rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_b.txt"),
                      lines({test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/other"))}));
    settleFolders(rig, 3600);
    EXPECT_EQ(rig.find(QStringLiteral("/srv/app")), std::nullopt);
    EXPECT_EQ(rig.find(QStringLiteral("  ")), std::nullopt);
    rig.clock->advance(11999ms);
    EXPECT_EQ(rig.find(QStringLiteral("/srv/app")), std::nullopt);
    // 25 s after the first search: past the 12 s for a fruitless search, still under the 30 s for
    // the list, which is why the root has been read only once.
    rig.clock->advance(13001ms);
    EXPECT_EQ(rig.find(QStringLiteral("/srv/app")), std::nullopt);  // searched again; the candidate list is reused
    EXPECT_EQ(rig.rootReads, 1) << "nothing is listed again while the folders keep their times";
    // A log that appears is found at once, not 12 s later.
    rig.clock->advance(1000ms);
    const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"),
                                          lines({test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/app"))}));
    EXPECT_EQ(rig.find(QStringLiteral("/srv/app")), log);
    EXPECT_EQ(rig.rootReads, 2);

    // A chosen file that disappears triggers a full search at once.
    QFile::remove(log);
    rig.clock->advance(31000ms);
    EXPECT_EQ(rig.find(QStringLiteral("/srv/app")), std::nullopt);
}

TEST(SerenaLogIndexTest, AnActivationCutInsideACharacterIsReadWholeOnceItEnds) {
    IndexRig rig;
    const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), filler(1024));
    EXPECT_EQ(rig.current(log), std::nullopt);

    // Serena is caught writing a line whose folder holds "é" (two bytes in
    // UTF-8) with only the first byte of it on disk.
    const QByteArray line = test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/café/app")).toUtf8() + '\n';
    // One byte past the start of the two-byte character, so the first part ends with C3 and the
    // second begins with A9. Decoding the parts separately would spoil the path.
    const qsizetype cut = line.indexOf("\xC3\xA9") + 1;
    std::optional<QString> before;
    // The second cut falls between characters, where the part on disk ends in /srv/café. That
    // looks like a complete folder and must not be taken for one.
    for (const qsizetype at : {cut, line.indexOf("/app")}) {
        SerenaLogTree::append(log, line.left(at));
        EXPECT_EQ(rig.current(log), before);
        SerenaLogTree::append(log, line.mid(at));
        EXPECT_EQ(rig.current(log), QStringLiteral("/srv/café/app")) << "cut at byte " << at;
        // Another project's activation separates the rounds, so the second one shows that the
        // earlier project stays current while the new line is unfinished.
        SerenaLogTree::append(log, lines({test::serenaActivationLine(kIndexNow, QStringLiteral("/srv/other"))}));
        before = rig.current(log);
        EXPECT_EQ(before, QStringLiteral("/srv/other"));
    }
}

TEST(SerenaLogIndexTest, AnActivationCutShortInTheHeadDoesNotNameTheOwner) {
    const QString folder = QStringLiteral("/srv/projects/app");
    const QByteArray activation = test::serenaActivationLine(kIndexNow, folder).toUtf8() + '\n';
    // The first activation crosses the end of the 32 KiB head, or is still
    // being written when the head is read.
    QByteArray straddling = filler(SerenaLogIndex::kOwnerHeadBytes - 10);
    // Cut to 10 bytes short of the head; with the line feed added next, only the first 9 bytes of
    // the activation fall inside it.
    straddling.truncate(SerenaLogIndex::kOwnerHeadBytes - 10);
    straddling += '\n' + activation + filler(4096);
    struct Case {
        const char *what;
        QByteArray written;
        QByteArray rest;
    };
    // In the second case the written part ends in /srv, a shorter folder that would be a wrong
    // owner.
    const Case cases[] = {
        {"cut by the head", straddling, ""},
        {"still being written", activation.left(activation.indexOf("/projects")), activation.mid(activation.indexOf("/projects"))},
    };
    for (const Case &c : cases) {
        IndexRig rig;
        const QString log = rig.tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), c.written);
        // Asked before the rest is appended, so the index has already met the incomplete line when
        // the project is matched below.
        EXPECT_EQ(test::runTask(rig.index.ownerProject(log)), std::nullopt) << c.what;
        SerenaLogTree::append(log, c.rest);
        // The activation is complete by now and is found by the scan, although the head named no
        // owner.
        EXPECT_TRUE(rig.serves(log, folder)) << c.what;
    }
}
