// The live tail on bytes against the tail as it was written on decoded text
// (the reference in the test support): on generated logs appended piece by
// piece, both hand out the same text after every piece, and a console shows
// the same of it (the tail hands out a delta too long to be shown whole as
// the console shows it).

#include "services/serena/serena_live_log_tail.h"
#include "support/serena_log_fixture.h"
#include "support/serena_log_generator.h"
#include "support/serena_log_text_reference.h"
#include "support/test_support.h"
#include "utils/console_log_formatter.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

const QDateTime kNow = test::SerenaLogIndexRig::start();

struct DifferentialRig : test::SerenaLogIndexRig {
    SerenaLiveLogTail tail{index, clock};
    test::reference::LiveLogTail expected{index, clock};

    void prime() {
        ASSERT_TRUE(test::runTask(tail.primeSerenaLiveTail(project, std::nullopt)));
        ASSERT_TRUE(test::runTask(expected.primeSerenaLiveTail(project, std::nullopt)));
    }
    // {new, reference as a console shows it}; the reference's text is
    // shown as formatted beside the new one's when it is too long.
    std::pair<QString, QString> delta() {
        const QString got = test::runTask(tail.readSerenaLiveDelta(project));
        const QString reference = test::runTask(expected.readSerenaLiveDelta(project));
        if (reference.size() > kConsoleTextMaxChars) {
            EXPECT_EQ(formatConsoleLog(got), formatConsoleLog(reference));
        }
        return {got, shortenedConsoleText(reference)};
    }
};

struct Scenario {
    const char *name;
    unsigned seed;
    qsizetype headBytes;
    qsizetype appendedBytes;
    qsizetype largestPiece;
};

} // namespace

TEST(SerenaLiveLogTailDifferentialTest, HandsOutTheTextOfTheTextReaderOnGeneratedLogs) {
    const Scenario scenarios[] = {
        {"small pieces", 11, 1000, 80000, 900},
        {"a long log followed from its last 220,000 bytes", 12, 700000, 150000, 6000},
        {"large appends read on the worker thread", 13, 0, 2500000, 1100000},
        {"byte by byte", 14, 0, 3000, 3},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        DifferentialRig rig;
        test::SerenaLogGenerator generator(scenario.seed, kNow, rig.project,
                                           rig.tree.projectFolder(QStringLiteral("other")));
        const QByteArray activation = test::serenaActivationLine(kNow, rig.project).toUtf8() + "\n";
        const QString log = rig.writeLog(QByteArray("\xEF\xBB\xBF") + activation + generator.lines(scenario.headBytes));
        rig.prime();
        int step = 0;
        qsizetype shown = 0;
        for (const QByteArray &piece : generator.pieces(generator.lines(scenario.appendedBytes), scenario.largestPiece)) {
            test::SerenaLogTree::append(log, piece);
            const auto [delta, expected] = rig.delta();
            ASSERT_EQ(delta, expected) << "after piece " << step << " of " << piece.size() << " bytes";
            shown += delta.size();
            ++step;
        }
        EXPECT_GT(shown, 0);
        // A log cut short is read again from its start by both.
        rig.writeLog(activation + generator.lines(2000));
        const auto [cut, cutExpected] = rig.delta();
        EXPECT_EQ(cut, cutExpected) << "after the log was cut";
    }
}

TEST(SerenaLiveLogTailDifferentialTest, ARunningLargeReadIsTheOnlyOne) {
    DifferentialRig rig;
    const QByteArray activation = test::serenaActivationLine(kNow, rig.project).toUtf8() + "\n";
    const QString log = rig.writeLog(activation);
    rig.prime();
    EXPECT_EQ(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)), QString::fromUtf8(activation));
    const QByteArray line = test::serenaResultLine(kNow.addSecs(1), QStringLiteral("text")).toUtf8() + "\n";
    QByteArray large;
    while (large.size() <= SerenaLiveLogTail::kWorkerThreadBytes) {
        large += line;
    }
    test::SerenaLogTree::append(log, large);

    // A second call while the first reads gets nothing: the bytes are the
    // first one's, handed out once.
    QCoro::Task<QString> first = rig.tail.readSerenaLiveDelta(rig.project);
    EXPECT_EQ(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)), QString());
    EXPECT_EQ(test::runTask(std::move(first)), shortenedConsoleText(QString::fromUtf8(large)));
    EXPECT_EQ(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)), QString());
}
