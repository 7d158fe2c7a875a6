#pragma once

#include <QDateTime>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <vector>

namespace vendrel {

// Time as the services see it. Wall time is for stamps and display only;
// every "N seconds since" rule uses the monotonic reading; sleeps go through
// here so tests can run long grace periods instantly on a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;

    // Local wall-clock time.
    virtual QDateTime now() const = 0;
    // The same instant in UTC.
    virtual QDateTime nowUtc() const { return now().toUTC(); }
    // Milliseconds on a clock that never jumps.
    virtual qint64 monotonicMs() const = 0;
    // Completes after the duration has passed (at once for zero or less).
    virtual QCoro::Task<void> sleep(std::chrono::milliseconds duration) = 0;

    // The process-wide real clock.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    // Without any time-zone lookup.
    QDateTime nowUtc() const override;
    qint64 monotonicMs() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;
};

// A clock that moves only when told. Sleepers whose deadline is reached by
// advance() are resumed inside advance(), earliest first, with the clock
// standing at their deadline while they run.
class ManualClock final : public Clock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 1, 15), QTime(12, 0, 0)));

    QDateTime now() const override;
    qint64 monotonicMs() const override;
    QCoro::Task<void> sleep(std::chrono::milliseconds duration) override;

    void advance(std::chrono::milliseconds duration);
    // Moves the wall clock only (the monotonic reading keeps running on).
    void setNow(const QDateTime &wall);
    int pendingSleepers() const { return static_cast<int>(_sleepers.size()); }

private:
    struct Sleeper {
        qint64 deadline;
        std::uint64_t order;
        std::coroutine_handle<> handle;
    };
    struct SleepAwaiter {
        ManualClock *clock;
        qint64 deadline;
        bool await_ready() const noexcept { return deadline <= clock->_monotonic; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };

    QDateTime _wallAtZero;
    qint64 _monotonic = 0;
    std::uint64_t _nextOrder = 0;
    std::vector<Sleeper> _sleepers;
};

} // namespace vendrel
