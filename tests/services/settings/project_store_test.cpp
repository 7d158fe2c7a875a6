/*
 * Tests the project list kept in projects.json: its accepted shapes, its recovery from a leftover
 * temporary file, its size limit, and changes made at the same time. The fixture's load and save
 * run each task to its end, so the simpler tests are sequences of steps with the file's bytes
 * compared in between. The last two tests start several load-and-save coroutines before awaiting
 * one of them, and each change must survive. Where the result has to come from disk, a new
 * ProjectStore reads it, since a used one can hold a decoded list.
 */
#include "services/settings/project_store.h"

#include "core/json.h"
#include "core/storage/atomic_file.h"
#include "support/ordinary_projects.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

using namespace vendrel;

namespace {

class ProjectStoreTest : public testing::Test {
protected:
    // Must stay before the store, which takes its paths from AppPaths::current() when it is built,
    // with the temporary folder already in effect.
    test::TemporaryAppData data;
    ProjectStore store{AppPaths::current()};

    QString projectsFile() const { return data.dataRoot() + "/projects.json"; }
    QList<ProjectProfile> load() { return test::runTask(store.load()); }
    void save(const QList<ProjectProfile> &profiles) { test::runTask(store.save(profiles)); }
};

// The ids run b, a, c, so a store that sorted its list would be noticed. The third project has a
// negative delay and an empty platform, two values that a save corrects.
QList<ProjectProfile> sampleList() {
    return {
        ProjectProfile({.id = "b", .name = "Second", .projectPath = "/src/b", .startupDelaySeconds = 5}),
        ProjectProfile({.id = "a", .name = "First", .launchSerenaSeparately = true, .autoStart = false,
                        .runtimeCredentialId = "cred"}),
        ProjectProfile({.id = "c", .name = "日本語", .startupDelaySeconds = -3, .aiPlatform = ""}),
    };
}

// A command's change of the list: a load and a save.
QCoro::Task<void> addToStoredProjects(const ProjectStore &store, ProjectProfile project) {
    // Other changes can run while this one waits. If two of them received the same old list, the
    // later save would write it back without the other's project. Nothing here guards against
    // that, so the store has to.
    QList<ProjectProfile> projects = co_await store.load();
    projects.append(project);
    co_await store.save(projects);
}

// The projects are taken by value and live in the coroutine, but the store is only referred to and
// must outlive the task.
QCoro::Task<void> addBothAtOnce(const ProjectStore &store, ProjectProfile first, ProjectProfile second) {
    // Both run up to their first wait before either is awaited.
    QCoro::Task<void> one = addToStoredProjects(store, std::move(first));
    QCoro::Task<void> two = addToStoredProjects(store, std::move(second));
    co_await std::move(one);
    co_await std::move(two);
}

QCoro::Task<void> addAllAtOnce(const ProjectStore &store, QList<ProjectProfile> added) {
    // All run up to their first wait before any is awaited.
    std::vector<QCoro::Task<void>> changes;
    // Holds the running tasks until the second loop awaits them. Awaiting inside this first loop
    // would run the changes one after another, and none would overlap.
    for (const ProjectProfile &project : added) {
        changes.push_back(addToStoredProjects(store, project));
    }
    for (QCoro::Task<void> &change : changes) {
        co_await std::move(change);
    }
}

} // namespace

TEST_F(ProjectStoreTest, MissingFileLoadsEmptyAndCreatesTheFolders) {
    EXPECT_TRUE(load().isEmpty());
    EXPECT_TRUE(QFileInfo(data.dataRoot()).isDir());
    EXPECT_TRUE(QFileInfo(data.dataRoot() + "/logs").isDir());
    // A load prepares the folders but does not write an empty list, so a missing file stays
    // missing until the first save.
    EXPECT_FALSE(QFileInfo::exists(projectsFile()));
}

TEST_F(ProjectStoreTest, DocumentShapes) {
    struct Case {
        const char *text;
        QStringList ids;
    };
    // Valid JSON that is not an array gives an empty list, not an error. Inside an array, elements
    // that are not objects are skipped and a nested array is not searched, so "nested" is not
    // found. Both "Id" and "id" are read.
    const Case cases[] = {
        {"{\"Id\": \"x\"}", {}},
        {"null", {}},
        {"42", {}},
        {"[]", {}},
        {"[1, \"text\", {\"Id\": \"only\"}, null, [{\"Id\": \"nested\"}]]", {"only"}},
        {"[{\"id\": \"one\"}, {\"Id\": \"two\"}]", {"one", "two"}},
    };
    for (const Case &c : cases) {
        test::writeAll(projectsFile(), c.text);
        QStringList ids;
        for (const ProjectProfile &profile : load()) {
            ids << profile.id();
        }
        EXPECT_EQ(ids, c.ids) << c.text;
        EXPECT_EQ(test::readAll(projectsFile()), QByteArray(c.text)) << "a load rewrote the file";
    }
}

