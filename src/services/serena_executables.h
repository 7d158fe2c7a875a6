#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vendrel {

// How the Serena services find the executables they run: each call gives
// the absolute path of the tool as it is found at that moment, or none.
struct SerenaExecutables {
    std::function<QCoro::Task<std::optional<QString>>()> resolveSerena;
    std::function<QCoro::Task<std::optional<QString>>()> resolveUv;
};

} // namespace vendrel
