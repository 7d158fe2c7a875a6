#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vendrel {

// Runs work() on a thread of Qt's shared pool (its threads are reused, not
// made per call) and gives its result to the awaiting coroutine on its own
// event loop, which runs on meanwhile. A failure of the work is raised
// there. The work must touch nothing that the event loop's thread uses
// meanwhile: hand it copies.
template <typename Work>
QCoro::Task<std::invoke_result_t<Work &>> onWorkerThread(Work work) {
    using Result = std::invoke_result_t<Work &>;
    struct Outcome {
        std::optional<Result> value;
        std::exception_ptr error;
        QPromise<void> done;
    };
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> finished = outcome->done.future();
    outcome->done.start();
    QThreadPool::globalInstance()->start([outcome, work = std::move(work)]() mutable {
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done.finish();
    });
    co_await finished;
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    Result value = std::move(*outcome->value);
    co_return value;
}

// Lets the event loop handle what waits and then goes on: a long job on the
// loop's own thread, cut into steps, holds the loop for one step at most.
inline QCoro::Task<void> nextLoopTurn() {
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await qCoro(turn).waitForTimeout();
}

} // namespace vendrel
