/*
 * Moves a ManualClock forward while running Qt's event loop, so that coroutines sleeping on the
 * clock progress without waiting in real time. The driving loops let queued work settle, test the
 * condition, and only then advance the clock. A static list, without a lock, holds tasks that
 * callers gave up on, so they can be ended before the objects they use are destroyed.
 */
#include "support/clock_driving.h"

#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <vector>

namespace vendrel::test {

namespace {

// The clock pointer is an identity to compare, and is not dereferenced through this entry.
struct GivenUpOn {
    const ManualClock *clock;
    std::function<bool()> finished;
};

std::vector<GivenUpOn> &givenUpOn() {
    static std::vector<GivenUpOn> tasks;
    return tasks;
}

// Forgets those of the clock that have ended, or all of them.
void forget(const ManualClock &clock, bool all) {
    std::vector<GivenUpOn> &tasks = givenUpOn();
    // With all set, finished() is not called, so entries can be dropped whatever state their tasks
    // are in.
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [&](const GivenUpOn &task) { return task.clock == &clock && (all || task.finished()); }),
                tasks.end());
}

} // namespace

void keepGivenUpOn(const ManualClock &clock, std::function<bool()> finished) {
    givenUpOn().push_back({&clock, std::move(finished)});
}

int tasksGivenUpOn(const ManualClock &clock) {
    forget(clock, false);
    return int(std::count_if(givenUpOn().cbegin(), givenUpOn().cend(),
                             [&](const GivenUpOn &task) { return task.clock == &clock; }));
}

// Returns how many tasks are still unfinished when the bound runs out, 0 meaning all ended. Those
// left are forgotten too, so a second call would report 0.
int endTasksGivenUpOn(ManualClock &clock, std::chrono::milliseconds bound) {
    QDeadlineTimer deadline(bound);
    while (tasksGivenUpOn(clock) > 0 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Time moves only while something sleeps: a 120 ms sleep takes three rounds of 50.
        if (clock.pendingSleepers() > 0) {
            clock.advance(std::chrono::milliseconds(50));
        }
        QThread::msleep(1);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const int left = tasksGivenUpOn(clock);
    forget(clock, true);
    return left;
}

void forgetTasksGivenUpOn(const ManualClock &clock) { forget(clock, true); }

namespace {
// Lets queued work, replies and outside processes move between two steps.
void settle() {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // processEvents() alone does not carry out deleteLater() requests outside a running event
        // loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } while (timer.elapsed() < 5);
    // What the last round posted (a step resumed by work that ended on
    // another thread posts its queued calls there) runs before the clock
    // moves on.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
} // namespace

// For a deadline of 1000 ms, counted from the clock's present time, it advances 999, asks
// finished(), then advances the last 1. Events are not pumped after that, so the caller must do so
// to see the deadline's effect.
bool unfinishedJustBefore(ManualClock &clock, std::chrono::milliseconds deadline, const std::function<bool()> &finished) {
    pumpEvents(std::chrono::milliseconds(50));
    clock.advance(deadline - std::chrono::milliseconds(1));
    pumpEvents(std::chrono::milliseconds(50));
    const bool unfinished = !finished();
    clock.advance(std::chrono::milliseconds(1));
    return unfinished;
}

bool driveUntil(ManualClock &clock, const std::function<bool()> &condition, std::chrono::milliseconds step,
                std::chrono::milliseconds realTimeout, const std::function<bool()> &mayAdvance) {
    QDeadlineTimer deadline(realTimeout);
    while (true) {
        settle();
        if (condition()) {
            return true;
        }
        // Checked after the condition, so success in the last round still counts. Without sleepers
        // the clock stands still and the loop waits for outside work until this limit.
        if (deadline.hasExpired()) {
            return false;
        }
        if (clock.pendingSleepers() > 0 && (!mayAdvance || mayAdvance())) {
            clock.advance(step);
        }
    }
}

bool driveUntilWithin(ManualClock &clock, const std::function<bool()> &condition, std::chrono::milliseconds clockLimit,
                      std::chrono::milliseconds step, std::chrono::milliseconds stallTimeout,
                      const std::function<bool()> &mayAdvance) {
    const qint64 clockDeadline = clock.monotonicMs() + clockLimit.count();
    QDeadlineTimer stall(stallTimeout);
    while (true) {
        settle();
        if (condition()) {
            return true;
        }
        // The clock may pass its limit by less than a step: with a limit of 100 and steps of 30 it
        // stops at 120, after testing the condition there.
        if (stall.hasExpired() || clock.monotonicMs() >= clockDeadline) {
            return false;
        }
        if (clock.pendingSleepers() > 0 && (!mayAdvance || mayAdvance())) {
            clock.advance(step);
            // Each advance restarts the stall limit, so it bounds real time without clock
            // movement, not the whole run.
            stall.setRemainingTime(stallTimeout);
        }
    }
}

void driveFor(ManualClock &clock, std::chrono::milliseconds total, std::chrono::milliseconds step) {
    std::chrono::milliseconds done(0);
    while (done < total) {
        settle();
        const auto next = std::min(step, total - done);
        // Unlike driveUntil(), this advances even when nothing sleeps, and the shortened last step
        // lands exactly on total.
        clock.advance(next);
        done += next;
    }
    settle();
}

} // namespace vendrel::test