TEST_F(ProjectStoreTest, CorruptFileRaisesAClearErrorAndIsLeftAlone) {
    // Cut off in the middle of a member, as a file would be after an incomplete write.
    const QByteArray corrupt = "[{\"Id\": \"a\", \"Name\": ";
    test::writeAll(projectsFile(), corrupt);
    // The leftover counts only when the main file is missing. Taken here, it would turn a damaged
    // list into an empty one, and the next save would destroy what could still be rescued by hand.
    test::writeAll(projectsFile() + ".tmp", "[]"); // a complete leftover must not replace it
    try {
        load();
        FAIL() << "the load did not fail";
    } catch (const JsonFormatError &error) {
        const QString text = QString::fromUtf8(error.what());
        EXPECT_TRUE(text.contains(QDir::toNativeSeparators(projectsFile()))) << text.toStdString();
        EXPECT_TRUE(text.contains("could not be read")) << text.toStdString();
    }
    EXPECT_EQ(test::readAll(projectsFile()), corrupt);
    EXPECT_EQ(test::readAll(projectsFile() + ".tmp"), QByteArray("[]"));
}

// Numbers beyond what a double holds are valid JSON text that cannot be
// read; the load must still fail with the store's own clear error.
TEST_F(ProjectStoreTest, NumberOutOfRangeRaisesTheSameClearError) {
    // A double ends near 1.8e308, so 1e400 is out of range in both directions, although the text
    // follows the JSON grammar.
    for (const QByteArray &text : {QByteArray(R"([{"Id": "a", "StartupDelaySeconds": 1e400}])"),
                                   QByteArray(R"([{"Id": "a", "StartupDelaySeconds": -1e400}])")}) {
        SCOPED_TRACE(text.toStdString());
        test::writeAll(projectsFile(), text);
        try {
            load();
            ADD_FAILURE() << "the load did not fail";
        } catch (const JsonFormatError &error) {
            const QString message = QString::fromUtf8(error.what());
            EXPECT_TRUE(message.contains(QDir::toNativeSeparators(projectsFile()))) << message.toStdString();
            EXPECT_TRUE(message.contains("could not be read")) << message.toStdString();
            // The JSON library's own messages carry this prefix; finding it would mean that the
            // library's text had reached the user.
            EXPECT_FALSE(message.contains("json.exception")) << message.toStdString();
        } catch (const std::exception &error) {
            // Another kind of exception is reported with its text, and the file is still checked
            // afterwards.
            ADD_FAILURE() << "unclear error: " << error.what();
        }
        EXPECT_EQ(test::readAll(projectsFile()), text);
    }
}

TEST_F(ProjectStoreTest, SaveAndLoadKeepOrderAndFields) {
    const QList<ProjectProfile> profiles = sampleList();
    save(profiles);
    // The file must hold exactly what encode gives, so other tests can use encode to prepare files
    // or predict sizes.
    EXPECT_EQ(test::readAll(projectsFile()), ProjectStore::encode(profiles));
    EXPECT_FALSE(QFileInfo::exists(projectsFile() + ".tmp"));

    const QList<ProjectProfile> loaded = load();
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(loaded[0].data(), profiles[0].data());
    EXPECT_EQ(loaded[1].data(), profiles[1].data());
    // The write corrections apply: the delay is clamped, the platform filled.
    ProjectProfileData third = profiles[2].data();
    // The delay of -3 becomes 0 and the empty platform gets its default. The saved list in memory
    // keeps its old values, so the expected record is built from it by hand.
    third.startupDelaySeconds = 0;
    third.aiPlatform = "OpenAI";
    EXPECT_EQ(loaded[2].data(), third);

    // Saving what was loaded writes the same bytes again.
    save(loaded);
    const QByteArray once = test::readAll(projectsFile());
    save(load());
    EXPECT_EQ(test::readAll(projectsFile()), once);
}

