#pragma once

#include "core/clock.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace vendrel::test {

// A wait that gives up on a task (the test failed) leaves it under way,
// using the objects of its test: the wait keeps it here, by the clock it ran
// on and whether it has finished, and the test's fixture ends it before
// those objects go, so the tests after it run as if it had passed.
void keepGivenUpOn(const ManualClock &clock, std::function<bool()> finished);
// How many of the tasks given up on that ran on this clock are still under way.
int tasksGivenUpOn(const ManualClock &clock);
// Moves the clock on and pumps the event loop until every task given up on
// that ran on it has ended, or the real bound has passed; gives how many
// are still under way, and forgets them: the caller then keeps what they
// use for good. A fixture calls it before its objects go, once it has
// asked what the tasks wait for to end.
int endTasksGivenUpOn(ManualClock &clock, std::chrono::milliseconds bound = std::chrono::seconds(30));
// Forgets what is kept for a clock just made (an earlier one may have had
// its address).
void forgetTasksGivenUpOn(const ManualClock &clock);

// A task started now whose end the test waits for while it moves a manual
// clock along.
template <typename T>
class PendingTask {
public:
    explicit PendingTask(QCoro::Task<T> &&task) : _state(std::make_shared<State>()) {
        _runner(std::move(task), _state);
    }

    bool done() const { return _state->done; }
    // The result, or the task's exception raised again.
    T result() const {
        if (!_state->done) {
            throw std::logic_error("the task has not finished");
        }
        if (_state->error) {
            std::rethrow_exception(_state->error);
        }
        return *_state->value;
    }
    std::exception_ptr error() const { return _state->error; }
    // Whether it has finished, for keepGivenUpOn.
    std::function<bool()> finished() const {
        return [state = _state] { return state->done; };
    }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    static QCoro::Task<void> _runner(QCoro::Task<T> task, std::shared_ptr<State> state) {
        try {
            state->value.emplace(co_await std::move(task));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done = true;
    }
    std::shared_ptr<State> _state;
};

// Pumps the event loop and, whenever something sleeps on the clock (and
// mayAdvance, when given, agrees), moves it on by one step, until the
// condition holds. Gives false when the real time-out (a safety net, not a
// measurement) passed first.
bool driveUntil(ManualClock &clock, const std::function<bool()> &condition,
                std::chrono::milliseconds step = std::chrono::milliseconds(100),
                std::chrono::milliseconds realTimeout = std::chrono::milliseconds(20000),
                const std::function<bool()> &mayAdvance = {});

// Like driveUntil, for tasks whose own waits add up to a long while on the
// clock, each spent running outside processes: gives false when the clock
// has moved by clockLimit first, or when the clock stood still for
// stallTimeout of real time (a hung step). The total real time is not
// limited: how long many outside processes take depends on the machine's
// load, not on the code under test.
bool driveUntilWithin(ManualClock &clock, const std::function<bool()> &condition, std::chrono::milliseconds clockLimit,
                      std::chrono::milliseconds step = std::chrono::milliseconds(100),
                      std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(20000),
                      const std::function<bool()> &mayAdvance = {});

// Moves the clock on by the total in steps, pumping the event loop (with a
// little real time for outside processes) between the steps.
void driveFor(ManualClock &clock, std::chrono::milliseconds total,
              std::chrono::milliseconds step = std::chrono::milliseconds(100));

// Moves the clock to 1 ms short of the deadline, letting queued work run
// before and after, and gives whether the work was still unfinished there;
// then moves the clock on by that last millisecond.
bool unfinishedJustBefore(ManualClock &clock, std::chrono::milliseconds deadline, const std::function<bool()> &finished);

// Runs the task to its end on the driven clock and gives its result.
template <typename T>
T runDriven(QCoro::Task<T> &&task, ManualClock &clock, std::chrono::milliseconds step = std::chrono::milliseconds(100),
            const std::function<bool()> &mayAdvance = {}) {
    PendingTask<T> pending(std::move(task));
    if (!driveUntil(
            clock, [&] { return pending.done(); }, step, std::chrono::milliseconds(20000), mayAdvance)) {
        keepGivenUpOn(clock, pending.finished());
        throw std::runtime_error("the driven task did not finish");
    }
    return pending.result();
}

// Runs the task to its end within clockLimit on the driven clock (see
// driveUntilWithin) and gives its result.
template <typename T>
T runDrivenWithin(QCoro::Task<T> &&task, ManualClock &clock, std::chrono::milliseconds clockLimit,
                  std::chrono::milliseconds step = std::chrono::milliseconds(100),
                  const std::function<bool()> &mayAdvance = {}) {
    PendingTask<T> pending(std::move(task));
    if (!driveUntilWithin(
            clock, [&] { return pending.done(); }, clockLimit, step, std::chrono::milliseconds(20000), mayAdvance)) {
        keepGivenUpOn(clock, pending.finished());
        throw std::runtime_error("the driven task did not finish");
    }
    return pending.result();
}

} // namespace vendrel::test
