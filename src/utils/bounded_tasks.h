#pragma once

#include "utils/worker_thread.h"

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vendrel {

namespace detail {

template <typename T, typename Make>
struct BoundedState {
    explicit BoundedState(std::size_t count, Make make) : results(count), make(std::move(make)) {}
    std::vector<std::optional<T>> results;
    Make make;
    std::size_t next = 0;
    std::exception_ptr error;
};

template <typename T, typename Make>
QCoro::Task<void> boundedWorker(std::shared_ptr<BoundedState<T, Make>> state) {
    while (state->next < state->results.size() && !state->error) {
        const std::size_t index = state->next++;
        bool waited = true;
        try {
            QCoro::Task<T> task = state->make(index);
            waited = !task.isReady();
            T value = co_await std::move(task);
            state->results[index].emplace(std::move(value));
        } catch (...) {
            if (!state->error) {
                state->error = std::current_exception();
            }
        }
        if (!waited) {
            // A task that ended without waiting leaves the loop its turn:
            // a run of them never holds it.
            co_await nextLoopTurn();
        }
    }
}

} // namespace detail

// Runs make(0) to make(count - 1) (each giving a QCoro::Task<T>) with at
// most `limit` of them running at a time, the next one started as soon as
// one ends, and gives their results in index order. A task that ends
// without waiting is followed by a turn of the event loop. After a failure no
// further task starts; the first failure is raised once the running ones
// have ended.
template <typename T, typename Make>
QCoro::Task<std::vector<T>> awaitAllBounded(std::size_t count, std::size_t limit, Make make) {
    auto state = std::make_shared<detail::BoundedState<T, Make>>(count, std::move(make));
    std::vector<QCoro::Task<void>> workers;
    const std::size_t width = std::min(count, std::max<std::size_t>(1, limit));
    workers.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
        workers.push_back(detail::boundedWorker<T, Make>(state));
    }
    for (QCoro::Task<void> &worker : workers) {
        co_await std::move(worker);
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    std::vector<T> results;
    results.reserve(count);
    for (auto &result : state->results) {
        results.push_back(std::move(*result));
    }
    co_return results;
}

} // namespace vendrel
