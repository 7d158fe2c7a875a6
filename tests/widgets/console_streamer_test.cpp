#include "core/clock.h"
#include "utils/console_log_formatter.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"
#include "support/console_reading.h"

#include <QApplication>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

class ConsoleStreamerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>();
        streamer = std::make_unique<ConsoleStreamer>(clock);
        streamer->setLiveGate([this] { return live; });
        connect();
    }
    void connect() {
        QObject::connect(streamer.get(), &ConsoleStreamer::contentChanged, [this] {
            shownAt.append(clock->monotonicMs());
            shownChars.append(streamer->buffer().totalChars());
        });
    }

    // Lets zero-delay callbacks ("after the next frame") run.
    static void settle() {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    }
    // Moves the clock on a millisecond at a time, as a real event loop would
    // see it.
    void advance(int ms) {
        for (int i = 0; i < ms; ++i) {
            clock->advance(1ms);
            settle();
        }
    }
    static QString words(int count) {
        QString text;
        for (int i = 0; i < count; ++i) {
            text += QStringLiteral("w%1 ").arg(i);
        }
        return text;
    }

    bool live = true;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<ConsoleStreamer> streamer;
    QList<qint64> shownAt;
    QList<qsizetype> shownChars;
};

} // namespace

TEST_F(ConsoleStreamerTest, AWordWithTrailingBlankShowsOneTickLater) {
    streamer->queueText(QStringLiteral("hello "));
    EXPECT_TRUE(streamer->isStreaming());
    advance(106);
    EXPECT_EQ(streamer->buffer().totalChars(), 0);
    advance(1);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("hello "));
    EXPECT_EQ(shownAt, (QList<qint64>{107}));
    EXPECT_FALSE(streamer->isStreaming());
}

TEST_F(ConsoleStreamerTest, AnUnfinishedWordWaitsForTheSmoothingPause) {
    streamer->queueText(QStringLiteral("hel"));
    advance(20);
    streamer->queueText(QStringLiteral("lo")); // restarts the 40 ms pause
    EXPECT_FALSE(streamer->isStreaming());
    advance(39);
    EXPECT_FALSE(streamer->isStreaming());
    advance(1);
    EXPECT_TRUE(streamer->isStreaming());
    advance(106);
    EXPECT_EQ(streamer->buffer().totalChars(), 0);
    advance(1);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("hello"));
    EXPECT_EQ(shownAt, (QList<qint64>{20 + 40 + 107}));
}

TEST_F(ConsoleStreamerTest, TicksFollowThePacingOfTheRemainingBacklog) {
    QSignalSpy state(streamer.get(), &ConsoleStreamer::streamingStateChanged);
    streamer->queueText(words(100));
    EXPECT_EQ(streamer->backlog(), 100);
    EXPECT_TRUE(streamer->isCatchingUp());
    QList<qsizetype> backlogs;
    QObject::connect(streamer.get(), &ConsoleStreamer::contentChanged,
                     [&] { backlogs.append(streamer->backlog()); });
    advance(2000);
    ASSERT_GE(shownAt.size(), 4);
    // Backlog 100: the first tick after 67 ms, with at least its 8 words.
    EXPECT_EQ(shownAt.first(), 67);
    EXPECT_LE(backlogs.first(), 92);
    // Every gap matches the step of the backlog left after the previous tick,
    // and every tick takes at least that step's words.
    for (qsizetype i = 1; i < shownAt.size(); ++i) {
        EXPECT_EQ(shownAt[i] - shownAt[i - 1], pacingForBacklog(backlogs[i - 1]).tickMs) << i;
        EXPECT_GE(backlogs[i - 1] - backlogs[i],
                  std::min(backlogs[i - 1], qsizetype(pacingForBacklog(backlogs[i - 1]).segmentsPerTick)))
            << i;
    }
    // The last word is on screen within the bound of its wait, in one tick's
    // step of it.
    EXPECT_EQ(backlogs.last(), 0);
    EXPECT_LE(shownAt.last(), ConsoleStreamer::showWithinMs + 107);
    EXPECT_FALSE(streamer->isCatchingUp());
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_EQ(streamer->buffer().plainText(), words(100));
    EXPECT_EQ(streamer->skippedLines(), 0);
    // idle -> catching up -> streaming -> idle.
    EXPECT_EQ(state.count(), 3);
}

namespace {

// "L<n> " and nine words: one numbered line of a flood.
QString floodLine(int n) { return QStringLiteral("L%1 alpha beta gamma delta epsilon zeta eta theta iota\n").arg(n); }

test::ShownLines readShown(const ConsoleRenderBuffer &buffer) {
    static const QRegularExpression numbered(QStringLiteral("^L([0-9]+) alpha"));
    return test::readShownLines(buffer.plainText(), numbered);
}

} // namespace

