/*
 * Checks where the program's data folder and the home folder are found when environment variables
 * are blank, and which file modes the data folder and its files end up with. The mode test first
 * sets up a folder and a file that are too open, then runs real saves over them and reads the
 * modes back with stat.
 */
#include "core/storage/app_paths.h"
#include "core/storage/preference_file.h"
#include "services/serena/serena_lifecycle_generation.h"
#include "services/settings/project_store.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace vendrel;

// Blank values of the variables that name folders count as unset.
TEST(AppPathsBlankEnvironmentTest, BlankVariablesFallThrough) {
    QTemporaryDir dir;
    {
        test::ScopedEnvironment appData("APPDATA", "");
        auto xdg = test::ScopedEnvironment::unset("XDG_DATA_HOME");
        test::ScopedEnvironment home("HOME", " \t");
        EXPECT_EQ(AppPaths::current().rootPath(), QDir::currentPath() + "/VendrelMivlo");
    }
    {
        test::ScopedEnvironment home("HOME", "  ");
        test::ScopedEnvironment profile("USERPROFILE", dir.path());
        EXPECT_EQ(homeDirectory(), dir.path());
    }
    {
        test::ScopedEnvironment home("HOME", "");
        test::ScopedEnvironment profile("USERPROFILE", " ");
        // With both variables blank the fallback depends on the machine, so the test asks only for
        // some folder that is not blank.
        EXPECT_FALSE(homeDirectory().trimmed().isEmpty());
    }
}

namespace {

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one of
// these fails the comparison too.
mode_t modeOf(const QString &path) {
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 07777;
}

} // namespace

TEST(AppPathsPrivacyTest, TheDataFolderAndItsStateFilesAreTheUsersAloneWhateverTheUmask) {
    // With a umask of 0 the system takes no bits away, so the modes seen below are those the code
    // itself asked for.
    const mode_t umask = ::umask(0);
    QTemporaryDir appData;
    const vendrel::test::ScopedEnvironment variable("APPDATA", appData.path());
    const AppPaths paths = AppPaths::current();
    // An older version left the folder and a state file open to everyone.
    ASSERT_TRUE(QDir().mkpath(paths.rootPath()));
    ASSERT_EQ(::chmod(QFile::encodeName(paths.rootPath()).constData(), 0755), 0);
    vendrel::test::writeAll(paths.projectsFile(), "[]");
    ASSERT_EQ(::chmod(QFile::encodeName(paths.projectsFile()).constData(), 0644), 0);

    ProjectStore store(paths);
    ProjectProfileData project;
    project.id = QStringLiteral("p1");
    project.name = QStringLiteral("private");
    vendrel::test::runTask(store.save({ProjectProfile(project)}));
    vendrel::test::runTask(writePreferenceText(paths, QStringLiteral("appearance.json"), "theme", "dark"));
    vendrel::test::runTask(markSerenaLifecycleRuntimeRefreshed(paths));
    ::umask(umask);

    EXPECT_EQ(modeOf(paths.rootPath()), 0700u);
    EXPECT_EQ(modeOf(paths.logsDirectory()), 0700u);
    for (const QString &name : QDir(paths.rootPath()).entryList(QDir::Files)) {
        EXPECT_EQ(modeOf(paths.filePath(name)), 0600u) << name.toStdString();
    }
    // Keeps the loop above from passing on an empty list, and would show a leftover temporary file
    // as a fourth entry.
    EXPECT_EQ(QDir(paths.rootPath()).entryList(QDir::Files).size(), 3);
    // The folder above is the user's business.
    EXPECT_EQ(modeOf(appData.path()) & 0700, 0700u);
}
