// The token estimate on bytes against the estimate as it was written on
// decoded text (kept here, whole, as the reference): on generated logs
// appended piece by piece, both give the same total after every piece.

#include "services/tunnels/token_estimator.h"
#include "support/serena_log_fixture.h"
#include "support/serena_log_generator.h"
#include "support/serena_log_text_reference.h"
#include "support/test_support.h"


#include <gtest/gtest.h>


using namespace vendrel;
using namespace std::chrono_literals;

namespace {


const QDateTime kCreated = test::SerenaLogIndexRig::start();

struct DifferentialRig : test::SerenaLogIndexRig {
    vendrel::TokenEstimator tokens{index, kCreated};
    test::reference::TokenEstimator expected{index, kCreated};

    // Both estimates once; gives {new, reference}.
    std::pair<qint64, qint64> update() {
        return {test::runTask(tokens.updateSessionTokenEstimate(project)),
                test::runTask(expected.updateSessionTokenEstimate(project))};
    }
};

struct Scenario {
    const char *name;
    unsigned seed;
    qsizetype headBytes;     // written before the first estimate
    qsizetype appendedBytes; // then appended in pieces
    qsizetype largestPiece;
    bool bomAtStart;
};

} // namespace

TEST(TokenEstimatorDifferentialTest, GivesTheTotalsOfTheTextReaderOnGeneratedLogs) {
    const Scenario scenarios[] = {
        {"small pieces from the start", 1, 0, 60000, 700, true},
        {"a long log first read from its last 512 KiB", 2, 900000, 200000, 5000, false},
        {"large appends read at once and in slices", 3, 20000, 4 * TokenEstimator::kSlicedReadBytes,
         2 * TokenEstimator::kSlicedReadBytes, false},
        {"a log of a few lines, byte by byte", 4, 0, 4000, 3, true},
    };
    for (const Scenario &scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        DifferentialRig rig;
        test::SerenaLogGenerator generator(scenario.seed, kCreated.addSecs(10), rig.project,
                                           rig.tree.projectFolder(QStringLiteral("other")));
        const QByteArray activation =
            test::serenaActivationLine(kCreated.addSecs(-60), rig.project).toUtf8() + "\n";
        const QString log = rig.writeLog((scenario.bomAtStart ? QByteArray("\xEF\xBB\xBF") : QByteArray()) + activation +
                                         generator.lines(scenario.headBytes));
        int step = 0;
        const auto [first, firstExpected] = rig.update();
        EXPECT_EQ(first, firstExpected) << "first estimate";
        for (const QByteArray &piece : generator.pieces(generator.lines(scenario.appendedBytes), scenario.largestPiece)) {
            test::SerenaLogTree::append(log, piece);
            const auto [total, expected] = rig.update();
            ASSERT_EQ(total, expected) << "after piece " << step << " of " << piece.size() << " bytes";
            ++step;
        }
        // The log replaced by a shorter one is read from its start by both.
        rig.writeLog(activation + generator.lines(3000));
        const auto [replaced, replacedExpected] = rig.update();
        EXPECT_EQ(replaced, replacedExpected) << "after the log was replaced";
        EXPECT_GT(replaced, 0);
    }
}
