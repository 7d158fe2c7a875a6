#pragma once

#include "core/clock_timer.h"

#include <QtGlobal>

#include <memory>
#include <optional>

namespace vendrel {

// Where a console view stands with a profile's detailed Serena log: the
// periodic poll, whether the tail is primed and its first chunk still to
// come, whether a poll is running, and the generation that every prime and
// poll carries, so that one resuming after a profile change (or after the
// view went away) sees that it is outdated and leaves the view alone.
struct ConsoleTailState {
    std::unique_ptr<ClockTimer> pollTimer;
    bool primed = false;
    bool firstChunkPending = false;
    bool pollInFlight = false;
    quint64 generation = 0;
    // When an unprimed tail may be primed again; none: at the next poll.
    std::optional<qint64> nextPrimeAtMs;
    // When the log last gave text.
    std::optional<qint64> lastSerenaDataMs;

    // Cancels the poll timer, forgets the tail and outdates every prime and
    // poll still running; gives the new generation.
    quint64 restart() {
        pollTimer.reset();
        primed = false;
        firstChunkPending = false;
        pollInFlight = false;
        nextPrimeAtMs.reset();
        lastSerenaDataMs.reset();
        return ++generation;
    }
    bool isCurrent(quint64 tailGeneration) const { return tailGeneration == generation; }
};

} // namespace vendrel
