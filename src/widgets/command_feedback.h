#pragma once

#include "core/errors.h"
#include "ui_foundation/localized_text.h"
#include "widgets/toast.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <exception>
#include <utility>

namespace vendrel {

// The text of a failure as the bottom message shows it: its text form with
// the first "Bad state: " removed.
QString commandFailureText(const std::exception &error);

namespace detail {

template <typename F>
QCoro::Task<void> runCommandGuarded(F callable, QPointer<QWidget> context) {
    QString failure;
    try {
        co_await callable();
        co_return;
    } catch (const std::exception &error) {
        failure = commandFailureText(error);
    } catch (...) {
        if (!context) {
            co_return;
        }
        failure = localizedText(context, QStringLiteral("unknownError"));
    }
    if (context) {
        Toast::show(context, failure);
    }
}

} // namespace detail

// Starts a command (a coroutine callable) that the caller does not await:
// whatever it throws is caught here and shown as the bottom message of the
// context's window. The callable is kept alive until it ends.
template <typename F>
void startCommand(QWidget *context, F callable) {
    detail::runCommandGuarded<F>(std::move(callable), QPointer<QWidget>(context));
}

} // namespace vendrel
