#pragma once

#include "core/clock.h"

#include <chrono>
#include <memory>

namespace vendrel::test {

// The real clock, whose monotonic reading a test can move ahead at once: a
// program that runs real processes on real time can be carried past one of
// its own long waits (a quiet period of a minute and a half) without that
// wait passing. Wall time stays real, so time stamps of the processes'
// logs still read as now. Sleepers wake once the moved reading reaches
// their deadline (within a fraction of a second).
class ShiftedClock final : public Clock {
public:
    QDateTime now() const override;
    qint64 monotonicMs() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;

    // Moves the monotonic reading on by the duration.
    void skip(std::chrono::milliseconds duration);
    // From now on a sleep of at least the duration never ends (a periodic
    // refresh, say), while shorter ones run as before; zero lifts the hold.
    void holdSleepsOfAtLeast(std::chrono::milliseconds duration);

private:
    std::shared_ptr<qint64> _shift = std::make_shared<qint64>(0);
    std::shared_ptr<qint64> _holdFrom = std::make_shared<qint64>(0);
};

} // namespace vendrel::test
