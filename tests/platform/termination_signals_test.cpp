/*
 * Raises SIGTERM, then SIGINT, in the test process itself and checks that TerminationSignals turns
 * two raises into one requested signal carrying the number, seen once the event loop runs.
 */
#include "platform/termination_signals.h"

#include "support/test_support.h"

#include <QSignalSpy>

#include <csignal>

#include <gtest/gtest.h>

namespace vendrel {
namespace {

TEST(TerminationSignalsTest, TheFirstRequestReachesTheEventLoopOnceAndTheEarlierHandlingReturns) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        TerminationSignals signals;
        ASSERT_TRUE(signals.installed());
        QSignalSpy requested(&signals, &TerminationSignals::requested);
        ASSERT_EQ(::raise(number), 0);
        ASSERT_EQ(::raise(number), 0); // before the loop ran: still ours
        ASSERT_TRUE(test::waitUntil([&] { return requested.size() > 0; }));
        // Fifty more milliseconds of events give a second emission time to arrive before the count
        // is compared.
        test::pumpEvents(std::chrono::milliseconds(50));
        ASSERT_EQ(requested.size(), 1);
        EXPECT_EQ(requested.front().front().toInt(), number);
        // What was there before (here the default) is back.
        struct sigaction now {};
        ::sigaction(number, nullptr, &now);
        // The object is still alive here, so the request itself restored the default, not the
        // destructor.
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

} // namespace
} // namespace vendrel