TEST_F(ConsoleStreamerTest, AFloodSkipsAheadToTheNewestLinesAndSaysHowManyItLeftOut) {
    // 2,000 lines a second for 2 s, two lines every millisecond.
    qsizetype largestBacklog = 0;
    int sent = 0;
    for (int ms = 0; ms < 2000; ++ms) {
        streamer->queueText(floodLine(sent) + floodLine(sent + 1));
        sent += 2;
        largestBacklog = std::max(largestBacklog, streamer->backlog());
        advance(1);
    }
    EXPECT_LE(largestBacklog, ConsoleStreamer::maxQueuedWords);
    // Within a second of the last line it is on screen.
    advance(1000);
    const test::ShownLines shown = readShown(streamer->buffer());
    ASSERT_FALSE(shown.numbers.isEmpty());
    EXPECT_EQ(shown.numbers.last(), sent - 1);
    EXPECT_TRUE(shown.ordered);
    // Lines were skipped, noted on lines of their own, and every line not
    // shown is counted by a note (give or take the line a skip cut short).
    EXPECT_GE(shown.notes, 1);
    const qint64 missing = sent - shown.numbers.size();
    EXPECT_GT(missing, 0);
    EXPECT_NEAR(double(shown.noted), double(missing), double(shown.notes));
    EXPECT_EQ(streamer->skippedLines(), shown.noted);
    // Well within what a tick shows smoothly: notes come in bursts at most a
    // few times a second, not one per line.
    EXPECT_LE(shown.notes, 2 * 8);
    EXPECT_FALSE(streamer->isStreaming());
}

TEST_F(ConsoleStreamerTest, AHugeAppendKeepsOnlyItsNewestLinesQueued) {
    // About 10 MiB in one piece, after some text already queued.
    streamer->queueText(words(50));
    QString text;
    const int lines = 160000;
    text.reserve(lines * 64);
    for (int i = 0; i < lines; ++i) {
        text += floodLine(i);
    }
    streamer->queueText(text);
    EXPECT_LE(streamer->backlog(), ConsoleStreamer::maxQueuedChars / 8);
    advance(1000);
    const test::ShownLines shown = readShown(streamer->buffer());
    ASSERT_FALSE(shown.numbers.isEmpty());
    EXPECT_EQ(shown.numbers.last(), lines - 1);
    EXPECT_TRUE(shown.ordered);
    EXPECT_EQ(shown.notes, 1);
    EXPECT_NEAR(double(shown.noted), double(lines - shown.numbers.size()), 1.0);
    // The words queued before the append were skipped with it: the note
    // comes first.
    EXPECT_TRUE(streamer->buffer().plainText().startsWith(QChar(0x2026)));
}

TEST_F(ConsoleStreamerTest, ATrickleIsNeverSkipped) {
    // 20 lines a second for 3 s: shown whole, in order, with no note.
    int sent = 0;
    for (int ms = 0; ms < 3000; ms += 50) {
        streamer->queueText(floodLine(sent++));
        advance(50);
    }
    advance(1000);
    const test::ShownLines shown = readShown(streamer->buffer());
    EXPECT_EQ(shown.notes, 0);
    EXPECT_EQ(shown.numbers.size(), sent);
    EXPECT_TRUE(shown.ordered);
}

TEST_F(ConsoleStreamerTest, ALateTickRestartsTheScheduleInsteadOfBursting) {
    streamer->queueText(words(100));
    settle();
    // The event loop is blocked for half a second: the first tick runs late.
    clock->advance(500ms);
    settle();
    // The tick that was due at 67 ran, then the schedule restarted at 500:
    // one more tick at once, not six to catch up.
    EXPECT_EQ(shownAt.size(), 2);
    EXPECT_EQ(shownAt.last(), 500);
    // From there on the step of the backlog left.
    const int step = pacingForBacklog(streamer->backlog()).tickMs;
    advance(step - 1);
    EXPECT_EQ(shownAt.size(), 2);
    advance(1);
    EXPECT_EQ(shownAt.size(), 3);
}

TEST_F(ConsoleStreamerTest, AClosedGateDropsTheQueueAtTheNextTick) {
    streamer->queueText(words(500));
    EXPECT_EQ(streamer->backlog(), 500);
    live = false;
    advance(200);
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_EQ(streamer->buffer().totalChars(), 0);
    EXPECT_TRUE(shownAt.isEmpty());

    // Shown again: only what arrives afterwards streams.
    live = true;
    streamer->queueText(QStringLiteral("later "));
    advance(107);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("later "));
}

