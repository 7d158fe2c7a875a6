/*
 * Supplies real time from Qt and the steady clock, and a hand-driven clock whose time is a
 * millisecond counter added to a wall-clock base. On the latter, a sleeping coroutine is an entry
 * with an absolute deadline, and advance() steps the counter from one deadline to the next.
 */
#include "core/clock.h"

#include <qcoro/qcorotimer.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace vendrel {

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> instance = std::make_shared<SystemClock>();
    return instance;
}

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

QDateTime SystemClock::nowUtc() const { return QDateTime::currentDateTimeUtc(); }

qint64 SystemClock::monotonicMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QCoro::Task<void> SystemClock::sleep(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) {
        co_return;
    }
    // Short waits pace what the user sees (console streaming ticks of 40 to
    // 107 ms); a precise timer keeps them from being stretched by timer
    // coalescing. Long waits may be coalesced.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(duration < std::chrono::seconds(1) ? Qt::PreciseTimer : Qt::CoarseTimer);
    timer.start(duration);
    co_await timer;
}

ManualClock::ManualClock(QDateTime start) : _wallAtZero(std::move(start)) {}

QDateTime ManualClock::now() const { return _wallAtZero.addMSecs(_monotonic); }

qint64 ManualClock::monotonicMs() const { return _monotonic; }

QCoro::Task<void> ManualClock::sleep(std::chrono::milliseconds duration) {
    // Zero or less gives a deadline equal to the current reading, so await_ready() is true and the
    // caller never suspends.
    co_await SleepAwaiter{this, _monotonic + std::max<qint64>(0, duration.count())};
}

void ManualClock::SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    clock->_sleepers.push_back(Sleeper{deadline, clock->_nextOrder++, handle});
}

void ManualClock::advance(std::chrono::milliseconds duration) {
    const qint64 target = _monotonic + std::max<qint64>(0, duration.count());
    while (true) {
        // Searched afresh each round, as a resumed sleeper may have gone to sleep again. With
        // deadlines at 100 and 250, advancing from 0 by 200 resumes the first at 100 and stops at
        // 200.
        auto next = std::min_element(_sleepers.begin(), _sleepers.end(), [](const Sleeper &a, const Sleeper &b) {
            return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
        });
        if (next == _sleepers.end() || next->deadline > target) {
            break;
        }
        // Copied and erased before the resume, which may grow the vector and invalidate the
        // iterator.
        const Sleeper due = *next;
        _sleepers.erase(next);
        _monotonic = std::max(_monotonic, due.deadline);
        due.handle.resume();
    }
    _monotonic = target;
}

// With 5000 ms elapsed the base becomes wall minus 5000 ms, so now() yields wall.
void ManualClock::setNow(const QDateTime &wall) { _wallAtZero = wall.addMSecs(-_monotonic); }

} // namespace vendrel
