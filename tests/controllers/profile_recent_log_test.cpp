/*
 * Checks how the end of a log is read for display: the last lines, without the blank ones at the
 * tail, joined by CR LF whatever the file itself used. One test covers a single file, including
 * one too large to be read whole, and the other covers a runtime log whose earlier lines have
 * moved to a second file.
 */
#include "controllers/profile_recent_log.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(ProfileRecentLogTest, LastLinesOfALogWithoutTrailingBlanksOrAPartialFirstLine) {
    QTemporaryDir dir;
    const auto write = [&](const QByteArray &bytes) {
        const QString path = dir.filePath(QStringLiteral("runtime.log"));
        // The file is closed when the lambda returns, which flushes the bytes, so the reader that
        // gets the path sees the full content.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        return path;
    };
    QByteArray big;
    for (int i = 0; i < 5000; ++i) {
        big += "2026-12-16T05:00:00.000 [HEALTH] probe " + QByteArray::number(i) + "\r\n";
    }
    const struct {
        const char *name;
        QByteArray bytes;
        int maxLines;
        QString expected;
    } cases[] = {
        {"CR LF lines, blank tail", "a\r\nb\r\nc\r\n\r\n\r\n", 40, QStringLiteral("a\r\nb\r\nc")},
        {"only the last lines", "a\nb\nc\nd\n", 2, QStringLiteral("c\r\nd")},
        {"empty", "", 40, QString()},
        {"blanks only", "\r\n  \r\n", 40, QString()},
        {"no lines wanted", "a\n", 0, QString()},
        {"a large log: its end, no cut line", big, 2,
         QStringLiteral("2026-12-16T05:00:00.000 [HEALTH] probe 4998\r\n2026-12-16T05:00:00.000 [HEALTH] probe 4999")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lastLinesOfFile(write(c.bytes), c.maxLines), c.expected);
    }
    // A large log read from its last 64 KiB starts on a whole line.
    const QStringList lines = lastLinesOfFile(write(big), 100000).split(QStringLiteral("\r\n"));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("2026-12-16T05:00:00.000 [HEALTH] probe ")));
    // Asks for more lines than exist, so only the size limit cuts. The last lines are 45 bytes
    // long, and 65536 / 45 leaves room for about 1456 of them out of 5000.
    EXPECT_LT(lines.size(), 5000);
    // A missing file and an empty path both give empty text rather than an error.
    EXPECT_EQ(lastLinesOfFile(dir.filePath(QStringLiteral("missing.log")), 10), QString());
    EXPECT_EQ(lastLinesOfFile(QString(), 10), QString());
}

TEST(ProfileRecentLogTest, JustAfterTheRuntimeLogMovedOnTheLinesBeforeComeFromTheOlderLog) {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("p-1.log"));
    const auto write = [](const QString &path, const QByteArray &bytes) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    write(log + QStringLiteral(".1"), "a\r\nb\r\nc\r\n");
    write(log, "d\r\ne\r\n");
    // Two of the four lines are in the current log, so the other two are the last of the ".1"
    // file, placed before them.
    EXPECT_EQ(lastLinesOfRuntimeLog(log, 4), QStringLiteral("b\r\nc\r\nd\r\ne"));
    EXPECT_EQ(lastLinesOfRuntimeLog(log, 2), QStringLiteral("d\r\ne"));
    // An empty current log must not hide the older one: both lines now come from there.
    write(log, "");
    EXPECT_EQ(lastLinesOfRuntimeLog(log, 2), QStringLiteral("b\r\nc"));
}

} // namespace
} // namespace vendrel
