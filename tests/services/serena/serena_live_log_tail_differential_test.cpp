// The live tail on bytes against the tail as it was written on decoded text
// (the reference in the test support): on generated logs appended piece by
// piece, both hand out the same text after every piece (the tail hands out a
// delta too long to be shown whole as the console shows it: its newest lines
// and the count of those before them).

#include "services/serena/serena_live_log_tail.h"
#include "support/serena_log_fixture.h"
#include "support/serena_log_generator.h"
#include "support/serena_log_text_reference.h"
#include "support/test_support.h"
#include "utils/console_log_formatter.h"

#include <gtest/gtest.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace vendrel {
// Readable failures.
void PrintTo(const SerenaLiveDelta &delta, std::ostream *out) {
    *out << delta.skippedLines() << " lines skipped, then " << delta.text().size() << " characters: \""
         << delta.text().left(200).toStdString() << (delta.text().size() > 200 ? "…" : "") << '"';
}
} // namespace vendrel

namespace {

const QDateTime kNow = test::SerenaLogIndexRig::start();

struct DifferentialRig : test::SerenaLogIndexRig {
    SerenaLiveLogTail tail{index, clock};
    test::reference::LiveLogTail expected{index, clock};

    void prime() {
        ASSERT_TRUE(test::runTask(tail.primeSerenaLiveTail(project, std::nullopt)));
        ASSERT_TRUE(test::runTask(expected.primeSerenaLiveTail(project, std::nullopt)));
    }
    // {new, reference as a console shows it}.
    std::pair<SerenaLiveDelta, SerenaLiveDelta> delta() {
        const SerenaLiveDelta got = test::runTask(tail.readSerenaLiveDelta(project));
        return {got, shownOf(test::runTask(expected.readSerenaLiveDelta(project)))};
    }
    // A whole delta as a console is handed it: its newest lines within
    // 120,000 characters and the count of the lines before them.
    static SerenaLiveDelta shownOf(const QString &whole) {
        const qsizetype start = newestConsoleLinesStart(whole, kConsoleTextMaxChars);
        return SerenaLiveDelta(whole.mid(start), countConsoleLineFeeds(QStringView(whole).first(start)));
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
            shown += delta.text().size();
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
    EXPECT_EQ(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)).text(), QString::fromUtf8(activation));
    const QByteArray line = test::serenaResultLine(kNow.addSecs(1), QStringLiteral("text")).toUtf8() + "\n";
    QByteArray large;
    while (large.size() <= SerenaLiveLogTail::kWorkerThreadBytes) {
        large += line;
    }
    test::SerenaLogTree::append(log, large);

    // A second call while the first reads gets nothing: the bytes are the
    // first one's, handed out once.
    QCoro::Task<SerenaLiveDelta> first = rig.tail.readSerenaLiveDelta(rig.project);
    EXPECT_TRUE(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)).isEmpty());
    EXPECT_EQ(test::runTask(std::move(first)), DifferentialRig::shownOf(QString::fromUtf8(large)));
    EXPECT_TRUE(test::runTask(rig.tail.readSerenaLiveDelta(rig.project)).isEmpty());
}
