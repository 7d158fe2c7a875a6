#include "platform/memory_release.h"

#include <QByteArray>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace vendrel;

namespace {

qint64 residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

} // namespace

TEST(MemoryReleaseTest, FreedPagesBetweenLiveBlocksGoBackToTheSystem) {
#if !defined(__GLIBC__)
    GTEST_SKIP() << "only the GNU C library hands free pages back on request";
#else
    // 64 MiB in small blocks, as a flood of console words takes them, with
    // every 64th block still in use when the others are freed: the heap
    // cannot shrink from its top, the free runs between the live blocks stay
    // resident until they are handed back.
    std::vector<char *> blocks;
    blocks.reserve(65536);
    for (int i = 0; i < 65536; ++i) {
        char *block = static_cast<char *>(std::malloc(1000));
        std::fill(block, block + 1000, char(i));
        blocks.push_back(block);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (i % 64 != 63) {
            std::free(blocks[i]);
        }
    }
    const qint64 freed = residentKb();
    releaseFreeMemory();
    const qint64 released = residentKb();
    for (std::size_t i = 63; i < blocks.size(); i += 64) {
        std::free(blocks[i]);
    }
    ASSERT_GT(freed, 0);
    EXPECT_LT(released, freed - 32 * 1024) << freed << " kB before, " << released << " kB after";
#endif
}
