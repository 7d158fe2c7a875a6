#pragma once

#include "core/clock.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace vendrel {

// A one-shot or periodic timer that waits on a Clock, so a manual clock in a
// test moves it. cancel() (or the end of the last handle) stops it: a tick
// that comes due after that is dropped. The callback runs on the event
// loop; an exception it raises is logged and ends nothing else.
class ClockTimer {
public:
    ClockTimer(const ClockTimer &) = delete;
    ClockTimer &operator=(const ClockTimer &) = delete;
    ~ClockTimer();

    // Fires once after delay.
    static std::unique_ptr<ClockTimer> singleShot(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay,
                                                  std::function<void()> callback, QString context = {});
    // Fires every period, the first time one period from now; the next wait
    // starts when the callback returns.
    static std::unique_ptr<ClockTimer> periodic(std::shared_ptr<Clock> clock, std::chrono::milliseconds period,
                                                std::function<void()> callback, QString context = {});

    void cancel();
    // Not cancelled, and (one-shot) not fired yet.
    bool isActive() const;
    std::chrono::milliseconds interval() const { return _interval; }

private:
    struct State {
        bool cancelled = false;
        bool finished = false;
    };
    ClockTimer(std::chrono::milliseconds interval, std::shared_ptr<State> state)
        : _interval(interval), _state(std::move(state)) {}

    std::chrono::milliseconds _interval;
    std::shared_ptr<State> _state;
};

} // namespace vendrel
