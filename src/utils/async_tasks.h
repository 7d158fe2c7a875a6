#pragma once

#include "core/async_event.h"
#include "core/background_task.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vendrel {

// One run of a coroutine whose result several callers await. The owner
// keeps the run where later callers can find it (before starting it, since
// a run may finish before start() returns) and drops it in onFinished.
template <typename T>
class SharedRun {
public:
    SharedRun() : _state(std::make_shared<State>()) {}

    // Starts callable() (a coroutine callable giving QCoro::Task<T>); calls
    // onFinished once it has ended, with a result or a failure.
    template <typename F>
    void start(F callable, std::function<void()> onFinished = {}) {
        fireAndForget(run(_state, std::move(callable), std::move(onFinished)), QStringLiteral("shared run"));
    }

    // The run's result; its failure is raised to every waiter.
    QCoro::Task<T> wait() const {
        const std::shared_ptr<State> state = _state;
        if (!state->done.isSet()) {
            co_await state->done.wait();
        }
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        // Every waiter gets its own copy: co_return of the shared value would
        // move it away from the next waiter.
        T value = *state->value;
        co_return value;
    }

    bool isFinished() const { return _state->done.isSet(); }
    bool sameAs(const SharedRun &other) const { return _state == other._state; }

private:
    struct State {
        AsyncEvent done;
        std::optional<T> value;
        std::exception_ptr error;
    };

    template <typename F>
    static QCoro::Task<void> run(std::shared_ptr<State> state, F callable, std::function<void()> onFinished) {
        try {
            T value = co_await callable();
            state->value.emplace(std::move(value));
        } catch (...) {
            state->error = std::current_exception();
        }
        state->done.set();
        if (onFinished) {
            onFinished();
        }
    }

    std::shared_ptr<State> _state;
};

namespace detail {

template <typename T>
struct AllState {
    std::vector<std::optional<T>> results;
    std::size_t remaining = 0;
    std::exception_ptr error;
    AsyncEvent done;
};

template <typename T>
QCoro::Task<void> collectOne(QCoro::Task<T> task, std::shared_ptr<AllState<T>> state, std::size_t index) {
    try {
        T value = co_await std::move(task);
        state->results[index].emplace(std::move(value));
    } catch (...) {
        if (!state->error) {
            state->error = std::current_exception();
        }
    }
    if (--state->remaining == 0) {
        state->done.set();
    }
}

} // namespace detail

// Awaits tasks that are already running side by side and gives their
// results in the order of the list. When any fails, the first failure is
// raised once all have ended.
template <typename T>
QCoro::Task<std::vector<T>> awaitAll(std::vector<QCoro::Task<T>> tasks) {
    auto state = std::make_shared<detail::AllState<T>>();
    state->results.resize(tasks.size());
    state->remaining = tasks.size();
    if (tasks.empty()) {
        co_return std::vector<T>{};
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        fireAndForget(detail::collectOne<T>(std::move(tasks[i]), state, i), QStringLiteral("awaitAll"));
    }
    if (!state->done.isSet()) {
        co_await state->done.wait();
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    std::vector<T> results;
    results.reserve(state->results.size());
    for (auto &result : state->results) {
        results.push_back(std::move(*result));
    }
    co_return results;
}

} // namespace vendrel
