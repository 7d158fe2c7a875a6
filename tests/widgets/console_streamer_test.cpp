#include "core/clock.h"
#include "utils/console_log_formatter.h"
#include "widgets/console_log_view.h"
#include "widgets/console_streamer.h"

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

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
    // Backlog 100: 8 words after 67 ms; 92 and 84 also tick at 67 ms with 8.
    EXPECT_EQ(shownAt.mid(0, 3), (QList<qint64>{67, 134, 201}));
    EXPECT_EQ(backlogs.mid(0, 3), (QList<qsizetype>{92, 84, 76}));
    // From 76 left (below 81): 3 words every 80 ms.
    EXPECT_EQ(shownAt.at(3), 281);
    EXPECT_EQ(backlogs.at(3), 73);
    // Every gap matches the step of the backlog left after the previous tick.
    for (qsizetype i = 1; i < shownAt.size(); ++i) {
        EXPECT_EQ(shownAt[i] - shownAt[i - 1], pacingForBacklog(backlogs[i - 1]).tickMs) << i;
    }
    EXPECT_FALSE(streamer->isCatchingUp());
    advance(5000);
    EXPECT_FALSE(streamer->isStreaming());
    EXPECT_EQ(streamer->buffer().plainText(), words(100));
    // idle -> catching up -> streaming -> idle.
    EXPECT_EQ(state.count(), 3);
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
    advance(66);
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
