#include "support/shifted_clock.h"

#include <algorithm>

namespace vendrel::test {

namespace {
// How often a sleeper looks whether the reading was moved past its deadline.
constexpr qint64 kSleepSliceMs = 100;
} // namespace

QDateTime ShiftedClock::now() const { return Clock::system()->now(); }

qint64 ShiftedClock::monotonicMs() const { return Clock::system()->monotonicMs() + *_shift; }

QCoro::Task<void> ShiftedClock::sleep(std::chrono::milliseconds duration) {
    // Only copies are used once suspended: the clock may be gone by then.
    const std::shared_ptr<qint64> shift = _shift;
    const std::shared_ptr<qint64> holdFrom = _holdFrom;
    const std::shared_ptr<Clock> real = Clock::system();
    const qint64 deadline = real->monotonicMs() + *shift + std::max<qint64>(0, duration.count());
    while (true) {
        const qint64 left = deadline - (real->monotonicMs() + *shift);
        const bool held = *holdFrom > 0 && duration.count() >= *holdFrom;
        if (left <= 0 && !held) {
            co_return;
        }
        co_await real->sleep(std::chrono::milliseconds(std::clamp<qint64>(left, 1, kSleepSliceMs)));
    }
}

void ShiftedClock::skip(std::chrono::milliseconds duration) { *_shift += std::max<qint64>(0, duration.count()); }

void ShiftedClock::holdSleepsOfAtLeast(std::chrono::milliseconds duration) {
    *_holdFrom = std::max<qint64>(0, duration.count());
}

} // namespace vendrel::test
