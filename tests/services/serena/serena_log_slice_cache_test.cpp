#include "services/serena/serena_log_slice_cache.h"
#include "support/serena_log_fixture.h"
#include "support/test_support.h"

#include <QFile>
#include <QFileInfo>

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace vendrel;

// Whatever was kept, every read gives the file's bytes as they are now; the
// file is read again only for bytes memory does not hold for the file as it
// is.
TEST(SerenaLogSliceCacheTest, ServesTheFilesBytesAndReadsOnlyWhatItLacks) {
    test::SerenaLogTree tree;
    const QString path = tree.writeLog(QStringLiteral("day"), QStringLiteral("mcp_a.txt"), QByteArray(1000, 'a'));
    SerenaLogSliceCache slices;
    const auto fileBytes = [&](qint64 start, qint64 length) { return test::readAll(path).mid(start, length - start); };
    struct Step {
        const char *what;
        std::function<void()> change;
        qint64 start;
        qint64 reads;  // file reads so far
        qint64 bytes;  // bytes read so far
    };
    const Step steps[] = {
        {"the last 400 bytes", [] {}, 600, 1, 400},
        {"inside them", [] {}, 800, 1, 400},
        {"from before them: only the front", [] {}, 100, 2, 900},
        {"the file grew", [&] { test::SerenaLogTree::append(path, QByteArray(50, 'b')); }, 900, 3, 1050},
        {"replaced by a longer file", [&] { test::writeAll(path, QByteArray(1200, 'c')); }, 900, 4, 1350},
        {"replaced by a shorter file", [&] { test::writeAll(path, QByteArray(300, 'd')); }, 0, 5, 1650},
        {"the same again", [] {}, 0, 5, 1650},
    };
    // The slices of every other step stay held by their reader: they keep
    // their bytes while the cache reads on; the others give their memory
    // back to the cache.
    std::vector<std::pair<QByteArray, QByteArray>> held;  // the slice, a copy of it
    bool hold = true;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const qint64 length = QFileInfo(path).size();
        const QByteArray bytes = slices.read(path, step.start, length);
        EXPECT_EQ(bytes, fileBytes(step.start, length));
        EXPECT_EQ(slices.fileReads(), step.reads);
        EXPECT_EQ(slices.bytesRead(), step.bytes);
        if (hold) {
            held.emplace_back(bytes, QByteArray(bytes.constData(), bytes.size()));
        }
        hold = !hold;
    }
    for (const auto &[slice, copy] : held) {
        EXPECT_EQ(slice, copy);
    }
    EXPECT_TRUE(slices.read(path, 300, 300).isEmpty());
    QFile::remove(path);
    EXPECT_THROW(slices.read(path, 0, 300), std::runtime_error);
}
