/*
 * Tests sharing one coroutine run among many waiters, and awaiting a list of tasks together.
 * AsyncEvents hold the coroutines at a known point, so a test can look at the state before and
 * after it releases them.
 */
#include "core/async_event.h"
#include "utils/async_tasks.h"
#include "support/test_support.h"

#include <QString>

#include <gtest/gtest.h>

using namespace vendrel;

TEST(SharedRunTest, EveryWaiterGetsTheResultOfOneRun) {
    AsyncEvent release;
    int runs = 0;
    int finished = 0;
    SharedRun<QString> run;
    run.start(
        [&]() -> QCoro::Task<QString> {
            ++runs;
            co_await release.wait();
            co_return QStringLiteral("scanned");
        },
        [&]() { ++finished; });
    EXPECT_FALSE(run.isFinished());
    QStringList results;
    for (int i = 0; i < 3; ++i) {
        // Each waiter captures its own copy of run, yet runs stays at 1: copies share one state.
        fireAndForgetCall([&results, run]() -> QCoro::Task<void> { results.append(co_await run.wait()); }, QStringLiteral("waiter"));
    }
    release.set();
    ASSERT_TRUE(test::waitUntil([&] { return results.size() == 3; }));
    EXPECT_EQ(results, QStringList(3, QStringLiteral("scanned")));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(finished, 1);
    // A wait that begins after the end still gets the stored result.
    EXPECT_EQ(test::runTask(run.wait()), QStringLiteral("scanned"));
}

TEST(SharedRunTest, AFailureReachesEveryWaiter) {
    SharedRun<int> run;
    bool finished = false;
    run.start([]() -> QCoro::Task<int> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine;
        // without it the exception would leave the call itself instead of the task.
        throw std::runtime_error("scan failed");
        co_return 0;
    }, [&]() { finished = true; });
    // Nothing suspends here, so the run has ended, and its callback has been called despite the
    // failure, before start returns.
    EXPECT_TRUE(finished);
    EXPECT_THROW(test::runTask(run.wait()), std::runtime_error);
    EXPECT_THROW(test::runTask(run.wait()), std::runtime_error);
}

TEST(AwaitAllTest, GivesResultsInListOrderOnceAllHaveEnded) {
    AsyncEvent first;
    AsyncEvent second;
    std::vector<QCoro::Task<int>> tasks;
    // The event is a parameter, not a capture: the lambda is a temporary that dies with this
    // statement, while parameters live in the coroutine's frame.
    tasks.push_back([](AsyncEvent &event) -> QCoro::Task<int> { co_await event.wait(); co_return 1; }(first));
    tasks.push_back([](AsyncEvent &event) -> QCoro::Task<int> { co_await event.wait(); co_return 2; }(second));
    tasks.push_back([]() -> QCoro::Task<int> { co_return 3; }());
    std::optional<std::vector<int>> results;
    fireAndForgetCall([&]() -> QCoro::Task<void> { results = co_await awaitAll(std::move(tasks)); }, QStringLiteral("all"));
    // The second task ends before the first, so a list built in order of completion would fail
    // below.
    second.set();
    test::pumpEvents();
    EXPECT_FALSE(results.has_value());
    first.set();
    ASSERT_TRUE(test::waitUntil([&] { return results.has_value(); }));
    EXPECT_EQ(*results, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(test::runTask(awaitAll(std::vector<QCoro::Task<int>>{})).empty());
}
