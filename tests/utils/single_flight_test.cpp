/*
 * Checks that callers who arrive while an operation runs share its one result or failure, and that
 * the next call after its end starts a new run. A manual clock holds each operation in its sleep
 * until the test drives time on, so the overlap is certain.
 */
#include "utils/single_flight.h"

#include "core/errors.h"
#include "support/clock_driving.h"

#include <gtest/gtest.h>

namespace vendrel {
namespace {

using namespace std::chrono_literals;
using test::PendingTask;

TEST(SingleFlightTest, CallersDuringARunShareItsResultOrFailure) {
    ManualClock clock;
    SingleFlight<int> flight;
    int calls = 0;
    bool fail = false;
    auto operation = [&]() -> QCoro::Task<int> {
        // Taken before the wait, so the result belongs to this run: the first gives 10 and the
        // third 30. The captures live in the lambda object, which has to outlast the suspended
        // coroutines.
        const int call = ++calls;
        co_await clock.sleep(100ms);
        if (fail) {
            throw StateError(QStringLiteral("refused"));
        }
        co_return call * 10;
    };
    PendingTask<int> first(flight.run(operation));
    PendingTask<int> second(flight.run(operation));
    EXPECT_TRUE(flight.running());
    // Four steps of 50 ms carry the clock past the 100 ms sleep.
    test::driveFor(clock, 200ms, 50ms);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_EQ(first.result(), 10);
    EXPECT_EQ(second.result(), 10);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(flight.running());

    fail = true;
    PendingTask<int> third(flight.run(operation));
    PendingTask<int> fourth(flight.run(operation));
    test::driveFor(clock, 200ms, 50ms);
    ASSERT_TRUE(third.done() && fourth.done());
    EXPECT_EQ(errorText(third.error()), QStringLiteral("Bad state: refused"));
    EXPECT_EQ(errorText(fourth.error()), QStringLiteral("Bad state: refused"));
    EXPECT_EQ(calls, 2);

    // After the end a new run starts; settle waits for it without its failure.
    fail = false;
    PendingTask<int> fifth(flight.run(operation));
    SingleFlight<void> none;
    // The flight comes in as a parameter and not as a capture, because this temporary lambda is
    // gone while its coroutine still waits.
    PendingTask<bool> settled([](SingleFlight<int> &f) -> QCoro::Task<bool> {
        co_await f.settle();
        co_return true;
    }(flight));
    EXPECT_FALSE(settled.done());
    test::driveFor(clock, 200ms, 50ms);
    EXPECT_TRUE(settled.done());
    EXPECT_EQ(fifth.result(), 30);
    EXPECT_FALSE(none.running());
}

TEST(SingleFlightTest, AVoidOperationIsSharedToo) {
    ManualClock clock;
    SingleFlight<void> flight;
    int calls = 0;
    auto operation = [&]() -> QCoro::Task<void> {
        ++calls;
        co_await clock.sleep(100ms);
    };
    // Gives the void task a value, so that PendingTask<bool> can hold it.
    auto wrap = [](QCoro::Task<void> task) -> QCoro::Task<bool> {
        co_await std::move(task);
        co_return true;
    };
    PendingTask<bool> first(wrap(flight.run(operation)));
    PendingTask<bool> second(wrap(flight.run(operation)));
    test::driveFor(clock, 200ms, 50ms);
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace vendrel