TEST_F(ConsoleStreamerTest, ClearDropsTheQueueAndShowsOnlyLaterText) {
    streamer->queueText(QStringLiteral("first "));
    advance(107);
    streamer->queueText(words(50) + QStringLiteral("tail"));
    advance(100);
    ASSERT_TRUE(streamer->isStreaming());
    streamer->clear();
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_TRUE(streamer->buffer().isEmpty());
    advance(1000);
    EXPECT_TRUE(streamer->buffer().isEmpty()); // held-back "tail" went too
    streamer->queueText(QStringLiteral("next "));
    advance(107);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("next "));
}

TEST_F(ConsoleStreamerTest, DestroyingWhileTimersArePendingIsQuiet) {
    streamer->queueText(words(30) + QStringLiteral("x"));
    advance(10);
    streamer.reset();
    advance(500); // the pending waits end and find the streamer gone
    EXPECT_TRUE(shownAt.isEmpty());
}

TEST_F(ConsoleStreamerTest, FollowsTheEndOnlyWhileTheReaderIsNearIt) {
    ConsoleLogView view;
    view.resize(500, 200);
    view.show();
    streamer->setView(&view);
    QSignalSpy follow(streamer.get(), &ConsoleStreamer::followTailChanged);

    QString lines;
    for (int i = 0; i < 300; ++i) {
        lines += QStringLiteral("line %1\n").arg(i);
    }
    streamer->replaceContent(formatConsoleLog(lines));
    settle();
    QScrollBar *bar = view.verticalScrollBar();
    ASSERT_GT(bar->maximum(), 50);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(streamer->followTail());

    // The reader scrolls up by far more than 56 px: no more jumps.
    bar->setValue(bar->maximum() - 20);
    EXPECT_FALSE(streamer->followTail());
    EXPECT_EQ(follow.count(), 1);
    const int readingAt = bar->value();
    streamer->queueText(QStringLiteral("more\nand more\n"));
    advance(400);
    EXPECT_TRUE(streamer->buffer().plainText().endsWith(QStringLiteral("and more\n")));
    EXPECT_EQ(bar->value(), readingAt);

    // Back within 56 px of the end: the jumps resume.
    bar->setValue(bar->maximum() - 1);
    EXPECT_TRUE(streamer->followTail());
    streamer->queueText(QStringLiteral("again\n"));
    advance(300);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(view.toPlainText(), streamer->buffer().plainText());
}

TEST_F(ConsoleStreamerTest, AnIdleStreamerWaitsOnNoTimer) {
    // Text that ends in white space holds nothing back: the tick is the only
    // wait, and none is left once it is shown.
    streamer->queueText(QStringLiteral("a whole line\n"));
    EXPECT_EQ(clock->pendingSleepers(), 1);
    advance(1000);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("a whole line\n"));
    EXPECT_EQ(clock->pendingSleepers(), 0);

    // An unfinished word waits for the smoothing pause, then streams, then
    // nothing waits either.
    streamer->queueText(QStringLiteral("more"));
    EXPECT_EQ(clock->pendingSleepers(), 1);
    advance(1000);
    EXPECT_EQ(streamer->buffer().plainText(), QStringLiteral("a whole line\nmore"));
    EXPECT_EQ(clock->pendingSleepers(), 0);

    // The same after a flood.
    for (int ms = 0; ms < 500; ++ms) {
        streamer->queueText(floodLine(2 * ms) + floodLine(2 * ms + 1));
        advance(1);
    }
    advance(2000);
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_EQ(clock->pendingSleepers(), 0);
}

TEST_F(ConsoleStreamerTest, TextWaitingBehindAFullQueueShowsWholeAndInOrder) {
    // More words at once than are cut ahead, but few enough to show within
    // the bound of their wait: nothing is skipped.
    QString all;
    for (int chunk = 0; chunk < 6; ++chunk) {
        QString text;
        for (int i = 0; i < 250; ++i) {
            text += QStringLiteral("c%1w%2 ").arg(chunk).arg(i);
        }
        text += QLatin1Char('\n');
        streamer->queueText(text);
        all += text;
    }
    EXPECT_EQ(streamer->backlog(), 6 * 250);
    EXPECT_TRUE(streamer->isCatchingUp());
    advance(ConsoleStreamer::showWithinMs + 300);
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_EQ(streamer->buffer().plainText(), all);
    EXPECT_EQ(streamer->skippedLines(), 0);
}

