/*
 * Decides whether to animate: an explicit override wins, otherwise the environment answers.
 */
#include "ui_foundation/motion.h"

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace vendrel {

namespace {
std::optional<bool> g_override;
}

bool motionEnabled() {
    if (g_override) {
        return *g_override;
    }
    // Read once, so a later change of the variable goes unnoticed.
    static const bool fromEnvironment = [] {
        const QByteArray value = qgetenv("VENDREL_REDUCE_MOTION");
        return value.isEmpty() || value == "0";
    }();
    return fromEnvironment;
}

void setMotionEnabled(bool enabled) {
    g_override = enabled;
}

} // namespace vendrel
