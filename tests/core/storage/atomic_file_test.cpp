/*
 * Checks how state files are replaced and read back: through a temporary file named like the
 * target plus ".tmp", which a later read may move into place if the target is gone. Further tests
 * cover the order in which environment variables decide the data folder, and the size bound shared
 * by the readers. The tests plant files and folders under those exact names, so they depend on the
 * ".tmp" suffix.
 */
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
    // The write has to fail at the temporary file, before the target is touched; that is why the
    // old bytes are still there afterwards.
    EXPECT_THROW(writeFileAtomically(path, "new"), std::runtime_error);
    EXPECT_EQ(test::readAll(path), QByteArray("old"));
}

TEST(AtomicFileTest, RecoversACompleteTemporaryOnlyWhenTheTargetIsMissing) {
    QTemporaryDir dir;
    const QString path = dir.filePath("projects.json");
    // Stands for the caller's test of completeness: here a leading '[' is enough.
    const auto complete = [](const QByteArray &data) { return data.startsWith('['); };
    test::writeAll(path + ".tmp", "[1]");
    EXPECT_EQ(readFileRecoveringTemporary(path, complete), QByteArray("[1]"));
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));

    // The first read moved "[1]" into place, so now both files exist and the newer temporary must
    // be passed over.
    test::writeAll(path + ".tmp", "[2]");
    EXPECT_EQ(readFileRecoveringTemporary(path, complete), QByteArray("[1]")); // target wins

    QFile::remove(path);
    test::writeAll(path + ".tmp", "[tor");
    // This check turns everything down. The one above would have accepted "[tor", as it starts
    // with '['.
    EXPECT_EQ(readFileRecoveringTemporary(path, [](const QByteArray &) { return false; }), std::nullopt);
}

TEST(AppPathsTest, RootFollowsTheEnvironmentAndIgnoresBlankValues) {
    QTemporaryDir dir;
    {
        test::ScopedEnvironment appData("APPDATA", dir.path());
        EXPECT_EQ(AppPaths::current().rootPath(), dir.path() + "/VendrelMivlo");
    }
    {
        // APPDATA comes first, then XDG_DATA_HOME, then .local/share under HOME. Three spaces
        // count as unset, so the second one decides here.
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

// Every reader of state files refuses a file one byte past the bound, by
// name, and leaves it where it is; a file of exactly the bound is read.
TEST(AtomicFileTest, StateFilesPastTheirBoundAreRefusedAndKept) {
    QTemporaryDir dir;
    const QString path = dir.filePath("state.json");
    const auto accept = [](const QByteArray &) { return true; };
    // The lambdas hold path and accept by reference; both live until the end of the test. The
    // third reader finds its bytes in the temporary file, with no target present.
    const struct {
        const char *name;
        QString written; // where the bytes lie
        std::function<std::optional<QByteArray>()> read;
    } readers[] = {
        {"plain", path, [&] { return readFileIfExists(path); }},
        {"recovering", path, [&] { return readFileRecoveringTemporary(path, accept); }},
        {"recovering a temporary", path + ".tmp", [&] { return readFileRecoveringTemporary(path, accept); }},
        {"JSON object", path,
         [&]() -> std::optional<QByteArray> {
             const std::optional<Json> object = readJsonObjectRecoveringTemporary(path);
             return object ? std::optional<QByteArray>(dumpJson(*object)) : std::nullopt;
         }},
    };
    const QByteArray object = R"({"a":1})";
    for (const auto &reader : readers) {
        SCOPED_TRACE(reader.name);
        // Both names are cleared because a recovering read leaves a target behind, and that target
        // would win over the next temporary file.
        QFile::remove(path);
        QFile::remove(path + ".tmp");
        // Padding with spaces reaches exactly the bound and keeps the text valid JSON, so the
        // object reader can accept it as well.
        test::writeAll(reader.written, object.leftJustified(kMaximumStateFileBytes, ' '));
        const std::optional<QByteArray> read = reader.read();
        ASSERT_TRUE(read);
        // Only the start is compared: the plain readers give back the padding, while the JSON case
        // gives the object written out anew without it.
        EXPECT_TRUE(read->startsWith(object));

        QFile::remove(path);
        QFile::remove(path + ".tmp");
        const QByteArray over = object.leftJustified(kMaximumStateFileBytes + 1, ' ');
        test::writeAll(reader.written, over);
        try {
            reader.read();
            // Reached only if the read did not throw. It records a failure without throwing, so
            // the catch below does not swallow it.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(QString::fromUtf8(error.what()),
                      "Cannot read " + QDir::toNativeSeparators(reader.written) + ": the file is larger than 1 MiB.");
        }
        // For the temporary file this also shows that a refused one is not moved to the target's
        // name.
        EXPECT_EQ(test::readAll(reader.written), over);
    }
    // A bound of the caller's own.
    test::writeAll(path, "12345");
    EXPECT_EQ(readFileIfExists(path, 5), QByteArray("12345"));
    EXPECT_THROW(readFileIfExists(path, 4), std::runtime_error);
}
