// The version the program shows comes from the build: the project's version
// and the build number, not a fixed text.

#include "controllers/build_version.h"

#include "controllers/app_controller.h"
#include "support/app_controller_fixture.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;

TEST(BuildVersionTest, TheControllerShowsTheBuildsVersionAndNumber) {
    const PackageVersion built = buildVersion();
    EXPECT_EQ(built.version, QStringLiteral(VENDREL_EXPECTED_VERSION));
    EXPECT_EQ(built.buildNumber, QStringLiteral(VENDREL_EXPECTED_BUILD_NUMBER));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]+$")).match(built.buildNumber).hasMatch())
        << built.buildNumber.toStdString();
    // Only a distribution's packaging marks its build as updated by it.
    EXPECT_EQ(built.packaged, static_cast<bool>(VENDREL_EXPECTED_PACKAGED));
    // Built from a git checkout, the number counts its commits.
    if (QFileInfo::exists(QDir(test::sourceDirectory()).filePath(QStringLiteral(".git")))) {
        EXPECT_GT(built.buildNumber.toLongLong(), 0);
    }

    // The controller, left to its own source of the version, shows both.
    test::ControllerSetup setup;
    setup.configure = [](AppControllerOptions &options) { options.packageVersion = {}; };
    test::ControllerFixture f(setup);
    f.initialize();
    f.advance(100ms);
    EXPECT_EQ(f.controller->version(), built.version + QLatin1Char('.') + built.buildNumber);
    EXPECT_EQ(f.controller->installedFromPackage(), built.packaged);
}

} // namespace
} // namespace vendrel
