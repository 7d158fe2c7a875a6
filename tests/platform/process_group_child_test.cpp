#include "platform/line_splitter.h"
#include "platform/process_group_child.h"

#include "core/background_task.h"
#include "core/errors.h"
#include "support/held_process.h"
#include "support/test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

using namespace vendrel;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<ProcessGroupChild> startShell(const QString &script) {
    return test::runTask(ProcessGroupChild::start("/bin/sh", {"-c", script}, QString(),
                                                  QProcessEnvironment::systemEnvironment()));
}

// Reads a pid that the script wrote to a file.
qint64 pidFrom(const QString &path) {
    qint64 pid = 0;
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
        lines += splitter.finish();
        EXPECT_EQ(lines, c.lines) << c.chunks.front().toStdString();
    }
}

TEST(ProcessGroupChildTest, DeliversOutputAndErrorLinesThenTheExitCode) {
    auto child = startShell("printf 'one\\r\\ntwo\\n'; printf 'oops\\n' >&2; exit 3");
    QStringList out, err;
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
    auto child = startShell("exec sleep 30");
    ASSERT_GT(child->pid(), 0);
    const std::unique_ptr<test::HeldProcess> held = test::HeldProcess::child(child->pid());
    ASSERT_TRUE(held && held->signal(SIGKILL));
    ASSERT_TRUE(test::waitUntil([&] { return child->hasExited(); }));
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
    auto child = startShell(script);
    // Both are the shell's children, held from here: a later process given
    // one of their ids is not taken for them.
    const auto shellsChild = [&](const test::ProcessStat &stat) { return stat.ppid == child->pid(); };
    const std::unique_ptr<test::HeldProcess> inner = test::HeldProcess::verified(pidFrom(dir.filePath("inner")), shellsChild);
    const std::unique_ptr<test::HeldProcess> escaped =
        test::HeldProcess::verified(pidFrom(dir.filePath("escaped")), shellsChild);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(escaped);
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
    ASSERT_TRUE(test::waitUntil([&] { return ready; }));
    bool done = false;
    bool ended = false;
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
    clock->advance(100ms);
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    EXPECT_TRUE(ended);
    EXPECT_EQ(child->exitCode(), -SIGKILL);
}
