/*
 * Exercises the path from a child's output bytes to whole text lines, and the ways such a child
 * ends. The splitter is tested alone first, with chunks cut at awkward places; the later tests
 * start real shell scripts and watch the signals of the child object. Handlers are connected
 * before beginDelivery, which is what sets the flow of lines going. Tests about time limits pass a
 * manual clock, so a second or a grace period ends only when the test advances it, while the
 * processes themselves run in real time.
 */
#include "platform/line_splitter.h"
#include "platform/process_group_child.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "support/held_process.h"
#include "support/test_support.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

// Returns once the start task is done, so the shell has a pid by then but may not have run any of
// the script yet.
std::shared_ptr<ProcessGroupChild> startShell(const QString &script) {
    return test::runTask(ProcessGroupChild::start("/bin/sh", {"-c", script}, QString(),
                                                  QProcessEnvironment::systemEnvironment()));
}

// Reads a pid that the script wrote to a file.
qint64 pidFrom(const QString &path) {
    qint64 pid = 0;
    // The shell creates the file before echo writes to it, so an early read can find it empty.
    // Empty text converts to 0 and is tried again; 0 is also what the caller gets if no pid turns
    // up in time.
    test::waitUntil([&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        pid = file.readAll().trimmed().toLongLong();
        return pid > 0;
    });
    return pid;
}

} // namespace

TEST(LineSplitterTest, SplitsOnEveryLineEndAcrossChunks) {
    struct Case {
        std::vector<QByteArray> chunks;
        QStringList lines;
    };
    // In the second case the CR that closes the first chunk already ends "a", and the LF opening
    // the next chunk belongs to the same line end, so no empty line appears between "a" and "b".
    // In the fourth the two bytes of one character arrive apart, so decoding has to wait for the
    // whole line. A line that is not valid UTF-8 is left out, and its neighbour is kept.
    const Case cases[] = {
        {{"a\nb\r\nc\rd"}, {"a", "b", "c", "d"}},
        {{"a\r", "\nb\r", "c\n"}, {"a", "b", "c"}},
        {{"\n\n"}, {"", ""}},
        {{"caf\xc3", "\xa9\n"}, {QString::fromUtf8("caf\xc3\xa9")}},
        {{"bad \xff\xfe\nok\n"}, {"ok"}},
        {{"tail without end"}, {"tail without end"}},
    };
    for (const Case &c : cases) {
        LineSplitter splitter;
        QStringList lines;
        for (const QByteArray &chunk : c.chunks) {
            lines += splitter.feed(chunk);
        }
        // A last line without a line end comes out only here.
        lines += splitter.finish();
        EXPECT_EQ(lines, c.lines) << c.chunks.front().toStdString();
    }
}

TEST(LineSplitterTest, ALineLongerThanTheBoundKeepsItsHeadAndLosesTheRestAsItComes) {
    const QByteArray mark = LineSplitter::cutMark;
    struct Case {
        const char *label;
        std::vector<QByteArray> chunks;
        QList<QByteArray> lines;
    };
    // A bound of 8 bytes.
    const Case cases[] = {
        {"one chunk", {"abcdefghij\nok\n"}, {"abcdefgh" + mark, "ok"}},
        {"just the bound", {"abcdefgh\nok\n"}, {"abcdefgh", "ok"}},
        {"across chunks, ended by CR LF", {"abcd", "efghij", "klmn\r", "\nok\r\n"}, {"abcdefgh" + mark, "ok"}},
        {"never ended", {"abcd", "efgh", "ijkl", "mnop", "qrst"}, {"abcdefgh" + mark}},
        {"a character the bound splits is left out whole", {"abcdefg\xe2\x82\xac\n"}, {"abcdefg" + mark}},
        {"a character that fits is kept", {"abcdef\xc3\xa9xyz\n"}, {"abcdef\xc3\xa9" + mark}},
    };
    // With the bound at 8, "abcdefg" and the three-byte euro sign make 10 bytes. The cut would
    // fall after the sign's first byte, so 7 bytes and the mark remain. "abcdef" and a two-byte
    // character fill the 8 exactly, so that character stays.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        LineSplitter splitter(8);
        QStringList lines;
        for (const QByteArray &chunk : c.chunks) {
            lines += splitter.feed(chunk);
        }
        lines += splitter.finish();
        QStringList expected;
        for (const QByteArray &line : c.lines) {
            expected << QString::fromUtf8(line);
        }
        EXPECT_EQ(lines, expected);
    }
}

