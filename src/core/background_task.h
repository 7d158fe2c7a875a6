#pragma once

#include "core/errors.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <utility>

namespace vendrel {

// Writes an error that escaped a background task to the application log.
void logBackgroundFailure(const QString &context, const QString &error);

namespace detail {

template <typename T>
QCoro::Task<void> guardTask(QCoro::Task<T> task, QString context) {
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        logBackgroundFailure(context, errorText(error));
    } catch (...) {
        logBackgroundFailure(context, QStringLiteral("Unknown error"));
    }
}

// The callable lives in this frame for as long as the task it returned runs,
// so a lambda's captures stay valid.
template <typename F>
QCoro::Task<void> guardCallable(F callable, QString context) {
    try {
        co_await callable();
    } catch (const std::exception &error) {
        logBackgroundFailure(context, errorText(error));
    } catch (...) {
        logBackgroundFailure(context, QStringLiteral("Unknown error"));
    }
}

} // namespace detail

// Starts a task without awaiting it. Every exception it raises is caught and
// logged; nothing reaches std::terminate.
template <typename T>
void fireAndForget(QCoro::Task<T> &&task, const QString &context) {
    detail::guardTask<T>(std::move(task), context);
}

// Starts callable() (a coroutine lambda) without awaiting it; the lambda is
// kept alive until its task ends.
template <typename F>
void fireAndForgetCall(F callable, const QString &context) {
    detail::guardCallable<F>(std::move(callable), context);
}

} // namespace vendrel
