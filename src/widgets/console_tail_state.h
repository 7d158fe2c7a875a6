#pragma once

#include "core/background_task.h"
#include "core/clock_timer.h"

#include <QPointer>
#include <QString>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

namespace vendrel {

// Where a console view stands with a profile's detailed Serena log: the
// periodic poll, whether the tail is primed and its first chunk still to
// come, whether a poll is running, and the generation that every prime and
// poll carries, so that one resuming after a profile change (or after the
// view went away) sees that it is outdated and leaves the view alone.
struct ConsoleTailState {
    // How often a live view polls the log.
    static constexpr std::chrono::milliseconds kPollPeriod{250};

    std::unique_ptr<ClockTimer> pollTimer;
    bool primed = false;
    bool firstChunkPending = false;
    bool pollInFlight = false;
    // The view has shown the tail's first chunk since the last restart:
    // after falling back to the tunnel text it reads the tail on where it
    // stands rather than priming it again some way back, so no line of the
    // log goes unsaid.
    bool resumable = false;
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
        resumable = false;
        nextPrimeAtMs.reset();
        lastSerenaDataMs.reset();
        return ++generation;
    }
    bool isCurrent(quint64 tailGeneration) const { return tailGeneration == generation; }

    // Whether a poll of the generation may run now: it is current, no other
    // poll runs and the view is live. When it may, it counts as running
    // until endPoll.
    bool beginPoll(quint64 tailGeneration, bool viewLive) {
        if (!isCurrent(tailGeneration) || pollInFlight || !viewLive) {
            return false;
        }
        pollInFlight = true;
        return true;
    }
    void endPoll() { pollInFlight = false; }

    // True once after a prime: that chunk is the recent history and
    // replaces the view rather than being streamed onto it.
    bool takeFirstChunk() {
        const bool first = firstChunkPending;
        firstChunkPending = false;
        return first;
    }

    // Back to the tunnel text: unprimed, primed again no earlier than
    // retryAtMs (none: at the next poll).
    void unprime(std::optional<qint64> retryAtMs) {
        primed = false;
        firstChunkPending = false;
        nextPrimeAtMs = retryAtMs;
    }

    // Runs the view's poll of the current generation now.
    template <typename View>
    void pollNow(View *view, QCoro::Task<void> (View::*poll)(quint64), const QString &name) {
        fireAndForget((view->*poll)(generation), name);
    }
    // Runs the view's poll of the current generation every poll period until
    // the next restart, while the view lives.
    template <typename View>
    void pollPeriodically(View *view, const std::shared_ptr<Clock> &clock, QCoro::Task<void> (View::*poll)(quint64),
                          const QString &name) {
        pollTimer = ClockTimer::periodic(
            clock, kPollPeriod,
            [self = QPointer<View>(view), poll, tailGeneration = generation, name] {
                if (self) {
                    fireAndForget((self.data()->*poll)(tailGeneration), name);
                }
            },
            name);
    }
};

} // namespace vendrel
