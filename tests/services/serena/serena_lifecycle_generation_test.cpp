/*
 * Checks the marker file that tells for which lifecycle generation the runtime was last refreshed.
 * One function compares the file with the current generation and asks for a refresh on a mismatch;
 * the other writes the current generation, after which no refresh is needed. Each test works on
 * temporary application data, created before AppPaths::current() is taken.
 */
#include "services/serena/serena_lifecycle_generation.h"

#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace vendrel;

// The whole trimmed content has to equal the generation, so a file that starts with v5 and goes on
// with v6 still asks for a refresh.
TEST(SerenaLifecycleGenerationTest, OnlyTheCurrentGenerationCountsAsRefreshed) {
    struct Case {
        const char *label;
        std::optional<QByteArray> marker; // none: no file
        bool required;
    };
    const QList<Case> cases{
        {"no marker", std::nullopt, true},
        {"current", QByteArray("chatgpt-lifecycle-v5\n"), false},
        {"current with blanks and CR LF", QByteArray("  chatgpt-lifecycle-v5 \r\n"), false},
        {"current without a line break", QByteArray("chatgpt-lifecycle-v5"), false},
        {"an earlier generation", QByteArray("chatgpt-lifecycle-v4\n"), true},
        {"empty", QByteArray(""), true},
        {"two generations", QByteArray("chatgpt-lifecycle-v5\nchatgpt-lifecycle-v6\n"), true},
    };
    for (const Case &c : cases) {
        test::TemporaryAppData appData;
        const AppPaths paths = AppPaths::current();
        const QString marker = serenaLifecycleGenerationMarkerPath(paths);
        EXPECT_EQ(QFileInfo(marker).fileName(), "serena_lifecycle_runtime_generation.txt");
        if (c.marker) {
            test::writeAll(marker, *c.marker);
        }
        EXPECT_EQ(test::runTask(isSerenaLifecycleRuntimeRefreshRequired(paths)), c.required) << c.label;
    }
}

TEST(SerenaLifecycleGenerationTest, MarkingWritesTheGenerationAndEndsTheRefresh) {
    test::TemporaryAppData appData;
    const AppPaths paths = AppPaths::current();
    EXPECT_TRUE(test::runTask(isSerenaLifecycleRuntimeRefreshRequired(paths)));
    EXPECT_TRUE(QFileInfo(paths.rootPath()).isDir()); // the data directory was made
    // This is longer than the text written next, so a write that left old bytes behind would show.
    test::writeAll(serenaLifecycleGenerationMarkerPath(paths), "chatgpt-lifecycle-v4 and much more text\n");
    test::runTask(markSerenaLifecycleRuntimeRefreshed(paths));
    EXPECT_EQ(test::readAll(serenaLifecycleGenerationMarkerPath(paths)), QByteArray("chatgpt-lifecycle-v5\n"));
    EXPECT_FALSE(test::runTask(isSerenaLifecycleRuntimeRefreshRequired(paths)));
}

TEST(SerenaLifecycleGenerationTest, AnUnreadableMarkerMeansARefreshAndAFailedWriteIsRaised) {
    test::TemporaryAppData appData;
    const AppPaths paths = AppPaths::current();
    // Makes both reading and writing fail: the read error counts as an outdated marker, the write
    // error reaches the caller.
    QDir().mkpath(serenaLifecycleGenerationMarkerPath(paths)); // a folder where the file belongs
    EXPECT_TRUE(test::runTask(isSerenaLifecycleRuntimeRefreshRequired(paths)));
    EXPECT_THROW(test::runTask(markSerenaLifecycleRuntimeRefreshed(paths)), std::runtime_error);
}
