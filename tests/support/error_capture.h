#pragma once

// Runs a task that is expected to fail and gives its error's text form.

#include "core/errors.h"
#include "support/test_support.h"

#include <QString>

#include <qcoro/qcorotask.h>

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

} // namespace vendrel::test
