/*
 * Checks that copyFileAtomically replaces a target with the source's bytes and the permissions it
 * is given, and that a copy that fails throws, keeps the old target and leaves no extra file
 * beside it.
 */
#include "core/storage/atomic_file.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace vendrel;

TEST(CopyFileAtomicallyTest, ReplacesWithTheGivenPermissionsAndLeavesNothingBehind) {
    QTemporaryDir dir;
    test::writeAll(dir.filePath("new"), "new bytes");
    test::writeAll(dir.filePath("target/program"), "old bytes");
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    copyFileAtomically(dir.filePath("new"), dir.filePath("target/program"), permissions);
    EXPECT_EQ(test::readAll(dir.filePath("target/program")), QByteArray("new bytes"));
    // 0x7000 covers the three owner bits. Qt also reports the current user's rights in bits of
    // their own, which the given value lacks, so the whole values would differ.
    EXPECT_EQ(QFileInfo(dir.filePath("target/program")).permissions() & 0x7000, permissions & 0x7000);
    // Hidden files are listed too, so a temporary file with a leading dot would be seen.
    EXPECT_EQ(QDir(dir.filePath("target")).entryList(QDir::Files | QDir::Hidden), QStringList{"program"});

    // A source that cannot be read, or a folder in the target's place,
    // changes nothing and leaves no temporary file.
    EXPECT_THROW(copyFileAtomically(dir.filePath("missing"), dir.filePath("target/program"), permissions),
                 std::runtime_error);
    // The folder itself does not show in the list below, as QDir::Files leaves folders out.
    QDir().mkpath(dir.filePath("target/folder/inside"));
    EXPECT_THROW(copyFileAtomically(dir.filePath("new"), dir.filePath("target/folder"), permissions),
                 std::runtime_error);
    EXPECT_EQ(test::readAll(dir.filePath("target/program")), QByteArray("new bytes"));
    EXPECT_EQ(QDir(dir.filePath("target")).entryList(QDir::Files | QDir::Hidden), QStringList{"program"});
}