TEST_F(ProjectStoreTest, EmptyListIsAnEmptyArray) {
    save(sampleList());
    save({});
    // An emptied list is written as an array and not by deleting the file. With the file missing,
    // a leftover temporary could bring the old projects back.
    EXPECT_EQ(test::readAll(projectsFile()), QByteArray("[]"));
    EXPECT_TRUE(load().isEmpty());
}

TEST_F(ProjectStoreTest, CompleteLeftoverTemporaryIsLoadedAndKept) {
    QDir().mkpath(data.dataRoot());
    const QByteArray text = ProjectStore::encode(sampleList());
    // This is the state after a save that was stopped once the temporary file was complete but
    // before it took the place of the real one.
    test::writeAll(projectsFile() + ".tmp", text);

    const QList<ProjectProfile> loaded = load();
    ASSERT_EQ(loaded.size(), 3);
    EXPECT_EQ(loaded[0].id(), "b");
    // The load itself moves the leftover into place with its bytes unchanged. The last load then
    // reads the main file, as the temporary is gone.
    EXPECT_EQ(test::readAll(projectsFile()), text);
    EXPECT_FALSE(QFileInfo::exists(projectsFile() + ".tmp"));
    EXPECT_EQ(load().size(), 3);
}

TEST_F(ProjectStoreTest, TruncatedLeftoverTemporaryIsIgnoredUntilTheNextSave) {
    QDir().mkpath(data.dataRoot());
    const QByteArray text = ProjectStore::encode(sampleList());
    // Half of the text is an array without an end, which cannot be parsed. It must not become the
    // project list, and it must not make the load fail either.
    test::writeAll(projectsFile() + ".tmp", text.left(text.size() / 2));

    EXPECT_TRUE(load().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(projectsFile()));

    // The next save writes over the broken leftover and moves the new file into place, so one
    // project is read and no temporary remains.
    save(sampleList().mid(0, 1));
    EXPECT_EQ(load().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(projectsFile() + ".tmp"));
}

TEST_F(ProjectStoreTest, FailedSaveKeepsTheOldList) {
    save(sampleList());
    const QByteArray before = test::readAll(projectsFile());
    QDir().mkpath(projectsFile() + ".tmp"); // nothing can be written there
    // The new list is empty on purpose: if the failed save had touched the file, all three
    // projects would be gone.
    EXPECT_THROW(save({}), std::runtime_error);
    EXPECT_EQ(test::readAll(projectsFile()), before);
    EXPECT_EQ(load().size(), 3);
}

TEST_F(ProjectStoreTest, LogFileNames) {
    struct Case {
        QString name;
        QString id;
        QString file;
    };
    // Forbidden characters in either part become "_", and hyphens are removed from the id. The tab
    // in "name\t" is replaced before trimming, so it stays as "_", while ordinary outer blanks go.
    // A part that ends up empty is filled in: "   " becomes "project" and "---" becomes "runtime".
    // The id "../.." turns into ".._..", which has no separator left and so cannot lead out of the
    // logs folder.
    const Case cases[] = {
        {"My: App", "1a2b-3c", "My_ App-1a2b3c.log"},
        {"   ", "---", "project-runtime.log"},
        {"", "", "project-runtime.log"},
        {"name\t", "id", "name_-id.log"},
        {"  padded  ", " x-y ", "padded-xy.log"},
        {"a<b>c:d\"e/f\\g|h?i*j", "k/l", "a_b_c_d_e_f_g_h_i_j-k_l.log"},
        {"..", "../..", "..-.._...log"},
        {QString("ctl") + QChar(0x01) + QChar(0x1f) + "x", "i", "ctl__x-i.log"},
        {"Café ünicode", "3f2b9c1e-8d4a-4b6e-9f0a-1c2d3e4f5a6b", "Café ünicode-3f2b9c1e8d4a4b6e9f0a1c2d3e4f5a6b.log"},
    };
    for (const Case &c : cases) {
        const QString path = store.getLogFile(ProjectProfile({.id = c.id, .name = c.name}));
        EXPECT_EQ(path, data.dataRoot() + "/logs/" + c.file) << c.name.toStdString();
        // Confirms that the whole result is one file name directly in the logs folder, whatever
        // the name and id contain.
        EXPECT_EQ(QFileInfo(path).absolutePath(), data.dataRoot() + "/logs") << c.name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(data.dataRoot())) << "naming a log file created something";
}

