#pragma once

#include "utils/async_tasks.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vendrel {

// At most one run of an operation at a time: a caller that arrives while a
// run is going joins it and gets the same result or the same failure; the
// next caller after the end starts a new run. Lives on the event loop.
//
// The slot that remembers the running call is shared with the run itself,
// so a run that ends after its owner went away touches nothing of the owner.
template <typename T>
class SingleFlight {
public:
    SingleFlight() : _slot(std::make_shared<std::optional<SharedRun<T>>>()) {}
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;

    // Joins the running call, or starts callable() (a coroutine callable
    // giving QCoro::Task<T>) and waits for it. The callable of a joining
    // caller is not called.
    template <typename F>
    QCoro::Task<T> run(F callable) {
        const SharedRun<T> current = _join(std::move(callable));
        T value = co_await current.wait();
        co_return value;
    }

    bool running() const { return _slot->has_value(); }

    // Waits for the running call, if any, ignoring how it ends.
    QCoro::Task<void> settle() const {
        if (!_slot->has_value()) {
            co_return;
        }
        const SharedRun<T> current = **_slot;
        try {
            co_await current.wait();
        } catch (...) {
        }
    }

private:
    template <typename F>
    SharedRun<T> _join(F callable) {
        if (_slot->has_value()) {
            return **_slot;
        }
        SharedRun<T> fresh;
        // Remembered before it starts: a run may end before start() returns.
        *_slot = fresh;
        std::weak_ptr<std::optional<SharedRun<T>>> slot = _slot;
        fresh.start(std::move(callable), [slot, fresh] {
            if (const auto held = slot.lock(); held && held->has_value() && (*held)->sameAs(fresh)) {
                held->reset();
            }
        });
        return fresh;
    }

    std::shared_ptr<std::optional<SharedRun<T>>> _slot;
};

// The same for an operation without a result.
template <>
class SingleFlight<void> {
public:
    SingleFlight() = default;
    SingleFlight(const SingleFlight &) = delete;
    SingleFlight &operator=(const SingleFlight &) = delete;

    template <typename F>
    QCoro::Task<void> run(F callable) {
        co_await _inner.run([callable = std::move(callable)]() mutable -> QCoro::Task<bool> {
            co_await callable();
            co_return true;
        });
    }

    bool running() const { return _inner.running(); }
    QCoro::Task<void> settle() const { return _inner.settle(); }

private:
    SingleFlight<bool> _inner;
};

} // namespace vendrel
