#pragma once

// Helpers shared by the benchmark programs.

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

namespace vendrel::bench {

// Runs a task to its end on a nested event loop and gives its result.
template <typename T>
T run(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> {
        result.emplace(co_await std::move(task));
        loop.quit();
    }();
    if (!result) {
        loop.exec();
    }
    return std::move(*result);
}

} // namespace vendrel::bench