// The longest list a user reaches is written and read back after a restart;
// a list its load would refuse is refused at the save, and nothing is lost.
TEST_F(ProjectStoreTest, AListUpToTheLimitIsReadBackAndALongerOneIsNotWritten) {
    save(sampleList());
    // The order matters: each row starts from the file the one before it left. The refused list
    // therefore has to leave the list of exactly the limit in place, not the three sample
    // projects.
    const struct {
        const char *what;
        QList<ProjectProfile> projects;
        bool saved;
    } cases[] = {
        {"10,000 projects of ordinary size", test::ordinaryProjects(10000), true},
        {"a list of exactly the limit", test::ordinaryProjectsOfBytes(kMaximumProjectListBytes), true},
        {"a list one byte longer", test::ordinaryProjectsOfBytes(kMaximumProjectListBytes + 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray before = test::readAll(projectsFile());
        const QList<ProjectProfile> kept = load();
        try {
            save(c.projects);
            // Reached only when the save did not throw, so it fails for a row that should have
            // been refused; the handler below covers the opposite case.
            EXPECT_TRUE(c.saved) << "saved";
        } catch (const StateFileTooLargeError &error) {
            EXPECT_FALSE(c.saved) << error.what();
            EXPECT_EQ(QString::fromUtf8(error.what()),
                      QStringLiteral("The project list is larger than 16 MiB, so it was not saved."));
        }
        EXPECT_FALSE(QFileInfo::exists(projectsFile() + ".tmp"));
        // Read as after a restart: by a store that has decoded nothing.
        const QList<ProjectProfile> read = test::runTask(ProjectStore(AppPaths::current()).load());
        if (c.saved) {
            EXPECT_EQ(QFileInfo(projectsFile()).size(), ProjectStore::encode(c.projects).size());
            ASSERT_EQ(read.size(), c.projects.size());
            // The last project is compared because a list cut short would lose its end first.
            EXPECT_EQ(read.last().toJson(), c.projects.last().toJson());
        } else {
            EXPECT_EQ(test::readAll(projectsFile()), before);
            ASSERT_EQ(read.size(), kept.size());
        }
    }
}

// Two commands change a long list at once, each by a load and a save: the
// list is decoded off the event loop, and the second change is made to the
// list with the first one in it.
TEST_F(ProjectStoreTest, TwoChangesMadeWhileALongListIsReadAreBothKept) {
    save(test::ordinaryProjects(10000));
    // A new store has not decoded the list, so both changes have to wait for the long read and do
    // overlap.
    const ProjectStore restarted(AppPaths::current());
    test::runTask(addBothAtOnce(restarted, ProjectProfile({.id = "first-added", .name = "First added"}),
                                ProjectProfile({.id = "second-added", .name = "Second added"})));
    const QList<ProjectProfile> read = test::runTask(ProjectStore(AppPaths::current()).load());
    // The 10,000 projects and both additions. If one save had undone the other, there would be
    // 10,001.
    ASSERT_EQ(read.size(), 10002);
    // In the order the two reads ended.
    const QSet<QString> added{read[10000].id(), read[10001].id()};
    // Compared as a set, because either change may be the first to get the list.
    EXPECT_EQ(added, (QSet<QString>{QStringLiteral("first-added"), QStringLiteral("second-added")}));
}

// More changes at once than a long list is read again for: each read is
// overtaken by another change's save, over and over, and still no change is
// made to a list read before a save, which would undo that save.
TEST_F(ProjectStoreTest, ManyChangesMadeWhileALongListIsReadAreAllKept) {
    save(test::ordinaryProjects(2000));
    const ProjectStore restarted(AppPaths::current());
    QList<ProjectProfile> added;
    QSet<QString> ids;
    for (int i = 0; i < 8; ++i) {
        const QString id = QStringLiteral("added-%1").arg(i);
        added.append(ProjectProfile({.id = id, .name = QStringLiteral("Added %1").arg(i)}));
        ids.insert(id);
    }
    test::runTask(addAllAtOnce(restarted, added));
    const QList<ProjectProfile> read = test::runTask(ProjectStore(AppPaths::current()).load());
    QSet<QString> kept;
    // Additions are appended, so the original projects fill positions 0 to 1999 and the new ones
    // follow.
    for (qsizetype i = 2000; i < read.size(); ++i) {
        kept.insert(read[i].id());
    }
    // Together the two checks are exact: eight places after the first 2,000 and eight different
    // ids in them mean that no change was lost or stored twice.
    EXPECT_EQ(read.size(), 2008);
    EXPECT_EQ(kept, ids);
}