TEST(ProcessGroupChildTest, ALineWithoutEndIsCutAtItsBoundAndWhatFollowsItsEndIsKept) {
    // 3 MB on one line: only its head is held and given, at once.
    auto child = startShell("head -c 3000000 /dev/zero | tr '\\0' x; printf '\\nafter\\n'");
    QStringList out;
    QObject::connect(child.get(), &ProcessGroupChild::outputLine, [&](const QString &l) { out << l; });
    child->beginDelivery();
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
    // Each x is one byte, so the limit in bytes is also the count of characters. The test needs
    // the limit to lie below 3,000,000.
    const QString head = QString(LineSplitter::defaultLineLimit, u'x') + QString::fromUtf8(LineSplitter::cutMark);
    EXPECT_EQ(out, (QStringList{head, "after"}));
}

TEST(ProcessGroupChildTest, PastTheSecondsShareLinesAreReadAndDroppedAndToldInTheirPlace) {
    QTemporaryDir dir;
    const QString gate = dir.filePath("gate");
    const QString printed = dir.filePath("printed");
    // Waits for the share to be set, then prints 200,000 lines (far more
    // than a pipe holds) and goes on running.
    auto child = startShell(QString("while [ ! -e '%1' ]; do sleep 0.01; done; seq 1 200000; touch '%2'; exec sleep 600")
                                .arg(gate, printed));
    auto clock = std::make_shared<ManualClock>();
    child->limitDelivery(clock, {.lines = 100, .bytes = 1024 * 1024});
    QStringList seen; // the lines, and "dropped N" where N were left out
    QObject::connect(child.get(), &ProcessGroupChild::outputLine, [&](const QString &l) { seen << l; });
    QObject::connect(child.get(), &ProcessGroupChild::linesDropped,
                     [&](qint64 count) { seen << "dropped " + QString::number(count); });
    child->beginDelivery();
    test::writeAll(gate, "");
    // The second's share given, and the rest of the second dropped: the
    // note waits for the second's end.
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() >= 100 && clock->pendingSleepers() == 1; }))
        << seen.size();
    QStringList first;
    for (int n = 1; n <= 100; ++n) {
        first << QString::number(n);
    }
    EXPECT_EQ(seen, first);
    // Told when the second ends, though nothing more may come.
    clock->advance(1000ms);
    // No events are pumped between the advance and this check, so the note has to be given within
    // the advance itself.
    ASSERT_EQ(seen.size(), 101);
    EXPECT_TRUE(seen.last().startsWith("dropped ")) << seen.last().toStdString();
    // Read on while dropping: the child was never left blocked on its pipe.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(printed); }));
    const std::unique_ptr<test::HeldProcess> held = test::HeldProcess::child(child->pid());
    ASSERT_TRUE(held && held->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
    // Every line is either given or counted, in order.
    qint64 next = 1;
    // Replays the record: the first 100 entries bring next to 101, and a note "dropped N" moves it
    // on by N. Lines dropped after the advance get no further tick of the clock, so the sum works
    // out only if they are told by the time the child has exited.
    for (const QString &entry : seen) {
        if (entry.startsWith("dropped ")) {
            next += entry.mid(8).toLongLong();
        } else {
            ASSERT_EQ(entry.toLongLong(), next) << entry.toStdString();
            ++next;
        }
    }
    EXPECT_EQ(next, 200001);
}

