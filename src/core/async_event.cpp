/*
 * Waiting coroutines are kept as handles in a state that the event and its awaiters share, so an
 * awaiter never depends on the event object itself. Setting works once: the flag goes up first,
 * then the collected handles are queued or resumed.
 */
#include "core/async_event.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vendrel {

AsyncEvent::AsyncEvent() : _state(std::make_shared<AsyncEventState>()) {}

bool AsyncEvent::isSet() const { return _state->set; }

void AsyncEvent::set() {
    if (_state->set) {
        return;
    }
    _state->set = true;
    auto waiters = std::move(_state->waiters);
    _state->waiters.clear();
    for (auto handle : waiters) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle]() { handle.resume(); }, Qt::QueuedConnection);
    }
}

void AsyncEvent::setNow() {
    // Held here: a resumed waiter may let go of the event.
    const std::shared_ptr<AsyncEventState> state = _state;
    if (state->set) {
        return;
    }
    state->set = true;
    // The loop walks a local list, because a resumed coroutine may run code that reaches this
    // state again.
    auto waiters = std::move(state->waiters);
    state->waiters.clear();
    for (auto handle : waiters) {
        handle.resume();
    }
}

bool AsyncEvent::Awaiter::await_ready() const noexcept { return state->set; }

void AsyncEvent::Awaiter::await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }

} // namespace vendrel
