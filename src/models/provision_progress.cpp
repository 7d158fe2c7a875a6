/*
 * Sorts a finished stage's closing message into warning or passed by its prefix alone; it never
 * yields failed.
 */
#include "models/provision_progress.h"

namespace vendrel {

ProvisionStageState provisionCompletionState(const QString &message) {
    qsizetype start = 0;
    while (start < message.size() && message.at(start).isSpace()) {
        ++start;
    }
    // An empty or all-blank message leaves start at its size, so mid gives an empty string and the
    // result is passed.
    const bool warning = message.mid(start).toUpper().startsWith(QStringLiteral("WARNING:"));
    return warning ? ProvisionStageState::warning : ProvisionStageState::passed;
}

} // namespace vendrel
