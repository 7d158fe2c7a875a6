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

bool AsyncEvent::Awaiter::await_ready() const noexcept { return state->set; }

void AsyncEvent::Awaiter::await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }

} // namespace vendrel
