#include "core/embedded_assets.h"

#include "services/serena/serena_lifecycle_extension_service.h"
#include "support/test_support.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

QByteArray resourceBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(EmbeddedAssetsTest, TheProgramCarriesTheFilesItReadsAtRunTime) {
    // Read from the program itself, not from a folder beside it.
    const QByteArray icon = resourceBytes(embedded_assets::applicationIcon());
    EXPECT_EQ(icon, test::readAll(test::assetsDirectory() + "/app_icon.png"));
    EXPECT_FALSE(QImage::fromData(icon).isNull());
    const QByteArray module = resourceBytes(embedded_assets::lifecycleToolsModule());
    EXPECT_EQ(module, test::readAll(test::assetsDirectory() + "/serena/lifecycle_tools.py"));
    EXPECT_FALSE(module.isEmpty());
    EXPECT_EQ(SerenaLifecycleExtensionService::defaultAssetPath(), embedded_assets::lifecycleToolsModule());
}

TEST(EmbeddedAssetsTest, TheIconFileForOtherProgramsIsKeptEqualToTheEmbeddedOne) {
    QTemporaryDir dir;
    const QByteArray icon = test::readAll(test::assetsDirectory() + "/app_icon.png");
    const QString folder = dir.filePath("data/VendrelMivlo");

    // Made with its folder, then left alone while it is right.
    const QString path = embedded_assets::applicationIconFile(folder);
    EXPECT_EQ(path, folder + "/app_icon.png");
    EXPECT_EQ(test::readAll(path), icon);
    EXPECT_EQ(embedded_assets::applicationIconFile(folder), path);

    // A changed or cut file is written again.
    for (const QByteArray &damaged : {QByteArray("not a picture"), icon.left(icon.size() / 2), QByteArray()}) {
        test::writeAll(path, damaged);
        EXPECT_EQ(embedded_assets::applicationIconFile(folder), path);
        EXPECT_EQ(test::readAll(path), icon);
    }

    // A folder that cannot be made gives no file, and no failure.
    test::writeAll(dir.filePath("blocked"), "a file where the folder should be");
    EXPECT_EQ(embedded_assets::applicationIconFile(dir.filePath("blocked/VendrelMivlo")), QString());
    EXPECT_EQ(embedded_assets::applicationIconFile(QString()), QString());
}

} // namespace
} // namespace vendrel
