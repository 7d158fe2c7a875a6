#include "core/storage/app_paths.h"
#include "core/storage/atomic_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace vendrel;

TEST(AtomicFileTest, ReplacesTheTargetAndLeavesNoTemporary) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state.json");
    test::writeAll(path, "old");
    writeFileAtomically(path, "new");
    EXPECT_EQ(test::readAll(path), QByteArray("new"));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}

TEST(AtomicFileTest, FailedWriteKeepsTheOldFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state.json");
    test::writeAll(path, "old");
    QDir().mkpath(path + ".tmp"); // a folder in the way of the temporary file
    EXPECT_THROW(writeFileAtomically(path, "new"), std::runtime_error);
    EXPECT_EQ(test::readAll(path), QByteArray("old"));
}

TEST(AtomicFileTest, RecoversACompleteTemporaryOnlyWhenTheTargetIsMissing) {
    QTemporaryDir dir;
    const QString path = dir.filePath("projects.json");
    const auto complete = [](const QByteArray &data) { return data.startsWith('['); };
    test::writeAll(path + ".tmp", "[1]");
    EXPECT_EQ(readFileRecoveringTemporary(path, complete), QByteArray("[1]"));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    test::writeAll(path + ".tmp", "[2]");
    EXPECT_EQ(readFileRecoveringTemporary(path, complete), QByteArray("[1]")); // target wins

    QFile::remove(path);
    test::writeAll(path + ".tmp", "[tor");
    EXPECT_EQ(readFileRecoveringTemporary(path, [](const QByteArray &) { return false; }), std::nullopt);
}

TEST(AppPathsTest, RootFollowsTheEnvironmentAndIgnoresBlankValues) {
    QTemporaryDir dir;
    {
        test::ScopedEnvironment appData("APPDATA", dir.path());
        EXPECT_EQ(AppPaths::current().rootPath(), dir.path() + "/VendrelMivlo");
    }
    {
        test::ScopedEnvironment appData("APPDATA", "   ");
        test::ScopedEnvironment xdg("XDG_DATA_HOME", dir.path() + "/xdg");
        EXPECT_EQ(AppPaths::current().rootPath(), dir.path() + "/xdg/VendrelMivlo");
    }
    {
        auto appData = test::ScopedEnvironment::unset("APPDATA");
        auto xdg = test::ScopedEnvironment::unset("XDG_DATA_HOME");
        test::ScopedEnvironment home("HOME", dir.path() + "/home");
        EXPECT_EQ(AppPaths::current().rootPath(), dir.path() + "/home/.local/share/VendrelMivlo");
    }
}

TEST(AppPathsTest, EnsureCreatedMakesRootAndLogs) {
    test::TemporaryAppData data;
    const AppPaths paths = AppPaths::current();
    test::runTask(paths.ensureCreated());
    EXPECT_TRUE(QFileInfo(paths.logsDirectory()).isDir());
    EXPECT_EQ(paths.projectsFile(), data.dataRoot() + "/projects.json");
}