TEST(ProcessGroupChildTest, DeliversOutputAndErrorLinesThenTheExitCode) {
    auto child = startShell("printf 'one\\r\\ntwo\\n'; printf 'oops\\n' >&2; exit 3");
    QStringList out, err;
    // An exit status lies between 0 and 255, so 999 would show that the exited signal never came.
    int code = 999;
    QObject::connect(child.get(), &ProcessGroupChild::outputLine, [&](const QString &l) { out << l; });
    QObject::connect(child.get(), &ProcessGroupChild::errorLine, [&](const QString &l) { err << l; });
    QObject::connect(child.get(), &ProcessGroupChild::exited, [&](int c) { code = c; });
    // The child may well have ended already: nothing was lost meanwhile.
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
    child->beginDelivery();
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
    EXPECT_EQ(out, (QStringList{"one", "two"}));
    EXPECT_EQ(err, QStringList{"oops"});
    EXPECT_EQ(code, 3);
    EXPECT_EQ(child->exitCode(), 3);
}

TEST(ProcessGroupChildTest, KilledChildReportsMinusTheSignal) {
    // With exec the sleep takes over the shell's pid, so the signal sent to that pid hits the
    // process being waited for.
    auto child = startShell("exec sleep 30");
    ASSERT_GT(child->pid(), 0);
    const std::unique_ptr<test::HeldProcess> held = test::HeldProcess::child(child->pid());
    ASSERT_TRUE(held && held->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
    // SIGKILL is 9 on Linux, giving -9; a negative code cannot be confused with a normal exit
    // status.
    EXPECT_EQ(child->exitCode(), -SIGKILL);
}

TEST(ProcessGroupChildTest, MissingProgramRaisesAStartError) {
    EXPECT_THROW(test::runTask(ProcessGroupChild::start("/nonexistent/serena", {}, QString(),
                                                        QProcessEnvironment::systemEnvironment())),
                 ProcessStartError);
}

TEST(ProcessGroupChildTest, TerminateEndsTheWholeTreeIncludingAnEscapedDescendant) {
    QTemporaryDir dir;
    // One grandchild stays in the group, one leaves it with setsid.
    const QString script = QString("sleep 60 & echo $! > '%1'; setsid sleep 60 & echo $! > '%2'; wait")
                               .arg(dir.filePath("inner"), dir.filePath("escaped"));
    // The closing wait keeps the shell alive, so both sleeps still have it as their parent when
    // shellsChild compares the ids.
    auto child = startShell(script);
    // Both are the shell's children, held from here: a later process given
    // one of their ids is not taken for them.
    const auto shellsChild = [&](const test::ProcessStat &stat) { return stat.ppid == child->pid(); };
    const std::unique_ptr<test::HeldProcess> inner = test::HeldProcess::verified(pidFrom(dir.filePath("inner")), shellsChild);
    const std::unique_ptr<test::HeldProcess> escaped =
        test::HeldProcess::verified(pidFrom(dir.filePath("escaped")), shellsChild);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(escaped);
    // setsid gives the second sleep a group of its own, so a signal to the child's group alone
    // would leave it running.
    const bool ended = test::runTask(child->terminateTree(Clock::system(), 5s, 5s));
    EXPECT_TRUE(ended);
    EXPECT_TRUE(test::waitUntil([&] { return !inner->running() && !escaped->running(); }));
}

TEST(ProcessGroupChildTest, ChildIgnoringTerminateIsKilledAfterTheGrace) {
    auto clock = std::make_shared<ManualClock>();
    auto child = startShell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    bool ready = false;
    QObject::connect(child.get(), &ProcessGroupChild::outputLine, [&](const QString &) { ready = true; });
    child->beginDelivery();
    // "ready" is printed after the trap is set. Terminating earlier could end the shell by SIGTERM
    // and the grace would never be tested.
    ASSERT_TRUE(test::waitUntil([&] { return ready; }));
    bool done = false;
    bool ended = false;
    // Runs alongside the test, which has to move the clock while the task waits. It writes to
    // locals by reference, so the test must not leave before done is set.
    fireAndForgetCall(
        [&]() -> QCoro::Task<void> {
            ended = co_await child->terminateTree(clock, 5s, 5s);
            done = true;
        },
        "test");
    test::pumpEvents(200ms);
    EXPECT_FALSE(child->hasExited()) << "SIGTERM is ignored";
    clock->advance(4900ms);
    test::pumpEvents(50ms);
    EXPECT_FALSE(child->hasExited());
    // 4900 ms and 100 ms make up the 5 s grace exactly; the kill is due now and not before.
    clock->advance(100ms);
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(child->exitCode(), -SIGKILL);
}
