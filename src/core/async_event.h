#pragma once

#include <coroutine>
#include <memory>
#include <vector>

namespace vendrel {

// A one-shot, manual-reset event for coroutines on the event loop. Waiters
// suspended in wait() are resumed from the event loop after set() returns,
// never from inside set(), so the setter finishes its own step first.
// setNow() resumes them at once, inside the call, for a setter with nothing
// left to do after it (a socket's own signal): it saves the waiter an
// event-loop round.
class AsyncEvent {
public:
    AsyncEvent();
    AsyncEvent(const AsyncEvent &) = delete;
    AsyncEvent &operator=(const AsyncEvent &) = delete;

    bool isSet() const;
    void set();
    void setNow();

    struct Awaiter {
        std::shared_ptr<struct AsyncEventState> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };
    Awaiter wait() const { return Awaiter{_state}; }

private:
    std::shared_ptr<struct AsyncEventState> _state;
};

struct AsyncEventState {
    bool set = false;
    std::vector<std::coroutine_handle<>> waiters;
};

} // namespace vendrel