TEST_F(ConsoleStreamerTest, AHugeAppendIsCountedInSlicesAndLosesNoLine) {
    // Lines queued before, an unfinished line held back, then a text several
    // counting slices long: every line is either shown or counted by the one
    // note, exactly.
    streamer->queueText(floodLine(0) + floodLine(1));
    streamer->queueText(QStringLiteral("L2 alpha beta"));
    QString text = QStringLiteral(" gamma delta epsilon zeta eta theta iota\n");
    const int lines = int(3 * ConsoleStreamer::countSliceChars / floodLine(100000).size());
    text.reserve(text.size() + qsizetype(lines) * floodLine(lines).size());
    for (int i = 3; i < lines; ++i) {
        text += floodLine(i);
    }
    streamer->queueText(text);
    // The count runs on later turns of the event loop, not in the hand-over.
    EXPECT_LT(streamer->skippedLines(), lines / 2);
    advance(1000);
    const test::ShownLines shown = readShown(streamer->buffer());
    ASSERT_FALSE(shown.numbers.isEmpty());
    EXPECT_EQ(shown.numbers.last(), lines - 1);
    EXPECT_TRUE(shown.ordered);
    EXPECT_EQ(shown.notes, 1);
    EXPECT_EQ(shown.noted + shown.numbers.size(), lines);
    EXPECT_EQ(streamer->skippedLines(), shown.noted);
    // The note comes first, on a line of its own.
    EXPECT_TRUE(streamer->buffer().plainText().startsWith(QChar(0x2026)));
}

TEST_F(ConsoleStreamerTest, AFloodTicksAtMostTenTimesASecondThenPacingResumes) {
    // The time of each tick after the first skip.
    QList<qint64> floodTicks;
    QObject::connect(streamer.get(), &ConsoleStreamer::contentChanged, [&] {
        if (streamer->skippedLines() > 0) {
            floodTicks.append(clock->monotonicMs());
        }
    });
    int sent = 0;
    for (int ms = 0; ms < 2000; ++ms) {
        streamer->queueText(floodLine(sent) + floodLine(sent + 1));
        sent += 2;
        advance(1);
    }
    advance(1000);
    ASSERT_GE(floodTicks.size(), 6);
    for (qsizetype i = 1; i < floodTicks.size(); ++i) {
        EXPECT_GE(floodTicks[i] - floodTicks[i - 1], ConsoleStreamer::floodTickMs) << i;
    }
    // Still within a second of the last line.
    EXPECT_EQ(readShown(streamer->buffer()).numbers.last(), sent - 1);

    // Quiet for a while: a single word streams at the trickle's pace again.
    advance(ConsoleStreamer::floodHoldMs);
    const qsizetype ticks = shownAt.size();
    streamer->queueText(QStringLiteral("after "));
    advance(106);
    EXPECT_EQ(shownAt.size(), ticks);
    advance(1);
    ASSERT_EQ(shownAt.size(), ticks + 1);
    EXPECT_TRUE(streamer->buffer().plainText().endsWith(QStringLiteral("after ")));
}

TEST_F(ConsoleStreamerTest, LinesTheProducerLeftOutAreNotedInTheirPlaceWithTheStreamersOwn) {
    // Lines on screen, lines still waiting, then the newest lines of a
    // growth whose producer left 61,700 lines out before them: the waiting
    // lines go with those (far behind the newest), and one note counts
    // both, between what was shown and the newest lines.
    streamer->queueText(floodLine(0) + floodLine(1));
    advance(2000);
    ASSERT_EQ(readShown(streamer->buffer()).numbers.size(), 2);
    QString waiting;
    for (int i = 2; i < 12; ++i) {
        waiting += floodLine(i);
    }
    streamer->queueText(waiting);
    const int first = 12 + 61700;
    QString newest;
    for (int i = first; i < first + 40; ++i) {
        newest += floodLine(i);
    }
    streamer->queueText(newest, 61700);
    advance(2000);
    const test::ShownLines shown = readShown(streamer->buffer());
    EXPECT_EQ(shown.notes, 1);
    EXPECT_TRUE(shown.ordered);
    EXPECT_EQ(shown.noted + shown.numbers.size(), first + 40);
    EXPECT_EQ(shown.numbers.mid(0, 2), (QList<qint64>{0, 1}));
    EXPECT_EQ(shown.numbers.last(), first + 39);
    const QStringList lines = streamer->buffer().plainText().split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.at(2).endsWith(QStringLiteral("lines skipped"))) << lines.at(2).toStdString();
    EXPECT_EQ(streamer->skippedLines(), shown.noted);
}
