#pragma once

#include "core/errors.h"

#include <QString>

#include <exception>
#include <functional>

namespace vendrel::test {

// The text form of the error the action raises, or "<no error>".
inline QString errorOf(const std::function<void()> &action) {
    try {
        action();
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return QStringLiteral("<no error>");
}

} // namespace vendrel::test
