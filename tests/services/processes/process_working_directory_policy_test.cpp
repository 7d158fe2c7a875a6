/*
 * Checks the working-directory policy against real folder trees built in a temporary directory. A
 * file named sq.version marks an installation, and the tests place it in the program folder, its
 * parent or a higher ancestor before they ask for an install root, a detach or a folder for a
 * child process. The current directory is state shared by the whole process: some tests change it,
 * and the fixture restores it after each one.
 */
#include "services/processes/process_working_directory_policy.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

namespace {

class WorkingDirectoryFixture : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the process has left the temporary tree by the
    // time dir removes it.
    void TearDown() override { QDir::setCurrent(_startDirectory); }

    QString make(const QString &relative) {
        const QString path = dir.filePath(relative);
        // Creates missing parents too and accepts an existing folder. The path is returned as
        // written, so a ".." in it reaches the policy unresolved.
        QDir().mkpath(path);
        return path;
    }
    void mark(const QString &folder) { test::writeAll(folder + "/sq.version", "1.0.0"); }
    QString temporaryFolder() const { return QDir::tempPath(); }

    QTemporaryDir dir;

private:
    QString _startDirectory = QDir::currentPath();
};

} // namespace

TEST_F(WorkingDirectoryFixture, InstallRootIsTheFolderAboveTheProgramFolder) {
    const QString current = make("Apps/X/current");
    const QString program = current + "/vendrel";
    EXPECT_EQ(ProcessWorkingDirectoryPolicy::_velopackInstallRoot(program), std::nullopt);
    mark(current);
    EXPECT_EQ(ProcessWorkingDirectoryPolicy::_velopackInstallRoot(program), dir.filePath("Apps/X"));
    // With the first marker gone, only the one in the parent can produce the second answer.
    QFile::remove(current + "/sq.version");
    mark(dir.filePath("Apps/X"));
    EXPECT_EQ(ProcessWorkingDirectoryPolicy::_velopackInstallRoot(program), dir.filePath("Apps/X"));
}

TEST_F(WorkingDirectoryFixture, StartUpStepLeavesOnlyAnUpdateManagedInstallation) {
    const QString elsewhere = make("plain/bin");
    const QString current = make("Apps/X/current");
    QDir::setCurrent(current);
    ProcessWorkingDirectoryPolicy::detachAppFromVelopackInstallDirectory(elsewhere + "/vendrel");
    // The system reports the current directory with symbolic links resolved, so the expected path
    // is made canonical as well.
    EXPECT_EQ(QDir::currentPath(), QFileInfo(current).canonicalFilePath());

    mark(dir.filePath("Apps/X")); // the parent of the program folder holds the marker
    ProcessWorkingDirectoryPolicy::detachAppFromVelopackInstallDirectory(current + "/vendrel");
    EXPECT_EQ(QDir::currentPath(), QFileInfo(QDir::tempPath()).canonicalFilePath());
}

TEST_F(WorkingDirectoryFixture, FoldersInsideTheInstallRootAreRefused) {
    const QString current = make("Apps/X/current");
    mark(current);
    const QString program = current + "/vendrel";
    struct Case {
        QString candidate;
        bool accepted;
    };
    // On a case-sensitive file system apps/x is a separate folder without a marker, so only a
    // comparison with the install root that ignores case can refuse it.
    const QList<Case> cases{
        {make("apps/x"), false},           // same root in another letter case
        {make("Apps/X/current/logs"), false},
        {dir.filePath("Apps/X/"), false},  // trailing separator
        {make("Apps/X/data/../data"), false},
        {make("Apps/Xtra"), true},         // a longer name is not inside
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.candidate.toStdString());
        // The second candidate is empty, so a refusal leads straight to the temporary folder.
        const QString chosen = ProcessWorkingDirectoryPolicy::forLongRunningChild(c.candidate, {}, program);
        EXPECT_EQ(chosen, c.accepted ? c.candidate : temporaryFolder());
    }
}

TEST_F(WorkingDirectoryFixture, CandidatesAreTriedInOrder) {
    const QString project = make("project");
    const QString work = make("work");
    const QString program = make("bin") + "/vendrel";
    using P = ProcessWorkingDirectoryPolicy;
    EXPECT_EQ(P::forLongRunningChild(work, project, program), work);
    EXPECT_EQ(P::forLongRunningChild("   ", project, program), project);
    EXPECT_EQ(P::forLongRunningChild(dir.filePath("missing"), project, program), project);
    // Blanks around a candidate are trimmed, and the result is the trimmed path.
    EXPECT_EQ(P::forLongRunningChild(" " + work + " ", {}, program), work);
    test::writeAll(dir.filePath("a-file"), "x");
    EXPECT_EQ(P::forLongRunningChild(dir.filePath("a-file"), {}, program), temporaryFolder());

    QDir::setCurrent(dir.path());
    // A relative candidate is resolved against the current directory and comes back absolute.
    EXPECT_EQ(P::forLongRunningChild("project", {}, program), QDir::currentPath() + "/project");
}

TEST_F(WorkingDirectoryFixture, MarkerSearchStopsAfterFiveAncestors) {
    const QString program = make("bin") + "/vendrel";
    // The marker sits at the top; the candidate lies `depth` folders below it.
    for (int depth = 0; depth <= 6; ++depth) {
        SCOPED_TRACE(depth);
        QTemporaryDir tree;
        test::writeAll(tree.filePath("sq.version"), "1");
        QString candidate = tree.path();
        for (int level = 1; level <= depth; ++level) {
            candidate += "/d" + QString::number(level);
        }
        QDir().mkpath(candidate);
        EXPECT_EQ(ProcessWorkingDirectoryPolicy::_isInsideVelopackInstall(candidate), depth <= 5);
        const QString chosen = ProcessWorkingDirectoryPolicy::forLongRunningChild(candidate, {}, program);
        EXPECT_EQ(chosen, depth <= 5 ? temporaryFolder() : candidate);
    }
}

TEST_F(WorkingDirectoryFixture, FallbackIsTheTemporaryFolderEvenWhenItIsMissing) {
    const QString missing = dir.filePath("no-such-tmp");
    // On Unix QDir::tempPath() takes TMPDIR without checking that it exists, so the returned
    // folder may be missing.
    test::ScopedEnvironment tmp("TMPDIR", missing);
    EXPECT_EQ(ProcessWorkingDirectoryPolicy::forLongRunningChild(dir.filePath("nope"), " ", make("bin") + "/vendrel"),
              missing);
}
