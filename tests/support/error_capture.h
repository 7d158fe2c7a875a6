#pragma once

// Runs a task or an action that is expected to fail and gives its error's text form.

#include "core/errors.h"
#include "support/test_support.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vendrel::test {

// The text form of the error the task raised, or "(no error)".
inline QString errorOf(QCoro::Task<void> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("(no error)");
}

// The same for a plain action.
inline QString errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("(no error)");
}

} // namespace vendrel::test
