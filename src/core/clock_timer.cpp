/*
 * Runs callbacks after a wait on a Clock. Each factory starts an unawaited coroutine and returns a
 * handle; both share one State, through which the handle reports cancellation and the coroutine
 * reports completion. Destroying the handle cancels the timer, so the caller must keep it for as
 * long as ticks are wanted.
 */
#include "core/clock_timer.h"

#include "core/background_task.h"

#include <qcoro/qcorotask.h>

namespace vendrel {

namespace {

QCoro::Task<void> runTimer(std::shared_ptr<Clock> clock, std::chrono::milliseconds interval, bool repeat,
                           std::function<void()> callback, QString context,
                           std::shared_ptr<bool> cancelled, std::shared_ptr<bool> finished) {
    while (true) {
        co_await clock->sleep(interval);
        // Cancelling does not cut the sleep short; the coroutine stays suspended until the
        // deadline and finds out here.
        if (*cancelled) {
            co_return;
        }
        // Marked before the callback runs, so a one-shot timer already reads as inactive inside
        // its own callback.
        if (!repeat) {
            *finished = true;
        }
        try {
            callback();
        } catch (const std::exception &error) {
            logBackgroundFailure(context, errorText(error));
        } catch (...) {
            logBackgroundFailure(context, QStringLiteral("Unknown error"));
        }
        // The callback may have cancelled its own timer; checking again here saves a further full
        // sleep.
        if (!repeat || *cancelled) {
            co_return;
        }
    }
}

} // namespace

ClockTimer::~ClockTimer() { cancel(); }

std::unique_ptr<ClockTimer> ClockTimer::singleShot(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay,
                                                   std::function<void()> callback, QString context) {
    auto state = std::make_shared<State>();
    std::unique_ptr<ClockTimer> timer(new ClockTimer(delay, state));
    // Aliasing pointers: each points at one flag but owns the whole State, which therefore lives
    // on while the coroutine sleeps, even when the ClockTimer is gone.
    auto cancelled = std::shared_ptr<bool>(state, &state->cancelled);
    auto finished = std::shared_ptr<bool>(state, &state->finished);
    fireAndForget(runTimer(std::move(clock), delay, false, std::move(callback),
                           context.isEmpty() ? QStringLiteral("timer") : context, cancelled, finished),
                  QStringLiteral("timer"));
    return timer;
}

std::unique_ptr<ClockTimer> ClockTimer::periodic(std::shared_ptr<Clock> clock, std::chrono::milliseconds period,
                                                 std::function<void()> callback, QString context) {
    auto state = std::make_shared<State>();
    std::unique_ptr<ClockTimer> timer(new ClockTimer(period, state));
    auto cancelled = std::shared_ptr<bool>(state, &state->cancelled);
    auto finished = std::shared_ptr<bool>(state, &state->finished);
    fireAndForget(runTimer(std::move(clock), period, true, std::move(callback),
                           context.isEmpty() ? QStringLiteral("timer") : context, cancelled, finished),
                  QStringLiteral("timer"));
    return timer;
}

void ClockTimer::cancel() { _state->cancelled = true; }

bool ClockTimer::isActive() const { return !_state->cancelled && !_state->finished; }

} // namespace vendrel
