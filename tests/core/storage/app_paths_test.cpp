#include "core/storage/app_paths.h"
#include "support/test_support.h"

#include <QDir>

#include <gtest/gtest.h>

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
        EXPECT_FALSE(homeDirectory().trimmed().isEmpty());
    }
}
